/*
 * Operations the configuration changes call that are not built yet: the
 * configuration lock cannot be taken from a graphical program (none answers
 * such a request here); a VM of configuration version 7 or older is not
 * deleted through the tree.
 */
#include "castwell/castwellVMOps.h"

#include "castwell/tarnProperties.h"
#include "castwellMsg/tarnTables.h"
#include "log/log.h"
#include "vmdb/vmdb.h"

extern "C" {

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
