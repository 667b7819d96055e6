/*
 * Operations on a running VM that need no guest: pause and unpause, and the
 * VM's variables (tarnVMOps.h).
 *
 * Pause, unpause and the variables of types 1 to 4 travel to the VM process
 * over its automation socket; a variable of type 5 is a value of the VM's
 * own tree-database mount, read or written in this process.  Every call
 * creates its job first and reports every argument or state failure on it.
 *
 * Guest environment variables (types 3 and 4) are the guest tools': they
 * take the tools-on road (tarnVMOps.h), which waits while the tools state
 * is not yet known and refuses them while the tools are not installed.
 */
#include "tarn/vm/tarnVMOps.h"

#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "tarn/host/tarnHost.h"
#include "tarn/vm/tarnVMOpen.h"
#include "tarn/handles/tarnWire.h"
#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnMsg.h"
#include "tarnMsg/tarnShared.h"
#include "tarnMsg/tarnTables.h"
#include "lock/userlock.h"
#include "log/log.h"
#include "vmdb/vmdb.h"

namespace {

using HeldLock = CastwellHeldLock;

/* Options word bit 31: a runtime configuration value may be written
 * through any host. */
constexpr uint32_t kAnyHostOption = 0x80000000u;
/* Login option 8 (an interactive session): copied into request flag 8 of
 * the guest environment requests. */
constexpr uint32_t kLoginOption8 = 0x8u;

using castwellvm::VmOf;

TarnHandle NewJob(TarnEventProc callback, void *clientData, const char *fn)
{
   TarnHandle job = TarnJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, "%s", fn);
   }
   return job;
}

bool Connected(const CastwellVM *vm)
{
   return vm->liveState != nullptr && vm->liveState->connection.socket != nullptr;
}

/* A request of bodySize bytes after the header, carrying the connection's
 * credential; NULL when out of memory.  Called under the VM's lock. */
uint8_t *NewRequest(CastwellVM *vm, CastwellAsyncOp *op, size_t bodySize)
{
   CastwellVMLiveState *live = vm->liveState;
   TarnMsgRequest *req = TarnMsg_AllocRequest(TARN_MSG_HEADER_SIZE + bodySize, op->opCode,
                                              op->cookie,
                                              (uint32_t)live->requestCredentialType,
                                              live->requestCredentials);
   if (req == nullptr) {
      return nullptr;
   }
   op->requestMsg = reinterpret_cast<uint8_t *>(req);
   op->requestLength = req->common.totalLength;
   return op->requestMsg + TARN_MSG_HEADER_SIZE;
}

void Put32(uint8_t *at, uint32_t v)
{
   memcpy(at, &v, sizeof v);
}

/* ---- Pause and unpause ---- */

TarnHandle SimplePauseUnpause(const char *fn, int32_t opCode, TarnHandle vmHandle,
                              uint32_t options, TarnEventProc callback, void *clientData)
{
   TarnHandle job = NewJob(callback, clientData, fn);
   if (job == 0) {
      return 0;
   }
   CastwellHandleState *s = nullptr;
   CastwellVM *vm = VmOf(vmHandle, &s);
   if (vm == nullptr) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_INVALID_ARG);
      return job;
   }
   HeldLock lock(s);
   if (!Connected(vm)) {
      Log("%s: the VM is not running.\n", fn);
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_VM_NOT_RUNNING);
      return job;
   }
   CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(opCode, CastwellAsyncOp_SendViaBackend,
                                                      CastwellAsyncOp_GenericCompletion,
                                                      nullptr, vm, job);
   uint8_t *body = op != nullptr ? NewRequest(vm, op, 4) : nullptr;
   if (body == nullptr) {
      return CastwellVMFailOutOfMemory(op, job, vmHandle);
   }
   Put32(body, options);
   CastwellAsyncOp_StartAsyncOp(op);
   return job;
}

/* ---- Variables ---- */

struct VariablePayload {
   std::string name;
   std::string value;
};

void FreeVariablePayload(void *p)
{
   delete static_cast<VariablePayload *>(p);
}

/* Hands a variable request of types 1 to 4 on: the VM process serves
 * types 1 and 2 at once; the guest tools serve 3 and 4, which carry request
 * flag 8 after a login with option 8 and wait for the tools.  Called under
 * the VM's lock. */
