/*
 * Digest hashing, queries and growth on an open digest file.
 *
 * Hashing reads the data disk chunk by chunk (journalCoverage bytes), in
 * reads of at most 2048 sectors, hashes each block into its record and
 * writes the records of the chunk back over the hash area; the sectors a
 * chunk's records share with a neighbour are read first, so records of
 * other chunks are never lost.  The header's valid byte is 0 while records
 * are rewritten and 1 when the bitmaps and the records agree again.
 *
 * A chunk whose journal bit is set holds content the records do not
 * describe: its blocks are not handed out by the lookup and count as stale
 * for the recompute test; hashing a chunk clears its journal bit.
 */
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "digestlib/digestLibInt.h"
#include "disklib/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/diskLibUnlink.h"
#include "misc/bitvector.h"
#include "misc/util.h"

using namespace digestlib;

namespace {

// Hashes the blocks of a data disk into the records of a digest file, answers lookups and
// comparisons from those records, and grows the digest along with its disk. A link run takes a
// bitmap of chunks from the caller and a recompute builds its own; both go to ProcessBitmap, which
// marks the header invalid, has HashChunk store records through WriteRecords, flushes the bitmaps
// and marks the header valid. The hash and journal bitmaps in DigestLibFile are the shared state:
// they are loaded when first needed, changed in memory, and must reach the disk before the header
// says 1.
constexpr uint64_t kReadPiece = 2048;

// Rounds up so that a short tail is a chunk too: 1000 sectors at 256 a chunk give 4 chunks, the
// last with 232 sectors. Capacity counts sectors and journalCoverage bytes, hence the division by
// kSector.
uint64_t Chunks(const DigestHeader &h)
{
   return CeilDiv(h.capacity, h.journalCoverage / kSector);
}

// A missing bitmap or a chunk beyond its end reads as clear, so callers can ask without checking
// the range first.
bool JournalSet(const DigestLibFile *f, uint64_t chunk)
{
   return f->journalBitmap != nullptr && chunk < f->journalBitmap->numBits &&
          BitVector_Test(f->journalBitmap, chunk);
}

/* Reads sectors of the data disk in pieces of at most 2048 sectors. */
DiskLibError ReadData(DigestLibFile *f, uint64_t first, uint64_t count, uint8_t *buffer)
{
   for (uint64_t done = 0; done < count;) {
      // A request for 5000 sectors is read as 2048, 2048 and 904.
      uint64_t n = std::min(kReadPiece, count - done);
      // Sector numbers in this code count from startSector, which is added here to reach the
      // position on the data disk.
      DiskLibError e = DiskLib_Read(f->dataDisk, f->header.startSector + first + done, n,
                                    buffer + done * kSector, nullptr, nullptr);
      if (DISKLIB_FAILED(e)) {
         DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: failed to read: %s (%d).\n", "DigestLibAsyncReadCB",
                   DiskLib_Err2String(e), (int)e);
         // Pieces read before the failure stay in the buffer, so the caller must not use its
         // contents.
         return e;
      }
      done += n;
   }
   return DISKLIBERR_SUCCESS;
}

/*
 * Writes records [firstBlock, firstBlock + n) to the hash area: the byte
 * range is widened to whole sectors, which are read first so that the
 * records of neighbouring blocks stay as they are.
 */
DigestLibError WriteRecords(DigestLibFile *f, uint64_t firstBlock, uint64_t n,
                            const uint8_t *records, const char *fn)
{
   const DigestHeader &h = f->header;
   // With 512-byte sectors and 32-byte hashes, 10 records from block 20 cover bytes 640 to 960.
   // That lies within sector 1, so one sector is read, changed from its byte 128 on, and written
   // back.
   uint64_t startByte = firstBlock * h.hashSize, endByte = (firstBlock + n) * h.hashSize;
   uint64_t s0 = startByte / kSector, s1 = CeilDiv(endByte, kSector);
   // The sectors left behind the hash offset. A digest disk that ends before that offset gives 0
   // here instead of a wrapped, huge number.
   uint64_t limit = f->digestCapacity > h.hashOffset ? f->digestCapacity - h.hashOffset : 0;
   // Checked before any I/O, so a range that does not fit leaves the disk as it was.
   if (s1 > limit) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: hash records beyond the end of the digest disk.\n", fn);
      return DIGESTLIB_ERR_IO;
   }
   uint64_t count = s1 - s0;
   uint8_t *buf = static_cast<uint8_t *>(AlignedAlloc(count * kSector));
   // A range that starts and ends on sector boundaries replaces whole sectors and needs no read
   // first.
   bool partial = startByte % kSector != 0 || endByte % kSector != 0;
   DiskLibError e = DISKLIBERR_SUCCESS;
   if (partial) {
      e = ReadDigest(f, h.hashOffset + s0, count, buf);
   }
   // After a failed read the buffer does not hold the neighbours' records, and writing it would
   // destroy them.
   if (DISKLIB_SUCCEEDED(e)) {
      memcpy(buf + (startByte - s0 * kSector), records, endByte - startByte);
      e = WriteDigest(f, h.hashOffset + s0, count, buf);
   }
   free(buf);
   if (DISKLIB_FAILED(e)) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: write failed : %s (%d).\n", fn, DiskLib_Err2String(e),
                (int)e);
      return DIGESTLIB_ERR_IO;
   }
   return DIGESTLIB_SUCCESS;
}

