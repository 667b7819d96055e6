/*
 * The least form of the query command module: it claims the database's
 * "/db/info/cmdEnabled" (so a second instance on the database starts
 * without one) and serves no query yet; a "query" written meanwhile gets
 * no status.
 */
#include <new>

#include "vmdb/vmdbCmdMod.h"

struct VmdbCmdMod {
   VmdbCtx *ctx;
};

extern "C" int VmdbCmdMod_Init(VmdbCtx *ctx, VmdbPollOps *, VmdbCmdMod **module)
{
   *module = nullptr;
   VmdbCmdMod *m = new (std::nothrow) VmdbCmdMod{nullptr};
   if (m == nullptr) {
      return VMDB_E_NOMEM;
   }
   int ret = Vmdb_CloneCtx(ctx, VMDB_CLONE_ROOT, &m->ctx);
   bool enabled = false;
   if (ret >= 0) {
      ret = Vmdb_BeginTransaction(m->ctx);
   }
   if (ret >= 0) {
      ret = Vmdb_GetBool(m->ctx, "/db/info/cmdEnabled", &enabled);
      if (ret >= 0 && enabled) {
         ret = VMDB_E_EXISTS;
      }
      if (ret >= 0) {
         ret = Vmdb_SetBool(m->ctx, "/db/info/cmdEnabled", true);
      }
      if (ret >= 0) {
         ret = Vmdb_EndTransaction(m->ctx, true);
         if (ret == VMDB_E_STALE) {
            ret = VMDB_E_EXISTS;
         }
      } else {
         Vmdb_EndTransaction(m->ctx, false);
      }
   }
   if (ret < 0) {
      Vmdb_FreeCtx(m->ctx);
      delete m;
      return ret;
   }
   *module = m;
   return 0;
}

extern "C" void VmdbCmdMod_Exit(VmdbCmdMod *module)
{
   if (module == nullptr) {
      return;
   }
   Vmdb_FreeCtx(module->ctx);
   delete module;
}
