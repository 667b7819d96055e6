/*
 * VMEncryptor helpers over the configuration dictionary, key safes and user
 * key rings.
 */
#include "vmencryptor/vmencryptor.h"

#include <string.h>
#include <strings.h>

#include <initializer_list>

#include "disklib/diskLib.h"
#include "keyLocator/keyLocator.h"
#include "log/log.h"
#include "text/msgList.h"
#include "dictionaryCrypto/dictionaryCrypto.h"

namespace {

// Has the same id and text form as the table rows, so VMEncryptor_Err2String can strip it like the
// others.
const char kInvalid[] = "@&!*@*@(msg.vmencryptor.error-INVALID)Invalid VM encryptor error";

// KeyEntry picks from this by position: the current key's entry first, the old-new one second.
const char *const kKeyEntries[] = {"dataFileKey", "oldNewDataFileKey"};
const char kAncestorEntry[] = "ancestorDataFileKeys";
const char kCryptoStateEntry[] = "cryptoState";
// While this entry is defined the configuration counts as still locked; see SealedOnWrite.
const char kKeySafeEntry[] = "encryption.keySafe";

// Gives NULL for a number that names no key entry. Public functions that take such a number must
// check for it before using the name.
const char *KeyEntry(int which)
{
   return which == VMENCRYPTOR_DATA_FILE_KEY       ? kKeyEntries[0]
          : which == VMENCRYPTOR_OLD_NEW_DATA_FILE_KEY ? kKeyEntries[1]
                                                       : NULL;
}

/* Encrypted and unlocked: entries of the encrypted part are sealed on write. */
bool SealedOnWrite(Dictionary *config)
{
   return Dictionary_IsEncrypted(config) && !Dictionary_IsDefined(config, kKeySafeEntry);
}

/* Imports the key text of one entry; *key NULL when absent. */
VMEncryptorError ImportEntry(Dictionary *config, const char *entry, CryptoKey **key)
{
   *key = NULL;
   // The text is the caller's to release, and it holds the key in readable form.
   char *text = Dictionary_GetStringEncrypted(config, NULL, "%s", entry);
   if (text == NULL) {
      // An absent entry is a success with *key left NULL, so callers must look at the key as well
      // as at the result.
      return VMENCRYPTOR_SUCCESS;
   }
   CryptoError err = CryptoKey_Import(text, strlen(text), NULL, key);
   // Released before the result is checked, so the key text does not outlive this call on either
   // path.
   Crypto_FreeSecretString(text);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Log("VMEncryptor: %s does not hold a key: %s\n", entry, Crypto_Err2String(err));
      *key = NULL;
      return VMENCRYPTOR_CRYPTO;
   }
   return VMENCRYPTOR_SUCCESS;
}

/* Adds key to *ring, making the ring first. */
VMEncryptorError AddToRing(KeySafeUserRing **ring, CryptoKey *key)
{
   // If the ring is made but adding the key then fails, *ring stays set, so callers must destroy
   // it on error too.
   if (*ring == NULL && KeySafeUserRing_Create(ring) != KEYSAFE_ERROR_SUCCESS) {
      return VMENCRYPTOR_NOMEM;
   }
   return KeySafeUserRing_AddKey(*ring, key) == KEYSAFE_ERROR_SUCCESS ? VMENCRYPTOR_SUCCESS
                                                                      : VMENCRYPTOR_KEYSAFE;
}

}  // namespace

