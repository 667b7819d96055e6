/*
 * Digest files: the layout, creation, open with validation and journal
 * processing, close, header synchronisation, the metadata copy into a child
 * digest, content-ID update, deletion, sizes and messages.
 *
 * The digest disk is opened through the disk library; every buffer that
 * takes part in sector I/O is 4096-byte aligned.  Read-only files never
 * write metadata: journal processing and re-initialisation are skipped.
 */
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "disklib/digest/digestLibInt.h"
#include "disklib/links/diskLibAllocChunks.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/digest/diskLibDigest.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "datastruct/bitvector.h"
#include "core/panic.h"
#include "text/msgList.h"

// Keeps block hashes of a data disk in a separate digest disk laid out as an 8-sector header, a
// journal bitmap with one bit per chunk, a hash bitmap with one bit per block, and the hashes. A
// set journal bit means that the chunk's data may have changed; ProcessJournal turns it into
// cleared hash bits and then clears the mark. DigestLib_FileInit and DigestLib_FileOpen build a
// DigestLibFile whose in-memory header drives the later steps, so it must be loaded and checked
// with HeaderFits before its sizes are used. The content ID ties header to data: on a mismatch
// OpenInt makes the header anew if the file may be written. Writers call DigestLib_FileMarkJournal
// before their data goes out and DigestLib_FileAdoptContentID afterwards, and DigestLib_FileClose
// ends the record.
static_assert(sizeof(DigestHeader) == 4096, "the header fills sectors 0 to 7");
// The header is read and written as one raw image, so these offsets are the disk format: moving a
// field would make existing digests unreadable.
static_assert(offsetof(DigestHeader, numJournalBits) == 28, "header layout");
static_assert(offsetof(DigestHeader, hashBufferSectors) == 92, "header layout");
static_assert(offsetof(DigestHeader, sector0Copy) == 108, "header layout");
static_assert(offsetof(DigestHeader, createOption) == 637, "header layout");
static_assert(offsetof(DigestHeader, alignment) == 638, "header layout");
// AlignedAlloc aligns the start of the record, and WriteHeader and ReadDigest pass &f->header
// straight to sector I/O. With the header at offset 0 it shares that alignment.
static_assert(offsetof(DigestLibFile, header) == 0, "the header image comes first");

namespace digestlib {

namespace {

// Bounds the transfer buffer: 8192 sectors of 512 bytes are 4 MiB, however large the bitmap is.
constexpr uint64_t kBitmapPiece = 8192;       /* sectors per bitmap transfer */
// ZeroArea also compares its piece size with this constant to pick the word "journal" or "hash"
// for its log line, so it must stay different from kHashZeroPiece.
constexpr uint64_t kJournalZeroPiece = 512;
constexpr uint64_t kHashZeroPiece = 1024;
// A sector count. From version 3 on, both bitmap areas are reserved for a disk of this size, so
// their offsets do not depend on the real capacity.
constexpr uint64_t kMaxChunksV3Coverage = 0x3fffffffull;

const char *DiskErr(DiskLibError e) { return DiskLib_Err2String(e); }

/* Open latency statistics: a running count and total. */
uint64_t gOpenCount = 0;
// Grows only for opens that reach the end of OpenInt; failed opens and those that return without
// reading a header are not counted.
uint64_t gOpenTotalUS = 0;

// The monotonic clock keeps the difference of two readings meaningful when the wall clock is set
// in between.
uint64_t NowUS()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

}  // namespace

// Returns zero-filled memory on a 4096-byte boundary, to be released with free. Callers do not
// test for null, because a failed allocation ends in Panic_Fatal. A request for zero bytes still
// allocates one byte, so the result is a real pointer.
void *AlignedAlloc(size_t bytes)
{
   void *p = nullptr;
   if (posix_memalign(&p, 4096, std::max<size_t>(bytes, 1)) != 0 || p == nullptr) {
      Panic_Fatal("VERIFY %s:%d\n", "lib/public/memaligned", 245);
   }
   memset(p, 0, bytes);
   return p;
}

// Looks at flags, the set the library works with, and not at openFlags, which keeps what the
// caller passed.
bool ReadOnly(const DigestLibFile *f) { return (f->flags & DISKLIB_OPEN_RDONLY) != 0; }

// Sector and count are in 512-byte sectors of the digest disk, not of the data disk.
DiskLibError ReadDigest(DigestLibFile *f, uint64_t sector, uint64_t count, void *buffer)
{
   return DiskLib_Read(f->digestDisk, sector, count, buffer, nullptr, nullptr);
}

DiskLibError WriteDigest(DigestLibFile *f, uint64_t sector, uint64_t count, const void *buffer)
{
   return DiskLib_Write(f->digestDisk, sector, count, buffer, nullptr, nullptr);
}

// Writes the whole in-memory header, so changes made to other fields, such as contentID, reach the
// disk with it. For a read-only file it reports success and leaves even the in-memory valid byte
// alone. fn only names the caller in the log.
DigestLibError WriteHeader(DigestLibFile *f, uint8_t valid, const char *fn)
{
   if (ReadOnly(f)) {
      return DIGESTLIB_SUCCESS;
   }
   f->header.valid = valid;
   DiskLibError e = WriteDigest(f, 0, kHeaderSectors, &f->header);
   if (DISKLIB_FAILED(e)) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: could not write digest header: %s (%d).\n", fn,
                DiskErr(e), (int)e);
      return DIGESTLIB_ERR_IO;
   }
   return DIGESTLIB_SUCCESS;
}

namespace {

/* count sectors of an area, in pieces, between the disk and the bit vector's words. */
DiskLibError AreaIO(DigestLibFile *f, bool read, uint64_t first, uint64_t sectors, BitVector *bv)
{
   // The vector's words are copied as raw bytes, so the bitmap on disk has the same bit order as
   // the vector in memory.
   uint8_t *bytes = reinterpret_cast<uint8_t *>(bv->words);
   // Bytes held by the vector, rounded up to whole 64-bit words: 70 bits take 2 words, so 16
   // bytes.
   uint64_t have = ((bv->numBits + 63) / 64) * 8;
   uint8_t *buffer = static_cast<uint8_t *>(AlignedAlloc(std::min(sectors, kBitmapPiece) * kSector));
   DiskLibError e = DISKLIBERR_SUCCESS;
   for (uint64_t done = 0; done < sectors && DISKLIB_SUCCEEDED(e);) {
      uint64_t n = std::min(kBitmapPiece, sectors - done);
      uint64_t at = done * kSector, len = n * kSector;
      // The area may be longer than the vector. Testing at against have first keeps the unsigned
      // subtraction from wrapping; past the vector's end nothing is copied.
      uint64_t copy = at >= have ? 0 : std::min(len, have - at);
      if (read) {
         e = ReadDigest(f, first + done, n, buffer);
         if (DISKLIB_SUCCEEDED(e) && copy > 0) {
            memcpy(bytes + at, buffer, copy);
         }
      } else {
         // The buffer still holds the piece before it. Clearing it makes any part of the area
         // beyond the vector's words go out as zeros.
         memset(buffer, 0, len);
         if (copy > 0) {
            memcpy(buffer, bytes + at, copy);
         }
         e = WriteDigest(f, first + done, n, buffer);
      }
      done += n;
   }
   free(buffer);
   return e;
}

}  // namespace

// Loads both bitmaps from the areas the header names, so the header must have been checked before.
// The new vectors are built aside, and a failure at any step leaves the ones in f as they were.
DigestLibError InitBitmaps(DigestLibFile *f, const char *fn)
{
   const DigestHeader &h = f->header;
   // One 512-byte sector holds 4096 bits. The vector covers the whole area including its padding:
   // 5000 journal bits need 625 bytes, which is 2 sectors and so 8192 bits.
   BitVector *journal = BitVector_Alloc(h.journalBitmapDiskSize * 4096);
   if (journal == nullptr) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: failed to allocate memory for journal bitmap.\n", fn);
      return DIGESTLIB_ERR_MEM;
   }
   if (DISKLIB_FAILED(AreaIO(f, true, h.journalBitmapOffset, h.journalBitmapDiskSize, journal))) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: read of journal bitmap failed.\n", fn);
      BitVector_Free(journal);
      return DIGESTLIB_ERR_IO;
   }
   BitVector *hash = BitVector_Alloc(h.hashBitmapDiskSize * 4096);
   if (hash == nullptr) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: failed to allocate memory for hash bitmap.\n", fn);
      BitVector_Free(journal);
      return DIGESTLIB_ERR_MEM;
   }
   if (DISKLIB_FAILED(AreaIO(f, true, h.hashBitmapOffset, h.hashBitmapDiskSize, hash))) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: read of hash bitmap failed.\n", fn);
      BitVector_Free(journal);
      BitVector_Free(hash);
      return DIGESTLIB_ERR_IO;
   }
   // Both reads have succeeded by now, so the record moves from one matching pair of bitmaps to
   // the next.
   BitVector_Free(f->journalBitmap);
   BitVector_Free(f->hashBitmap);
   f->journalBitmap = journal;
   f->hashBitmap = hash;
   return DIGESTLIB_SUCCESS;
}

// Writes back whichever bitmaps are loaded; one that is null was not loaded or has been dropped,
// and its area on disk stays as it is. The journal goes first, and if that fails the hash bitmap
// is not written.
DigestLibError FlushBitmaps(DigestLibFile *f, const char *fn)
{
   if (ReadOnly(f)) {
      return DIGESTLIB_SUCCESS;
   }
   const DigestHeader &h = f->header;
   if (f->journalBitmap != nullptr &&
       DISKLIB_FAILED(AreaIO(f, false, h.journalBitmapOffset, h.journalBitmapDiskSize,
                             f->journalBitmap))) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: could not write the journal bitmap.\n", fn);
      return DIGESTLIB_ERR_IO;
   }
   if (f->hashBitmap != nullptr &&
       DISKLIB_FAILED(
          AreaIO(f, false, h.hashBitmapOffset, h.hashBitmapDiskSize, f->hashBitmap))) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: could not write the hash bitmap.\n", fn);
      return DIGESTLIB_ERR_IO;
   }
   return DIGESTLIB_SUCCESS;
}

