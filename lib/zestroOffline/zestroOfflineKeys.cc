/*
 * The key material of a loaded handle: the key-server locator of its
 * configuration, resealing for a key-server key, installing a ring and key
 * cache after the configuration was re-encrypted elsewhere, and copies of
 * the ring and of the configuration with its keys.
 */
#include "zestroOffline/zestroOfflineInt.h"

#include <stdlib.h>
#include <string.h>

#include "keySafe/keySafe.h"
#include "keyLocator/keyLocatorCache.h"
#include "log/log.h"
#include "core/safeAlloc.h"
#include "snapshot/snapshot.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "zestroOffline/zestroCrypto.h"

extern "C" {

bool ZestroOfflineFindFQIDLocator(Dictionary *dict, char **serverId, char **keyId)
{
   if (serverId != NULL) {
      *serverId = NULL;
   }
   if (keyId != NULL) {
      *keyId = NULL;
   }
   if (!Dictionary_IsEncrypted(dict)) {
      return true;
   }
   KeySafe *safe = NULL;
   if (!Dictionary_CloneKeySafe(dict, &safe)) {
      return false;
   }
   KeyLocator *list = KeySafe_GetLocator(safe);
   bool found = false;
   for (KeyLocator *pair = KeyLocator_ListFirst(list); pair != NULL && !found;
        pair = KeyLocator_ListNext(list, pair)) {
      KeyLocator *inner = KeyLocator_PairGetLocator(pair);
      if (KeyLocator_GetType(inner) != KEYLOCATOR_TYPE_FQID) {
         continue;
      }
      if (serverId != NULL) {
         *serverId = Util_SafeStrdup(KeyLocator_FQIDGetServerId(inner));
      }
      if (keyId != NULL) {
         *keyId = Util_SafeStrdup(KeyLocator_FQIDGetKeyId(inner));
      }
      found = true;
   }
   KeySafe_Destroy(safe);
   return found;
}

bool ZestroOffline_UpdateDictFQID(ZestroOffline *handle, const char *serverId,
                                  const char *keyId, MsgList **messages)
{
   ZestroOfflineLockGuard guard(handle);
   Dictionary *dict = handle->dict;
   if (!Dictionary_IsEncrypted(dict)) {
      return false;
   }
   if (!ZestroOfflineFindFQIDLocator(dict, NULL, NULL)) {
      Warning("%s: Dictionary is not sealed with an FQID locator.\n",
              "ZestroOffline_UpdateDictFQID");
      return false;
   }
   KeySafeUserRing *ring = NULL;
   if (!Zestro_CreateFQIDUserRing(serverId, keyId, messages, &ring)) {
      return false;
   }
   bool ok = Dictionary_Rekey(dict, ring);
   KeySafeUserRing_Destroy(ring);
   if (!ok) {
      MsgList_Append(messages, MSGID(zestro.enc.opFailed) "The encryption operation failed.");
      return false;
   }
   Snapshot_ConfigPlaceKeys(dict);
   return true;
}

bool ZestroOfflineSetKeyState(ZestroOffline *handle, KeySafeUserRing *ring,
                              KeyLocatorState *state, MsgList **messages)
{
   static const char fn[] = "ZestroOfflineSetKeyState";
   char *cache = NULL;
   size_t cacheLength = 0;
   KeySafeUserRing *copy = NULL;
   KeyLocatorError klErr = KeyLocatorState_ExportCache(state, &cache, &cacheLength);
   KeySafeError ksErr = KEYSAFE_ERROR_SUCCESS;
   bool ok = false;
   if (klErr != KEYLOCATOR_ERROR_SUCCESS) {
      Log("%s: klState export failed: %s\n", fn, KeyLocator_Err2String(klErr));
   } else if ((ksErr = KeySafeUserRing_Clone(ring, &copy)) != KEYSAFE_ERROR_SUCCESS) {
      Log("%s: userRing clone failed: %s\n", fn, KeySafe_Err2String(ksErr));
   } else if ((klErr = KeyLocatorState_ImportCache(handle->keyLocatorState, cache,
                                                   cacheLength)) != KEYLOCATOR_ERROR_SUCCESS) {
      Log("%s: klState import failed: %s\n", fn, KeyLocator_Err2String(klErr));
      KeySafeUserRing_Destroy(copy);
   } else {
      ZestroOfflineRingFree(handle->userRing);
      handle->userRing = copy;
      ZestroOfflineLockGuard guard(handle);
      ok = ZestroOfflineReload(handle, messages);
   }
   Crypto_FreeSecret(cache, cacheLength);
   if (!ok) {
      MsgList_Append(messages, MSGID(zestro.offline.rekeyFailure)
                     "Failed to update cryptographic information for %s.",
                     handle->path != NULL ? handle->path : "");
   }
   return ok;
}

KeySafeError ZestroOffline_CloneKeySafeUserRing(ZestroOffline *handle, KeySafeUserRing **out)
{
   *out = NULL;
   ZestroOfflineLockGuard guard(handle);
   if (handle->userRing == NULL) {
      return KEYSAFE_ERROR_SUCCESS;
   }
   KeySafeError err = KeySafeUserRing_Clone(handle->userRing, out);
   if (err != KEYSAFE_ERROR_SUCCESS) {
      Log("%s: unable to clone user ring\n", "ZestroOffline_CloneKeySafeUserRing");
   }
   return err;
}

Dictionary *ZestroOffline_CopyDict(ZestroOffline *handle)
{
   ZestroOfflineLockGuard guard(handle);
   return Dictionary_Copy(handle->dict, true);
}

}  // extern "C"