extern "C" {

// The included table expands to one case per row, with id and text joined at compile time: id
// "msg.vmencryptor.error-NOMEM" gives "@&!*@*@(msg.vmencryptor.error-NOMEM)" followed by its text.
// The result is a constant string and must not be freed. Two rows with the same code would not
// compile.
const char *VMEncryptor_MsgError(VMEncryptorError error)
{
   switch (error) {
#define VMENCRYPTOR_ERROR(code, id, text) \
   case code:                             \
      return "@&!*@*@(" id ")" text;
#include "vmencryptor/vmencryptorErrors.def"
   default:
      return kInvalid;
   }
}

const char *VMEncryptor_Err2String(VMEncryptorError error)
{
   return MsgList_StripId(VMEncryptor_MsgError(error));
}

bool VMEncryptor_IsDiskFile(const char *name)
{
   static const char suffix[] = ".tqdk";
   size_t n = name != NULL ? strlen(name) : 0;
   // The size of the suffix includes its terminator, hence the minus one, which gives 5. For
   // "disk.tqdk" n is 9 and the comparison starts at offset 4. The length test comes first, so a
   // short or NULL name never leads to a pointer before its start. Case matters.
   return n >= sizeof suffix - 1 && strcmp(name + n - (sizeof suffix - 1), suffix) == 0;
}

bool VMEncryptor_IsEncryptedState(const char *state)
{
   return state != NULL && strcmp(state, "encrypted") == 0;
}

int32_t VMEncryptor_GetCryptoState(Dictionary *config)
{
   if (config == NULL) {
      return VMENCRYPTOR_CRYPTO_STATE_UNKNOWN;
   }
   const char *state = Dictionary_GetAsStringEncrypted(config, kCryptoStateEntry);
   // An entry that was never set means the same as "none". Other text that is not exactly
   // "encrypted" ends up as unknown.
   if (state == NULL || strcmp(state, "none") == 0) {
      return VMENCRYPTOR_CRYPTO_STATE_NONE;
   }
   return VMEncryptor_IsEncryptedState(state) ? VMENCRYPTOR_CRYPTO_STATE_ENCRYPTED
                                              : VMENCRYPTOR_CRYPTO_STATE_UNKNOWN;
}

VMEncryptorError VMEncryptor_SetCryptoState(Dictionary *config, int32_t state)
{
   // Unknown is an answer of the getter, not a state to store, so it is refused and the entry
   // keeps its value.
   if (config == NULL || (state != VMENCRYPTOR_CRYPTO_STATE_NONE &&
                          state != VMENCRYPTOR_CRYPTO_STATE_ENCRYPTED)) {
      return VMENCRYPTOR_BAD_PARAMETER;
   }
   // Unlike a data-file key, the state may be set in a configuration that is not encrypted.
   Dictionary_SetStringEncrypted(config,
                                 state == VMENCRYPTOR_CRYPTO_STATE_NONE ? "none" : "encrypted",
                                 "%s", kCryptoStateEntry);
   return VMENCRYPTOR_SUCCESS;
}

VMEncryptorError VMEncryptor_CreateDataFileKey(const char *cipherName, CryptoKey **key,
                                               KeySafeUserRing **ring)
{
   // Both outputs are required. They are set only once key and ring are complete, so after any
   // later failure both are NULL and the caller has nothing to release.
   if (key == NULL || ring == NULL) {
      return VMENCRYPTOR_BAD_PARAMETER;
   }
   *key = NULL;
   *ring = NULL;
   const CryptoCipher *cipher = NULL;
   if (CryptoCipher_FromString(cipherName != NULL ? cipherName : VMENCRYPTOR_DATA_FILE_CIPHER,
                               &cipher) != CRYPTO_ERROR_SUCCESS) {
      // A cipher name that is not recognised is the caller's mistake, and so is reported
      // differently from a failure to generate the key.
      return VMENCRYPTOR_BAD_PARAMETER;
   }
   CryptoKey *made = NULL;
   CryptoError cerr = CryptoKey_Generate(cipher, &made);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      return cerr == CRYPTO_ERROR_NOMEM ? VMENCRYPTOR_NOMEM : VMENCRYPTOR_CRYPTO;
   }
   KeySafeUserRing *madeRing = NULL;
   VMEncryptorError err = AddToRing(&madeRing, made);
   if (err != VMENCRYPTOR_SUCCESS) {
      // AddToRing can fail with the ring already made, so both objects are released here.
      KeySafeUserRing_Destroy(madeRing);
      CryptoKey_Free(made);
      return err;
   }
   *key = made;
   *ring = madeRing;
   return VMENCRYPTOR_SUCCESS;
}