namespace {

// Writes the same zero buffer over the area, at most piece sectors at a time. The last piece may
// be shorter, and the first failure ends the loop.
DiskLibError ZeroArea(DigestLibFile *f, uint64_t first, uint64_t sectors, uint64_t piece)
{
   void *zeros = AlignedAlloc(piece * kSector);
   DiskLibError e = DISKLIBERR_SUCCESS;
   for (uint64_t done = 0; done < sectors && DISKLIB_SUCCEEDED(e);) {
      uint64_t n = std::min(piece, sectors - done);
      e = WriteDigest(f, first + done, n, zeros);
      if (DISKLIB_FAILED(e)) {
         DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: could not write %s bitmap at offset %lx.\n",
                   "DigestLibZeroBitmaps", piece == kJournalZeroPiece ? "journal" : "hash",
                   (unsigned long)(first + done));
      }
      done += n;
   }
   free(zeros);
   return e;
}

}  // namespace

// Clears the two bitmap areas but not the hashes themselves: a hash counts only while its bit is
// set, so clearing the bit is enough. There is no read-only test here, so callers must hold a
// writable digest with its layout already computed.
DigestLibError ZeroBitmaps(DigestLibFile *f, const char *fn)
{
   const DigestHeader &h = f->header;
   if (DISKLIB_FAILED(ZeroArea(f, h.journalBitmapOffset, h.journalBitmapDiskSize,
                               kJournalZeroPiece)) ||
       DISKLIB_FAILED(ZeroArea(f, h.hashBitmapOffset, h.hashBitmapDiskSize, kHashZeroPiece))) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: could not zero bitmaps for digest\n", fn);
      return DIGESTLIB_ERR_IO;
   }
   return DIGESTLIB_SUCCESS;
}

// Derives counts, sizes and offsets from blockSize, journalCoverage, alignment, version and
// startSector, which must be set first. For version 1 with 4096-byte blocks, 0x800000-byte chunks,
// alignment 512 and 2097152 sectors, it gives 262144 blocks and 128 journal bits. The journal
// bitmap takes 1 sector at 8, the hash bitmap 64 sectors at 9, and the end at 73 rounds up to
// hashOffset 128.
void ComputeLayout(DigestHeader *h, uint64_t capacity)
{
   // Block and chunk size in sectors. Both are used as divisors, so neither size may be smaller
   // than a sector; ValidParams and HeaderFits see to that.
   uint64_t S = h->blockSize / kSector, C = h->journalCoverage / kSector;
   // An alignment below one sector would make the rounding unit zero, so it is raised to one.
   uint64_t A = std::max<uint64_t>(1, h->alignment / kSector);
   // Kept in 32 bits and counted from startSector. HeaderFits passes capacity plus startSector
   // back in, so that this subtraction yields the same number again.
   h->capacity = (uint32_t)(capacity - h->startSector);
   h->numBlocks = (uint32_t)CeilDiv(h->capacity, S);
   h->numJournalBits = (uint32_t)CeilDiv((uint64_t)h->capacity * kSector, h->journalCoverage);
   h->hashBitmapBytes = (h->numBlocks + 7) / 8;
   h->journalBitmapBytes = (h->numJournalBits + 7) / 8;
   h->journalBitmapDiskSize = CeilTo(CeilDiv(h->journalBitmapBytes, kSector), A);
   h->hashBitmapDiskSize = CeilTo(CeilDiv(h->hashBitmapBytes, kSector), A);
   h->journalBitmapOffset = kHeaderSectors;
   // Up to version 2 the areas are packed, so the hash bitmap's place depends on how large this
   // disk's journal bitmap is.
   if (h->version <= 2) {
      h->hashBitmapOffset = kHeaderSectors + h->journalBitmapDiskSize;
      h->hashOffset =
         CeilTo(kHeaderSectors + h->journalBitmapDiskSize + h->hashBitmapDiskSize, 128);
   } else {
      // The areas are sized for the largest covered disk instead. With 8-sector blocks,
      // 16384-sector chunks and 4096-byte alignment that is 65536 chunks in 16 sectors and
      // 134217728 blocks in 32768 sectors. The hash bitmap then starts at 24, and the end at 32792
      // rounds up to hashOffset 32896.
      uint64_t maxChunks = (kMaxChunksV3Coverage + C) / C;
      uint64_t maxBlocks = (kMaxChunksV3Coverage + S) / S;
      uint64_t jr = CeilTo(CeilDiv(CeilDiv(maxChunks, 8), kSector), A);
      uint64_t hr = CeilTo(CeilDiv(CeilDiv(maxBlocks, 8), kSector), A);
      h->hashBitmapOffset = kHeaderSectors + jr;
      h->hashOffset = CeilTo(kHeaderSectors + jr + hr, 128);
   }
}

// Fills out with h.hashSize bytes, except with dualHash up to version 2, where it takes 52 bytes:
// SHA-1 in the first 20 and SHA-256 in the 32 after them. The caller provides the room. On a
// crypto error the contents of out must not be used.
DigestLibError HashBlock(DigestLibFile *f, const uint8_t *data, size_t len, uint8_t *out)
{
   const DigestHeader &h = f->header;
   CryptoError ce;
   if (h.version <= 2 && h.dualHash) {
      ce = CryptoHash_Compute(f->sha1, data, len, out, 20);
      if (ce == CRYPTO_ERROR_SUCCESS) {
         ce = CryptoHash_Compute(f->sha256, data, len, out + 20, 32);
      }
   } else {
      // Any algorithm value other than DIGESTLIB_HASH_SHA1 selects SHA-256 here, the same split
      // that InitHeader uses for hashSize.
      const CryptoHashAlgorithm *alg = h.hashAlgorithm == DIGESTLIB_HASH_SHA1 ? f->sha1 : f->sha256;
      ce = CryptoHash_Compute(alg, data, len, out, h.hashSize);
   }
   if (ce != CRYPTO_ERROR_SUCCESS) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: crypto hash error : %s (%d)\n",
                "DigestLibFileHashCompute", Crypto_Err2String(ce), (int)ce);
      return DIGESTLIB_ERR_CRYPTO;
   }
   return DIGESTLIB_SUCCESS;
}

}  // namespace digestlib

using namespace digestlib;

namespace {

// Allocated with AlignedAlloc because the embedded header takes part in sector I/O. The zero fill
// leaves the handles, bitmaps and paths null, so FreeFile can release a record that was only
// partly set up.
DigestLibFile *NewFile()
{
   DigestLibFile *f = static_cast<DigestLibFile *>(AlignedAlloc(sizeof(DigestLibFile)));
   f->sha1 = CryptoHash_SHA1();
   f->sha256 = CryptoHash_SHA256();
   f->digestType = 1;
   f->ioSema = MXUser_CreateSemaphore("ZIDE Digest IO Sema", 0xf0005004);
   return f;
}

// Releases what the record owns in memory. It closes neither digestDisk nor dataDisk, so a caller
// that still owns the digest handle closes it first.
void FreeFile(DigestLibFile *f)
{
   if (f == nullptr) {
      return;
   }
   BitVector_Free(f->hashBitmap);
   BitVector_Free(f->journalBitmap);
   free(f->zeroHash);
   if (f->ioSema != nullptr) {
      MXUser_DestroySemaphore(f->ioSema);
   }
   FreeList_Purge(&f->bufferPool);
   free(f->chunkBuffers[0]);
   free(f->chunkBuffers[1]);
   free(f->path);
   free(f->parentPath);
   memset(&f->header, 0, sizeof f->header);
   free(f);
}

// Keeps later divisions sound: sizes are whole non-zero sectors, and a chunk is a whole number of
// blocks, so one journal bit maps to an exact range of hash bits. The defaults 0x800000 and 0x1000
// give 2048 blocks per chunk.
bool ValidParams(const DigestCreateParams &p, const DigestFormatParams &fmt)
{
   return p.blockSize != 0 && p.blockSize % kSector == 0 && p.journalCoverage != 0 &&
          p.journalCoverage % p.blockSize == 0 &&
          (p.hashAlgorithm == DIGESTLIB_HASH_SHA1 || p.hashAlgorithm == DIGESTLIB_HASH_SHA256) &&
          fmt.alignment != 0 && fmt.alignment % kSector == 0 && fmt.version != 0;
}

/* Header initialisation: a fresh header, every hash invalid. */
DigestLibError InitHeader(DigestLibFile *f, const DigestCreateParams *params,
                          const DigestFormatParams *format, uint64_t capacity,
                          uint32_t contentID, bool copySector0)
{
   static const char fn[] = "DigestLibFileInitHeader";
   DigestCreateParams p;
   DigestFormatParams fmt;
   if (params != nullptr) {
      p = *params;
   } else {
      DigestLib_InitCreateParams(&p);
   }
   if (format != nullptr) {
      fmt = *format;
   } else {
      DigestLib_DefaultConfig(&fmt);
   }
   // Tested before the header is cleared, so bad parameters leave the in-memory header untouched.
   if (!ValidParams(p, fmt)) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: invalid parameters.\n", fn);
      return DIGESTLIB_ERR_INVALID;
   }
   DigestHeader &h = f->header;
   memset(&h, 0, sizeof h);
   h.blockSize = p.blockSize;
   h.journalCoverage = p.journalCoverage;
   h.hashAlgorithm = p.hashAlgorithm;
   h.dualHash = p.dualHash;
   h.createOption = p.createOption;
   h.version = fmt.version;
   h.alignment = fmt.alignment;
   if (h.dualHash && h.version == 1) {
      // Room for both results side by side: 20 bytes of SHA-1 and 32 of SHA-256, in the order
      // HashBlock writes them.
      h.hashSize = 52;
   } else {
      h.hashSize = h.hashAlgorithm == DIGESTLIB_HASH_SHA1 ? 20 : 32;
   }
   h.magic = DIGESTLIB_MAGIC;
   h.contentID = contentID;
   h.startSector = 0;
   ComputeLayout(&h, capacity);
   // HeaderFits tests for the same two values by the same condition, so a change here must be made
   // there too, or fresh headers would be refused.
   h.hashBufferSectors = (h.dualHash && h.version <= 2) ? 8320 : 1280;
   // Hash bytes per chunk, in sectors. With 20-byte hashes and the default sizes, 20 * 8388608 /
   // (4096 * 512) gives 80 sectors, which is 2048 hashes of 20 bytes.
   h.hashSectorsPerChunk =
      (uint32_t)((uint32_t)h.hashSize * h.journalCoverage) / ((uint64_t)h.blockSize * kSector);
   if (copySector0 && h.version == 1 && f->dataDisk != nullptr) {
      // The sector goes through an aligned buffer because sector0Copy sits at offset 108 of the
      // header and cannot take sector I/O itself.
      uint8_t *sector = static_cast<uint8_t *>(AlignedAlloc(kSector));
      DiskLibError e = DiskLib_Read(f->dataDisk, 0, 1, sector, nullptr, nullptr);
      if (DISKLIB_FAILED(e)) {
         DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: read failed with: %s (%d).\n", fn,
                   DiskLib_Err2String(e), (int)e);
         free(sector);
         return DIGESTLIB_ERR_IO;
      }
      memcpy(h.sector0Copy, sector, kSector);
      h.hasSector0 = 1;
      free(sector);
   }
   // The vectors in memory describe the bitmaps about to be zeroed on disk. With null pointers the
   // next user loads them afresh through InitBitmaps.
   BitVector_Free(f->hashBitmap);
   BitVector_Free(f->journalBitmap);
   f->hashBitmap = f->journalBitmap = nullptr;
   // The header is marked valid only after both bitmaps are cleared. In the other order, a failure
   // in between could leave a valid header next to old hash bits.
   DigestLibError err = ZeroBitmaps(f, fn);
   if (err != DIGESTLIB_SUCCESS) {
      return err;
   }
   return WriteHeader(f, 1, fn);
}

