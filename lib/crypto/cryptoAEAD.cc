/*
 * Authenticated encryption streams (GCM).  A context runs one direction:
 * AAD first, then any number of Encrypt or Decrypt calls, then exactly one
 * finalize.  The decryption tag is always the full 16 bytes.
 */
#include <openssl/core_names.h>

#include <cstdlib>
#include <new>

#include "crypto/cryptoInt.h"

// Wraps one OpenSSL cipher context as a message stream whose call order is kept by flags. Create
// keys the context, Encrypt and Decrypt both go through Update, and the finalize of the same
// direction produces or checks the tag. A call of the wrong direction or out of order gets
// INVALID_OPERATION and leaves the context untouched. Restart reopens the stream for another
// message under the same key.
struct CryptoAEAD {
   EVP_CIPHER_CTX *ctx;
   bool encrypt;
   // Set by the first data call, even one that fails. From then on AddAad is refused, since GCM
   // authenticates all AAD ahead of the data.
   bool dataStarted;
   // Set by a finalize, whether or not it succeeds, and by a failed Restart; only a successful
   // Restart clears it.
   bool finished;
};

namespace {

CryptoError Update(CryptoAEAD *aead, bool encrypt, const uint8_t *in, size_t length,
                   uint8_t *out)
{
   if (aead == nullptr || aead->encrypt != encrypt || aead->finished) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   aead->dataStarted = true;
   size_t written = 0;
   // GCM works as a stream cipher, so a call must give back exactly as many bytes as it took,
   // whatever the length.
   if (!cryptoint::CipherUpdate(aead->ctx, in, length, out, &written) || written != length) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   return CRYPTO_ERROR_SUCCESS;
}

}  // namespace

extern "C" {

CryptoAEAD *CryptoAEAD_Create(int direction, const CryptoKey *key, const uint8_t *iv)
{
   // direction is passed on to OpenSSL as it is, and there -1 would mean "keep the current
   // direction", so only 0 and 1 get through.
   if ((direction != CRYPTO_DIRECTION_ENCRYPT && direction != CRYPTO_DIRECTION_DECRYPT) ||
       key == nullptr || iv == nullptr || !CryptoCipher_IsAEADClass(key->cipher)) {
      return nullptr;
   }
   const EVP_CIPHER *evp = cryptoint::Cipher(key->cipher);
   if (evp == nullptr) {
      return nullptr;
   }
   EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
   if (ctx == nullptr) {
      return nullptr;
   }
   size_t ivLength = key->cipher->ivSize;
   OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &ivLength),
      OSSL_PARAM_construct_end(),
   };
   if (EVP_CipherInit_ex2(ctx, evp, key->bytes, iv, direction, params) != 1) {
      EVP_CIPHER_CTX_free(ctx);
      return nullptr;
   }
   // From here the object owns ctx. The key is not kept: the context has its own key schedule, so
   // the caller may drop its reference.
   CryptoAEAD *aead = new (std::nothrow)
      CryptoAEAD{ctx, direction == CRYPTO_DIRECTION_ENCRYPT, false, false};
   if (aead == nullptr) {
      EVP_CIPHER_CTX_free(ctx);
   }
   return aead;
}

CryptoError CryptoAEAD_AddAad(CryptoAEAD *aead, const uint8_t *bytes, size_t length)
{
   if (aead == nullptr || aead->dataStarted || aead->finished) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   // A null output buffer is how OpenSSL tells AAD from data.
   return cryptoint::CipherUpdate(aead->ctx, bytes, length, nullptr, nullptr)
             ? CRYPTO_ERROR_SUCCESS
             : CRYPTO_ERROR_OPERATION_FAILED;
}

CryptoError CryptoAEAD_Encrypt(CryptoAEAD *aead, const uint8_t *in, size_t length,
                               uint8_t *out)
{
   return Update(aead, true, in, length, out);
}

// The plaintext comes out before the tag is checked, so it must not be relied on until
// DecryptFinalize succeeds.
CryptoError CryptoAEAD_Decrypt(CryptoAEAD *aead, const uint8_t *in, size_t length,
                               uint8_t *out)
{
   return Update(aead, false, in, length, out);
}

CryptoError CryptoAEAD_EncryptFinalize(CryptoAEAD *aead, uint8_t **tag, size_t *tagLength)
{
   *tag = nullptr;
   *tagLength = 0;
   if (aead == nullptr || !aead->encrypt || aead->finished) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   aead->finished = true;
   uint8_t scratch[EVP_MAX_BLOCK_LENGTH];
   int written = 0;
   // The tag can be fetched only after the final call, which for GCM yields no bytes of its own.
   if (EVP_CipherFinal_ex(aead->ctx, scratch, &written) != 1 || written != 0) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   uint8_t *t = static_cast<uint8_t *>(malloc(CRYPTO_AEAD_TAG_SIZE));
   if (t == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   if (EVP_CIPHER_CTX_ctrl(aead->ctx, EVP_CTRL_AEAD_GET_TAG, CRYPTO_AEAD_TAG_SIZE, t) != 1) {
      free(t);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   *tag = t;
   *tagLength = CRYPTO_AEAD_TAG_SIZE;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoAEAD_DecryptFinalize(CryptoAEAD *aead, const uint8_t *tag, size_t tagLength)
{
   if (aead == nullptr || aead->encrypt || aead->finished || tag == nullptr) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   // Checked before finished is set, so a wrong length leaves the stream open and a full tag can
   // still be given.
   if (tagLength != CRYPTO_AEAD_TAG_SIZE) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   aead->finished = true;
   // The expected tag must be in place before the final call, which does the comparison.
   if (EVP_CIPHER_CTX_ctrl(aead->ctx, EVP_CTRL_AEAD_SET_TAG, CRYPTO_AEAD_TAG_SIZE,
                           const_cast<uint8_t *>(tag)) != 1) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   uint8_t scratch[EVP_MAX_BLOCK_LENGTH];
   int written = 0;
   /* OpenSSL compares the tag in constant time. */
   return EVP_CipherFinal_ex(aead->ctx, scratch, &written) == 1 ? CRYPTO_ERROR_SUCCESS
                                                                : CRYPTO_ERROR_OPERATION_FAILED;
}

CryptoError CryptoAEAD_Restart(CryptoAEAD *aead, const uint8_t *iv)
{
   if (aead == nullptr || iv == nullptr) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   /* No cipher and no key: OpenSSL keeps both and takes the new IV, with
    * the IV length the context was made with. */
   if (EVP_CipherInit_ex2(aead->ctx, nullptr, nullptr, iv, -1, nullptr) != 1) {
      // The context may be half set up now, so the stream stays closed until a later Restart
      // succeeds.
      aead->finished = true;
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   aead->dataStarted = false;
   aead->finished = false;
   return CRYPTO_ERROR_SUCCESS;
}

void CryptoAEAD_Free(CryptoAEAD *aead)
{
   if (aead == nullptr) {
      return;
   }
   EVP_CIPHER_CTX_free(aead->ctx);
   delete aead;
}

}  // extern "C"
