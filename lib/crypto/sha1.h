/*
 * SHA-1 and SHA-256 contexts for callers that digest in steps and cannot
 * fail (UUIDs, sidecar file names, VM hashes).  Init, any number of
 * Update, then Final: Final writes the digest and releases and wipes the
 * context, so every Init must be followed by a Final.  A failure inside
 * OpenSSL ends the process.
 *
 * SHA1_Init, SHA1_Update and SHA1_Final are inline forwarders, not exported
 * symbols: OpenSSL's libcrypto exports functions of those names and calls
 * them itself, so an exported definition here would take them over in the
 * whole process.  For the same reason a source that includes this header
 * must not include <openssl/sha.h>.
 */
#ifndef CRYPTO_SHA1_H
#define CRYPTO_SHA1_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SHA1_HASH_LEN 20
#define SHA256_HASH_LEN 32

typedef struct CryptoSHA1Context {
   void *state;   /* owned by the library between Init and Final */
} CryptoSHA1Context;

typedef struct CryptoSHA256Context {
   void *state;
} CryptoSHA256Context;

typedef CryptoSHA1Context SHA1_CTX;

void CryptoSHA1_Init(CryptoSHA1Context *context);
void CryptoSHA1_Update(CryptoSHA1Context *context, const void *bytes, size_t length);
void CryptoSHA1_Final(CryptoSHA1Context *context, uint8_t digest[SHA1_HASH_LEN]);

void CryptoSHA256_Init(CryptoSHA256Context *context);
void CryptoSHA256_Update(CryptoSHA256Context *context, const void *bytes, size_t length);
void CryptoSHA256_Final(CryptoSHA256Context *context, uint8_t digest[SHA256_HASH_LEN]);

static inline void SHA1_Init(SHA1_CTX *context)
{
   CryptoSHA1_Init(context);
}

static inline void SHA1_Update(SHA1_CTX *context, const void *bytes, size_t length)
{
   CryptoSHA1_Update(context, bytes, length);
}

static inline void SHA1_Final(uint8_t digest[SHA1_HASH_LEN], SHA1_CTX *context)
{
   CryptoSHA1_Final(context, digest);
}

#ifdef __cplusplus
}
#endif

#endif