VMEncryptorError VMEncryptor_StoreDataFileKey(Dictionary *config, int which, CryptoKey *key)
{
   const char *entry = KeyEntry(which);
   if (config == NULL || entry == NULL) {
      return VMENCRYPTOR_BAD_PARAMETER;
   }
   // Removal is handled before the check for encryption, so a key entry can be taken out of any
   // configuration, including a plain or locked one.
   if (key == NULL) {
      Dictionary_Unset(config, entry);
      return VMENCRYPTOR_SUCCESS;
   }
   // The exported text below contains the key itself, so it may be set only where writing the file
   // will seal it.
   if (!SealedOnWrite(config)) {
      Warning("VMEncryptor: refusing to keep %s in a configuration that is not encrypted.\n",
              entry);
      return VMENCRYPTOR_BAD_PARAMETER;
   }
   char *text = NULL;
   size_t length = 0;
   CryptoError err = CryptoKey_Export(key, NULL, &text, &length);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Log("VMEncryptor: exporting the data file key failed: %s\n", Crypto_Err2String(err));
      return VMENCRYPTOR_CRYPTO;
   }
   Dictionary_SetStringEncrypted(config, text, "%s", entry);
   // The text is wiped and freed as soon as the entry is set, using the length that the export
   // gave.
   Crypto_FreeSecret(text, length);
   return VMENCRYPTOR_SUCCESS;
}

// Either output may be NULL if the caller does not want it. With both NULL the call just checks
// that the entry holds a usable key. Outputs are cleared before the parameters are checked, so
// they are NULL after every failure.
VMEncryptorError VMEncryptor_ImportDataFileKey(Dictionary *config, int which, CryptoKey **key,
                                               KeySafeUserRing **ring)
{
   const char *entry = KeyEntry(which);
   if (key != NULL) {
      *key = NULL;
   }
   if (ring != NULL) {
      *ring = NULL;
   }
   if (config == NULL || entry == NULL) {
      return VMENCRYPTOR_BAD_PARAMETER;
   }
   CryptoKey *found = NULL;
   VMEncryptorError err = ImportEntry(config, entry, &found);
   // Covers two cases: a failed import returns its error, and an absent entry returns success with
   // both outputs NULL.
   if (err != VMENCRYPTOR_SUCCESS || found == NULL) {
      return err;
   }
   KeySafeUserRing *made = NULL;
   if (ring != NULL) {
      err = AddToRing(&made, found);
      if (err != VMENCRYPTOR_SUCCESS) {
         KeySafeUserRing_Destroy(made);
         CryptoKey_Free(found);
         return err;
      }
      *ring = made;
   }
   if (key != NULL) {
      *key = found;
   } else {
      // The ring has been filled by now, so the key is dropped if nobody asked for it.
      CryptoKey_Free(found);
   }
   return VMENCRYPTOR_SUCCESS;
}

