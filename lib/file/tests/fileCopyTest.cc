/*
 * Copying, moving, replacing, sizes and file-system queries.  Failures must
 * leave every file as it was and tell the user through pending messages.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "file/file.h"
#include "system/hostPath.h"
#include "text/msgList.h"
#include "testsupport/testFiles.h"
#include "msg/msg.h"

using filetest::Take;
using filetest::Exists;
using filetest::List;
using filetest::ReadAll;
using filetest::WriteAll;

namespace {

/* The pending messages rendered, and dropped. */
std::string PendingMessages()
{
   // Fetching the list also empties the pending state, so each call sees just the messages posted
   // since the last one. The list belongs to the caller from then on and is freed after its text
   // has been copied out.
   MsgList *list = Msg_GetMsgListAndReset();
   std::string text = Take(MsgList_ToString(list));
   MsgList_Free(list);
   return text;
}

// Gives each test an empty message list and its own temporary directory. Both the message list and
// the host root outlive a single test, so TearDown puts them back even when an ASSERT ended the
// test early.
class FileCopyTest : public filetest::TempDirTest {
protected:
   void SetUp() override
   {
      TempDirTest::SetUp();
      Msg_Reset(false);
   }
   void TearDown() override
   {
      Msg_Reset(false);
      // FileSystemIdFollowsBindMounts points the root into its temporary directory. The override
      // has to go before the base class tears that directory down, or the next test would resolve
      // host paths below it.
      HostPath_SetRoot(NULL);
      TempDirTest::TearDown();
   }
};

TEST_F(FileCopyTest, CopyRespectsOverwrite)
{
   std::string src = Path("src");
   std::string dst = Path("dst");
   // 20000 bytes against the 7 of "keep me", so comparing the whole content shows both a refused
   // copy that wrote something and an allowed one that stopped short.
   WriteAll(src, std::string(20000, 's'));
   WriteAll(dst, "keep me");

   EXPECT_FALSE(File_Copy(src.c_str(), dst.c_str(), false));
   EXPECT_NE(PendingMessages().find("Unable to create a new '" + dst +
                                    "' file: The file already exists."),
             std::string::npos);
   EXPECT_EQ(ReadAll(dst), "keep me");

   // 0640 differs from the 0600 that a fresh copy gets further down, so the check tells keeping
   // the destination's mode apart from creating the file anew.
   chmod(dst.c_str(), 0640);
   EXPECT_TRUE(File_Copy(src.c_str(), dst.c_str(), true));
   EXPECT_EQ(ReadAll(dst), std::string(20000, 's'));
   EXPECT_EQ(filetest::ModeOf(dst), 0640u);
   // The path plus "~" is the name that atomic replacement uses for its temporary; a finished
   // overwrite must not leave it behind.
   EXPECT_FALSE(Exists(dst + "~"));

   EXPECT_TRUE(File_Copy(src.c_str(), Path("fresh").c_str(), false));
   EXPECT_EQ(filetest::ModeOf(Path("fresh")), 0600u);

   // Overwriting is allowed here, so the missing source is the one reason to fail, and it has to
   // be noticed before "x" is created.
   EXPECT_FALSE(File_Copy(Path("missing").c_str(), Path("x").c_str(), true));
   EXPECT_NE(PendingMessages().find("for read access: Could not find the file."),
             std::string::npos);
   EXPECT_FALSE(Exists(Path("x")));
}

TEST_F(FileCopyTest, FailedOverwriteKeepsTheOldFile)
{
   /* Reading a directory fails after the destination was opened. */
   std::string dst = Path("dst");
   WriteAll(dst, "old content");
   mkdir(Path("dir").c_str(), 0777);
   EXPECT_FALSE(File_Copy(Path("dir").c_str(), dst.c_str(), true));
   EXPECT_NE(PendingMessages().find("Read error"), std::string::npos);
   EXPECT_EQ(ReadAll(dst), "old content");
   // The two entries are "dst" and "dir". A third would be a temporary left by the failed copy.
   EXPECT_EQ(List(dir_).size(), 2u);

   /* Without a destination nothing partial is left. */
   EXPECT_FALSE(File_Copy(Path("dir").c_str(), Path("new").c_str(), false));
   EXPECT_FALSE(Exists(Path("new")));
}

