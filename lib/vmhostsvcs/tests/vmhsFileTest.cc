// The host file commands as a client writes them: list a directory with a
// filter, find the writable part of a path, split a name, stat, make a
// directory and move a file.
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "vmhsTestUtil.h"

namespace {

using vmhstest::Get;

class VmhsFileTest : public vmhstest::StartedHostTest {
protected:
   std::string Run(const std::string &op, const std::map<std::string, std::string> &in,
                   std::string *entryOut = nullptr)
   {
      std::string entry = vmhstest::BeginEntry(client_, Root() + "util/file/cmd/", op, in);
      vmhstest::EndEntry(client_);
      if (entryOut != nullptr) {
         *entryOut = entry + "op/" + op + "/out/";
      }
      return vmhstest::CommandOutcome(client_, entry);
   }

   /* "#<element>name:type" of each listed item, sorted by element name. */
   std::vector<std::string> Items(const std::string &out)
   {
      std::vector<std::string> items;
      char at[VMDB_PATH_SIZE];
      std::string cur = out + "item/#";
      while (Vmdb_GetNextSibling(client_, cur.c_str(), at) == 0) {
         cur = at;
         std::string name = cur.substr(cur.rfind('#'));
         name.pop_back();
         items.push_back(name + Get(client_, cur + "path") + ":" + Get(client_, cur + "type"));
      }
      std::sort(items.begin(), items.end());
      return items;
   }
};

TEST_F(VmhsFileTest, LsListsDirectoriesBeforeFilesAndFiltersUnanchored)
{
   std::string dir = Path("d");
   mkdir(dir.c_str(), 0755);
   mkdir((dir + "/sub1").c_str(), 0755);
   filetest::WriteAll(dir + "/a.tqdk", "x");
   filetest::WriteAll(dir + "/a.tqdk.lck", "x");
   filetest::WriteAll(dir + "/a?b", "x");
   filetest::WriteAll(dir + "/axb", "x");

   std::string out;
   ASSERT_EQ(Run("ls", {{"dir", dir}, {"filter", "*.tqdk"}}, &out), "done");
   std::vector<std::string> items = Items(out);
   EXPECT_EQ(items, (std::vector<std::string>{"#80000000a.tqdk:file", "#80000001a.tqdk.lck:file"}))
      << ::testing::PrintToString(items);

   ASSERT_EQ(Run("ls", {{"dir", dir}, {"filter", "a?b"}}, &out), "done");
   EXPECT_EQ(Items(out), (std::vector<std::string>{"#80000000a?b:file"}));

   /* Every entry: ".", ".." and the directory first, in their own counter. */
   ASSERT_EQ(Run("ls", {{"dir", dir + "/"}}, &out), "done");
   items = Items(out);
   ASSERT_EQ(items.size(), 7u) << ::testing::PrintToString(items);
   for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(items[i].substr(0, 9), "#0000000" + std::to_string(i)) << items[i];
      EXPECT_EQ(items[i].substr(items[i].size() - 4), ":dir") << items[i];
   }
   EXPECT_EQ(items[3].substr(0, 9), "#80000000");

   ASSERT_EQ(Run("ls", {{"dir", dir}, {"listDirs", "0"}, {"listFiles", "0"}}, &out), "done");
   EXPECT_TRUE(Items(out).empty());
   EXPECT_NE(Get(client_, out + "bytesFree"), "0");

   std::string missing = Run("ls", {{"dir", Path("none")}});
   EXPECT_EQ(missing.substr(0, 10), "error -55 ") << missing;
}

TEST_F(VmhsFileTest, PathCommandsSplitStatMakeAndMove)
{
   std::string out;
   ASSERT_EQ(Run("getWritablePath", {{"path", Path("new/a/b")}}, &out), "done");
   EXPECT_EQ(Get(client_, out + "existingPath"), dir_);
   EXPECT_EQ(Get(client_, out + "remainingPath"), "new/a/b");
   EXPECT_EQ(Get(client_, out + "writable"), "1");

   struct Parse {
      const char *name;
      const char *dir;
      const char *suffix;
      const char *base;
   } parses[] = {{"/x/y/archive.tar.gz", "/x/y", ".gz", "archive.tar"},
                 {"/x/.profile", "/x", ".profile", ""},
                 {"plain", "", "", "plain"}};
   for (const Parse &p : parses) {
      ASSERT_EQ(Run("parse", {{"filename", p.name}}, &out), "done") << p.name;
      EXPECT_EQ(Get(client_, out + "dirname"), p.dir) << p.name;
      EXPECT_EQ(Get(client_, out + "suffix"), p.suffix) << p.name;
      EXPECT_EQ(Get(client_, out + "basename"), p.base) << p.name;
   }

   std::string made = Path("m/n/o");
   EXPECT_EQ(Run("mkdir", {{"dir", made}}), "done");
   EXPECT_TRUE(filetest::IsDirectory(made));
   EXPECT_EQ(Run("mkdir", {{"dir", made}}), "done");

   ASSERT_EQ(symlink(made.c_str(), Path("link").c_str()), 0);
   ASSERT_EQ(Run("stat", {{"path", Path("link")}}, &out), "done");
   EXPECT_EQ(Get(client_, out + "isDir"), "1");
   EXPECT_EQ(Get(client_, out + "isLnk"), "0");
   filetest::WriteAll(Path("f"), "12345");
   ASSERT_EQ(Run("stat", {{"path", Path("f")}}, &out), "done");
   EXPECT_EQ(Get(client_, out + "size"), "5");
   EXPECT_EQ(Get(client_, out + "isReg"), "1");
   EXPECT_EQ(Run("stat", {{"path", Path("none")}}).substr(0, 10), "error -16 ");

   EXPECT_EQ(Run("mv", {{"src", Path("f")}, {"dst", Path("g")}}), "done");
   EXPECT_FALSE(filetest::Exists(Path("f")));
   EXPECT_EQ(filetest::ReadAll(Path("g")), "12345");
   EXPECT_EQ(Run("mv", {{"src", Path("none")}, {"dst", Path("h")}}).substr(0, 10), "error -16 ");
}

}  // namespace
