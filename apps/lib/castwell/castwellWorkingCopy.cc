/*
 * Marking handles as working copies (castwellWorkingCopy.h).
 */
#include "castwell/castwellWorkingCopy.h"
#include "castwellMsg/tarnTables.h"
#include "log/log.h"

extern "C" {

// Ties a copy's handle state to its original by setting the links and flags under both locks, and
// tells whether a handle is such a copy. The original is locked before the copy and unlocked after
// it; another order could deadlock with a second caller.
TarnError TQXI_MarkHandleAsWorkingCopy(TarnHandle original, TarnHandle copy, uint32_t options)
{
   Log("%s. originalHandleId = %d, workingCopyHandleId = %d\n", "TQXI_MarkHandleAsWorkingCopy",
       (int)original, (int)copy);
   CastwellHandleState *c = CastwellSDKGetHandleState(copy, 0, nullptr);
   if (c == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   // With no original there is only the copy to lock, and its original link is not touched.
   if (original == 0) {
      CastwellSDKLockHandleState(c);
      c->wcOptions = options;
      c->isWorkingCopy = 1;
      c->changeState = 1;
      CastwellSDKUnlockHandleState(c);
      return TARN_OK;
   }
   CastwellHandleState *o = CastwellSDKGetHandleState(original, 0, nullptr);
   if (o == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   TarnError err = TARN_OK;
   CastwellSDKLockHandleState(o);
   CastwellSDKLockHandleState(c);
   // Only copies with options 0 take the original's single workingCopy place. A second one is
   // refused, while copies with other options can exist beside it.
   if (options == 0 && o->workingCopy != nullptr) {
      err = TARN_E_WORKING_COPY_EXISTS;
   } else {
      c->original = o;
      c->isWorkingCopy = 1;
      c->changeState = 1;
      c->wcOptions = options;
      if (options == 0) {
         o->workingCopy = c;
      }
   }
   CastwellSDKUnlockHandleState(c);
   CastwellSDKUnlockHandleState(o);
   return err;
}

// An unknown handle gives false, the same as a handle that is no copy.
bool CastwellIsWorkingCopy(TarnHandle handle)
{
   CastwellHandleState *s = CastwellSDKGetHandleState(handle, 0, nullptr);
   return s != nullptr && s->isWorkingCopy != 0;
}

} // extern "C"
