/*
 * The guest tools of a running VM (waiting until they run, installing or
 * upgrading them) and its screen captured as an image (tarnVMOps.h).
 *
 * The VM process answers the wait, which carries the caller's time-out;
 * the answer sets the VM's cached tools state (2 running, 4 not) and its
 * tools-running power bit, which the guest requests consult before they go
 * out.  A wait on a VM whose connection is still being set up waits on the
 * VM's delayed list until the connection is up.  A successful answer while
 * the state is still unknown (1) asks the VM for it and ends the wait on
 * the next tools-state event.
 *
 * The tools-on road of the requests the guest tools carry out lives here
 * too: it starts a request at once while the tools run, refuses it while
 * they are not installed, and otherwise asks the VM for the tools state
 * once for every waiting request and starts or fails each on the event.
 */
#include "tarn/vm/tarnVMOps.h"

#include <limits.h>
#include <string.h>

#include <new>

#include "tarn/vm/tarnReply.h"
#include "tarn/handles/tarnWire.h"
#include "tarnMsg/tarnShared.h"
#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnMsg.h"
#include "tarnMsg/tarnTables.h"
#include "log/log.h"

namespace {

/* Capability bit of a VM object: the tools can be installed. */
constexpr int32_t kToolsInstallSupported = 4;
/* Delay condition: the VM's automation connection is up. */
constexpr uint32_t kWaitConnected = 2;

struct WaitPayload {
   int32_t timeoutSeconds;
};

void FreeWaitPayload(void *p)
{
   delete static_cast<WaitPayload *>(p);
}

void SetToolsState(CastwellVM *vm, bool running)
{
   int32_t bits = CastwellVMGetPowerState(vm);
   CastwellVMSetPowerState(vm, running ? (bits | TARN_POWERSTATE_TOOLS_RUNNING)
                                       : (bits & ~TARN_POWERSTATE_TOOLS_RUNNING));
   TarnPropertyList_SetInteger(&vm->runtimeProperties, TARN_PROPERTY_VM_TOOLS_STATE,
                               running ? 2 : 4);
}

/* The tools state of the property cache, as the VM handle's property
 * reads it: 1 until the VM sent one. */
TarnError ToolsState(CastwellVM *vm, int32_t *state)
{
   TarnError err =
      TarnPropertyList_GetInteger(&vm->runtimeProperties, TARN_PROPERTY_VM_TOOLS_STATE, 0, state);
   if (TARN_ERROR_CODE(err) == TARN_E_UNRECOGNIZED_PROPERTY) {
      *state = 1;
      return TARN_OK;
   }
   return err;
}

TarnHandle VmHandleId(const CastwellVM *vm)
{
   CastwellHandleState *s = CastwellVMHandleState(vm);
   return s != nullptr ? s->id.load() : 0;
}

/* Asks the VM for its tools state unless a query is on its way: one query
 * serves every request and wait that waits for the answer. */
void AskForToolsStateOnce(CastwellVM *vm, const char *fn, const char *line)
{
   if (CastwellVMToolsQueryOnItsWay(vm)) {
      return;
   }
   Log(line, fn);
   CastwellVMGetToolsProperties(vm);
}

/* The tools-wait subscription: the VM handle (a reference held) and the
 * wait's cookie. */
struct ToolsWaitRecord {
   TarnHandle vmHandle;
   uint64_t cookie;
};

}  // namespace

extern "C" {

TarnHandle CastwellVMFailOutOfMemory(CastwellAsyncOp *op, TarnHandle job, TarnHandle vmHandle)
{
   if (op != nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_OUT_OF_MEMORY, op);
   } else {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_OUT_OF_MEMORY);
   }
   return job;
}

CastwellVM *CastwellVMResolveForJob(TarnHandle job, TarnHandle vmHandle,
                                    CastwellHandleState **state)
{
   void *object = nullptr;
   CastwellHandleState *s = CastwellSDKGetHandleState(vmHandle, TARN_HANDLETYPE_VM, &object);
   CastwellVM *vm = static_cast<CastwellVM *>(object);
   if (s == nullptr || vm == nullptr) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_INVALID_ARG);
      return nullptr;
   }
   *state = s;
   return vm;
}