// Collects the keys in order: the data-file key, the old-new key, then the ancestors. One
// data-file key and two ancestors give a ring of three locators. A ring with nothing to hold is
// returned as NULL with success, so callers must check. Each returned ring belongs to the caller.
VMEncryptorError VMEncryptor_GetAllDataFileRings(Dictionary *config,
                                                 KeySafeUserRing **ancestorRings,
                                                 KeySafeUserRing **allRings)
{
   if (ancestorRings != NULL) {
      *ancestorRings = NULL;
   }
   if (allRings != NULL) {
      *allRings = NULL;
   }
   if (config == NULL) {
      return VMENCRYPTOR_BAD_PARAMETER;
   }

   KeySafeUserRing *ancestors = NULL;
   char *text = Dictionary_GetStringEncrypted(config, NULL, "%s", kAncestorEntry);
   if (text != NULL) {
      KeySafeError kerr = KeySafeUserRing_Import(text, strlen(text), &ancestors);
      Crypto_FreeSecretString(text);
      if (kerr != KEYSAFE_ERROR_SUCCESS) {
         Log("VMEncryptor: %s does not hold a ring: %s\n", kAncestorEntry,
             KeySafe_Err2String(kerr));
         // Nothing else has been made at this point, so returning directly leaves nothing behind.
         return VMENCRYPTOR_KEYSAFE;
      }
   }

   KeySafeUserRing *all = NULL;
   VMEncryptorError err = VMENCRYPTOR_SUCCESS;
   // The ring in all is made by the first key found and stays NULL when neither entry is present.
   for (int which : {VMENCRYPTOR_DATA_FILE_KEY, VMENCRYPTOR_OLD_NEW_DATA_FILE_KEY}) {
      CryptoKey *key = NULL;
      err = ImportEntry(config, KeyEntry(which), &key);
      if (err == VMENCRYPTOR_SUCCESS && key != NULL) {
         err = AddToRing(&all, key);
      }
      // Runs on every pass, before the error check, so the key is also released when adding it
      // failed.
      CryptoKey_Free(key);
      if (err != VMENCRYPTOR_SUCCESS) {
         break;
      }
   }
   if (err == VMENCRYPTOR_SUCCESS && ancestors != NULL) {
      if (all == NULL) {
         // A clone rather than the same pointer: the two outputs are destroyed separately, and
         // sharing one ring would free it twice.
         err = KeySafeUserRing_Clone(ancestors, &all) == KEYSAFE_ERROR_SUCCESS
                  ? VMENCRYPTOR_SUCCESS
                  : VMENCRYPTOR_KEYSAFE;
      } else if (KeySafeUserRing_Append(all, ancestors) != KEYSAFE_ERROR_SUCCESS) {
         err = VMENCRYPTOR_KEYSAFE;
      }
   }
   // The only exit for failures after the ancestors are read. The outputs have not been touched
   // since they were cleared.
   if (err != VMENCRYPTOR_SUCCESS) {
      KeySafeUserRing_Destroy(all);
      KeySafeUserRing_Destroy(ancestors);
      return err;
   }
   // Ownership passes to the caller if the ring was asked for, otherwise the ring ends here.
   if (ancestorRings != NULL) {
      *ancestorRings = ancestors;
   } else {
      KeySafeUserRing_Destroy(ancestors);
   }
   if (allRings != NULL) {
      *allRings = all;
   } else {
      KeySafeUserRing_Destroy(all);
   }
   return VMENCRYPTOR_SUCCESS;
}

// Loads, unlocks and imports in memory and never writes. Every failed unlock is reported as a bad
// password, whatever its cause.
VMEncryptorError VMEncryptor_ValidateVMEncryptedFiles(const char *configPath,
                                                      KeySafeUserRing *ring, void *reserved)
{
   if (configPath == NULL || reserved != NULL) {
      return VMENCRYPTOR_BAD_PARAMETER;
   }
   Dictionary *config = Dictionary_Create();
   MsgList *messages = NULL;
   VMEncryptorError err = VMENCRYPTOR_SUCCESS;
   if (!Dictionary_Load(config, configPath, &messages)) {
      err = VMENCRYPTOR_DICTIONARY;
   } else if (!Dictionary_Unlock(config, NULL, ring, &messages)) {
      err = VMENCRYPTOR_BAD_PASSWORD;
   } else {
      // Asks for neither key nor ring, so this only tests that the entry can be imported. A
      // configuration without a data-file key passes.
      err = VMEncryptor_ImportDataFileKey(config, VMENCRYPTOR_DATA_FILE_KEY, NULL, NULL);
   }
   MsgList_Free(messages);
   Dictionary_Free(config);
   return err;
}