/* Clears hash bits [first, first + count) on the digest disk. */
DigestLibError ReconcileHashBitmap(DigestLibFile *f, uint64_t first, uint64_t count)
{
   static const char fn[] = "DigestLibReconcileHashBitmap";
   const DigestHeader &h = f->header;
   // The last chunk may reach past the end of the disk. With 3000 blocks and 2048 blocks per
   // chunk, chunk 1 asks for blocks 2048 to 4095 and is cut at 3000.
   uint64_t end = std::min<uint64_t>(first + count, h.numBlocks);
   if (first >= end) {
      return DIGESTLIB_SUCCESS;
   }
   // Each bitmap sector covers 4096 blocks, so blocks 4000 to 4199 touch sectors 0 and 1. The end
   // is exclusive, hence end - 1.
   uint64_t firstSector = first / 4096, lastSector = (end - 1) / 4096;
   for (uint64_t s = firstSector; s <= lastSector;) {
      uint64_t n = std::min<uint64_t>(1024, lastSector + 1 - s);
      uint8_t *buf = static_cast<uint8_t *>(AlignedAlloc(n * kSector));
      // Sectors are the smallest unit of I/O, so whole ones are read, changed and written back;
      // the bits of neighbouring blocks keep their values.
      DiskLibError e = ReadDigest(f, h.hashBitmapOffset + s, n, buf);
      if (DISKLIB_FAILED(e)) {
         DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: could not read hash bitmap for disk at offset %lx.\n",
                   fn, (unsigned long)(h.hashBitmapOffset + s));
         free(buf);
         return DIGESTLIB_ERR_IO;
      }
      uint64_t base = s * 4096;
      // Narrows the range to the part that lies in this piece, whose first bit stands for block
      // base.
      uint64_t from = std::max(first, base), to = std::min(end, base + n * 4096);
      for (uint64_t b = from; b < to; b++) {
         // Bits count from the lowest one in each byte: the tenth bit after base is in byte 1
         // under mask 4.
         buf[(b - base) / 8] &= (uint8_t)~(1u << ((b - base) % 8));
      }
      e = WriteDigest(f, h.hashBitmapOffset + s, n, buf);
      free(buf);
      if (DISKLIB_FAILED(e)) {
         DIGESTLOG(DIGESTLIB_LOG_ERROR,
                   "%s: could not write hash bitmap for disk at offset %lx.\n", fn,
                   (unsigned long)(h.hashBitmapOffset + s));
         return DIGESTLIB_ERR_IO;
      }
      s += n;
   }
   return DIGESTLIB_SUCCESS;
}

/*
 * Whether a header read from a digest disk describes the layout this
 * library makes for the capacity it names, inside a digest disk of
 * digestCapacity sectors.  Every divisor, count and size that the journal,
 * bitmap and hash code take from it is tested here, before any of them
 * divides, sizes a buffer or bounds a loop: a header is the file's claim.
 */
bool HeaderFits(const DigestHeader &h, uint64_t digestCapacity)
{
   // Order matters: blockSize and journalCoverage must be known to be non-zero before the modulo
   // tests here and the divisions in ComputeLayout.
   if (h.blockSize == 0 || h.blockSize % kSector != 0 || h.journalCoverage == 0 ||
       h.journalCoverage % h.blockSize != 0 ||
       (h.hashSize != 20 && h.hashSize != 32 && h.hashSize != 52) ||
       h.hashBufferSectors != ((h.dualHash && h.version <= 2) ? 8320u : 1280u) ||
       h.journalBitmapOffset != kHeaderSectors) {
      return false;
   }
   // The layout is worked out again on a copy from the header's basic fields, and the stored
   // counts and sizes must agree with it.
   DigestHeader want = h;
   ComputeLayout(&want, (uint64_t)h.capacity + h.startSector);
   // Checks that journal bitmap, hash bitmap and hashes follow each other without overlap inside
   // the digest disk. hashBitmapOffset is compared with digestCapacity before it is subtracted
   // from it, so the difference cannot wrap. Whether the hashes themselves fit is tested by
   // OpenInt, not here.
   return want.numBlocks == h.numBlocks && want.numJournalBits == h.numJournalBits &&
          want.journalBitmapDiskSize == h.journalBitmapDiskSize &&
          want.hashBitmapDiskSize == h.hashBitmapDiskSize &&
          h.journalBitmapOffset + h.journalBitmapDiskSize <= digestCapacity &&
          h.hashBitmapOffset >= h.journalBitmapOffset + h.journalBitmapDiskSize &&
          h.hashBitmapOffset <= digestCapacity &&
          h.hashBitmapDiskSize <= digestCapacity - h.hashBitmapOffset &&
          h.hashOffset >= h.hashBitmapOffset + h.hashBitmapDiskSize &&
          h.hashOffset <= digestCapacity;
}

/* Every chunk marked in the journal loses its hashes; with merge the chunks
 * allocated in the data disk's top link are marked first. */
DigestLibError ProcessJournal(DigestLibFile *f, bool merge)
{
   static const char fn[] = "DigestLibFileProcessJournal";
   // Read-only counts as success: marks stay in the journal, and the hash bits they concern stay
   // set on disk.
   if (ReadOnly(f)) {
      DIGESTLOG(DIGESTLIB_LOG_INFO, "%s: not flushing meta-data (read-only).\n", fn);
      return DIGESTLIB_SUCCESS;
   }
   const DigestHeader &h = f->header;
   // Repeated here although OpenInt checks as well, since DigestLib_FileInit and
   // InitHeaderUnlinkAndRFP come with a header they have just read from disk.
   if (!HeaderFits(h, f->digestCapacity)) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR,
                "%s: digest header of '%s' does not describe a layout that fits its digest "
                "disk of %lu sectors.\n",
                fn, f->path, (unsigned long)f->digestCapacity);
      return DIGESTLIB_ERR_INVALID;
   }
   DIGESTLOG(DIGESTLIB_LOG_INFO,
             "%s: Processing digestName=%s journalBitmapDiskSize=%lx journalBitmapOffset=%lx "
             "numJournalBits=%u\n",
             fn, f->path, (unsigned long)h.journalBitmapDiskSize,
             (unsigned long)h.journalBitmapOffset, h.numJournalBits);
   // Blocks per chunk, 2048 with the default sizes. The division is exact because HeaderFits
   // requires the chunk to be a multiple of the block.
   uint64_t K = h.journalCoverage / h.blockSize;
   bool changed = false;
   DigestLibError err = DIGESTLIB_SUCCESS;
   bool stop = false;
   // Works through the journal at most 512 sectors at a time, which is 2097152 chunks, so memory
   // use does not grow with the disk. piece counts sectors from the start of the journal bitmap.
   for (uint64_t piece = 0; piece < h.journalBitmapDiskSize && !stop && err == 0;) {
      uint64_t n = std::min<uint64_t>(512, h.journalBitmapDiskSize - piece);
      BitVector *bits = BitVector_Alloc(n * 4096);
      if (bits == nullptr) {
         return DIGESTLIB_ERR_MEM;
      }
      if (DISKLIB_FAILED(AreaIO(f, true, h.journalBitmapOffset + piece, n, bits))) {
         DIGESTLOG(DIGESTLIB_LOG_ERROR,
                   "%s: could not read journal bitmap for disk at offset %lx.\n", fn,
                   (unsigned long)(h.journalBitmapOffset + piece));
         BitVector_Free(bits);
         return DIGESTLIB_ERR_IO;
      }
      uint64_t firstChunk = piece * 4096;
      if (merge && f->dataDisk != nullptr) {
         // Chunks of this piece that really exist. The comparison keeps the unsigned subtraction
         // from wrapping when the whole piece is padding, and zero then skips the query.
         uint64_t want = std::min<uint64_t>(n * 4096, h.numJournalBits > firstChunk
                                                          ? h.numJournalBits - firstChunk
                                                          : 0);
         BitVector *alloc = nullptr;
         uint64_t numChunks = want;
         DiskLibError e = want == 0 ? (DiskLibError)DISKLIBERR_SUCCESS
                                    : DiskLib_GetAllocatedSectorChunksInRange(
                                         f->dataDisk, 0, 1, h.journalCoverage / kSector,
                                         h.startSector + firstChunk * (h.journalCoverage / kSector),
                                         0, nullptr, nullptr, &numChunks, &alloc);
         if (DISKLIB_FAILED(e)) {
            DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: could not retrieve allocation bitmap: %s (%d).\n",
                      fn, DiskLib_Err2String(e), (int)e);
            BitVector_Free(bits);
            return DIGESTLIB_ERR_DISKLIB;
         }
         DIGESTLOG(DIGESTLIB_LOG_INFO,
                   "%s: Merging journal extent at offset %lx with parent disk at offset %lx\n",
                   fn, (unsigned long)piece, (unsigned long)firstChunk);
         // The allocation vector belongs to this function and is freed here. Its bits are relative
         // to firstChunk, as are those of the journal piece, so the same index serves both; the
         // bounds keep the loop inside each vector.
         if (alloc != nullptr) {
            for (uint64_t i = 0; i < numChunks && i < alloc->numBits && i < n * 4096; i++) {
               if (BitVector_Test(alloc, i)) {
                  BitVector_SetRange(bits, i, 1, true);
               }
            }
            BitVector_Free(alloc);
         }
      }
      bool pieceRun = false;
      uint64_t at = 0, len = 0;
      // Walks the runs of set bits, so neighbouring chunks are reconciled in one call. at is
      // relative to the piece, f0 is the chunk number on the disk.
      while (BitVector_NextExtent(bits, at, true, &at, &len) && len > 0) {
         uint64_t f0 = firstChunk + at;
         // Bits from numJournalBits on are padding and name no chunk, so the first run that starts
         // there ends the whole scan. A run that starts before the limit and crosses it is cut by
         // ReconcileHashBitmap.
         if (f0 >= h.numJournalBits) {
            stop = true;
            break;
         }
         // Cleared in memory only; the mark on disk remains until the whole piece has been
         // reconciled.
         BitVector_SetRange(bits, at, len, false);
         // With 2048 blocks per chunk, a run of 2 chunks from chunk 3 clears 4096 hash bits from
         // block 6144.
         err = ReconcileHashBitmap(f, f0 * K, len * K);
         if (err != DIGESTLIB_SUCCESS) {
            DIGESTLOG(DIGESTLIB_LOG_ERROR,
                      "%s: hash bitmap reconcile error at journal offset %lx.\n", fn,
                      (unsigned long)f0);
            break;
         }
         pieceRun = true;
         at += len;
      }
      // The journal piece is written back only after the hash bits of its runs are cleared. If
      // work stops earlier, the marks are still on disk and the next pass repeats the clearing,
      // which does no harm. Written the other way round, a stop could lose the marks and keep
      // stale hashes.
      if (err == DIGESTLIB_SUCCESS && pieceRun) {
         if (DISKLIB_FAILED(AreaIO(f, false, h.journalBitmapOffset + piece, n, bits))) {
            DIGESTLOG(DIGESTLIB_LOG_ERROR,
                      "%s: could not write journal bitmap for disk at offset %lx.\n", fn,
                      (unsigned long)(h.journalBitmapOffset + piece));
            err = DIGESTLIB_ERR_IO;
         }
         changed = true;
      }
      BitVector_Free(bits);
      piece += n;
   }
   // Marks the header valid only when some chunk was processed. With an empty journal the valid
   // byte stays as it was, and OpenInt reads it back to decide whether to make the header anew.
   if (err == DIGESTLIB_SUCCESS && changed) {
      err = WriteHeader(f, 1, fn);
   }
   if (err == DIGESTLIB_SUCCESS && changed) {
      /* The copies in memory no longer hold: load them again on use. */
      BitVector_Free(f->journalBitmap);
      BitVector_Free(f->hashBitmap);
      f->journalBitmap = f->hashBitmap = nullptr;
   }
   DIGESTLOG(DIGESTLIB_LOG_INFO, "%s: Completed processing digestName=%s (0x%x).\n", fn, f->path,
             err);
   return err;
}

