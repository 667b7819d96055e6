/*
 * Encrypted files (layout in encFile.h).  One block is cached in plaintext;
 * moving to another block writes the cached one back when it changed.
 * Compressed files keep the offset of every record, found by walking the
 * record lengths at open.
 */
#include "encFile/encFile.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <new>
#include <string>
#include <vector>

#include "fastlz/fastlz.h"
#include "log/log.h"

namespace {

// The MAC covers the header bytes before this offset, so a field placed in front of it is
// authenticated and the MAC itself is not part of its own input.
const size_t kHeaderMacOffset = 48;
const size_t kNonceOffset = 32;
const size_t kNonceSize = 16;
const size_t kDerivedKeySize = 32;
const size_t kRecordLengthSize = 4;
const uint32_t kKnownFlags = ENCFILE_FLAG_COMPRESSED | ENCFILE_FLAG_NO_MAC;
// Upper limit for plaintext lengths and positions. It leaves room to round up to a block, add
// record overhead and convert to a signed offset without overflow.
const uint64_t kMaxLength = (uint64_t)1 << 62;
/* Whole blocks sealed or opened together, their records written or read
 * with one call: fewer, larger system calls and no partial pages between
 * records (about 1 MiB at the default block size). */
const size_t kBatchBlocks = 16;

// Stores the low bytes of v, least significant first, whatever the host's byte order: 0x1234 in 4
// bytes becomes 34 12 00 00. Higher bytes that don't fit are dropped.
void PutLE(uint8_t *p, uint64_t v, int bytes)
{
   for (int i = 0; i < bytes; i++) {
      p[i] = static_cast<uint8_t>(v >> (8 * i));
   }
}

// The inverse of PutLE: starts at the last byte and shifts, so 34 12 gives 0x12 and then 0x1234.
uint64_t GetLE(const uint8_t *p, int bytes)
{
   uint64_t v = 0;
   for (int i = bytes - 1; i >= 0; i--) {
      v = v << 8 | p[i];
   }
   return v;
}

/* A byte buffer that wipes itself. */
struct SecretBytes {
   std::vector<uint8_t> b;
   explicit SecretBytes(size_t n = 0) : b(n) {}
   ~SecretBytes() { Wipe(); }
   void Wipe()
   {
      if (!b.empty()) {
         OPENSSL_cleanse(b.data(), b.size());
      }
   }
   uint8_t *data() { return b.data(); }
   size_t size() const { return b.size(); }
};

// HKDF with SHA-256 through OpenSSL's KDF interface. Different info strings give independent keys
// from the same input key and salt, which is how DeriveKeys gets two keys out of one.
bool Hkdf(const uint8_t *ikm, size_t ikmLength, const uint8_t *salt, size_t saltLength,
          const char *info, uint8_t *out, size_t outLength)
{
   EVP_KDF *kdf = EVP_KDF_fetch(NULL, "HKDF", NULL);
   if (kdf == NULL) {
      return false;
   }
   EVP_KDF_CTX *ctx = EVP_KDF_CTX_new(kdf);
   // The context holds its own reference to the algorithm, so the fetched one can go at once,
   // before the check.
   EVP_KDF_free(kdf);
   if (ctx == NULL) {
      return false;
   }
   char digest[] = "SHA256";
   OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t *>(ikm),
                                        ikmLength),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t *>(salt),
                                        saltLength),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                        const_cast<char *>(info), strlen(info)),
      OSSL_PARAM_construct_end(),
   };
   bool ok = EVP_KDF_derive(ctx, out, outLength, params) == 1;
   EVP_KDF_CTX_free(ctx);
   return ok;
}

/* Full reads and writes at an offset. */
bool PRead(int fd, void *buf, size_t n, uint64_t at)
{
   uint8_t *p = static_cast<uint8_t *>(buf);
   while (n > 0) {
      ssize_t r = pread(fd, p, n, static_cast<off_t>(at));
      if (r < 0 && errno == EINTR) {
         continue;
      }
      if (r <= 0) {
         if (r == 0) {
            errno = EIO;
         }
         return false;
      }
      p += r;
      n -= static_cast<size_t>(r);
      at += static_cast<uint64_t>(r);
   }
   return true;
}

/* Full vectored reads at an offset; the vectors are used up on the way. */
bool PReadV(int fd, struct iovec *iov, int count, uint64_t at)
{
   while (count > 0) {
      ssize_t r = preadv(fd, iov, count, static_cast<off_t>(at));
      if (r < 0 && errno == EINTR) {
         continue;
      }
      if (r <= 0) {
         if (r == 0) {
            errno = EIO;
         }
         return false;
      }
      at += static_cast<uint64_t>(r);
      size_t left = static_cast<size_t>(r);
      // Steps over the vectors that were filled completely, then trims the one that was filled in
      // part. If vectors of 12 and 100 bytes get 50 bytes, the first is skipped and the second
      // goes on 38 bytes further with 62 left.
      while (count > 0 && left >= iov->iov_len) {
         left -= iov->iov_len;
         iov++;
         count--;
      }
      if (count > 0) {
         iov->iov_base = static_cast<uint8_t *>(iov->iov_base) + left;
         iov->iov_len -= left;
      }
   }
   return true;
}

bool PWrite(int fd, const void *buf, size_t n, uint64_t at)
{
   const uint8_t *p = static_cast<const uint8_t *>(buf);
   while (n > 0) {
      ssize_t r = pwrite(fd, p, n, static_cast<off_t>(at));
      if (r < 0 && errno == EINTR) {
         continue;
      }
      if (r <= 0) {
         if (r == 0) {
            errno = EIO;
         }
         return false;
      }
      p += r;
      n -= static_cast<size_t>(r);
      at += static_cast<uint64_t>(r);
   }
   return true;
}

// Maps the system errors a caller may want to tell apart, such as a full disk or an exceeded
// quota, to FileIO codes; every other value becomes FILEIO_GENERIC.
EncFileError ErrnoToFileIO(int err)
{
   switch (err) {
   case ENOSPC:
      return FILEIO_NOSPC;
   case EDQUOT:
      return FILEIO_DQUOT;
   case EFBIG:
      return FILEIO_FBIG;
   case EACCES:
   case EPERM:
      return FILEIO_NOPERM;
   default:
      return FILEIO_GENERIC;
   }
}

}  // namespace

// State of one open file. With plain set, calls go straight to fd and the remaining fields play no
// part. Otherwise length and pos count plaintext bytes, and length already includes data that is
// still pending in the cache.
struct EncFileHandle {
   FileIODescriptor fd;
   bool plain = false;
   bool writable = false;
   uint32_t flags = 0;
   uint32_t blockSize = ENCFILE_BLOCK_SIZE;
   uint64_t length = 0;
   uint64_t pos = 0;
   // Salt for the key derivation, drawn once when the file is created and kept in its header, so
   // that files under the same user key still get different derived keys.
   uint8_t nonce[kNonceSize] = {};
   SecretBytes headerKey{kDerivedKeySize};
   CryptoKey *dataKey = NULL;
   CryptoAEAD *aead[2] = {NULL, NULL};   /* [decrypt, encrypt], under dataKey */
   // Set when length differs from what the header on disk says; WriteHeader clears it.
   bool headerDirty = false;

   // Block held in cache, or -1 for none. cacheLength is how many of its bytes are valid, and
   // cacheDirty says that they are newer than the record in the file.
   int64_t cacheIndex = -1;
   SecretBytes cache;
   size_t cacheLength = 0;
   bool cacheDirty = false;

