/*
 * A managed VM's configuration picture in its subtree: the load and reload
 * of "tqx" from the configuration file, the configuration requests written
 * while no VM process is attached, and the per-VM commands that change or
 * refresh the picture ("setCfgState", "setRawCfgState", "reloadCfgState",
 * "refreshSnapshotState", "changeVirtualHW") with the gate in front of the
 * snapshot commands.
 *
 * The load always works in one transaction on a fresh context, so a reader
 * never sees a half-rebuilt "tqx".  Everything but "changeVirtualHW" runs
 * inline on the notification thread; that one runs on a command thread.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "log/log.h"
#include "core/panic.h"
#include "text/msgList.h"
#include "text/msgfmt.h"
#include "undopoint/undopoint.h"
#include "msg/msg.h"
#include "vmdbvmcfg/vmdbvmcfg.h"
#include "vmhostsvcs/vmhsInt.h"
#include "zestroOffline/zestroOffline.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOnline/zestroOnline.h"
#include "zestroOnline/zestroOnlineRPC.h"

using namespace vmhs;

namespace {

const char kUnlockFailure[] =
   "@&!*@*@(msg.vmhsvm.unlockFailure)The virtual machine could not be unlocked.";
const char kSnapshotDisabled[] =
   "@&!*@*@(msg.vmhsvm.snapshotDisabled)Snapshots are currently disabled.";
const char kReloadError[] =
   "@&!*@*@(msg.zestro.tqx.reload.error)Error reloading configuration file '%s': %s (%d).";

VMHSPowerStateHook gPowerStateHook = nullptr;

std::string At(const VMHSManagedVM *vm, const char *node)
{
   return std::string(vm->vmPath) + node;
}

int32_t ReadInt(VmdbCtx *ctx, const std::string &path, int32_t fallback)
{
   int32_t value = fallback;
   if (Vmdb_Exists(ctx, path.c_str()) != 0 || Vmdb_GetInt(ctx, path.c_str(), &value) < 0) {
      return fallback;
   }
   return value;
}

/* The offline state the tree must show after a failed load. */
void Recover(VMHSManagedVM *vm, VmdbCtx *ctx)
{
   int ret = Vmdb_BeginTransaction(ctx);
   if (ret >= 0 && (ret = Vmdb_SetBool(ctx, At(vm, "tqxMounted").c_str(), false)) >= 0 &&
       (ret = Vmdb_Set(ctx, At(vm, "status").c_str(), "stopped")) >= 0) {
      if (vm->mountState == VMHS_VM_OFFLINE &&
          Vmdb_TestEqual(ctx, At(vm, "tqx/execState/val").c_str(), "poweredOn") == 0) {
         ret = Vmdb_Set(ctx, At(vm, "tqx/execState/val").c_str(), "poweredOff");
      }
   }
   if (ret >= 0) {
      Vmdb_Unset(ctx, At(vm, "tqx/execState/req").c_str());
      if ((ret = Vmdb_Set(ctx, At(vm, "tqx/guestTools/installState/val").c_str(), "none")) >=
          0) {
         ret = Vmdb_Set(ctx, At(vm, "tqx/guestTools/runningStatus").c_str(), "notRunning");
      }
   }
   if (ret >= 0) {
      ret = Vmdb_EndTransaction(ctx, true);
   } else if (Vmdb_TransactionIdle(ctx) == 0) {
      Vmdb_EndTransaction(ctx, false);
   }
   if (ret >= 0) {
      Log("%s retried set ops successfully to reflect offline state\n", "VMHSVMLoadConfig");
   } else {
      Log("%s failed retrying set ops: %s\n", "VMHSVMLoadConfig", Vmdb_Err2String(ret));
   }
}

int Defaults(VMHSManagedVM *vm, VmdbCtx *ctx)
{
   int ret = Vmdb_Unset(ctx, At(vm, "tqx").c_str());
   if (ret >= 0 && (ret = Vmdb_Set(ctx, At(vm, "host").c_str(), vm->instance->rootPath)) >= 0 &&
       (ret = Vmdb_SetBool(ctx, At(vm, "present").c_str(), true)) >= 0 &&
       (ret = Vmdb_SetBool(ctx, At(vm, "tqxMounted").c_str(), false)) >= 0 &&
       (ret = Vmdb_Set(ctx, At(vm, "cfgPath").c_str(), vm->cfgPath)) >= 0) {
      ret = Vmdb_Set(ctx, At(vm, "status").c_str(), "stopped");
   }
   return ret;
}

