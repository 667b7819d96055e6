/*
 * Hands this library's SHA-1 to the UUID library below it, for its location
 * UUIDs and its machine-identifier fallback.
 */
#include "crypto/sha1.h"
#include "uuid/uuid.h"

static_assert(UUID_SHA1_SIZE == SHA1_HASH_LEN, "a SHA-1 digest is 20 bytes");

namespace {

void Sha1OfParts(const void *const *parts, const size_t *lengths, size_t count,
                 uint8_t digest[UUID_SHA1_SIZE])
{
   SHA1_CTX context;
   SHA1_Init(&context);
   for (size_t i = 0; i < count; i++) {
      SHA1_Update(&context, parts[i], lengths[i]);
   }
   SHA1_Final(digest, &context);
}

const struct RegisterUuidHook {
   RegisterUuidHook() { UUID_SetSha1Hook(Sha1OfParts); }
} registerUuidHook;

}  // namespace