// Computes the hash of an all-zero block once and keeps it in the file object. It is stored only
// on success, so a failed attempt is repeated by the next call.
DigestLibError ZeroHash(DigestLibFile *f)
{
   if (f->zeroHash != nullptr) {
      return DIGESTLIB_SUCCESS;
   }
   uint8_t *zeros = static_cast<uint8_t *>(AlignedAlloc(f->header.blockSize));
   uint8_t *hash = static_cast<uint8_t *>(calloc(1, f->header.hashSize));
   DigestLibError err = HashBlock(f, zeros, f->header.blockSize, hash);
   free(zeros);
   if (err != DIGESTLIB_SUCCESS) {
      free(hash);
      return err;
   }
   f->zeroHash = hash;
   return DIGESTLIB_SUCCESS;
}

/* Hashes one chunk into its records and sets its hash bits. */
DigestLibError HashChunk(DigestLibFile *f, uint64_t chunk, uint8_t *data, const char *fn)
{
   const DigestHeader &h = f->header;
   // S is the number of sectors in a block and C the number in a chunk.
   uint64_t S = h.blockSize / kSector, C = h.journalCoverage / kSector;
   uint64_t start = chunk * C;
   uint64_t sectors = std::min<uint64_t>(C, h.capacity - start);
   DiskLibError e = ReadData(f, start, sectors, data);
   if (DISKLIB_FAILED(e)) {
      return DIGESTLIB_ERR_IO;
   }
   // With 8 sectors a block, a last chunk of 20 sectors has 3 blocks and is padded to 24, so 4
   // sectors are zeroed. The buffer is reused from chunk to chunk, and without this the hash would
   // take in bytes of an earlier one.
   uint64_t blocks = CeilDiv(sectors, S);
   /* The last block of a short chunk is hashed with zeros behind the disk. */
   uint64_t padded = blocks * S;
   if (padded > sectors) {
      memset(data + sectors * kSector, 0, (size_t)((padded - sectors) * kSector));
   }
   std::vector<uint8_t> records(blocks * h.hashSize);
   for (uint64_t b = 0; b < blocks; b++) {
      DigestLibError err =
         HashBlock(f, data + b * h.blockSize, h.blockSize, records.data() + b * h.hashSize);
      if (err != DIGESTLIB_SUCCESS) {
         // Leaves before anything is written: the records of a chunk are stored together or, on a
         // hash failure, not at all.
         return err;
      }
   }
   uint64_t firstBlock = start / S;
   DigestLibError err = WriteRecords(f, firstBlock, blocks, records.data(), fn);
   if (err != DIGESTLIB_SUCCESS) {
      return err;
   }
   // Set after the records are on disk, so a failed write does not make the bitmap vouch for
   // records that were never stored. The change is in memory until FlushBitmaps runs.
   BitVector_SetRange(f->hashBitmap, firstBlock, blocks, true);
   // The test doubles as a range check: a bit beyond the bitmap reads as clear and is not touched.
   if (JournalSet(f, chunk)) {
      BitVector_SetRange(f->journalBitmap, chunk, 1, false);
   }
   return DIGESTLIB_SUCCESS;
}

/* Every chunk below `chunks` whose bit is clear gets the hash of a zero block. */
DigestLibError ProcessZeroChunks(DigestLibFile *f, const BitVector *bitmap, uint64_t chunks)
{
   static const char fn[] = "DigestLibFileProcessZeroChunks";
   DigestLibError err = ZeroHash(f);
   if (err != DIGESTLIB_SUCCESS) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: failed to process zero chunks: %s (%d).\n", fn,
                DigestLib_Err2String(err), (int)err);
      // The reason for the failure is in the log; the caller sees a crypto error whatever it was.
      return DIGESTLIB_ERR_CRYPTO;
   }
   const DigestHeader &h = f->header;
   uint64_t S = h.blockSize / kSector, C = h.journalCoverage / kSector;
   for (uint64_t c = 0; c < chunks; c++) {
      // A chunk beyond the end of the bitmap counts as clear and so gets zero records.
      if (c < bitmap->numBits && BitVector_Test(bitmap, c)) {
         continue;
      }
      uint64_t start = c * C;
      uint64_t blocks = CeilDiv(std::min<uint64_t>(C, h.capacity - start), S);
      std::vector<uint8_t> records(blocks * h.hashSize);
      for (uint64_t b = 0; b < blocks; b++) {
         // The hash of a full zero block also suits a short last block, because HashChunk pads
         // such a block with zeros before hashing.
         memcpy(records.data() + b * h.hashSize, f->zeroHash, h.hashSize);
      }
      err = WriteRecords(f, start / S, blocks, records.data(), fn);
      if (err != DIGESTLIB_SUCCESS) {
         return err;
      }
      BitVector_SetRange(f->hashBitmap, start / S, blocks, true);
      if (JournalSet(f, c)) {
         BitVector_SetRange(f->journalBitmap, c, 1, false);
      }
   }
   return DIGESTLIB_SUCCESS;
}

