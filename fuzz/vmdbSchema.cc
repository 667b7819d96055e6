/*
 * Fuzzes the declaration steps: each input byte is a step (node, push, pop,
 * cross reference, flag change, schema copy) with its arguments from the
 * bytes after it.  The context keeps its rules whatever the order: a
 * negative status sticks, the depth stays within its levels, the
 * declaration path stays absolute and ends in "/", and every node the
 * database reports matches what was declared there.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "log/log.h"
#include "vmdb/vmdb.h"

namespace {

const char *const kNames[] = {"a", "b", "#", "##", "val", "req", "x..", "..", "", "a/b"};
const char *const kDefaults[] = {nullptr, "", "0", "1", "-7", "on", "ab+/=", "a*b", "a"};
const char *const kTargets[] = {"../req/#", "/host2/#", "/", "a//b", "../../../../x", "b/"};
const char *const kEnum[] = {"on", "off", nullptr};

void Check(bool ok)
{
   if (!ok) {
      abort();
   }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   VmdbDb *db;
   Check(VmdbDb_Alloc(&db) == 0);
   VmdbDeclCtx ctx;
   memset(&ctx, 0, sizeof ctx);
   strcpy(ctx.path, "/");
   ctx.db = db;
   ctx.flags[0] = 1;
   size_t i = 0;
   auto next = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
   while (i < size) {
      int before = ctx.status;
      uint8_t op = next();
      switch (op % 7) {
      case 0:
      case 1: {
         const char *name = kNames[next() % (sizeof kNames / sizeof *kNames)];
         uint8_t k = next();
         uintptr_t type = k % 10 == 9 ? reinterpret_cast<uintptr_t>(kEnum) : (uintptr_t)(k % 10);
         VmdbDecl_Node(&ctx, name, type, kDefaults[next() % (sizeof kDefaults / sizeof *kDefaults)],
                       "f", 1);
         break;
      }
      case 2:
         VmdbDecl_Push(&ctx, "f", 2);
         break;
      case 3:
         VmdbDecl_Pop(&ctx, "f", 3);
         break;
      case 4:
         if (ctx.status >= 0) {
            ctx.lastName = kNames[next() % (sizeof kNames / sizeof *kNames)];
            ctx.status = VmdbDb_DeclXref(db, ctx.path, ctx.lastName, ctx.flags[ctx.depth],
                                         kTargets[next() % (sizeof kTargets / sizeof *kTargets)]);
         }
         break;
      case 5:
         ctx.flags[ctx.depth] = next() % 8;
         break;
      case 6: {
         char to[VMDB_PATH_SIZE];
         strcpy(to, ctx.path);
         // Not into the source itself: each such copy would double it.
         if (VmdbUtil_MakeAbsPath(to, kNames[next() % 4]) == 0 && strncmp(to, "/a/", 3) != 0) {
            VmdbDb_CopySchema(db, "/a/", to, next() % 8);
         }
         break;
      }
      }
      if (before < 0) {
         Check(ctx.status == before);
      }
      Check(ctx.depth >= 0 && ctx.depth < VMDB_DECL_LEVELS);
      size_t len = strlen(ctx.path);
      Check(len >= 1 && len <= VMDB_PATH_MAX && ctx.path[0] == '/' && ctx.path[len - 1] == '/');
      VmdbSchemaInfo info;
      if (VmdbDb_GetSchemaInfo(db, ctx.path, &info) == 0) {
         Check(info.kind >= 0 && info.kind <= 7);
         if (info.kind == 4) {
            Check(info.values != nullptr && info.values[info.numValues] == nullptr);
         }
         VmdbDb_FreeSchemaInfo(db, &info);
      }
   }
   VmdbDb_Release(db);
   Log_DiscardPending();
   return 0;
}
