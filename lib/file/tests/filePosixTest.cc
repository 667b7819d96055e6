/*
 * Paths against the file system: absolute paths of missing files, search
 * paths, links, deletion of files and trees, directory hierarchies, walks
 * with names the locale cannot show, attributes and times.
 */
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file/file.h"
#include "testsupport/testFiles.h"

using filetest::Take;
using filetest::Exists;
using filetest::ReadAll;
using filetest::WriteAll;

namespace {

// Several tests compare resolved paths with dir_ as text, so dir_ itself must be an absolute path
// with no link in it.
class FilePosixTest : public filetest::TempDirTest {};

TEST_F(FilePosixTest, FullPath)
{
   // The file need not exist: the missing tail is kept as written, and only the part that exists
   // can be resolved.
   EXPECT_EQ(Take(File_FullPath((dir_ + "/missing/x").c_str())), dir_ + "/missing/x");
   EXPECT_EQ(Take(File_FullPath("/missing-top-level")), "/missing-top-level");
   // The link leads back to dir_, so "link/new" resolves to "new" directly below dir_ although
   // "new" does not exist.
   ASSERT_EQ(symlink(dir_.c_str(), Path("link").c_str()), 0);
   EXPECT_EQ(Take(File_FullPath((dir_ + "/link/new").c_str())), dir_ + "/new");

   // The working directory belongs to the whole process, so it is saved here and put back for the
   // tests that follow.
   char *old = getcwd(NULL, 0);
   ASSERT_EQ(chdir(dir_.c_str()), 0);
   EXPECT_EQ(Take(File_FullPath("a.tqx")), dir_ + "/a.tqx");
   EXPECT_EQ(Take(File_FullPath(NULL)), dir_);
   EXPECT_EQ(Take(File_Cwd(NULL)), dir_);
   EXPECT_EQ(chdir(old), 0);
   free(old);
}

TEST_F(FilePosixTest, FindFileInSearchPath)
{
   mkdir(Path("sub").c_str(), 0777);
   WriteAll(Path("sub/disk.tqdk"), "x");
   WriteAll(Path("top.tqdk"), "x");
   char *found = nullptr;

   // With an empty search path the file is looked for in the directory given as third argument.
   EXPECT_TRUE(File_FindFileInSearchPath("top.tqdk", "", dir_.c_str(), &found));
   EXPECT_EQ(Take(found), Path("top.tqdk"));
   // Entries are separated by semicolons and relative ones start from the third argument. The
   // empty entry and the missing "nothere" do not end the search before "sub" is reached.
   EXPECT_TRUE(
      File_FindFileInSearchPath("disk.tqdk", ";nothere;sub", dir_.c_str(), &found));
   EXPECT_EQ(Take(found), Path("sub/disk.tqdk"));
   // An absolute entry does not depend on the third argument. The result pointer may be NULL when
   // only the answer matters.
   EXPECT_TRUE(File_FindFileInSearchPath("disk.tqdk", (dir_ + "/sub").c_str(), "/", NULL));
   // A name with a directory part is not cut down to its last component: "sub/disk.tqdk" exists,
   // yet neither of these two finds it.
   EXPECT_FALSE(File_FindFileInSearchPath("x/disk.tqdk", "sub", dir_.c_str(), NULL));
   EXPECT_FALSE(File_FindFileInSearchPath("/nowhere/disk.tqdk", "sub", dir_.c_str(), NULL));
}

TEST_F(FilePosixTest, AttributesAndLinks)
{
   std::string file = Path("f");
   WriteAll(file, "12345");
   FileData data;
   ASSERT_EQ(FileAttributes(file.c_str(), &data), 0);
   EXPECT_EQ(data.fileSize, 5u);
   EXPECT_EQ(data.fileType, (uint32_t)FILE_TYPE_REGULAR);
   EXPECT_EQ(FileAttributes(Path("none").c_str(), NULL), ENOENT);
   EXPECT_TRUE(File_IsFile(file.c_str()));
   EXPECT_TRUE(File_IsDirectory(dir_.c_str()));
   EXPECT_TRUE(File_IsCharDevice("/dev/null"));
   EXPECT_TRUE(File_Exists(file.c_str()));
   EXPECT_FALSE(File_Exists(Path("none").c_str()));

   ASSERT_EQ(symlink("f", Path("l").c_str()), 0);
   mkdir(Path("d").c_str(), 0777);
   // This link leads from inside "d" back to dir_, so "d/up/f" names the regular file "f" through
   // a link in the middle of the path.
   ASSERT_EQ(symlink(dir_.c_str(), Path("d/up").c_str()), 0);
   EXPECT_TRUE(File_IsSymLink(Path("l").c_str()));
   EXPECT_FALSE(File_IsSymLink(file.c_str()));
   // File_IsSymLink looks at the last component, this call at the components on the way as well.
   EXPECT_TRUE(File_ContainsSymLink(Path("d/up/f").c_str()));
   EXPECT_FALSE(File_ContainsSymLink(Path("d").c_str()));
   // With false the link's stored text comes back, here the relative "f"; with true it is the full
   // path. A path that is no link gives itself, and a missing one gives NULL.
   EXPECT_EQ(Take(File_ResolveLink(Path("l").c_str(), false)), "f");
   EXPECT_EQ(Take(File_ResolveLink(Path("l").c_str(), true)), file);
   EXPECT_EQ(Take(File_ResolveLink(file.c_str(), false)), file);
   EXPECT_EQ(File_ResolveLink(Path("none").c_str(), false), nullptr);

   // The mode is set outright because the one the file was created with depends on the umask.
   chmod(file.c_str(), 0644);
   // Execute is added only for those who can already read: 0644 becomes 0755, but 0600 becomes
   // 0700, so a private file stays private.
   EXPECT_TRUE(File_MakeExecutable(file.c_str()));
   int mode = 0;
   EXPECT_TRUE(File_GetFilePermissions(file.c_str(), &mode));
   EXPECT_EQ(mode & 07777, 0755);
   chmod(file.c_str(), 0600);
   EXPECT_TRUE(File_MakeExecutable(file.c_str()));
   EXPECT_EQ(filetest::ModeOf(file), 0700u);
   EXPECT_TRUE(File_SetFilePermissions(file.c_str(), 0640));
   EXPECT_EQ(filetest::ModeOf(file), 0640u);
   EXPECT_FALSE(File_SetFilePermissions(Path("none").c_str(), 0640));
}

TEST_F(FilePosixTest, AttributeFailuresAreRealErrors)
{
   /* Every failure gives a nonzero error number, the same one in errno, and
    * no getter built on the attributes reports success. */
   WriteAll(Path("f"), "x");
   std::string missing = Path("none");
   // "f" is a regular file, so using it as a directory gives ENOTDIR and not ENOENT.
   std::string belowFile = Path("f/x");
   // Longer than any path the system accepts, so it fails whatever is on the disk.
   std::string longName(PATH_MAX + 10, 'a');
   const struct {
      const char *what;
      const char *path;
      int error;
   } cases[] = {
      {"no path", nullptr, EFAULT},
      {"missing", missing.c_str(), ENOENT},
      {"below a file", belowFile.c_str(), ENOTDIR},
      {"too long", longName.c_str(), ENAMETOOLONG},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      FileData data;
      // errno is cleared before the call, as a value left by an earlier failure would otherwise
      // satisfy the check.
      errno = 0;
      EXPECT_EQ(FileAttributes(c.path, &data), c.error);
      EXPECT_EQ(errno, c.error);
      errno = 0;
      EXPECT_EQ(FileAttributes(c.path, NULL), c.error);
      EXPECT_FALSE(File_IsDirectory(c.path));
      EXPECT_FALSE(File_IsFile(c.path));
      EXPECT_FALSE(File_IsCharDevice(c.path));
      // The odd start value shows that a failed call leaves the mode untouched. File_GetTimes
      // below behaves differently: it sets all four outputs to -1.
      int mode = -7;
      EXPECT_FALSE(File_GetFilePermissions(c.path, &mode));
      EXPECT_EQ(mode, -7);
      EXPECT_EQ(File_GetModTime(c.path), -1);
      EXPECT_FALSE(File_IsSymLink(c.path));
      errno = 0;
      EXPECT_FALSE(File_MakeExecutable(c.path));
      EXPECT_EQ(errno, c.error);
      int64_t times[4] = {7, 7, 7, 7};
      errno = 0;
      EXPECT_FALSE(File_GetTimes(c.path, &times[0], &times[1], &times[2], &times[3]));
      EXPECT_EQ(errno, c.error);
      for (int64_t t : times) {
         EXPECT_EQ(t, -1);
      }
   }
}

TEST_F(FilePosixTest, Times)
{
   std::string file = Path("t");
   WriteAll(file, "x");
   /* 2001-09-09 01:46:40 UTC in 100-ns units since 1601. */
   const int64_t nt = 1000000000LL * 10000000LL + 116444736000000000LL;
   // The order is creation, access, write and attribute change. The write time is 10000000 units,
   // one second, later than the access time, so swapped fields would show, and File_GetModTime
   // gives 1000000001.
   EXPECT_TRUE(File_SetTimes(file.c_str(), 0, nt, nt + 10000000, 0));
   int64_t c, a, w, ch;
   ASSERT_TRUE(File_GetTimes(file.c_str(), &c, &a, &w, &ch));
   // The creation time is -1 although the call succeeded, so a single -1 does not mean failure;
   // the return value does.
   EXPECT_EQ(c, -1);
   EXPECT_EQ(a, nt);
   EXPECT_EQ(w, nt + 10000000);
   EXPECT_EQ(File_GetModTime(file.c_str()), 1000000001);
   char *text = File_GetModTimeString(file.c_str());
   ASSERT_NE(text, nullptr);
   // Only the year is checked, since the rest of the text may depend on time zone and locale.
   EXPECT_NE(strstr(text, "2001"), nullptr);
   free(text);

   /* Zero leaves a time alone. */
   EXPECT_TRUE(File_SetTimes(file.c_str(), 0, 0, nt + 20000000, 0));
   ASSERT_TRUE(File_GetTimes(file.c_str(), &c, &a, &w, &ch));
   EXPECT_EQ(a, nt);
   EXPECT_TRUE(File_SetTimes(file.c_str(), 0, 0, 0, 0));
   EXPECT_FALSE(File_SetTimes(NULL, 0, 1, 1, 0));
   EXPECT_FALSE(File_GetTimes(Path("none").c_str(), &c, &a, &w, &ch));
   // The variable held nt before the failing call, so -1 here was written by that call.
   EXPECT_EQ(a, -1);
   EXPECT_EQ(File_GetModTime(Path("none").c_str()), -1);
}

TEST_F(FilePosixTest, DeletionFollowsLinksFromTheirDirectory)
{
   mkdir(Path("d").c_str(), 0777);
   WriteAll(Path("d/target"), "x");
   // Two files share the name that the link holds. Only "d/target" is what the link means; this
   // one must survive.
   WriteAll(Path("target"), "bystander");
   ASSERT_EQ(symlink("target", Path("d/link").c_str()), 0);

   /* The link's relative text is taken from the link's own directory. */
   char *old = getcwd(NULL, 0);
   // From this directory the text "target" would name the bystander, so resolving it against the
   // working directory would delete the wrong file.
   ASSERT_EQ(chdir(dir_.c_str()), 0);
   EXPECT_EQ(File_Unlink(Path("d/link").c_str()), 0);
   EXPECT_EQ(chdir(old), 0);
   free(old);
   EXPECT_FALSE(Exists(Path("d/target")));
   EXPECT_EQ(ReadAll(Path("target")), "bystander");
   // File_Unlink removed what the link points to and kept the link, which now dangles for the next
   // step.
   EXPECT_TRUE(Exists(Path("d/link")));

   /* A dangling link is itself deleted. */
   EXPECT_EQ(File_Unlink(Path("d/link").c_str()), 0);
   EXPECT_FALSE(Exists(Path("d/link")));

   // The error number is returned as well as left in errno. File_UnlinkIfExists turns this one
   // error into success.
   EXPECT_EQ(File_Unlink(Path("none").c_str()), ENOENT);
   EXPECT_EQ(errno, ENOENT);
   EXPECT_EQ(File_UnlinkIfExists(Path("none").c_str()), 0);
   EXPECT_EQ(FileDeletion(NULL, true), EFAULT);

   // This link has a living target, so the call must remove the link alone; the rename below still
   // needs the file.
   ASSERT_EQ(symlink("target", Path("l2").c_str()), 0);
   EXPECT_EQ(File_UnlinkNoFollow(Path("l2").c_str()), 0);
   EXPECT_TRUE(Exists(Path("target")));
   EXPECT_EQ(File_Rename(Path("target").c_str(), Path("t2").c_str()), 0);
   // The file has already moved to "t2", so the source is missing.
   EXPECT_EQ(File_Rename(Path("target").c_str(), Path("t3").c_str()), ENOENT);
}

TEST_F(FilePosixTest, DirectoryTrees)
{
   // A tree that is not there counts as deleted.
   EXPECT_TRUE(File_DeleteDirectoryTree(Path("missing").c_str()));

   std::string top = Path("a/b/c");
   char *created = nullptr;
   // The output names the topmost directory that had to be made, "a" for "a/b/c", so a caller can
   // undo the work by deleting that one tree. When everything exists already, the call succeeds
   // and the output is NULL.
   ASSERT_TRUE(File_CreateDirectoryHierarchy(top.c_str(), &created));
   EXPECT_EQ(Take(created), Path("a"));
   EXPECT_TRUE(File_CreateDirectoryHierarchy(top.c_str(), &created));
   EXPECT_EQ(created, nullptr);
   EXPECT_TRUE(File_CreateDirectoryHierarchy("", NULL));

   WriteAll(Path("a/b/c/f"), "x");
   WriteAll(Path("a/file"), "x");
   // The link points at the directory above the tree, so a deletion that followed it would empty
   // the whole test directory.
   ASSERT_EQ(symlink(dir_.c_str(), Path("a/b/loop").c_str()), 0);
   EXPECT_FALSE(File_CreateDirectoryHierarchy(Path("a/file/x").c_str(), NULL));
   EXPECT_EQ(errno, ENOTDIR);
   // An existing directory is accepted by File_CreateDirectoryIfMissing, but a file in its place
   // is not. Plain File_CreateDirectory fails even on a directory.
   EXPECT_FALSE(File_CreateDirectoryIfMissing(Path("a/file").c_str()));
   EXPECT_EQ(errno, ENOTDIR);
   EXPECT_TRUE(File_CreateDirectoryIfMissing(Path("a").c_str()));
   EXPECT_FALSE(File_CreateDirectory(Path("a").c_str()));

   EXPECT_FALSE(File_IsEmptyDirectory(Path("a").c_str()));
   // Only the content goes and "a" itself stays; File_DeleteDirectoryTree below removes the top as
   // well.
   EXPECT_TRUE(File_DeleteDirectoryContent(Path("a").c_str()));
   EXPECT_TRUE(File_IsEmptyDirectory(Path("a").c_str()));
   EXPECT_TRUE(Exists(dir_));   /* the link was removed, not followed */
   EXPECT_TRUE(File_DeleteDirectoryTree(Path("a").c_str()));
   EXPECT_FALSE(Exists(Path("a")));

   mkdir(Path("e").c_str(), 0777);
   EXPECT_TRUE(File_DeleteEmptyDirectory(Path("e").c_str()));
   EXPECT_TRUE(File_CreateDirectoryEx(Path("e").c_str(), 0700));
   // An empty directory qualifies, while a missing one, at the end, does not.
   EXPECT_TRUE(File_HasOnlySfEntries(Path("e").c_str()));
   WriteAll(Path("e/x.sf"), "");
   EXPECT_TRUE(File_HasOnlySfEntries(Path("e").c_str()));
   WriteAll(Path("e/y"), "");
   EXPECT_FALSE(File_HasOnlySfEntries(Path("e").c_str()));
   EXPECT_FALSE(File_HasOnlySfEntries(Path("none").c_str()));
}

TEST_F(FilePosixTest, ListingAndWalking)
{
   WriteAll(Path("one"), "");
   WriteAll(Path("two"), "");
   /* Two names that are not text in any encoding show up once, replaced. */
   WriteAll(Path("bad\xff\xfe"), "");
   WriteAll(Path("bad\xfe\xff"), "");

   char **names = nullptr;
   int count = File_ListDirectory(dir_.c_str(), &names);
   // There are four files but three names, as both unreadable ones turn into the same text. The
   // assertion stops the test before the indexing below could run past the end.
   ASSERT_EQ(count, 3);
   std::vector<std::string> got;
   for (int i = 0; i < count; i++) {
      got.push_back(names[i]);
      free(names[i]);
   }
   free(names);
   // A directory yields its names in no fixed order. After sorting, the replacement comes last, as
   // its first byte 0xEF is above any ASCII letter.
   std::sort(got.begin(), got.end());
   EXPECT_EQ(got[0], "one");
   EXPECT_EQ(got[1], "two");
   // Three U+FFFD characters in UTF-8 stand for the whole name; even its readable "bad" is not
   // kept.
   EXPECT_EQ(got[2], "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");

   // Without an output the call just counts.
   EXPECT_EQ(File_ListDirectory(dir_.c_str(), NULL), 3);
   // names still holds the pointer freed above, so the NULL check shows that a failed listing
   // overwrites it.
   EXPECT_EQ(File_ListDirectory(Path("none").c_str(), &names), -1);
   EXPECT_EQ(names, nullptr);

   mkdir(Path("empty").c_str(), 0777);
   // An empty directory gives 0 and no array, a failed listing -1.
   EXPECT_EQ(File_ListDirectory(Path("empty").c_str(), &names), 0);
   EXPECT_EQ(names, nullptr);

   EXPECT_EQ(File_WalkDirectoryStart(Path("none").c_str()), nullptr);
   WalkDirContext walk = File_WalkDirectoryStart(Path("empty").c_str());
   ASSERT_NE(walk, nullptr);
   char *name = nullptr;
   EXPECT_FALSE(File_WalkDirectoryNext(walk, &name));
   // The end of a walk and an error both return false; errno, 0 at the end, tells them apart.
   EXPECT_EQ(errno, 0);
   File_WalkDirectoryEnd(walk);
   File_WalkDirectoryEnd(NULL);
}

/* The names table grows as a directory's names arrive: every name comes
 * once and as written, below and beyond each size the table passes. */
TEST_F(FilePosixTest, ListingGivesEveryNameOnceWhateverTheirNumber)
{
   for (int count : {1, 47, 48, 49, 97, 3000}) {
      SCOPED_TRACE(count);
      // Each count has a directory of its own, such as "n47", so nothing from an earlier round is
      // listed.
      std::string dir = Path("n" + std::to_string(count));
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      std::vector<std::string> want;
      for (int i = 0; i < count; i++) {
         // Even numbers give plain ASCII names and odd ones hold a two-byte UTF-8 letter. The
         // number keeps the names distinct.
         want.push_back(i % 2 == 0 ? "norvane-tolvik-" + std::to_string(i) + ".log"
                                   : "caf\xC3\xA9-" + std::to_string(i));
         WriteAll(dir + "/" + want.back(), "");
      }
      char **names = nullptr;
      ASSERT_EQ(File_ListDirectory(dir.c_str(), &names), count);
      std::vector<std::string> got;
      for (int i = 0; i < count; i++) {
         got.push_back(names[i]);
         free(names[i]);
      }
      free(names);
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      // Sorted vectors, unlike sets, also differ when a name comes twice.
      EXPECT_EQ(got, want);
   }
}

/* A listing by prefix gives exactly the entries of the whole listing that
 * start with it, an unconvertible name under its replacement. */
TEST_F(FilePosixTest, ListingWithAPrefixKeepsOnlyTheNamesStartingWithIt)
{
   // Two names are near misses for the prefix "norvane-tolvik-": one lacks the final dash, and one
   // has an extra letter in front.
   for (const char *name : {"norvane-tolvik-12.log", "norvane-tolvik-7.log", "norvane-brennet-3.log",
                            "norvane-tolvik", "xnorvane-tolvik-1.log", "caf\xC3\xA9-1",
                            "bad\xff\xfe"}) {
      WriteAll(Path(name), "");
   }
   // A null prefix selects the plain listing. An empty one still goes through
   // File_ListDirectoryWithPrefix and must give the same seven names.
   auto list = [this](const char *prefix) {
      char **names = nullptr;
      int count = prefix != nullptr ? File_ListDirectoryWithPrefix(dir_.c_str(), prefix, &names)
                                    : File_ListDirectory(dir_.c_str(), &names);
      std::vector<std::string> got;
      for (int i = 0; i < count; i++) {
         got.push_back(names[i]);
         free(names[i]);
      }
      free(names);
      std::sort(got.begin(), got.end());
      // The array is NULL exactly when nothing was found. A failure, -1 with a NULL array, breaks
      // this expectation too.
      EXPECT_EQ(count == 0, names == nullptr);
      return got;
   };
   std::vector<std::string> all = list(nullptr);
   ASSERT_EQ(all.size(), 7u);
   // The replacement character is a prefix here because matching is done on the converted name.
   // The last prefix is longer than the name it resembles and must match nothing.
   for (const char *prefix : {"", "norvane-tolvik-", "norvane-", "norvane-tolvik", "caf\xC3\xA9",
                              "\xEF\xBF\xBD", "none-", "norvane-tolvik-12.log-"}) {
      SCOPED_TRACE(prefix);
      std::vector<std::string> want;
      for (const std::string &name : all) {
         // A name shorter than the prefix is compared as far as it goes and comes out unequal, so
         // it needs no length check.
         if (name.compare(0, strlen(prefix), prefix) == 0) {
            want.push_back(name);
         }
      }
      EXPECT_EQ(list(prefix), want);
   }
   char **names = nullptr;
   EXPECT_EQ(File_ListDirectoryWithPrefix(Path("none").c_str(), "", &names), -1);
   // Three names continue after "norvane-" with a number and ".log", and "norvane-tolvik" is the
   // fourth; the one starting with "x" does not count.
   EXPECT_EQ(File_ListDirectoryWithPrefix(dir_.c_str(), "norvane-", NULL), 4);
}

/* A folder far larger than the few a start lists: every name once, and
 * names that are not text still folded into one. */
TEST_F(FilePosixTest, ALargeFolderListsEveryNameOnce)
{
   const int kNames = 300;
   for (int i = 0; i < kNames; i++) {
      WriteAll(Path("f" + std::to_string(i)), "");
   }
   WriteAll(Path("bad\xff\xfe"), "");
   WriteAll(Path("bad\xfe\xff"), "");
   char **names = nullptr;
   int count = File_ListDirectory(dir_.c_str(), &names);
   // 302 files give 301 names, since the two unreadable ones share a replacement.
   ASSERT_EQ(count, kNames + 1);
   std::set<std::string> got;
   for (int i = 0; i < count; i++) {
      got.insert(names[i]);
      free(names[i]);
   }
   free(names);
   // A set drops duplicates, so a size equal to the count means that no name was repeated.
   EXPECT_EQ(got.size(), (size_t)kNames + 1);
   EXPECT_EQ(got.count("f0") + got.count("f299") + got.count("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"), 3u);
}

TEST_F(FilePosixTest, DirIsWritable)
{
   EXPECT_TRUE(File_DirIsWritable(dir_.c_str()));
   WriteAll(Path("f"), "");
   // A plain file is refused even though it can be written to.
   EXPECT_FALSE(File_DirIsWritable(Path("f").c_str()));
   // Only root can switch to another user, so for others the test ends here.
   if (geteuid() != 0) {
      return;
   }
   mkdir(Path("open").c_str(), 0777);
   // The mode given to mkdir is reduced by the umask; chmod sets it in full.
   chmod(Path("open").c_str(), 0777);
   mkdir(Path("closed").c_str(), 0755);
   // The other user must be able to pass through dir_, or "open" would be out of reach and look
   // unwritable.
   chmod(dir_.c_str(), 0755);
   // Giving up root cannot be undone, so it happens in a child. The group is changed first,
   // because after the user change the right to do so is gone.
   int rc = filetest::RunChild([&] {
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
         return 99;
      }
      // The result tells which check failed: 1 for "open", 2 for "closed", 3 for both, and 99 when
      // the user could not be switched.
      return (File_DirIsWritable(Path("open").c_str()) ? 0 : 1) +
             (File_DirIsWritable(Path("closed").c_str()) ? 2 : 0);
   });
   EXPECT_EQ(rc, 0);
}

} // namespace