/* The snapshot tree (newer configurations) or the undo-point state. */
int PublishSnapshotState(VMHSManagedVM *vm, VmdbCtx *ctx)
{
   if (ReadInt(ctx, At(vm, "tqx/cfgVersion"), 0) > 7) {
      return VMHSSnapshotLoad(vm, ctx);
   }
   char saved[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(ctx, saved);
   int ret = Vmdb_SetCurrentPath(ctx, vm->vmPath);
   if (ret >= 0) {
      ret = VMHSVMLoadChkptState(vm, ctx);
   }
   Vmdb_SetCurrentPath(ctx, saved);
   return ret;
}

/* The completion of an offline Zestro call, kept for the caller. */
struct Outcome {
   bool called = false;
   bool ok = false;
   std::string text;
};

void KeepOutcome(void *data, const ZestroResult *result)
{
   auto *o = static_cast<Outcome *>(data);
   o->called = true;
   o->ok = result->m_status == ZESTRO_STATUS_DONE && result->msgList == nullptr;
   if (!o->ok) {
      char *text = Msg_FormatList(result->msgList);
      o->text = text != nullptr ? text : "";
      free(text);
      if (o->text.empty()) {
         o->text = Vmdb_Err2String(ZESTRO_RESULT_CODE_MESSAGE);
      }
   }
}

/* ---- The configuration-request watcher (no VM process attached) ---- */

void CfgReqWatch(void *owner, const VmdbChange *changes)
{
   auto *vm = static_cast<VMHSManagedVM *>(owner);
   if (changes == nullptr || vm->mountState == VMHS_VM_ONLINE || changes->kind != 1 ||
       changes->value == nullptr || changes->value[0] == '\0') {
      return;
   }
   char abs[VMDB_PATH_SIZE];
   VERIFY(VmdbUtil_GetAbsPath(changes->path, changes->value, abs) >= 0);
   std::string req = abs;
   if (req.back() != '/') {
      req += '/';
   }
   std::string node = changes->path;
   bool cfgState = node.size() >= 17 && node.compare(node.size() - 17, 17, "tqx/cfgState/new/") == 0;
   if (!cfgState && node.size() >= 16 && node.compare(node.size() - 16, 16, "tqx/cfgState/new") == 0) {
      cfgState = true;
   }
   VmdbCtx *ctx = NewCtx(vm);
   if (ctx == nullptr) {
      return;
   }
   char *text = nullptr;
   int ret = Vmdb_BeginTransaction(ctx);
   int32_t generation = ReadInt(ctx, At(vm, "tqx/cfgState/val/generationNo"), 0);
   if (ret >= 0 && cfgState) {
      int32_t asked = ReadInt(ctx, req + "val/generationNo", -1);
      if (asked != -1 && asked != generation) {
         Warning("[VMHS] CfgState has been concurrently updated\n");
         ret = VMDB_E_STALE;
      }
   }
   if (ret >= 0) {
      /* The file is written under its own lock, which the offline handle
       * holds while no VM process runs: it gives it up meanwhile, then
       * reads what was written. */
      ZestroOffline_GiveUpFileLock(vm->offline);
      ret = VmdbVmCfg_WriteCfgStateRequest(ctx, vm->vmPath, vm->cfgPath, true, vm->klState,
                                           nullptr, node.c_str(), &text);
      ZestroResult relock;
      Zestro_InitResult(&relock);
      if (!ZestroOffline_RetakeFileLock(vm->offline, &relock)) {
         Log("%s: the configuration's lock could not be taken again\n", vm->cfgPath);
      }
      Zestro_ClearResult(&relock);
      if (ret >= 0 && !ZestroOffline_ReloadTqx(vm->offline, nullptr, nullptr)) {
         ret = VMDB_E_FAIL;
      }
   }
   if (ret >= 0) {
      free(text);
      text = nullptr;
      ret = VmdbVmCfg_ReadConfig(ctx, vm->vmPath, vm->cfgPath, nullptr, vm->klState, nullptr,
                                 &text);
   }
   if (ret >= 0) {
      ret = VMHSSaveKeyLocatorCache(ctx, vm);
   }
   if (ret >= 0) {
      ret = PublishSnapshotState(vm, ctx);
   }
   if (ret >= 0 &&
       (ret = Vmdb_SetInt(ctx, At(vm, "tqx/cfgState/val/generationNo").c_str(),
                          generation + 1)) >= 0 &&
       (ret = Vmdb_Set(ctx, At(vm, "status").c_str(), "running")) >= 0) {
      ret = Vmdb_EndTransaction(ctx, true);
   }
   if (ret < 0) {
      if (Vmdb_TransactionIdle(ctx) == 0) {
         Vmdb_EndTransaction(ctx, false);
      }
      Log("%s: configuration request %s failed: %s (%s)\n", vm->cfgPath, req.c_str(),
          text != nullptr ? text : "", Vmdb_Err2String(ret));
   }
   VMHSSetReqStatus(ctx, req.c_str(), ret, text != nullptr ? text : Vmdb_Err2String(ret));
   free(text);
   Vmdb_FreeCtx(ctx);
}

/* ---- setCfgState and setRawCfgState ---- */

/* What the online form's completion needs, on the online handle's thread. */
struct SetCfgCall {
   VmdbCtx *ctx;
   std::string op;
   std::string req;
};

/* The first message's id and, for a lost transport, its first argument. */
bool FirstMessage(const ZestroResult *result, const char *id, int *code)
{
   const MsgList *m = result->msgList;
   if (m == nullptr || m->id == nullptr || strcmp(m->id, id) != 0) {
      return false;
   }
   if (code != nullptr && m->numArgs > 0 && m->args != nullptr) {
      const MsgFmtArg &a = m->args[0];
      if (a.type == MSGFMT_ARG_INT32) {
         *code = a.v.signed32;
      } else if (a.type == MSGFMT_ARG_INT64) {
         *code = (int)a.v.signed64;
      } else if (a.type == MSGFMT_ARG_STRING8 && a.v.string8 != nullptr) {
         *code = atoi(a.v.string8);
      }
   }
   return true;
}

void SetCfgDone(void *data, const ZestroResult *result)
{
   auto *call = static_cast<SetCfgCall *>(data);
   if (result->m_status == ZESTRO_STATUS_IN_PROGRESS) {
      uint64_t total = result->maximum > 0 ? (uint64_t)result->maximum : 0;
      uint64_t done = result->current > 0 ? (uint64_t)result->current : 0;
      VMHSCmd_SetProgress(call->ctx, call->op.c_str(),
                          total == 0 ? 0 : (int32_t)(done * 100 / total));
      return;
   }
   // The request goes first: a client that sees the final status finds
   // nothing of it left.
   Vmdb_Unset(call->ctx, call->req.c_str());
   if (result->m_status == ZESTRO_STATUS_DONE) {
      VMHSCmd_SetDone(call->ctx, call->op.c_str(), false);
   } else {
      VERIFY(result->m_status == ZESTRO_STATUS_ERROR);
      int code = result->code;
      char *rendered = Msg_FormatList(result->msgList);
      std::string text = rendered != nullptr ? rendered : "";
      free(rendered);
      int vmdbCode = code;
      if (code == ZESTRO_RESULT_CODE_MESSAGE &&
          FirstMessage(result, "msg.zestro.transport.vmdb", &vmdbCode)) {
         code = vmdbCode;
         text = Vmdb_Err2String(code);
      } else if (FirstMessage(result, "msg.vmhsbridge.reconfig.inprogress", nullptr)) {
         code = VMDB_E_STALE;
      }
      VMHSCmd_SetError(call->ctx, call->op.c_str(), code, "%s",
                       text.empty() ? Vmdb_Err2String(code) : text.c_str());
   }
   Vmdb_FreeCtx(call->ctx);
   delete call;
}

void SetCfgOnline(VMHSManagedVM *vm, VmdbCtx *ctx, const std::string &op,
                  const std::string &name)
{
   VmdbCtx *completion = NewCtx(vm);
   VmdbCtx *work = NewCtx(vm);
   int ret = completion != nullptr && work != nullptr ? 0 : VMDB_E_NOMEM;
   std::string req;
   char rel[VMDB_PATH_SIZE];
   bool raw = name == "setRawCfgState";
   if (ret >= 0 && (ret = Vmdb_SetCurrentPath(work, vm->vmPath)) >= 0 &&
       (ret = Vmdb_BeginTransaction(work)) >= 0 &&
       (ret = Vmdb_NewArrayIndex(work, raw ? "tqx/rawCfgState/req/#" : "tqx/zestro/setCfgStateReq/#",
                                 rel)) >= 0) {
      req = rel[0] == '/' ? std::string(rel) : At(vm, rel);
      if (req.back() != '/') {
         req += '/';
      }
      ret = raw ? Vmdb_CopyTree(ctx, work, (op + "in/val").c_str(), (req + "val").c_str())
                : Vmdb_CopyTree(ctx, work, (op + "in").c_str(), (req + "in").c_str());
   }
   if (ret >= 0 && !raw) {
      ret = VMHSVMSavePolicy(work, req.c_str(), (req + "in/val/").c_str(), vm, vm->cfgPath);
   }
   if (ret >= 0) {
      ret = Vmdb_EndTransaction(work, true);
   }
   char *policyText = nullptr;
   if (ret >= 0 && !raw) {
      VMHSVMLoadPolicy(vm, false, &policyText);
   }
   if (ret < 0) {
      if (work != nullptr && Vmdb_TransactionIdle(work) == 0) {
         Vmdb_EndTransaction(work, false);
      }
      const char *text = policyText != nullptr ? policyText : Vmdb_Err2String(ret);
      Log("Cmd %s failed: %s\n", op.c_str(), text);
      VMHSCmd_SetError(ctx, op.c_str(), ret, "%s", text);
      if (!req.empty() && work != nullptr) {
         Vmdb_Unset(work, req.c_str());
      }
      free(policyText);
      Vmdb_FreeCtx(work);
      Vmdb_FreeCtx(completion);
      return;
   }
   free(policyText);
   Vmdb_FreeCtx(work);
   auto *call = new SetCfgCall{completion, op, req};
   std::string relative = req.substr(strlen(vm->vmPath));
   if (raw) {
      ZestroOnlineRPC_VmhsBridgeSetRawCfgState(vm->online, SetCfgDone, call, relative.c_str());
   } else {
      ZestroOnlineRPC_VmhsBridgeSetCfgState(vm->online, SetCfgDone, call, relative.c_str());
   }
}

void VMHSVMCbSetCfgState(VmdbCtx *ctx, const char *opPath, void *data)
{
   auto *vm = static_cast<VMHSManagedVM *>(data);
   std::string op = opPath;
   std::string name = Leaf(op);
   if (name != "setCfgState" && name != "setRawCfgState") {
      VMHSCmd_SetError(ctx, opPath, VMDB_E_NOTIMPL, "%s", Vmdb_Err2String(VMDB_E_NOTIMPL));
      return;
   }
   if (VMHSUseZestroBridge() && ZestroOnline_IsConnected(vm->online)) {
      SetCfgOnline(vm, ctx, op, name);
      return;
   }
   if (vm->mountState != VMHS_VM_OFFLINE) {
      VMHSCmd_SetError(ctx, opPath, VMDB_E_BADSTATE, "%s", Vmdb_Err2String(VMDB_E_BADSTATE));
      return;
   }
   Outcome outcome;
   if (name == "setCfgState") {
      ZestroOffline_VmhsBridgeSetCfgState(vm->offline, KeepOutcome, &outcome, opPath);
   } else {
      ZestroOffline_VmhsBridgeSetRawCfgState(vm->offline, KeepOutcome, &outcome, opPath);
   }
   if (outcome.called && outcome.ok) {
      VMHSCmd_SetDone(ctx, opPath, false);
   } else {
      VMHSCmd_SetError(ctx, opPath, ZESTRO_RESULT_CODE_MESSAGE, "%s",
                       outcome.text.empty() ? Vmdb_Err2String(ZESTRO_RESULT_CODE_MESSAGE)
                                            : outcome.text.c_str());
   }
}

/* ---- reloadCfgState, refreshSnapshotState ---- */

void VMHSVMCbReloadCfgState(VmdbCtx *ctx, const char *opPath, void *data)
{
   auto *vm = static_cast<VMHSManagedVM *>(data);
   std::string op = opPath;
   std::string other = Read(ctx, op + "in/cmd");
   int32_t otherRet = ReadInt(ctx, op + "in/cmdRet", 0);
   std::string otherText = Read(ctx, op + "in/cmdErrText");
   std::string otherOp;
   if (!other.empty()) {
      if (other.back() != '/') {
         other += '/';
      }
      // The entry of the other command, or already its op path.
      otherOp = other.find("/op/") != std::string::npos ? other : OpPathOf(ctx, other);
   }
   char *text = nullptr;
   int ret = VMHSVMLoadConfig(vm, nullptr, nullptr, &text);
   if (ret < 0) {
      const char *why = text != nullptr ? text : Vmdb_Err2String(ret);
      Log("Cmd %s failed: %s\n", opPath, why);
      VMHSCmd_SetError(ctx, opPath, ret, "%s", why);
      if (!otherOp.empty()) {
         Log("Cmd %s failed: %s\n", otherOp.c_str(), why);
         VMHSSetCmdResult(ctx, otherOp.c_str(), ret, why);
      }
   } else {
      VMHSCmd_SetDone(ctx, opPath, false);
      if (!otherOp.empty()) {
         if (otherRet < 0) {
            VMHSSetCmdResult(ctx, otherOp.c_str(), otherRet,
                             otherText.empty() ? Vmdb_Err2String(otherRet) : otherText.c_str());
         } else {
            VMHSSetCmdResult(ctx, otherOp.c_str(), 0, nullptr);
         }
      }
   }
   free(text);
   if (!other.empty()) {
      Vmdb_LocalArrayUnset(ctx, Parent(Parent(op)).c_str(), true);
   }
}

void VMHSVMCbRefreshSnapshotState(VmdbCtx *ctx, const char *opPath, void *data)
{
   auto *vm = static_cast<VMHSManagedVM *>(data);
   int ret = 0;
   char *text = nullptr;
   if (vm->mountState == VMHS_VM_MOUNT || vm->mountState == VMHS_VM_ONLINE ||
       vm->mountState == VMHS_VM_UNMOUNT) {
      VmdbCtx *fresh = NewCtx(vm);
      ret = fresh != nullptr ? VMHSSnapshotLoad(vm, fresh) : VMDB_E_NOMEM;
      Vmdb_FreeCtx(fresh);
   } else if (VMHSIsBusy(ctx, vm->vmPath) == 0) {
      Log("%s: VM is busy.\n", "VMHSVMCbRefreshSnapshotState");
      ret = VMDB_E_INVALIDARG;
   } else {
      std::string array = At(vm, "tqx/cfgState/req/#");
      char first[VMDB_PATH_SIZE];
      char saved[VMDB_PATH_SIZE];
      Vmdb_GetCurrentPath(ctx, saved);
      Vmdb_SetCurrentPath(ctx, "/");
      bool hasReq = Vmdb_GetNextSibling(ctx, array.c_str(), first) == 0;
      Vmdb_SetCurrentPath(ctx, saved);
      if (hasReq && Vmdb_Exists(ctx, At(vm, "tqx/cfgState/new/").c_str()) != 0) {
         std::string req = first[0] == '/' ? first : std::string("/") + first;
         if (Vmdb_Exists(ctx, (req + (req.back() == '/' ? "" : "/") + "status").c_str()) == 0) {
            VMHSVMCbCopyReqStatus(vm, req.c_str());
         }
      }
      ret = VMHSVMLoadConfig(vm, nullptr, nullptr, &text);
   }
   if (ret < 0) {
      VMHSCmd_SetError(ctx, opPath, ret, "%s", text != nullptr ? text : Vmdb_Err2String(ret));
   } else {
      VMHSCmd_SetDone(ctx, opPath, false);
   }
   free(text);
}

/* ---- changeVirtualHW (a command thread) ---- */

void VMHSVMCbChangeVirtualHW(VmdbCtx *ctx, const char *opPath, void *data)
{
   auto *vm = static_cast<VMHSManagedVM *>(data);
   std::string op = opPath;
   int32_t hw = ReadInt(ctx, op + "in/hwVersion/", 0);
   int32_t cfg = ReadInt(ctx, op + "in/cfgVersion/", 0);
   bool brakk = Read(ctx, op + "in/product") == "brakk";
   Log("%s: %s: newHW:%d newCFG:%d platform:%s\n", vm->cfgPath, "VMHSVMChangeVirtualHW", hw,
       cfg, brakk ? "ZOLK" : "HOSTED");
   Outcome outcome;
   ZestroOffline_UpgradeChangeVirtualHardware(vm->offline, KeepOutcome, &outcome, hw, cfg,
                                              brakk ? 1 : 0, true);
   if (!outcome.called || !outcome.ok) {
      VMHSCmd_SetError(ctx, opPath, ZESTRO_RESULT_CODE_MESSAGE, "%s",
                       outcome.text.empty() ? Vmdb_Err2String(ZESTRO_RESULT_CODE_MESSAGE)
                                            : outcome.text.c_str());
      return;
   }
   char *text = nullptr;
   int ret = VMHSVMLoadConfig(vm, nullptr, nullptr, &text);
   if (ret < 0) {
      VMHSCmd_SetError(ctx, opPath, ret, "%s", text != nullptr ? text : Vmdb_Err2String(ret));
   } else {
      VMHSCmd_SetDone(ctx, opPath, false);
   }
   free(text);
}

/* ---- The snapshot gate ---- */

void VMHSVMCbSnapshotGate(VmdbCtx *ctx, const char *opPath, void *data)
{
   auto *vm = static_cast<VMHSManagedVM *>(data);
   if (ReadBool(ctx, At(vm, "tqx/cfgState/val/undopoint/disabled"))) {
      VMHSCmd_SetError(ctx, opPath, VMDB_E_BADSTATE, "%s", kSnapshotDisabled);
      return;
   }
   if (ReadInt(ctx, At(vm, "tqx/cfgVersion"), 0) > 7) {
      VMHSSnapshotDispatchCmd(vm, ctx, opPath);
      return;
   }
   VMHSCmd_SetError(ctx, opPath, VMDB_E_BADSTATE, "%s", Vmdb_Err2String(VMDB_E_BADSTATE));
}

/* ---- The upgrade-job watcher ---- */

void UpgradeJobWatch(void *owner, const VmdbChange *changes)
{
   auto *vm = static_cast<VMHSManagedVM *>(owner);
   if (vm->mountState == VMHS_VM_ONLINE) {
      return;
   }
   for (const VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->kind != 1) {
         continue;
      }
      norvane::OwnedVmdbCtx held(NewCtx(vm));
      VmdbCtx *ctx = held.get();
      std::string job = Parent(c->path);
      if (!job.empty() && job.back() != '/') {
         job += '/';
      }
      if (ctx == nullptr) {
         return;
      }
      if (vm->pendingUpgradeJob != nullptr) {
         VMHSSetJobStatus(ctx, job.c_str(), VMDB_E_BADSTATE, nullptr);
         return;
      }
      if (!ReadBool(ctx, job + "run")) {
         return;
      }
      int ret = 0;
      vm->pendingUpgradeJob = strdup(job.c_str());
      if (Vmdb_GetInt(ctx, (job + "targetHwVersion").c_str(), &vm->targetHwVersion) < 0) {
         vm->targetHwVersion = 0;
      }
      vm->force = ReadBool(ctx, job + "force");
      if (vm->pendingUpgradeJob == nullptr) {
         ret = VMDB_E_NOMEM;
      }
      if (ret < 0) {
         VMHSSetJobStatus(ctx, job.c_str(), ret, nullptr);
         return;
      }
      /* The context goes before the launch. */
      held.reset();
      vm->instance->launch(vm->instance, vm->vmPath, vm->cfgPath, true, vm->clientData, false,
                           false);
      return;
   }
}

}  // namespace

