/*
 * Fuzz target: key-locator texts.  An imported locator exports to a text
 * that imports again and exports to itself; its unique id is stable.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "keyLocator/keyLocator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   KeyLocator *locator = nullptr;
   // Input that is no locator is an expected outcome and simply ends the run.
   if (KeyLocator_Import(reinterpret_cast<const char *>(data), size, &locator) !=
       KEYLOCATOR_ERROR_SUCCESS) {
      return 0;
   }
   char *text = nullptr;
   KeyLocator *back = nullptr;
   char *again = nullptr;
   // The extra byte leaves room for the terminating NUL that strcmp relies on.
   char idA[KEYLOCATOR_UNIQUE_ID_LENGTH + 1];
   char idB[KEYLOCATOR_UNIQUE_ID_LENGTH + 1];
   // The order matters: each step uses what an earlier one produced, and || stops at the first
   // failure. So text is set before strlen reads it, and back exists before it is exported or
   // asked for its id.
   if (KeyLocator_Export(locator, &text) != KEYLOCATOR_ERROR_SUCCESS ||
       KeyLocator_Import(text, std::strlen(text), &back) != KEYLOCATOR_ERROR_SUCCESS ||
       KeyLocator_Export(back, &again) != KEYLOCATOR_ERROR_SUCCESS ||
       std::strcmp(text, again) != 0 ||
       KeyLocator_GetUniqueId(locator, idA) != KEYLOCATOR_ERROR_SUCCESS ||
       KeyLocator_GetUniqueId(back, idB) != KEYLOCATOR_ERROR_SUCCESS ||
       std::strcmp(idA, idB) != 0) {
      abort();
   }
   Crypto_FreeSecretString(text);
   Crypto_FreeSecretString(again);
   KeyLocator_Destroy(back);
   KeyLocator_Destroy(locator);
   return 0;
}
