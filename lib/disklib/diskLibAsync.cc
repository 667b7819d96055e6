// Asynchronous tokens and sector I/O of the extents.
#include "disklib/diskLibAsync.h"

#include <stdlib.h>

#include "disklib/diskLibInt.h"
#include "core/safeAlloc.h"

extern "C" {

// Tracks one asynchronous request as a byte count that its sub-requests pay down. Each sub-token
// remembers its share and its parent; completing it subtracts that share, and whichever call
// reaches zero runs the completion and may free the token. A failure is stored before the
// subtraction so that the final call sees it.
void DiskLibAsyncTokenDone(DiskLibAsyncToken *token, uint64_t bytes, DiskLibError error)
{
   if (DISKLIB_FAILED(error)) {
      __atomic_store_n(&token->error, error, __ATOMIC_SEQ_CST);
   }
   uint64_t left = __atomic_sub_fetch(&token->bytesRemaining, bytes, __ATOMIC_ACQ_REL);
   if (left != 0) {
      return;
   }
   // Read beforehand, because the completion may free the token itself.
   bool freeIt = token->freeWhenDone;
   if (token->completion != nullptr) {
      token->completion(token->clientData, __atomic_load_n(&token->error, __ATOMIC_SEQ_CST));
   }
   if (freeIt) {
      free(token);
   }
}

DiskLibAsyncSubToken *DiskLibAsyncTokenNew(DiskLibAsyncToken *token, uint64_t bytes)
{
   DiskLibAsyncToken *none = nullptr;
   if (__atomic_compare_exchange_n(&token->embeddedOwner, &none, token, false,
                                   __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      // The cast below needs embeddedValue and embeddedOwner to be laid out like a sub-token's
      // bytes and parent.
      token->embeddedValue = bytes;
      return reinterpret_cast<DiskLibAsyncSubToken *>(&token->embeddedValue);
   }
   DiskLibAsyncSubToken *sub =
      static_cast<DiskLibAsyncSubToken *>(Util_SafeMalloc(sizeof(DiskLibAsyncSubToken)));
   sub->bytes = bytes;
   sub->parent = token;
   return sub;
}

void DiskLibAsyncTokenComplete(void *subToken, uint32_t, uint64_t, ObjLibError objError)
{
   DiskLibAsyncSubToken *sub = static_cast<DiskLibAsyncSubToken *>(subToken);
   uint64_t bytes = sub->bytes;
   DiskLibAsyncToken *parent = sub->parent;
   if (subToken == &parent->embeddedValue) {
      // Cleared before the owner is released, or it could overwrite a new claimant's value. Both
      // precede the final call, which may free parent.
      parent->embeddedValue = 0;
      __atomic_store_n(&parent->embeddedOwner, nullptr, __ATOMIC_RELEASE);
   } else {
      free(sub);
   }
   /* Success, the usual answer, needs no conversion call. */
   DiskLibAsyncTokenDone(parent, bytes,
                         objError == OBJLIB_SUCCESS ? DiskLibError(DISKLIBERR_SUCCESS)
                                                    : DiskLib_MakeErrorFromObjLib(objError));
}

}  // extern "C"