// Reads the header back from disk and remembers in validAtSync whether it was valid, for
// DigestLib_FileResumeSync. The image replaces the in-memory header only with the right magic and
// a non-zero valid byte; otherwise the old one stays and the call still succeeds.
DigestLibError Sync(DigestLibFile *f)
{
   static const char fn[] = "DigestLibFileSync";
   DigestHeader *image = static_cast<DigestHeader *>(AlignedAlloc(sizeof(DigestHeader)));
   DiskLibError e = ReadDigest(f, 0, kHeaderSectors, image);
   if (DISKLIB_FAILED(e)) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: read of digest header failed: %s (%d).\n", fn,
                DiskLib_Err2String(e), (int)e);
      free(image);
      return DIGESTLIB_ERR_IO;
   }
   f->validAtSync = image->valid != 0;
   if (image->magic == DIGESTLIB_MAGIC && image->valid != 0) {
      memcpy(&f->header, image, sizeof *image);
   }
   free(image);
   return DIGESTLIB_SUCCESS;
}

/* A new child digest reads its header through to its parent's. */
DigestLibError InitHeaderFromParent(DigestLibFile *f, uint32_t contentID, bool processJournal)
{
   static const char fn[] = "DigestLibFileInitHeaderFromParent";
   DiskLibError re = ReadDigest(f, 0, kHeaderSectors, &f->header);
   if (DISKLIB_FAILED(re)) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: read of digest header failed: %s (%d).\n", fn,
                DiskLib_Err2String(re), (int)re);
      return DIGESTLIB_ERR_IO;
   }
   if (f->header.magic != DIGESTLIB_MAGIC) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: corrupted header 0x%x.\n", fn, f->header.magic);
      return DIGESTLIB_ERR_IO;
   }
   // Changed in memory only. The callers write the header themselves, because ProcessJournal does
   // so only if it found marks.
   f->header.contentID = contentID;
   // The inherited copy of sector 0 belongs to the parent's data, so a version 1 header gets this
   // data disk's own sector.
   if (f->header.version == 1 && f->dataDisk != nullptr) {
      uint8_t *sector = static_cast<uint8_t *>(AlignedAlloc(kSector));
      DiskLibError e = DiskLib_Read(f->dataDisk, 0, 1, sector, nullptr, nullptr);
      if (DISKLIB_SUCCEEDED(e)) {
         memcpy(f->header.sector0Copy, sector, kSector);
         f->header.hasSector0 = 1;
      }
      free(sector);
      if (DISKLIB_FAILED(e)) {
         return DIGESTLIB_ERR_IO;
      }
   }
   if (processJournal) {
      DigestLibError err = ProcessJournal(f, false);
      if (err != DIGESTLIB_SUCCESS) {
         DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: could not process journal.\n", fn);
         return err;
      }
   }
   return DIGESTLIB_SUCCESS;
}

/*
 * A child digest whose data disk moved on is made again as a new child of
 * its parent digest: it starts from the parent's hashes, and every chunk the
 * data disk's top link holds loses them (journal processing with merge).
 */
DigestLibError InitHeaderUnlinkAndRFP(DigestLibFile *f, uint32_t dataCID)
{
   static const char fn[] = "DigestLibFileInitHeaderUnlinkAndRFP";
   DIGESTLOG(DIGESTLIB_LOG_INFO, "%s: using fileName '%s' parent '%s'\n", fn, f->path,
             f->parentPath);
   std::string parent = f->parentPath;
   DiskLibError e = DiskLib_Close(f->digestDisk);
   // Cleared at once: DigestLib_FileOpen closes any handle still set after a failure, and this one
   // must not be closed twice.
   f->digestDisk = nullptr;
   if (DISKLIB_FAILED(e)) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: close failed: %s (%d).\n", fn, DiskLib_Err2String(e),
                (int)e);
      return DIGESTLIB_ERR_DISKLIB;
   }
   // The new child is created under the same path, so the old file has to be closed and removed
   // first.
   e = DiskLib_Unlink(f->path, nullptr);
   if (DISKLIB_FAILED(e)) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: unlink failed: %s (%d).\n", fn, DiskLib_Err2String(e),
                (int)e);
      return DIGESTLIB_ERR_DISKLIB;
   }
   // The parent is only read while the child is created from it, so it is opened read-only
   // whatever the child's flags are.
   uint32_t parentFlags = (f->flags | DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK) &
                          ~(DISKLIB_OPEN_NOFILTERS | DISKLIB_OPEN_INFOONLY);
   DiskHandle p = nullptr;
   e = DiskLib_Open(parent.c_str(), parentFlags, f->keyRing, &p);
   if (DISKLIB_FAILED(e)) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: open of '%s' failed: %s (%d).\n", fn, parent.c_str(),
                DiskLib_Err2String(e), (int)e);
      return DIGESTLIB_ERR_DISKLIB;
   }
   DiskLibCreateParam cp;
   memset(&cp, 0, sizeof cp);
   e = DiskLib_CreateCreateParam(p, f->path, &cp);
   if (DISKLIB_FAILED(e)) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: could not create child param: %s (%d).\n", fn,
                DiskLib_Err2String(e), (int)e);
   } else {
      /* A digest's own child carries no digest of its own. */
      cp.createFlags |= DISKLIB_CREATEFLAG_NO_DIGEST;
      e = DiskLib_CreateChild(p, &cp, nullptr, nullptr);
      DiskLib_FreeCreateParam(&cp);
      if (DISKLIB_FAILED(e)) {
         DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: could not create child disk: %s (%d).\n", fn,
                   DiskLib_Err2String(e), (int)e);
      }
   }
   // The parent is closed whether or not the child was made; e still holds the outcome of the
   // creation and is tested next.
   DiskLib_Close(p);
   if (DISKLIB_FAILED(e)) {
      return DIGESTLIB_ERR_DISKLIB;
   }
   uint32_t flags = (f->flags | DISKLIB_OPEN_LOCK | DISKLIB_OPEN_KEEP_CID) &
                    ~(DISKLIB_OPEN_NOFILTERS | DISKLIB_OPEN_INFOONLY);
   DiskLibInfo *info = nullptr;
   e = DiskLib_OpenWithInfo(f->path, flags, f->keyRing, &f->digestDisk, &info);
   if (DISKLIB_FAILED(e)) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: open of '%s' failed: %s (%d).\n", fn, f->path,
                DiskLib_Err2String(e), (int)e);
      f->digestDisk = nullptr;
      return DIGESTLIB_ERR_DISKLIB;
   }
   // The new child replaces the old digest disk, and HeaderFits measures against this capacity
   // during the journal pass below.
   f->digestCapacity = info->capacity;
   DiskLib_FreeInfo(info);
   // OpenDigestDisk refuses a digest disk without its isDigest entry, so the new child is marked
   // before it is used.
   e = DiskLibSetDigestDDBEntry(f->digestDisk);
   if (DISKLIB_FAILED(e)) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: failed to set digest DDB entry: %s\n", fn,
                DiskLib_Err2String(e));
      return DIGESTLIB_ERR_DISKLIB;
   }
   // These vectors were loaded from the file just removed.
   BitVector_Free(f->hashBitmap);
   BitVector_Free(f->journalBitmap);
   f->hashBitmap = f->journalBitmap = nullptr;
   // Journal processing is switched off here because the next step runs it with merge, which
   // handles inherited marks and newly allocated chunks in one pass.
   DigestLibError err = InitHeaderFromParent(f, dataCID, false);
   if (err == DIGESTLIB_SUCCESS) {
      err = ProcessJournal(f, true);
   }
   if (err == DIGESTLIB_SUCCESS && !ReadOnly(f)) {
      // Needed even after a successful journal pass, which leaves the header unwritten if it found
      // nothing; the new content ID would then exist in memory only.
      err = WriteHeader(f, 1, fn);
   }
   DIGESTLOG(DIGESTLIB_LOG_INFO, "%s: Completed processing fileName=%s (0x%x).\n", fn, f->path,
             err);
   return err == DIGESTLIB_SUCCESS ? err : DIGESTLIB_ERR_DISKLIB;
}

