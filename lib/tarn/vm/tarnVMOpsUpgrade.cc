/*
 * Upgrading the virtual hardware of a powered-off VM (tarnVMOps.h).
 *
 * No automation request: the API writes an upgrade job "tqx/upgradeJob/#"
 * into the VM's node of the tree database; the host services start the VM
 * process for it, which carries it out, reports the job's "status" and
 * posts its success message.  The upgrade finishes when both halves are in,
 * in either order; the message's confirmation question is answered on the
 * user's behalf.
 */
#include "tarn/vm/tarnDevice.h"
#include "tarn/vm/tarnVMOps.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "tarn/host/tarnHost.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/vm/tarnVMMessages.h"
#include "tarn/vm/tarnVMOpen.h"
#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnTables.h"
#include "log/log.h"
#include "vmdb/vmdb.h"

namespace {

/* Progress bits; the first word of the payload, as the engine's status
 * callback reads it. */
constexpr uint32_t kMessageSeen = 0x1;
// Tested by the message handler below, which itself sets just kMessageSeen; whichever half comes
// second finishes the operation.
constexpr uint32_t kStatusDone = 0x2;
/* Capability bit of a VM object the upgrade needs, and the VM flag bit the
 * upgrade clears while it runs. */
constexpr int32_t kUpgradeSupported = 8;
constexpr uint32_t kVmFlagDuringUpgrade = 0x8;
/* The VM class record's upgrade slot. */
constexpr int kSlotUpgradeVirtualHardware = 42;

// Besides the progress bits this holds what the finish must undo: whether the event subscription
// was made and whether the VM flag was up before. A target version of 0 means that the caller
// named none.
struct UpgradePayload {
   uint32_t progress = 0;   /* first: the engine reads it */
   int32_t targetVersion = 0;
   bool flagWasSet = false;
   bool subscribed = false;
};

// A field moved in front of progress would make the engine read the wrong word without an error,
// so the build stops instead.
static_assert(offsetof(UpgradePayload, progress) == 0, "progress bits come first");

// The payload is made with new, so it must go back through delete and not free.
void FreeUpgradePayload(void *p)
{
   delete static_cast<UpgradePayload *>(p);
}

/* The job's "status" watch: context data the op's cookie. */
void UpgradeStatusDispatch(void *ctxData, void *, const VmdbChange *list)
{
   // The watch carries the cookie and not a pointer because the operation can be gone by the time
   // a change is delivered; the lookup then gives NULL. A hit comes with a reference that has to
   // be released below.
   CastwellAsyncOp *op = CastwellAsyncOpFindByCookieRef((uint64_t)(uintptr_t)ctxData);
   if (op == nullptr) {
      return;
   }
   CastwellAsyncOp_PerAsyncOpVMDBCallbackForUpgradeVirtualHW(op, list);
   CastwellAsyncOpRelease(op);
}

}  // namespace

