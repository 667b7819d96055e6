/*
 * Fuzz target: user-ring texts.  An imported ring exports to a text that
 * imports again and exports to itself.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "keySafe/keySafe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   KeySafeUserRing *ring = nullptr;
   if (KeySafeUserRing_Import(reinterpret_cast<const char *>(data), size, &ring) !=
       KEYSAFE_ERROR_SUCCESS) {
      return 0;
   }
   char *text = nullptr;
   size_t length = 0;
   KeySafeUserRing *back = nullptr;
   char *again = nullptr;
   size_t againLength = 0;
   if (KeySafeUserRing_Export(ring, 0, &text, &length) != KEYSAFE_ERROR_SUCCESS ||
       KeySafeUserRing_Import(text, length, &back) != KEYSAFE_ERROR_SUCCESS ||
       KeySafeUserRing_Export(back, 0, &again, &againLength) != KEYSAFE_ERROR_SUCCESS ||
       length != againLength || std::memcmp(text, again, length) != 0 ||
       KeySafeUserRing_GetNumLocators(back) != KeySafeUserRing_GetNumLocators(ring)) {
      abort();
   }
   Crypto_FreeSecret(text, length);
   Crypto_FreeSecret(again, againLength);
   KeySafeUserRing_Destroy(back);
   KeySafeUserRing_Destroy(ring);
   return 0;
}
