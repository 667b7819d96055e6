/*
 * Minimal stand-ins for the power operations, which are not built yet:
 * what a VM needs when its automation connection closes under it (the
 * power state, the tool state, event 5 and the end of its pending
 * operations).  The VM's state is not reloaded and its messages are not
 * cleared; the tree-database watch on the execution state does nothing.
 */
#include "castwell/castwellVM.h"

#include "log/log.h"

extern "C" {

// Turns the news that a VM has stopped into a new power state, an event and the end of its pending
// operations. TarnVMOnPowerOffOrSuspend derives the new bits from the old ones, stores them,
// resets the tool state and reports the event; unless the VM had already stopped, it then calls
// TarnFinishJobsOnPowerOff. Requests to start or stop a VM are answered with TARN_E_NOT_SUPPORTED,
// through a job, an operation or the return value.
void TarnVMOnPowerOffOrSuspend(CastwellVM *vm, int32_t newState)
{
   if (vm == nullptr || vm->liveState == nullptr) {
      return;
   }
   int32_t state = CastwellVMGetPowerState(vm);
   // Worked out from the state before the change. It is false only for a VM already off or
   // suspended and not powering on, so a second report of the same stop ends no operations, while
   // a power-on that breaks off still does.
   bool finishJobs = !((state & (TARN_POWERSTATE_POWERED_OFF | TARN_POWERSTATE_SUSPENDED)) != 0 &&
                       (state & TARN_POWERSTATE_POWERING_ON) == 0);
   // Off and suspended exclude each other: the opposite bit goes before newState is added.
   state &= newState == TARN_POWERSTATE_SUSPENDED ? ~TARN_POWERSTATE_POWERED_OFF
                                                  : ~TARN_POWERSTATE_SUSPENDED;
   state |= newState;
   state &= ~(TARN_POWERSTATE_POWERED_ON | TARN_POWERSTATE_CONNECTED | TARN_POWERSTATE_PAUSED |
              0x895 | TARN_POWERSTATE_QUESTION_PENDING | TARN_POWERSTATE_TOOLS_RUNNING);
   CastwellVMSetPowerState(vm, state);
   TarnVMResetToolState(vm);
   if (CastwellHandleState *s = CastwellVMHandleState(vm)) {
      TQXI_ReportEvent(s, TARN_EVENTTYPE_POWER_STATE, 0);
   }
   // Comes last, so that whoever is told about a finished operation already finds the new power
   // state.
   if (finishJobs) {
      TarnFinishJobsOnPowerOff(vm, TARN_OK);
   }
}

// The operation with code 0 gets TARN_E_FAIL whatever error says, because the VM stopped under it.
// Those with codes 1 and 3 get error, which is TARN_OK when the VM stopped as reported above.
void TarnFinishJobsOnPowerOff(CastwellVM *vm, TarnError error)
{
   if (CastwellAsyncOp *powerOn = CastwellAsyncOp_FindAsyncOpForVM(vm, 0)) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_FAIL, powerOn);
   }
   CastwellAsyncOp_FinishAllForStoppedVM(vm);
   for (int32_t opCode : {1, 3}) {
      // Ends only because a finished operation is no longer found by the next search.
      while (CastwellAsyncOp *op = CastwellAsyncOp_FindAsyncOpForVM(vm, opCode)) {
         // Set before finishing, since op is not to be touched afterwards.
         op->flags |= CASTWELL_ASYNCOP_VM_SEEN_OFF;
         CastwellAsyncOp_FinishAsyncOp(error, op);
      }
   }
}

void CastwellVMPowerStateChangeCallback(void *, void *) {}

}  // extern "C"

/* Declared so that callers build; filled in next. */
#include "castwell/castwellVMPower.h"

namespace {
// Gives the caller a real job that has already failed, so the error comes by the same way as any
// other result; 0 means the job could not be created.
TarnHandle NotYet(TarnEventProc callback, void *clientData)
{
   TarnHandle job = TarnJob_CreateJobWithCallback(callback, clientData);
   if (job != 0) {
      TarnJob_ReportResultFromOneVM(job, 0, TARN_E_NOT_SUPPORTED);
   }
   return job;
}
}  // namespace

extern "C" {
int32_t CastwellVMNormalizePowerOptions(int32_t options)
{
   return options;
}
TarnHandle TarnVM_PowerOn(TarnHandle, int32_t, TarnHandle, TarnEventProc cb, void *cd)
{
   return NotYet(cb, cd);
}
TarnHandle TarnVM_PowerOffEx(TarnHandle, int32_t, TarnHandle, TarnEventProc cb, void *cd)
{
   return NotYet(cb, cd);
}
TarnHandle TarnVM_PowerOff(TarnHandle, int32_t, TarnEventProc cb, void *cd)
{
   return NotYet(cb, cd);
}
TarnHandle TarnVM_Reset(TarnHandle, int32_t, TarnEventProc cb, void *cd)
{
   return NotYet(cb, cd);
}
TarnHandle TarnVM_Suspend(TarnHandle, int32_t, TarnEventProc cb, void *cd)
{
   return NotYet(cb, cd);
}
TarnHandle TarnVM_SuspendAndResume(TarnHandle, int32_t, TarnHandle, TarnEventProc cb, void *cd)
{
   return NotYet(cb, cd);
}
TarnError TarnVM_AttachUIEx(TarnHandle, int32_t, TarnHandle)
{
   return TARN_E_NOT_SUPPORTED;
}
TarnError TarnVM_AttachUI(TarnHandle)
{
   return TARN_E_NOT_SUPPORTED;
}
TarnError TarnVM_InsistIsPoweredOn(TarnHandle)
{
   return TARN_E_NOT_SUPPORTED;
}
void CastwellExecutePowerOnAsyncOp(CastwellAsyncOp *op)
{
   // Finished at once, so that whoever waits for the operation is not left hanging.
   CastwellAsyncOp_FinishAsyncOp(TARN_E_NOT_SUPPORTED, op);
}
void CastwellExecutePowerOpAsyncOp(CastwellAsyncOp *op)
{
   CastwellAsyncOp_FinishAsyncOp(TARN_E_NOT_SUPPORTED, op);
}
void CastwellFinishPowerOpAsyncOp(TarnError, CastwellAsyncOp *, TarnHandle) {}
TarnError CastwellVMPowerOnWithGUI(CastwellVM *)
{
   return TARN_E_NOT_SUPPORTED;
}
TarnError CastwellVMPowerOnWithVMDB(CastwellVM *)
{
   return TARN_E_NOT_SUPPORTED;
}
char *CastwellVMBuildGUIPathName(int32_t, int32_t *foundType)
{
   *foundType = 1;
   return nullptr;
}
void CastwellVMDBPowerOpCallback(void *, void *) {}
bool CastwellPowerOnCommandDone(const CastwellAsyncOp *)
{
   return false;
}
void TarnHALBRSuspendAndResume(CastwellAsyncOp *op)
{
   CastwellAsyncOp_FinishAsyncOp(TARN_E_NOT_SUPPORTED, op);
}
}  // extern "C"
