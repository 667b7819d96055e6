/*
 * The host services' key handling of a VM: the follow callback of every
 * key-locator state they make, and the VM's key-locator cache kept in its
 * subtree ("keyLocatorCache", flags 0: never sent to a peer; the text is a
 * secret and is never logged).
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "crypto/crypto.h"
#include "keySafe/keySafe.h"
#include "disklib/encrypt/diskLibEncrypt.h"
#include "keyLocator/keyLocator.h"
#include "keyLocator/keyLocatorCache.h"
#include "log/log.h"
#include "util/util.h"
#include "obfuskey/obfusKey.h"
#include "msg/msg.h"
#include "vmencryptor/vmencryptor.h"
#include "vmhostsvcs/vmhsInt.h"

namespace {

const char kFn[] = "VMHSKeyLocatorCallback";

/* The follow data a caller may hand the callback. */
struct FollowData {
   const char *cfgPath;
   const char *failureReason;
};

bool ObfuscationKey(FollowData *follow, uint8_t **keyData, size_t *keyLength)
{
   if (follow == nullptr || follow->cfgPath == nullptr) {
      // The states made here carry no configuration path to look beside.
      Warning("%s: Failed to get obfuscation key: %s\n", kFn, "no configuration path");
      return false;
   }
   char *policy = Util_SiblingPath(follow->cfgPath, nullptr, "tqpl");
   CryptoKey *key = policy != nullptr ? ObfusKey_Get(policy) : nullptr;
   free(policy);
   KeyLocator *locator = nullptr;
   char *text = nullptr;
   bool ok = key != nullptr && KeyLocator_CreateRawKey(key, &locator) == 0 &&
             KeyLocator_Export(locator, &text) == 0;
   KeyLocator_Destroy(locator);
   CryptoKey_Free(key);
   if (!ok) {
      const char *posted = Msg_GetMessagesAndReset();
      Warning("%s: Failed to get obfuscation key: %s\n", kFn, posted != nullptr ? posted : "");
      follow->failureReason = "role";
      Crypto_FreeSecretString(text);
      return false;
   }
   *keyLength = strlen(text);
   *keyData = reinterpret_cast<uint8_t *>(text);
   return true;
}

}  // namespace

