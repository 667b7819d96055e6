/*
 * Fuzz target: CryptoDict import.  An imported dictionary exports, in both
 * forms, to a text that imports to the same entries and exports to itself.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "crypto/crypto.h"

// Imports the input as a dictionary and, once per export form, takes it through export, import and
// a second export, aborting when entries or text change on the way. SameEntries compares by index,
// so a changed order counts as a difference just as a changed name or value does.
static bool SameEntries(const CryptoDict *a, const CryptoDict *b)
{
   if (CryptoDict_Count(a) != CryptoDict_Count(b)) {
      return false;
   }
   for (size_t i = 0; i < CryptoDict_Count(a); i++) {
      const char *an, *av, *bn, *bv;
      if (!CryptoDict_GetEntry(a, i, &an, &av) || !CryptoDict_GetEntry(b, i, &bn, &bv) ||
          std::strcmp(an, bn) != 0 || std::strcmp(av, bv) != 0) {
         return false;
      }
   }
   return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   CryptoDict *dict = nullptr;
   if (CryptoDict_CreateAndImport(reinterpret_cast<const char *>(data), size, &dict) !=
       CRYPTO_ERROR_SUCCESS) {
      return 0;
   }
   for (bool lineFeeds : {false, true}) {
      char *text = nullptr;
      size_t length = 0;
      if (CryptoDict_Export(dict, lineFeeds, &text, &length) != CRYPTO_ERROR_SUCCESS) {
         abort();
      }
      CryptoDict *back = nullptr;
      if (CryptoDict_CreateAndImport(text, length, &back) != CRYPTO_ERROR_SUCCESS ||
          !SameEntries(dict, back)) {
         abort();
      }
      char *again = nullptr;
      size_t againLength = 0;
      // The second export uses the same lineFeeds value, because only texts of one form can be
      // compared byte for byte. Checking the length first keeps memcmp inside both buffers.
      if (CryptoDict_Export(back, lineFeeds, &again, &againLength) != CRYPTO_ERROR_SUCCESS ||
          againLength != length || std::memcmp(again, text, length) != 0) {
         abort();
      }
      uint8_t *bytes = nullptr;
      size_t n = 0;
      // The first value need not be base64, so a failed decode is accepted, and bytes is released
      // only after a success.
      if (CryptoDict_Count(back) > 0) {
         const char *name, *value;
         CryptoDict_GetEntry(back, 0, &name, &value);
         if (CryptoDict_GetBase64(back, name, &bytes, &n) == CRYPTO_ERROR_SUCCESS) {
            Crypto_FreeSecret(bytes, n);
         }
      }
      Crypto_FreeSecret(again, againLength);
      Crypto_FreeSecret(text, length);
      CryptoDict_Free(back);
   }
   CryptoDict_Free(dict);
   return 0;
}
