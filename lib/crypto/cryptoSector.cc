/*
 * The per-sector disk cipher: 512-byte sectors encrypted under a data key
 * with an IV (or XTS tweak) derived from the sector number, and MAC-
 * protected runs of arbitrary length for compressed grains.  Formats are in
 * crypto.h (format 3).
 *
 * OpenSSL contexts are keyed once (the templates) and copied into working
 * contexts, so that a sector costs one IV reset and one update.  The first
 * thread to use a sector cipher keeps a working set of its own, reached
 * with a plain load and no atomic read-modify-write (two of those cost
 * about a tenth of a sector); other threads take working sets from a few
 * cached ones and give them back with one atomic exchange each, so that
 * one sector cipher serves several threads without a lock.
 */
#include <endian.h>
#include <openssl/crypto.h>

#include <atomic>
#include <new>

#include "crypto/cryptoInt.h"

namespace {

const char *const sectorMacInfo = "norvane sector MAC v1";
constexpr size_t kSlots = 8;
constexpr size_t kBlock = 16;

/* One working set: a data context per direction (made on first use) and,
 * for CBC, the single-block cipher that derives sector IVs. */
struct WorkCtx {
   EVP_CIPHER_CTX *dir[2] = {nullptr, nullptr};
   EVP_CIPHER_CTX *ecb = nullptr;
   ~WorkCtx()
   {
      EVP_CIPHER_CTX_free(dir[0]);
      EVP_CIPHER_CTX_free(dir[1]);
      EVP_CIPHER_CTX_free(ecb);
   }
};

void StoreLE64(uint8_t *p, uint64_t v)
{
   v = htole64(v);
   std::memcpy(p, &v, sizeof v);
}

void StoreBE64(uint8_t *p, uint64_t v)
{
   v = htobe64(v);
   std::memcpy(p, &v, sizeof v);
}

/* A number for the calling thread, never given to another: unlike a
 * pthread_t it is not reused after the thread ends.  0 is no thread.  Of
 * the initial-exec model: every sector reads it, and in a shared library
 * the default model reaches it through a call. */
std::atomic<uint64_t> nextThreadNumber{1};
thread_local uint64_t threadNumber __attribute__((tls_model("initial-exec"))) = 0;

uint64_t ThreadNumber()
{
   if (threadNumber == 0) {
      threadNumber = nextThreadNumber.fetch_add(1, std::memory_order_relaxed);
   }
   return threadNumber;
}

}  // namespace

struct CryptoSector {
   std::atomic<int> refCount{1};
   CryptoKey *key = nullptr;
   bool xts = false;
   uint8_t ivMaterial[kBlock] = {};
   uint8_t macKey[32] = {};
   EVP_CIPHER_CTX *templ[2] = {nullptr, nullptr};   /* [decrypt, encrypt] */
   EVP_CIPHER_CTX *ecbTempl = nullptr;
   /* The owner's working set: set once from 0 to the number of the first
    * thread that crypts, and only that thread touches own. */
   std::atomic<uint64_t> owner{0};
   WorkCtx *own = nullptr;
   std::atomic<WorkCtx *> cache[kSlots] = {};

   ~CryptoSector()
   {
      delete own;
      for (auto &slot : cache) {
         delete slot.load();
      }
      EVP_CIPHER_CTX_free(templ[0]);
      EVP_CIPHER_CTX_free(templ[1]);
      EVP_CIPHER_CTX_free(ecbTempl);
      cryptoint::Wipe(macKey, sizeof macKey);
      cryptoint::Wipe(ivMaterial, sizeof ivMaterial);
      CryptoKey_Free(key);
   }

   /* Whether the calling thread owns own, claiming it when nobody does. */
   bool Owns()
   {
      uint64_t self = ThreadNumber();
      uint64_t current = owner.load(std::memory_order_relaxed);
      if (current == self) {
         return true;
      }
      return current == 0 &&
             owner.compare_exchange_strong(current, self, std::memory_order_relaxed);
   }

   /* A working set for the calling thread: its own, or one from the cache
    * (*shared set) that goes back with Give. */
   WorkCtx *Take(bool *shared)
   {
      *shared = !Owns();
      if (!*shared) {
         if (own == nullptr) {
            own = new (std::nothrow) WorkCtx;
         }
         return own;
      }
      for (auto &slot : cache) {
         WorkCtx *w = slot.exchange(nullptr, std::memory_order_acquire);
         if (w != nullptr) {
            return w;
         }
      }
      return new (std::nothrow) WorkCtx;
   }

   void Give(WorkCtx *w)
   {
      for (auto &slot : cache) {
         WorkCtx *expected = nullptr;
         if (slot.compare_exchange_strong(expected, w, std::memory_order_release)) {
            return;
         }
      }
      delete w;
   }
};

