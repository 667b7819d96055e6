/*
 * The back end of the offline handle's configuration-state bridge: a
 * "setCfgState" or "setRawCfgState" of a VM without a VM process arrives
 * here through ZestroOffline_VmhsBridgeSet(Raw)CfgState, under the offline
 * handle's lock.  The request is copied into the VM's tree, written into
 * the handle's configuration and mapped back into the tree, and the
 * generation is raised, all in one transaction on a context of its own;
 * the generated method then writes the file when no message was reported.
 */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "config/configOps.h"
#include "keySafe/keySafe.h"
#include "log/log.h"
#include "text/msgList.h"
#include "msg/msg.h"
#include "vmdbvmcfg/vmdbvmcfg.h"
#include "vmhostsvcs/vmhsInt.h"
#include "zestroOffline/zestroOffline.h"
#include "zestroOffline/zestroOfflineApi.h"

using namespace vmhs;

namespace {

const char kConcurrentEdit[] =
   "@&!*@*@(msg.vmhs.zestro.concurrentEdit)The virtual machine's configuration cannot be "
   "saved because the virtual machine state changed while it was being edited.";
const char kSetCfgFailed[] = "@&!*@*@(msg.vmhs.zestro.offline.setCfgState)%s (error code: %d)";
const char kSetRawFailed[] =
   "@&!*@*@(msg.vmhs.zestro.offline.setRawCfgState)%s (error code: %d)";

int32_t ReadInt(VmdbCtx *ctx, const std::string &path, int32_t fallback)
{
   int32_t value = fallback;
   if (Vmdb_Exists(ctx, path.c_str()) != 0 || Vmdb_GetInt(ctx, path.c_str(), &value) < 0) {
      return fallback;
   }
   return value;
}

void Apply(ZestroOffline *handle, MsgList **messages, const char *opPath, bool raw)
{
   auto *vm = static_cast<VMHSManagedVM *>(ZestroOffline_GetHostHooksRecord(handle));
   if (vm == nullptr || opPath == nullptr) {
      MsgList_Append(messages, raw ? kSetRawFailed : kSetCfgFailed, "",
                     VMDB_E_INVALIDARG);
      return;
   }
   std::string op = opPath;
   if (op.back() != '/') {
      op += '/';
   }
   std::string vmPath = vm->vmPath;
   norvane::OwnedVmdbCtx held(NewCtx(vm));
   VmdbCtx *ctx = held.get();
   if (ctx == nullptr) {
      MsgList_Append(messages, raw ? kSetRawFailed : kSetCfgFailed, "", VMDB_E_NOMEM);
      return;
   }
   int ret = Vmdb_BeginTransaction(ctx);
   int32_t asked = ReadInt(ctx, op + "in/val/generationNo", -1);
   int32_t published = ReadInt(ctx, vmPath + "tqx/cfgState/val/generationNo", 0);
   int32_t cfgVersion = ReadInt(ctx, vmPath + "tqx/cfgVersion", 1);
   int32_t hwVersion = ReadInt(ctx, vmPath + "tqx/hwVersion", 1);
   if (ret >= 0 && !raw && asked != -1 && asked != published) {
      MsgList_AppendStr(messages, kConcurrentEdit);
      Log("[VMHS] %s\n", MsgList_StripId(kConcurrentEdit));
      Vmdb_EndTransaction(ctx, false);
      return;
   }
   char *cfgPath = ZestroOffline_GetTqxPath(handle);
   ConfigOps *ops = ZestroOfflineGetConfigOps(handle);
   KeyLocatorState *klState = ZestroOffline_GetKeyLocatorState(handle);
   KeySafeUserRing *ring = nullptr;
   ZestroOffline_CloneKeySafeUserRing(handle, &ring);
   std::string req;
   char *text = nullptr;
   bool reported = false;
   char rel[VMDB_PATH_SIZE];
   if (ret >= 0 && cfgPath == nullptr) {
      ret = VMDB_E_FAIL;
   }
   if (ret >= 0 && (ret = Vmdb_SetCurrentPath(ctx, vmPath.c_str())) >= 0 &&
       (ret = Vmdb_NewArrayIndex(ctx, raw ? "tqx/rawCfgState/req/#" : "tqx/cfgState/req/#",
                                 rel)) >= 0) {
      req = rel[0] == '/' ? std::string(rel) : vmPath + rel;
      if (req.back() != '/') {
         req += '/';
      }
      ret = Vmdb_CopyTree(ctx, ctx, (op + "in/val").c_str(), (req + "val").c_str());
   }
   if (ret >= 0) {
      MsgList *reload = nullptr;
      if (!ZestroOfflineReload(handle, &reload)) {
         MsgList_AppendMsgList(messages, reload);
         reported = true;
         ret = ZESTRO_RESULT_CODE_MESSAGE;
      } else {
         MsgList_Free(reload);
         // The reload replaces the configuration the view reads.
         ops = ZestroOfflineGetConfigOps(handle);
      }
   }
   if (ret >= 0 && !raw) {
      ret = VMHSVMSavePolicy(ctx, op.c_str(), (req + "val/").c_str(), vm, cfgPath);
   }
   bool changed = false;
   if (ret >= 0 && (ret = Vmdb_SetCurrentPath(ctx, (req + "val").c_str())) >= 0) {
      ret = raw ? VmdbVmCfg_CfgWriteRaw(ctx, ops, &changed)
                : VmdbVmCfg_CfgWrite(ctx, cfgPath, ops, cfgVersion, hwVersion, &changed);
      if (ret >= 0 && changed) {
         VmdbVmCfg_PruneAbsentDevices(ops->dict);
      }
   }
   if (ret >= 0 && (ret = Vmdb_SetCurrentPath(ctx, "/")) >= 0) {
      ret = VmdbVmCfg_ReadConfig(ctx, vmPath.c_str(), cfgPath, ops->dict, klState, ring, &text);
   }
   if (ret >= 0 && !raw) {
      free(text);
      text = nullptr;
      ret = VMHSVMLoadPolicy(vm, false, &text);
   }
   if (ret >= 0) {
      ret = VMHSSaveKeyLocatorCache(ctx, vm);
   }
   if (ret >= 0) {
      if (ReadInt(ctx, vmPath + "tqx/cfgVersion", 0) > 7) {
         ret = VMHSSnapshotLoad(vm, ctx);
      } else if ((ret = Vmdb_SetCurrentPath(ctx, vmPath.c_str())) >= 0) {
         ret = VMHSVMLoadChkptState(vm, ctx);
      }
   }
   if (ret >= 0 &&
       (ret = Vmdb_SetInt(ctx, (vmPath + "tqx/cfgState/val/generationNo").c_str(),
                          published + 1)) >= 0) {
      ret = Vmdb_EndTransaction(ctx, true);
   }
   if (ret < 0) {
      if (Vmdb_TransactionIdle(ctx) == 0) {
         Vmdb_EndTransaction(ctx, false);
      }
      const char *why = text != nullptr ? text : "";
      if (!raw) {
         MsgList_Append(messages, kSetCfgFailed, why, ret);
         Log("[VMHS] %s (error code: %d)\n", why, ret);
      } else if (!reported && ret != ZESTRO_RESULT_CODE_MESSAGE) {
         MsgList_Append(messages, kSetRawFailed, why, ret);
      }
   }
   if (!req.empty()) {
      Vmdb_Unset(ctx, req.c_str());
   }
   free(text);
   free(cfgPath);
   if (ring != nullptr) {
      KeySafeUserRing_Destroy(ring);
   }
}

void VMHSOfflineSetCfgState(ZestroOffline *handle, MsgList **messages, const char *opPath)
{
   Apply(handle, messages, opPath, false);
}

void VMHSOfflineSetRawCfgState(ZestroOffline *handle, MsgList **messages, const char *opPath)
{
   Apply(handle, messages, opPath, true);
}

}  // namespace

extern "C" {

void VMHSInstallOfflineHooks(void)
{
   ZestroOfflineImplVmhsBridge.SetCfgState = VMHSOfflineSetCfgState;
   ZestroOfflineImplVmhsBridge.SetRawCfgState = VMHSOfflineSetRawCfgState;
}

bool VMHSUseZestroBridge(void)
{
   return true;
}

}  // extern "C"