   /* Compressed files: offsets of records 0..count-1 and the end. */
   std::vector<uint64_t> records;
   // Scratch space for sealed records, kept between calls to save allocations. Packed blocks are
   // opened in place here, which is why FreeHandle wipes it.
   std::vector<uint8_t> io;

   bool Compressed() const { return (flags & ENCFILE_FLAG_COMPRESSED) != 0; }
   size_t TagSize() const { return (flags & ENCFILE_FLAG_NO_MAC) ? 0 : ENCFILE_TAG_SIZE; }
   // Rounds up: with 65536-byte blocks, 65537 bytes need (65537 + 65535) / 65536 = 2 blocks, and 0
   // bytes need none.
   uint64_t BlockCount(uint64_t len) const { return (len + blockSize - 1) / blockSize; }
   // Plain bytes in block index going by the current length, 0 from the end on. For a length of
   // 100000 and 65536-byte blocks, block 0 has 65536, block 1 has 34464 and block 2 has 0. As it
   // follows length, a stored block must be read before length is changed.
   size_t PlainLength(uint64_t index) const
   {
      uint64_t start = index * blockSize;
      return length <= start ? 0
                             : static_cast<size_t>(std::min<uint64_t>(blockSize, length - start));
   }
   // Distance between records when not compressed. Only the last block may be short, so each
   // record starts at a multiple of this after the header.
   uint64_t Stride() const { return ENCFILE_IV_SIZE + blockSize + TagSize(); }
};

// A replacement in progress: current is the file as it stands, temp the new contents. placed is
// set once temp has taken the file's place, and keeps EncFile_EndRewrite from running twice.
struct EncFileRewrite {
   FileIODescriptor current;
   FileIODescriptor temp;
   bool placed = false;
};