namespace {

/* A context keyed for one direction.  A block mode's padding is turned off
 * (a decrypting update would hold its last block back); XTS has none, and
 * a context marked unpadded would set that again at every IV reset. */
EVP_CIPHER_CTX *Keyed(const EVP_CIPHER *evp, const uint8_t *key, int encrypt, bool blockMode)
{
   static const uint8_t zeroIV[kBlock] = {};
   EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
   if (ctx == nullptr) {
      return nullptr;
   }
   if (EVP_CipherInit_ex2(ctx, evp, key, zeroIV, encrypt, nullptr) != 1 ||
       (blockMode && EVP_CIPHER_CTX_set_padding(ctx, 0) != 1)) {
      EVP_CIPHER_CTX_free(ctx);
      return nullptr;
   }
   return ctx;
}

EVP_CIPHER_CTX *CopyOf(const EVP_CIPHER_CTX *templ)
{
   EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
   if (ctx != nullptr && EVP_CIPHER_CTX_copy(ctx, templ) != 1) {
      EVP_CIPHER_CTX_free(ctx);
      ctx = nullptr;
   }
   return ctx;
}

/* Encrypts or decrypts one piece (a multiple of 16, at most 512 bytes) as
 * sector number s.  Inlined: a sector's own cost is the two EVP calls. */
[[gnu::always_inline]] inline CryptoError CryptPiece(CryptoSector *s, WorkCtx *w,
                                                    int direction, uint64_t sector,
                                                    const uint8_t *in, uint8_t *out,
                                                    size_t length)
{
   EVP_CIPHER_CTX *&ctx = w->dir[direction];
   if (ctx == nullptr && (ctx = CopyOf(s->templ[direction])) == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   uint8_t iv[kBlock];
   if (s->xts) {
      StoreLE64(iv, sector);
      std::memset(iv + 8, 0, 8);
   } else {
      if (w->ecb == nullptr && (w->ecb = CopyOf(s->ecbTempl)) == nullptr) {
         return CRYPTO_ERROR_NOMEM;
      }
      uint8_t mixed[kBlock];
      std::memcpy(mixed, s->ivMaterial, kBlock);
      uint8_t number[8];
      StoreBE64(number, sector);
      for (int i = 0; i < 8; i++) {
         mixed[i] ^= number[i];
      }
      int written = 0;
      if (EVP_CipherUpdate(w->ecb, iv, &written, mixed, kBlock) != 1 || written != kBlock) {
         return CRYPTO_ERROR_OPERATION_FAILED;
      }
   }
   int written = 0;
   /* The context was keyed for this direction: its own update, without
    * EVP_CipherUpdate's turn to choose one. */
   if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, -1, nullptr) != 1 ||
       (direction == CRYPTO_DIRECTION_ENCRYPT
           ? EVP_EncryptUpdate(ctx, out, &written, in, static_cast<int>(length))
           : EVP_DecryptUpdate(ctx, out, &written, in, static_cast<int>(length))) != 1 ||
       static_cast<size_t>(written) != length) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   return CRYPTO_ERROR_SUCCESS;
}

/* A run of length bytes (a multiple of 16) as consecutive sectors.  Inlined
 * so that a single sector's run folds down to straight-line code. */
[[gnu::always_inline]] inline CryptoError CryptRun(CryptoSector *s, int direction,
                                                  uint64_t firstSector, const uint8_t *in,
                                                  uint8_t *out, size_t length)
{
   bool shared = false;
   WorkCtx *w = s->Take(&shared);
   if (w == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   uint64_t sector = firstSector;
   for (size_t done = 0; done < length && err == CRYPTO_ERROR_SUCCESS; sector++) {
      size_t n = length - done < CRYPTO_SECTOR_SIZE ? length - done : CRYPTO_SECTOR_SIZE;
      err = CryptPiece(s, w, direction, sector, in + done, out + done, n);
      done += n;
   }
   if (shared) {
      s->Give(w);
   }
   return err;
}

CryptoError RunMac(const CryptoSector *s, uint64_t diskSector, const uint8_t *cipherText,
                   size_t length, size_t paddedLength, const uint8_t *extra,
                   size_t extraLength, uint8_t *mac)
{
   uint8_t header[24];
   StoreLE64(header, diskSector);
   StoreLE64(header + 8, length);
   StoreLE64(header + 16, extraLength);
   cryptoint::Piece pieces[] = {
      {header, sizeof header},
      {extra, extraLength},
      {cipherText, paddedLength},
   };
   return cryptoint::Hmac(CryptoHash_SHA256(), s->macKey, sizeof s->macKey, pieces, 3, mac);
}

size_t PadLength(size_t length)
{
   return (kBlock - length % kBlock) % kBlock;
}

CryptoError CheckRun(const CryptoSector *sector, const uint8_t *data, size_t length,
                     size_t overhead, const uint8_t *extra, size_t extraLength)
{
   if (sector == nullptr || data == nullptr || (extra == nullptr && extraLength > 0)) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   return overhead == PadLength(length) + CRYPTO_SECTOR_MAC_SIZE ? CRYPTO_ERROR_SUCCESS
                                                               : CRYPTO_ERROR_BAD_BUFFER_SIZE;
}

}  // namespace