TarnHandle HandOver(CastwellVM *vm, CastwellAsyncOp *op, int32_t kind)
{
   TarnHandle job = op->jobHandle;
   if (kind < 3) {
      CastwellAsyncOp_StartAsyncOp(op);
      return job;
   }
   if ((vm->liveState->guestLoginOptions & kLoginOption8) != 0) {
      reinterpret_cast<TarnMsgRequest *>(op->requestMsg)->requestFlags |= 0x8u;
   }
   TarnError err = TarnVMSendMsgToTQXWhenToolsAreOn(op);
   if (err != TARN_OK) {
      CastwellAsyncOp_FinishAsyncOp(err, op);
   }
   return job;
}

/* The tree-database context of a type-5 variable, moved to the VM's path
 * for a relative name; the context lock is held on success. */
TarnError TreeContextFor(CastwellAsyncOp *op, const std::string &name, VmdbCtx **ctx,
                         MXUserExclLock **lock)
{
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   if (vm == nullptr || s == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   std::string path;
   {
      HeldLock l(s);
      *ctx = s->vmdbCtx != nullptr ? s->vmdbCtx : s->workingVmdbCtx;
      *lock = s->vmdbCtxLock;
      path = s->vmdbPath != nullptr ? s->vmdbPath : "";
   }
   if (*ctx == nullptr) {
      return TARN_E_VMDB_NOT_MOUNTED;
   }
   if (*lock != nullptr) {
      MXUser_AcquireExclLock(*lock);
   }
   if (!name.empty() && name[0] != '/' &&
       (path.empty() || Vmdb_SetCurrentPath(*ctx, path.c_str()) < 0)) {
      if (*lock != nullptr) {
         MXUser_ReleaseExclLock(*lock);
      }
      return TARN_E_VMDB;
   }
   return TARN_OK;
}

/* The reply body of a read: type 2, a word not read, the value's size and
 * the value with its only NUL at the end. */
TarnError ValueOfReply(CastwellVM *vm, std::string *value)
{
   static const char *fn = "CastwellFinishReadValueAsyncOp";
   uint8_t *bytes = nullptr;
   size_t length = 0;
   if (!CastwellVMCopyCurrentReply(vm, &bytes, &length)) {
      return TARN_E_INVALID_MESSAGE_HEADER;
   }
   std::vector<uint8_t> reply(bytes, bytes + length);
   free(bytes);
   if (reply.size() < 63) {
      return TARN_E_INVALID_MESSAGE_HEADER;
   }
   const uint8_t *body = reply.data() + TARN_MSG_HEADER_SIZE;
   if (CastwellLe32(body) != 2) {
      Log("%s: the value is not a string.\n", fn);
      return TARN_E_INVALID_MESSAGE_BODY;
   }
   uint64_t size = CastwellLe32(body + 8);
   if (size == 0 || 63 + size > reply.size()) {
      return TARN_E_INVALID_MESSAGE_BODY;
   }
   const char *text = reinterpret_cast<const char *>(body + 12);
   if (text[size - 1] != '\0' || memchr(text, '\0', (size_t)size - 1) != nullptr) {
      return TARN_E_INVALID_MESSAGE_BODY;
   }
   if (!TarnMsg_IsValidString(text)) {
      return TARN_E_INVALID_UTF8_STRING;
   }
   value->assign(text, (size_t)size - 1);
   return TARN_OK;
}

bool ValidName(const char *name)
{
   return name != nullptr && name[0] != '\0';
}

}  // namespace

extern "C" {

TarnHandle TarnVM_Pause(TarnHandle vmHandle, uint32_t options, TarnHandle,
                        TarnEventProc callback, void *clientData)
{
   return SimplePauseUnpause("TarnVM_Pause", TARN_COMMAND_VM_PAUSE, vmHandle, options, callback,
                             clientData);
}

TarnHandle TarnVM_Unpause(TarnHandle vmHandle, uint32_t options, TarnHandle,
                          TarnEventProc callback, void *clientData)
{
   return SimplePauseUnpause("TarnVM_Unpause", TARN_COMMAND_VM_UNPAUSE, vmHandle, options,
                             callback, clientData);
}

void CastwellFinishReadValueAsyncOp(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   std::string value;
   if (err == TARN_OK && op->vm != nullptr) {
      err = ValueOfReply(static_cast<CastwellVM *>(op->vm), &value);
   }
   TarnJob_ReportStringResultFromOneVM(job, op->vmHandle, err,
                                       TARN_PROPERTY_JOB_RESULT_VM_VARIABLE_STRING,
                                       value.c_str());
}

void CastwellExecuteReadVariable(CastwellAsyncOp *op)
{
   auto *p = static_cast<VariablePayload *>(op->payload);
   if (op->vm == nullptr || p == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_INVALID_ARG, op);
      return;
   }
   VmdbCtx *ctx = nullptr;
   MXUserExclLock *lock = nullptr;
   TarnError err = TreeContextFor(op, p->name, &ctx, &lock);
   char *text = nullptr;
   if (err == TARN_OK) {
      if (Vmdb_AllocGet(ctx, nullptr, p->name.c_str(), &text) < 0 || text == nullptr) {
         err = TARN_E_VMDB;
      }
      if (lock != nullptr) {
         MXUser_ReleaseExclLock(lock);
      }
   }
   if (op->jobHandle != 0) {
      TarnJob_ReportStringResultFromOneVM(op->jobHandle, op->vmHandle, err,
                                          TARN_PROPERTY_JOB_RESULT_VM_VARIABLE_STRING,
                                          text != nullptr ? text : "");
   }
   free(text);
   CastwellAsyncOp_FinishAsyncOp(err, op);
}