namespace {

// Derives the header key and the data key from the caller's key, with the file's nonce as salt, so
// h->nonce must be set first. It creates h->dataKey without releasing an earlier one and is meant
// to run once per handle.
EncFileError DeriveKeys(EncFileHandle *h, CryptoKey *key)
{
   const uint8_t *raw = NULL;
   size_t rawLength = 0;
   CryptoKey_GetKeyData(key, &raw, &rawLength);
   if (raw == NULL || rawLength == 0) {
      return ENCFILE_NEEDKEY;
   }
   // The raw data key lives only in this buffer, which wipes itself on every way out.
   SecretBytes dataKey(kDerivedKeySize);
   if (!Hkdf(raw, rawLength, h->nonce, kNonceSize, "norvane encFile v1 data", dataKey.data(),
             dataKey.size()) ||
       !Hkdf(raw, rawLength, h->nonce, kNonceSize, "norvane encFile v1 header",
             h->headerKey.data(), h->headerKey.size())) {
      return ENCFILE_CRYPTO;
   }
   const CryptoCipher *gcm = NULL;
   if (CryptoCipher_FromString("AES-256-GCM", &gcm) != CRYPTO_ERROR_SUCCESS ||
       CryptoKey_Create(gcm, dataKey.data(), dataKey.size(), &h->dataKey) !=
          CRYPTO_ERROR_SUCCESS) {
      return ENCFILE_CRYPTO;
   }
   return ENCFILE_SUCCESS;
}

// HMAC-SHA256 over the header up to kHeaderMacOffset, cut to ENCFILE_TAG_SIZE bytes. WriteHeader
// stores the result and VerifyHeader compares against it.
EncFileError HeaderMac(EncFileHandle *h, const uint8_t *header, uint8_t *mac)
{
   uint8_t full[32];
   if (CryptoKeyedHash_Compute(CryptoKeyedHash_HMACSHA256(), h->headerKey.data(),
                               h->headerKey.size(), header, kHeaderMacOffset, full,
                               sizeof full) != CRYPTO_ERROR_SUCCESS) {
      return ENCFILE_CRYPTO;
   }
   memcpy(mac, full, ENCFILE_TAG_SIZE);
   return ENCFILE_SUCCESS;
}

EncFileError WriteHeader(EncFileHandle *h)
{
   // Starts out as zeros, so bytes not set below, such as the four at offset 28 that VerifyHeader
   // requires to be 0, are well defined and covered by the MAC.
   uint8_t header[ENCFILE_HEADER_SIZE] = {};
   memcpy(header, ENCFILE_MAGIC, 8);
   PutLE(header + 8, ENCFILE_VERSION, 4);
   PutLE(header + 12, h->flags, 4);
   PutLE(header + 16, h->length, 8);
   PutLE(header + 24, h->blockSize, 4);
   memcpy(header + kNonceOffset, h->nonce, kNonceSize);
   EncFileError err = HeaderMac(h, header, header + kHeaderMacOffset);
   if (err != ENCFILE_SUCCESS) {
      return err;
   }
   if (!PWrite(h->fd.fd, header, sizeof header, 0)) {
      return ErrnoToFileIO(errno);
   }
   // Cleared only after the write succeeded, so that a failed one is tried again by the next
   // flush.
   h->headerDirty = false;
   return ENCFILE_SUCCESS;
}

/* The header alone: its MAC under key and fields that can be.  Sets the
 * handle's keys, flags, length and block size; says nothing of what
 * follows the header. */
EncFileError VerifyHeader(EncFileHandle *h, int fd, CryptoKey *key, uint64_t fileSize)
{
   uint8_t header[ENCFILE_HEADER_SIZE];
   if (fileSize < ENCFILE_HEADER_SIZE) {
      return ENCFILE_BADMAGIC;
   }
   if (!PRead(fd, header, sizeof header, 0)) {
      return ErrnoToFileIO(errno);
   }
   // Magic and version come before any key work, so a file of another kind is told apart from a
   // wrong key, which shows up as ENCFILE_BADMAC further down.
   if (memcmp(header, ENCFILE_MAGIC, 8) != 0) {
      return ENCFILE_BADMAGIC;
   }
   if (GetLE(header + 8, 4) != ENCFILE_VERSION) {
      return ENCFILE_BADVERSION;
   }
   // Read before it can be authenticated, since the key that checks the MAC depends on it. A
   // changed nonce gives another key, and the MAC then fails.
   memcpy(h->nonce, header + kNonceOffset, kNonceSize);
   EncFileError err = DeriveKeys(h, key);
   if (err != ENCFILE_SUCCESS) {
      return err;
   }
   uint8_t mac[ENCFILE_TAG_SIZE];
   err = HeaderMac(h, header, mac);
   if (err != ENCFILE_SUCCESS) {
      return err;
   }
   // The other fields are used only once the MAC matches. CRYPTO_memcmp takes the same time
   // wherever the first difference lies.
   if (CRYPTO_memcmp(mac, header + kHeaderMacOffset, sizeof mac) != 0) {
      return ENCFILE_BADMAC;
   }
   uint32_t flags = static_cast<uint32_t>(GetLE(header + 12, 4));
   uint64_t length = GetLE(header + 16, 8);
   uint32_t blockSize = static_cast<uint32_t>(GetLE(header + 24, 4));
   // Unknown flags or a nonzero reserved word mean a layout this code can't read. The block size
   // must be a power of two within its limits: x & (x - 1) is 0 for 65536, but not for 65537.
   if ((flags & ~kKnownFlags) != 0 || GetLE(header + 28, 4) != 0 || length > kMaxLength ||
       blockSize < ENCFILE_MIN_BLOCK_SIZE || blockSize > ENCFILE_MAX_BLOCK_SIZE ||
       (blockSize & (blockSize - 1)) != 0) {
      return ENCFILE_CORRUPT;
   }
   h->flags = flags;
   h->length = length;
   h->blockSize = blockSize;
   return ENCFILE_SUCCESS;
}

// Verifies the header and then checks that the file's size fits it. For compressed files this walk
// also fills records, which all later access to them relies on.
EncFileError ReadHeader(EncFileHandle *h, CryptoKey *key, uint64_t fileSize)
{
   EncFileError err = VerifyHeader(h, h->fd.fd, key, fileSize);
   if (err != ENCFILE_SUCCESS) {
      return err;
   }
   uint64_t count = h->BlockCount(h->length);
   if (!h->Compressed()) {
      uint64_t expected = ENCFILE_HEADER_SIZE;
      if (count > 0) {
         // All records but the last are a full stride, and the last has just its own plain bytes.
         // The size must match exactly, so a file cut short or with bytes added is refused here.
         expected += (count - 1) * h->Stride() + ENCFILE_IV_SIZE + h->PlainLength(count - 1) +
                     h->TagSize();
      }
      return fileSize == expected ? ENCFILE_SUCCESS : ENCFILE_CORRUPT;
   }

   /* Every record takes at least its length word and IV. */
   uint64_t minRecord = kRecordLengthSize + ENCFILE_IV_SIZE + h->TagSize() + 1;
   // Bounds the block count by what the file could hold before memory is reserved for it; a length
   // near the limit would otherwise ask for a huge table. The subtraction can't wrap, as
   // VerifyHeader has refused files smaller than a header.
   if (count > (fileSize - ENCFILE_HEADER_SIZE) / minRecord) {
      return ENCFILE_CORRUPT;
   }
   h->records.reserve(count + 1);
   uint64_t at = ENCFILE_HEADER_SIZE;
   for (uint64_t i = 0; i < count; i++) {
      uint8_t word[kRecordLengthSize];
      // at never exceeds fileSize, because the check further down refuses a record that runs past
      // the end, so this difference can't wrap either.
      if (fileSize - at < kRecordLengthSize) {
         return ENCFILE_CORRUPT;
      }
      if (!PRead(h->fd.fd, word, sizeof word, at)) {
         return ErrnoToFileIO(errno);
      }
      uint32_t w = static_cast<uint32_t>(GetLE(word, 4));
      size_t plain = h->PlainLength(i);
      uint64_t payload = w & ~ENCFILE_RAW_BLOCK;
      // A raw block must be exactly as long as its plaintext; a packed one must have at least one
      // byte and no more than the compressor could have produced for that block.
      if ((w & ENCFILE_RAW_BLOCK) ? payload != plain
                                  : (payload == 0 || payload > FASTLZ_BOUND(plain))) {
         return ENCFILE_CORRUPT;
      }
      uint64_t size = kRecordLengthSize + ENCFILE_IV_SIZE + payload + h->TagSize();
      if (fileSize - at < size) {
         return ENCFILE_CORRUPT;
      }
      h->records.push_back(at);
      at += size;
   }
   // One more entry than there are records, the end of the last one, so that the size of record i
   // is always records[i + 1] - records[i].
   h->records.push_back(at);
   return at == fileSize ? ENCFILE_SUCCESS : ENCFILE_CORRUPT;
}

// The 16 bytes authenticated along with a block: its index, its plain length and its length word.
// Where tags are kept, a record moved to another index or given another length no longer passes.
void BuildAad(uint8_t *aad, uint64_t index, size_t plain, uint32_t word)
{
   PutLE(aad, index, 8);
   PutLE(aad + 8, plain, 4);
   PutLE(aad + 12, word, 4);
}

/* The handle's GCM context for direction, started on iv: made on the
 * first block, restarted on later ones so that the data key is expanded
 * once per handle rather than once per block. */
CryptoAEAD *StartAead(EncFileHandle *h, int direction, const uint8_t *iv)
{
   // A reference to the slot, so that a new context is kept for later blocks. If creation fails
   // the slot stays NULL and the next call tries again.
   CryptoAEAD *&aead = h->aead[direction];
   if (aead == NULL) {
      aead = CryptoAEAD_Create(direction, h->dataKey, iv);
      return aead;
   }
   return CryptoAEAD_Restart(aead, iv) == CRYPTO_ERROR_SUCCESS ? aead : NULL;
}

/* Opens the payload bytes at data of block index (plain bytes, not 0;
 * word its length word, 0 when not compressed), sealed under iv with tag
 * (unused without MACs), into dest, which is wiped when the block fails.
 * A block stored as it is opens straight into dest, which may be data
 * itself; a packed one opens in place and unpacks from there.  Plain text
 * never stays where it does not belong: dest is wiped when the tag fails,
 * the payload's copy once unpacked. */
EncFileError OpenPayload(EncFileHandle *h, uint64_t index, size_t plain, uint32_t word,
                         const uint8_t *iv, uint8_t *data, size_t payload, const uint8_t *tag,
                         uint8_t *dest)
{
   uint8_t aad[16];
   BuildAad(aad, index, plain, word);

   CryptoAEAD *aead = StartAead(h, CRYPTO_DIRECTION_DECRYPT, iv);
   if (aead == NULL) {
      OPENSSL_cleanse(dest, plain);
      return ENCFILE_CRYPTO;
   }
   bool packed = h->Compressed() && !(word & ENCFILE_RAW_BLOCK);
   // A packed payload is decrypted over itself, because dest has to receive the unpacked bytes; a
   // block stored as it is needs no such step.
   uint8_t *open = packed ? data : dest;
   bool ok = CryptoAEAD_AddAad(aead, aad, sizeof aad) == CRYPTO_ERROR_SUCCESS &&
             CryptoAEAD_Decrypt(aead, data, payload, open) == CRYPTO_ERROR_SUCCESS;
   EncFileError err = ok ? ENCFILE_SUCCESS : ENCFILE_CRYPTO;
   // The tag is checked before unpacking, so in files with tags the decompressor sees only
   // authenticated bytes. Without tags the finalizing call is left out, as there is nothing to
   // compare.
   if (ok && h->TagSize() != 0 &&
       CryptoAEAD_DecryptFinalize(aead, tag, ENCFILE_TAG_SIZE) != CRYPTO_ERROR_SUCCESS) {
      err = ENCFILE_BADMAC;
   }
   // Unpacking must give exactly the expected number of bytes; a shorter result counts as
   // corruption rather than leaving part of dest unset.
   if (err == ENCFILE_SUCCESS && packed &&
       FastLZ_Decompress(data, payload, dest, plain) != plain) {
      err = ENCFILE_CORRUPT;
   }
   if (packed) {
      OPENSSL_cleanse(data, payload);
   }
   if (err != ENCFILE_SUCCESS) {
      OPENSSL_cleanse(dest, plain);
   }
   return err;
}

/* Opens one record (recordSize bytes at record, read from the file) as
 * block index of plain bytes (not 0) into dest, which is wiped when the
 * block fails. */
EncFileError OpenRecord(EncFileHandle *h, uint64_t index, size_t plain, uint8_t *record,
                        size_t recordSize, uint8_t *dest)
{
   size_t head = h->Compressed() ? kRecordLengthSize : 0;
   uint32_t word = 0;
   size_t payload = plain;
   if (h->Compressed()) {
      word = static_cast<uint32_t>(GetLE(record, 4));
      payload = word & ~ENCFILE_RAW_BLOCK;
      // The length word was read again from the file just now, so it is checked against the size
      // known from records before it is used to find the payload and tag. Otherwise a changed word
      // could point past the buffer.
      if (head + ENCFILE_IV_SIZE + payload + h->TagSize() != recordSize ||
          ((word & ENCFILE_RAW_BLOCK) && payload != plain)) {
         return ENCFILE_CORRUPT;
      }
   }
   uint8_t *data = record + head + ENCFILE_IV_SIZE;
   return OpenPayload(h, index, plain, word, record + head, data, payload, data + payload, dest);
}

/* Where record index starts in the file. */
uint64_t RecordOffset(const EncFileHandle *h, uint64_t index)
{
   // Compressed records differ in size and need the table; the others are found by multiplication
   // alone.
   return h->Compressed() ? h->records[index] : ENCFILE_HEADER_SIZE + index * h->Stride();
}

/* The size of the record of block index holding plain bytes. */
size_t RecordSize(const EncFileHandle *h, uint64_t index, size_t plain)
{
   return h->Compressed() ? static_cast<size_t>(h->records[index + 1] - h->records[index])
                          : ENCFILE_IV_SIZE + plain + h->TagSize();
}

/* OpenBlocks for files that are not compressed, whose payloads are the
 * plain blocks' sizes: the records are read with one vectored read that
 * puts every payload straight into dest and its IV and tag beside it, and
 * each opens where it lies.  No bounce buffer: the bytes cross memory once
 * less.  From a failing block on, dest is wiped. */
EncFileError OpenBlocksInPlace(EncFileHandle *h, uint64_t index, size_t count, uint64_t at,
                               uint8_t *dest, size_t *opened)
{
   // The arrays below are sized for one batch, so a larger count can't be handled.
   if (count > kBatchBlocks) {
      return ENCFILE_CORRUPT;
   }
   uint8_t ivs[kBatchBlocks * ENCFILE_IV_SIZE];
   uint8_t tags[kBatchBlocks * ENCFILE_TAG_SIZE];
   struct iovec iov[3 * kBatchBlocks];
   int vectors = 0;
   size_t span = 0;
   // Lists the vectors in file order. Two full 65536-byte blocks with tags give IV 0, dest, tag 0,
   // IV 1, dest + 65536, tag 1; without tags the third vector of each block is left out.
   for (size_t k = 0; k < count; k++) {
      size_t plain = h->PlainLength(index + k);
      iov[vectors++] = {ivs + k * ENCFILE_IV_SIZE, ENCFILE_IV_SIZE};
      iov[vectors++] = {dest + span, plain};
      if (h->TagSize() != 0) {
         iov[vectors++] = {tags + k * ENCFILE_TAG_SIZE, ENCFILE_TAG_SIZE};
      }
      span += plain;
   }
   if (!PReadV(h->fd.fd, iov, vectors, at)) {
      // PReadV reports an early end of file as EIO. The size was checked at open, so missing bytes
      // here mean a damaged file.
      EncFileError err = errno == EIO ? ENCFILE_CORRUPT : ErrnoToFileIO(errno);
      memset(dest, 0, span);
      return err;
   }
   uint8_t *block = dest;
   for (size_t k = 0; k < count; k++) {
      size_t plain = h->PlainLength(index + k);
      EncFileError err = OpenPayload(h, index + k, plain, 0, ivs + k * ENCFILE_IV_SIZE, block,
                                     plain, tags + k * ENCFILE_TAG_SIZE, block);
      if (err != ENCFILE_SUCCESS) {
         // The single read has already put ciphertext of the later blocks into dest, so everything
         // from the failing block to the end of the span is cleared, not just the one block.
         memset(block, 0, static_cast<size_t>(dest + span - block));
         return err;
      }
      block += plain;
      (*opened)++;
   }
   return ENCFILE_SUCCESS;
}

/* Reads the records of count blocks from index (all of them full but the
 * last, which may end the file) with one read and opens them into dest, one
 * block after another; *opened counts the blocks that opened before any
 * failure. */
EncFileError OpenBlocks(EncFileHandle *h, uint64_t index, size_t count, uint8_t *dest,
                        size_t *opened)
{
   *opened = 0;
   // The table has one entry more than there are records. With 3 records and 4 entries, block 2
   // passes (2 + 1 < 4) and block 3 is refused (3 + 1 = 4).
   if (h->Compressed() && index + count >= h->records.size()) {
      return ENCFILE_CORRUPT;
   }
   uint64_t at = RecordOffset(h, index);
   if (!h->Compressed()) {
      return OpenBlocksInPlace(h, index, count, at, dest, opened);
   }
   size_t span = 0;
   for (size_t k = 0; k < count; k++) {
      span += RecordSize(h, index + k, h->PlainLength(index + k));
   }
   // Grows only, so a small request after a large one doesn't allocate again.
   h->io.resize(std::max(h->io.size(), span));
   if (!PRead(h->fd.fd, h->io.data(), span, at)) {
      return errno == EIO ? ENCFILE_CORRUPT : ErrnoToFileIO(errno);
   }
   uint8_t *record = h->io.data();
   for (size_t k = 0; k < count; k++) {
      size_t plain = h->PlainLength(index + k);
      size_t size = RecordSize(h, index + k, plain);
      EncFileError err = OpenRecord(h, index + k, plain, record, size, dest);
      if (err != ENCFILE_SUCCESS) {
         return err;
      }
      record += size;
      dest += plain;
      (*opened)++;
   }
   return ENCFILE_SUCCESS;
}

/* Reads and opens block index into the cache. */
EncFileError LoadBlock(EncFileHandle *h, uint64_t index)
{
   // The cache is marked empty before anything is read, so a failure can't leave it claiming a
   // block it doesn't hold. A pending block must have been stored by then; CacheBlock sees to
   // that.
   h->cacheIndex = -1;
   h->cacheLength = 0;
   h->cacheDirty = false;
   size_t plain = h->PlainLength(index);
   // A block at or past the end has no record yet. It becomes the cached block with 0 valid bytes,
   // ready for WriteAt to fill from its start.
   if (plain == 0) {
      h->cacheIndex = static_cast<int64_t>(index);
      return ENCFILE_SUCCESS;
   }
   size_t opened = 0;
   EncFileError err = OpenBlocks(h, index, 1, h->cache.data(), &opened);
   if (err != ENCFILE_SUCCESS) {
      OPENSSL_cleanse(h->cache.data(), h->cache.size());
      return err;
   }
   h->cacheIndex = static_cast<int64_t>(index);
   h->cacheLength = plain;
   return ENCFILE_SUCCESS;
}

/* Seals plain bytes at source as block index, under freshIv (random bytes
 * drawn for this write of the record), into the record at record (room for
 * FASTLZ_BOUND(plain) of payload); *recordSize its size. */
EncFileError SealRecord(EncFileHandle *h, uint64_t index, const uint8_t *source, size_t plain,
                        const uint8_t *freshIv, uint8_t *record, size_t *recordSize)
{
   size_t head = h->Compressed() ? kRecordLengthSize : 0;
   uint8_t *iv = record + head;
   uint8_t *data = iv + ENCFILE_IV_SIZE;

   /* A block stored as it is seals straight from the source into the
    * record; a packed one seals in place. */
   uint32_t word = 0;
   size_t payload = plain;
   const uint8_t *seal = source;
   if (h->Compressed()) {
      size_t packed = FastLZ_Compress(0, source, plain, data, FASTLZ_BOUND(plain));
      // Compression is used only if it saves space. A 65536-byte block that packs to 20000 gets
      // the word 20000; one that packs to 65536 or more, or not at all, is stored raw with
      // ENCFILE_RAW_BLOCK set and the length 65536.
      if (packed == 0 || packed >= plain) {
         word = ENCFILE_RAW_BLOCK | static_cast<uint32_t>(plain);
      } else {
         payload = packed;
         word = static_cast<uint32_t>(packed);
         seal = data;
      }
      // The word has to be final before BuildAad, as it is part of the authenticated data.
      PutLE(record, word, 4);
   }
   memcpy(iv, freshIv, ENCFILE_IV_SIZE);
   uint8_t aad[16];
   BuildAad(aad, index, plain, word);
   CryptoAEAD *aead = StartAead(h, CRYPTO_DIRECTION_ENCRYPT, iv);
   if (aead == NULL) {
      return ENCFILE_CRYPTO;
   }
   uint8_t *tag = NULL;
   size_t tagLength = 0;
   bool ok = CryptoAEAD_AddAad(aead, aad, sizeof aad) == CRYPTO_ERROR_SUCCESS &&
             CryptoAEAD_Encrypt(aead, seal, payload, data) == CRYPTO_ERROR_SUCCESS &&
             CryptoAEAD_EncryptFinalize(aead, &tag, &tagLength) == CRYPTO_ERROR_SUCCESS &&
             tagLength == ENCFILE_TAG_SIZE;
   // The tag is computed in either case, but goes into the record only if the file keeps tags.
   if (ok && h->TagSize() != 0) {
      memcpy(data + payload, tag, ENCFILE_TAG_SIZE);
   }
   // Released on the failing path too; it is still NULL if sealing stopped before the tag was
   // made.
   free(tag);
   if (!ok) {
      return ENCFILE_CRYPTO;
   }
   *recordSize = head + ENCFILE_IV_SIZE + payload + h->TagSize();
   return ENCFILE_SUCCESS;
}

/* Seals length bytes at source as the blocks from index (every one full
 * but the last) and writes their records, which lie back to back, with
 * one write. */
EncFileError SealBlocks(EncFileHandle *h, uint64_t index, const uint8_t *source, size_t length)
{
   size_t head = h->Compressed() ? kRecordLengthSize : 0;
   // The largest record possible, with the compressor's worst case as payload. Room for count of
   // these lets each record follow the last at its real size.
   size_t room = head + ENCFILE_IV_SIZE + FASTLZ_BOUND(h->blockSize) + ENCFILE_TAG_SIZE;
   size_t count = (length + h->blockSize - 1) / h->blockSize;
   // Compressed records can be replaced only from a known start, so index may be at most the
   // number of records, which means appending.
   if (h->Compressed() && index >= h->records.size()) {
      /* Only the last records are ever written: the file ends after them. */
      return ENCFILE_CORRUPT;
   }
   if (count > kBatchBlocks) {
      return ENCFILE_CORRUPT;
   }
   h->io.resize(std::max(h->io.size(), count * room));
   /* The random generator's cost is mostly per call: one draw for all. */
   uint8_t ivs[kBatchBlocks * ENCFILE_IV_SIZE];
   if (CryptoRandom_GetBytes(ivs, count * ENCFILE_IV_SIZE) != CRYPTO_ERROR_SUCCESS) {
      return ENCFILE_CRYPTO;
   }
   size_t ends[kBatchBlocks];
   size_t used = 0;
   for (size_t k = 0; k < count; k++) {
      size_t plain = std::min<size_t>(h->blockSize, length - k * h->blockSize);
      size_t size = 0;
      EncFileError err = SealRecord(h, index + k, source + k * h->blockSize, plain,
                                    ivs + k * ENCFILE_IV_SIZE, h->io.data() + used, &size);
      if (err != ENCFILE_SUCCESS) {
         return err;
      }
      used += size;
      ends[k] = used;
   }
   uint64_t at = RecordOffset(h, index);
   if (h->Compressed()) {
      // Forgets the records from index on but keeps where index starts, then adds the new ends.
      // With {100, 900, 1500} and block 1 rewritten as 700 bytes, the table becomes {100, 900} and
      // then {100, 900, 1600}.
      h->records.resize(index + 1);
      for (size_t k = 0; k < count; k++) {
         h->records.push_back(at + ends[k]);
      }
   }
   if (!PWrite(h->fd.fd, h->io.data(), used, at)) {
      return ErrnoToFileIO(errno);
   }
   // The new records may be shorter than those they replace. The file must end right after the
   // last one, or ReadHeader would refuse it at the next open.
   if (h->Compressed() && ftruncate(h->fd.fd, static_cast<off_t>(at + used)) != 0) {
      return ErrnoToFileIO(errno);
   }
   return ENCFILE_SUCCESS;
}

/* Seals the cached block and writes its record. */
EncFileError StoreBlock(EncFileHandle *h)
{
   if (!h->cacheDirty) {
      return ENCFILE_SUCCESS;
   }
   EncFileError err =
      SealBlocks(h, static_cast<uint64_t>(h->cacheIndex), h->cache.data(), h->cacheLength);
   // The block stays dirty after a failure, so its data is kept for another attempt.
   if (err == ENCFILE_SUCCESS) {
      h->cacheDirty = false;
   }
   return err;
}

// Makes index the cached block. There is one cache, so changes to the present block are written
// first; if that fails the block stays where it is and the new one isn't loaded.
EncFileError CacheBlock(EncFileHandle *h, uint64_t index)
{
   if (h->cacheIndex == static_cast<int64_t>(index)) {
      return ENCFILE_SUCCESS;
   }
   EncFileError err = StoreBlock(h);
   return err != ENCFILE_SUCCESS ? err : LoadBlock(h, index);
}

/* Blocks from index written whole from buf (count of them), sealed from
 * there without passing through the cache.  A cached copy of one of them is
 * stale and dropped; a compressed file's earlier pending block goes first,
 * as its records must be written in order. */
EncFileError WriteWholeBlocks(EncFileHandle *h, uint64_t index, size_t count,
                              const uint8_t *buf)
{
   // The cached block is about to be overwritten in full, so its pending changes are dropped
   // without being sealed.
   if (h->cacheIndex >= static_cast<int64_t>(index) &&
       h->cacheIndex < static_cast<int64_t>(index + count)) {
      h->cacheIndex = -1;
      h->cacheLength = 0;
      h->cacheDirty = false;
   } else if (h->Compressed()) {
      // Blocks of files that are not compressed have fixed places, so there a pending block
      // elsewhere can wait.
      EncFileError err = StoreBlock(h);
      if (err != ENCFILE_SUCCESS) {
         return err;
      }
   }
   return SealBlocks(h, index, buf, count * h->blockSize);
}

/* Writes at the position, which is never past the end. */
EncFileError WriteAt(EncFileHandle *h, const uint8_t *buf, size_t length, size_t *written)
{
   *written = 0;
   while (length > 0) {
      uint64_t index = h->pos / h->blockSize;
      size_t offset = static_cast<size_t>(h->pos % h->blockSize);
      size_t n = std::min(length, static_cast<size_t>(h->blockSize) - offset);
      bool whole = buf != NULL && n == h->blockSize;
      // Takes as many full blocks as possible at once. With 65536-byte blocks, 200000 bytes at
      // position 65000 go as 536 bytes through the cache, 3 whole blocks (196608 bytes) directly,
      // and the last 2856 through the cache.
      if (whole) {
         n = std::min<size_t>(length / h->blockSize, kBatchBlocks) * h->blockSize;
      }
      EncFileError err = whole ? WriteWholeBlocks(h, index, n / h->blockSize, buf)
                               : CacheBlock(h, index);
      if (err != ENCFILE_SUCCESS) {
         return err;
      }
      // A part of a block is merged into its cached plaintext and sealed later, when another block
      // is needed or the file is flushed. A NULL buf stands for zeros and always goes this way.
      if (!whole) {
         if (buf != NULL) {
            memcpy(h->cache.data() + offset, buf, n);
         } else {
            memset(h->cache.data() + offset, 0, n);
         }
         h->cacheLength = std::max(h->cacheLength, offset + n);
         h->cacheDirty = true;
      }
      if (buf != NULL) {
         buf += n;
      }
      h->pos += n;
      // Length grows only after the block was loaded or sealed, since PlainLength must still
      // describe the stored record while CacheBlock reads it.
      if (h->pos > h->length) {
         h->length = h->pos;
         h->headerDirty = true;
      }
      length -= n;
      *written += n;
   }
   return ENCFILE_SUCCESS;
}

/* Zero bytes from the end up to target; the position is kept. */
EncFileError ExtendTo(EncFileHandle *h, uint64_t target)
{
   uint64_t saved = h->pos;
   EncFileError err = ENCFILE_SUCCESS;
   while (h->length < target && err == ENCFILE_SUCCESS) {
      h->pos = h->length;
      size_t n = static_cast<size_t>(std::min<uint64_t>(target - h->length, h->blockSize));
      size_t written;
      err = WriteAt(h, NULL, n, &written);
   }
   h->pos = saved;
   return err;
}

EncFileError OpenOnDescriptor(EncFileHandle *h, bool writable, uint32_t flags, CryptoKey *key)
{
   h->writable = writable;
   int64_t size = FileIO_GetSize(&h->fd);
   if (size < 0) {
      return ErrnoToFileIO(errno);
   }
   EncFileError err;
   // An empty writable file is set up as a new one. The flags passed in count only here, as an
   // existing file's header decides its own; an empty file opened for reading fails as
   // ENCFILE_BADMAGIC.
   if (size == 0 && writable) {
      h->flags = flags & kKnownFlags;
      h->blockSize = ENCFILE_BLOCK_SIZE;
      h->length = 0;
      if (CryptoRandom_GetBytes(h->nonce, kNonceSize) != CRYPTO_ERROR_SUCCESS) {
         return ENCFILE_CRYPTO;
      }
      err = DeriveKeys(h, key);
      if (err == ENCFILE_SUCCESS) {
         // A table without records: its single entry is the end of the header, where the first
         // record will go.
         h->records.assign(1, ENCFILE_HEADER_SIZE);
         err = WriteHeader(h);
      }
   } else {
      err = ReadHeader(h, key, static_cast<uint64_t>(size));
   }
   if (err == ENCFILE_SUCCESS) {
      // Allocated last, because only now is the block size known from the header.
      h->cache = SecretBytes(h->blockSize);
   }
   return err;
}

// Frees keys, contexts and buffers but doesn't close the descriptor; that is left to the callers.
// headerKey and cache are wiped by their destructors when the handle is deleted.
void FreeHandle(EncFileHandle *h)
{
   CryptoAEAD_Free(h->aead[0]);
   CryptoAEAD_Free(h->aead[1]);
   CryptoKey_Free(h->dataKey);
   if (!h->io.empty()) {
      OPENSSL_cleanse(h->io.data(), h->io.size());
   }
   delete h;
}

}  // namespace

