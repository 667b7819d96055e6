/*
 * Key descriptions and the refusing key-fob stub of keyfob.h.
 */
#include <cstdlib>

#include "crypto/crypto.h"
#include "crypto/keyfob.h"
#include "text/msgList.h"

extern "C" {

void Keyfob_FreeKeyInfo(DataTransformKeyInfo *info)
{
   if (info == nullptr) {
      return;
   }
   // The fields go first because the last call wipes and frees the record that holds their
   // pointers and keyLength. Both helpers return at once on null, so a record with some fields
   // unset can be released here too.
   Crypto_FreeSecretString(info->keyInfo);
   Crypto_FreeSecretString(info->cipherName);
   Crypto_FreeSecret(info->keyData, info->keyLength);
   Crypto_FreeSecret(info, sizeof *info);
}

bool KeyfobStub_Unsupported(const char *locatorText, DataTransformKeyInfo **info,
                            MsgList **messages)
{
   (void)locatorText;
   if (info != nullptr) {
      *info = nullptr;
   }
   MsgList_Append(messages, "@&!*@*@(msg.keyfob.notOnThisPlatform)Not available on this "
                            "platform.");
   return false;
}

}  // extern "C"
