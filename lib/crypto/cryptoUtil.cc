/*
 * The crypto library's shared ground: its error table, secret memory,
 * random bytes, the OpenSSL algorithm handles (fetched once, kept for the
 * life of the process) and the HMAC, HKDF and base64 building blocks the
 * other modules combine.
 */
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "crypto/cryptoInt.h"
#include "core/base64.h"
#include "text/msgList.h"
#include "core/safeAlloc.h"

namespace {

#define CRYPTO_MSG(id, text) "@&!*@*@(msg.crypto.crypto." id ")" text

const char *const errorMessages[CRYPTO_ERROR_COUNT] = {
#define CRYPTO_ERROR(name, value, id, text) "@&!*@*@(" id ")" text,
#include "crypto/cryptoErrors.def"
};
const char *const unknownErrorMessage = CRYPTO_MSG("inval", "Unknown crypto error");


}  // namespace

extern "C" {

const char *Crypto_MsgError(CryptoError error)
{
   int code = static_cast<int>(error);
   if (code < 0 || code >= CRYPTO_ERROR_COUNT) {
      return unknownErrorMessage;
   }
   return errorMessages[code];
}

const char *Crypto_Err2String(CryptoError error)
{
   return MsgList_StripId(Crypto_MsgError(error));
}

void Crypto_FreeSecret(void *buffer, size_t length)
{
   if (buffer == nullptr) {
      return;
   }
   int savedErrno = errno;
   OPENSSL_cleanse(buffer, length);
   free(buffer);
   errno = savedErrno;
}

void Crypto_FreeSecretString(char *string)
{
   if (string != nullptr) {
      Crypto_FreeSecret(string, std::strlen(string));
   }
}

char *Crypto_StrndupSafe(const char *bytes, size_t length)
{
   char *copy = static_cast<char *>(Util_SafeMalloc(length + 1));
   Util_KeepOutOfCores(copy, length + 1);
   if (length > 0) {
      std::memcpy(copy, bytes, length);
   }
   copy[length] = '\0';
   return copy;
}

CryptoError CryptoRandom_GetBytes(void *buffer, size_t length)
{
   cryptoint::InitLibrary();
   uint8_t *p = static_cast<uint8_t *>(buffer);
   while (length > 0) {
      int chunk = length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
      if (RAND_bytes(p, chunk) != 1) {
         return CRYPTO_ERROR_OPERATION_FAILED;
      }
      p += chunk;
      length -= static_cast<size_t>(chunk);
   }
   return CRYPTO_ERROR_SUCCESS;
}

}  // extern "C"

