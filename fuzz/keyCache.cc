/*
 * Fuzz target: exported key caches.  A cache that imports exports to a
 * text that imports into a fresh state and exports to itself; a failed
 * import adds nothing.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "keyLocator/keyLocatorCache.h"

// Exports the cache of state. The caller owns the text and frees it with Crypto_FreeSecret and the
// length set here. A failed export ends the run, so callers use the result without a check.
static char *Export(KeyLocatorState *state, size_t *length)
{
   char *text = nullptr;
   if (KeyLocatorState_ExportCache(state, &text, length) != KEYLOCATOR_ERROR_SUCCESS) {
      abort();
   }
   return text;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   KeyLocatorState *state = nullptr;
   if (!KeyLocatorState_Create(nullptr, nullptr, &state)) {
      abort();
   }
   KeyLocatorState_EnableCache(state);
   KeyLocatorError err =
      KeyLocatorState_ImportCache(state, reinterpret_cast<const char *>(data), size);
   size_t length = 0;
   char *text = Export(state, &length);
   // A failed import must leave the cache empty, which exports as exactly "size=0".
   if (err != KEYLOCATOR_ERROR_SUCCESS && std::strcmp(text, "size=0") != 0) {
      abort();
   }
   KeyLocatorState *back = nullptr;
   if (!KeyLocatorState_Create(nullptr, nullptr, &back)) {
      abort();
   }
   KeyLocatorState_EnableCache(back);
   size_t againLength = 0;
   // This runs after a failed import too, so the text of an empty cache must import as well.
   if (KeyLocatorState_ImportCache(back, text, length) != KEYLOCATOR_ERROR_SUCCESS) {
      abort();
   }
   char *again = Export(back, &againLength);
   // Lengths are compared first, so memcmp stays inside both texts.
   if (againLength != length || std::memcmp(again, text, length) != 0) {
      abort();
   }
   Crypto_FreeSecret(text, length);
   Crypto_FreeSecret(again, againLength);
   KeyLocatorState_Destroy(back);
   KeyLocatorState_Destroy(state);
   return 0;
}
