/*
 * An open hosted sparse extent: the open checks, the header's clean mark,
 * compressed records, close, and grain I/O waited for (the asynchronous path
 * is in sparseGrainIO.cc).
 */
#include "disklib/sparse/sparseExtent.h"
#include "disklib/sparse/sparseExtentInt.h"

#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "disklib/diskLibAsync.h"
#include "disklib/diskLibInt.h"
#include "disklib/sparse/sparseCheck.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "datastruct/iovector.h"
#include "core/panic.h"

namespace {

// Opens, reads, writes and closes one sparse extent in either layout, and packs and unpacks
// compressed grains. An open parses the extent line, opens the object, decodes the header, runs
// the checks that the flags and options call for, and then loads the directory before the table
// cache. Blocking reads and writes use the asynchronous mapping path and wait for its completion.
// The SparseExtent carries the state the steps share: dataEnd, written, headerModified and
// eosPending tell the close what must still reach the disk, and in which order.
const uint32_t kRecordHeaderMarkers = 12;
// With markers a record starts with an 8-byte sector number and a 4-byte length; without them it
// has the length alone.
const uint32_t kRecordHeaderPlain = 4;

DiskLibError Err(uint32_t code) { return DiskLib_MakeError(code, 0); }

} // namespace

bool SparseExtentReadOnly(const SparseExtent *e) { return (e->openFlags & DISKLIB_OPEN_RDONLY) != 0; }
// A legacy extent keeps its header in cowd, so the flags of the other header say nothing about it.
bool SparseExtentMarkers(const SparseExtent *e)
{
   return !e->legacy && (e->header.flags & SPARSEFLAG_COMPRESSED_MARKERS) != 0;
}

// The length is in bytes while the position is in sectors.
DiskLibError SparseExtentReadAt(SparseExtent *e, void *buf, uint64_t len, uint64_t sector)
{
   ObjLibError err = ObjLib_ReadSync(e->handle, buf, len, sector * SPARSE_SECTOR_SIZE);
   return ObjLib_GetErrorClass(err) == 0 ? (DiskLibError)DISKLIBERR_SUCCESS
                                         : DiskLib_MakeErrorFromObjLib(err);
}

DiskLibError SparseExtentWriteAt(SparseExtent *e, const void *buf, uint64_t len, uint64_t sector)
{
   // Set before the outcome is known, since a write that fails may still have changed the file;
   // the close syncs when this is set.
   e->written = true;
   ObjLibError err = ObjLib_WriteSync(e->handle, buf, len, sector * SPARSE_SECTOR_SIZE);
   return ObjLib_GetErrorClass(err) == 0 ? (DiskLibError)DISKLIBERR_SUCCESS
                                         : DiskLib_MakeErrorFromObjLib(err);
}

// Writes whichever header the layout uses to sector 0. headerModified goes down on success alone,
// so that after a failure the close still finds a header to write.
DiskLibError SparseExtentWriteHeader(SparseExtent *e)
{
   DiskLibError err;
   if (e->legacy) {
      if (!e->dunfsSparse) {
         // The legacy header records where free space begins, so the value follows the data end
         // here. A dunfsSparse extent keeps the value it was read with.
         e->cowd.freeSector = (uint32_t)e->dataEnd;
      }
      std::vector<uint8_t> bytes(COWDISK_HEADER_BYTES);
      COWDiskHeader_Encode(&e->cowd, bytes.data());
      err = SparseExtentWriteAt(e, bytes.data(), bytes.size(), 0);
   } else {
      uint8_t bytes[SPARSE_HEADER_BYTES];
      SparseExtentHeader_Encode(&e->header, bytes);
      err = SparseExtentWriteAt(e, bytes, sizeof bytes, 0);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      e->headerModified = false;
   }
   return err;
}

/* Unlike a mark that is only logged, a failed mark fails the change. */
DiskLibError SparseExtentMarkUnclean(SparseExtent *e)
{
   // The mark is kept for the current layout alone. When it is already up nothing is written, so
   // calling this ahead of each change costs one write per session.
   if (e->legacy || e->header.uncleanShutdown != 0) {
      return DISKLIBERR_SUCCESS;
   }
   e->header.uncleanShutdown = 1;
   e->headerModified = true;
   /* The mark must be on disk before any table that points at new data:
    * otherwise a power loss can keep the table page and lose both the mark
    * and the grain, and the next open trusts a table entry past the data.
    * Once per write session, since the mark stays up until the close.  Only
    * the header need be durable for that: the session's earlier writes are
    * the check's to judge once the mark is up, so they are not waited for. */
   uint8_t bytes[SPARSE_HEADER_BYTES];
   SparseExtentHeader_Encode(&e->header, bytes);
   e->written = true;
   ObjLibError oerr = ObjLib_WriteDurable(e->handle, bytes, sizeof bytes, 0);
   DiskLibError err = ObjLib_GetErrorClass(oerr) == 0 ? (DiskLibError)DISKLIBERR_SUCCESS
                                                      : DiskLib_MakeErrorFromObjLib(oerr);
   if (DISKLIB_SUCCEEDED(err)) {
      e->headerModified = false;
   }
   if (DISKLIB_FAILED(err)) {
      SPUTIL_LOG(DISKLIB_LOG_WARNING, " Failed to mark disk as unclean : %s (%d).\n",
                 DiskLib_Err2String(err), (int)err);
      // Taken back in memory, so that the next change tries to raise the mark again and does not
      // find it set without its being on disk.
      e->header.uncleanShutdown = 0;
   }
   return err;
}