TEST_F(FileCopyTest, CopyOntoItselfIsRefused)
{
   std::string file = Path("same");
   WriteAll(file, "precious");
   ASSERT_EQ(symlink(file.c_str(), Path("alias").c_str()), 0);
   EXPECT_FALSE(File_Copy(file.c_str(), file.c_str(), true));
   // The two path strings differ but lead to the same file, so comparing text is not enough. Going
   // ahead would read from the very file being replaced.
   EXPECT_FALSE(File_Copy(file.c_str(), Path("alias").c_str(), true));
   // errno belongs to the call just above, so no other file operation may be put between the two
   // lines.
   EXPECT_EQ(errno, EEXIST);
   EXPECT_EQ(ReadAll(file), "precious");
   // The refusal must also leave the link as a link; a replacement by rename would have put a
   // regular file in its place.
   EXPECT_TRUE(File_IsSymLink(Path("alias").c_str()));
}

TEST_F(FileCopyTest, MoveAndReplace)
{
   std::string a = Path("a");
   WriteAll(a, "A");
   bool asRename = false;
   // asRename reports how the move was done. Source and target share a directory here, so a plain
   // rename is enough and it becomes true.
   EXPECT_TRUE(File_Move(a.c_str(), Path("b").c_str(), &asRename));
   EXPECT_TRUE(asRename);
   EXPECT_EQ(ReadAll(Path("b")), "A");

   /* Across file systems the move copies and deletes. */
   char tmpl[] = "/dev/shm/filetest-XXXXXX";
   // mkdtemp fills in the X characters in place, which is why the name is a writable array. Where
   // it fails, for instance without /dev/shm, the block is skipped. The false expected for
   // asRename needs /dev/shm to be on another file system than the test directory.
   if (mkdtemp(tmpl) != nullptr) {
      std::string other = std::string(tmpl) + "/moved";
      EXPECT_TRUE(File_Move(Path("b").c_str(), other.c_str(), &asRename));
      // The flag was left true by the first move, so false here shows that the call sets it in
      // both cases.
      EXPECT_FALSE(asRename);
      EXPECT_EQ(ReadAll(other), "A");
      EXPECT_FALSE(Exists(Path("b")));
      EXPECT_TRUE(File_DeleteDirectoryTree(tmpl));
   }

   std::string oldFile = Path("old");
   std::string newFile = Path("new");
   WriteAll(oldFile, "old");
   WriteAll(newFile, "new");
   // The modes differ on purpose: after the replacement the content is that of the new file, but
   // the mode must still be the old file's 0604.
   chmod(oldFile.c_str(), 0604);
   chmod(newFile.c_str(), 0600);
   EXPECT_TRUE(File_Replace(oldFile.c_str(), newFile.c_str()));
   EXPECT_EQ(errno, 0);
   EXPECT_EQ(ReadAll(oldFile), "new");
   EXPECT_EQ(filetest::ModeOf(oldFile), 0604u);
   EXPECT_FALSE(Exists(newFile));
   // The permissions are carried over before the rename, so a missing new file already fails at
   // that earlier step and the old file stays in place.
   EXPECT_FALSE(File_Replace(oldFile.c_str(), Path("none").c_str()));
   EXPECT_NE(PendingMessages().find("Failed to duplicate file permissions"),
             std::string::npos);
   // With no old file there are no permissions to carry over. The call goes on to the rename,
   // which fails for want of a source, hence the other message.
   EXPECT_FALSE(File_Replace(Path("none").c_str(), Path("none2").c_str()));
   EXPECT_NE(PendingMessages().find("Failed to rename"), std::string::npos);
   EXPECT_EQ(ReadAll(oldFile), "new");
   EXPECT_FALSE(File_Replace(NULL, newFile.c_str()));
   EXPECT_EQ(errno, EFAULT);
}

