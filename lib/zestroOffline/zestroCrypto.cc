/*
 * Key rings of a VM's data files and of key-server keys.  Key texts read
 * from the configuration are wiped before they are freed.
 */
#include "zestroOffline/zestroCrypto.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "keySafe/keySafe.h"
#include "log/log.h"

namespace {

// Plain memset before free may be optimised away, explicit_bzero is not. The length comes from
// strlen, so the text must be null-terminated. errno is kept so that clean-up does not hide an
// earlier error.
void WipeFree(char *text)
{
   if (text != NULL) {
      int saved = errno;
      explicit_bzero(text, strlen(text));
      free(text);
      errno = saved;
   }
}

}  // namespace

extern "C" {

// Imports the stored key text and wraps the key in a new ring. True alone does not mean that a key
// exists: callers must test the outs, which are cleared first and stay NULL when there is none.
bool Zestro_GetDataFileRing(ConfigOps *ops, MsgList **messages, CryptoKey **keyOut,
                            KeySafeUserRing **ringOut)
{
   static const char fn[] = "Zestro_GetDataFileRing";
   if (keyOut != NULL) {
      *keyOut = NULL;
   }
   if (ringOut != NULL) {
      *ringOut = NULL;
   }
   char *keyText = ops->GetStringEncrypted(ops, NULL, "dataFileKey");
   if (keyText == NULL) {
      return true;
   }
   CryptoKey *key = NULL;
   CryptoError cerr = CryptoKey_Import(keyText, strlen(keyText), NULL, &key);
   // Wiped before the import result is looked at, so the failure path cannot skip it.
   WipeFree(keyText);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      Log("%s: Failed to import crypto key: %s.\n", fn, Crypto_Err2String(cerr));
      MsgList_Append(messages, MSGID(zestro.enc.opFailedArg) "The encryption operation failed: %s.",
                     Crypto_Err2String(cerr));
      return false;
   }
   KeySafeUserRing *ring = NULL;
   KeySafeError kerr = KeySafeUserRing_Create(&ring);
   if (kerr != KEYSAFE_ERROR_SUCCESS) {
      // Creating and adding share kerr, so one block below reports and cleans up for both.
      Log("%s: Failed to create user ring: %s.\n", fn, KeySafe_Err2String(kerr));
   } else if ((kerr = KeySafeUserRing_AddKey(ring, key)) != KEYSAFE_ERROR_SUCCESS) {
      Log("%s: Failed to add key to user ring: %s.\n", fn, KeySafe_Err2String(kerr));
   }
   if (kerr != KEYSAFE_ERROR_SUCCESS) {
      MsgList_Append(messages, MSGID(zestro.enc.opFailedArg) "The encryption operation failed: %s.",
                     KeySafe_Err2String(kerr));
      KeySafeUserRing_Destroy(ring);
      CryptoKey_Free(key);
      return false;
   }
   // What the caller asked for becomes the caller's; the rest is released here. With only the ring
   // requested, the key object is freed while the ring lives on.
   if (keyOut != NULL) {
      *keyOut = key;
   } else {
      CryptoKey_Free(key);
   }
   if (ringOut != NULL) {
      *ringOut = ring;
   } else {
      KeySafeUserRing_Destroy(ring);
   }
   return true;
}

bool Zestro_CreateFQIDUserRing(const char *serverId, const char *keyId, MsgList **messages,
                               KeySafeUserRing **ringOut)
{
   *ringOut = NULL;
   KeySafeUserRing *ring = NULL;
   if (KeySafeUserRing_Create(&ring) != KEYSAFE_ERROR_SUCCESS ||
       KeySafeUserRing_AddFQID(ring, serverId != NULL ? serverId : "", keyId, NULL) !=
          KEYSAFE_ERROR_SUCCESS) {
      MsgList_Append(messages, MSGID(zestro.enc.error) "Internal encryption error.");
      KeySafeUserRing_Destroy(ring);
      return false;
   }
   // So far the ring has only the reference to the key; following it does the fetching. Every
   // failure is reported as a key not found, and the actual error goes to the log alone.
   KeySafeError kerr = KeySafeUserRing_FollowAllLocators(NULL, ring);
   if (kerr != KEYSAFE_ERROR_SUCCESS) {
      Log("%s: FollowAllLocators failed with error %s.\n", "Zestro_CreateFQIDUserRing",
          KeySafe_Err2String(kerr));
      MsgList_Append(messages, MSGID(zestro.enc.keyNotFound) "The specified key was not found.");
      KeySafeUserRing_Destroy(ring);
      return false;
   }
   *ringOut = ring;
   return true;
}

}  // extern "C"