// Hashes the chunks whose bit is set and, if asked, gives the others the zero hash. An error or a
// cancel after the header was marked invalid leaves it so, and DigestLib_FileNeedRecompute then
// answers true.
DigestLibError ProcessBitmap(DigestLibFile *f, BitVector *bitmap, DigestLibProgressFunc progress,
                             void *data, uint32_t linkIndex, uint32_t linkCount, bool zeroChunks)
{
   static const char fn[] = "DigestLibFileProcessBitmap";
   const DigestHeader &h = f->header;
   uint64_t chunks = Chunks(h);
   // A link count of 0 is taken as 1, and an index beyond the last link as the last one, so the
   // subtraction in the progress value cannot wrap.
   uint64_t N = std::max<uint32_t>(linkCount, 1);
   uint64_t L = std::min<uint64_t>(linkIndex, N - 1);
   uint64_t first = 0;
   // Bits at or beyond the number of chunks describe nothing on the disk and do not count as work.
   bool any = BitVector_NextBit(bitmap, 0, true, &first) && first < chunks;
   DigestLibError err = DIGESTLIB_SUCCESS;
   if (any) {
      // The header goes to 0 before the first record changes. If the run stops halfway, the file
      // does not pass for one whose bitmaps and records agree.
      err = WriteHeader(f, 0, fn);
      if (err != DIGESTLIB_SUCCESS) {
         DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: failed to flush header: %s (%d).\n", fn,
                   DigestLib_Err2String(err), (int)err);
         return err;
      }
      // One chunk long, the most that HashChunk reads at a time.
      uint8_t *buffer = static_cast<uint8_t *>(AlignedAlloc(h.journalCoverage));
      f->asyncError = false;
      uint64_t at = first, len = 0;
      // Each pass takes the next run of set bits; at is both the place to search from and the
      // start of the run found.
      while (err == DIGESTLIB_SUCCESS && BitVector_NextExtent(bitmap, at, true, &at, &len) &&
             len > 0 && at < chunks) {
         // The bitmap may be longer than the disk has chunks, so a run is cut off at the last real
         // one.
         uint64_t end = std::min(at + len, chunks);
         for (uint64_t c = at; c < end && err == DIGESTLIB_SUCCESS; c++) {
            err = HashChunk(f, c, buffer, fn);
            // Progress runs over all links, from the highest index down to 0. With 100 chunks and
            // 3 links, link 2 reports 1 to 100 of 300 and link 0 reports 201 to 300.
            if (err == DIGESTLIB_SUCCESS && progress != nullptr &&
                !progress(data, c + 1 + chunks * (N - L - 1), chunks * N)) {
               err = DIGESTLIB_ERR_CANCELLED;
            }
         }
         at = end;
      }
      free(buffer);
      if (err != DIGESTLIB_SUCCESS) {
         // The bitmaps are not flushed here; chunks finished before the stop are marked in memory
         // alone.
         return err;
      }
   }
   if (zeroChunks) {
      err = ProcessZeroChunks(f, bitmap, chunks);
      if (err != DIGESTLIB_SUCCESS) {
         return err;
      }
   }
   // Link 0 is the last in the progress order and reports completion, even if its bitmap was
   // empty. A cancel at this point still comes before the flush.
   if (linkIndex == 0 && progress != nullptr && !progress(data, chunks, chunks)) {
      return DIGESTLIB_ERR_CANCELLED;
   }
   // The bitmaps go first: a header of 1 written ahead of them could vouch for old bits after an
   // interruption.
   err = FlushBitmaps(f, fn);
   if (err == DIGESTLIB_SUCCESS) {
      err = WriteHeader(f, 1, fn);
   }
   return err;
}

// Keeps the bitmaps already in memory, which may hold changes not yet flushed, and loads them only
// when one is missing.
DigestLibError EnsureBitmaps(DigestLibFile *f, const char *fn)
{
   if (f->journalBitmap != nullptr && f->hashBitmap != nullptr) {
      return DIGESTLIB_SUCCESS;
   }
   DigestLibError err = InitBitmaps(f, fn);
   if (err != DIGESTLIB_SUCCESS) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: could not read read bitmaps for digest\n", fn);
   }
   return err;
}

// The common gate of the calls below. The block size and the coverage must not be zero because the
// callers divide by them, and a file opened with NOIO can give neither bitmaps nor records.
bool Usable(const DigestLibFile *f)
{
   return f != nullptr && f->digestDisk != nullptr && (f->flags & DISKLIB_OPEN_NOIO) == 0 &&
          f->header.magic == DIGESTLIB_MAGIC && f->header.blockSize != 0 &&
          f->header.journalCoverage != 0;
}

std::string Hex(const uint8_t *bytes, size_t n)
{
   // Room for two digits and a separator per byte plus the end mark, 97 characters for 32 bytes.
   // The string is then cut to the length actually written.
   std::string out(3 * n + 1, '\0');
   Util_HexEncodeSpaced(&out[0], out.size(), bytes, n);
   out.resize(strlen(out.c_str()));
   return out;
}

}  // namespace