TarnMsgRequest *CastwellVMAllocLiveRequest(const CastwellAsyncOp *op,
                                           const CastwellVMLiveState *live, size_t length,
                                           int32_t opCode)
{
   if (op == nullptr || live == nullptr) {
      return nullptr;
   }
   return TarnMsg_AllocRequest(length, opCode, op->cookie, (uint32_t)live->requestCredentialType,
                               live->requestCredentials);
}

TarnHandle TarnVM_WaitForToolsInGuest(TarnHandle vmHandle, int32_t timeoutInSeconds,
                                      TarnEventProc callback, void *clientData)
{
   static const char *fn = "TarnVM_WaitForToolsInGuest";
   TarnHandle job = TarnJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, "%s", fn);
      return 0;
   }
   CastwellHandleState *s = nullptr;
   CastwellVM *vm = CastwellVMResolveForJob(job, vmHandle, &s);
   if (vm == nullptr) {
      return job;
   }
   CastwellHeldLock lock(s);
   CastwellAsyncOp *op =
      CastwellAsyncOp_AllocAsyncOp(TARN_COMMAND_WAIT_FOR_TOOLS, CastwellAsyncOp_SendMsgToTQX,
                                   CastwellAsyncOp_GenericCompletion, nullptr, vm, job);
   auto *p = op != nullptr ? new (std::nothrow) WaitPayload{timeoutInSeconds < 1
                                                               ? INT_MAX
                                                               : timeoutInSeconds}
                           : nullptr;
   if (p == nullptr) {
      return CastwellVMFailOutOfMemory(op, job, vmHandle);
   }
   op->payload = p;
   op->payloadFree = FreeWaitPayload;
   CastwellVMLiveState *live = vm->liveState;
   bool connected = live != nullptr && live->connection.socket != nullptr;
   if (!connected && (live == nullptr || live->pendingConnect == nullptr)) {
      Log("VM is not running, return TARN_E_VM_NOT_RUNNING\n");
      CastwellFinishWaitForToolsInGuestAsyncOp(op, TARN_E_VM_NOT_RUNNING);
      return job;
   }
   TarnMsgRequest *req =
      TarnMsg_AllocRequest(TARN_MSG_HEADER_SIZE + 8, TARN_COMMAND_WAIT_FOR_TOOLS, op->cookie,
                           (uint32_t)live->requestCredentialType, live->requestCredentials);
   if (req == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_OUT_OF_MEMORY, op);
      return job;
   }
   uint8_t *body = reinterpret_cast<uint8_t *>(req) + TARN_MSG_HEADER_SIZE;
   uint32_t words[2] = {(uint32_t)timeoutInSeconds, 0xffffffffu};
   memcpy(body, words, sizeof words);
   op->requestMsg = reinterpret_cast<uint8_t *>(req);
   op->requestLength = req->common.totalLength;
   if (connected) {
      CastwellAsyncOp_StartAsyncOp(op);
   } else {
      TarnAsyncOp_DelayOp(&vm->engine.delayedOps, op, kWaitConnected);
   }
   return job;
}

void CastwellFinishInstallToolsAsyncOp(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   CastwellVMGetToolsProperties(static_cast<CastwellVM *>(op->vm));
   if (job != 0) {
      TarnJob_ReportResultFromOneVM(job, op->vmHandle, err);
   }
}

