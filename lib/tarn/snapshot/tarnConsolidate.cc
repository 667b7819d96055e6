/*
 * Disk consolidation of a VM handle (tarnConsolidate.h).
 *
 * The public call only checks and queues under the VM's handle-state
 * lock.  A VM with an automation connection is running: its process holds
 * the disks open, so the request goes to it.  Otherwise the worker thread
 * runs the snapshot library's consolidation on the configuration and the
 * VM is reloaded from its file, whose disk names the combine may have
 * changed.
 */
#include "tarn/snapshot/tarnConsolidate.h"

#include <stdlib.h>
#include <string.h>

#include "tarn/handles/tarnHandle.h"
#include "tarn/vm/tarnVM.h"
#include "tarn/vm/tarnVMOpen.h"
#include "tarn/vm/tarnVMOps.h"
#include "tarn/tarnProperties.h"
#include "tarn/handles/tarnTranslate.h"
#include "tarnMsg/tarnMsg.h"
#include "tarnMsg/tarnTables.h"
#include "log/log.h"
#include "snapshot/snapshot.h"

namespace {

CastwellVM *VmOfHandle(TarnHandle handle, CastwellHandleState **state)
{
   void *object = nullptr;
   CastwellHandleState *s = CastwellSDKGetHandleState(handle, TARN_HANDLETYPE_VM, &object);
   if (state != nullptr) {
      *state = s;
   }
   return s != nullptr ? static_cast<CastwellVM *>(object) : nullptr;
}

bool HasSocket(const CastwellVM *vm)
{
   return vm->liveState != nullptr && vm->liveState->connection.socket != nullptr;
}

/* The running VM's request: the options word and a zero word, flagged as
 * one that may run long. */
TarnError BuildRunningRequest(CastwellAsyncOp *op, CastwellVM *vm, uint32_t options)
{
   CastwellVMLiveState *live = vm->liveState;
   TarnMsgRequest *req = TarnMsg_AllocRequest(TARN_MSG_HEADER_SIZE + 8, op->opCode, op->cookie,
                                              (uint32_t)live->requestCredentialType,
                                              live->requestCredentials);
   if (req == nullptr) {
      return TARN_E_OUT_OF_MEMORY;
   }
   req->requestFlags |= TARN_REQUEST_FLAG_LONG_RUNNING;
   uint8_t *bytes = reinterpret_cast<uint8_t *>(req);
   uint32_t zero = 0;
   memcpy(bytes + TARN_MSG_HEADER_SIZE, &options, sizeof options);
   memcpy(bytes + TARN_MSG_HEADER_SIZE + 4, &zero, sizeof zero);
   free(op->requestMsg);
   op->requestMsg = bytes;
   op->requestLength = req->common.totalLength;
   return TARN_OK;
}

}  // namespace

extern "C" {

TarnHandle TarnVM_ConsolidateDisks(TarnHandle vmHandle, uint32_t options, TarnEventProc callback,
                                   void *clientData)
{
   static const char fn[] = "TarnVM_ConsolidateDisks";
   TarnHandle job = TarnJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, "%s", fn);
      return 0;
   }
   CastwellHandleState *s = nullptr;
   CastwellVM *vm = VmOfHandle(vmHandle, &s);
   if (vm == nullptr) {
      TarnJob_ReportResultFromOneVM(job, 0, TARN_E_INVALID_ARG);
      return job;
   }
   CastwellAsyncOp *op = nullptr;
   TarnError err = TARN_OK;
   {
      CastwellHeldLock lock(s);
      if (HasSocket(vm)) {
         op = CastwellAsyncOp_AllocAsyncOp(TARN_COMMAND_CONSOLIDATE_RUNNING_VM_SNAPSHOT,
                                           CastwellAsyncOp_SendViaBackend,
                                           CastwellAsyncOp_GenericCompletion, nullptr, vm, job);
         if (op != nullptr) {
            err = BuildRunningRequest(op, vm, options);
         }
      } else {
         op = CastwellAsyncOp_AllocAsyncOp(TARN_COMMAND_CONSOLIDATE_SNAPSHOTS,
                                           CastwellExecuteConsolidateSnapshot,
                                           CastwellAsyncOp_GenericCompletion, nullptr, vm, job);
      }
   }
   if (op == nullptr) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_OUT_OF_MEMORY);
      return job;
   }
   if (err != TARN_OK) {
      CastwellAsyncOp_FinishAsyncOp(err, op);
      return job;
   }
   CastwellAsyncOp_StartAsyncOp(op);
   return job;
}

void CastwellExecuteConsolidateSnapshot(CastwellAsyncOp *op)
{
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   CastwellHandleState *s = vm != nullptr ? CastwellVMHandleState(vm) : nullptr;
   if (s == nullptr || vm->path == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_INVALID_ARG, op);
      return;
   }
   /* A back end with its own offline consolidation does it instead. */
   if (void *slot = s->ops != nullptr ? reinterpret_cast<void *const *>(s->ops)[55] : nullptr) {
      CastwellAsyncOpStartFn backend = nullptr;
      memcpy(&backend, &slot, sizeof backend);
      backend(op);
      return;
   }
   SnapshotError se =
      Snapshot_Consolidate(vm->path, nullptr, vm->keyRing, nullptr, nullptr, nullptr);
   if (se.code != SNAPSHOT_SUCCESS) {
      TarnError err = Tarn_TranslateSnapshotError((int)se.code, (int)se.subError);
      TarnJob_AddStringErrorContext(op->jobHandle, TARN_PROPERTY_JOB_RESULT_ERROR_FILENAME,
                                    vm->path);
      CastwellAsyncOp_FinishAsyncOp(err, op);
      return;
   }
   /* The combine may have renamed the VM's disks. */
   CastwellAsyncOp_FinishAsyncOp(TarnVM_ReloadState(s, nullptr), op);
}

}  // extern "C"