extern "C" {

// The caller picks the chunks that belong to this link and keeps ownership of the bitmap. The link
// index and count scale the progress values, and index 0 also brings the final completion call;
// neither changes which chunks are hashed.
DigestLibError DigestLib_FileProcessLink(DigestLibFile *f, DigestLibProgressFunc progress,
                                         void *data, bool zeroChunks, uint32_t linkIndex,
                                         uint32_t linkCount, BitVector *chunks)
{
   static const char fn[] = "DigestLib_FileProcessLink";
   if (!Usable(f) || chunks == nullptr) {
      return DIGESTLIB_ERR_INVALID;
   }
   DigestLibError err = EnsureBitmaps(f, fn);
   if (err == DIGESTLIB_SUCCESS) {
      err = ProcessBitmap(f, chunks, progress, data, linkIndex, linkCount, zeroChunks);
   }
   if (err != DIGESTLIB_SUCCESS) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: bitmap processing failed: %s (%d).\n", fn,
                DigestLib_Err2String(err), (int)err);
   }
   return err;
}

// Rehashes just the chunks that need it: those with a block whose hash bit is clear and those
// whose journal bit is set. Progress may end it early with a cancel.
DigestLibError DigestLib_FileHashRecompute(DigestLibFile *f, DigestLibProgressFunc progress,
                                           void *data)
{
   static const char fn[] = "DigestLib_FileHashRecompute";
   if (!Usable(f)) {
      return DIGESTLIB_ERR_INVALID;
   }
   DigestLibError err = EnsureBitmaps(f, fn);
   if (err != DIGESTLIB_SUCCESS) {
      return err;
   }
   const DigestHeader &h = f->header;
   // Sized by the same formula as the grown journal bitmap, so a chunk number is a valid index in
   // both.
   BitVector *bitmap = BitVector_Alloc(h.journalBitmapDiskSize * 4096);
   if (bitmap == nullptr) {
      return DIGESTLIB_ERR_MEM;
   }
   // Blocks per chunk, used to turn a run of block bits into chunk bits.
   uint64_t K = h.journalCoverage / h.blockSize;
   uint64_t at = 0, len = 0;
   while (BitVector_NextExtent(f->hashBitmap, at, false, &at, &len) && len > 0 &&
          at < h.numBlocks) {
      // Clips the run to real blocks, then marks the chunks it touches. With 16 blocks a chunk,
      // clear blocks 30 to 33 give chunks 1 and 2.
      uint64_t last = std::min<uint64_t>(at + len, h.numBlocks) - 1;
      BitVector_SetRange(bitmap, at / K, last / K - at / K + 1, true);
      at += len;
   }
   // A chunk written since it was hashed may have all its hash bits set, so the journal has to be
   // searched separately.
   for (uint64_t c = 0; c < h.numJournalBits; c++) {
      if (JournalSet(f, c)) {
         BitVector_SetRange(bitmap, c, 1, true);
      }
   }
   // Runs as link 0 of 1. Zero chunks must stay off: a clear bit here means that the records still
   // hold, not that the chunk is empty.
   err = ProcessBitmap(f, bitmap, progress, data, 0, 1, false);
   BitVector_Free(bitmap);
   if (err != DIGESTLIB_SUCCESS) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: bitmap processing failed: %s (%d).\n", fn,
                DigestLib_Err2String(err), (int)err);
   }
   return err;
}

// Goes from the header to the bitmaps and answers true at the first sign that the records may not
// match. A null file and one opened with NOIO answer false, as nothing can be learned from them.
bool DigestLib_FileNeedRecompute(DigestLibFile *f)
{
   static const char fn[] = "DigestLib_FileNeedRecompute";
   if (f == nullptr) {
      return false;
   }
   if (f->flags & DISKLIB_OPEN_NOIO) {
      DIGESTLOG(DIGESTLIB_LOG_INFO,
                "%s: digest opened with NOIO - can't tell if the disk needs recompute.\n", fn);
      return false;
   }
   const DigestHeader &h = f->header;
   if (h.magic != DIGESTLIB_MAGIC) {
      DIGESTLOG(DIGESTLIB_LOG_INFO, "%s: invalid magic 0x%x.\n", fn, h.magic);
      return true;
   }
   if (h.valid != 1) {
      DIGESTLOG(DIGESTLIB_LOG_INFO, "%s: header not valid.\n", fn);
      return true;
   }
   uint32_t cid = 0;
   // An ID that cannot be read is no evidence either way, so the later tests decide.
   if (f->dataDisk != nullptr && DISKLIB_SUCCEEDED(DiskLib_GetContentID(f->dataDisk, &cid)) &&
       cid != h.contentID) {
      DIGESTLOG(DIGESTLIB_LOG_INFO, "%s: CID mismatch -> disk=0x%x, header=0x%x.\n", fn, cid,
                h.contentID);
      return true;
   }
   if (InitBitmaps(f, fn) != DIGESTLIB_SUCCESS) {
      DIGESTLOG(DIGESTLIB_LOG_INFO,
                "%s: could not read read bitmaps for digest, must recompute\n", fn);
      return true;
   }
   uint64_t clear = 0;
   // Clear bits at or beyond numBlocks are spare room in the bitmap and do not ask for a
   // recompute.
   if (BitVector_NextBit(f->hashBitmap, 0, false, &clear) && clear < h.numBlocks) {
      return true;
   }
   for (uint64_t c = 0; c < h.numJournalBits; c++) {
      if (JournalSet(f, c)) {
         return true;
      }
   }
   return false;
}