/* Opens the digest disk (new record) or learns its parent (re-open). */
DigestLibError OpenDigestDisk(DigestLibFile *f, const DiskLibOpenParams *given)
{
   static const char fn[] = "DigestLibFileOpenInt";
   // Works on a copy so that the caller's parameters keep their own path and flags.
   DiskLibOpenParams p = *given;
   p.path = f->path;
   p.openFlags = (given->openFlags | DISKLIB_OPEN_KEEP_CID) &
                 ~(DISKLIB_OPEN_NOFILTERS | DISKLIB_OPEN_INFOONLY);
   DiskLibInfo *info = nullptr;
   DiskLibError e = DiskLib_OpenWithParams(&p, &f->digestDisk, &info);
   if (DISKLIB_FAILED(e)) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: could not open digest disk '%s': %s (%d).\n", fn,
                f->path, DiskLib_Err2String(e), (int)e);
      f->digestDisk = nullptr;
      return DIGESTLIB_ERR_FAILED;
   }
   char *flag = nullptr;
   e = DiskLib_DBGet(f->digestDisk, "isDigest", &flag);
   // A disk that opens but is not marked as a digest is refused, so that its sectors are not taken
   // for a header. The comparison ignores case.
   if (DISKLIB_FAILED(e) || flag == nullptr || strcasecmp(flag, "true") != 0) {
      if (DISKLIB_FAILED(e) || flag == nullptr) {
         DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: DDB_DIGEST_FLAG is likely not set.\n", fn);
      } else {
         DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: DDB_DIGEST_FLAG is not set to TRUE.\n", fn);
      }
      free(flag);
      DiskLib_FreeInfo(info);
      DiskLib_Close(f->digestDisk);
      f->digestDisk = nullptr;
      return DIGESTLIB_ERR_FAILED;
   }
   free(flag);
   f->digestCapacity = info->capacity;
   f->hasParent = info->numLinks > 1;
   free(f->parentPath);
   f->parentPath = nullptr;
   if (f->hasParent && info->linkNames != nullptr && info->linkNames[1] != nullptr) {
      // Copied because info, which owns the link names, is freed just below.
      // InitHeaderUnlinkAndRFP later opens the parent by this path.
      f->parentPath = strdup(info->linkNames[1]);
   }
   DiskLib_FreeInfo(info);
   return DIGESTLIB_SUCCESS;
}

/* Open from step 2 on, on a record that holds its path and flags. */
DigestLibError OpenInt(DigestLibFile *f, const DiskLibOpenParams *params, bool reopen)
{
   static const char fn[] = "DigestLibFileOpenInt";
   uint64_t start = NowUS();
   uint32_t flags = params->openFlags;
   // With both flags set only the digest disk is opened. DigestLib_InitAsMultiWriter later clears
   // DISKLIB_OPEN_NOFILTERS and runs this function again to load the header.
   bool contextOnly = (flags & DISKLIB_OPEN_NOFILTERS) && (flags & DISKLIB_OPEN_MULTIWRITER);
   bool headerless = contextOnly || (flags & DISKLIB_OPEN_NOIO);
   // A re-open keeps the handle it already has and goes on to the header; without one the disk is
   // opened as for a new record.
   if (!reopen || f->digestDisk == nullptr) {
      DigestLibError err = OpenDigestDisk(f, params);
      if (err != DIGESTLIB_SUCCESS) {
         return err;
      }
   }
   if (headerless) {
      return DIGESTLIB_SUCCESS;
   }
   DiskLibError e = ReadDigest(f, 0, kHeaderSectors, &f->header);
   if (DISKLIB_FAILED(e)) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: could not read digest header for disk '%s': %s (%d).\n",
                fn, f->path, DiskLib_Err2String(e), (int)e);
      return DIGESTLIB_ERR_FAILED;
   }
   DiskLibInfo *dataInfo = nullptr;
   e = DiskLib_GetInfo(f->dataDisk, &dataInfo);
   if (DISKLIB_FAILED(e)) {
      return DIGESTLIB_ERR_FAILED;
   }
   // The data disk as it is now. Its capacity and content ID are what the digest header has to
   // match.
   uint64_t dataCapacity = dataInfo->capacity;
   uint32_t dataCID = dataInfo->contentId;
   DiskLib_FreeInfo(dataInfo);
   DigestHeader &h = f->header;
   bool magicOk = h.magic == DIGESTLIB_MAGIC;
   if (!magicOk) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: invalid magic 0x%x.\n", fn, h.magic);
   }
   /*
    * A header that claims to cover another capacity than the data disk's, or
    * whose areas do not fit the digest disk, cannot describe these hashes;
    * its journal is not processed (its sizes would divide, loop and read by
    * the file's word), and reading its bitmaps would go past the digest disk.
    */
   auto fits = [&]() {
      // Adds to HeaderFits that the header covers this data disk and that the hash area itself
      // fits. For 262144 blocks of 20 bytes from sector 128, the hashes need 10240 sectors, so the
      // digest disk must have at least 10368.
      return HeaderFits(h, f->digestCapacity) &&
             h.capacity == (uint32_t)(dataCapacity - h.startSector) &&
             h.hashOffset + CeilDiv((uint64_t)h.numBlocks * h.hashSize, kSector) <=
                f->digestCapacity;
   };
   auto refuse = [&]() {
      DIGESTLOG(DIGESTLIB_LOG_ERROR,
                "%s: digest of '%s' covers %u sectors in a digest disk of %lu sectors, "
                "the data disk has %lu.\n",
                fn, f->path, h.capacity, (unsigned long)f->digestCapacity,
                (unsigned long)dataCapacity);
      return DIGESTLIB_ERR_INVALID;
   };
   bool reinit = true;
   // Four outcomes follow: a content ID mismatch or a wrong magic leads to re-initialisation, a
   // layout that does not fit is refused if marked valid and made anew if not, and a fitting one
   // has its journal processed. The header is kept only if it reads back as valid after that.
   if (h.valid == 1 || h.journalCoverage != 0) {
      // A different content ID means that the data changed without this digest following it, so
      // its hashes no longer describe the disk.
      if (h.contentID != dataCID) {
         DIGESTLOG(DIGESTLIB_LOG_WARNING, "%s: CID mismatch -> disk=0x%x, header=0x%x.\n", fn,
                   dataCID, h.contentID);
      } else if (magicOk && !fits()) {
         /* A header that says it is valid is refused as before; one that
          * does not is made anew. */
         if (h.valid == 1) {
            return refuse();
         }
         DIGESTLOG(DIGESTLIB_LOG_WARNING, "%s: header not valid.\n", fn);
      } else if (magicOk) {
         DigestLibError err = ProcessJournal(f, false);
         if (err != DIGESTLIB_SUCCESS) {
            DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: could not process journal for disk '%s'.\n", fn,
                      f->path);
            return DIGESTLIB_ERR_FAILED;
         }
         DiskLib_Sync(f->digestDisk, nullptr, nullptr);
         // h refers to f->header, so this read also refreshes what h and the fits check see.
         e = ReadDigest(f, 0, kHeaderSectors, &f->header);
         if (DISKLIB_FAILED(e)) {
            DIGESTLOG(DIGESTLIB_LOG_ERROR,
                      "%s: could not read digest header for disk after processing the journal "
                      "'%s': %s (%d).\n",
                      fn, f->path, DiskLib_Err2String(e), (int)e);
            return DIGESTLIB_ERR_FAILED;
         }
         if (h.valid == 1) {
            reinit = false;
         } else {
            DIGESTLOG(DIGESTLIB_LOG_WARNING,
                      "%s: Header not valid after processing journal, reinitializing.\n", fn);
         }
      }
   } else {
      DIGESTLOG(DIGESTLIB_LOG_WARNING, "%s: header not valid.\n", fn);
      if (h.contentID != dataCID) {
         DIGESTLOG(DIGESTLIB_LOG_WARNING, "%s: CID mismatch -> disk=0x%x, header=0x%x.\n", fn,
                   dataCID, h.contentID);
      }
   }
   /* Journal processing rewrote only the valid byte; the header read back
    * is still the one checked above. */
   if (!reinit && !fits()) {
      return refuse();
   }
   // Re-initialisation is skipped for a read-only digest and when bit 0x2 is set in openOptions.
   // The open then still succeeds, with the header left as it was read.
   if (reinit) {
      if (ReadOnly(f)) {
         DIGESTLOG(DIGESTLIB_LOG_WARNING,
                   "%s: Digest opened read-only, skipping digest header re-init 0x%x on '%s'.\n",
                   fn, h.contentID, f->path);
      } else if (params->openOptions & 0x2) {
         DIGESTLOG(DIGESTLIB_LOG_WARNING,
                   "%s: Digest opened with no cid updated, skipping digest header re-init on "
                   "'%s'.\n",
                   fn, f->path);
      } else {
         uint64_t digestNeed = 0;
         DigestCreateParams dp;
         // InitHeader is called below with null parameters and falls back to the same defaults, so
         // the size tested here is the one it will need.
         DigestLib_InitCreateParams(&dp);
         DigestLib_FileGetCreateSize(dataCapacity, &dp, nullptr, &digestNeed);
         if (dataCapacity > DIGESTLIB_MAX_CAPACITY || digestNeed > f->digestCapacity) {
            DIGESTLOG(DIGESTLIB_LOG_ERROR,
                      "%s: digest disk '%s' of %lu sectors cannot hold the digest of %lu "
                      "sectors.\n",
                      fn, f->path, (unsigned long)f->digestCapacity,
                      (unsigned long)dataCapacity);
            return DIGESTLIB_ERR_INVALID;
         }
         // A digest with a known parent is made again as a child, so it can go on using the
         // parent's hashes for chunks that did not change. Without a parent it starts empty.
         DigestLibError err =
            f->hasParent && f->parentPath != nullptr
               ? InitHeaderUnlinkAndRFP(f, dataCID)
               : InitHeader(f, nullptr, nullptr, dataCapacity, dataCID, true);
         if (err != DIGESTLIB_SUCCESS) {
            DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: could not init digest header: %s (%d).\n", fn,
                      DigestLib_Err2String(err), (int)err);
            return DIGESTLIB_ERR_FAILED;
         }
         DiskLib_Sync(f->digestDisk, nullptr, nullptr);
      }
   }
   uint64_t latency = NowUS() - start;
   gOpenCount++;
   gOpenTotalUS += latency;
   DIGESTLOG(DIGESTLIB_LOG_INFO, "%s: opened '%s' with handle %p (latencyUS %lx).\n", fn, f->path,
             (void *)f, (unsigned long)latency);
   return DIGESTLIB_SUCCESS;
}

}  // namespace