extern "C" {

// Writes the upgrade job in one transaction, so others see it complete or not at all. The result
// is a TARN error code; the tree's own error code goes to the log.
int CastwellVMUpgradeVirtualHardwareInVMDB(CastwellAsyncOp *op)
{
   static const char *fn = "CastwellVMUpgradeVirtualHardwareInVMDB";
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   auto *p = static_cast<UpgradePayload *>(op->payload);
   VmdbCtx *ctx = op->vmdbCtx;
   std::string vmPath;
   {
      // The path is copied under the lock and the lock given back before the tree is used.
      CastwellHeldLock lock(s);
      vmPath = s->vmdbPath != nullptr ? s->vmdbPath : "";
   }
   int32_t cfgVersion = 0, hwVersion = 0;
   // The order matters: the context and payload are tested before use, the relative names resolve
   // after the current path is set, and the transaction is opened last, so a failure up to here
   // leaves nothing to close. The versions are logged, and being unable to read them ends the
   // attempt.
   if (ctx == nullptr || p == nullptr || vmPath.empty() ||
       Vmdb_SetCurrentPath(ctx, vmPath.c_str()) < 0 ||
       Vmdb_GetInt(ctx, "tqx/cfgVersion", &cfgVersion) < 0 ||
       Vmdb_GetInt(ctx, "tqx/hwVersion", &hwVersion) < 0 || Vmdb_BeginTransaction(ctx) < 0) {
      return TARN_E_VMDB;
   }
   Log("%s: configuration version %d, hardware version %d\n", fn, (int)cfgVersion,
       (int)hwVersion);
   char rel[VMDB_PATH_SIZE] = "";
   // rel receives the path of the new element relative to the VM's node. If it were
   // "tqx/upgradeJob/#3", command would become the VM path followed by "tqx/upgradeJob/#3/".
   int ret = Vmdb_NewArrayIndex(ctx, "tqx/upgradeJob/#", rel);
   std::string command = vmPath + rel;
   if (!command.empty() && command.back() != '/') {
      command += '/';
   }
   // Equality is too long as well, because a buffer of VMDB_PATH_SIZE also has to hold the NUL.
   if (ret >= 0 && command.size() >= VMDB_PATH_SIZE) {
      ret = VMDB_E_INVALIDARG;
   }
   if (ret >= 0) {
      // Kept on the operation so that the job entry can still be found after this function. From
      // here on the current path is the entry, and the names below are relative to it.
      op->vmdbCmdPath = strdup(command.c_str());
      ret = op->vmdbCmdPath != nullptr ? Vmdb_SetCurrentPath(ctx, command.c_str()) : VMDB_E_NOMEM;
   }
   // Without a requested version the key is left out instead of being written as 0.
   if (ret >= 0 && p->targetVersion != 0) {
      ret = Vmdb_SetInt(ctx, "targetHwVersion", p->targetVersion);
   }
   if (ret >= 0) {
      ret = Vmdb_SetInt(ctx, "run", 1);
   }
   // With no poll object the context is left unattached, and ret keeps its success value.
   if (ret >= 0 && CastwellGetPollObject() != nullptr) {
      ret = Vmdb_AttachOps(ctx, CastwellGetPollObject());
   }
   if (ret >= 0) {
      // Callback and cookie are context parameters, so the watch on "status" is added with no data
      // of its own. The watch is registered before the commit that makes the job visible, so that
      // a quick status change does not come before it.
      ret = Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_CALLBACK,
                             reinterpret_cast<void *>(UpgradeStatusDispatch));
   }
   if (ret >= 0) {
      ret = Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_CBDATA,
                             reinterpret_cast<void *>((uintptr_t)op->cookie));
   }
   if (ret >= 0) {
      ret = Vmdb_AddCallback(ctx, "status", 2, nullptr);
   }
   if (ret >= 0) {
      ret = Vmdb_EndTransaction(ctx, true);
   }
   if (ret < 0) {
      Log("%s: %s\n", fn, Vmdb_Err2String(ret));
      // The failing call may have been the commit itself, so the transaction is rolled back just
      // when it is still open.
      if (Vmdb_TransactionIdle(ctx) == 0) {
         Vmdb_EndTransaction(ctx, false);
      }
      return TARN_E_VMDB;
   }
   return TARN_OK;
}

