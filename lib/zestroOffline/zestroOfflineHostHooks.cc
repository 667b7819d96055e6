/*
 * The host services' hooks of an offline handle.  They live in the
 * handle's platform record, so the handle's state changes, reloads and key
 * look-ups reach the managed-VM record that owns it; clearing the record
 * word silences all of them (the platform hooks act only while it is set).
 */
#include "zestroOffline/zestroOffline.h"
#include "zestroOffline/zestroOfflineInt.h"

extern "C" {

void ZestroOffline_SetHostHooks(ZestroOffline *handle, const ZestroOfflineHostHooks *hooks)
{
   if (handle == NULL) {
      return;
   }
   ZestroOfflineLockGuard guard(handle);
   ZestroOfflinePlatform p{};
   if (hooks != NULL) {
      p.clientData = hooks->vmRecord;
      p.flag = hooks->manageFlagsNotNegative;
      p.stateCallback = hooks->mountStateCallback;
      p.postWriteHook = hooks->reloadCallback;
      p.keyLocatorCallback = hooks->keyLocatorCallback;
   }
   handle->platform = p;
}

void *ZestroOffline_GetHostHooksRecord(ZestroOffline *handle)
{
   if (handle == NULL) {
      return NULL;
   }
   ZestroOfflineLockGuard guard(handle);
   return handle->platform.clientData;
}

void ZestroOffline_ClearHostHooksRecord(ZestroOffline *handle)
{
   if (handle == NULL) {
      return;
   }
   ZestroOfflineLockGuard guard(handle);
   handle->platform.clientData = NULL;
}

char *ZestroOffline_GetTqxBinaryPath(int32_t kind)
{
   return ZestroOfflineTqxBinaryPath(kind);
}

}  // extern "C"
