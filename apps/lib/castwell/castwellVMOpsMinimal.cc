/*
 * Operations the configuration changes call that are not built yet: the
 * hardware upgrade through the VM process and writing a VM variable
 * complete their jobs with TARN_E_NOT_SUPPORTED; the configuration lock
 * cannot be taken from a graphical program (none answers such a request
 * here).
 */
#include "castwell/castwellVMOps.h"

#include "castwell/tarnProperties.h"
#include "castwellMsg/tarnTables.h"
#include "log/log.h"
#include "vmdb/vmdb.h"

namespace {

TarnHandle NotSupported(TarnHandle vmHandle, TarnEventProc callback, void *clientData,
                        const char *what)
{
   TarnHandle job = TarnJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      return 0;
   }
   TarnJob_ReportResultFromOneVM(job, vmHandle,
                                 TARN_LOG_ERROR(TARN_E_NOT_SUPPORTED, "%s is not built", what));
   return job;
}

}  // namespace

extern "C" {

TarnHandle TarnVMUpgradeVirtualHardware(TarnHandle vmHandle, int32_t, uint32_t,
                                        TarnEventProc callback, void *clientData)
{
   return NotSupported(vmHandle, callback, clientData, "upgrading the virtual hardware");
}

TarnHandle TarnVM_WriteVariable(TarnHandle vmHandle, int32_t, const char *, const char *,
                                uint32_t, TarnEventProc callback, void *clientData)
{
   return NotSupported(vmHandle, callback, clientData, "writing a VM variable");
}

void *CastwellTakeConfigLockFromGUI(CastwellAsyncOp *)
{
   Log("%s: no graphical program to release the configuration's lock.\n",
       "CastwellTakeConfigLockFromGUI");
   return nullptr;
}

TarnError CastwellGiveConfigLockBackToGUI(CastwellAsyncOp *, void *lock)
{
   return lock == nullptr ? (TarnError)TARN_OK : (TarnError)TARN_E_INVALID_ARG;
}

}  // extern "C"