extern "C" {

// One journal bit covers 8 MiB and one hash covers 4 KiB. The hash algorithm follows the default
// version: below 3 it is SHA-1, from 3 on SHA-256.
void DigestLib_InitCreateParams(DigestCreateParams *p)
{
   memset(p, 0, sizeof *p);
   p->journalCoverage = 0x800000;
   p->blockSize = 0x1000;
   p->hashAlgorithm = DigestLib_GetDefaultVersion() < 3 ? DIGESTLIB_HASH_SHA1 : DIGESTLIB_HASH_SHA256;
}

/* The feature switch DigestCacheV3 reads as off on this system. */
uint8_t DigestLib_GetDefaultVersion(void) { return 1; }

// The alignment sets the rounding unit for the bitmap areas in ComputeLayout: 512 bytes means
// single sectors, 4096 means groups of 8.
void DigestLib_DefaultConfig(DigestFormatParams *format)
{
   format->version = DigestLib_GetDefaultVersion();
   format->alignment = format->version >= 3 ? 4096 : 512;
}

DigestLibError DigestLib_FileGetCreateSize(uint64_t capacity, const DigestCreateParams *params,
                                           const DigestFormatParams *format, uint64_t *size)
{
   static const char fn[] = "DigestLib_FileGetCreateSize";
   if (params == nullptr) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: could not get config options.\n", fn);
      return DIGESTLIB_ERR_UNKNOWN;
   }
   DigestFormatParams fmt;
   if (format != nullptr) {
      fmt = *format;
   } else {
      DigestLib_DefaultConfig(&fmt);
   }
   // Comes before the divisions below, which need non-zero sizes. A missing params gives
   // DIGESTLIB_ERR_UNKNOWN above, other bad input DIGESTLIB_ERR_INVALID.
   if (size == nullptr || !ValidParams(*params, fmt)) {
      return DIGESTLIB_ERR_INVALID;
   }
   uint64_t S = params->blockSize / kSector, C = params->journalCoverage / kSector;
   // Blocks and chunks, rounded up. With defaults and 2097152 sectors they are 262144 and 128, so
   // the version 1 base is 64 + 2 + 8 = 74, rounded to 128, and the hashes take 10240. One percent
   // more makes 10471, and rounding up to a multiple of 2048 gives 12288 sectors.
   uint64_t N = CeilDiv(capacity, S), J = CeilDiv(capacity, C);
   uint64_t base, hashes;
   if (fmt.version <= 2) {
      base = CeilTo(CeilDiv(N, 4096) + 2 * CeilDiv(J, 4096) + 8, 128);
      uint64_t r = params->dualHash ? 52 : (params->hashAlgorithm == 1 ? 20 : 32);
      hashes = CeilDiv(N * r, kSector);
   } else {
      // Uses the same largest coverage as ComputeLayout, so the base does not depend on capacity.
      // With the default block and chunk sizes a is 24 and b is 32792, which rounds to 32896, the
      // hashOffset that ComputeLayout gives.
      uint64_t maxChunks = (kMaxChunksV3Coverage + C) / C;
      uint64_t maxBlocks = (kMaxChunksV3Coverage + S) / S;
      uint64_t a = CeilTo(8 + (maxChunks + 7) / 4096, 8);
      uint64_t b = CeilTo(a + (maxBlocks + 7) / 4096, 8);
      base = CeilTo(b, 128);
      hashes = CeilDiv(N * 32, kSector);
      uint64_t sum = CeilTo(base + hashes, 8);
      hashes = sum - base;
   }
   *size = CeilTo((base + hashes) * 101 / 100, 2048);
   return DIGESTLIB_SUCCESS;
}

// Size of a digest for another capacity with this digest's own settings. Returns 0 for a null
// record and also while no header has been loaded, since a zero block size fails ValidParams.
uint64_t DigestLib_GetCreateSize(const DigestLibFile *f, uint64_t capacity)
{
   if (f == nullptr) {
      return 0;
   }
   DigestCreateParams p = {};
   p.journalCoverage = f->header.journalCoverage;
   p.blockSize = f->header.blockSize;
   p.hashAlgorithm = f->header.hashAlgorithm;
   p.dualHash = f->header.dualHash;
   DigestFormatParams fmt = {f->header.version, f->header.alignment};
   uint64_t size = 0;
   return DigestLib_FileGetCreateSize(capacity, &p, &fmt, &size) == 0 ? size : 0;
}

// Changes the caller's params: hashAlgorithm is left set to SHA-1 after the call. Returns 0 on
// null or invalid parameters.
uint64_t DigestLib_GetCreateSizeV1(uint64_t capacity, DigestCreateParams *params)
{
   if (params == nullptr) {
      return 0;
   }
   params->hashAlgorithm = DIGESTLIB_HASH_SHA1;
   DigestFormatParams fmt = {1, 512};
   uint64_t size = 0;
   return DigestLib_FileGetCreateSize(capacity, params, &fmt, &size) == 0 ? size : 0;
}

// Passing null as format selects the default version and alignment. Any error, including null
// params, shows up as 0.
uint64_t DigestLib_GetCreateSizeDefault(uint64_t capacity, const DigestCreateParams *params)
{
   uint64_t size = 0;
   return DigestLib_FileGetCreateSize(capacity, params, nullptr, &size) == 0 ? size : 0;
}

// Opens an existing digest disk and gives it a header: a fresh one with cleared bitmaps if
// initialise is set, otherwise the one read through from its parent digest. On success the record
// owns the digest handle until DigestLib_FileClose; dataDisk stays the caller's. On failure the
// digest disk is closed and out holds null.
DigestLibError DigestLib_FileInit(const char *path, const DigestCreateParams *params,
                                  const DigestFormatParams *format, uint64_t capacity,
                                  bool initialise, uint32_t contentID, DiskHandle dataDisk,
                                  DigestLibFile **out)
{
   static const char fn[] = "DigestLib_FileInit";
   if (out != nullptr) {
      *out = nullptr;
   }
   if (path == nullptr || out == nullptr) {
      return DIGESTLIB_ERR_INVALID;
   }
   if (capacity > DIGESTLIB_MAX_CAPACITY) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: disk of %lu sectors is too large.\n", fn,
                (unsigned long)capacity);
      return DIGESTLIB_ERR_TOOLARGE;
   }
   const uint32_t flags = DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_KEEP_CID;
   DiskHandle digest = nullptr;
   DiskLibError e = DiskLib_Open(path, flags, nullptr, &digest);
   if (DISKLIB_FAILED(e)) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: could not open digest disk '%s': %s (%d).\n", fn, path,
                DiskLib_Err2String(e), (int)e);
      return DIGESTLIB_ERR_DISKLIB;
   }
   DigestLibFile *f = NewFile();
   f->flags = f->openFlags = flags;
   f->dataDisk = dataDisk;
   f->digestDisk = digest;
   f->path = strdup(path);
   DiskLibInfo *info = nullptr;
   e = DiskLib_GetInfo(digest, &info);
   if (DISKLIB_FAILED(e)) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: could not get info: %s (%d).\n", fn,
                DiskLib_Err2String(e), (int)e);
      DiskLib_Close(digest);
      FreeFile(f);
      return DIGESTLIB_ERR_DISKLIB;
   }
   f->digestCapacity = info->capacity;
   f->hasParent = info->numLinks > 1;
   DiskLib_FreeInfo(info);
   DigestLibError err;
   if (initialise) {
      // The space is compared before InitHeader writes anything, so a digest disk that is too
      // small is left unchanged.
      uint64_t need = 0;
      DigestCreateParams p;
      if (params != nullptr) {
         p = *params;
      } else {
         DigestLib_InitCreateParams(&p);
      }
      err = DigestLib_FileGetCreateSize(capacity, &p, format, &need);
      if (err == DIGESTLIB_SUCCESS && need > f->digestCapacity) {
         DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: digest disk of %lu sectors, %lu needed.\n", fn,
                   (unsigned long)f->digestCapacity, (unsigned long)need);
         err = DIGESTLIB_ERR_INVALID;
      }
      if (err == DIGESTLIB_SUCCESS) {
         err = InitHeader(f, &p, format, capacity, contentID, true);
      }
   } else {
      // The inherited header gets the new content ID in memory and the inherited journal marks are
      // processed; the write that follows puts that ID on the child's own disk.
      err = InitHeaderFromParent(f, contentID, true);
      if (err == DIGESTLIB_SUCCESS) {
         err = WriteHeader(f, 1, fn);
      }
   }
   if (err != DIGESTLIB_SUCCESS) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: could not initialize header: %s (%d).\n", fn,
                DigestLib_Err2String(err), (int)err);
      // FreeFile does not close the disk, so the handle is closed here first.
      DiskLib_Close(digest);
      FreeFile(f);
      return err;
   }
   *out = f;
   return DIGESTLIB_SUCCESS;
}

// Opens the digest of dataDisk, which stays the caller's, and hands back a record for
// DigestLib_FileClose. Success does not imply a record: with DISKLIB_OPEN_NOFILTERS and without
// DISKLIB_OPEN_MULTIWRITER it returns success with out set to null, so callers must test out as
// well.
DigestLibError DigestLib_FileOpen(const DiskLibOpenParams *params, DiskHandle dataDisk,
                                  uint64_t arg1, uint64_t arg2, DigestLibFile **out)
{
   static const char fn[] = "DigestLibFileOpenInt";
   if (out != nullptr) {
      *out = nullptr;
   }
   if (params == nullptr || params->path == nullptr || out == nullptr) {
      return DIGESTLIB_ERR_INVALID;
   }
   DIGESTLOG(DIGESTLIB_LOG_INFO, "%s: opening '%s', open flags 0x%x\n", fn, params->path,
             params->openFlags);
   if ((params->openFlags & (DISKLIB_OPEN_NOFILTERS | DISKLIB_OPEN_MULTIWRITER)) ==
       DISKLIB_OPEN_NOFILTERS) {
      return DIGESTLIB_SUCCESS;
   }
   DigestLibFile *f = NewFile();
   f->path = strdup(params->path);
   // Two sets are kept: flags, with the content ID preserved, steers the library's own I/O, while
   // openFlags holds the caller's request, which DigestLib_FileClose consults.
   f->flags = params->openFlags | DISKLIB_OPEN_KEEP_CID;
   f->openFlags = params->openFlags;
   f->openOptions = params->openOptions;
   f->keyRing = params->keyRing;
   f->dataDisk = dataDisk;
   f->arg1 = arg1;
   f->arg2 = arg2;
   DigestLibError err = OpenInt(f, params, false);
   if (err != DIGESTLIB_SUCCESS) {
      // OpenInt can fail before the disk is open, after it, or with the handle already closed and
      // cleared, so only a handle that is still set is closed.
      if (f->digestDisk != nullptr) {
         DiskLib_Close(f->digestDisk);
      }
      FreeFile(f);
      return err;
   }
   *out = f;
   return DIGESTLIB_SUCCESS;
}