// Sorts the caller's offsets in place. Bit i of found and slot i of hashes belong to the offset at
// position i after the call, not to the order passed in. Slots whose bit is clear are left
// unwritten.
DigestLibError DigestLib_FileGetHashByOffset(DigestLibFile *f, size_t count, uint64_t *offsets,
                                             BitVector *found, uint8_t *hashes, void *)
{
   static const char fn[] = "DigestLib_FileGetHashByOffset";
   if (!Usable(f) || offsets == nullptr || found == nullptr || hashes == nullptr) {
      return DIGESTLIB_ERR_INVALID;
   }
   if (found->numBits < count) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR,
                "%s: incorrect number of bits, should be at least %zu, is %lu.\n", fn, count,
                (unsigned long)found->numBits);
      return DIGESTLIB_ERR_INVALID;
   }
   // Clears the whole bitmap, so an offset that is skipped, or not reached because of an error,
   // reads as not found.
   BitVector_SetRange(found, 0, found->numBits, false);
   // In ascending order, records in the same sector come one after another and share one read.
   std::sort(offsets, offsets + count);
   DigestLibError err = EnsureBitmaps(f, fn);
   if (err != DIGESTLIB_SUCCESS) {
      return err;
   }
   const DigestHeader &h = f->header;
   uint64_t S = h.blockSize / kSector, C = h.journalCoverage / kSector;
   uint8_t *buf = static_cast<uint8_t *>(AlignedAlloc(4096 + kSector));
   // No record starts at this sector, so the first lookup always reads.
   uint64_t lastSector = UINT64_MAX;
   for (size_t i = 0; i < count; i++) {
      uint64_t o = offsets[i];
      // An offset before the hashed area is merely not found; one off a block boundary or beyond
      // the end stops the call with an error.
      if (o < h.startSector) {
         continue;
      }
      if ((o - h.startSector) % S != 0) {
         DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: block %lu is not on a block boundary.\n", fn,
                   (unsigned long)o);
         err = DIGESTLIB_ERR_INVALID;
         break;
      }
      if (o >= h.startSector + h.capacity) {
         DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: block %lu is beyond the end of the disk.\n", fn,
                   (unsigned long)o);
         err = DIGESTLIB_ERR_INVALID;
         break;
      }
      uint64_t b = (o - h.startSector) / S;
      // A set hash bit is not enough: a journal bit means the chunk has changed since its records
      // were made.
      if (!BitVector_Test(f->hashBitmap, b) || JournalSet(f, (o - h.startSector) / C)) {
         continue;
      }
      uint64_t byte = b * h.hashSize;
      uint64_t sector = byte / kSector;
      // Compares the sector in which a record starts. With 512-byte sectors and 32-byte hashes,
      // blocks 0 to 15 use one read and block 16 causes the next.
      if (sector != lastSector) {
         uint64_t avail = f->digestCapacity - (h.hashOffset + sector);
         // Reads 8 sectors or what is left of the digest disk, so a record that crosses a sector
         // boundary is in the buffer whole.
         uint64_t n = std::min<uint64_t>(8, avail);
         DiskLibError e = ReadDigest(f, h.hashOffset + sector, n, buf);
         if (DISKLIB_FAILED(e)) {
            DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: fail to read sector %lu: %s (%d).\n", fn,
                      (unsigned long)(h.hashOffset + sector), DiskLib_Err2String(e), (int)e);
            err = DIGESTLIB_ERR_IO;
            break;
         }
         lastSector = sector;
      }
      memcpy(hashes + i * h.hashSize, buf + byte % kSector, h.hashSize);
      BitVector_SetRange(found, i, 1, true);
   }
   free(buf);
   return err;
}