TarnHandle TarnVM_InstallTools(TarnHandle vmHandle, uint32_t options, const char *arguments,
                               TarnEventProc callback, void *clientData)
{
   static const char *fn = "TarnVM_InstallTools";
   TarnHandle job = TarnJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, "%s", fn);
      return 0;
   }
   if (arguments != nullptr && !TarnMsg_IsValidString(arguments)) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_INVALID_UTF8_STRING);
      return job;
   }
   CastwellHandleState *s = nullptr;
   CastwellVM *vm = CastwellVMResolveForJob(job, vmHandle, &s);
   if (vm == nullptr) {
      return job;
   }
   CastwellHeldLock lock(s);
   CastwellVMLiveState *live = vm->liveState;
   bool connected = live != nullptr && live->connection.socket != nullptr;
   if ((CastwellVMGetPowerState(vm) & TARN_POWERSTATE_POWERED_ON) == 0) {
      Log("VM is not running, return TARN_E_VM_NOT_RUNNING\n");
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_VM_NOT_RUNNING);
      return job;
   }
   if ((vm->supportedFeatures & kToolsInstallSupported) == 0) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_NOT_SUPPORTED);
      return job;
   }
   if (!connected) {
      Log("VM is not running, return TARN_E_VM_NOT_RUNNING\n");
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_VM_NOT_RUNNING);
      return job;
   }
   size_t length = arguments != nullptr ? strlen(arguments) : 0;
   if (length + 9 > TARN_MSG_MAX_REQUEST) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_INVALID_ARG);
      return job;
   }
   CastwellAsyncOp *op =
      CastwellAsyncOp_AllocAsyncOp(TARN_COMMAND_INSTALL_TOOLS, CastwellAsyncOp_SendViaBackend,
                                   CastwellFinishInstallToolsAsyncOp, nullptr, vm, job);
   TarnMsgRequest *req =
      CastwellVMAllocLiveRequest(op, live, TARN_MSG_HEADER_SIZE + 9 + length,
                                 TARN_COMMAND_INSTALL_TOOLS);
   if (req == nullptr) {
      return CastwellVMFailOutOfMemory(op, job, vmHandle);
   }
   req->requestFlags |= options;
   uint8_t *body = reinterpret_cast<uint8_t *>(req) + TARN_MSG_HEADER_SIZE;
   uint32_t words[2] = {options, (uint32_t)length};
   memcpy(body, words, sizeof words);
   if (length > 0) {
      memcpy(body + 8, arguments, length);
   }
   body[8 + length] = '\0';
   op->requestMsg = reinterpret_cast<uint8_t *>(req);
   op->requestLength = req->common.totalLength;
   CastwellAsyncOp_StartAsyncOp(op);
   return job;
}

TarnHandle TarnVM_CancelInstallToolsInGuest(TarnHandle vmHandle, uint32_t options,
                                            TarnEventProc callback, void *clientData)
{
   static const char *fn = "TarnVM_CancelInstallToolsInGuest";
   TarnHandle job = TarnJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, "%s", fn);
      return 0;
   }
   CastwellHandleState *s = nullptr;
   CastwellVM *vm = CastwellVMResolveForJob(job, vmHandle, &s);
   if (vm == nullptr) {
      return job;
   }
   CastwellHeldLock lock(s);
   if ((vm->supportedFeatures & kToolsInstallSupported) == 0) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_NOT_SUPPORTED);
      return job;
   }
   CastwellVMLiveState *live = vm->liveState;
   if (live == nullptr || live->connection.socket == nullptr) {
      Log("VM is not running, return TARN_E_VM_NOT_RUNNING\n");
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_VM_NOT_RUNNING);
      return job;
   }
   CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(
      TARN_COMMAND_CANCEL_INSTALL_TOOLS, CastwellAsyncOp_SendViaBackend,
      CastwellAsyncOp_GenericCompletion, nullptr, vm, job);
   TarnMsgRequest *req =
      CastwellVMAllocLiveRequest(op, live, TARN_MSG_HEADER_SIZE,
                                 TARN_COMMAND_CANCEL_INSTALL_TOOLS);
   if (req == nullptr) {
      return CastwellVMFailOutOfMemory(op, job, vmHandle);
   }
   req->requestFlags |= options;
   op->requestMsg = reinterpret_cast<uint8_t *>(req);
   op->requestLength = req->common.totalLength;
   CastwellAsyncOp_StartAsyncOp(op);
   return job;
}

TarnHandle TarnVM_CaptureScreenImage(TarnHandle vmHandle, int32_t captureType, TarnHandle,
                                     TarnEventProc callback, void *clientData)
{
   static const char *fn = "TarnVM_CaptureScreenImage";
   TarnHandle job = TarnJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, "%s", fn);
      return 0;
   }
   CastwellHandleState *s = nullptr;
   CastwellVM *vm = CastwellVMResolveForJob(job, vmHandle, &s);
   if (vm == nullptr) {
      return job;
   }
   CastwellHeldLock lock(s);
   CastwellVMLiveState *live = vm->liveState;
   if (live == nullptr || live->connection.socket == nullptr) {
      Log("VM is not running, return TARN_E_VM_NOT_RUNNING\n");
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_VM_NOT_RUNNING);
      return job;
   }
   CastwellAsyncOp *op =
      CastwellAsyncOp_AllocAsyncOp(TARN_COMMAND_CAPTURE_SCREEN, CastwellAsyncOp_SendMsgToTQX,
                                   CastwellFinishCaptureScreenAsyncOp, nullptr, vm, job);
   TarnMsgRequest *req =
      CastwellVMAllocLiveRequest(op, live, TARN_MSG_HEADER_SIZE + 8, TARN_COMMAND_CAPTURE_SCREEN);
   if (req == nullptr) {
      return CastwellVMFailOutOfMemory(op, job, vmHandle);
   }
   uint32_t words[2] = {(uint32_t)captureType, 0xffffffffu};
   memcpy(reinterpret_cast<uint8_t *>(req) + TARN_MSG_HEADER_SIZE, words, sizeof words);
   op->requestMsg = reinterpret_cast<uint8_t *>(req);
   op->requestLength = req->common.totalLength;
   CastwellAsyncOp_StartAsyncOp(op);
   return job;
}

