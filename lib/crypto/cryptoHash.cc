/*
 * Hashes and keyed hashes: the static descriptors, one-shot and streaming
 * digests and HMACs, and the step-wise SHA-1/SHA-256 contexts of sha1.h.
 * Output buffers must be exactly the digest size; nothing here compares.
 */
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <new>

#include "crypto/cryptoInt.h"
#include "crypto/sha1.h"
#include "log/log.h"
#include "core/panic.h"
#include "core/safeAlloc.h"

namespace {

// Turns two fixed hash descriptors into OpenSSL digests and HMACs. A descriptor is a pointer into
// this table, and its row number picks the handle that Digest returns, so names, sizes and handles
// stay in step. A streaming state goes from Create through Update to Finish, which frees it
// whatever the outcome; the one-shot digest is built from the same three calls. The SHA-1 and
// SHA-256 contexts end the process where the streaming calls would return an error.
const CryptoHashAlgorithm hashes[] = {
   {"SHA-1", "SHA1", 20},
   {"SHA-256", "SHA256", 32},
};
// Refers to the row by position, as keyedHashes does, so reordering the table would silently swap
// algorithms.
const CryptoHashAlgorithm *const sha1 = &hashes[0];
const CryptoHashAlgorithm *const sha256 = &hashes[1];

const CryptoKeyedHash keyedHashes[] = {
   {"HMAC-SHA-1", &hashes[0]},
   {"HMAC-SHA-256", &hashes[1]},
};

// One fetched digest per row of hashes, at the same index. A failed fetch leaves a null slot,
// which Digest passes on and CryptoHash_Create turns into a null state.
struct Digests {
   EVP_MD *md[sizeof hashes / sizeof hashes[0]];
   Digests()
   {
      cryptoint::InitLibrary();
      for (size_t i = 0; i < sizeof hashes / sizeof hashes[0]; i++) {
         md[i] = EVP_MD_fetch(nullptr, hashes[i].evpName, nullptr);
      }
   }
};

}  // namespace

// The state owns ctx; hash is borrowed from the static table and gives the size that Finish
// checks.
struct CryptoHashState {
   const CryptoHashAlgorithm *hash;
   EVP_MD_CTX *ctx;
};

struct CryptoKeyedHashState {
   const CryptoKeyedHash *keyedHash;
   EVP_MAC_CTX *ctx;
};

namespace cryptoint {

const EVP_MD *Digest(const CryptoHashAlgorithm *hash)
{
   // Built by the first call, once even if several threads arrive together, and never released, so
   // callers must not free the handle they get.
   static const Digests digests;
   if (hash == nullptr) {
      return nullptr;
   }
   // The subtraction gives the row, 1 for SHA-256. It is defined only for pointers into hashes, so
   // a copy of a descriptor must not be passed.
   return digests.md[hash - hashes];
}

}  // namespace cryptoint

using cryptoint::Digest;