namespace cryptoint {

void Wipe(void *buffer, size_t length)
{
   if (buffer != nullptr && length > 0) {
      OPENSSL_cleanse(buffer, length);
   }
}

#if defined(__SANITIZE_ADDRESS__)
#define CRYPTO_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CRYPTO_LEAK_CHECKED 1
#endif
#endif

#if defined(CRYPTO_LEAK_CHECKED)
/*
 * Leak checkers want OpenSSL's tables freed at exit, but OpenSSL's own exit
 * handler is registered at its first initialisation, which may come late, on
 * a worker thread, after the handler that stops such threads at exit: it would
 * then run first, while they still live, and delete the key whose destructor
 * frees each thread's error and random state.  Registered while the library
 * loads, this one runs after every handler registered later.  It does nothing
 * in a run that never initialised OpenSSL (a call would load it), nor the
 * second time.
 */
namespace {

std::atomic<bool> started{false};

const struct CleanUpAtExit {
   CleanUpAtExit()
   {
      atexit([] {
         if (started.load()) {
            OPENSSL_cleanup();
         }
      });
   }
} cleanUpAtExit;

}  // namespace
#endif

bool InitLibrary()
{
   /*
    * OpenSSL frees its tables from an exit handler of its own; a process
    * exiting has no use for that and it costs a short command a noticeable
    * share of its run (leak-checked builds free them from the handler above).
    * The option only counts if this is OpenSSL's first initialisation.
    */
   static const bool done = [] {
#if defined(CRYPTO_LEAK_CHECKED)
      started.store(true);
#endif
      return OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
   }();
   return done;
}

namespace {

/* Every handle the library uses, fetched on first use. */
struct Handles {
   bool init = InitLibrary();
   EVP_MAC *hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
   EVP_KDF *hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
   EVP_KDF *pbkdf2 = EVP_KDF_fetch(nullptr, "PBKDF2", nullptr);
};

const Handles &GetHandles()
{
   static const Handles handles;
   return handles;
}

}  // namespace

EVP_MAC *HmacMac() { return GetHandles().hmac; }
EVP_KDF *HkdfKdf() { return GetHandles().hkdf; }
EVP_KDF *Pbkdf2Kdf() { return GetHandles().pbkdf2; }

CryptoError Hmac(const CryptoHashAlgorithm *hash, const void *key, size_t keyLength,
                 const Piece *pieces, size_t count, uint8_t *out)
{
   static const uint8_t noKey = 0;
   EVP_MAC *mac = HmacMac();
   if (mac == nullptr || Digest(hash) == nullptr) {
      return CRYPTO_ERROR_NO_CRYPTO;
   }
   EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
   if (ctx == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                       const_cast<char *>(hash->evpName), 0),
      OSSL_PARAM_construct_end(),
   };
   /* A NULL key would mean "keep the previous key"; an empty key is real. */
   const uint8_t *k = keyLength == 0 ? &noKey : static_cast<const uint8_t *>(key);
   CryptoError err = CRYPTO_ERROR_OPERATION_FAILED;
   size_t outLength = 0;
   if (EVP_MAC_init(ctx, k, keyLength, params) != 1) {
      goto done;
   }
   for (size_t i = 0; i < count; i++) {
      if (pieces[i].length > 0 &&
          EVP_MAC_update(ctx, static_cast<const uint8_t *>(pieces[i].data),
                         pieces[i].length) != 1) {
         goto done;
      }
   }
   if (EVP_MAC_final(ctx, out, &outLength, hash->size) == 1 && outLength == hash->size) {
      err = CRYPTO_ERROR_SUCCESS;
   }
done:
   EVP_MAC_CTX_free(ctx);
   return err;
}

CryptoError Hkdf(const uint8_t *ikm, size_t ikmLength, const char *info, uint8_t *out,
                 size_t outLength)
{
   static const uint8_t noKey = 0;
   OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        const_cast<uint8_t *>(ikmLength == 0 ? &noKey : ikm),
                                        ikmLength),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char *>(info),
                                        std::strlen(info)),
      OSSL_PARAM_construct_end(),
   };
   return KdfDerive(HkdfKdf(), params, out, outLength);
}

