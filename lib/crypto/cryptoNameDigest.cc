/*
 * The SHA-256 of a name derived from a path, such as the run link of a VM's
 * configuration.  Nothing is keyed, signed or checked with it, so it comes
 * from libcrypto's own SHA-256 routines, which need no initialisation: a
 * short command that only looks such a name up does not load OpenSSL's
 * configuration and build its algorithm tables, a third of its start-up.
 * This file must not include crypto/sha1.h (see there).
 */
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "crypto/crypto.h"

extern "C" CryptoError CryptoHash_NameSHA256(const void *data, size_t length,
                                             uint8_t out[CRYPTO_NAME_SHA256_SIZE])
{
   static_assert(CRYPTO_NAME_SHA256_SIZE == SHA256_DIGEST_LENGTH, "SHA-256 is 32 bytes");
   SHA256_CTX ctx;
   bool done = SHA256_Init(&ctx) == 1 && SHA256_Update(&ctx, data, length) == 1 &&
               SHA256_Final(out, &ctx) == 1;
   OPENSSL_cleanse(&ctx, sizeof ctx);
   return done ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_OPERATION_FAILED;
}