extern "C" {

bool VMHSKeyLocatorCallback(KeyLocatorState *, void *followData, KeyLocator *locator,
                            uint8_t **keyData, size_t *keyLength, void *)
{
   FollowData *follow = static_cast<FollowData *>(followData);
   if (follow != nullptr) {
      follow->failureReason = nullptr;
   }
   switch (KeyLocator_GetType(locator)) {
   case KEYLOCATOR_TYPE_PASSPHRASE:
      Log("%s: Old password keyLocator encountered.\n", kFn);
      return false;
   case KEYLOCATOR_TYPE_LDAP:
      Log("%s: Old LDAP keyLocator encountered.\n", kFn);
      return false;
   case KEYLOCATOR_TYPE_SCRIPT:
      Log("%s: Old script keyLocator encountered.\n", kFn);
      return true;
   case KEYLOCATOR_TYPE_ROLE: {
      int32_t role = KeyLocator_RoleGet(locator);
      if (role == 0) {
         return ObfuscationKey(follow, keyData, keyLength);
      }
      if (role == 3) {
         Log("%s: Corvian \"server\" keyLocator encountered.\n", kFn);
      } else {
         Log("%s: Unsupported role %d seen\n", kFn, role);
      }
      return false;
   }
   default:
      Log("%s: Unsupported key type %d seen\n", kFn, (int)KeyLocator_GetType(locator));
      return false;
   }
}

int VMHSSaveKeyLocatorCache(VmdbCtx *ctx, VMHSManagedVM *vm)
{
   char *text = nullptr;
   size_t length = 0;
   if (KeyLocatorState_ExportCache(vm->klState, &text, &length) != 0) {
      return VMDB_E_FAIL;
   }
   std::string node = std::string(vm->vmPath) + "keyLocatorCache";
   int ret = Vmdb_Set(ctx, node.c_str(), text);
   int saved = errno;
   Crypto_FreeSecret(text, length + 1);
   errno = saved;
   return ret;
}

int VMHSLoadKeyLocatorState(VmdbCtx *ctx, const char *vmPath, KeyLocatorState **state)
{
   *state = nullptr;
   KeyLocatorState *s = nullptr;
   if (!KeyLocatorState_Create(VMHSKeyLocatorCallback, nullptr, &s)) {
      return VMDB_E_NOMEM;
   }
   KeyLocatorState_EnableCache(s);
   vmhs::SavedPath guard(ctx);
   char *text = nullptr;
   int ret = Vmdb_SetCurrentPath(ctx, vmPath);
   if (ret >= 0) {
      ret = Vmdb_AllocGet(ctx, nullptr, "keyLocatorCache", &text);
   }
   if (ret < 0) {
      KeyLocatorState_Destroy(s);
      return ret;
   }
   if (text != nullptr && text[0] != '\0' &&
       KeyLocatorState_ImportCache(s, text, strlen(text)) != 0) {
      ret = VMDB_E_FAIL;
   }
   if (text != nullptr) {
      int saved = errno;
      Crypto_FreeSecretString(text);
      errno = saved;
   }
   if (ret < 0) {
      KeyLocatorState_Destroy(s);
      return ret;
   }
   *state = s;
   return 0;
}

int VMHSGetDataFileKey(VmdbCtx *ctx, const char *vmPath, CryptoKey **key,
                       KeySafeUserRing **ring)
{
   if (key == nullptr && ring == nullptr) {
      return VMDB_E_FAIL;
   }
   if (key != nullptr) {
      *key = nullptr;
   }
   if (ring != nullptr) {
      *ring = nullptr;
   }
   vmhs::SavedPath guard(ctx);
   vmhs::SecretText text;
   int ret = Vmdb_SetCurrentPath(ctx, vmPath);
   if (ret >= 0) {
      ret = Vmdb_AllocGet(ctx, nullptr, "tqx/cfgState/val/dataFileKey", &text.text);
   }
   if (ret < 0 || text.text == nullptr || text.text[0] == '\0') {
      Log("%s: Could not get the dataFileKey from VMDB\n", "VMHSGetDataFileKey");
      return ret < 0 ? ret : 0;
   }
   CryptoKey *k = nullptr;
   if (CryptoKey_Import(text.text, strlen(text.text), nullptr, &k) != CRYPTO_ERROR_SUCCESS) {
      return VMDB_E_FAIL;
   }
   if (ring != nullptr) {
      KeySafeUserRing *r = nullptr;
      if (KeySafeUserRing_Create(&r) != 0 || KeySafeUserRing_AddKey(r, k) != 0) {
         KeySafeUserRing_Destroy(r);
         CryptoKey_Free(k);
         return VMDB_E_FAIL;
      }
      *ring = r;
   }
   if (key != nullptr) {
      *key = k;
   } else {
      CryptoKey_Free(k);
   }
   return 0;
}

int VMHSGetDataFileRings(VmdbCtx *ctx, const char *vmPath, KeySafeUserRing **parentRing,
                         KeySafeUserRing **combinedRing)
{
   if (parentRing != nullptr) {
      *parentRing = nullptr;
   }
   if (combinedRing != nullptr) {
      *combinedRing = nullptr;
   }
   KeySafeUserRing *own = nullptr;
   int ret = VMHSGetDataFileKey(ctx, vmPath, nullptr, &own);
   if (ret < 0) {
      return ret;
   }
   vmhs::SavedPath guard(ctx);
   vmhs::SecretText text;
   if ((ret = Vmdb_SetCurrentPath(ctx, vmPath)) >= 0) {
      ret = Vmdb_AllocGet(ctx, nullptr, "tqx/cfgState/val/parentDataFileKeys", &text.text);
   }
   if (ret < 0) {
      KeySafeUserRing_Destroy(own);
      return ret;
   }
   KeySafeUserRing *parents = nullptr;
   KeySafeUserRing *combined = own;
   if (text.text != nullptr && text.text[0] != '\0') {
      bool ok = KeySafeUserRing_Import(text.text, strlen(text.text), &parents) == 0;
      if (ok && own != nullptr) {
         ok = KeySafeUserRing_Append(own, parents) == 0;
      } else if (ok) {
         ok = KeySafeUserRing_Clone(parents, &combined) == 0;
      }
      if (!ok) {
         KeySafeUserRing_Destroy(parents);
         if (combined != own) {
            KeySafeUserRing_Destroy(combined);
         }
         KeySafeUserRing_Destroy(own);
         return VMDB_E_FAIL;
      }
   }
   if (parentRing != nullptr) {
      *parentRing = parents;
   } else {
      KeySafeUserRing_Destroy(parents);
   }
   if (combinedRing != nullptr) {
      *combinedRing = combined;
   } else {
      KeySafeUserRing_Destroy(combined);
   }
   return 0;
}

int VMHSGetVMDiskKeys(VmdbCtx *ctx, const char *vmPath, bool *encrypted, bool *hasKey,
                      DiskLibKeyRing **diskRing, CryptoKey **dataFileKey,
                      KeySafeUserRing **userRing)
{
   *encrypted = false;
   *hasKey = false;
   *diskRing = nullptr;
   *dataFileKey = nullptr;
   *userRing = nullptr;
   char *state = nullptr;
   int ret;
   {
      vmhs::SavedPath guard(ctx);
      if ((ret = Vmdb_SetCurrentPath(ctx, vmPath)) >= 0) {
         ret = Vmdb_AllocGet(ctx, nullptr, "tqx/cfgState/val/cryptoState", &state);
      }
   }
   if (ret < 0 || state == nullptr) {
      free(state);
      return ret < 0 ? ret : 0;
   }
   bool isEncrypted = VMEncryptor_IsEncryptedState(state);
   free(state);
   CryptoKey *key = nullptr;
   KeySafeUserRing *ring = nullptr;
   if ((ret = VMHSGetDataFileKey(ctx, vmPath, &key, &ring)) < 0) {
      return ret;
   }
   DiskLibKeyRing *disk = nullptr;
   if (isEncrypted || key != nullptr) {
      disk = DiskLibKeyRingNew(1);
      if (disk == nullptr) {
         CryptoKey_Free(key);
         KeySafeUserRing_Destroy(ring);
         return VMDB_E_NOMEM;
      }
      DiskLibKeyRingSetUserRing(disk, ring);
   }
   *encrypted = isEncrypted;
   *hasKey = key != nullptr;
   *diskRing = disk;
   *dataFileKey = key;
   *userRing = ring;
   return 0;
}

}  // extern "C"