void CastwellExecuteWriteVariable(CastwellAsyncOp *op)
{
   auto *p = static_cast<VariablePayload *>(op->payload);
   if (op->vm == nullptr || p == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_INVALID_ARG, op);
      return;
   }
   VmdbCtx *ctx = nullptr;
   MXUserExclLock *lock = nullptr;
   TarnError err = TreeContextFor(op, p->name, &ctx, &lock);
   if (err == TARN_OK) {
      if (Vmdb_Set(ctx, p->name.c_str(), p->value.c_str()) < 0) {
         err = TARN_E_VMDB;
      }
      if (lock != nullptr) {
         MXUser_ReleaseExclLock(lock);
      }
   }
   CastwellAsyncOp_FinishAsyncOp(err, op);
}

TarnHandle TarnVM_ReadVariable(TarnHandle vmHandle, int32_t kind, const char *name,
                               uint32_t, TarnEventProc callback, void *clientData)
{
   static const char *fn = "TarnVM_ReadVariable";
   TarnHandle job = NewJob(callback, clientData, fn);
   if (job == 0) {
      return 0;
   }
   TarnError refuse = TARN_OK;
   if (!ValidName(name) || kind < 1 || kind > 5) {
      refuse = TARN_E_INVALID_ARG;
   } else if (!TarnMsg_IsValidString(name)) {
      refuse = TARN_E_INVALID_UTF8_STRING;
   }
   CastwellHandleState *s = nullptr;
   CastwellVM *vm = refuse == TARN_OK ? VmOf(vmHandle, &s) : nullptr;
   if (refuse == TARN_OK && vm == nullptr) {
      refuse = TARN_E_INVALID_ARG;
   }
   if (refuse != TARN_OK) {
      TarnJob_ReportStringResultFromOneVM(job, vmHandle, refuse,
                                          TARN_PROPERTY_JOB_RESULT_VM_VARIABLE_STRING, "");
      return job;
   }
   HeldLock lock(s);
   if (kind == 5) {
      CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(
         TARN_COMMAND_READ_VARIABLE, CastwellExecuteReadVariable, nullptr, nullptr, vm, job);
      auto *p = op != nullptr ? new (std::nothrow) VariablePayload{name, ""} : nullptr;
      if (p == nullptr) {
         if (op != nullptr) {
            CastwellAsyncOp_FinishAsyncOp(TARN_E_OUT_OF_MEMORY, op);
         }
         TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_OUT_OF_MEMORY);
         return job;
      }
      op->payload = p;
      op->payloadFree = FreeVariablePayload;
      CastwellAsyncOp_StartAsyncOp(op);
      return job;
   }
   if (kind < 3 && !Connected(vm)) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_VM_NOT_RUNNING);
      return job;
   }
   CastwellAsyncOp *op =
      CastwellAsyncOp_AllocAsyncOp(TARN_COMMAND_READ_VARIABLE, CastwellAsyncOp_SendMsgToTQX,
                                   CastwellFinishReadValueAsyncOp, nullptr, vm, job);
   size_t length = strlen(name);
   uint8_t *body = op != nullptr && length < TARN_MSG_MAX_REQUEST
                      ? NewRequest(vm, op, length + 13)
                      : nullptr;
   if (body == nullptr) {
      TarnError err = length < TARN_MSG_MAX_REQUEST ? TARN_E_OUT_OF_MEMORY : TARN_E_INVALID_ARG;
      if (op != nullptr) {
         CastwellAsyncOp_FinishAsyncOp(err, op);
      } else {
         TarnJob_ReportResultFromOneVM(job, vmHandle, err);
      }
      return job;
   }
   Put32(body, (uint32_t)kind);
   Put32(body + 4, 0);
   Put32(body + 8, (uint32_t)length);
   memcpy(body + 12, name, length + 1);
   return HandOver(vm, op, kind);
}

