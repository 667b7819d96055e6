/*
 * Fuzz target: key import.  Whatever imports must export and import back
 * to the same key, and a CBC key must seal and open data.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"

// Imports the input as a key, exports it, imports the result and aborts unless key bytes and
// cipher match. The same input then serves as plaintext, sealed with the first key and opened with
// its reimported copy, so the copy is tested in use as well as by comparison.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   CryptoKey *key = nullptr;
   if (CryptoKey_Import(reinterpret_cast<const char *>(data), size, nullptr, &key) !=
       CRYPTO_ERROR_SUCCESS) {
      // A refused import must also leave the output pointer null, so that a caller has nothing to
      // free.
      if (key != nullptr) {
         abort();
      }
      return 0;
   }
   char *text = nullptr;
   size_t length = 0;
   if (CryptoKey_Export(key, nullptr, &text, &length) != CRYPTO_ERROR_SUCCESS) {
      abort();
   }
   CryptoKey *back = nullptr;
   if (CryptoKey_Import(text, length, nullptr, &back) != CRYPTO_ERROR_SUCCESS) {
      abort();
   }
   const uint8_t *a = nullptr;
   const uint8_t *b = nullptr;
   size_t aLength = 0;
   size_t bLength = 0;
   CryptoKey_GetKeyData(key, &a, &aLength);
   CryptoKey_GetKeyData(back, &b, &bLength);
   // Lengths are compared first, so memcmp runs only over equal sizes.
   if (aLength != bLength || std::memcmp(a, b, aLength) != 0 ||
       CryptoKey_GetCipher(key) != CryptoKey_GetCipher(back)) {
      abort();
   }
   const CryptoCipher *cipher = CryptoKey_GetCipher(key);
   // AEAD and XTS ciphers skip this step, which pairs the cipher with a separate HMAC-SHA1.
   if (!CryptoCipher_IsAEADClass(cipher) && !CryptoCipher_IsXTS(cipher)) {
      uint8_t *sealed = nullptr;
      size_t sealedLength = 0;
      uint8_t *opened = nullptr;
      size_t openedLength = 0;
      if (CryptoKey_EncryptWithMAC(key, CryptoKeyedHash_HMACSHA1(), data, size, &sealed,
                                   &sealedLength) != CRYPTO_ERROR_SUCCESS ||
          CryptoKey_DecryptWithMAC(back, CryptoKeyedHash_HMACSHA1(), sealed, sealedLength,
                                   &opened, &openedLength) != CRYPTO_ERROR_SUCCESS ||
          openedLength != size || (size > 0 && std::memcmp(opened, data, size) != 0)) {
         abort();
      }
      Crypto_FreeSecret(sealed, sealedLength);
      Crypto_FreeSecret(opened, openedLength);
   }
   Crypto_FreeSecret(text, length);
   CryptoKey_Free(back);
   CryptoKey_Free(key);
   return 0;
}
