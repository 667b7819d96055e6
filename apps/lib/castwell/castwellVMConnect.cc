/*
 * The automation connection to a VM process (see castwellVM.h).
 */
#include "castwell/castwellVM.h"

extern "C" {

TarnError TarnVM_InitVMGlobalState(void)
{
   return TARN_OK;
}

TarnError TarnVM_AsyncOpenMessagePipeToVM(CastwellVM *vm, bool openingVM, bool)
{
   /* Not connected: a VM that is not running opens fine. */
   if (vm != nullptr && openingVM) {
      CastwellVMFinishOpen(vm, TARN_OK);
   }
   return TARN_OK;
}

TarnError TarnVMUpdatePropertyCache(CastwellVM *, const char *, size_t)
{
   return TARN_E_NOT_SUPPORTED;
}

void TarnVMMarkAndReportAsPoweredOn(CastwellVM *) {}
void TarnVMUpdatePausedState(CastwellVM *, bool) {}
void TarnVMOnTqxInitFinished(CastwellVM *) {}
void CastwellVMFinishConnectingToTQX(CastwellVM *) {}
void TarnVMSetConnectResultAndFinish(CastwellVM *, TarnError) {}
void TarnVMCloseAutomationSocket(CastwellVM *) {}
void CastwellOnSocketError(int, struct AsyncSocket *, void *) {}
void CastwellVMOnAsyncSocketOpened(void *) {}

}  // extern "C"