void CastwellFinishCaptureScreenAsyncOp(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   if (job == 0) {
      return;
   }
   uint8_t *m = nullptr;
   size_t length = 0;
   int64_t size = 0;
   uint32_t offset = 0;
   if (err == TARN_OK && op->vm != nullptr &&
       CastwellVMCopyCurrentReply(static_cast<CastwellVM *>(op->vm), &m, &length)) {
      /* The copy holds no more than the header vouches for. */
      uint64_t vouched = (uint64_t)CastwellLe32(m + 10) + CastwellLe32(m + 14);
      if (vouched <= 58 || length < 59) {
         err = TARN_E_INVALID_MESSAGE_BODY;
      } else {
         offset = CastwellLe32(m + TARN_MSG_HEADER_SIZE + 4);
         size = (int64_t)CastwellLe32(m + 6) - (int64_t)offset;
         if (size < 0 || vouched < (uint64_t)size + 59 || (uint64_t)offset + size > length ||
             size > INT32_MAX) {
            err = TARN_E_INVALID_MESSAGE_BODY;
         }
      }
   }
   if (err != TARN_OK) {
      size = 0;
   }
   TarnJob_StartAsynchOpResultsFromOneVM(job, op->vmHandle, err);
   if (size > 0) {
      TarnJob_SaveBlobResult(job, TARN_PROPERTY_JOB_RESULT_SCREEN_IMAGE_DATA, (int32_t)size,
                             m + offset);
   }
   TarnJob_SaveIntegerResult(job, TARN_PROPERTY_JOB_RESULT_SCREEN_IMAGE_SIZE, (int32_t)size);
   TarnJob_FinishAsynchOpResultsFromOneVM(job);
   free(m);
}

void CastwellFinishWaitForToolsInGuestAsyncOp(CastwellAsyncOp *op, TarnError err)
{
   static const char *fn = "CastwellFinishWaitForToolsInGuestAsyncOp";
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   if (vm == nullptr || s == nullptr || vm->liveState == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_INVALID_ARG, op);
      return;
   }
   CastwellSDKLockHandleState(s);
   if (err != TARN_OK) {
      SetToolsState(vm, false);
      CastwellSDKUnlockHandleState(s);
      CastwellAsyncOp_FinishAsyncOp(err, op);
      return;
   }
   int32_t state = 0;
   if (ToolsState(vm, &state) != TARN_OK || state != 1) {
      SetToolsState(vm, true);
      CastwellSDKUnlockHandleState(s);
      CastwellWaitForEBBRINVMToolsStatus(op);
      return;
   }
   AskForToolsStateOnce(vm, fn, "%s: toolsState is unknown, generating new request to find it\n");
   SetToolsState(vm, true);
   vm->liveState->lastToolsStateError = TARN_OK;
   TarnHandle vmHandle = VmHandleId(vm);
   auto *record = new (std::nothrow) ToolsWaitRecord{vmHandle, op->cookie};
   TarnError serr = TARN_E_FAIL;
   if (record != nullptr) {
      Tarn_AddRefHandle(vmHandle);
      serr = Tarn_SubscribeToEvents(vmHandle, TARN_EVENTTYPE_TOOLS_STATE,
                                    CastwellVMFinishAsyncOpAfterToolsStateChanged, record);
   }
   CastwellSDKUnlockHandleState(s);
   if (serr == TARN_OK) {
      return;   /* the wait stays pending until the event */
   }
   TARN_LOG_ERROR(TARN_E_FAIL, "%s", fn);
   if (record != nullptr) {
      Tarn_ReleaseHandle(record->vmHandle);
      delete record;
   }
   CastwellWaitForEBBRINVMToolsStatus(op);
}

