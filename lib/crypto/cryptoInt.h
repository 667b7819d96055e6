/*
 * Internal helpers shared by the crypto sources: the descriptor records
 * behind the opaque types, the OpenSSL algorithm handles (fetched once per
 * process and kept for its lifetime), a growable buffer that wipes every
 * copy it leaves behind, and the small building blocks (HMAC, HKDF, strict
 * base64) that several modules combine.  Nothing here is exported.
 */
#ifndef CRYPTO_CRYPTOINT_H
#define CRYPTO_CRYPTOINT_H

#include <openssl/evp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/crypto.h"

enum class CipherMode { CBC, XTS, GCM };

struct CryptoCipher {
   const char *name;
   const char *evpName;      /* the data cipher */
   const char *evpEcbName;   /* CBC only: the single-block cipher for sector IVs */
   CipherMode mode;
   size_t keySize;
   size_t ivSize;
   size_t blockSize;
};

struct CryptoHashAlgorithm {
   const char *name;
   const char *evpName;
   size_t size;
};

struct CryptoKeyedHash {
   const char *name;
   const CryptoHashAlgorithm *hash;
};

struct CryptoPass2Key {
   const char *name;
   const char *hashName;   /* CryptoHash_FromString name */
};

struct CryptoKey {
   std::atomic<int> refCount;
   const CryptoCipher *cipher;
   size_t length;
   uint8_t *bytes;
};

namespace cryptoint {

/*
 * Initialises OpenSSL once, with the system configuration as usual; every
 * fetch of a handle calls it first.  Returns true (for use in initialisers).
 */
bool InitLibrary();

/* OpenSSL handles; NULL when the provider lacks the algorithm. */
const EVP_MD *Digest(const CryptoHashAlgorithm *hash);
const EVP_CIPHER *Cipher(const CryptoCipher *cipher);
const EVP_CIPHER *EcbCipher(const CryptoCipher *cipher);
EVP_MAC *HmacMac();
EVP_KDF *HkdfKdf();
EVP_KDF *Pbkdf2Kdf();

/* OPENSSL_cleanse, also for NULL/0. */
void Wipe(void *buffer, size_t length);

/* HMAC of the concatenation of up to four pieces (NULL pieces skipped). */
struct Piece {
   const void *data;
   size_t length;
};
CryptoError Hmac(const CryptoHashAlgorithm *hash, const void *key, size_t keyLength,
                 const Piece *pieces, size_t count, uint8_t *out);
/* One derivation with the given parameters. */
CryptoError KdfDerive(EVP_KDF *kdf, const OSSL_PARAM *params, uint8_t *out, size_t outLength);
/* HKDF-SHA-256, no salt. */
CryptoError Hkdf(const uint8_t *ikm, size_t ikmLength, const char *info, uint8_t *out,
                 size_t outLength);

/* Canonical base64 only (what Base64_EasyEncode writes): the decoded bytes
 * are new (Crypto_FreeSecret). */
CryptoError Base64Decode(const char *text, uint8_t **bytes, size_t *length);
/* New NUL-terminated text (free), NULL on allocation failure. */
char *Base64Encode(const uint8_t *bytes, size_t length);

/* An append-only byte buffer whose old copies are wiped on growth and whose
 * contents are wiped on destruction unless detached. */
class SecretBuffer {
public:
   SecretBuffer() = default;
   SecretBuffer(const SecretBuffer &) = delete;
   SecretBuffer &operator=(const SecretBuffer &) = delete;
   ~SecretBuffer();

   bool Append(const void *bytes, size_t n);
   bool AppendByte(uint8_t byte) { return Append(&byte, 1); }
   bool AppendString(const char *s) { return Append(s, std::strlen(s)); }
   /* NUL-terminates, hands the buffer over and empties this one. */
   char *DetachString(size_t *length);
   const uint8_t *Data() const { return data_; }
   size_t Size() const { return size_; }

private:
   bool Reserve(size_t n);
   uint8_t *data_ = nullptr;
   size_t size_ = 0;
   size_t capacity_ = 0;
};

/* Owns one EVP cipher context. */
struct CipherCtx {
   EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
   CipherCtx() = default;
   CipherCtx(const CipherCtx &) = delete;
   CipherCtx &operator=(const CipherCtx &) = delete;
   ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

/* EVP_CipherUpdate over any length (EVP counts in int).  out NULL feeds
 * AAD to an AEAD context. */
bool CipherUpdate(EVP_CIPHER_CTX *ctx, const uint8_t *in, size_t length, uint8_t *out,
                  size_t *written);

/* One EVP cipher run without padding: init with key and IV, then update;
 * for CBC and ECB (one XTS data unit at most). */
CryptoError CipherOnce(const EVP_CIPHER *evp, bool encrypt, const uint8_t *key,
                       const uint8_t *iv, const uint8_t *in, uint8_t *out, size_t length);

}  // namespace cryptoint

#endif