extern "C" {

void VMHS_SetPowerStateHook(VMHSPowerStateHook hook)
{
   gPowerStateHook = hook;
}

int VMHSVMCfgRegister(VMHSManagedVM *vm, VMHSCfgRegisterStep step)
{
   using vmhs::Cmd;
   using vmhs::kWatchBelow;
   using vmhs::kWatchHeld;
   using vmhs::Watch;
   static const vmhs::Registration kWatchers[] = {
      Watch("tqx/cfgState/new", kWatchHeld, CfgReqWatch),
      Watch("tqx/rawCfgState/new", kWatchHeld, CfgReqWatch),
      Watch("tqx/upgradeJob/#/run", kWatchHeld, UpgradeJobWatch),
   };
   static const vmhs::Registration kCommands[] = {
      Cmd("setCfgState", VMHSVMCbSetCfgState, false),
      Watch("tqx/cfgState/req/#/status", kWatchBelow, VMHSVMReqStatusWatch),
      Watch("tqx/cfgState/req/#/param/cmdPath", VMDB_CB_STATUS, VMHSVMReqUnsetWatch),
      Cmd("reloadCfgState", VMHSVMCbReloadCfgState, false),
      Cmd("refreshSnapshotState", VMHSVMCbRefreshSnapshotState, false),
      Cmd("setRawCfgState", VMHSVMCbSetCfgState, false),
      Watch("tqx/rawCfgState/req/#/status", kWatchBelow, VMHSVMReqStatusWatch),
      Watch("tqx/rawCfgState/req/#/param/cmdPath", VMDB_CB_STATUS, VMHSVMReqUnsetWatch),
      Cmd("createSnapshot", VMHSVMCbSnapshotGate, false),
      Cmd("beginCreateSnapshot", VMHSVMCbSnapshotGate, false),
      Cmd("cancelCreateSnapshot", VMHSVMCbSnapshotGate, false),
      Cmd("revertToSnapshot", VMHSVMCbSnapshotGate, false),
      Cmd("removeSnapshot", VMHSVMCbSnapshotGate, false),
      Cmd("deleteSuspend", VMHSVMCbSnapshotGate, false),
      Cmd("snapshotSetInfo", VMHSVMCbSnapshotGate, false),
      Cmd("snapshotConsolidate", VMHSVMCbSnapshotGate, false),
      Cmd("snapshotShrinkDiskTree", VMHSVMCbSnapshotGate, false),
      Cmd("snapshotEstimateShrink", VMHSVMCbSnapshotGate, false),
      Cmd("snapshotFork", VMHSVMCbSnapshotGate, false),
      Cmd("getSnapshotDiskUsage", VMHSVMCbSnapshotGate, true),
   };
   static const vmhs::Registration kHardware[] = {
      Cmd("changeVirtualHW", VMHSVMCbChangeVirtualHW, true),
   };
   switch (step) {
   case VMHS_CFG_REGISTER_WATCHERS:
      return vmhs::Register(vm->cmds, vm->vmCtx, vm, kWatchers);
   case VMHS_CFG_REGISTER_COMMANDS:
      return vmhs::Register(vm->cmds, vm->vmCtx, vm, kCommands);
   case VMHS_CFG_REGISTER_HARDWARE:
      return vmhs::Register(vm->cmds, vm->vmCtx, vm, kHardware);
   }
   return 0;
}

int VMHSVMLoadChkptState(VMHSManagedVM *vm, VmdbCtx *ctx)
{
   int ret = Vmdb_Unset(ctx, "tqx/chkptState/val/item");
   if (ret < 0) {
      return ret;
   }
   UndopointInfo *info = Undopoint_InitInfo(vm->cfgPath, vm->klState);
   if (info == nullptr) {
      return VMDB_E_FAIL;
   }
   uint32_t *ids = nullptr;
   uint32_t count = 0;
   if (!Undopoint_RenameOutdatedCheckpoint(info) ||
       !Undopoint_ListUndopoints(info, &ids, &count)) {
      UndopointInfoFree(info);
      return VMDB_E_FAIL;
   }
   if (ids == nullptr) {
      count = 0;
   }
   UndopointState st;
   memset(&st, 0, sizeof st);
   st.asked = UNDOPOINT_STATE_SUSPEND | UNDOPOINT_STATE_REDO_COMPLETE |
              UNDOPOINT_STATE_INDEPENDENT | UNDOPOINT_STATE_AUTO_REVERT |
              UNDOPOINT_STATE_BACKUP_TIME;
   Undopoint_GetState(info, &st);
   UndopointInfoFree(info);
   if ((ret = Vmdb_SetBool(ctx, "tqx/caps/forceAutoRevert", st.autoRevert)) >= 0 &&
       (ret = Vmdb_SetBool(ctx, "tqx/caps/hasIndependentDisks", st.hasIndependent)) >= 0 &&
       (ret = Vmdb_SetBool(ctx, "tqx/caps/runningDiskState", st.redoComplete)) >= 0 &&
       (ret = Vmdb_Set(ctx, "tqx/chkptState/val/lastSnapshotTime", st.backupTime)) >= 0 &&
       st.suspendKind != 0) {
      ret = Vmdb_Set(ctx, "tqx/execState/val", "suspended");
   }
   for (uint32_t i = 0; ret >= 0 && i < count; i++) {
      char item[64];
      snprintf(item, sizeof item, "tqx/chkptState/val/item/#%.8x/ix", ids[i]);
      ret = Vmdb_SetInt(ctx, item, (int32_t)ids[i]);
   }
   free(ids);
   return ret;
}

int VMHSVMLoadConfigDefaults(VMHSManagedVM *vm)
{
   VmdbCtx *ctx = nullptr;
   int ret = Vmdb_AllocCtxAt(vm->instance->db, vm->mountPath, &ctx);
   if (ret >= 0 && (ret = Vmdb_BeginTransaction(ctx)) >= 0) {
      ret = Defaults(vm, ctx);
      int end = Vmdb_EndTransaction(ctx, ret >= 0);
      ret = ret < 0 ? ret : end;
   }
   if (ret < 0) {
      Warning("%s failed: %s\n", "VMHSVMLoadConfigDefaults", Vmdb_Err2String(ret));
   }
   Vmdb_FreeCtx(ctx);
   return ret;
}

int VMHSVMLoadConfig(VMHSManagedVM *vm, Dictionary *dict, KeySafeUserRing *ring,
                     char **message)
{
   if (message != nullptr) {
      *message = nullptr;
   }
   Log("%s: Reloading config state.\n", vm->cfgPath);
   VmdbCtx *ctx = nullptr;
   int ret = Vmdb_AllocCtxAt(vm->instance->db, vm->mountPath, &ctx);
   if (ret < 0) {
      return ret;
   }
   char *text = nullptr;
   bool hasGeneration = false;
   int32_t generation = 0;
   bool hasPowerOffAction = false;
   bool powerOffAction = false;
   if ((ret = Vmdb_BeginTransaction(ctx)) >= 0) {
      hasGeneration =
         Vmdb_Exists(ctx, At(vm, "tqx/cfgState/val/generationNo").c_str()) == 0 &&
         Vmdb_GetInt(ctx, At(vm, "tqx/cfgState/val/generationNo").c_str(), &generation) >= 0;
      hasPowerOffAction =
         Vmdb_Exists(ctx, At(vm, "tqx/snapshot/powerOffActionEnabled/").c_str()) == 0 &&
         Vmdb_GetBool(ctx, At(vm, "tqx/snapshot/powerOffActionEnabled/").c_str(),
                      &powerOffAction) >= 0;
      ret = Defaults(vm, ctx);
   }
   if (ret >= 0 &&
       (ret = Vmdb_Set(ctx, At(vm, "tqx/guestTools/installState/val").c_str(), "none")) >= 0) {
      ret = Vmdb_Set(ctx, At(vm, "tqx/guestTools/runningStatus").c_str(), "notRunning");
   }
   // A probe that never opens the file: nothing is created or truncated.
   if (ret >= 0 && access(vm->cfgPath, W_OK) != 0) {
      ret = Vmdb_SetBool(ctx, At(vm, "tqx/readOnlyCfg").c_str(), true);
   }
   if (ret >= 0) {
      ret = VmdbVmCfg_ReadConfig(ctx, vm->vmPath, vm->cfgPath, dict, vm->klState, ring, &text);
   }
   if (ret >= 0) {
      ret = VMHSSaveKeyLocatorCache(ctx, vm);
   }
   if (ret >= 0 && hasGeneration) {
      ret = Vmdb_SetInt(ctx, At(vm, "tqx/cfgState/val/generationNo").c_str(), generation);
   }
   if (ret >= 0 && hasPowerOffAction) {
      ret = Vmdb_SetBool(ctx, At(vm, "tqx/snapshot/powerOffActionEnabled/").c_str(),
                         powerOffAction);
   }
   if (ret >= 0) {
      bool legacy = ReadInt(ctx, At(vm, "tqx/cfgVersion"), 0) <= 7;
      ret = PublishSnapshotState(vm, ctx);
      int32_t power = 0;
      if (ret >= 0 && legacy && gPowerStateHook != nullptr &&
          gPowerStateHook(vm->cfgPath, &power)) {
         ret = Vmdb_Set(ctx, At(vm, "tqx/execState/val/").c_str(),
                        (power & 0x8) != 0    ? "poweredOn"
                        : (power & 0x20) != 0 ? "suspended"
                                              : "poweredOff");
      }
   }
   if (ret >= 0 && vm->offline != nullptr &&
       !ZestroOffline_ReloadTqx(vm->offline, nullptr, nullptr)) {
      ret = VMDB_E_FAIL;
   }
   if (ret >= 0 && vm->mountState == VMHS_VM_OFFLINE &&
       Vmdb_TestEqual(ctx, At(vm, "tqx/execState/val").c_str(), "poweredOn") == 0) {
      ret = Vmdb_Set(ctx, At(vm, "tqx/execState/val").c_str(), "poweredOff");
   }
   if (ret >= 0) {
      ret = Vmdb_EndTransaction(ctx, true);
   }
   if (ret < 0) {
      if (Vmdb_TransactionIdle(ctx) == 0) {
         Vmdb_EndTransaction(ctx, false);
      }
      if (text != nullptr) {
         Log("%s failed: %s (%s)\n", "VMHSVMLoadConfig", text, Vmdb_Err2String(ret));
      } else {
         Log("%s failed: %s\n", "VMHSVMLoadConfig", Vmdb_Err2String(ret));
         if (ret == -54) {
            text = strdup(kUnlockFailure);
         }
      }
      Recover(vm, ctx);
   }
   Vmdb_FreeCtx(ctx);
   if (ret < 0 && message != nullptr) {
      *message = text;
   } else {
      free(text);
   }
   return ret;
}

void VMHSVMReloadCb(void *vmRecord, Dictionary *dict, KeySafeUserRing *ring, MsgList **messages)
{
   auto *vm = static_cast<VMHSManagedVM *>(vmRecord);
   char *text = nullptr;
   int ret = VMHSVMLoadConfig(vm, dict, ring, &text);
   if (ret < 0) {
      MsgList_Append(messages, kReloadError, vm->cfgPath, text != nullptr ? text : "", ret);
   }
   free(text);
}

int VMHSVMCmdSetErrorStatus(VmdbCtx *ctx, const char *cmdPath, bool ownTransaction, int code,
                            const char *format, ...)
{
   if (ownTransaction && Vmdb_TransactionIdle(ctx) == 0) {
      return VMDB_E_INTRANSACTION;
   }
   char text[1024];
   va_list args;
   va_start(args, format);
   vsnprintf(text, sizeof text, format, args);
   va_end(args);
   char saved[VMDB_PATH_SIZE];
   int ret = Vmdb_GetCurrentPath(ctx, saved);
   if (ret < 0) {
      return ret;
   }
   std::string entry = cmdPath;
   if (entry.back() != '/') {
      entry += '/';
   }
   if (ownTransaction) {
      ret = Vmdb_BeginTransaction(ctx);
   }
   if (ret >= 0) {
      ret = Vmdb_Set(ctx, (entry + "status/").c_str(), "error");
   }
   if (ret >= 0) {
      ret = Vmdb_SetInt(ctx, (entry + "status/error/errCode/").c_str(), code);
   }
   if (ret >= 0) {
      ret = Vmdb_Set(ctx, (entry + "status/error/errMsg/").c_str(), text);
   }
   if (ownTransaction && Vmdb_TransactionIdle(ctx) == 0) {
      int end = Vmdb_EndTransaction(ctx, ret >= 0);
      ret = ret < 0 ? ret : end;
   }
   // After its own commit: a local unset inside a transaction would keep
   // the whole transaction, status and all, from the peers.
   if (ret >= 0 && Leaf(entry).compare(0, 2, "##") == 0) {
      ret = Vmdb_LocalArrayUnset(ctx, entry.c_str(), false);
   }
   Vmdb_SetCurrentPath(ctx, saved);
   return ret < 0 ? ret : 0;
}

}  // extern "C"