TEST_F(FileCopyTest, Trees)
{
   std::string src = Path("src");
   ASSERT_TRUE(File_CreateDirectoryHierarchy((src + "/sub").c_str(), NULL));
   // The 5 bytes here and the 3 in sub/g make the 8 expected for the tree; the two links add
   // nothing.
   WriteAll(src + "/f", "12345");
   WriteAll(src + "/sub/g", "678");
   // One link is relative and the other absolute, so the copy can be checked for keeping the link
   // text exactly as it was in both forms.
   ASSERT_EQ(symlink("f", (src + "/link").c_str()), 0);
   ASSERT_EQ(symlink(src.c_str(), (src + "/sub/loop").c_str()), 0);

   /* A link back up does not loop and is not counted. */
   EXPECT_EQ(File_GetTreeSize(src.c_str()), 8);
   EXPECT_EQ(File_GetTreeSize((src + "/f").c_str()), 5);
   EXPECT_EQ(File_GetTreeSize(Path("none").c_str()), -1);

   std::string dst = Path("dst");
   // The destination must already be a directory; the call does not create it. It succeeds below
   // once mkdir has made it.
   EXPECT_FALSE(File_CopyTree(src.c_str(), dst.c_str(), false, false));
   EXPECT_NE(PendingMessages().find("Destination path '" + dst + "' is not a directory."),
             std::string::npos);
   mkdir(dst.c_str(), 0777);
   EXPECT_TRUE(File_CopyTree(src.c_str(), dst.c_str(), false, false));
   EXPECT_EQ(ReadAll(dst + "/sub/g"), "678");
   EXPECT_TRUE(File_IsSymLink((dst + "/link").c_str()));
   EXPECT_EQ(Take(File_ResolveLink((dst + "/link").c_str(), false)), "f");
   // The copied link still leads to the original tree, not to its counterpart under dst, because
   // link text is not rewritten.
   EXPECT_EQ(Take(File_ResolveLink((dst + "/sub/loop").c_str(), false)), src);

   /* A second copy without overwrite stops at the first existing file. */
   EXPECT_FALSE(File_CopyTree(src.c_str(), dst.c_str(), false, false));
   EXPECT_NE(PendingMessages().find("Unable to copy"), std::string::npos);

   bool asMove = false;
   // Unlike File_CopyTree, the move takes a destination that does not exist yet, and within one
   // file system it is a single rename.
   EXPECT_TRUE(File_MoveTree(src.c_str(), Path("moved").c_str(), false, &asMove));
   EXPECT_TRUE(asMove);
   EXPECT_FALSE(File_MoveTree(src.c_str(), Path("x").c_str(), false, &asMove));
   EXPECT_NE(PendingMessages().find("Source path '" + src + "' is not a directory."),
             std::string::npos);

   /* Across file systems the tree is copied, then the source removed. */
   char tmpl[] = "/dev/shm/filetest-XXXXXX";
   if (mkdtemp(tmpl) != nullptr) {
      // Neither "a" nor "a/b" exists, so the missing parents have to be created. The tree's
      // sub/loop link now dangles, since src was moved away, so links must be copied as entries
      // and not through their targets.
      std::string target = std::string(tmpl) + "/a/b";
      EXPECT_TRUE(File_MoveTree(Path("moved").c_str(), target.c_str(), false, &asMove));
      EXPECT_FALSE(asMove);
      EXPECT_EQ(ReadAll(target + "/sub/g"), "678");
      EXPECT_FALSE(Exists(Path("moved")));
      EXPECT_TRUE(File_DeleteDirectoryTree(tmpl));
   }
}