// Second half of an open that used DISKLIB_OPEN_NOFILTERS together with DISKLIB_OPEN_MULTIWRITER.
// Clearing the first flag makes OpenInt go on to the header and journal with the handle it already
// has. On failure the record is not freed; it stays with the caller.
DigestLibError DigestLib_InitAsMultiWriter(DiskHandle dataDisk, DigestLibFile *f,
                                           uint32_t openFlags)
{
   static const char fn[] = "DigestLib_InitAsMultiWriter";
   if (f == nullptr) {
      return DIGESTLIB_ERR_INVALID;
   }
   f->openFlags = openFlags;
   f->flags &= ~DISKLIB_OPEN_NOFILTERS;
   f->dataDisk = dataDisk;
   DIGESTLOG(DIGESTLIB_LOG_INFO, "%s: Init in multi-writer mode disk flags %x digest flags %x\n",
             fn, openFlags, f->flags);
   DiskLibOpenParams p = {};
   p.path = f->path;
   p.openFlags = f->flags;
   p.openOptions = f->openOptions;
   p.keyRing = f->keyRing;
   return OpenInt(f, &p, true);
}

// The first successful call reloads the header and sets syncSuppressed. From then on further
// calls, and the sync in DigestLib_FileClose, do nothing until DigestLib_FileResumeSync. A failed
// read leaves the flag clear, so the next call tries again.
DigestLibError DigestLib_FileSyncHeader(DigestLibFile *f)
{
   if (f == nullptr) {
      return DIGESTLIB_ERR_INVALID;
   }
   if ((f->flags & DISKLIB_OPEN_NOIO) || f->syncSuppressed) {
      return DIGESTLIB_SUCCESS;
   }
   DigestLibError err = Sync(f);
   if (err == DIGESTLIB_SUCCESS) {
      f->syncSuppressed = true;
   }
   return err;
}

// Counterpart of DigestLib_FileSyncHeader and meant to follow it: the header is written with the
// valid state found at that sync. In a new record validAtSync is false, so a call without an
// earlier sync would mark the header not valid. A write error is only logged.
void DigestLib_FileResumeSync(DigestLibFile *f)
{
   if (f == nullptr) {
      return;
   }
   f->syncSuppressed = false;
   WriteHeader(f, f->validAtSync ? 1 : 0, "DigestLib_FileResumeSync");
}

// Frees the record whatever happens, so f must not be used afterwards, even on an error. The first
// error is returned, and a failed sync does not keep the digest disk from being closed. Null
// counts as success.
DigestLibError DigestLib_FileClose(DigestLibFile *f)
{
   static const char fn[] = "DigestLib_FileClose";
   if (f == nullptr) {
      return DIGESTLIB_SUCCESS;
   }
   DigestLibError result = DIGESTLIB_SUCCESS;
   // No header is read if either flag set says the digest was opened without I/O, if filters were
   // left out, or while DigestLib_FileSyncHeader has suppressed syncing.
   if ((f->openFlags & (DISKLIB_OPEN_NOIO | DISKLIB_OPEN_NOFILTERS)) == 0 &&
       (f->flags & DISKLIB_OPEN_NOIO) == 0 && !f->syncSuppressed && f->digestDisk != nullptr) {
      result = Sync(f);
   }
   if (f->digestDisk != nullptr) {
      DiskLibError e = DiskLib_Close(f->digestDisk);
      if (DISKLIB_FAILED(e)) {
         DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: error closing the digest disk: %s (%d).\n", fn,
                   DiskLib_Err2String(e), (int)e);
         if (result == DIGESTLIB_SUCCESS) {
            result = DIGESTLIB_ERR_FAILED;
         }
      }
   }
   FreeFile(f);
   return result;
}

// Releases the record without syncing or closing the digest disk, unlike DigestLib_FileClose. The
// caller must already have closed that handle or hold it elsewhere.
void DigestLib_FileFree(DigestLibFile *f) { FreeFile(f); }

// Copies the parent digest's header and bitmaps, up to the start of its hashes, into the child
// digest, so that the child starts with the same valid hashes. The parent record is borrowed: its
// disk handle and content ID are put back on the way out.
DigestLibError DigestLib_FlushMetaDataToDisk(uint32_t contentID, DiskHandle child,
                                             DigestLibFile *parent, uint64_t capacity)
{
   static const char fn[] = "DigestLib_FlushMetaDataToDisk";
   if (child == nullptr || parent == nullptr) {
      return DIGESTLIB_ERR_INVALID;
   }
   // The parent is read only, so a handle opened here is read-only even when the parent record
   // itself is writable.
   uint32_t flags = (parent->flags & ~(DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY)) |
                    DISKLIB_OPEN_RDONLY;
   if (parent->flags & DISKLIB_OPEN_NOIO) {
      flags |= DISKLIB_OPEN_LOCK;
   }
   DiskHandle p = nullptr;
   /* A parent digest open for I/O is read through its own handle: a second
    * locked open of it would only meet our own lock. */
   bool own = parent->digestDisk != nullptr && (parent->flags & DISKLIB_OPEN_NOIO) == 0;
   DiskLibError e = own ? (DiskLibError)DISKLIBERR_SUCCESS
                        : DiskLib_Open(parent->path, flags, nullptr, &p);
   if (own) {
      p = parent->digestDisk;
   }
   if (DISKLIB_FAILED(e)) {
      // Bits 12 to 15 of the error code hold 4 for a lock failure, as in 0x4001. The parent cannot
      // be read then, so the child gets a fresh header with no valid hashes instead of failing the
      // call.
      if (((e >> 12) & 0xf) == 4) {
         DIGESTLOG(DIGESTLIB_LOG_WARNING, "%s: open (0x%x) failed with lock failure: %s (0x%x).\n",
                   fn, flags, DiskLib_Err2String(e), (unsigned)e);
         DigestLibFile *tmp = NewFile();
         // The temporary record borrows the caller's child handle. It has no data disk, so the
         // copy of sector 0 is switched off in the InitHeader call.
         tmp->digestDisk = child;
         tmp->flags = DISKLIB_OPEN_LOCK;
         DigestLibError err = InitHeader(tmp, nullptr, nullptr, capacity, contentID, false);
         tmp->digestDisk = nullptr;
         FreeFile(tmp);
         if (err != DIGESTLIB_SUCCESS) {
            DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: could not init digest header: %s (%d).\n", fn,
                      DigestLib_Err2String(err), (int)err);
            return DIGESTLIB_ERR_DISKLIB;
         }
         return DIGESTLIB_SUCCESS;
      }
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: open (0x%x) failed: %s (0x%x).\n", fn, flags,
                DiskLib_Err2String(e), (unsigned)e);
      return DIGESTLIB_ERR_DISKLIB;
   }
   uint32_t ownCID = parent->header.contentID;
   DiskHandle saved = parent->digestDisk;
   parent->digestDisk = p;
   DigestLibError err = DIGESTLIB_SUCCESS;
   DigestHeader ownHeader = parent->header;
   // Each return after the handle swap has to go through done. It puts the saved handle back; a
   // shared parent also gets its whole header back, while a handle opened here is closed.
   auto done = [&](DigestLibError r) {
      parent->digestDisk = saved;
      if (own) {
         parent->header = ownHeader;
      } else {
         DiskLib_Close(p);
      }
      parent->header.contentID = ownCID;
      return r;
   };
   e = ReadDigest(parent, 0, kHeaderSectors, &parent->header);
   if (DISKLIB_FAILED(e)) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: could not read digest header for disk '%s': %s (%d).\n",
                fn, parent->path, DiskLib_Err2String(e), (int)e);
      return done(DIGESTLIB_ERR_IO);
   }
   const DigestHeader &h = parent->header;
   if (h.magic != DIGESTLIB_MAGIC || h.hashOffset == 0 || h.valid != 1 ||
       !HeaderFits(h, parent->digestCapacity)) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR,
                "%s: digest header is corrupted (magic 0x%x, offset=%lu, valid 0x%x).\n", fn,
                h.magic, (unsigned long)h.hashOffset, h.valid);
      return done(DIGESTLIB_ERR_INVALID);
   }
   // The parent's hashes describe only the content named by its ID. With another ID the child
   // would take over hash bits for data that may differ.
   if (h.contentID != contentID) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR,
                "%s: digest header of parent digest has CID 0x%x new CID of child digest is "
                "0x%x, parent digest may be corrupt, failing meta-data update on child.\n",
                fn, h.contentID, contentID);
      return done(DIGESTLIB_ERR_INVALID);
   }
   uint32_t grain = 0;
   if (!DiskLib_DBGetUint(child, "grain", &grain) || grain == 0) {
      grain = 128;
   }
   // Rounded up to the child's grain so that whole grains are written, with 128 sectors assumed if
   // the child names none. A hashOffset of 128 with a grain of 1024 copies 1024 sectors, unless
   // the parent digest is smaller than that.
   uint64_t count = std::min<uint64_t>(parent->digestCapacity, CeilTo(h.hashOffset, grain));
   /* The bitmaps may be large: they are copied a piece at a time. */
   uint8_t *buf = static_cast<uint8_t *>(AlignedAlloc(std::min(count, kBitmapPiece) * kSector));
   for (uint64_t at = 0; at < count && err == DIGESTLIB_SUCCESS;) {
      uint64_t n = std::min(kBitmapPiece, count - at);
      e = ReadDigest(parent, at, n, buf);
      if (DISKLIB_FAILED(e)) {
         DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: read failed: %s (%d).\n", fn,
                   DiskLib_Err2String(e), (int)e);
         err = DIGESTLIB_ERR_IO;
         break;
      }
      // The header goes out as it was checked above, not as read a second time. HeaderFits puts
      // hashOffset beyond the 8 header sectors, so the first piece has room for it.
      if (at == 0) {
         memcpy(buf, &parent->header, sizeof(DigestHeader));
      }
      e = DiskLib_Write(child, at, n, buf, nullptr, nullptr);
      if (DISKLIB_FAILED(e)) {
         DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: write failed: %s (%d).\n", fn,
                   DiskLib_Err2String(e), (int)e);
         err = DIGESTLIB_ERR_IO;
      }
      at += n;
   }
   free(buf);
   return done(err);
}