TarnError TarnVM_UpgradeVirtualHardwareWithVMDB(CastwellAsyncOp *op)
{
   if (op->vm == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   // Set before the attempt and taken back on both failure paths, so that the mark stays on
   // operations whose job entry was really written.
   op->vmdbTracked = true;
   VmdbDb *db = CastwellGetVmdb();
   if (db == nullptr || Vmdb_AllocCtx(db, &op->vmdbCtx) < 0) {
      op->vmdbCtx = nullptr;
      op->vmdbTracked = false;
      return TARN_E_VMDB;
   }
   // An error is handed back and the operation left unfinished;
   // CastwellExecuteUpgradeVirtualHardware finishes it.
   TarnError err = CastwellVMUpgradeVirtualHardwareInVMDB(op);
   if (err != TARN_OK) {
      /* Nothing was committed: nothing to remove at the end. */
      op->vmdbTracked = false;
   }
   return err;
}

void CastwellExecuteUpgradeVirtualHardware(CastwellAsyncOp *op)
{
   /* A back end with its own upgrade handler takes the operation over. */
   CastwellHandleState *s = CastwellVMHandleState(static_cast<CastwellVM *>(op->vm));
   void *handler = s != nullptr && s->ops != nullptr
                      ? reinterpret_cast<void *const *>(s->ops)[kSlotUpgradeVirtualHardware]
                      : nullptr;
   if (handler != nullptr) {
      reinterpret_cast<CastwellAsyncOpStartFn>(handler)(op);
      return;
   }
   // On success nothing is finished here: the operation stays open until the message and the
   // status have both arrived.
   TarnError err = TarnVM_UpgradeVirtualHardwareWithVMDB(op);
   if (err != TARN_OK) {
      CastwellAsyncOp_FinishAsyncOp(err, op);
   }
}

void CastwellVMUpgradeVirtualHardwareUiHandler(TarnHandle vmHandle, int eventType,
                                               TarnHandle event, void *)
{
   static const char *fn = "CastwellVMUpgradeVirtualHardwareUiHandler";
   // Marking the event for a response comes first; if that fails, the message is left as it is.
   if (eventType != TARN_EVENTTYPE_VM_MESSAGE ||
       Tarn_SetProperties(event, TARN_PROPERTY_EVENT_USER_MSG_SEND_RESPONSE, true,
                                      0) != TARN_OK) {
      return;
   }
   char *id = nullptr, *text = nullptr;
   int32_t response = 0;
   if (TarnPropertyList_GetProperties(event, TARN_PROPERTY_EVENT_USER_MSG_ID, &id,
                                      TARN_PROPERTY_EVENT_USER_MSG_RESPONSE, &response,
                                      TARN_PROPERTY_EVENT_USER_MSG_MESSAGE, &text, 0) != TARN_OK) {
      // A failed read may have filled some of the pointers, so both are freed here as well.
      free(id);
      free(text);
      return;
   }
   std::string msgId = id != nullptr ? id : "";
   if (msgId == "msg.upgrade.okToUpgrade") {
      Log("%s: Answering message.\n", fn);
      // The first 0 is the response value and the second ends the property list. Other messages
      // keep the response they carry.
      if (Tarn_SetProperties(event, TARN_PROPERTY_EVENT_USER_MSG_RESPONSE, 0, 0) !=
          TARN_OK) {
         free(id);
         free(text);
         return;
      }
   }
   void *object = nullptr;
   CastwellHandleState *s = CastwellSDKGetHandleState(vmHandle, TARN_HANDLETYPE_VM, &object);
   if (s != nullptr && object != nullptr) {
      CastwellHeldLock lock(s);
      TarnVM_SetLastUIMessage(s, msgId.c_str(), text != nullptr ? text : "");
      if (msgId == "msg.upgrade.success" || msgId == "msg.upgrade.nagTools") {
         CastwellAsyncOp *op =
            CastwellAsyncOp_FindAsyncOpForVM(object, TARN_COMMAND_UPGRADE_VIRTUAL_HARDWARE);
         auto *p = op != nullptr ? static_cast<UpgradePayload *>(op->payload) : nullptr;
         // With the status already in, this message is the second half and ends the operation.
         // Otherwise the bit is left for the status side to find. After the finish neither op nor
         // p is touched again, since the payload may be gone.
         if (p != nullptr && (p->progress & kStatusDone) != 0) {
            CastwellAsyncOp_FinishAsyncOp(TARN_OK, op);
         } else if (p != nullptr) {
            p->progress |= kMessageSeen;
         }
      }
   }
   free(id);
   free(text);
}

void CastwellFinishUpgradeVirtualHardwareAsyncOp(TarnError err, CastwellAsyncOp *op,
                                                 TarnHandle job)
{
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   auto *p = static_cast<UpgradePayload *>(op->payload);
   // The device list is refreshed after a successful upgrade, and a failure of that refresh
   // becomes the result of the whole operation.
   if (err == TARN_OK && vm != nullptr) {
      err = TarnVM_UpdateDevices(op->vmHandle);
   }
   // When the subscription failed, subscribed is still false, the flag was not touched, and there
   // is nothing to undo.
   if (vm != nullptr && p != nullptr && p->subscribed) {
      Tarn_CancelEventSubscription(op->vmHandle, TARN_EVENTTYPE_VM_MESSAGE,
                                   CastwellVMUpgradeVirtualHardwareUiHandler, nullptr);
      if (p->flagWasSet) {
         vm->vmFlags |= kVmFlagDuringUpgrade;
      }
   }
   if (job != 0) {
      TarnJob_ReportResultFromOneVM(job, op->vmHandle, err);
   }
}

TarnHandle TarnVMUpgradeVirtualHardware(TarnHandle vmHandle, int32_t hardwareVersion,
                                        uint32_t options, TarnEventProc callback,
                                        void *clientData)
{
   static const char *fn = "TarnVMUpgradeVirtualHardware";
   TarnHandle job = TarnJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, "%s", fn);
      return 0;
   }
   void *object = nullptr;
   CastwellHandleState *s = CastwellSDKGetHandleState(vmHandle, TARN_HANDLETYPE_VM, &object);
   CastwellVM *vm = static_cast<CastwellVM *>(object);
   // No option is defined for this call, so a value other than 0 is refused together with a bad
   // handle.
   if (options != 0 || s == nullptr || vm == nullptr) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_INVALID_ARG);
      return job;
   }
   int32_t state = 0;
   // The state is read through the property interface before the VM lock is taken, and tested as a
   // bit, so other bits may be set beside powered off.
   if (Tarn_GetProperties(vmHandle, TARN_PROPERTY_VM_POWER_STATE, &state, 0) != TARN_OK) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_FAIL);
      return job;
   }
   if ((state & TARN_POWERSTATE_POWERED_OFF) == 0) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_VM_IS_RUNNING);
      return job;
   }
   CastwellHeldLock lock(s);
   int32_t hostType = 0;
   TarnError err = CastwellVMGetHostTypeOfVm(vm, &hostType);
   if (err != TARN_OK) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, err);
      return job;
   }
   // Host type 4 is refused even when the VM reports the capability.
   if (hostType == 4 || (vm->supportedFeatures & kUpgradeSupported) == 0) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_NOT_SUPPORTED);
      return job;
   }
   CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(
      TARN_COMMAND_UPGRADE_VIRTUAL_HARDWARE, CastwellExecuteUpgradeVirtualHardware,
      CastwellFinishUpgradeVirtualHardwareAsyncOp, nullptr, vm, job);
   // p is NULL both when the operation could not be made and when its payload could not, so one
   // test covers the two; op may be NULL in the call below.
   auto *p = op != nullptr ? new (std::nothrow) UpgradePayload : nullptr;
   if (p == nullptr) {
      return CastwellVMFailOutOfMemory(op, job, vmHandle);
   }
   p->targetVersion = hardwareVersion;
   op->payload = p;
   op->payloadFree = FreeUpgradePayload;
   // Subscribed before the start, so that the confirmation question cannot arrive unheard. The
   // payload is attached first because the finish reads it, also when this call fails.
   err = Tarn_SubscribeToEvents(vmHandle, TARN_EVENTTYPE_VM_MESSAGE,
                                CastwellVMUpgradeVirtualHardwareUiHandler, nullptr);
   if (err != TARN_OK) {
      CastwellAsyncOp_FinishAsyncOp(err, op);
      return job;
   }
   p->subscribed = true;
   // The earlier value is saved before the bit is cleared; the finish sets it again just when it
   // was set here.
   p->flagWasSet = (vm->vmFlags & kVmFlagDuringUpgrade) != 0;
   vm->vmFlags &= ~kVmFlagDuringUpgrade;
   CastwellAsyncOp_StartAsyncOp(op);
   return job;
}

TarnHandle TarnVM_UpgradeVirtualHardware(TarnHandle vmHandle, uint32_t options,
                                         TarnEventProc callback, void *clientData)
{
   // Version 0 leaves the target open, so no version is written into the job.
   return TarnVMUpgradeVirtualHardware(vmHandle, 0, options, callback, clientData);
}

}  // extern "C"
