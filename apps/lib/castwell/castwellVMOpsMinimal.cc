/*
 * Operations the configuration changes call that are not built yet: the
 * configuration lock cannot be taken from a graphical program (none answers
 * such a request here).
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

}  // extern "C"