void CastwellVMFinishAsyncOpAfterToolsStateChanged(TarnHandle vmHandle, int eventType,
                                                   TarnHandle, void *data)
{
   if (eventType != TARN_EVENTTYPE_TOOLS_STATE) {
      return;
   }
   ToolsWaitRecord *record = static_cast<ToolsWaitRecord *>(data);
   Tarn_CancelEventSubscription(vmHandle, TARN_EVENTTYPE_TOOLS_STATE,
                                CastwellVMFinishAsyncOpAfterToolsStateChanged, data);
   CastwellAsyncOp *wait = CastwellAsyncOpFindByCookieRef(record->cookie);
   if (wait != nullptr) {
      CastwellVM *vm = static_cast<CastwellVM *>(wait->vm);
      CastwellHandleState *s = CastwellVMHandleState(vm);
      if (vm != nullptr && s != nullptr) {
         CastwellHeldLock lock(s);
         /* The wait's own answer said the tools run, whatever the query
          * found. */
         SetToolsState(vm, true);
      }
      CastwellWaitForEBBRINVMToolsStatus(wait);
      CastwellAsyncOpRelease(wait);
   }
   Tarn_ReleaseHandle(record->vmHandle);
   delete record;
}

void CastwellWaitForEBBRINVMToolsStatus(CastwellAsyncOp *wait)
{
   bool valid = CastwellSDKGetHandleState(wait->vmHandle, TARN_HANDLETYPE_VM, nullptr) != nullptr;
   CastwellAsyncOp_FinishAsyncOp(valid ? (TarnError)TARN_OK : (TarnError)TARN_E_FAIL, wait);
}

void CastwellVMAbortWaitForToolsCommands(void *cookie)
{
   CastwellAsyncOp *wait = CastwellAsyncOpFindByCookieRef((uint64_t)(uintptr_t)cookie);
   if (wait != nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_TIMEOUT_WAITING_FOR_TOOLS, wait);
      CastwellAsyncOpRelease(wait);
   }
}

TarnError TarnVMSendMsgToTQXWhenToolsAreOn(CastwellAsyncOp *op)
{
   static const char *fn = "TarnVMSendMsgToTQXWhenToolsAreOn";
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   if (vm->liveState == nullptr || vm->liveState->connection.socket == nullptr) {
      Log("VM is not running, return TARN_E_VM_NOT_RUNNING\n");
      return TARN_E_VM_NOT_RUNNING;
   }
   int32_t state = 0;
   TarnError err = ToolsState(vm, &state);
   if (err != TARN_OK) {
      return err;
   }
   if (state == 4) {
      return TARN_E_TOOLS_NOT_RUNNING;
   }
   if (state == 2) {
      CastwellAsyncOp_StartAsyncOp(op);
      return TARN_OK;
   }
   Log("%s: tools not up (%d), waiting for them before sending msg\n", fn, (int)state);
   AskForToolsStateOnce(vm, fn, "%s: Sending GET_TOOLS_STATE command\n");
   return Tarn_SubscribeToEvents(VmHandleId(vm), TARN_EVENTTYPE_TOOLS_STATE,
                                 CastwellVMStartAsyncOpAfterToolsStateChanged, op);
}

void CastwellVMStartAsyncOpAfterToolsStateChanged(TarnHandle vmHandle, int eventType, TarnHandle,
                                                  void *clientData)
{
   if (eventType != TARN_EVENTTYPE_TOOLS_STATE) {
      return;
   }
   CastwellAsyncOp *op = static_cast<CastwellAsyncOp *>(clientData);
   Tarn_CancelEventSubscription(vmHandle, TARN_EVENTTYPE_TOOLS_STATE,
                                CastwellVMStartAsyncOpAfterToolsStateChanged, clientData);
   int32_t state = 0;
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   TarnError err;
   {
      CastwellHeldLock lock(CastwellVMHandleState(vm));
      err = ToolsState(vm, &state);
   }
   if (err != TARN_OK) {
      CastwellAsyncOp_FinishAsyncOp(err, op);
   } else if (state == 2 || op->opCode == TARN_COMMAND_WAIT_FOR_TOOLS) {
      Log("%s: tools now ready, sending asyncOp %s\n",
          "CastwellVMStartAsyncOpAfterToolsStateChanged", Tarn_GetCommandName(op->opCode));
      CastwellAsyncOp_StartAsyncOp(op);
   } else {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_TOOLS_NOT_RUNNING, op);
   }
}

}  // extern "C"
