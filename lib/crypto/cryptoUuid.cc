/*
 * Hands a SHA-1 to the UUID library below it, for its location UUIDs and its
 * machine-identifier fallback.  Those are names: nothing is keyed, signed or
 * checked with them, so the digest comes from libcrypto's own SHA-1 routines,
 * which need no initialisation.  A short command finds the host's UUID at
 * start, and on a host without firmware tables that is a digest: through the
 * algorithm tables it would load OpenSSL's configuration and build them, a
 * tenth of its run.  This file must not include crypto/sha1.h (see there).
 */
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "uuid/uuid.h"

static_assert(UUID_SHA1_SIZE == SHA_DIGEST_LENGTH, "a SHA-1 digest is 20 bytes");

namespace {

void Sha1OfParts(const void *const *parts, const size_t *lengths, size_t count,
                 uint8_t digest[UUID_SHA1_SIZE])
{
   /* Neither step can fail with a context of the caller's. */
   SHA_CTX context;
   SHA1_Init(&context);
   for (size_t i = 0; i < count; i++) {
      SHA1_Update(&context, parts[i], lengths[i]);
   }
   SHA1_Final(digest, &context);
   OPENSSL_cleanse(&context, sizeof context);
}

const struct RegisterUuidHook {
   RegisterUuidHook() { UUID_SetSha1Hook(Sha1OfParts); }
} registerUuidHook;

}  // namespace