TarnHandle TarnVM_WriteVariable(TarnHandle vmHandle, int32_t kind, const char *name,
                                const char *value, uint32_t options, TarnEventProc callback,
                                void *clientData)
{
   static const char *fn = "TarnVM_WriteVariable";
   TarnHandle job = NewJob(callback, clientData, fn);
   if (job == 0) {
      return 0;
   }
   if (!ValidName(name) || value == nullptr || kind < 1 || kind > 5 ||
       strchr(name, '=') != nullptr) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_INVALID_ARG);
      return job;
   }
   if (!TarnMsg_IsValidString(name) || !TarnMsg_IsValidString(value)) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_INVALID_UTF8_STRING);
      return job;
   }
   CastwellHandleState *s = nullptr;
   CastwellVM *vm = VmOf(vmHandle, &s);
   if (vm == nullptr) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_INVALID_ARG);
      return job;
   }
   int32_t hostType = 0;
   TarnError err = CastwellVMGetDetectedHostTypeOfVm(vm, &hostType);
   if (err != TARN_OK) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, err);
      return job;
   }
   if (kind == 2 && hostType != 3 && hostType != 4 && (options & kAnyHostOption) == 0) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_NOT_SUPPORTED);
      return job;
   }
   HeldLock lock(s);
   if (kind == 5) {
      CastwellAsyncOp *op =
         CastwellAsyncOp_AllocAsyncOp(TARN_COMMAND_WRITE_VARIABLE, CastwellExecuteWriteVariable,
                                      CastwellAsyncOp_GenericCompletion, nullptr, vm, job);
      auto *p = op != nullptr ? new (std::nothrow) VariablePayload{name, value} : nullptr;
      if (p == nullptr) {
         return CastwellVMFailOutOfMemory(op, job, vmHandle);
      }
      op->payload = p;
      op->payloadFree = FreeVariablePayload;
      CastwellAsyncOp_StartAsyncOp(op);
      return job;
   }
   if (kind < 3 && !Connected(vm)) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_VM_NOT_RUNNING);
      return job;
   }
   size_t nameLength = strlen(name);
   size_t valueLength = strlen(value);
   bool fits = nameLength + valueLength + 18 <= TARN_MSG_MAX_REQUEST;
   CastwellAsyncOp *op =
      CastwellAsyncOp_AllocAsyncOp(TARN_COMMAND_WRITE_VARIABLE, CastwellAsyncOp_SendViaBackend,
                                   CastwellAsyncOp_GenericCompletion, nullptr, vm, job);
   uint8_t *body = op != nullptr && fits ? NewRequest(vm, op, nameLength + valueLength + 18)
                                         : nullptr;
   if (body == nullptr) {
      err = fits ? TARN_E_OUT_OF_MEMORY : TARN_E_INVALID_ARG;
      if (op != nullptr) {
         CastwellAsyncOp_FinishAsyncOp(err, op);
      } else {
         TarnJob_ReportResultFromOneVM(job, vmHandle, err);
      }
      return job;
   }
   Put32(body, (uint32_t)kind);
   Put32(body + 4, options);
   Put32(body + 8, (uint32_t)nameLength);
   Put32(body + 12, (uint32_t)valueLength);
   memcpy(body + 16, name, nameLength + 1);
   memcpy(body + 17 + nameLength, value, valueLength + 1);
   return HandOver(vm, op, kind);
}

}  // extern "C"

namespace castwellvm {

std::vector<uint8_t> Reply(CastwellAsyncOp *op)
{
   uint8_t *bytes = nullptr;
   size_t length = 0;
   std::vector<uint8_t> out;
   if (op->vm != nullptr &&
       CastwellVMCopyCurrentReply(static_cast<CastwellVM *>(op->vm), &bytes, &length)) {
      out.assign(bytes, bytes + length);
      free(bytes);
   }
   return out;
}

CastwellVM *VmOf(TarnHandle handle, CastwellHandleState **state)
{
   void *object = nullptr;
   CastwellHandleState *s = CastwellSDKGetHandleState(handle, TARN_HANDLETYPE_VM, &object);
   *state = s;
   return s != nullptr ? static_cast<CastwellVM *>(object) : nullptr;
}

}  // namespace castwellvm