// The flag alone is not enough: with a zero rgdOffset there is no second directory to keep up to
// date.
bool SparseExtentRedundant(const SparseExtent *e)
{
   return !e->legacy && (e->header.flags & SPARSEFLAG_USE_REDUNDANT) &&
          e->header.rgdOffset != 0;
}

namespace {

void LogZlibOnce()
{
   // One log line per process, even when several threads reach their first record together.
   static std::once_flag once;
   std::call_once(once, [] { Log("Using zlib version %s\n", ZLIB_VERSION); });
}

DiskLibError Corrupt() { return DiskLib_MakeErrorFromIOMgr(10); }

} // namespace

// The number of sectors to read for a record whose length is not known yet: the grain, a margin
// for data that grows when compressed, the header and the cipher's overhead, rounded up. For a
// plain grain of 128 sectors that is (65536 + 128 + 13 + 12 + 511) / 512 = 129. The result is cut
// at the data end, and a position at or past it gives 0, which also keeps the subtraction from
// wrapping.
uint64_t SparseExtentRecordSectors(const SparseExtent *e, uint64_t sector)
{
   uint64_t grainBytes = e->geo.grainSize * SPARSE_SECTOR_SIZE;
   uint64_t sealed = e->cipher != nullptr ? CryptoSector_GetMaxOverhead() : 0;
   uint64_t bound = (grainBytes + grainBytes / 512 + 13 + kRecordHeaderMarkers + sealed +
                     SPARSE_SECTOR_SIZE - 1) / SPARSE_SECTOR_SIZE;
   return sector >= e->dataEnd ? 0 : std::min(bound, e->dataEnd - sector);
}

// Unpacks one grain from a buffer that may run past its record, as SparseExtentRecordSectors gives
// an upper bound; the size really used comes back in *recSectors. The header is checked first,
// then the seal if there is a cipher, then the inflated size, and a mismatch at any of these steps
// is reported as corruption.
DiskLibError SparseExtentDecodeRecord(SparseExtent *e, const std::vector<uint8_t> &rec,
                                      uint64_t grain, std::vector<uint8_t> &out,
                                      uint64_t *recSectors)
{
   LogZlibOnce();
   uint64_t grainBytes = e->geo.grainSize * SPARSE_SECTOR_SIZE;
   uint32_t hdr = SparseExtentMarkers(e) ? kRecordHeaderMarkers : kRecordHeaderPlain;
   // Guards the header reads below, and keeps rec.size() - hdr from wrapping.
   if (rec.size() < hdr) {
      return Corrupt();
   }
   uint32_t len;
   if (SparseExtentMarkers(e)) {
      uint64_t lba;
      memcpy(&lba, rec.data(), 8);
      // The stored sector number includes the extent's start: in an extent that starts at 4096,
      // grain 3 of 128 sectors must carry 4096 + 384 = 4480. Another number means that the table
      // led to the wrong record.
      if (lba != e->startSector + grain * e->geo.grainSize) {
         return Corrupt();
      }
      memcpy(&len, rec.data() + 8, 4);
   } else {
      memcpy(&len, rec.data(), 4);
   }
   uint64_t overhead = e->cipher != nullptr ? CryptoSector_GetOverhead(len) : 0;
   // The length comes from the file, so it is checked before anything is copied or inflated by it.
   // The sum is made in 64 bits, where a length near the 32-bit limit cannot wrap.
   if ((uint64_t)len + overhead > rec.size() - hdr) {
      return Corrupt();
   }
   *recSectors = (hdr + (uint64_t)len + overhead + SPARSE_SECTOR_SIZE - 1) / SPARSE_SECTOR_SIZE;
   const uint8_t *packed = rec.data() + hdr;
   // Decryption works in place and rec is const, so a copy is needed. It is declared outside the
   // branch because packed points into it until the inflate is done.
   std::vector<uint8_t> opened;
   if (e->cipher != nullptr) {
      /* Sealed by the sector cipher, its MAC over the length field too. */
      opened.assign(packed, packed + len + overhead);
      uint8_t lengthField[4];
      memcpy(lengthField, &len, 4);
      if (CryptoSector_HMACDecrypt(e->cipher, e->startSector + grain * e->geo.grainSize,
                                   opened.data(), len, overhead, lengthField,
                                   sizeof lengthField) != CRYPTO_ERROR_SUCCESS) {
         Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_WARNING),
                   "Sealed grain %lu does not authenticate.\n", (unsigned long)grain);
         return Corrupt();
      }
      packed = opened.data();
   }
   out.assign(grainBytes, 0);
   uLongf outLen = (uLongf)grainBytes;
   int zr = uncompress(out.data(), &outLen, packed, len);
   // uncompress replaces outLen, at first the room in the buffer, with the bytes it produced. A
   // grain must fill its whole size, so a record that inflates cleanly but comes out short is
   // refused too.
   if (zr != Z_OK || outLen != grainBytes) {
      Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_WARNING), "Inflate failed (%s)\n", zError(zr));
      return Corrupt();
   }
   return DISKLIBERR_SUCCESS;
}

