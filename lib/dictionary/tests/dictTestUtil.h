/*
 * Helpers of the dictionary tests: a private temporary directory with a
 * listing, and the golden configuration files (kept once, as the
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
#include "text/msgList.h"
#include "testsupport/testFiles.h"
#include "dictionary/dictionary.h"

namespace dicttest {

inline std::string Golden(const char *name)
{
   return std::string(NORVANE_SOURCE_ROOT) + "/fuzz/corpus/tqxParser/" + name;
}

using filetest::ReadAll;
using filetest::WriteAll;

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

class TempDir : public filetest::TempDirTest {
protected:
   /* The names in the directory, sorted, space-separated. */
   std::string Listing() const
   {
      std::string all;
      for (const std::string &name : filetest::List(dir_)) {
         all += (all.empty() ? "" : " ") + name;
      }
      return all;
   }
};

}  // namespace dicttest

#endif
