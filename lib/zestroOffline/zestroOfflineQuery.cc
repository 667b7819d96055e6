/*
 * The part of the offline queries ZestroOffline_Query<Object> that is not
 * shared with the method calls, and the one function that frees any field
 * record.
 *
 * A query reports a missing handle or a missing implementation (never both),
 * runs the object's query implementation under the handle's lock, and calls
 * its callback exactly once, after the lock is released.  The record is
 * allocated and freed by the generated entry point (zestroOfflineCallInt.h);
 * its first member is always its destroy function.
 */
#include "zestroOffline/zestroOfflineCallInt.h"

ZestroOfflineQueryCall::ZestroOfflineQueryCall(ZestroOffline *handle,
                                               ZestroCompletionCb callback,
                                               void *clientData, bool implemented)
   : ZestroOfflineSequence(handle, callback, clientData)
{
   if (handle_ == nullptr) {
      Zestro_ErrorNullClient(&result_);
   } else if (!implemented) {
      Zestro_ErrorNotImplemented(&result_);
   }
}

bool
ZestroOfflineQueryCall::Enter()
{
   if (!Succeeded()) {
      return false;
   }
   Lock();
   return true;
}

extern "C" void
ZestroFields_Free(void *record)
{
   if (record == nullptr) {
      return;
   }
   ZestroFieldsDestroyFn destroy = *static_cast<ZestroFieldsDestroyFn *>(record);
   destroy(record);
}
