/*
 * Helpers of the Zestro and offline-handle tests: those of the file tests
 * (private directory, whole-file reads and writes, child processes), the
 * identity of a file on disk, and a completion callback that keeps what a
 * result said.
 */
#ifndef ZESTRO_TESTS_ZESTROTESTUTIL_H
#define ZESTRO_TESTS_ZESTROTESTUTIL_H

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file/file.h"
#include "text/msgList.h"
#include "testsupport/testFiles.h"
#include "zestro/zestro.h"

namespace zestrotest {

using filetest::ReadAll;
using filetest::RunChild;
using filetest::WriteAll;

/* The ids of a list, oldest message first (the order they were appended). */
inline std::vector<std::string> Ids(const MsgList *list)
{
   std::vector<std::string> ids;
   for (const MsgList *m = list; m != nullptr; m = m->next) {
      ids.insert(ids.begin(), m->id != nullptr ? m->id : "");
   }
   return ids;
}

/* Inode and modification time: a file replaced or rewritten changes one. */
struct FileIdentity {
   ino_t inode = 0;
   struct timespec mtime = {};
   bool operator==(const FileIdentity &o) const
   {
      return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec &&
             mtime.tv_nsec == o.mtime.tv_nsec;
   }
};

inline FileIdentity IdentityOf(const std::string &path)
{
   struct stat st = {};
   EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
   return FileIdentity{st.st_ino, st.st_mtim};
}

/* What the completion callbacks of one call reported. */
struct Completion {
   int calls = 0;
   uint32_t status = 0;
   int32_t code = 0;
   std::vector<std::string> ids;
   std::string text;

   static void Callback(void *data, const ZestroResult *result)
   {
      Completion *c = static_cast<Completion *>(data);
      c->calls++;
      c->status = result->m_status;
      c->code = result->code;
      c->ids = Ids(result->msgList);
      c->text = result->m_status == ZESTRO_STATUS_ERROR && result->errMsg != nullptr
                   ? result->errMsg
                   : "";
   }
};

/* A fresh directory (its real path) removed afterwards with everything in it. */
using TempDirTest = filetest::TempDirTest;

}  // namespace zestrotest

#endif
