/*
 * Data-file key rings, as far as this build goes: the answer for a
 * configuration without a data-file key, and a clear failure for one with
 * a key, until the key-safe library can import it.
 */
#include "zestro/zestroCrypto.h"

#include <stdlib.h>
#include <string.h>

#include "log/log.h"

extern "C" {

bool Zestro_GetDataFileRing(ConfigOps *ops, MsgList **messages, CryptoKey **key,
                            KeySafeUserRing **ring)
{
   char *keyText = ops->GetStringEncrypted(ops, NULL, "dataFileKey");
   if (key != NULL) {
      *key = NULL;
   }
   if (ring != NULL) {
      *ring = NULL;
   }
   if (keyText == NULL) {
      return true;
   }
   explicit_bzero(keyText, strlen(keyText));
   free(keyText);
   static const char kReason[] = "key import is not available in this build";
   Log("%s: Failed to import crypto key: %s.\n", "Zestro_GetDataFileRing", kReason);
   MsgList_Append(messages, MSGID(zestro.enc.opFailedArg) "The encryption operation failed: %s.",
                  kReason);
   return false;
}

}  // extern "C"
