/*
 * A VM handle after its open: tied to its node in the tree database, its
 * power state, events from the VM process (see castwellVM.h).
 */
#include "castwell/castwellVM.h"

extern "C" {

// Keeps a VM's power state in its liveState, where it is loaded and stored as one value, and
// answers the calls around mounting with fixed results. A VM without a liveState reads as 0. The
// attach and mount calls check their arguments and nothing more.
int32_t CastwellVMGetPowerState(const CastwellVM *vm)
{
   return vm != nullptr && vm->liveState != nullptr ? vm->liveState->powerState.load() : 0;
}

void CastwellVMSetPowerState(CastwellVM *vm, int32_t state)
{
   // Without a liveState the new state is dropped silently, so a caller cannot tell from here that
   // it was stored.
   if (vm != nullptr && vm->liveState != nullptr) {
      vm->liveState->powerState.store(state);
   }
}

TarnError CastwellVMAttachVmdbPath(CastwellHandleState *handleState, CastwellVM *vm,
                                   const char *)
{
   return handleState == nullptr || vm == nullptr ? TARN_E_INVALID_ARG : TARN_OK;
}

TarnError CastwellVMFinishVMDBMount(CastwellHandleState *handleState, CastwellVM *vm,
                                    bool *asyncStarted)
{
   // Tells the caller that no asynchronous step is under way and the returned result is final.
   if (asyncStarted != nullptr) {
      *asyncStarted = false;
   }
   return handleState == nullptr || vm == nullptr ? TARN_E_INVALID_ARG : TARN_OK;
}

// The refusal arrives through the job and its callback; a return of 0 means that no job could be
// created.
TarnHandle TarnVM_UseVMDBMount(TarnHandle, const char *, TarnEventProc callbackProc,
                               void *clientData)
{
   TarnHandle job = TarnJob_CreateJobWithCallback(callbackProc, clientData);
   if (job != 0) {
      TarnJob_ReportResultFromOneVM(job, 0, TARN_E_NOT_SUPPORTED);
   }
   return job;
}

TarnError TarnVM_ReadVMPowerState(CastwellVM *)
{
   return TARN_OK;
}

TarnError TarnVMResetToolState(CastwellVM *)
{
   return TARN_OK;
}

void TarnVM_UpdatePowerStateAfterPowerOP(CastwellVM *, int32_t, const uint8_t *,
                                         bool *closeSocket)
{
   // The caller's socket stays open; the flag is written so that it does not keep an unset value.
   if (closeSocket != nullptr) {
      *closeSocket = false;
   }
}

void TarnVMProcessTQXEvent(CastwellVM *) {}
void CastwellVMCopyToolsProperties(CastwellVM *) {}
void CastwellVMRemovedCallback(void *, void *) {}
void CastwellVMMountStateChangeCallback(void *, void *) {}
void CastwellVMCfgStateDeviceChangeCallback(void *, void *) {}
void CastwellVMHotAddMemoryCallback(void *, void *) {}
void CastwellVMBackLinkSaved(TarnHandle, int, TarnHandle, void *) {}

}  // extern "C"
