/*
 * Path text: splitting, joining, extensions, prefix mapping and search
 * paths, as tables of cases.
 */
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "file/file.h"
#include "testsupport/testFiles.h"

using filetest::Take;

namespace {

TEST(FilePathTest, GetPathNameAndSplitName)
{
   // The dir and base columns are what File_GetPathName gives, without the slashes before the last
   // component. The splitDir column is for File_SplitName, which keeps them: "a//b" gives "a" from
   // the first and "a//" from the second.
   struct {
      const char *path, *dir, *base, *splitDir;
   } cases[] = {
      {"/x", "", "x", "/"},
      {"a//b", "a", "b", "a//"},
      {"x", "", "x", ""},
      {"/a/b/c.tqx", "/a/b", "c.tqx", "/a/b/"},
      {"/a/b/", "/a/b", "", "/a/b/"},
      {"", "", "", ""},
   };
   for (const auto &c : cases) {
      char *dir = nullptr;
      char *base = nullptr;
      File_GetPathName(c.path, &dir, &base);
      EXPECT_EQ(Take(dir), c.dir) << c.path;
      EXPECT_EQ(Take(base), c.base) << c.path;

      char *volume = nullptr;
      File_SplitName(c.path, &volume, &dir, &base);
      EXPECT_EQ(Take(volume), "");
      EXPECT_EQ(Take(dir), c.splitDir) << c.path;
      EXPECT_EQ(Take(base), c.base) << c.path;
   }
   // Both outputs are optional. This call has no expectation and passes by returning.
   File_GetPathName("/only/dir/", NULL, NULL);
}

TEST(FilePathTest, StripJoinAndExtensions)
{
   // All trailing slashes go, so the root becomes the empty string.
   EXPECT_EQ(Take(File_StripSlashes("a/b///")), "a/b");
   EXPECT_EQ(Take(File_StripSlashes("/")), "");
   EXPECT_EQ(Take(File_StripSlashes("a/b")), "a/b");

   EXPECT_EQ(Take(File_PathJoin("/a/", "/b")), "/a/b");
   EXPECT_EQ(Take(File_PathJoin("/", "x")), "/x");
   EXPECT_EQ(Take(File_PathJoin("dir", "name")), "dir/name");

   // Only the last dot of the last component starts an extension; the dot in "/d.x" belongs to a
   // directory.
   EXPECT_EQ(Take(File_RemoveExtension("/d.x/file")), "/d.x/file");
   EXPECT_EQ(Take(File_RemoveExtension("/d/file.tar.gz")), "/d/file.tar");

   // The number says how many old extensions follow. With 0, whatever extension is there is
   // replaced. Otherwise only a listed one is removed: ".bak" does not match "a.txt", so ".log" is
   // appended, while listing ".txt" as well gives "a.log".
   EXPECT_EQ(Take(File_ReplaceExtension("d.x/file", ".new", 0)), "d.x/file.new");
   EXPECT_EQ(Take(File_ReplaceExtension("a.txt", ".log", 1, ".bak")), "a.txt.log");
   EXPECT_EQ(Take(File_ReplaceExtension("a.txt", ".log", 2, ".bak", ".txt")), "a.log");
   EXPECT_EQ(Take(File_ReplaceExtension("vm.tqx", ".tqsd", 0)), "vm.tqsd");
}

TEST(FilePathTest, MapPathPrefix)
{
   // One prefix of each pair style ends in a slash and one does not, so the result must not gain
   // or lose one at the seam: "/src" becomes "/dst", not "/dst/".
   const char *oldPrefixes[] = {"/data/", "/src"};
   const char *newPrefixes[] = {"/mnt/", "/dst/"};
   EXPECT_EQ(Take(File_MapPathPrefix("/data/vm/a.tqx", oldPrefixes, newPrefixes, 2)),
             "/mnt/vm/a.tqx");
   EXPECT_EQ(Take(File_MapPathPrefix("/src", oldPrefixes, newPrefixes, 2)), "/dst");
   // No match gives NULL, not a copy of the path. "/srcx" merely shares letters with "/src".
   EXPECT_EQ(File_MapPathPrefix("/srcx/a", oldPrefixes, newPrefixes, 2), nullptr);
   EXPECT_EQ(File_MapPathPrefix("/data/a", oldPrefixes, newPrefixes, 0), nullptr);
}

TEST(FilePathTest, SearchPathsAndPrefixTests)
{
   // An entry that is already in the list moves to the front; a list that starts with it stays as
   // it is, later duplicate included.
   EXPECT_EQ(Take(File_PrependToPath("b;a", "a")), "a;b");
   EXPECT_EQ(Take(File_PrependToPath("b;c", "a")), "a;b;c");
   EXPECT_EQ(Take(File_PrependToPath("a;b;a", "a")), "a;b;a");

   EXPECT_TRUE(File_IsFullPath("/a"));
   EXPECT_FALSE(File_IsFullPath("a"));
   EXPECT_FALSE(File_IsFullPath(NULL));

   /* Whole components: /a/bc is not below /a/b. */
   EXPECT_TRUE(File_IsSubPathOf("/a/b", "/a/b/c"));
   EXPECT_TRUE(File_IsSubPathOf("/a/b", "/a/b"));
   EXPECT_TRUE(File_IsSubPathOf("/", "/a"));
   EXPECT_FALSE(File_IsSubPathOf("/a/b", "/a/bc"));
   EXPECT_FALSE(File_IsSubPathOf("/a/b", "/a"));

   EXPECT_EQ(Take(FileStripLastComponent("/a/b")), "/a");
   EXPECT_EQ(Take(FileStripLastComponent("/a")), "/");
   // The root has no last component to strip, so the result is NULL.
   EXPECT_EQ(FileStripLastComponent("/"), nullptr);
}

} // namespace

TEST(FilePathTest, ToParentDirectory)
{
   // The parent of a root is the root and that of a bare name is ".", so a loop that climbs must
   // stop at either. A trailing slash is ignored, where File_GetPathName would give "/a/b" for
   // "/a/b/".
   struct {
      const char *in;
      const char *out;
   } cases[] = {
      {"/a/b", "/a"}, {"/a/b/", "/a"}, {"/a", "/"}, {"/", "/"}, {"//", "/"},
      {"a/b", "a"},   {"a", "."},      {"/a//b", "/a"},
   };
   for (const auto &c : cases) {
      // The function may put another string in path, so it gets a heap copy and the test frees
      // whatever path holds afterwards.
      char *path = strdup(c.in);
      File_ToParentDirectory(&path);
      EXPECT_STREQ(path, c.out) << c.in;
      free(path);
   }
}

TEST(FilePathTest, DirectoryOfAndResolveIn)
{
   // A bare name gives ".", where File_GetPathName gives an empty directory.
   EXPECT_EQ(filetest::Take(File_DirectoryOf("/vm/a.tqx")), "/vm");
   EXPECT_EQ(filetest::Take(File_DirectoryOf("a.tqx")), ".");
   EXPECT_EQ(filetest::Take(File_ResolveIn("/vm", "disk.tqdk")), "/vm/disk.tqdk");
   EXPECT_EQ(filetest::Take(File_ResolveIn("/vm", "/other/disk.tqdk")), "/other/disk.tqdk");
}