CryptoError KdfDerive(EVP_KDF *kdf, const OSSL_PARAM *params, uint8_t *out, size_t outLength)
{
   if (kdf == nullptr) {
      return CRYPTO_ERROR_NO_CRYPTO;
   }
   EVP_KDF_CTX *ctx = EVP_KDF_CTX_new(kdf);
   if (ctx == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   CryptoError err = EVP_KDF_derive(ctx, out, outLength, params) == 1
                        ? CRYPTO_ERROR_SUCCESS
                        : CRYPTO_ERROR_OPERATION_FAILED;
   EVP_KDF_CTX_free(ctx);
   return err;
}

char *Base64Encode(const uint8_t *bytes, size_t length)
{
   char *text = nullptr;
   static const uint8_t none = 0;
   if (!Base64_EasyEncode(length == 0 ? &none : bytes, length, &text)) {
      return nullptr;
   }
   /* The text form of a key is as secret as the key. */
   Util_KeepOutOfCores(text, std::strlen(text) + 1);
   return text;
}

CryptoError Base64Decode(const char *text, uint8_t **bytes, size_t *length)
{
   *bytes = nullptr;
   *length = 0;
   uint8_t *decoded = nullptr;
   size_t decodedLength = 0;
   if (!Base64_EasyDecode(text, &decoded, &decodedLength)) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   Util_KeepOutOfCores(decoded, decodedLength);
   /* The decoder skips blanks and stops at "="; only the exact text the
    * encoder writes is accepted, so that one value has one spelling. */
   char *again = Base64Encode(decoded, decodedLength);
   if (again == nullptr) {
      Crypto_FreeSecret(decoded, decodedLength);
      return CRYPTO_ERROR_NOMEM;
   }
   bool same = std::strcmp(again, text) == 0;
   Crypto_FreeSecretString(again);
   if (!same) {
      Crypto_FreeSecret(decoded, decodedLength);
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   *bytes = decoded;
   *length = decodedLength;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError CipherOnce(const EVP_CIPHER *evp, bool encrypt, const uint8_t *key,
                       const uint8_t *iv, const uint8_t *in, uint8_t *out, size_t length)
{
   if (evp == nullptr) {
      return CRYPTO_ERROR_NO_CRYPTO;
   }
   CipherCtx c;
   if (c.ctx == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   if (EVP_CipherInit_ex2(c.ctx, evp, key, iv, encrypt ? 1 : 0, nullptr) != 1 ||
       EVP_CIPHER_CTX_set_padding(c.ctx, 0) != 1) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   size_t written = 0;
   if (!CipherUpdate(c.ctx, in, length, out, &written) || written != length) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   return CRYPTO_ERROR_SUCCESS;
}

bool CipherUpdate(EVP_CIPHER_CTX *ctx, const uint8_t *in, size_t length, uint8_t *out,
                  size_t *written)
{
   /* EVP counts in int; CBC and GCM chain across updates. */
   const size_t chunk = size_t(1) << 30;
   size_t total = 0;
   for (size_t done = 0; done < length;) {
      size_t n = length - done < chunk ? length - done : chunk;
      int w = 0;
      if (EVP_CipherUpdate(ctx, out == nullptr ? nullptr : out + total, &w, in + done,
                           static_cast<int>(n)) != 1) {
         return false;
      }
      total += static_cast<size_t>(w);
      done += n;
   }
   if (written != nullptr) {
      *written = total;
   }
   return true;
}

SecretBuffer::~SecretBuffer()
{
   Crypto_FreeSecret(data_, capacity_);
}

bool SecretBuffer::Reserve(size_t n)
{
   if (n <= capacity_) {
      return true;
   }
   size_t capacity = capacity_ < 64 ? 64 : capacity_;
   while (capacity < n) {
      if (capacity > SIZE_MAX / 2) {
         return false;
      }
      capacity *= 2;
   }
   uint8_t *grown = static_cast<uint8_t *>(malloc(capacity));
   if (grown == nullptr) {
      return false;
   }
   if (size_ > 0) {
      std::memcpy(grown, data_, size_);
   }
   Crypto_FreeSecret(data_, capacity_);
   data_ = grown;
   capacity_ = capacity;
   return true;
}

bool SecretBuffer::Append(const void *bytes, size_t n)
{
   if (n == 0) {
      return true;
   }
   if (size_ + n < size_ || !Reserve(size_ + n)) {
      return false;
   }
   std::memcpy(data_ + size_, bytes, n);
   size_ += n;
   return true;
}

char *SecretBuffer::DetachString(size_t *length)
{
   if (!Reserve(size_ + 1)) {
      return nullptr;
   }
   data_[size_] = '\0';
   char *text = reinterpret_cast<char *>(data_);
   if (length != nullptr) {
      *length = size_;
   }
   data_ = nullptr;
   size_ = 0;
   capacity_ = 0;
   return text;
}

}  // namespace cryptoint

extern "C" CryptoError CryptoHKDF_SHA256(const uint8_t *ikm, size_t ikmLength, const char *info,
                                         uint8_t *out, size_t outLength)
{
   if (info == nullptr || out == nullptr || outLength == 0) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   return cryptoint::Hkdf(ikm, ikmLength, info, out, outLength);
}
