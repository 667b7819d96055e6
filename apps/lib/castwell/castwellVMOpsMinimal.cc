/*
 * Operations the configuration changes call that are not built yet: the
 * hardware upgrade through the VM process
 * completes its job with TARN_E_NOT_SUPPORTED; the configuration lock
 * cannot be taken from a graphical program (none answers such a request
 * here); a VM of configuration version 7 or older is not deleted through
 * the tree.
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

int CastwellLegacyDeleteVMInVmdb(VmdbCtx *, const char *, int)
{
   Log("%s: deleting a VM of configuration version 7 or older is not built.\n",
       "CastwellLegacyDeleteVMInVmdb");
   return VMDB_E_NOTIMPL;
}

}  // extern "C"