// Rewrites the ID directly on a digest disk handle, without a record. A DigestLibFile open on the
// same digest keeps the old ID in memory and would put it back with its next header write. The
// valid byte is neither required nor changed.
DigestLibError DigestLib_UpdateContentID(DiskHandle digest, uint32_t contentID)
{
   static const char fn[] = "DigestLib_UpdateContentID";
   if (digest == nullptr) {
      return DIGESTLIB_ERR_INVALID;
   }
   DigestHeader *h = static_cast<DigestHeader *>(AlignedAlloc(sizeof(DigestHeader)));
   DiskLibError e = DiskLib_Read(digest, 0, kHeaderSectors, h, nullptr, nullptr);
   if (DISKLIB_FAILED(e)) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: could not read digest header for disk '%s': %s (%d).\n",
                fn, "", DiskLib_Err2String(e), (int)e);
      free(h);
      return DIGESTLIB_ERR_IO;
   }
   if (h->magic != DIGESTLIB_MAGIC || h->hashOffset == 0) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR,
                "%s: digest header is corrupted (magic 0x%x, offset=%lu, valid 0x%x).\n", fn,
                h->magic, (unsigned long)h->hashOffset, h->valid);
      free(h);
      return DIGESTLIB_ERR_INVALID;
   }
   uint32_t old = h->contentID;
   h->contentID = contentID;
   e = DiskLib_Write(digest, 0, kHeaderSectors, h, nullptr, nullptr);
   free(h);
   if (DISKLIB_FAILED(e)) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: Update CID from 0x%x to 0x%x failed: %s (%d).\n", fn,
                old, contentID, DiskLib_Err2String(e), (int)e);
      return DIGESTLIB_ERR_IO;
   }
   DIGESTLOG(DIGESTLIB_LOG_INFO, "%s: CID is set from 0x%x to 0x%x\n", fn, old, contentID);
   return DIGESTLIB_SUCCESS;
}

// The caller sees one error value for any failure; the disk library's own code goes to the log
// only.
DigestLibError DigestLib_FileUnlink(const char *path)
{
   static const char fn[] = "DigestLib_FileUnlink";
   DiskLibError e = DiskLib_Unlink(path, nullptr);
   if (DISKLIB_FAILED(e)) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: could not unlink digest disk '%s': %s (%d).\n", fn,
                path != nullptr ? path : "", DiskLib_Err2String(e), (int)e);
      return DIGESTLIB_ERR_DISKLIB;
   }
   return DIGESTLIB_SUCCESS;
}

// To be called before data sectors [first, first + count) are written, counted on the data disk.
// It marks the chunks they touch, so a later journal pass drops their hashes. Success is also
// returned when there is nothing to do: an empty range, a read-only digest, one without I/O, or
// one whose header was not loaded.
DigestLibError DigestLib_FileMarkJournal(DigestLibFile *f, uint64_t first, uint64_t count)
{
   static const char fn[] = "DigestLib_FileMarkJournal";
   if (f == nullptr || count == 0 || ReadOnly(f) || (f->flags & DISKLIB_OPEN_NOIO) ||
       f->header.magic != DIGESTLIB_MAGIC || f->header.journalCoverage == 0) {
      return DIGESTLIB_SUCCESS;
   }
   const DigestHeader &h = f->header;
   // The bitmaps are loaded on first use, and again after journal processing or a new header has
   // dropped them.
   if (f->journalBitmap == nullptr) {
      DigestLibError err = InitBitmaps(f, fn);
      if (err != DIGESTLIB_SUCCESS) {
         return err;
      }
   }
   uint64_t C = h.journalCoverage / kSector;
   uint64_t from = first > h.startSector ? first - h.startSector : 0;
   // The last sector, not the end, decides the last chunk. With 16384-sector chunks and
   // startSector 0, 10 sectors from 16380 end at 16389, so chunks 0 and 1 are marked.
   uint64_t lastChunk = std::min<uint64_t>((first + count - 1 - h.startSector) / C,
                                           (uint64_t)h.numJournalBits - 1);
   uint64_t firstChunk = from / C;
   // Must stay ahead of the loop: for a range that ends before startSector the subtraction above
   // has wrapped, and lastChunk means nothing.
   if (first + count <= h.startSector || firstChunk >= h.numJournalBits) {
      return DIGESTLIB_SUCCESS;
   }
   /* Set the new bits, then write each journal sector that changed before
    * the data goes out. */
   uint8_t *bytes = reinterpret_cast<uint8_t *>(f->journalBitmap->words);
   // UINT64_MAX stands for no changed bit. Chunks that were already marked do not move it, so
   // repeated writes to the same chunks return without any I/O.
   uint64_t firstDirty = UINT64_MAX, lastDirty = 0;
   for (uint64_t c = firstChunk; c <= lastChunk; c++) {
      if (!BitVector_Test(f->journalBitmap, c)) {
         BitVector_SetRange(f->journalBitmap, c, 1, true);
         firstDirty = std::min(firstDirty, c / 4096);
         lastDirty = c / 4096;
      }
   }
   if (firstDirty == UINT64_MAX) {
      return DIGESTLIB_SUCCESS;
   }
   // One write covers the sectors from the first to the last changed one: new marks for chunks
   // 4000 and 5000 give sectors 0 and 1, so n is 2.
   uint64_t n = lastDirty - firstDirty + 1;
   uint8_t *buf = static_cast<uint8_t *>(AlignedAlloc(n * kSector));
   // The vector's words need not be aligned for sector I/O, so they go through an aligned buffer.
   memcpy(buf, bytes + firstDirty * kSector, n * kSector);
   DiskLibError e = WriteDigest(f, h.journalBitmapOffset + firstDirty, n, buf);
   free(buf);
   /* The mark durable before the data it covers: a power loss that kept the
    * data and lost the mark would leave a stale hash that reads as valid. */
   if (DISKLIB_SUCCEEDED(e)) {
      e = DiskLib_Sync(f->digestDisk, nullptr, nullptr);
   }
   if (DISKLIB_FAILED(e)) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: could not write journal bitmap at offset %lx.\n", fn,
                (unsigned long)(h.journalBitmapOffset + firstDirty));
      return DIGESTLIB_ERR_IO;
   }
   // Lets DigestLib_FileAdoptContentID act: only a digest whose journal took part in the writes
   // may follow the data disk's new content ID.
   f->journalMarked = true;
   return DIGESTLIB_SUCCESS;
}

// Writing to the data disk can give it a new content ID. Copying that into the header keeps the
// next open from seeing a mismatch and making the header anew, which would lose the hashes of
// unchanged chunks too. It takes effect once per record, and only after a journal mark.
DigestLibError DigestLib_FileAdoptContentID(DigestLibFile *f)
{
   static const char fn[] = "DigestLib_FileAdoptContentID";
   if (f == nullptr || !f->journalMarked || f->cidAdopted || ReadOnly(f) ||
       f->dataDisk == nullptr || f->header.magic != DIGESTLIB_MAGIC) {
      return DIGESTLIB_SUCCESS;
   }
   uint32_t cid = 0;
   DiskLibError e = DiskLib_GetContentID(f->dataDisk, &cid);
   if (DISKLIB_FAILED(e)) {
      return DIGESTLIB_ERR_DISKLIB;
   }
   // Set before the comparison, so an unchanged ID is not looked up again on later calls. A failed
   // lookup returned above, and the next call tries again.
   f->cidAdopted = true;
   if (cid == f->header.contentID) {
      return DIGESTLIB_SUCCESS;
   }
   f->header.contentID = cid;
   // Passes the present valid byte through, since a new content ID says nothing about validity.
   return WriteHeader(f, f->header.valid, fn);
}

// Each entry of the definitions list becomes one case that joins the message ID and the text in a
// single literal. The strings are constants and must not be freed; codes outside the list get the
// unknown message.
const char *DigestLib_ErrToMsg(DigestLibError err)
{
   switch (err) {
#define DIGESTLIB_ERROR(code, id, text) \
   case code:                           \
      return "@&!*@*@(" id ")" text;
#include "disklib/digest/digestLibErrors.def"
   default:
      return "@&!*@*@(msg.digest.digest.unknown)Unknown digest error";
   }
}

const char *DigestLib_Err2String(DigestLibError err)
{
   return MsgList_StripId(DigestLib_ErrToMsg(err));
}

DiskHandle DigestLib_GetDiskHandle(const DigestLibFile *f)
{
   return f != nullptr ? f->digestDisk : nullptr;
}

// Swaps the borrowed data disk handle. Neither the old nor the new one is closed by the record.
void DigestLib_FileSetDataDisk(DigestLibFile *f, DiskHandle data)
{
   if (f != nullptr) {
      f->dataDisk = data;
   }
}

// The old digest handle is not closed; the caller must deal with it first. The new one will be
// closed by DigestLib_FileClose, and digestCapacity is not refreshed.
void DigestLib_SetDiskHandle(DigestLibFile *f, DiskHandle digest)
{
   if (f != nullptr) {
      f->digestDisk = digest;
   }
}

// Data sectors covered by one journal bit, 16384 for the default chunk of 0x800000 bytes. It is 0
// for a null record and while no header is loaded.
uint64_t DigestLib_GetChunkSectors(const DigestLibFile *f)
{
   return f != nullptr ? f->header.journalCoverage / kSector : 0;
}

uint32_t DigestLib_GetDigestType(const DigestLibFile *f)
{
   return f != nullptr ? f->digestType : 0;
}

// The magic test tells a loaded header from an empty one, so a record opened without reading its
// header gives DIGESTLIB_ERR_INVALID and leaves version untouched.
DigestLibError DigestLib_GetFormatVersion(const DigestLibFile *f, uint8_t *version)
{
   if (f == nullptr || version == nullptr || f->header.magic != DIGESTLIB_MAGIC) {
      return DIGESTLIB_ERR_INVALID;
   }
   *version = f->header.version;
   return DIGESTLIB_SUCCESS;
}

// Accepts any option and ignores it, so success does not mean that something changed.
DigestLibError DigestLib_SetOption(DigestLibFile *, uint8_t) { return DIGESTLIB_SUCCESS; }

// Points into the record, so it ends with DigestLib_FileClose or DigestLib_FileFree, and its
// contents change whenever the header is reloaded or updated. After an open that skipped the
// header it shows zeros.
const DigestHeader *DigestLib_GetHeader(const DigestLibFile *f)
{
   return f != nullptr ? &f->header : nullptr;
}

}  // extern "C"
