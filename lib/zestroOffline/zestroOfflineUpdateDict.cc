/*
 * Refreshing a handle whose configuration was not loaded from its file (a
 * handle of a running VM) from the VM's own configuration entries.
 */
#include <stdlib.h>

#include "log/log.h"
#include "dictionary/dictionary.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOffline/zestroOfflineInt.h"

extern "C" void ZestroOffline_UpdateDict(ZestroOffline *handle,
                                         const ConfigParamsFieldsShared *fields)
{
   static const char fn[] = "ZestroOffline_UpdateDict";
   if (handle == NULL) {
      Log("%s: no client provided\n", fn);
      return;
   }
   if (fields == NULL || fields->valuesCount == 0) {
      Log("%s: cache not updated (fields is NULL or empty)\n", fn);
      return;
   }
   ZestroOfflineLockGuard guard(handle);
   /* A configuration read from its file is the truth; the VM's copy only
    * stands in where there is none. */
   if (handle->fileLoaded || handle->dict == NULL) {
      return;
   }
   DictionaryClearEntries(handle->dict);
   for (uint64_t i = 0; i < fields->valuesCount; i++) {
      const ConfigParams_Entry &e = fields->values[i];
      if (e.name != NULL) {
         Dictionary_SetRaw(handle->dict, e.value != NULL ? e.value : "", "%s", e.name);
      }
   }
}