// Each step runs only if the one before it succeeded, and writing is the last. Up to then the
// changes are in memory alone, so a wrong old password or a bad cipher name leaves the file as it
// was.
VMEncryptorError VMEncryptor_ChangeDictPassword(const char *configPath,
                                                KeyLocatorState *state,
                                                KeySafeUserRing *oldRing,
                                                const char *newPassword,
                                                const char *cipherName)
{
   if (configPath == NULL || newPassword == NULL) {
      return VMENCRYPTOR_BAD_PARAMETER;
   }
   Dictionary *config = Dictionary_Create();
   MsgList *messages = NULL;
   KeySafeUserRing *newRing = NULL;
   VMEncryptorError err = VMENCRYPTOR_SUCCESS;
   if (!Dictionary_Load(config, configPath, &messages)) {
      err = VMENCRYPTOR_DICTIONARY;
   } else if (!Dictionary_IsEncrypted(config)) {
      // Tested before the unlock, so that a plain configuration is reported as a wrong argument
      // and not as a failed unlock.
      err = VMENCRYPTOR_BAD_PARAMETER;
   } else if (!Dictionary_Unlock(config, state, oldRing, &messages)) {
      err = VMENCRYPTOR_UNLOCK_FAILED;
   } else if (KeySafeUserRing_Create(&newRing) != KEYSAFE_ERROR_SUCCESS) {
      err = VMENCRYPTOR_NOMEM;
   } else if (KeySafeUserRing_AddPassphrase(newRing, newPassword,
                                            cipherName != NULL ? cipherName : "AES-256",
                                            state) != KEYSAFE_ERROR_SUCCESS ||
              !Dictionary_ReplaceLocators(config, KEYLOCATOR_TYPE_PASSPHRASE, newRing)) {
      // Stands for either failure: adding the passphrase to the new ring, or putting that ring in
      // place of the old passphrase locators.
      err = VMENCRYPTOR_KEYSAFE;
   } else if (!Dictionary_Write(config, configPath)) {
      /* The write goes through a temporary: the old file still stands. */
      err = VMENCRYPTOR_DICTIONARY;
   }
   // newRing stays owned here even after it was used to replace the locators, so it is destroyed
   // on success as well.
   KeySafeUserRing_Destroy(newRing);
   MsgList_Free(messages);
   Dictionary_Free(config);
   return err;
}

VMEncryptorError VMEncryptor_GetDiskInfo(const char *path, KeySafeUserRing *ring,
                                         void *reserved1, void *reserved2, void *reserved3,
                                         void *reserved4, uint64_t *size)
{
   // Cleared before anything can fail, so a caller who ignores the result reads 0 and not a stale
   // size.
   if (size != NULL) {
      *size = 0;
   }
   if (path == NULL || size == NULL || reserved1 != NULL || reserved2 != NULL ||
       reserved3 != NULL || reserved4 != NULL) {
      return VMENCRYPTOR_BAD_PARAMETER;
   }
   if (!DiskLib_Init()) {
      return VMENCRYPTOR_DISKLIB;
   }
   DiskHandle disk = NULL;
   DiskLibInfo *info = NULL;
   // Starts as a failure and changes only when the open succeeds. The capacity is in sectors of
   // 512 bytes, so 40 sectors give 20480.
   VMEncryptorError err = VMENCRYPTOR_DISKLIB;
   if (DiskLib_OpenWithInfo(path, DISKLIB_OPEN_INFOONLY | DISKLIB_OPEN_RDONLY, ring, &disk,
                            &info) == DISKLIBERR_SUCCESS) {
      *size = info->capacity * 512;
      err = VMENCRYPTOR_SUCCESS;
   }
   DiskLib_FreeInfo(info);
   // A failed open may leave no handle, so closing depends on having one.
   if (disk != NULL) {
      DiskLib_Close(disk);
   }
   // Pairs with the DiskLib_Init above. There is no return between the two, so keep it that way
   // when adding steps.
   DiskLib_Exit();
   return err;
}

}  // extern "C"