extern "C" {

const CryptoHashAlgorithm *CryptoHash_SHA1(void)
{
   return sha1;
}

const CryptoHashAlgorithm *CryptoHash_SHA256(void)
{
   return sha256;
}

// Matches the library's own spelling exactly: "SHA-256" is found, but "SHA256", the OpenSSL name
// in the same row, is not. A null or unmatched name sets the result to null.
CryptoError CryptoHash_FromString(const char *name, const CryptoHashAlgorithm **hash)
{
   for (const CryptoHashAlgorithm &h : hashes) {
      if (name != nullptr && std::strcmp(name, h.name) == 0) {
         *hash = &h;
         return CRYPTO_ERROR_SUCCESS;
      }
   }
   *hash = nullptr;
   return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

const char *CryptoHash_GetName(const CryptoHashAlgorithm *hash)
{
   return hash->name;
}

size_t CryptoHash_GetOutputSize(const CryptoHashAlgorithm *hash)
{
   return hash->size;
}

CryptoError CryptoHash_Compute(const CryptoHashAlgorithm *hash, const void *data,
                               size_t length, uint8_t *out, size_t outSize)
{
   CryptoHashState *state = CryptoHash_Create(hash);
   // Create gives no reason for a null state, so an unavailable digest is reported as NOMEM too.
   if (state == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   CryptoError err = CryptoHash_Update(state, data, length);
   if (err != CRYPTO_ERROR_SUCCESS) {
      // Finish is what releases the state, so it runs here for that effect alone. Passing the
      // hash's own size avoids the size complaint, and the scratch digest is dropped so that the
      // caller gets the Update error.
      uint8_t scratch[EVP_MAX_MD_SIZE];
      CryptoHash_Finish(state, scratch, hash->size);
      return err;
   }
   return CryptoHash_Finish(state, out, outSize);
}

// Returns null when the digest is unavailable, OpenSSL refuses it or memory runs out, with nothing
// left allocated. Otherwise the caller must end the state with CryptoHash_Finish.
CryptoHashState *CryptoHash_Create(const CryptoHashAlgorithm *hash)
{
   const EVP_MD *md = Digest(hash);
   if (md == nullptr) {
      return nullptr;
   }
   EVP_MD_CTX *ctx = EVP_MD_CTX_new();
   if (ctx == nullptr) {
      return nullptr;
   }
   if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1) {
      EVP_MD_CTX_free(ctx);
      return nullptr;
   }
   CryptoHashState *state = new (std::nothrow) CryptoHashState{hash, ctx};
   if (state == nullptr) {
      EVP_MD_CTX_free(ctx);
   }
   return state;
}

CryptoError CryptoHash_Update(CryptoHashState *state, const void *data, size_t length)
{
   // An empty update skips OpenSSL, so data may be null when length is 0.
   if (length > 0 && EVP_DigestUpdate(state->ctx, data, length) != 1) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   return CRYPTO_ERROR_SUCCESS;
}

// Consumes the state on every path, including a wrong buffer size, so the caller must neither use
// it again nor retry.
CryptoError CryptoHash_Finish(CryptoHashState *state, uint8_t *out, size_t outSize)
{
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   // Checked before finalising because EVP_DigestFinal_ex is not told the buffer size: a 20-byte
   // buffer for SHA-256 would be overrun by 12 bytes.
   if (outSize != state->hash->size) {
      Log("hash outputs %zu bytes but buffer is %zu bytes\n", state->hash->size, outSize);
      err = CRYPTO_ERROR_BAD_BUFFER_SIZE;
   } else if (EVP_DigestFinal_ex(state->ctx, out, nullptr) != 1) {
      err = CRYPTO_ERROR_OPERATION_FAILED;
   }
   EVP_MD_CTX_free(state->ctx);
   delete state;
   return err;
}

CryptoError CryptoKeyedHash_FromString(const char *name, const CryptoKeyedHash **keyedHash)
{
   for (const CryptoKeyedHash &k : keyedHashes) {
      if (name != nullptr && std::strcmp(name, k.name) == 0) {
         *keyedHash = &k;
         return CRYPTO_ERROR_SUCCESS;
      }
   }
   *keyedHash = nullptr;
   return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

const CryptoKeyedHash *CryptoKeyedHash_HMACSHA1(void)
{
   return &keyedHashes[0];
}

const CryptoKeyedHash *CryptoKeyedHash_HMACSHA256(void)
{
   return &keyedHashes[1];
}

const char *CryptoKeyedHash_GetName(const CryptoKeyedHash *keyedHash)
{
   return keyedHash->name;
}

size_t CryptoKeyedHash_GetOutputSize(const CryptoKeyedHash *keyedHash)
{
   return keyedHash->hash->size;
}

CryptoError CryptoKeyedHash_Compute(const CryptoKeyedHash *keyedHash, const void *key,
                                    size_t keyLength, const void *data, size_t dataLength,
                                    uint8_t *out, size_t outSize)
{
   // Hmac takes no output size, so this check is what ties the buffer to the digest length.
   if (outSize != keyedHash->hash->size) {
      Log("keyedHash outputs %zu bytes but buffer is %zu bytes\n", keyedHash->hash->size,
          outSize);
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   cryptoint::Piece piece = {data, dataLength};
   return cryptoint::Hmac(keyedHash->hash, key, keyLength, &piece, 1, out);
}

CryptoKeyedHashState *CryptoKeyedHash_Create(const CryptoKeyedHash *keyedHash,
                                             const void *key, size_t keyLength)
{
   // Stands in for the key when its length is 0. EVP_MAC_init reads a null key as "keep the
   // present key", so an empty key needs a real address.
   static const uint8_t noKey = 0;
   EVP_MAC *mac = cryptoint::HmacMac();
   if (mac == nullptr || Digest(keyedHash->hash) == nullptr) {
      return nullptr;
   }
   EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
   if (ctx == nullptr) {
      return nullptr;
   }
   // OpenSSL takes the digest by name here, hence evpName and not the handle; the 0 makes it
   // measure the string itself.
   OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                       const_cast<char *>(keyedHash->hash->evpName), 0),
      OSSL_PARAM_construct_end(),
   };
   const uint8_t *k = keyLength == 0 ? &noKey : static_cast<const uint8_t *>(key);
   if (EVP_MAC_init(ctx, k, keyLength, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      return nullptr;
   }
   CryptoKeyedHashState *state = new (std::nothrow) CryptoKeyedHashState{keyedHash, ctx};
   if (state == nullptr) {
      EVP_MAC_CTX_free(ctx);
   }
   return state;
}

CryptoError CryptoKeyedHash_Update(CryptoKeyedHashState *state, const void *data,
                                   size_t length)
{
   if (length > 0 &&
       EVP_MAC_update(state->ctx, static_cast<const uint8_t *>(data), length) != 1) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   return CRYPTO_ERROR_SUCCESS;
}

// Gives the MAC of the data so far and readies the same state for another message under the same
// key. The state stays with the caller on success and failure alike, and still needs Finish or
// Discard.
CryptoError CryptoKeyedHash_FinishAndRestart(CryptoKeyedHashState *state, uint8_t *out,
                                             size_t outSize)
{
   size_t size = state->keyedHash->hash->size;
   size_t written = 0;
   // Returns before the MAC is finalised, so the data fed so far is kept and the call can be
   // repeated with the right size.
   if (outSize != size) {
      Log("keyedHash outputs %zu bytes but buffer is %zu bytes\n", size, outSize);
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   if (EVP_MAC_final(state->ctx, out, &written, outSize) != 1 || written != size) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   /* Without a key the MAC starts again from the key it was set up with. */
   if (EVP_MAC_init(state->ctx, nullptr, 0, nullptr) != 1) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   return CRYPTO_ERROR_SUCCESS;
}

// Ends a state without producing a MAC, for callers that give up midway; null is accepted.
void CryptoKeyedHash_Discard(CryptoKeyedHashState *state)
{
   if (state != nullptr) {
      EVP_MAC_CTX_free(state->ctx);
      delete state;
   }
}

// Unlike FinishAndRestart, frees the state even when the buffer size is wrong or the MAC fails.
CryptoError CryptoKeyedHash_Finish(CryptoKeyedHashState *state, uint8_t *out, size_t outSize)
{
   size_t size = state->keyedHash->hash->size;
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   size_t written = 0;
   if (outSize != size) {
      Log("keyedHash outputs %zu bytes but buffer is %zu bytes\n", size, outSize);
      err = CRYPTO_ERROR_BAD_BUFFER_SIZE;
   } else if (EVP_MAC_final(state->ctx, out, &written, outSize) != 1 || written != size) {
      err = CRYPTO_ERROR_OPERATION_FAILED;
   }
   EVP_MAC_CTX_free(state->ctx);
   delete state;
   return err;
}

/*
 * Step-wise contexts: the EVP context lives on the heap between Init and
 * Final.  These cannot report failure, so one ends the process.
 */
static void ContextInit(void **state, const CryptoHashAlgorithm *hash)
{
   // Stores a new context without looking at the old value of *state, so each Init must be paired
   // with a Final.
   const EVP_MD *md = Digest(hash);
   VERIFY(md != nullptr);
   EVP_MD_CTX *ctx = EVP_MD_CTX_new();
   if (ctx == nullptr) {
      Util_PanicOutOfMemory();
   }
   VERIFY(EVP_DigestInit_ex2(ctx, md, nullptr) == 1);
   *state = ctx;
}

static void ContextUpdate(void *state, const void *bytes, size_t length)
{
   VERIFY(state != nullptr);
   // Lets bytes be null for an empty update; the check above still demands an initialised context.
   if (length > 0) {
      VERIFY(EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(state), bytes, length) == 1);
   }
}

static void ContextFinal(void **state, uint8_t *digest)
{
   // Final clears the pointer at its end, so a second Final or a late Update stops at this kind of
   // check and does not reach a freed context.
   VERIFY(*state != nullptr);
   EVP_MD_CTX *ctx = static_cast<EVP_MD_CTX *>(*state);
   VERIFY(EVP_DigestFinal_ex(ctx, digest, nullptr) == 1);
   EVP_MD_CTX_free(ctx);   /* cleanses the digest state */
   *state = nullptr;
}

void CryptoSHA1_Init(CryptoSHA1Context *context)
{
   ContextInit(&context->state, sha1);
}

void CryptoSHA1_Update(CryptoSHA1Context *context, const void *bytes, size_t length)
{
   ContextUpdate(context->state, bytes, length);
}

void CryptoSHA1_Final(CryptoSHA1Context *context, uint8_t digest[SHA1_HASH_LEN])
{
   ContextFinal(&context->state, digest);
}

void CryptoSHA256_Init(CryptoSHA256Context *context)
{
   ContextInit(&context->state, sha256);
}

void CryptoSHA256_Update(CryptoSHA256Context *context, const void *bytes, size_t length)
{
   ContextUpdate(context->state, bytes, length);
}

void CryptoSHA256_Final(CryptoSHA256Context *context, uint8_t digest[SHA256_HASH_LEN])
{
   ContextFinal(&context->state, digest);
}

}  // extern "C"
