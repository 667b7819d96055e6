/*
 * Fuzz target: configuration text read into the VM tree and written back.
 * Whatever the text, the read and the write answer a result code and leave
 * the context where they found it; and the mapping reaches its fixpoint in
 * one round: once the tree has been written back (and absent devices
 * pruned), reading that configuration and writing it again changes nothing.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vmdbschema/vmdbSchema.h"
#include "vmdbvmcfg/vmdbvmcfg.h"

namespace {

const char kVal[] = "/vm/#f/tqx/cfgState/val/";
const char kRaw[] = "/vm/#f/tqx/rawCfgState/val/";

VmdbCtx *Tree()
{
   static VmdbCtx *ctx = [] {
      VmdbDb *db = nullptr;
      VmdbCtx *c = nullptr;
      VmdbDeclCtx decl;
      memset(&decl, 0, sizeof decl);
      strcpy(decl.path, "/");
      decl.flags[0] = 1;
      if (VmdbDb_Alloc(&db) != 0) {
         abort();
      }
      decl.db = db;
      if (VmdbSchema_DeclVM(&decl) < 0 || Vmdb_AllocCtx(db, &c) != 0) {
         abort();
      }
      VmdbDb_Release(db);
      return c;
   }();
   return ctx;
}

bool At(VmdbCtx *ctx, const char *path)
{
   char cur[VMDB_PATH_SIZE];
   return Vmdb_GetCurrentPath(ctx, cur) == 0 && strcmp(cur, path) == 0;
}

/* One read and one write; the write's changed flag. */
bool Round(VmdbCtx *ctx, Dictionary *dict, int32_t version, int *readRet)
{
   ConfigOps ops;
   VmdbVmCfgOps(&ops, dict);
   if (Vmdb_SetCurrentPath(ctx, kVal) != 0) {
      abort();
   }
   *readRet = VmdbVmCfg_CfgRead(ctx, "fuzz.tqx", &ops, version, 1);
   if (!At(ctx, kVal)) {
      abort();
   }
   bool changed = false;
   if (*readRet >= 0) {
      if (VmdbVmCfg_CfgWrite(ctx, "fuzz.tqx", &ops, version, 1, &changed) > 1 || !At(ctx, kVal)) {
         abort();
      }
   }
   return changed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text(reinterpret_cast<const char *>(data), size);
   if (text.find('\0') != std::string::npos) {
      return 0;
   }
   VmdbCtx *ctx = Tree();
   Dictionary *dict = Dictionary_Create();
   if (!Dictionary_LoadFromBufferNoMsgs(dict, text.c_str(), false)) {
      Dictionary_Free(dict);
      return 0;
   }
   int32_t version = Dictionary_GetInt(dict, 8, "config.version") > 7 ? 8 : 7;
   ConfigOps ops;
   VmdbVmCfgOps(&ops, dict);
   if (Vmdb_SetCurrentPath(ctx, kRaw) != 0 || VmdbVmCfg_CfgReadRaw(ctx, &ops) < 0 ||
       !At(ctx, kRaw)) {
      abort();
   }
   int readRet = 0;
   if (Round(ctx, dict, version, &readRet)) {
      VmdbVmCfg_PruneAbsentDevices(dict);
   }
   if (readRet >= 0) {
      /* The second round must find nothing left to change. */
      if (Round(ctx, dict, version, &readRet) && readRet >= 0) {
         abort();
      }
   }
   Vmdb_Unset(ctx, "/vm/#f/");
   Dictionary_Free(dict);
   return 0;
}