extern "C" {

CryptoSector *CryptoSector_Create(const CryptoKey *key, const uint8_t *ivMaterial,
                                  size_t ivLength)
{
   if (key == nullptr || CryptoCipher_IsAEADClass(key->cipher) ||
       ivLength != key->cipher->ivSize || ivLength != kBlock || ivMaterial == nullptr) {
      return nullptr;
   }
   CryptoSector *s = new (std::nothrow) CryptoSector;
   if (s == nullptr) {
      return nullptr;
   }
   s->key = CryptoKey_Clone(const_cast<CryptoKey *>(key));
   s->xts = CryptoCipher_IsXTS(key->cipher);
   std::memcpy(s->ivMaterial, ivMaterial, kBlock);
   const EVP_CIPHER *evp = cryptoint::Cipher(key->cipher);
   bool ok = evp != nullptr &&
             cryptoint::Hkdf(key->bytes, key->length, sectorMacInfo, s->macKey,
                             sizeof s->macKey) == CRYPTO_ERROR_SUCCESS &&
             (s->templ[0] = Keyed(evp, key->bytes, 0, !s->xts)) != nullptr &&
             (s->templ[1] = Keyed(evp, key->bytes, 1, !s->xts)) != nullptr;
   if (ok && !s->xts) {
      const EVP_CIPHER *ecb = cryptoint::EcbCipher(key->cipher);
      ok = ecb != nullptr && (s->ecbTempl = Keyed(ecb, key->bytes, 1, true)) != nullptr;
   }
   if (!ok) {
      delete s;
      return nullptr;
   }
   return s;
}

CryptoError CryptoSector_Generate(CryptoSector **sector)
{
   *sector = nullptr;
   const CryptoCipher *cipher = nullptr;
   CryptoError err = CryptoCipher_FromString("XTS-AES-256", &cipher);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   CryptoKey *key = nullptr;
   uint8_t iv[kBlock];
   err = CryptoKey_Generate(cipher, &key);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoRandom_GetBytes(iv, sizeof iv);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      *sector = CryptoSector_Create(key, iv, sizeof iv);
      if (*sector == nullptr) {
         err = CRYPTO_ERROR_NOMEM;
      }
   }
   CryptoKey_Free(key);
   cryptoint::Wipe(iv, sizeof iv);
   return err;
}

void CryptoSector_AddRef(CryptoSector *sector)
{
   sector->refCount.fetch_add(1, std::memory_order_relaxed);
}

void CryptoSector_Release(CryptoSector *sector)
{
   if (sector != nullptr && sector->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete sector;
   }
}

CryptoKey *CryptoSector_GetKey(const CryptoSector *sector)
{
   return sector->key;
}

void CryptoSector_GetIV(const CryptoSector *sector, const uint8_t **iv, size_t *ivLength)
{
   *iv = sector->ivMaterial;
   *ivLength = kBlock;
}

CryptoError CryptoSector_Crypt(int direction, CryptoSector *sector, uint64_t sectorNumber,
                               const uint8_t *in, uint8_t *out)
{
   if ((direction != CRYPTO_DIRECTION_ENCRYPT && direction != CRYPTO_DIRECTION_DECRYPT) ||
       sector == nullptr) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   return CryptRun(sector, direction, sectorNumber, in, out, CRYPTO_SECTOR_SIZE);
}

size_t CryptoSector_GetOverhead(size_t length)
{
   return PadLength(length) + CRYPTO_SECTOR_MAC_SIZE;
}

size_t CryptoSector_GetMaxOverhead(void)
{
   return CRYPTO_SECTOR_MAX_OVERHEAD;
}

CryptoError CryptoSector_HMACEncrypt(CryptoSector *sector, uint64_t diskSector, uint8_t *data,
                                     size_t length, size_t overhead, const uint8_t *extra,
                                     size_t extraLength)
{
   CryptoError err = CheckRun(sector, data, length, overhead, extra, extraLength);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   size_t padded = length + PadLength(length);
   std::memset(data + length, 0, padded - length);
   err = CryptRun(sector, CRYPTO_DIRECTION_ENCRYPT, diskSector, data, data, padded);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = RunMac(sector, diskSector, data, length, padded, extra, extraLength, data + padded);
   }
   return err;
}

CryptoError CryptoSector_HMACDecrypt(CryptoSector *sector, uint64_t diskSector, uint8_t *data,
                                     size_t length, size_t overhead, const uint8_t *extra,
                                     size_t extraLength)
{
   CryptoError err = CheckRun(sector, data, length, overhead, extra, extraLength);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   size_t padded = length + PadLength(length);
   uint8_t mac[CRYPTO_SECTOR_MAC_SIZE];
   err = RunMac(sector, diskSector, data, length, padded, extra, extraLength, mac);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   if (CRYPTO_memcmp(mac, data + padded, sizeof mac) != 0) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   return CryptRun(sector, CRYPTO_DIRECTION_DECRYPT, diskSector, data, data, padded);
}

}  // extern "C"
