/*
 * Fuzz target: key-safe texts.  An imported safe is locked, exports to a
 * text that imports to the same text, and unlocks with nothing only by
 * failing.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "keySafe/keySafe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   KeySafe *safe = nullptr;
   if (KeySafe_Import(reinterpret_cast<const char *>(data), size, &safe) !=
       KEYSAFE_ERROR_SUCCESS) {
      return 0;
   }
   char *text = nullptr;
   size_t length = 0;
   KeySafe *back = nullptr;
   char *again = nullptr;
   size_t againLength = 0;
   if (!KeySafe_IsLocked(safe) || KeySafe_Export(safe, &text, &length) != KEYSAFE_ERROR_SUCCESS ||
       KeySafe_Import(text, length, &back) != KEYSAFE_ERROR_SUCCESS ||
       KeySafe_Export(back, &again, &againLength) != KEYSAFE_ERROR_SUCCESS ||
       length != againLength || std::memcmp(text, again, length) != 0 ||
       KeySafe_Unlock(nullptr, back, nullptr) == KEYSAFE_ERROR_SUCCESS) {
      abort();
   }
   (void)KeySafe_GetKeyedHashName(safe);
   Crypto_FreeSecret(text, length);
   Crypto_FreeSecret(again, againLength);
   KeySafe_Destroy(back);
   KeySafe_Destroy(safe);
   return 0;
}