// Reads the data disk again and compares fresh hashes with the stored records, without changing
// either. On return the caller owns the array and passes it with its count to
// DigestLib_FreeMismatches.
DigestLibError DigestLib_DiskCheck(DigestLibFile *f, void *, DigestLibProgressFunc progress,
                                   void *data, uint32_t *count, DigestMismatch **mismatches)
{
   static const char fn[] = "DigestLib_DiskCheck";
   // Both outputs are cleared ahead of the argument checks, so an early return leaves no stale
   // pointer or count behind.
   if (count != nullptr) {
      *count = 0;
   }
   if (mismatches != nullptr) {
      *mismatches = nullptr;
   }
   if (!Usable(f) || (f->flags & DISKLIB_OPEN_RDONLY) || count == nullptr ||
       mismatches == nullptr) {
      return DIGESTLIB_ERR_INVALID;
   }
   DigestLibError err = EnsureBitmaps(f, fn);
   if (err != DIGESTLIB_SUCCESS) {
      return err;
   }
   const DigestHeader &h = f->header;
   uint64_t S = h.blockSize / kSector, C = h.journalCoverage / kSector, K = C / S;
   uint8_t *buffer = static_cast<uint8_t *>(AlignedAlloc(h.journalCoverage));
   // Sized for a full chunk; a short last chunk fills just the front of it.
   std::vector<uint8_t> stored(K * h.hashSize), computed(h.hashSize);
   std::vector<DigestMismatch> found;
   bool failed = false;
   uint64_t done = 0;
   for (uint64_t c = 0; c < Chunks(h) && !failed; c++) {
      uint64_t start = c * C;
      uint64_t sectors = std::min<uint64_t>(C, h.capacity - start);
      uint64_t blocks = CeilDiv(sectors, S);
      // A short last chunk must be followed by zeros, as it was when HashChunk hashed it. Bytes
      // left from the chunk before would show up as a false mismatch.
      memset(buffer, 0, h.journalCoverage);
      if (DISKLIB_FAILED(ReadData(f, start, sectors, buffer))) {
         DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: could not read data at offset #%lu: %s (%d).\n", fn,
                   (unsigned long)start, "I/O error", 2);
         failed = true;
         break;
      }
      uint64_t firstBlock = start / S;
      // Widens the record range to whole sectors as WriteRecords does; the copy below then skips
      // the bytes in front of the first record.
      uint64_t b0 = firstBlock * h.hashSize, b1 = (firstBlock + blocks) * h.hashSize;
      uint64_t s0 = b0 / kSector, n = CeilDiv(b1, kSector) - s0;
      uint8_t *raw = static_cast<uint8_t *>(AlignedAlloc(n * kSector));
      DiskLibError e = ReadDigest(f, h.hashOffset + s0, n, raw);
      if (DISKLIB_FAILED(e)) {
         DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: could not read digest at offset #%lu: %s (%d).\n",
                   fn, (unsigned long)(h.hashOffset + s0), DiskLib_Err2String(e), (int)e);
         free(raw);
         failed = true;
         break;
      }
      memcpy(stored.data(), raw + (b0 - s0 * kSector), b1 - b0);
      free(raw);
      for (uint64_t b = 0; b < blocks; b++) {
         if (HashBlock(f, buffer + b * h.blockSize, h.blockSize, computed.data()) != 0) {
            failed = true;
            break;
         }
         const uint8_t *rec = stored.data() + b * h.hashSize;
         // A block whose hash bit is clear has no valid record, so a difference there is not a
         // mismatch.
         if (memcmp(rec, computed.data(), h.hashSize) != 0 &&
             BitVector_Test(f->hashBitmap, firstBlock + b)) {
            DigestMismatch m;
            // Counted from the start of the data disk, not from the start of the hashed area.
            m.sector = h.startSector + (firstBlock + b) * S;
            m.storedHash = strdup(Hex(rec, h.hashSize).c_str());
            m.computedHash = strdup(Hex(computed.data(), h.hashSize).c_str());
            found.push_back(m);
         }
      }
      done += blocks;
      if (!failed && progress != nullptr && !progress(data, done, h.numBlocks)) {
         failed = true;
      }
   }
   free(buffer);
   // A failure or a cancel drops the whole list, including mismatches already found, and the
   // outputs keep their cleared values.
   if (failed || found.empty()) {
      for (DigestMismatch &m : found) {
         free(m.storedHash);
         free(m.computedHash);
      }
      return DIGESTLIB_SUCCESS;
   }
   DigestMismatch *array =
      static_cast<DigestMismatch *>(calloc(found.size(), sizeof(DigestMismatch)));
   // Copies the string pointers, not the strings. Ownership passes to the array, and the vector
   // goes away without freeing them.
   std::copy(found.begin(), found.end(), array);
   *count = (uint32_t)found.size();
   *mismatches = array;
   return DIGESTLIB_SUCCESS;
}

// Takes the count that came with the array; a larger one would read beyond its end.
void DigestLib_FreeMismatches(DigestMismatch *m, uint32_t count)
{
   if (m == nullptr) {
      return;
   }
   for (uint32_t i = 0; i < count; i++) {
      free(m[i].storedHash);
      free(m[i].computedHash);
   }
   free(m);
}

