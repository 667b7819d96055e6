/*
 * The encrypted part of a configuration: unlocking "encryption.keySafe" and
 * "encryption.data" into entries flagged encrypted, sealing them again at
 * every write (the encrypt hook), rekeying, and copying the crypto state.
 *
 * Rules kept here:
 * - A failed unlock leaves the dictionary locked and as loaded: entries
 *   parsed from the sealed part are removed again, so no decrypted value
 *   can reach the clear part of the file.
 * - Once unlocked, a dictionary keeps its hooks even when it had no
 *   "encryption.data": its next write seals (an empty part at least).
 * - Key-safe texts, sealed and plain bytes are wiped before they are freed;
 *   none of them is ever logged.
 */
#include "dictionaryCrypto/dictionaryCrypto.h"

#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "keySafe/keySafe.h"
#include "log/log.h"
#include "core/base64.h"
#include "core/panic.h"
#include "dictionary/dictionaryLine.h"
#include "dictionary/dictionarySeal.h"

namespace {

const char kKeySafeName[] = "encryption.keySafe";
const char kDataName[] = "encryption.data";
const char kModeName[] = "encryption.unspecified.default";

void WipeString(char *text)
{
   if (text != NULL) {
      DictionaryWipeFree(text);
   }
}

void SetEncryptFlag(Dictionary *dict, const char *name, bool encrypt)
{
   DictionaryEntry *entry = DictionaryFindEntry(dict, name);
   if (entry != NULL) {
      DictionaryEntry_SetEncrypted(entry, encrypt);
   }
}

/* Names the sealed part must not define: metavariables would change how
 * the whole file is read. */
bool IsSealedMetaName(const char *name)
{
   return name[0] == '.' || strcasecmp(name, "encoding") == 0;
}

/* Takes back what a failed unlock parsed. */
void RemoveParsed(Dictionary *dict, const std::vector<std::string> &names)
{
   for (const std::string &name : names) {
      DictionaryEntry *entry = DictionaryFindEntry(dict, name.c_str());
      if (entry != NULL) {
         DictionaryRemoveEntry(dict, entry);
      }
   }
}

/* Parses the sealed lines into encrypted entries; FALSE with messages. */
bool ParseSealed(Dictionary *dict, const char *plain, size_t length,
                 std::vector<std::string> *parsed, MsgList **messages)
{
   const char *next = plain;
   size_t left = length;
   bool ok = true;
   DictionarySeal_SetParsing(dict, true);
   while (ok && next != NULL && left > 0) {
      char *line = NULL;
      char *name = NULL;
      char *value = NULL;
      const char *after = DictLLUnmarshalLine(next, left, &line, &name, &value);
      left -= after != NULL ? (size_t)(after - next) : left;
      next = after;
      if (name != NULL && !IsSealedMetaName(name)) {
         DictionaryEntry *existing = DictionaryFindEntry(dict, name);
         if (existing != NULL && DictionaryEntry_HoldsDefault(existing)) {
            /* A default read before the unlock is no clear entry. */
            DictionaryRemoveEntry(dict, existing);
            existing = NULL;
         }
         if (existing != NULL && !DictionaryEntry_IsEncrypted(existing)) {
            MsgList_Append(messages, MSGID(dictionary.conflicted.encryption)
                           "Conflicting encrypted and unencrypted entries for %s.\n", name);
            ok = false;
         } else if (existing == NULL) {
            MsgList *own = NULL;
            int result = DictionaryParseReadLine(dict, line, name, value, &own);
            if (result == DICT_PARSE_ERROR) {
               MsgList_AppendMsgList(messages, own);
               own = NULL;
               ok = false;
            } else {
               SetEncryptFlag(dict, name, true);
               if (DictionaryFindEntry(dict, name) != NULL) {
                  parsed->push_back(name);
               }
            }
            MsgList_Free(own);
         }
      }
      WipeString(line);
      WipeString(name);
      WipeString(value);
   }
   DictionarySeal_SetParsing(dict, false);
   return ok;
}

bool Fail(Dictionary *dict)
{
   DictionaryCryptoReset(dict);
   return false;
}

}  // namespace