TEST_F(FileCopyTest, SizesAndSpace)
{
   WriteAll(Path("f"), "12345");
   EXPECT_EQ(File_GetSize(Path("f").c_str()), 5);
   EXPECT_EQ(File_GetSizeByPath(Path("f").c_str()), 5);
   EXPECT_EQ(File_GetSize(NULL), -1);
   EXPECT_EQ(File_GetSize(Path("none").c_str()), -1);
   EXPECT_EQ(File_GetSizeByPath(NULL), -1);

   uint64_t freeSpace = File_GetFreeSpace(dir_.c_str(), false);
   // The failure value is the largest uint64_t and would pass the test for more than zero, so it
   // has to be ruled out separately.
   EXPECT_NE(freeSpace, (uint64_t)-1);
   EXPECT_GT(freeSpace, 0u);
   // With false, a path that does not exist yet still gets an answer; with true, the same path is
   // a failure.
   EXPECT_NE(File_GetFreeSpace(Path("missing/deeper").c_str(), false), (uint64_t)-1);
   EXPECT_EQ(File_GetFreeSpace(Path("missing/deeper").c_str(), true), (uint64_t)-1);
   EXPECT_GE(File_GetCapacity(dir_.c_str()), freeSpace);
   EXPECT_FALSE(File_IsRemote(dir_.c_str()));
   // A path that cannot be examined counts as remote, so a caller cannot take true as proof of a
   // network file system.
   EXPECT_TRUE(File_IsRemote(Path("missing").c_str()));
   EXPECT_FALSE(File_IsOnSpecialStorage(dir_.c_str()));
   char *unused = nullptr;
   // On failure the output pointer must stay as the caller set it; the null set above makes any
   // write to it visible.
   EXPECT_EQ(File_GetMountInfo(dir_.c_str(), &unused, NULL, NULL, NULL, NULL), -1);
   EXPECT_EQ(unused, nullptr);
}

TEST_F(FileCopyTest, SameFile)
{
   WriteAll(Path("f"), "x");
   // Same content as "f" but a separate file, so a comparison by content would wrongly call them
   // the same.
   WriteAll(Path("g"), "x");
   ASSERT_EQ(symlink(Path("f").c_str(), Path("l").c_str()), 0);
   EXPECT_TRUE(File_IsSameFile(Path("f").c_str(), Path("l").c_str()));
   // No such file is created: equal path strings are enough. Two different strings need both files
   // to exist, as the last check shows.
   EXPECT_TRUE(File_IsSameFile("same text", "same text"));
   EXPECT_FALSE(File_IsSameFile(Path("f").c_str(), Path("g").c_str()));
   EXPECT_FALSE(File_IsSameFile(Path("f").c_str(), Path("none").c_str()));
}

/* The probe made in a directory is the hidden ".tqBigFileTest<n>". */
TEST_F(FileCopyTest, TheSizeProbeIsNamedForThisSystem)
{
   // The probe is deleted before the call returns, so listing the directory could not show its
   // name, but a watch added beforehand keeps the creation event queued. Non-blocking mode makes
   // the read fail instead of hanging when no event came.
   int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
   ASSERT_GE(watch, 0);
   ASSERT_GE(inotify_add_watch(watch, dir_.c_str(), IN_CREATE), 0);
   uint64_t max = 0;
   ASSERT_TRUE(File_GetMaxFileSize(dir_.c_str(), &max));
   // The events are read by casting into this buffer, so it needs the alignment of the struct. The
   // name follows each header, hence far more room than one struct.
   alignas(struct inotify_event) char events[4096];
   ssize_t n = read(watch, events, sizeof events);
   close(watch);
   ASSERT_GT(n, 0);
   const struct inotify_event *first = reinterpret_cast<const struct inotify_event *>(events);
   ASSERT_GT(first->len, 0u);
   std::string name = first->name;
   // Searching backwards from position 0 can match only at the start, which makes this a prefix
   // test.
   EXPECT_EQ(name.rfind(".tqBigFileTest", 0), 0u) << name;
   EXPECT_TRUE(List(dir_).empty());
}

