/*
 * Obfuscation key files (format in obfuskey/obfusKey.h).  The key text is
 * wiped after use; the file is made anew each time so that it is 0600.
 */
#include "obfuskey/obfusKey.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "file/file.h"
#include "util/util.h"
#include "dictionary/dictionary.h"
#include "msg/msg.h"

namespace {

const char kKeyName[] = "obfuscation.key";

// Only the base name counts: vm.tqpl and vm.tqx in one directory both lead to vm.vmkey, so they
// share a key.
char *KeyFilePath(const char *path)
{
   return path != nullptr ? Util_SiblingPath(path, nullptr, OBFUSKEY_EXTENSION) : nullptr;
}

}  // namespace

extern "C" {

bool ObfusKey_GenerateKey(CryptoKey **key)
{
   *key = nullptr;
   const CryptoCipher *cipher = nullptr;
   return CryptoCipher_FromString(OBFUSKEY_CIPHER, &cipher) == CRYPTO_ERROR_SUCCESS &&
          CryptoKey_Generate(cipher, key) == CRYPTO_ERROR_SUCCESS;
}

bool ObfusKey_Hide(const char *path, CryptoKey *key)
{
   char *file = KeyFilePath(path);
   if (file == nullptr || key == nullptr) {
      free(file);
      return false;
   }
   char *text = nullptr;
   size_t length = 0;
   if (CryptoKey_Export(key, nullptr, &text, &length) != CRYPTO_ERROR_SUCCESS) {
      free(file);
      return false;
   }
   Dictionary *dict = Dictionary_Create();
   // The dictionary now has the text, so the exported copy is wiped before any step that can
   // return early.
   Dictionary_SetString(dict, text, "%s", kKeyName);
   Crypto_FreeSecret(text, length);
   // No old file is fine; any other failure stops before writing. If the write below fails, the
   // old key is already gone.
   if (unlink(file) != 0 && errno != ENOENT) {
      Dictionary_Free(dict);
      free(file);
      return false;
   }
   bool ok = Dictionary_Write(dict, file);
   Dictionary_Free(dict);
   free(file);
   return ok;
}

CryptoKey *ObfusKey_Get(const char *path)
{
   char *file = KeyFilePath(path);
   if (file == nullptr) {
      return nullptr;
   }
   Dictionary *dict = Dictionary_Create();
   MsgList *messages = nullptr;
   CryptoKey *key = nullptr;
   if (!Dictionary_Load(dict, file, &messages)) {
      Msg_Append(MSGID(obfuskey.read) "Cannot read the obfuscation key file '%s'.\n", file);
   } else {
      char *text = Dictionary_GetString(dict, nullptr, "%s", kKeyName);
      if (text == nullptr ||
          CryptoKey_Import(text, strlen(text), nullptr, &key) != CRYPTO_ERROR_SUCCESS) {
         // Keeps the return value NULL whatever a failed import left in key.
         key = nullptr;
         Msg_Append(MSGID(obfuskey.bad) "The obfuscation key file '%s' holds no usable key.\n",
                    file);
      }
      Crypto_FreeSecretString(text);
   }
   MsgList_Free(messages);
   Dictionary_Free(dict);
   free(file);
   return key;
}

bool ObfusKey_CreateRing(const char *path, KeySafeUserRing **ring)
{
   *ring = nullptr;
   CryptoKey *key = ObfusKey_Get(path);
   if (key == nullptr) {
      return false;
   }
   KeySafeUserRing *made = nullptr;
   bool ok = KeySafeUserRing_Create(&made) == KEYSAFE_ERROR_SUCCESS &&
             KeySafeUserRing_AddKey(made, key) == KEYSAFE_ERROR_SUCCESS;
   // Done on both outcomes, since the key from ObfusKey_Get is owned here.
   CryptoKey_Free(key);
   if (!ok) {
      KeySafeUserRing_Destroy(made);
      return false;
   }
   *ring = made;
   return true;
}

bool ObfusKey_RemoveFile(const char *path)
{
   char *file = KeyFilePath(path);
   if (file == nullptr) {
      return false;
   }
   bool ok = unlink(file) == 0 || errno == ENOENT;
   free(file);
   return ok;
}

}  // extern "C"