/* Compresses one grain into a record padded to whole sectors. */
std::vector<uint8_t> SparseExtentMakeRecord(SparseExtent *e, uint64_t grain,
                                            const uint8_t *data)
{
   LogZlibOnce();
   uint64_t grainBytes = e->geo.grainSize * SPARSE_SECTOR_SIZE;
   uint32_t hdr = SparseExtentMarkers(e) ? kRecordHeaderMarkers : kRecordHeaderPlain;
   // compressBound gives the worst case, so that a grain that does not compress still fits.
   // compress2 then lowers cap to the length it really used.
   uLongf cap = compressBound((uLong)grainBytes);
   std::vector<uint8_t> rec(hdr + cap);
   int level = (int)DiskLib_GetOptions()->compressionLevel;
   if (compress2(rec.data() + hdr, &cap, data, (uLong)grainBytes, level) != Z_OK) {
      // An empty vector is the failure result, here and when the sealing fails.
      rec.clear();
      return rec;
   }
   uint32_t len = (uint32_t)cap;
   // The same sum that SparseExtentDecodeRecord checks. It is worked out for plain records as
   // well, because the cipher takes it.
   uint64_t lba = e->startSector + grain * e->geo.grainSize;
   if (SparseExtentMarkers(e)) {
      memcpy(rec.data(), &lba, 8);
      memcpy(rec.data() + 8, &len, 4);
   } else {
      memcpy(rec.data(), &len, 4);
   }
   size_t overhead = 0;
   if (e->cipher != nullptr) {
      /* The length field stays plain and is covered by the MAC. */
      overhead = CryptoSector_GetOverhead(len);
      // Grows the buffer when the sealed data needs more than the worst case reserved above; the
      // max keeps it from shrinking before the encryption has run.
      rec.resize(std::max(rec.size(), (size_t)hdr + len + overhead));
      uint8_t lengthField[4];
      memcpy(lengthField, &len, 4);
      if (CryptoSector_HMACEncrypt(e->cipher, lba, rec.data() + hdr, len, overhead, lengthField,
                                   sizeof lengthField) != CRYPTO_ERROR_SUCCESS) {
         rec.clear();
         return rec;
      }
   }
   // Drops the unused room and keeps whole sectors: 12 header bytes and 1000 bytes of data without
   // a cipher make 1012, and the record becomes 1024 bytes.
   rec.resize((hdr + len + overhead + SPARSE_SECTOR_SIZE - 1) / SPARSE_SECTOR_SIZE *
                 SPARSE_SECTOR_SIZE,
              0);
   return rec;
}