extern "C" {

EncFileError EncFile_OpenEx(EncFileHandle **file, const char *path, uint32_t access,
                            FileIOOpenAction action, int mode, uint32_t flags, CryptoKey *key)
{
   if (file == NULL || path == NULL) {
      return FILEIO_GENERIC;
   }
   *file = NULL;
   EncFileHandle *h = new (std::nothrow) EncFileHandle();
   if (h == NULL) {
      return ENCFILE_NOMEM;
   }
   FileIO_Invalidate(&h->fd);
   bool writable = (access & FILEIO_ACCESS_WRITE) != 0;
   /* Changing a block means reading it first. */
   uint32_t fileAccess = key != NULL && writable ? (access | FILEIO_ACCESS_READ) : access;
   // Records are written at given offsets, while on Linux a descriptor opened for appending puts
   // data at the end whatever offset is passed, so the flag is dropped for encrypted files.
   if (key != NULL) {
      fileAccess &= ~FILEIO_ACCESS_APPEND;
   }
   FileIOResult res = FileIO_Create(&h->fd, path, fileAccess, action, mode);
   if (res != FILEIO_SUCCESS) {
      FreeHandle(h);
      return res;
   }
   EncFileError err = ENCFILE_SUCCESS;
   // Without a key the handle just passes calls through, and the file's contents are not looked
   // at.
   if (key == NULL) {
      h->plain = true;
      h->writable = writable;
   } else {
      err = OpenOnDescriptor(h, writable, flags, key);
   }
   if (err != ENCFILE_SUCCESS) {
      FileIO_Close(&h->fd);
      FreeHandle(h);
      return err;
   }
   *file = h;
   return ENCFILE_SUCCESS;
}

EncFileError EncFile_Open(EncFileHandle **file, const char *path, uint32_t access,
                          FileIOOpenAction action, CryptoKey *key)
{
   return EncFile_OpenEx(file, path, access, action, 0600, 0, key);
}

// Checks that key fits the file at path without reading any block. As the body isn't looked at,
// success doesn't mean that the records are complete; length and fileSize are set only on success,
// and either may be NULL.
EncFileError EncFile_CheckHeader(const char *path, CryptoKey *key, uint64_t *length,
                                 uint64_t *fileSize)
{
   if (path == NULL) {
      return FILEIO_GENERIC;
   }
   if (key == NULL) {
      return ENCFILE_NEEDKEY;
   }
   EncFileHandle *h = new (std::nothrow) EncFileHandle();
   if (h == NULL) {
      return ENCFILE_NOMEM;
   }
   FileIO_Invalidate(&h->fd);
   EncFileError err = FileIO_Create(&h->fd, path,
                                    FILEIO_ACCESS_READ | FILEIO_ACCESS_NONBLOCK |
                                       FILEIO_ACCESS_NOFOLLOW | FILEIO_ACCESS_CLOEXEC,
                                    FILEIO_ACTION_OPEN_EXISTING, 0);
   struct stat st;
   if (err == ENCFILE_SUCCESS) {
      // Asks the open descriptor rather than the path, so type and size belong to the very file
      // whose header is read.
      if (fstat(h->fd.fd, &st) != 0) {
         err = ErrnoToFileIO(errno);
      } else if (!S_ISREG(st.st_mode)) {
         err = ENCFILE_BADMAGIC;
      } else {
         err = VerifyHeader(h, h->fd.fd, key, static_cast<uint64_t>(st.st_size));
      }
      FileIO_Close(&h->fd);
   }
   if (err == ENCFILE_SUCCESS) {
      if (length != NULL) {
         *length = h->length;
      }
      if (fileSize != NULL) {
         *fileSize = static_cast<uint64_t>(st.st_size);
      }
   }
   FreeHandle(h);
   return err;
}

// Writes what is pending; plain files and those opened for reading have nothing to do here.
EncFileError EncFile_Flush(EncFileHandle *h)
{
   if (h == NULL) {
      return FILEIO_GENERIC;
   }
   if (h->plain || !h->writable) {
      return ENCFILE_SUCCESS;
   }
   // The block goes before the header, so a new length is recorded only once the data it covers
   // has been written. If the block fails, the header is left as it was.
   EncFileError err = StoreBlock(h);
   if (err == ENCFILE_SUCCESS && h->headerDirty) {
      err = WriteHeader(h);
   }
   return err;
}

// Flushes, closes and frees the handle, which is gone even when this returns 1 for a failed flush
// or close. Callers who need the exact error should call EncFile_Flush first.
int EncFile_Close(EncFileHandle *h)
{
   if (h == NULL) {
      return 0;
   }
   EncFileError err = EncFile_Flush(h);
   if (err != ENCFILE_SUCCESS) {
      Log("ENCFILE: flushing '%s' failed: %s\n", FileIO_Filename(&h->fd),
          EncFile_MsgError(err));
   }
   FileIOResult res = FileIO_Close(&h->fd);
   FreeHandle(h);
   return err != ENCFILE_SUCCESS || res != FILEIO_SUCCESS;
}

int64_t EncFile_Seek(EncFileHandle *h, int64_t offset, FileIOSeekOrigin whence)
{
   if (h == NULL) {
      return -1;
   }
   if (h->plain) {
      return FileIO_Seek(&h->fd, offset, whence);
   }
   // An unknown origin gives -1 here and is refused below together with results before the start
   // or beyond kMaxLength.
   int64_t base = whence == FILEIO_SEEK_BEGIN     ? 0
                  : whence == FILEIO_SEEK_CURRENT ? static_cast<int64_t>(h->pos)
                  : whence == FILEIO_SEEK_END     ? static_cast<int64_t>(h->length)
                                                  : -1;
   if (base < 0 || (offset < 0 && -offset > base) ||
       (offset > 0 && static_cast<uint64_t>(offset) > kMaxLength - static_cast<uint64_t>(base))) {
      errno = EINVAL;
      return -1;
   }
   // The position may lie past the end. Nothing is written at this point; the gap is filled with
   // zeros by the next write that isn't empty.
   h->pos = static_cast<uint64_t>(base + offset);
   return static_cast<int64_t>(h->pos);
}

// Reads from the position and moves it along. With 100 bytes left, a request for 300 yields 100
// and FILEIO_EOF, while one for exactly 100 gives ENCFILE_SUCCESS.
EncFileError EncFile_Read(EncFileHandle *h, void *buffer, size_t length, size_t *bytesRead)
{
   size_t dummy;
   size_t *got = bytesRead != NULL ? bytesRead : &dummy;
   *got = 0;
   if (h == NULL || (buffer == NULL && length > 0)) {
      return FILEIO_GENERIC;
   }
   if (h->plain) {
      return FileIO_Read(&h->fd, buffer, length, got);
   }
   uint8_t *out = static_cast<uint8_t *>(buffer);
   while (length > 0 && h->pos < h->length) {
      uint64_t index = h->pos / h->blockSize;
      size_t offset = static_cast<size_t>(h->pos % h->blockSize);
      /* Blocks read whole open straight into the caller's buffer and leave
       * the cache (and what is pending in it) as it is. */
      size_t count = 0;
      size_t n = 0;
      // Collects blocks up to a batch, the cached block, the end, or one that doesn't fit the
      // request. For 200000 bytes from position 0 of a longer file, with block 2 cached and
      // 65536-byte blocks, blocks 0 and 1 go directly, block 2 comes from the cache, and the last
      // 3392 bytes go through it.
      while (offset == 0 && count < kBatchBlocks &&
             h->cacheIndex != static_cast<int64_t>(index + count)) {
         size_t plain = h->PlainLength(index + count);
         if (plain == 0 || n + plain > length) {
            break;
         }
         n += plain;
         count++;
      }
      if (count > 0) {
         size_t opened = 0;
         EncFileError err = OpenBlocks(h, index, count, out, &opened);
         if (err != ENCFILE_SUCCESS) {
            // Blocks opened before the failure count as read. They are all full, as only the last
            // of the batch can be short and at least one block did not open.
            size_t good = static_cast<size_t>(opened) * h->blockSize;
            h->pos += good;
            *got += good;
            return err;
         }
      } else {
         EncFileError err = CacheBlock(h, index);
         if (err != ENCFILE_SUCCESS) {
            return err;
         }
         // cacheLength is more than offset here, because the position lies before the end of the
         // file.
         n = std::min(length, h->cacheLength - offset);
         memcpy(out, h->cache.data() + offset, n);
      }
      out += n;
      length -= n;
      h->pos += n;
      *got += n;
   }
   return length > 0 ? FILEIO_EOF : ENCFILE_SUCCESS;
}

EncFileError EncFile_Write(EncFileHandle *h, const void *buffer, size_t length,
                           size_t *bytesWritten)
{
   size_t dummy;
   size_t *put = bytesWritten != NULL ? bytesWritten : &dummy;
   *put = 0;
   if (h == NULL || (buffer == NULL && length > 0)) {
      return FILEIO_GENERIC;
   }
   if (h->plain) {
      return FileIO_Write(&h->fd, buffer, length, put);
   }
   if (!h->writable) {
      return FILEIO_NOPERM;
   }
   if (length == 0) {
      return ENCFILE_SUCCESS;
   }
   // Compressed files can only be appended to: a block in the middle could change its packed size,
   // and every record after it would have to move.
   if (h->Compressed() && h->pos < h->length) {
      return ENCFILE_UNSUPPORTED;
   }
   // Written as a subtraction so that it can't overflow; pos is never above kMaxLength.
   if (length > kMaxLength - h->pos) {
      return FILEIO_FBIG;
   }
   // After a seek past the end this fills the gap, so that WriteAt finds its position within the
   // file.
   EncFileError err = ExtendTo(h, h->pos);
   if (err == ENCFILE_SUCCESS) {
      err = WriteAt(h, static_cast<const uint8_t *>(buffer), length, put);
   }
   return err;
}

// Sets the plaintext length and leaves the position alone. Growing only adds zeros, whose last
// block and header wait for a flush; shrinking rewrites the last kept block, cuts the file and
// writes the header at once.
bool EncFile_Truncate(EncFileHandle *h, uint64_t length)
{
   if (h == NULL) {
      return false;
   }
   if (h->plain) {
      return FileIO_Truncate(&h->fd, length);
   }
   if (!h->writable || length > kMaxLength) {
      errno = EINVAL;
      return false;
   }
   if (length >= h->length) {
      return ExtendTo(h, length) == ENCFILE_SUCCESS;
   }
   // Pending data is stored while length and records still describe the longer file.
   if (StoreBlock(h) != ENCFILE_SUCCESS) {
      return false;
   }
   // Cutting 100000 bytes to 70000 with 65536-byte blocks keeps 1 whole block and 4464 bytes of
   // block 1. That block is loaded before length changes, since its record can only be opened with
   // its old plain length.
   uint64_t keep = length / h->blockSize;
   size_t rest = static_cast<size_t>(length % h->blockSize);
   if (rest > 0 && CacheBlock(h, keep) != ENCFILE_SUCCESS) {
      return false;
   }
   /* From here the file is shorter whatever happens. */
   uint64_t end;
   h->length = length;
   h->headerDirty = true;
   if (h->Compressed()) {
      h->records.resize(keep + 1);
      end = h->records[keep];
   } else {
      end = ENCFILE_HEADER_SIZE + keep * h->Stride();
   }
   if (rest > 0) {
      h->cacheLength = rest;
      h->cacheDirty = true;
      // The shortened block is sealed again, because its length is part of the authenticated data
      // and the old tag wouldn't fit the remaining bytes.
      if (StoreBlock(h) != ENCFILE_SUCCESS) {
         return false;
      }
      // SealBlocks has just entered the new end of the record in the table; for files that are not
      // compressed it is worked out from the sizes.
      end = h->Compressed() ? h->records[keep + 1]
                            : end + ENCFILE_IV_SIZE + rest + h->TagSize();
   } else {
      // The cut falls between blocks. The cached block may be one that was removed, so it is
      // dropped; nothing is lost, as it was stored above.
      h->cacheIndex = -1;
      h->cacheLength = 0;
      h->cacheDirty = false;
   }
   if (ftruncate(h->fd.fd, static_cast<off_t>(end)) != 0) {
      return false;
   }
   return WriteHeader(h) == ENCFILE_SUCCESS;
}

int64_t EncFile_GetSize(EncFileHandle *h)
{
   if (h == NULL) {
      return -1;
   }
   return h->plain ? FileIO_GetSize(&h->fd) : static_cast<int64_t>(h->length);
}

// The descriptor still belongs to the handle and must not be used after EncFile_Close. For
// encrypted files its contents are header and records, not plaintext.
FileIODescriptor *EncFile_GetFileIO(EncFileHandle *h)
{
   return h != NULL ? &h->fd : NULL;
}

uint32_t EncFile_GetFlags(EncFileHandle *h)
{
   return h != NULL && !h->plain ? h->flags : 0;
}

// Copies the file, decrypted with oldKey and encrypted with newKey, into a temporary, and leaves
// the original untouched until EncFile_EndRewrite. A NULL key means plain on that side; the flags
// are carried over when both sides are encrypted.
EncFileError EncFile_BeginRewrite(const char *path, CryptoKey *oldKey, CryptoKey *newKey,
                                  EncFileRewrite **rewrite)
{
   if (path == NULL || rewrite == NULL) {
      return FILEIO_GENERIC;
   }
   *rewrite = NULL;
   EncFileHandle *from = NULL;
   EncFileError err = EncFile_Open(&from, path, FILEIO_ACCESS_READ,
                                   FILEIO_ACTION_OPEN_EXISTING, oldKey);
   if (err != ENCFILE_SUCCESS) {
      return err;
   }
   EncFileRewrite *rw = new (std::nothrow) EncFileRewrite();
   if (rw == NULL) {
      EncFile_Close(from);
      return ENCFILE_NOMEM;
   }
   FileIO_Invalidate(&rw->current);
   FileIO_Invalidate(&rw->temp);
   FileIOResult res = FileIO_Open(&rw->current, path, FILEIO_ACCESS_READ,
                                  FILEIO_ACTION_OPEN_EXISTING);
   if (res == FILEIO_SUCCESS) {
      res = FileIO_AtomicTempFile(&rw->current, &rw->temp);
   }
   if (res != FILEIO_SUCCESS) {
      EncFile_Close(from);
      EncFile_FreeRewrite(rw);
      return res;
   }

   /* The temporary written through a handle of its own. */
   EncFileHandle *to = new (std::nothrow) EncFileHandle();
   if (to == NULL) {
      EncFile_Close(from);
      EncFile_FreeRewrite(rw);
      return ENCFILE_NOMEM;
   }
   // The descriptor moves to the writing handle, and rw->temp is invalidated so that it has one
   // owner at a time. It moves back below before any cleanup, which lets EncFile_FreeRewrite
   // remove the temporary after a failure.
   to->fd = rw->temp;
   FileIO_Invalidate(&rw->temp);
   if (newKey == NULL) {
      to->plain = true;
      to->writable = true;
   } else {
      err = OpenOnDescriptor(to, true, EncFile_GetFlags(from), newKey);
   }

   std::vector<uint8_t> chunk(ENCFILE_BLOCK_SIZE);
   while (err == ENCFILE_SUCCESS) {
      size_t got = 0;
      EncFileError readErr = EncFile_Read(from, chunk.data(), chunk.size(), &got);
      // FILEIO_EOF can come with the last bytes, so it isn't an error here: those bytes are
      // written first and the loop ends afterwards.
      if (readErr != ENCFILE_SUCCESS && readErr != FILEIO_EOF) {
         err = readErr;
         break;
      }
      size_t put = 0;
      if (got > 0) {
         err = EncFile_Write(to, chunk.data(), got, &put);
      }
      if (readErr == FILEIO_EOF || got == 0) {
         break;
      }
   }
   OPENSSL_cleanse(chunk.data(), chunk.size());
   if (err == ENCFILE_SUCCESS) {
      // The last block and the final length are still pending, and FreeHandle would discard them
      // without writing.
      err = EncFile_Flush(to);
   }
   rw->temp = to->fd;
   FileIO_Invalidate(&to->fd);
   FreeHandle(to);
   EncFile_Close(from);
   if (err != ENCFILE_SUCCESS) {
      EncFile_FreeRewrite(rw);
      return err;
   }
   *rewrite = rw;
   return ENCFILE_SUCCESS;
}

// Puts the finished temporary in the file's place. A failure leaves placed unset, and the caller
// still has to release rw with EncFile_FreeRewrite.
EncFileError EncFile_EndRewrite(EncFileRewrite *rw)
{
   if (rw == NULL || rw->placed || !FileIO_IsValid(&rw->temp)) {
      return FILEIO_GENERIC;
   }
   if (!FileIO_AtomicUpdate(&rw->temp, &rw->current)) {
      return ErrnoToFileIO(errno);
   }
   rw->placed = true;
   return ENCFILE_SUCCESS;
}

// Ends a rewrite at any stage. Called without EncFile_EndRewrite it deletes the temporary and so
// abandons the new contents.
void EncFile_FreeRewrite(EncFileRewrite *rw)
{
   if (rw == NULL) {
      return;
   }
   if (FileIO_IsValid(&rw->temp)) {
      FileIO_CloseAndUnlink(&rw->temp);
   }
   if (FileIO_IsValid(&rw->current)) {
      FileIO_Close(&rw->current);
   }
   delete rw;
}

const char *EncFile_MsgError(EncFileError error)
{
   switch (error) {
// Turns each entry of the included table into one case. FileIO results travel as EncFileError too,
// so codes not in the table are passed to FileIO_MsgError.
#define ENCFILE_ERROR(code, id, text) \
   case code:                         \
      return "@&!*@*@(" id ")" text;
#include "encFile/encFileErrors.def"
   default:
      return FileIO_MsgError(static_cast<FileIOResult>(error));
   }
}

}  // extern "C"