// Fills a new DigestInfo from the header and the bitmaps. The caller releases it with
// DigestLib_FreeInfo, which also frees the two copied names.
DigestLibError DigestLib_DigestGetInfo(DigestLibFile *f, const DiskLibInfo *dataInfo,
                                       DigestInfo **out)
{
   static const char fn[] = "DigestLib_DigestGetInfo";
   if (out != nullptr) {
      *out = nullptr;
   }
   if (!Usable(f) || dataInfo == nullptr || out == nullptr) {
      return DIGESTLIB_ERR_INVALID;
   }
   DigestLibError err = EnsureBitmaps(f, fn);
   if (err != DIGESTLIB_SUCCESS) {
      return err;
   }
   const DigestHeader &h = f->header;
   uint64_t hashBits = BitVector_Count(f->hashBitmap);
   // More hashes than blocks means the bitmap cannot belong to this header, so no figures are
   // given.
   if (hashBits > h.numBlocks) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: invalid number of bit set in the hash bitmap.\n", fn);
      return DIGESTLIB_ERR_INVALID;
   }
   uint64_t journalBits = BitVector_Count(f->journalBitmap);
   // Counts each journalled chunk as full: 3 bits at 65536 bytes a chunk and 4096 a block make 48
   // stale blocks, so 1000 hash bits give 952 valid hashes.
   uint64_t stale = std::min<uint64_t>(h.numBlocks, journalBits * h.journalCoverage / h.blockSize);
   DigestInfo *info = static_cast<DigestInfo *>(calloc(1, sizeof(DigestInfo)));
   info->blockSize = h.blockSize;
   info->journalCoverage = h.journalCoverage;
   info->numBlocks = h.numBlocks;
   // A stale chunk may also have clear hash bits, so stale can exceed hashBits; the result stops
   // at 0 instead of wrapping.
   info->validHashes = (uint32_t)(hashBits > stale ? hashBits - stale : 0);
   info->hashSize = h.hashSize;
   info->contentID = h.contentID;
   info->digestFileName =
      dataInfo->digestFilename != nullptr ? strdup(dataInfo->digestFilename) : nullptr;
   info->dataFileName = dataInfo->linkNames != nullptr && dataInfo->linkNames[0] != nullptr
                           ? strdup(dataInfo->linkNames[0])
                           : nullptr;
   info->version = h.version;
   info->dualHash = h.dualHash;
   info->incomplete = info->validHashes != h.numBlocks;
   info->startSector = (uint8_t)h.startSector;
   info->journalBitmapOffset = h.journalBitmapOffset;
   info->hashBitmapOffset = h.hashBitmapOffset;
   info->hashOffset = h.hashOffset;
   *out = info;
   return DIGESTLIB_SUCCESS;
}

void DigestLib_FreeInfo(DigestInfo *info)
{
   if (info == nullptr) {
      return;
   }
   free(info->digestFileName);
   free(info->dataFileName);
   free(info);
}

void DigestLib_InvalidateHashes(DigestLibFile *f)
{
   static const char fn[] = "DigestLib_InvalidateHashes";
   if (!Usable(f)) {
      return;
   }
   // The disk comes first. If it cannot be zeroed, the bitmaps in memory are kept as they were.
   DigestLibError err = ZeroBitmaps(f, fn);
   if (err != DIGESTLIB_SUCCESS) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR,
                "%s: Could not zero bitmaps of digest,digest maybe out of sync with disk: %s\n",
                fn, DigestLib_ErrToMsg(err));
      return;
   }
   /* What memory held no longer matches the disk. */
   BitVector_Free(f->hashBitmap);
   BitVector_Free(f->journalBitmap);
   // Null pointers make the next EnsureBitmaps load the zeroed bitmaps from disk.
   f->hashBitmap = f->journalBitmap = nullptr;
}