namespace {

// Ends an open that cannot go on. It closes the handle, frees the metadata, the cipher and e
// itself, and hands back err unchanged, so callers return its result directly and must not touch e
// again. The log line comes first because the name lives in e.
DiskLibError Fail(SparseExtent *e, const char *what, DiskLibError err, const char *reason)
{
   SPARSE_LOG(DISKLIB_LOG_ERROR, "\"%s\" : failed to %s (%d): %s\n", e->fileName.c_str(), what,
              (int)err, reason);
   if (e->handle != 0) {
      ObjLib_Close(&e->handle);
   }
   SparseExtentFreeMetadata(e);
   CryptoSector_Release(e->cipher);
   delete e;
   return err;
}

/* A "needs repair" sends the user to a repair; when the header states a
 * capacity the format cannot address, the cause says that none can help. */
void NoteCapacityBeyondFormat(const SparseExtent *e)
{
   // Without a decoded header of the current format there is no capacity to judge.
   if (e->legacy || e->header.magicNumber != SPARSE_MAGICNUMBER ||
       e->header.capacity <= SPARSE_MAX_CAPACITY) {
      return;
   }
   std::string cause = "sparse header capacity of " + std::to_string(e->header.capacity) +
                       " sectors above the format's limit of " +
                       std::to_string(SPARSE_MAX_CAPACITY) + " sectors (no repair can change it)";
   DiskLibSetLastFailedCauseFor(e->fileName.c_str(), cause.c_str());
}

/* An end-of-stream marker is one all-zero sector behind the header. */
bool EndsWithMarker(SparseExtent *e, uint64_t fileSectors)
{
   uint8_t last[SPARSE_SECTOR_SIZE];
   // A marker needs a sector besides the header's; testing that first also keeps fileSectors - 1
   // from wrapping for an empty file. A sector that cannot be read counts as no marker.
   if (fileSectors < 2 || DISKLIB_FAILED(SparseExtentReadAt(e, last, sizeof last,
                                                            fileSectors - 1))) {
      return false;
   }
   for (uint8_t b : last) {
      if (b != 0) {
         return false;
      }
   }
   return true;
}

/*
 * A zero last sector may also be the tail of a directory or of a table
 * that ends the file: the data end never lies below the metadata, or the
 * next grain would be written over it.  Records never end in a zero sector
 * (their padding stops at the first boundary).
 */
void DataEndPastMetadata(SparseExtent *e)
{
   if (!SparseExtentMarkers(e)) {
      return;
   }
   // Starts from the end of the header's overhead and of the main directory, then moves up past
   // the redundant directory and the tables.
   uint64_t end = std::max<uint64_t>(e->header.overHead,
                                     e->header.gdOffset + e->geo.gdSectors);
   if (e->header.rgdOffset != 0) {
      end = std::max<uint64_t>(end, e->header.rgdOffset + e->geo.gdSectors);
   }
   for (uint32_t v : e->gd) {
      if (v != 0) {
         // For example, a file of 900 sectors ends in a zero sector and was given a data end of
         // 899. A table of 4 sectors at 896 reaches to 900, so the data end goes back to 900.
         end = std::max<uint64_t>(end, (uint64_t)v + e->geo.gtSectors);
         // A redundant table lies as far behind its directory as the main table lies behind its
         // own: with directories at 281 and 21, a table at 285 has its copy at 285 + 21 - 281 =
         // 25. The sum is compared with gdOffset before the subtraction, so that a damaged entry
         // cannot make it wrap.
         uint64_t redundant = (uint64_t)v + e->header.rgdOffset;
         if (SparseExtentRedundant(e) && redundant >= e->header.gdOffset) {
            end = std::max<uint64_t>(end, redundant - e->header.gdOffset + e->geo.gtSectors);
         }
      }
   }
   // The data end is raised here but not lowered, and entries that point past the file cannot push
   // it beyond the file's last whole sector.
   e->dataEnd = std::max(e->dataEnd, std::min<uint64_t>(end, e->fileSize / SPARSE_SECTOR_SIZE));
}

// Recognizes the layout by its magic number, the current one first, and fills the header, the
// geometry, the capacity and the data end. *reason gets the text for the caller's log. The decoded
// header stays in e after a failure, where NoteCapacityBeyondFormat looks at it.
DiskLibError OpenHeader(SparseExtent *e, const std::string &tail, const char **reason)
{
   uint8_t bytes[SPARSE_HEADER_BYTES];
   uint64_t size = 0;
   if (ObjLib_GetErrorClass(ObjLib_GetSize(e->handle, &size)) != 0) {
      *reason = "Failed to determine file size.";
      return Err(DISKLIBERR_OBJLIB);
   }
   e->fileSize = size;
   // Rounded down: bytes behind the last whole sector are not counted.
   uint64_t fileSectors = size / SPARSE_SECTOR_SIZE;
   if (size < SPARSE_HEADER_BYTES || DISKLIB_FAILED(SparseExtentReadAt(e, bytes, sizeof bytes, 0))) {
      *reason = "Failed to load header.";
      return Err(DISKLIBERR_INVALIDDISK);
   }
   SparseExtentHeader_Decode(bytes, &e->header);
   // Gathers whether the header in memory should go back to disk, and becomes headerModified after
   // the bounds check has passed.
   bool rewrite = false;
   DiskLibError err;
   if (e->header.magicNumber == SPARSE_MAGICNUMBER) {
      err = SparseFormat_CheckHeader(&e->header, &rewrite, reason);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      e->dataEnd = fileSectors;
      if (e->header.flags & SPARSEFLAG_COMPRESSED_MARKERS) {
         /* Other tools leave the marker out (and the footer with it), so
          * that the last record ends the file: only a marker is dropped. */
         bool marker = EndsWithMarker(e, fileSectors);
         // The header may leave the directory's place to a footer, a second header near the end of
         // the file. In a file of 1000 sectors it is sector 998 when a marker follows and sector
         // 999 when none does.
         if (e->header.gdOffset == SPARSE_GD_AT_END) {
            SparseExtentHeader footer = {};
            uint64_t at = fileSectors - (marker ? 2 : 1);
            // The least sizes, 3 sectors with a marker and 2 without, keep the header itself from
            // being taken for the footer. When the read is skipped or fails, the footer stays
            // zeroed and its magic number fails the next test.
            if (fileSectors >= (marker ? 3u : 2u) &&
                DISKLIB_SUCCEEDED(SparseExtentReadAt(e, bytes, sizeof bytes, at))) {
               SparseExtentHeader_Decode(bytes, &footer);
            }
            if (footer.magicNumber != SPARSE_MAGICNUMBER || footer.gdOffset == SPARSE_GD_AT_END) {
               *reason = "Unable to read footer.";
               return Err(DISKLIBERR_INVALIDDISK);
            }
            err = SparseFormat_CheckHeader(&footer, &rewrite, reason);
            if (DISKLIB_FAILED(err)) {
               return err;
            }
            // The footer takes the header's place in memory. With rewrite set, the close of a
            // writable extent stores it in sector 0, where the next open finds the directory's
            // offset directly.
            e->header = footer;
            rewrite = true;
         } else if (e->header.gdOffset == 0) {
            *reason = "Failed to check header.";
            return Err(DISKLIBERR_NEEDSREPAIR);
         }
         // Leaving the marker out of the data end lets the next record be written over it; the
         // close adds a new one when eosPending is set.
         if (marker) {
            e->dataEnd--;
         }
      }
      // Records are inflated with zlib, so another algorithm could not be read back. A value of
      // zero is let through.
      if ((e->header.flags & SPARSEFLAG_COMPRESSED) && e->header.compressAlgorithm != 0 &&
          e->header.compressAlgorithm != SPARSE_COMPRESSALGORITHM_DEFLATE) {
         SPARSE_LOG(DISKLIB_LOG_ERROR, "\"%s\" : unknown compression algorithm %d.\n",
                    e->fileName.c_str(), (int)e->header.compressAlgorithm);
         *reason = "Unknown compression algorithm.";
         return Err(DISKLIBERR_CMPUNSUP);
      }
      // Must follow the footer step, because the geometry has to come from the header that stays
      // in use.
      err = SparseFormat_BoundHeader(&e->header, fileSectors, &e->geo, reason);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      e->capacity = e->header.capacity;
      e->headerModified = rewrite;
      return DISKLIBERR_SUCCESS;
   }
   // No current header, so the legacy one is tried; it has a size of its own and needs its own
   // test before the read.
   if (size < COWDISK_HEADER_BYTES) {
      *reason = "Failed to load header.";
      return Err(DISKLIBERR_INVALIDDISK);
   }
   std::vector<uint8_t> legacy(COWDISK_HEADER_BYTES);
   err = SparseExtentReadAt(e, legacy.data(), legacy.size(), 0);
   if (DISKLIB_FAILED(err)) {
      *reason = "Failed to load header.";
      return Err(DISKLIBERR_OBJLIB);
   }
   COWDiskHeader_Decode(legacy.data(), &e->cowd);
   if (e->cowd.magicNumber != COWDISK_MAGIC) {
      *reason = "Failed to load header.";
      return Err(DISKLIBERR_INVALIDDISK);
   }
   e->legacy = true;
   // Set from the text behind the closing quote of the extent line, which has to match exactly.
   // The two checks below take the flag, so it must be known before them.
   e->dunfsSparse = tail == "dunfsSparse";
   err = SparseFormat_CheckLegacyHeader(&e->cowd, e->dunfsSparse, reason);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   err = SparseFormat_BoundLegacyHeader(&e->cowd, e->dunfsSparse, e->startSector, fileSectors,
                                        &e->geo, &e->capacity, reason);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // Taken from the file's size and not from the freeSector stored in the header.
   e->dataEnd = fileSectors;
   return DISKLIBERR_SUCCESS;
}

// Lives on SyncIO's stack and is reached through the token's clientData. That holds because SyncIO
// does not return before done is set.
struct SyncDone {
   bool done = false;
   DiskLibError error = 0;
};

void OnSyncDone(void *data, DiskLibError error)
{
   SyncDone *d = static_cast<SyncDone *>(data);
   // Stored ahead of done, which is what the waiting loop tests.
   d->error = error;
   d->done = true;
}

/* Unallocated and zero grains read as zeros; everything else is grain I/O. */
void SyncRun(const SparseMapCaller *caller, IOVector *run, DiskLibAsyncToken *token,
             SparseGrainState state)
{
   // Only reads can be answered here. A write goes on to grain I/O whatever the grain's state,
   // since it may have to allocate the grain.
   if (run->read && state != SPARSE_GRAIN_ALLOCATED) {
      IOV_Zero(run);
      // Read out before IOV_Free, as the vector is gone after it and the token still needs the
      // count.
      uint64_t bytes = run->numBytes;
      IOV_Free(run);
      DiskLibAsyncTokenDone(token, bytes, DISKLIBERR_SUCCESS);
      return;
   }
   SparseExtentRWv(static_cast<SparseExtent *>(caller->self), nullptr, run, token);
}

/* One request through the asynchronous path, waited for. */
DiskLibError SyncIO(SparseExtent *e, uint64_t sector, uint64_t count, void *buffer, bool read)
{
   // Without a handle, with an open that excludes I/O, or with no table cache, sectors cannot be
   // mapped to grains.
   if (e->handle == 0 || (e->openFlags & DISKLIB_OPEN_NOIO) || e->gtCache == nullptr) {
      return Err(DISKLIBERR_INVAL);
   }
   if (!read && SparseExtentReadOnly(e)) {
      return Err(DISKLIBERR_RDONLY);
   }
   // Compared by subtraction, because sector + count could overflow; the first test keeps the
   // subtraction from wrapping. With a capacity of 1000, 10 sectors at 990 pass and 11 do not.
   if (sector > e->capacity || count > e->capacity - sector) {
      return Err(DISKLIBERR_OUTOFRANGE);
   }
   // Tested after the range, so an empty request that starts past the capacity still fails.
   if (count == 0) {
      return DISKLIBERR_SUCCESS;
   }
   IOVector single;
   struct iovec entry;
   IOV_MakeSingle(&single, &entry, sector, count, SPARSE_SECTOR_SIZE, buffer, read);
   // SyncRun frees the vector it is handed, while single and entry live on this stack, so a
   // duplicate goes down the path.
   IOVector *v = IOV_Duplicate(&single);
   SyncDone done;
   DiskLibAsyncToken token = {};
   // Holds the bytes of the whole request, because the mapping may split it into runs that report
   // their shares one by one.
   token.bytesRemaining = v->numBytes;
   token.completion = OnSyncDone;
   token.clientData = &done;
   SparseMapCaller caller = {SyncRun, nullptr, nullptr, e, nullptr, 0};
   SparseExtentMapRWv(e, v, &token, &caller);
   // A read of unallocated grains can complete inside the mapping call, and then the loop is not
   // entered.
   for (uint32_t turns = 0; !done.done; turns++) {
      /* Each turn runs until nothing is in flight; a request left over
       * would be a lost completion. */
      VERIFY(turns < 1000000);
      ObjLib_Wait(e->handle, 1, &done.done);
   }
   return done.error;
}

DiskLibError LoadGD(SparseExtent *e)
{
   if (e->geo.numGTs == 0) {
      /* Nothing to read (an extent of no grains): no table either. */
      e->gd.clear();
      return DISKLIBERR_SUCCESS;
   }
   // The main directory is the one loaded; the redundant one is not read here.
   uint64_t sector = e->legacy ? e->cowd.rootOffset : e->header.gdOffset;
   std::vector<uint8_t> bytes((uint64_t)e->geo.gdSectors * SPARSE_SECTOR_SIZE);
   DiskLibError err = SparseExtentReadAt(e, bytes.data(), bytes.size(), sector);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // The directory is read in whole sectors, and the entries behind the last table are dropped: of
   // the 256 entries in two sectors, 130 are kept for 130 tables.
   e->gd.assign(e->geo.numGTs, 0);
   if (!e->gd.empty()) {
      memcpy(e->gd.data(), bytes.data(), e->gd.size() * 4);
   }
   /* An open without I/O reads no table through the directory, so that the
    * checkers reach a damaged one. */
   for (uint32_t v : e->gd) {
      /* A table must lie inside the file, behind the header. */
      if (v != 0 && (v < 1 || (uint64_t)v + e->geo.gtSectors > e->fileSize / 512) &&
          !(e->openFlags & DISKLIB_OPEN_NOIO)) {
         // A zero entry has no table and passes. A table of 4 sectors at 1000 needs a file of at
         // least 1004 sectors.
         return Err(DISKLIBERR_NEEDSREPAIR);
      }
   }
   return DISKLIBERR_SUCCESS;
}

} // namespace

