/*
 * Password-derived keys: PBKDF2 over an HMAC, producing the key size of a
 * cipher.  A missing salt is made here (CRYPTO_PASS2KEY_SALT_SIZE random
 * bytes) and handed back so the caller can store it beside the result.
 */
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdlib>

#include "crypto/cryptoInt.h"
#include "log/log.h"

namespace {

// Turns a password into key bytes or a ready key object sized for a chosen cipher. A caller looks
// up a derivation by name in this fixed table, then passes it to a compute call, which resolves
// the entry's hash, settles the salt and runs PBKDF2. The key-object variant wraps the raw-bytes
// one and frees the bytes afterwards. The table is constant, so lookups hand out pointers into it
// that nobody frees.
const CryptoPass2Key derivations[] = {
   {"PBKDF2-HMAC-SHA-1", "SHA-1"},
   {"PBKDF2-HMAC-SHA-256", "SHA-256"},
};

CryptoError Pbkdf2(const CryptoHashAlgorithm *hash, uint64_t iterations, const char *password,
                   size_t passwordLength, const uint8_t *salt, size_t saltLength, uint8_t *out,
                   size_t outLength)
{
   // Gives an empty password or salt a non-null address; the length passed with it is 0, so the
   // byte itself is not part of the input.
   static const uint8_t none = 0;
   int noLowerBounds = 1;   /* short salts and few rounds are the callers' choice */
   // The entries hold pointers to the arguments and locals, not copies, so all of these must stay
   // alive until the derivation returns. The digest's length of 0 makes OpenSSL measure the string
   // itself.
   OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(
         OSSL_KDF_PARAM_PASSWORD,
         const_cast<char *>(passwordLength == 0 ? reinterpret_cast<const char *>(&none)
                                                : password),
         passwordLength),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                        const_cast<uint8_t *>(saltLength == 0 ? &none : salt),
                                        saltLength),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iterations),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                       const_cast<char *>(hash->evpName), 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &noLowerBounds),
      OSSL_PARAM_construct_end(),
   };
   return cryptoint::KdfDerive(cryptoint::Pbkdf2Kdf(), params, out, outLength);
}

}  // namespace

extern "C" {

CryptoError CryptoPass2Key_FromString(const char *name, const CryptoPass2Key **derivation)
{
   // The match is exact and case-sensitive: "pbkdf2-hmac-sha-1" is not found. A null name matches
   // nothing and ends as an unknown algorithm with a null result.
   for (const CryptoPass2Key &d : derivations) {
      if (name != nullptr && std::strcmp(name, d.name) == 0) {
         *derivation = &d;
         return CRYPTO_ERROR_SUCCESS;
      }
   }
   *derivation = nullptr;
   return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

const char *CryptoPass2Key_GetName(const CryptoPass2Key *derivation)
{
   return derivation->name;
}

CryptoError CryptoPass2Key_Compute(const CryptoPass2Key *derivation, const CryptoCipher *cipher,
                                   int iterations, const char *password, size_t passwordLength,
                                   uint8_t **salt, size_t *saltLength, uint8_t **keyData,
                                   size_t *keyLength)
{
   *keyData = nullptr;
   *keyLength = 0;
   // Must come before the cast to uint64_t below, where -1 would turn into 18446744073709551615
   // rounds.
   if (iterations < 1) {
      Log("%s: at least one round required (%d requested)\n", __func__, iterations);
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   if (password == nullptr && passwordLength > 0) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   const CryptoHashAlgorithm *hash = nullptr;
   if (CryptoHash_FromString(derivation->hashName, &hash) != CRYPTO_ERROR_SUCCESS) {
      return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
   }
   bool madeSalt = false;
   // A salt passed in is used as it stands, with the caller's length, which is what reproduces an
   // earlier key.
   if (*salt == nullptr) {
      CryptoError err = CryptoCipher_GenerateIV(cipher, 0, CRYPTO_PASS2KEY_SALT_SIZE, salt,
                                                saltLength);
      if (err != CRYPTO_ERROR_SUCCESS) {
         return err;
      }
      madeSalt = true;
   }
   size_t length = CryptoCipher_GetKeySize(cipher);
   uint8_t *key = static_cast<uint8_t *>(malloc(length));
   CryptoError err = key == nullptr ? CRYPTO_ERROR_NOMEM
                                    : Pbkdf2(hash, static_cast<uint64_t>(iterations), password,
                                             passwordLength, *salt, *saltLength, key, length);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Crypto_FreeSecret(key, length);
      // Only a salt made in this call is undone; one the caller supplied stays untouched.
      if (madeSalt) {
         Crypto_FreeSecret(*salt, *saltLength);
         *salt = nullptr;
         *saltLength = 0;
      }
      return err;
   }
   *keyData = key;
   *keyLength = length;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoPass2Key_ComputeKey(const CryptoPass2Key *derivation,
                                      const CryptoCipher *cipher, int iterations,
                                      const char *password, size_t passwordLength,
                                      uint8_t **salt, size_t *saltLength, CryptoKey **key)
{
   *key = nullptr;
   uint8_t *bytes = nullptr;
   size_t length = 0;
   CryptoError err = CryptoPass2Key_Compute(derivation, cipher, iterations, password,
                                            passwordLength, salt, saltLength, &bytes, &length);
   // The raw-bytes call sets its output only on success, so there is nothing to free here.
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   err = CryptoKey_Create(cipher, bytes, length, key);
   // Runs whether or not the key object was created, so err is returned only afterwards.
   Crypto_FreeSecret(bytes, length);
   return err;
}

}  // extern "C"
