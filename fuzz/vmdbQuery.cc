/*
 * Fuzzes the query language: any text parses or fails with -1 (and an
 * error offset inside the text), and a query that parses runs against a
 * small tree without failing in any way but a tree-database result; its
 * matches are absolute element paths of at most 253 characters.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "vmdb/tests/vmdbTestUtil.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbQuery.h"

namespace {

void Check(bool ok)
{
   if (!ok) {
      abort();
   }
}

VmdbCtx *TestTree()
{
   static VmdbCtx *ctx = [] {
      VmdbDb *db = nullptr;
      VmdbCtx *c = nullptr;
      Check(VmdbDb_Alloc(&db) == 0 && vmdbtest::DeclareTestTree(db) == 0 &&
            Vmdb_AllocCtx(db, &c) == 0);
      VmdbDb_Release(db);   // the context holds it
      Vmdb_Set(c, "/vm/#a/name/", "alpha");
      Vmdb_Set(c, "/vm/#a/count/", "10");
      Vmdb_Set(c, "/vm/#a/dev/#1/kind/", "disk");
      Vmdb_Set(c, "/vm/#b/name/", "beta two");
      Vmdb_Set(c, "/vm/#b/dev/#1/kind/", "cdrom");
      return c;
   }();
   return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text(reinterpret_cast<const char *>(data), size);
   text = text.substr(0, text.find('\0'));
   VmdbQuery *q = VmdbQuery_New();
   Check(q != nullptr);
   int pos = -2;
   int ret = VmdbQuery_Parse(q, text.c_str(), &pos);
   Check(ret == 0 || ret == VMDB_E_FAIL);
   Check(ret == 0 ? pos == -1 : pos >= 0 && static_cast<size_t>(pos) <= text.size());
   if (ret == 0) {
      VmdbCtx *ctx = TestTree();
      Vmdb_SetCurrentPath(ctx, "/");
      ret = VmdbQuery_Run(q, ctx, nullptr);
      Check(ret <= 0);
      char cur[VMDB_PATH_SIZE];
      Vmdb_GetCurrentPath(ctx, cur);
      Check(strcmp(cur, "/") == 0);
      char m[VMDB_PATH_SIZE];
      while (VmdbQuery_NextMatch(q, m) == 0) {
         size_t n = strnlen(m, VMDB_PATH_SIZE);
         Check(n >= 2 && n <= VMDB_PATH_MAX && m[0] == '/' && m[n - 1] == '/');
      }
   }
   VmdbQuery_Free(q);
   return 0;
}