extern "C" {

bool Dictionary_IsEncrypted(const Dictionary *dict)
{
   return DictionarySeal_HasHooks(dict) || Dictionary_IsDefined(dict, kKeySafeName);
}

KeySafe *Dictionary_GetKeySafe(const Dictionary *dict)
{
   return DictionarySeal_GetKeySafe(dict);
}

bool DictionaryCryptoSetDefaultMode(Dictionary *dict)
{
   char *mode = Dictionary_GetStringEncrypted(dict, NULL, "%s", kModeName);
   if (DictionarySeal_GetKeySafe(dict) != NULL) {
      DictionarySeal_SetHooks(dict, DictionaryEncryptData, DictionaryCryptoReset);
   } else {
      DictionarySeal_SetHooks(dict, NULL, NULL);
   }
   bool ok = true;
   if (mode == NULL || strcmp(mode, "encrypt") == 0) {
      DictionarySeal_SetDefaultEncrypt(dict, true);
   } else if (strcmp(mode, "plain") == 0) {
      DictionarySeal_SetDefaultEncrypt(dict, false);
   } else {
      ok = false;
   }
   WipeString(mode);
   return ok;
}

bool DictionaryCryptoApplyDefaultMode(Dictionary *dict)
{
   if (!DictionaryCryptoSetDefaultMode(dict)) {
      return false;
   }
   DictionarySeal_SetAllEncrypted(dict, DictionarySeal_GetDefaultEncrypt(dict));
   SetEncryptFlag(dict, kModeName, true);
   return true;
}

void DictionaryCryptoReset(Dictionary *dict)
{
   KeySafe_Destroy(DictionarySeal_GetKeySafe(dict));
   CryptoKey_Free(DictionarySeal_GetDataKey(dict));
   DictionarySeal_SetKeys(dict, NULL, NULL);
   DictionarySeal_SetHooks(dict, NULL, NULL);
   DictionarySeal_SetDefaultEncrypt(dict, false);
   DictionarySeal_SetAllEncrypted(dict, false);
   SetEncryptFlag(dict, kModeName, true);
}

bool DictionaryEncryptData(Dictionary *dict, const char *plaintext, size_t size, DynBuf *out)
{
   static const char fn[] = "DictionaryEncryptData";
   char *sealedText = NULL;
   if (size > 0) {
      const char *macName = KeySafe_GetKeyedHashName(DictionarySeal_GetKeySafe(dict));
      if (macName == NULL) {
         Warning("%s: KeySafe_GetKeyedHashName failed.\n", fn);
         return false;
      }
      const CryptoKeyedHash *mac = NULL;
      CryptoError cerr = CryptoKeyedHash_FromString(macName, &mac);
      if (cerr != CRYPTO_ERROR_SUCCESS) {
         Warning("%s: CryptoKeyedHash_FromString failed: %s.\n", fn, Crypto_Err2String(cerr));
         return false;
      }
      uint8_t *sealed = NULL;
      size_t sealedLength = 0;
      cerr = CryptoKey_EncryptWithMAC(DictionarySeal_GetDataKey(dict), mac, (const uint8_t *)plaintext, size,
                                      &sealed, &sealedLength);
      if (cerr != CRYPTO_ERROR_SUCCESS) {
         Warning("%s: error encrypting data: %s.\n", fn, Crypto_Err2String(cerr));
         return false;
      }
      bool encoded = Base64_EasyEncode(sealed, sealedLength, &sealedText);
      Crypto_FreeSecret(sealed, sealedLength);
      VERIFY(encoded);
   }
   char *safeText = NULL;
   size_t safeLength = 0;
   KeySafeError kerr = KeySafe_Export(DictionarySeal_GetKeySafe(dict), &safeText, &safeLength);
   if (kerr != KEYSAFE_ERROR_SUCCESS) {
      Warning("%s: error exporting key safe: %s.\n", fn, KeySafe_Err2String(kerr));
      WipeString(sealedText);
      return false;
   }
   bool ok = DictLLMarshalLine(out, kKeySafeName, safeText) &&
             (sealedText == NULL || DictLLMarshalLine(out, kDataName, sealedText));
   Crypto_FreeSecret(safeText, safeLength);
   WipeString(sealedText);
   return ok;
}

bool Dictionary_Unlock(Dictionary *dict, KeyLocatorState *state, KeySafeUserRing *ring,
                       MsgList **messages)
{
   static const char fn[] = "Dictionary_Unlock";
   if (DictionarySeal_GetKeySafe(dict) != NULL || Dictionary_IsUnset(dict, kKeySafeName)) {
      return true;
   }
   char *safeText = Dictionary_GetStringPlain(dict, NULL, "%s", kKeySafeName);
   if (safeText == NULL) {
      MsgList_Append(messages, MSGID(dictionary.encryption.info.invalid)
                     "The dictionary is encrypted but the encryption information is "
                     "corrupted");
      return Fail(dict);
   }
   KeySafe *safe = NULL;
   CryptoKey *dataKey = NULL;
   KeySafeError kerr =
      KeySafe_ImportAndUnlock(state, safeText, strlen(safeText), ring, &safe, &dataKey);
   WipeString(safeText);
   if (kerr == KEYSAFE_ERROR_NEED_KEY) {
      MsgList_Append(messages, MSGID(dictionary.unlock.noKey)
                     "The dictionary is encrypted and the required key is not available.");
      return Fail(dict);
   }
   if (kerr != KEYSAFE_ERROR_SUCCESS) {
      MsgList_Append(messages, MSGID(dictionary.unlock.keySafe) "Failed to unlock key safe: %s.",
                     KeySafe_MsgError(kerr));
      return Fail(dict);
   }

   if (Dictionary_IsUnset(dict, kDataName)) {
      DictionarySeal_SetKeys(dict, safe, dataKey);
      Dictionary_Unset(dict, kKeySafeName);
      if (!DictionaryCryptoSetDefaultMode(dict)) {
         return Fail(dict);
      }
      return true;
   }

   char *dataText = Dictionary_GetStringPlain(dict, NULL, "%s", kDataName);
   if (dataText == NULL) {
      KeySafe_Destroy(safe);
      CryptoKey_Free(dataKey);
      MsgList_Append(messages, MSGID(dictionary.encryption.info.invalid)
                     "The dictionary is encrypted but the encryption information is "
                     "corrupted");
      return Fail(dict);
   }
   uint8_t *sealed = NULL;
   size_t sealedLength = 0;
   bool decoded = Base64_EasyDecode(dataText, &sealed, &sealedLength);
   WipeString(dataText);
   const char *macName = KeySafe_GetKeyedHashName(safe);
   const CryptoKeyedHash *mac = NULL;
   CryptoError cerr = CRYPTO_ERROR_SUCCESS;
   uint8_t *plain = NULL;
   size_t plainLength = 0;
   bool ok = false;
   if (!decoded) {
      MsgList_Append(messages, MSGID(dictionary.unlock.base64Fail) "base-64 decoding failed.");
   } else if (macName == NULL) {
      Warning("%s: KeySafe_GetKeyedHashName failed.\n", fn);
   } else if ((cerr = CryptoKeyedHash_FromString(macName, &mac)) != CRYPTO_ERROR_SUCCESS) {
      MsgList_Append(messages, MSGID(dictionary.unlock.cryptoKeyFail)
                     "CryptoKeyedHash_FromString failed: %s.\n", Crypto_MsgError(cerr));
   } else if ((cerr = CryptoKey_DecryptWithMAC(dataKey, mac, sealed, sealedLength, &plain,
                                               &plainLength)) != CRYPTO_ERROR_SUCCESS) {
      MsgList_Append(messages, MSGID(dictionary.unlock.decryptFail)
                     "CryptoKey_DecryptWithMAC failed: %s.\n", Crypto_MsgError(cerr));
   } else {
      ok = true;
   }
   if (sealed != NULL) {
      Crypto_FreeSecret(sealed, sealedLength);
   }
   if (!ok) {
      KeySafe_Destroy(safe);
      CryptoKey_Free(dataKey);
      return Fail(dict);
   }

   bool wasDirty = DictionarySeal_GetDirty(dict);
   std::vector<std::string> parsed;
   ok = ParseSealed(dict, (const char *)plain, plainLength, &parsed, messages);
   Crypto_FreeSecret(plain, plainLength);
   if (ok) {
      DictionarySeal_SetKeys(dict, safe, dataKey);
      ok = DictionaryCryptoSetDefaultMode(dict);
      safe = NULL;
      dataKey = NULL;
   }
   if (!ok) {
      KeySafe_Destroy(safe);
      CryptoKey_Free(dataKey);
      DictionaryCryptoReset(dict);
      RemoveParsed(dict, parsed);
      DictionarySeal_SetDirty(dict, wasDirty);
      return false;
   }
   Dictionary_Unset(dict, kKeySafeName);
   Dictionary_Unset(dict, kDataName);
   return true;
}

bool Dictionary_LoadAndUnlock(Dictionary *dict, const char *path, KeyLocatorState *state,
                              KeySafeUserRing *ring, MsgList **messages)
{
   return Dictionary_Load(dict, path, messages) &&
          Dictionary_Unlock(dict, state, ring, messages);
}

bool Dictionary_LoadFromFileAndUnlock(Dictionary *dict, FileIODescriptor *fd,
                                      KeyLocatorState *state, KeySafeUserRing *ring,
                                      MsgList **messages)
{
   return Dictionary_LoadFromFile(dict, fd, messages) &&
          Dictionary_Unlock(dict, state, ring, messages);
}

bool Dictionary_Rekey(Dictionary *dict, KeySafeUserRing *ring)
{
   if (Dictionary_IsDefined(dict, kKeySafeName)) {
      Warning("%s: called on a locked, encrypted dictionary.\n", "Dictionary_Rekey");
      return false;
   }
   KeySafe *safe = NULL;
   CryptoKey *dataKey = NULL;
   if (ring != NULL &&
       KeySafe_Seal(ring, &dataKey, &safe, NULL, NULL) != KEYSAFE_ERROR_SUCCESS) {
      return false;
   }
   /* A mode in the clear part of a sealed configuration was never sealed:
    * it must not decide where the sealed entries go. */
   DictionaryEntry *mode = DictionaryFindEntry(dict, kModeName);
   if (DictionarySeal_GetKeySafe(dict) != NULL && mode != NULL &&
       !DictionaryEntry_IsEncrypted(mode)) {
      Warning("%s: \"%s\" of the clear part is dropped.\n", "Dictionary_Rekey", kModeName);
      DictionaryRemoveEntry(dict, mode);
   }
   DictionaryCryptoReset(dict);
   Dictionary_MarkModified(dict);
   if (ring == NULL) {
      return true;
   }
   DictionarySeal_SetKeys(dict, safe, dataKey);
   return DictionaryCryptoApplyDefaultMode(dict);
}

bool Dictionary_CloneKeySafe(Dictionary *dict, KeySafe **out)
{
   static const char fn[] = "Dictionary_CloneKeySafe";
   *out = NULL;
   if (!Dictionary_IsEncrypted(dict)) {
      return false;
   }
   KeySafeError kerr;
   if (DictionarySeal_GetKeySafe(dict) != NULL) {
      kerr = KeySafe_Clone(DictionarySeal_GetKeySafe(dict), out);
      if (kerr != KEYSAFE_ERROR_SUCCESS) {
         Log("%s: Cannot clone KeySafe: %s.\n", fn, KeySafe_Err2String(kerr));
         return false;
      }
      return true;
   }
   char *text = Dictionary_GetStringPlain(dict, NULL, "%s", kKeySafeName);
   if (text == NULL) {
      Log("%s: Cannot find KeySafe string.\n", fn);
      return false;
   }
   kerr = KeySafe_Import(text, strlen(text), out);
   WipeString(text);
   if (kerr != KEYSAFE_ERROR_SUCCESS) {
      Log("%s: Cannot import KeySafe: %s.\n", fn, KeySafe_Err2String(kerr));
      return false;
   }
   return true;
}

bool Dictionary_ReplaceLocators(Dictionary *dict, int type, KeySafeUserRing *ring)
{
   if (!Dictionary_IsEncrypted(dict)) {
      Warning("The dictionary is not encrypted.\n");
      return false;
   }
   KeySafe *clone = NULL;
   if (!Dictionary_CloneKeySafe(dict, &clone)) {
      Warning("Failed to clone the dictionary key safe.\n");
      return false;
   }
   KeyLocator *list = KeySafe_GetLocator(clone);
   bool removed = false;
   KeyLocator *pair = KeyLocator_ListFirst(list);
   while (pair != NULL) {
      KeyLocator *next = KeyLocator_ListNext(list, pair);
      if ((int)KeyLocator_GetType(KeyLocator_PairGetLocator(pair)) == type &&
          KeyLocator_ListRemove(list, pair)) {
         KeyLocator_Destroy(pair);
         removed = true;
      }
      pair = next;
   }
   if (!removed) {
      Warning("The specified locator was not found.\n");
      KeySafe_Destroy(clone);
      return false;
   }
   if (KeySafe_AddUserRing(clone, ring) != KEYSAFE_ERROR_SUCCESS) {
      Warning("Failed to add a locator to the dictionary.\n");
      KeySafe_Destroy(clone);
      return false;
   }
   KeySafe_Destroy(DictionarySeal_GetKeySafe(dict));
   DictionarySeal_SetKeys(dict, clone, DictionarySeal_GetDataKey(dict));
   Dictionary_MarkModified(dict);
   return true;
}

bool DictionaryCopyCrypto(Dictionary *dict, Dictionary *source)
{
   DictionaryCryptoReset(dict);
   KeySafe *sourceSafe = DictionarySeal_GetKeySafe(source);
   if (sourceSafe != NULL) {
      CryptoKey *sourceKey = DictionarySeal_GetDataKey(source);
      KeySafe *safe = NULL;
      CryptoKey *key = sourceKey != NULL ? CryptoKey_Clone(sourceKey) : NULL;
      if (KeySafe_Clone(sourceSafe, &safe) != KEYSAFE_ERROR_SUCCESS ||
          (sourceKey != NULL && key == NULL)) {
         KeySafe_Destroy(safe);
         CryptoKey_Free(key);
         return false;
      }
      DictionarySeal_SetKeys(dict, safe, key);
   }
   return DictionaryCryptoApplyDefaultMode(dict);
}

Dictionary *Dictionary_CloneEncrypted(Dictionary *source, bool keepLines)
{
   Dictionary *copy = Dictionary_Create();
   DictionaryEntry *mode = DictionaryFindEntry(source, kModeName);
   /* A mode in the clear part of a sealed source was never sealed: the
    * copy does not take it (nor, below, as an ordinary entry). */
   bool trusted = mode != NULL && (DictionarySeal_GetKeySafe(source) == NULL ||
                                   DictionaryEntry_IsEncrypted(mode));
   if (trusted && !DictionaryEntry_HoldsDefault(mode)) {
      DictionarySeal_CopyEntry(copy, mode);
   }
   if (!DictionaryCopyCrypto(copy, source)) {
      Dictionary_Free(copy);
      return NULL;
   }
   DictionarySeal_CopyEncoding(copy, source);
   if (keepLines) {
      DynBuf kept;
      DynBuf_Init(&kept);
      for (const DictionaryLine *line = DictionarySeal_FirstLine(source); line != NULL;
           line = DictionarySeal_NextLine(source, line)) {
         char *text = NULL;
         char *name = NULL;
         char *value = NULL;
         DynBuf_SetSize(&kept, 0);
         VERIFY_MEM_ALLOC(DictionaryAppendLineText(&kept, line));
         DictLLUnmarshalLine((const char *)kept.data, kept.length, &text, &name, &value);
         if (text != NULL && (name == NULL || strcmp(name, kModeName) != 0)) {
            if (name == NULL) {
               DictionaryAddLine(copy, text, NULL, true);
            } else {
               /* A text that no longer reads cleanly (its encoding changed
                * since it was read, say) leaves no line: its entry is copied
                * below from the value the source holds. */
               (void)DictionaryParseReadLine(copy, text, name, value, NULL);
            }
         }
         WipeString(text);
         WipeString(name);
         WipeString(value);
      }
      if (kept.data != NULL) {
         explicit_bzero(kept.data, kept.capacity);
      }
      DynBuf_Destroy(&kept);
   }
   for (const DictionaryEntry *entry = DictionarySeal_FirstEntry(source); entry != NULL;
        entry = DictionarySeal_NextEntry(source, entry)) {
      const char *name = DictionaryEntry_GetName(entry);
      if (DictionaryEntry_HoldsDefault(entry) || strcmp(name, kModeName) == 0) {
         continue;
      }
      DictionaryEntry *mine = DictionaryFindEntry(copy, name);
      if (mine == NULL) {
         DictionarySeal_CopyEntry(copy, entry);
      } else {
         DictionaryEntry_SetEncrypted(mine, DictionaryEntry_IsEncrypted(entry));
      }
   }
   return copy;
}

Dictionary *Dictionary_Copy(Dictionary *dict, bool withKeys)
{
   Dictionary *copy = Dictionary_CloneEncrypted(dict, true);
   if (copy == NULL || withKeys || DictionarySeal_GetKeySafe(copy) == NULL) {
      return copy;
   }
   /* Without the keys the sealed entries cannot be kept safely. */
   DictionaryEntry *next;
   for (DictionaryEntry *entry = DictionarySeal_FirstEntry(copy); entry != NULL; entry = next) {
      next = DictionarySeal_NextEntry(copy, entry);
      if (DictionaryEntry_IsEncrypted(entry)) {
         DictionaryRemoveEntry(copy, entry);
      }
   }
   DictionaryCryptoReset(copy);
   DictionaryEntry *mode = DictionaryFindEntry(copy, kModeName);
   if (mode != NULL) {
      DictionaryRemoveEntry(copy, mode);
   }
   return copy;
}

}  // extern "C"