extern "C" {

// The null manager name leaves the choice to the open flags and the options.
DiskLibError
SparseExtent_OpenFile(const char *extentLine, const char *dirName, uint32_t openFlags,
                      uint64_t startSector, SparseExtent **extent)
{
   return SparseExtent_OpenFileWithBackend(extentLine, dirName, openFlags, startSector, nullptr,
                                           extent);
}

// The extent reaches the caller at the very end. Until then every failure goes through Fail, which
// closes and frees it, and *extent is left untouched.
DiskLibError
SparseExtent_OpenFileWithBackend(const char *extentLine, const char *dirName, uint32_t openFlags,
                                 uint64_t startSector, const char *aioMgrName,
                                 SparseExtent **extent)
{
   const DiskLibOptions *opts = DiskLib_GetOptions();
   SparseExtent *e = new SparseExtent;
   e->openFlags = openFlags;
   e->startSector = startSector;
   e->dirName = dirName != nullptr ? dirName : "";
   const char *first = extentLine != nullptr ? strchr(extentLine, '"') : nullptr;
   // Holds the whole line until the name is parsed, so that a parse error has something to show in
   // the log.
   e->fileName = extentLine != nullptr ? extentLine : "";
   if (first == nullptr) {
      return Fail(e, "parse", Err(DISKLIBERR_INVALIDDISK),
                  "Failed to parse first quote in extent line.");
   }
   const char *last = strrchr(extentLine, '"');
   // The name runs from the first quote to the last one and may hold quotes itself. When both
   // searches find the same quote, the closing one is missing.
   if (last == first) {
      return Fail(e, "parse", Err(DISKLIBERR_INVALIDDISK),
                  "Failed to parse last quote in extent line.");
   }
   e->fileName.assign(first + 1, last - first - 1);
   std::string tail(last + 1);
   // A relative name is looked up in the directory given; an absolute one stands as it is.
   if (!e->fileName.empty() && e->fileName[0] != '/' && !e->dirName.empty()) {
      e->fileName = e->dirName + "/" + e->fileName;
   }

   ObjLibObjParams params = {};
   params.path = e->fileName.c_str();
   // The header is read through this handle even when the open excludes I/O, so a data handle and
   // read access are asked for whatever the caller's flags say.
   params.openFlags = (DiskLib_OpenFlagsToObjLib(openFlags) & ~OBJ_OPEN_NO_DATA_HANDLE) |
                      FILEIO_ACCESS_READ;
   params.lockRetries = (openFlags & EXTENT_OPEN_LOCK_ONCE) ? 0 : opts->openRetries;
   params.aioMgrName = aioMgrName;
   // The caller's choice comes first, then the alternative manager for an unbuffered open, then
   // "Simple". The option may be unset, hence the second null test.
   if (params.aioMgrName == nullptr && (openFlags & EXTENT_OPEN_UNBUFFERED)) {
      params.aioMgrName = opts->altAioMgrName;
   }
   if (params.aioMgrName == nullptr) {
      params.aioMgrName = "Simple";
   }
   ObjLibError oerr = ObjLib_Open(&params, &e->handle);
   // A manager other than "Simple" gets one fallback. If "Simple" itself was refused, a second try
   // would change nothing.
   if (ObjLib_GetErrorClass(oerr) != 0 && strcmp(params.aioMgrName, "Simple") != 0) {
      SPARSE_LOG(DISKLIB_LOG_WARNING, "Opening unbuffered failed; trying Simple.\n");
      params.aioMgrName = "Simple";
      e->handle = 0;
      oerr = ObjLib_Open(&params, &e->handle);
   }
   if (ObjLib_GetErrorClass(oerr) != 0) {
      // Fail closes any nonzero handle, so whatever the failed open left here must be cleared
      // first.
      e->handle = 0;
      DiskLibSetLastFailedPath(e->fileName.c_str());
      return Fail(e, "open", DiskLib_MakeError(DISKLIBERR_OBJLIB, oerr), "ObjLib_Open failed");
   }
   /* A read-only open never appends a grain, so it has no use for the
    * preallocation mode and skips the file system probe that picks it. */
   if (!SparseExtentReadOnly(e)) {
      SparseExtentChoosePregrow(e);
   }

   const char *reason = "Failed to load header.";
   DiskLibError err = OpenHeader(e, tail, &reason);
   if (DISKLIB_FAILED(err)) {
      if (DISKLIB_ERROR_CODE(err) == DISKLIBERR_NEEDSREPAIR) {
         NoteCapacityBeyondFormat(e);
      }
      return Fail(e, "open", err, reason);
   }
   if (!(openFlags & DISKLIB_OPEN_NOIO) && opts->sparseMaxFileSizeCheck) {
      uint64_t metadata = e->legacy ? SparseFormat_LegacyMetadataSectors(&e->geo)
                                    : e->header.overHead;
      // A writable extent is judged by the size it reaches with all grains allocated, a read-only
      // one by its present size.
      uint64_t finalBytes = SparseExtentReadOnly(e) ? e->fileSize
                                                    : (e->capacity + metadata) * SPARSE_SECTOR_SIZE;
      if (!File_SupportsFileSize(e->fileName.c_str(), finalBytes)) {
         return Fail(e, "open", DiskLib_MakeErrorFromFileIO(FILEIO_FBIG),
                     "Underlying file system does not support files that large.");
      }
   }
   /* An unclean file, or any file when asked, gets the full check; an open
    * without I/O loads no grain metadata and checks nothing, so that the
    * check and the repair reach a damaged file. */
   bool full = opts->sparseOpenForceCheck || (!e->legacy && e->header.uncleanShutdown);
   bool problems = false;
   bool noIO = (openFlags & DISKLIB_OPEN_NOIO) != 0;
   // The quick check covers writable and legacy extents, the full one unclean files and forced
   // checks. A clean read-only extent of the current layout goes without either, unless the option
   // forces it.
   if (!noIO && (full || !SparseExtentReadOnly(e) || e->legacy)) {
      DiskLibCheckResult summary = {};
      void *found = nullptr;
      err = SparseExtentCheckInternal(e, !full, &summary, &found);
      if (DISKLIB_FAILED(err)) {
         return Fail(e, "open", err,
                     full ? "Failed trying to check disk for errors (regular check)."
                          : "Failed trying to check disk for errors (quick check).");
      }
      // Finding errors is not a failure of the check itself. They are noted here and end the open
      // further down, after a legacy header has had the chance to record them.
      problems = found != nullptr || summary.errorsFound;
      SparseChecker_FreeResult(found);
   }
   if (e->legacy && !SparseExtentReadOnly(e) && !noIO) {
      COWDiskHeader &h = e->cowd;
      // Worked out before the fields change, so that a legacy header that is already consistent is
      // not written again.
      bool write = problems || (h.flags & COWDFLAG_INCONSISTENT) ||
                   h.savedGeneration != h.generation;
      // A legacy header shows its state through the flag and the two generations: a difference of
      // one marks trouble, and an extent that checks out has both put right.
      if (problems) {
         h.flags |= COWDFLAG_INCONSISTENT;
         h.savedGeneration = h.generation + 1;
      } else {
         h.flags &= ~COWDFLAG_INCONSISTENT;
         h.savedGeneration = h.generation;
      }
      // A failed write is logged and no more; whether the open succeeds still rests on problems.
      if (write && DISKLIB_FAILED(SparseExtentWriteHeader(e))) {
         SPARSE_LOG(DISKLIB_LOG_WARNING, "Failed to write header to update consistency info\n");
      }
   }
   if (!noIO && !problems && opts->disableSparseChecker && !e->legacy &&
       !SparseExtentReadOnly(e) && !SparseExtentMarkers(e)) {
      /* The entry writer and the redundant toggle write at the directories'
       * pre-allocated places: elsewhere they would overwrite data. */
      bool canonical = false;
      err = SparseChecker_DirectoriesCanonical(e, &canonical);
      // When the question cannot be answered, the directories are treated as misplaced.
      problems = DISKLIB_FAILED(err) || !canonical;
   }
   if (problems) {
      NoteCapacityBeyondFormat(e);
      return Fail(e, "open", Err(DISKLIBERR_NEEDSREPAIR), "Disk needs repair.");
   }
   err = LoadGD(e);
   if (DISKLIB_FAILED(err)) {
      SPARSE_LOG(DISKLIB_LOG_ERROR, "\"%s\" : Grain MD init failed : %s\n", e->fileName.c_str(),
                 "Failed to initialize GD cache.");
      return Fail(e, "open", err, "Failed to init meta data cache.");
   }
   // Walks the directory, so it has to follow LoadGD, and it settles the data end before the table
   // cache is set up.
   DataEndPastMetadata(e);
   err = SparseExtentInitMetadata(e);
   if (DISKLIB_FAILED(err)) {
      SPARSE_LOG(DISKLIB_LOG_ERROR, "\"%s\" : Grain MD init failed : %s\n", e->fileName.c_str(),
                 "Failed to initialize GT cache.");
      return Fail(e, "open", err, "Failed to init meta data cache.");
   }
   if (!e->legacy && !SparseExtentReadOnly(e) && !SparseExtentMarkers(e) &&
       !(openFlags & DISKLIB_OPEN_NOIO)) {
      bool want = opts->redundantGrainMetadata != 0;
      bool have = (e->header.flags & SPARSEFLAG_USE_REDUNDANT) != 0;
      /* Without a redundant directory there is nothing to keep up to date. */
      if (want != have && (have || e->header.rgdOffset != 0)) {
         // Comes last, once the directory and the table cache are in place.
         err = SparseExtentToggleRedundant(e, want);
         if (DISKLIB_FAILED(err)) {
            SPARSE_LOG(DISKLIB_LOG_ERROR, "\"%s\" : Grain MD init failed : %s\n",
                       e->fileName.c_str(), DiskLib_Err2String(err));
            return Fail(e, "open", err, "Failed to init meta data cache.");
         }
      }
   }
   *extent = e;
   return DISKLIBERR_SUCCESS;
}

// Writes out what is pending in an order that a power loss cannot turn into a false clean mark:
// tables, end marker, sync, then the header. e is freed whatever happens, so the caller must drop
// it even when an error comes back. A null extent succeeds.
DiskLibError
SparseExtent_CloseFile(SparseExtent *e)
{
   DiskLibError result = DISKLIBERR_SUCCESS;
   if (e == nullptr) {
      return result;
   }
   if (!(e->openFlags & DISKLIB_OPEN_NOIO) && e->handle != 0) {
      // Requests in flight are finished before the tables are flushed and before the handle goes
      // away.
      ObjLib_Wait(e->handle, 0, nullptr);
      DiskLibError err = SparseExtentFlushTableChanges(e, true);
      if (DISKLIB_FAILED(err)) {
         result = err;
      }
   }
   if (!(e->openFlags & DISKLIB_OPEN_NOIO) && !SparseExtentReadOnly(e) && e->handle != 0) {
      if (e->eosPending) {
         std::vector<uint8_t> zero(SPARSE_SECTOR_SIZE, 0);
         // The marker goes to the data end without moving it, so it does not count as data.
         DiskLibError err = SparseExtentWriteAt(e, zero.data(), zero.size(), e->dataEnd);
         if (DISKLIB_FAILED(err)) {
            SPARSE_LOG(DISKLIB_LOG_WARNING, "Failed to write EOS marker: %s (%d).\n",
                       DiskLib_Err2String(err), (int)err);
         } else {
            /* A last record written again shorter leaves the old one's tail
             * behind the marker: the file ends with its marker again, as
             * the next open (and every other reader) expects. */
            uint64_t end = (e->dataEnd + 1) * SPARSE_SECTOR_SIZE;
            uint64_t size = 0;
            // Only a longer file is cut: with a data end of 900 the marker fills sector 900, and
            // the file should end at 901 sectors.
            if (ObjLib_GetErrorClass(ObjLib_GetSize(e->handle, &size)) == 0 && size > end) {
               ObjLib_Truncate(e->handle, end, nullptr);
            }
         }
         e->eosPending = false;
      }
      /* The clean mark goes down only once every table and grain before it
       * is stable. */
      if (e->written) {
         // An extent that was not written to is closed without waiting for a sync.
         ObjLib_Sync(e->handle);
      }
      // After a failed flush the mark stays up, so that the next open with I/O runs the full
      // check.
      if (!e->legacy && e->header.uncleanShutdown && DISKLIB_SUCCEEDED(result)) {
         e->header.uncleanShutdown = 0;
         e->headerModified = true;
      }
      if (e->headerModified) {
         DiskLibError err = SparseExtentWriteHeader(e);
         if (DISKLIB_FAILED(err)) {
            SPARSE_LOG(DISKLIB_LOG_WARNING, "Failed to write out header: %s (%d).\n",
                       DiskLib_Err2String(err), (int)err);
            result = err;
         }
         // Makes the header itself durable; the sync above covers the data it vouches for.
         ObjLib_Sync(e->handle);
      }
   }
   // Looks at the file after the header has been written, and for a read-only extent just when
   // checks are forced. What the check finds is released here, and only a check that could not run
   // changes the result.
   if ((!SparseExtentReadOnly(e) || DiskLib_GetOptions()->sparseOpenForceCheck) &&
       !(e->openFlags & DISKLIB_OPEN_NOIO) && e->handle != 0) {
      DiskLibCheckResult summary = {};
      void *found = nullptr;
      DiskLibError err = SparseExtentCheckInternal(e, !DiskLib_GetOptions()->sparseOpenForceCheck,
                                                   &summary, &found);
      SparseChecker_FreeResult(found);
      if (DISKLIB_FAILED(err)) {
         SPARSE_LOG(DISKLIB_LOG_WARNING, "Failed trying to check disk for errors on close.\n");
         if (DISKLIB_SUCCEEDED(result)) {
            result = err;
         }
      }
   }
   if (e->handle != 0) {
      // Kept for the log line, because the close is given the address of the handle and may change
      // it.
      uint32_t handle = e->handle;
      ObjLibError oerr = ObjLib_Close(&e->handle);
      if (ObjLib_GetErrorClass(oerr) != 0) {
         SPARSE_LOGNB(DISKLIB_LOG_ERROR, "%s: Failed to close objhandle %d: %s (%lu)\n",
                      "SparseExtentClose", (int)handle, ObjLib_Err2String(oerr),
                      (unsigned long)oerr);
         // An earlier error is the more useful one and is not replaced.
         if (DISKLIB_SUCCEEDED(result)) {
            result = Err(DISKLIBERR_OBJLIB);
         }
      }
   }
   SparseExtentFreeMetadata(e);
   SPARSE_LOG(DISKLIB_LOG_INFO, "\"%s\" : closed.\n", e->fileName.c_str());
   CryptoSector_Release(e->cipher);
   delete e;
   return result;
}

uint64_t SparseExtent_Capacity(const SparseExtent *e) { return e->capacity; }
uint64_t SparseExtent_GrainSize(const SparseExtent *e) { return e->geo.grainSize; }
uint64_t SparseExtent_DataEnd(const SparseExtent *e) { return e->dataEnd; }

DiskLibError
SparseExtent_GetGrainState(SparseExtent *e, uint64_t sector, SparseGrainState *state)
{
   if (sector >= e->capacity) {
      return Err(DISKLIBERR_OUTOFRANGE);
   }
   SparseLocation loc;
   SparseFormat_Locate(&e->geo, sector, &loc);
   // The read fills a whole table, so there must be room for all its entries even though one is
   // looked at.
   std::vector<uint32_t> table(e->geo.numGTEsPerGT);
   DiskLibError err = SparseExtentReadGTSync(e, loc.gdIndex, table.data());
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // An entry is zero for a grain without data of its own, MAGIC_GTE for one known to be zeros,
   // and otherwise the grain is allocated.
   uint32_t v = table[loc.gtIndex];
   *state = v == 0 ? SPARSE_GRAIN_UNALLOCATED : v == MAGIC_GTE ? SPARSE_GRAIN_ZERO
                                                              : SPARSE_GRAIN_ALLOCATED;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
SparseExtent_ReadSync(SparseExtent *e, uint64_t sector, uint64_t count, void *buffer)
{
   return SyncIO(e, sector, count, buffer, true);
}

DiskLibError
SparseExtent_WriteSync(SparseExtent *e, uint64_t sector, uint64_t count, const void *buffer)
{
   // Both directions share one path that takes a plain pointer; read is false here, so the buffer
   // serves as the source.
   return SyncIO(e, sector, count, const_cast<void *>(buffer), false);
}

// Syncs what has already been written to the object. Table changes still held in memory are not
// flushed here; the close does that.
DiskLibError
SparseExtent_SyncData(SparseExtent *e)
{
   if (e->handle == 0) {
      return Err(DISKLIBERR_INVAL);
   }
   ObjLibError err = ObjLib_Sync(e->handle);
   return ObjLib_GetErrorClass(err) == 0 ? (DiskLibError)DISKLIBERR_SUCCESS
                                         : DiskLib_MakeErrorFromObjLib(err);
}

} // extern "C"
