/*
 * The user key ring as far as a run without key material needs it: an empty
 * ring that can be made and freed.  Deriving keys from pass phrases comes
 * with the key-safe library; until then adding one fails, so no ring ever
 * holds a key.
 */
#include "crypto/keySafe.h"

#include <stdlib.h>

struct KeySafeUserRing {
   uint32_t count;   /* always 0 */
};

extern "C" {

KeySafeError KeySafeUserRing_Create(KeySafeUserRing **ring)
{
   KeySafeUserRing *made = (KeySafeUserRing *)calloc(1, sizeof *made);
   if (made == NULL) {
      return KEYSAFE_ERROR_NOMEM;
   }
   *ring = made;
   return KEYSAFE_ERROR_SUCCESS;
}

void KeySafeUserRing_Destroy(KeySafeUserRing *ring)
{
   free(ring);
}

KeySafeError KeySafeUserRing_AddPassphrase(KeySafeUserRing *ring, const char *passphrase,
                                           const char *cipherName, KeyLocatorState *state)
{
   (void)ring;
   (void)passphrase;
   (void)cipherName;
   (void)state;
   return KEYSAFE_ERROR_LOCATOR;
}

const char *KeySafe_Err2String(KeySafeError error)
{
   switch (error) {
   case KEYSAFE_ERROR_SUCCESS:
      return "No error";
   case KEYSAFE_ERROR_NOMEM:
      return "Out of memory";
   case KEYSAFE_ERROR_LOCATOR:
      return "The key locator or the key could not be made";
   default:
      return "Key safe operation failed";
   }
}

}  // extern "C"
