/*
 * Helpers of the dictionary tests: a private temporary directory, whole-file
 * reads and writes, and the golden configuration files (kept once, as the
 * seeds of the configuration parser's fuzz target).
 */
#ifndef USER_TESTS_DICTTESTUTIL_H
#define USER_TESTS_DICTTESTUTIL_H

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file/file.h"
#include "misc/msgList.h"
#include "user/dictionary.h"

namespace dicttest {

inline std::string Golden(const char *name)
{
   return std::string(NORVANE_SOURCE_ROOT) + "/fuzz/corpus/tqxParser/" + name;
}

inline std::string ReadAll(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream out;
   out << in.rdbuf();
   return out.str();
}

inline void WriteAll(const std::string &path, const std::string &text)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out << text;
}

/* The messages of a list as one text; the list is freed. */
inline std::string TakeMessages(MsgList *list)
{
   char *text = MsgList_ToString(list);
   std::string s = text != nullptr ? text : "";
   free(text);
   MsgList_Free(list);
   return s;
}

/* What the dictionary writes, as text. */
inline std::string Written(Dictionary *dict)
{
   char *text = nullptr;
   size_t length = 0;
   EXPECT_TRUE(Dictionary_WriteToBuffer(dict, true, &text, &length));
   std::string s = text != nullptr ? text : "";
   EXPECT_EQ(length, s.size() + 1);
   free(text);
   return s;
}

class TempDir : public ::testing::Test {
protected:
   void SetUp() override
   {
      char pattern[] = "/tmp/dicttest.XXXXXX";
      ASSERT_NE(mkdtemp(pattern), nullptr);
      dir_ = pattern;
   }
   void TearDown() override { File_DeleteDirectoryTree(dir_.c_str()); }

   std::string Path(const char *name) const { return dir_ + "/" + name; }
   /* The names in the directory, sorted, space-separated. */
   std::string Listing() const
   {
      char **names = nullptr;
      int n = File_ListDirectory(dir_.c_str(), &names);
      std::vector<std::string> sorted;
      for (int i = 0; i < n; i++) {
         sorted.push_back(names[i]);
         free(names[i]);
      }
      free(names);
      std::sort(sorted.begin(), sorted.end());
      std::string all;
      for (const std::string &name : sorted) {
         all += (all.empty() ? "" : " ") + name;
      }
      return all;
   }

   std::string dir_;
};

}  // namespace dicttest

#endif