TEST_F(FileCopyTest, FileSizeLimits)
{
   // 2147483647 is 2^31 - 1. Sizes up to there are answered without touching the path, so even a
   // nonexistent one gives true.
   EXPECT_TRUE(File_SupportsFileSize("/nonexistent/never/looked/at", 2147483647ULL));
   // One byte more than 0x400000000000, which is 2^46 or 64 TiB, the cap used in the checks below.
   EXPECT_FALSE(File_SupportsFileSize(dir_.c_str(), 0x400000000001ULL));
   EXPECT_TRUE(File_SupportsLargeFiles(dir_.c_str()));
   EXPECT_TRUE(List(dir_).empty());   /* the probe file is gone */

   uint64_t max = 0;
   EXPECT_FALSE(File_GetMaxFileSize(dir_.c_str(), NULL));
   ASSERT_TRUE(File_GetMaxFileSize(dir_.c_str(), &max));
   EXPECT_GE(max, 0x100000000ULL);
   EXPECT_LE(max, 0x400000000000ULL);

   WriteAll(Path("f"), "x");
   // A file is accepted as well as a directory. The lower bound 0x100000000 is 4 GiB.
   ASSERT_TRUE(File_GetMaxFileSize(Path("f").c_str(), &max));
   EXPECT_GE(max, 0x100000000ULL);

   /* A file system that takes every offset reports the 64 TiB cap. */
   char tmpl[] = "/dev/shm/filetest-XXXXXX";
   if (mkdtemp(tmpl) != nullptr) {
      EXPECT_TRUE(File_GetMaxFileSize(tmpl, &max));
      EXPECT_EQ(max, 0x400000000000ULL);
      EXPECT_TRUE(File_DeleteDirectoryTree(tmpl));
   }
}

TEST_F(FileCopyTest, FileSystemIdFollowsBindMounts)
{
   std::string root = Path("root");
   mkdir(root.c_str(), 0777);
   mkdir((root + "/etc").c_str(), 0777);
   mkdir(Path("data").c_str(), 0777);
   mkdir(Path("data/vms").c_str(), 0777);
   mkdir(Path("mnt").c_str(), 0777);
   // No real mount is made; lookups just read this table. A path under mnt is rewritten to the
   // same place under data by the bind line, and data lies on dir_, whose line names /dev/sdz1.
   WriteAll(root + "/etc/mtab",
            "/dev/sdz1 " + dir_ + " ext4 rw 0 0\n" +
            Path("data") + " " + Path("mnt") + " none rw,bind 0 0\n"
            "/dev/root / ext4 rw 0 0\n");
   HostPath_SetRoot(root.c_str());

   // Neither the disk file nor mnt/vms exists, so the lookup has to work for a path that is still
   // to be created.
   EXPECT_EQ(Take(File_GetUniqueFileSystemID(Path("mnt/vms/disk.tqdk").c_str())),
             "/dev/sdz1");
   EXPECT_EQ(Take(File_GetUniqueFileSystemID(Path("data").c_str())), "/dev/sdz1");
   EXPECT_EQ(Take(FilePosixGetBlockDevice("/")), "/dev/root");

   /* Bind mounts that never end are given up on. */
   WriteAll(root + "/etc/mtab",
            Path("mnt") + " " + Path("mnt") + " none rw,bind 0 0\n");
   EXPECT_EQ(File_GetUniqueFileSystemID(Path("mnt").c_str()), nullptr);

   /* A root without a mount table tells file systems apart by device. */
   unlink((root + "/etc/mtab").c_str());
   std::string here = Take(File_GetUniqueFileSystemID(Path("data/vms/new.tqdk").c_str()));
   EXPECT_FALSE(here.empty());
   // With no table to read, the bind line no longer counts; mnt and data match because they are on
   // the same device.
   EXPECT_EQ(Take(File_GetUniqueFileSystemID(Path("mnt").c_str())), here);
   struct stat a;
   struct stat b;
   // The two identifiers must differ only where /dev/shm really is a separate device, so the check
   // depends on comparing st_dev first.
   if (stat("/dev/shm", &a) == 0 && stat(dir_.c_str(), &b) == 0 && a.st_dev != b.st_dev) {
      EXPECT_NE(Take(File_GetUniqueFileSystemID("/dev/shm")), here);
   }
}

} // namespace