// Fits the digest to a larger data disk. If the hash area stays in place the records are kept and
// the new blocks start out stale; if it has to move, all hashes are dropped.
DigestLibError DigestLib_FileGrow(DigestLibFile *f, const char *path, uint64_t capacity,
                                  uint64_t newDigestCapacity, uint64_t oldDigestCapacity)
{
   static const char fn[] = "DigestLib_FileGrow";
   if (!Usable(f) || path == nullptr) {
      return DIGESTLIB_ERR_INVALID;
   }
   DIGESTLOG(DIGESTLIB_LOG_INFO,
             "%s: digest file: %s, disk capacity %lu, digest capacity %lu, old digest capacity "
             "%lu.\n",
             fn, path, (unsigned long)capacity, (unsigned long)newDigestCapacity,
             (unsigned long)oldDigestCapacity);
   if (capacity > DIGESTLIB_MAX_CAPACITY) {
      return DIGESTLIB_ERR_TOOLARGE;
   }
   // A capacity of 0 means that the digest disk kept its size.
   if (newDigestCapacity != 0) {
      f->digestCapacity = newDigestCapacity;
   }
   DigestHeader old = f->header;
   // The new layout is worked out on a copy, so the header in use stays untouched until the size
   // checks have passed.
   DigestHeader grown = old;
   /* The grown disk holds the same content behind a new content ID when
    * the grow replaced it: the records still describe it. */
   uint32_t cid = 0;
   if (f->dataDisk != nullptr && DISKLIB_SUCCEEDED(DiskLib_GetContentID(f->dataDisk, &cid))) {
      grown.contentID = cid;
   }
   ComputeLayout(&grown, capacity);
   // Above version 2 the hash area and the hash bitmap keep their places, so these files do not
   // take the branch that drops the records.
   if (old.version > 2) {
      grown.hashOffset = old.hashOffset;
      grown.hashBitmapOffset = old.hashBitmapOffset;
   }
   DIGESTLOG(DIGESTLIB_LOG_INFO,
             "%s: digest file: %s, hash offset %lu, journal bitmap disk size %lu, hash bitmap "
             "disk size %lu.\n",
             fn, path, (unsigned long)grown.hashOffset,
             (unsigned long)grown.journalBitmapDiskSize, (unsigned long)grown.hashBitmapDiskSize);
   if (grown.hashOffset != old.hashOffset) {
      /*
       * The records would have to move behind larger bitmaps: growing the
       * digest disk in place cannot do that, so every record is thrown away
       * and recomputed rather than left at the wrong place.
       */
      DIGESTLOG(DIGESTLIB_LOG_WARNING,
                "%s: hash offset moves from %lu to %lu: every hash becomes invalid.\n", fn,
                (unsigned long)old.hashOffset, (unsigned long)grown.hashOffset);
      uint64_t need = 0;
      DigestCreateParams p = {old.journalCoverage, old.blockSize, old.hashAlgorithm,
                              old.dualHash, old.createOption, 0};
      DigestFormatParams fmt = {old.version, old.alignment};
      // Asks what a new digest for this capacity would need, with the old block size, coverage and
      // algorithm.
      DigestLib_FileGetCreateSize(capacity, &p, &fmt, &need);
      if (need > f->digestCapacity) {
         DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: Failed to grow digest disk.\n", fn);
         return DIGESTLIB_ERR_INVALID;
      }
      f->header = grown;
      DigestLibError err = ZeroBitmaps(f, fn);
      if (err == DIGESTLIB_SUCCESS) {
         // Valid with no hash bit set is consistent, since no record is claimed to hold.
         // DigestLib_FileNeedRecompute still answers true because of the clear bits.
         err = WriteHeader(f, 1, fn);
      }
      BitVector_Free(f->hashBitmap);
      BitVector_Free(f->journalBitmap);
      f->hashBitmap = f->journalBitmap = nullptr;
      if (err == DIGESTLIB_SUCCESS) {
         f->grown = true;
      }
      return err;
   }
   // The end of the last record in sectors: 1000 records of 32 bytes are 32000 bytes, or 63
   // sectors of 512.
   uint64_t recordsEnd = grown.hashOffset + CeilDiv((uint64_t)grown.numBlocks * grown.hashSize,
                                                    kSector);
   if (recordsEnd > f->digestCapacity) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: Failed to grow digest disk.\n", fn);
      return DIGESTLIB_ERR_INVALID;
   }
   bool expandBitmapOnly = grown.journalBitmapDiskSize != old.journalBitmapDiskSize ||
                           grown.hashBitmapDiskSize != old.hashBitmapDiskSize;
   DIGESTLOG(DIGESTLIB_LOG_INFO, "%s: expandBitmapOnly = %u\n", fn, (unsigned)expandBitmapOnly);
   DigestLibError err = InitBitmaps(f, fn);
   if (err != DIGESTLIB_SUCCESS) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: Failed to grow digest disk.\n", fn);
      return err;
   }
   /* The bits already held stay; the new ones read clear (stale). */
   if (!BitVector_Resize(&f->journalBitmap, grown.journalBitmapDiskSize * 4096) ||
       !BitVector_Resize(&f->hashBitmap, grown.hashBitmapDiskSize * 4096)) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: failed to allocate memory for hash bitmap.\n", fn);
      return DIGESTLIB_ERR_MEM;
   }
   // Bits beyond the old last block were spare until now. They are cleared because the new blocks
   // use them and have no records yet.
   if (old.numBlocks * (uint64_t)1 < f->hashBitmap->numBits) {
      BitVector_SetRange(f->hashBitmap, old.numBlocks,
                         f->hashBitmap->numBits - old.numBlocks, false);
   }
   /* A partial last block of the old size was hashed with zeros behind it:
    * it now holds more disk, so its record no longer holds. */
   uint64_t S = old.blockSize / kSector;
   // With 16 sectors a block and 1000 old sectors, block 62 held 8 sectors of data and 8 of
   // padding, so bit 62 is cleared.
   if (old.capacity % S != 0 && old.numBlocks > 0) {
      BitVector_SetRange(f->hashBitmap, old.numBlocks - 1, 1, false);
   }
   // Marks the old header invalid before the new layout takes over in memory, so an interruption
   // while the bitmaps move is noticed at the next check.
   err = WriteHeader(f, 0, fn);
   f->header = grown;
   if (err == DIGESTLIB_SUCCESS) {
      /* Both areas are rewritten whole from memory at their new places, so a
       * hash bitmap that moves behind a larger journal keeps its bits. */
      err = FlushBitmaps(f, fn);
   }
   if (err == DIGESTLIB_SUCCESS) {
      // Comes last, once both bitmaps are in their new places.
      err = WriteHeader(f, 1, fn);
   }
   if (err != DIGESTLIB_SUCCESS) {
      DIGESTLOG(DIGESTLIB_LOG_ERROR, "%s: Failed to grow digest disk.\n", fn);
      return DIGESTLIB_ERR_IO;
   }
   DiskLib_Sync(f->digestDisk, nullptr, nullptr);
   f->grown = true;
   DIGESTLOG(DIGESTLIB_LOG_INFO, "%s: Completed grow digest file: %s.\n", fn, path);
   return DIGESTLIB_SUCCESS;
}

}  // extern "C"
