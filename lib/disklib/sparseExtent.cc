/*
 * An open hosted sparse extent: the open checks, the header's clean mark, the
 * grain tables and their redundant copies, and synchronous grain I/O.
 */
#include "disklib/sparseExtent.h"
#include "disklib/sparseExtentInt.h"

#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "disklib/diskLibInt.h"
#include "disklib/sparseCheck.h"
#include "file/file.h"
#include "file/fileIO.h"

namespace {

// A record opens with an 8-byte disk sector and a 4-byte data length when the extent has markers,
// and with the length alone when it has none.
const uint32_t kRecordHeaderMarkers = 12;
const uint32_t kRecordHeaderPlain = 4;

DiskLibError Ok() { return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0); }
DiskLibError Err(uint32_t code) { return DiskLib_MakeError(code, 0); }

} // namespace

bool SparseExtentReadOnly(const SparseExtent *e) { return (e->openFlags & DISKLIB_OPEN_RDONLY) != 0; }
// OpenHeader decodes the first bytes into header before it knows the format, so for a legacy
// extent those flags are meaningless and must not be looked at. The same test guards the marker
// and redundancy queries.
bool SparseExtentCompressed(const SparseExtent *e)
{
   return !e->legacy && (e->header.flags & SPARSEFLAG_COMPRESSED) != 0;
}
bool SparseExtentMarkers(const SparseExtent *e)
{
   return !e->legacy && (e->header.flags & SPARSEFLAG_COMPRESSED_MARKERS) != 0;
}

// The position is in sectors but len is in bytes. The range is not compared with dataEnd or
// fileSize here, so callers do that where it matters.
DiskLibError SparseExtentReadAt(SparseExtent *e, void *buf, uint64_t len, uint64_t sector)
{
   ObjLibError err = ObjLib_ReadSync(e->handle, buf, len, sector * SPARSE_SECTOR_SIZE);
   return ObjLib_GetErrorClass(err) == 0 ? Ok() : DiskLib_MakeErrorFromObjLib(err);
}

DiskLibError SparseExtentWriteAt(SparseExtent *e, const void *buf, uint64_t len, uint64_t sector)
{
   ObjLibError err = ObjLib_WriteSync(e->handle, buf, len, sector * SPARSE_SECTOR_SIZE);
   return ObjLib_GetErrorClass(err) == 0 ? Ok() : DiskLib_MakeErrorFromObjLib(err);
}

// Encodes whichever header the extent has and puts it at sector 0. headerModified is cleared only
// after a successful write, so a failed one is tried again at close.
DiskLibError SparseExtentWriteHeader(SparseExtent *e)
{
   DiskLibError err;
   if (e->legacy) {
      // A plain legacy extent allocates at dataEnd and copies it into freeSector just before
      // encoding. With dunfsSparse, freeSector is itself the allocation point that Append moves,
      // and overwriting it with dataEnd would lose that position.
      if (!e->dunfsSparse) {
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
   // Only the first metadata change after a clean open pays for a header write; later calls return
   // here. Legacy extents have no such mark and rely on the generation numbers handled at open.
   if (e->legacy || e->header.uncleanShutdown != 0) {
      return Ok();
   }
   // The mark goes to the file before the caller changes any table. If the extent is never closed
   // properly, the next open finds it set and runs the full check.
   e->header.uncleanShutdown = 1;
   e->headerModified = true;
   DiskLibError err = SparseExtentWriteHeader(e);
   if (DISKLIB_FAILED(err)) {
      SPUTIL_LOG(DISKLIB_LOG_WARNING, " Failed to mark disk as unclean : %s (%d).\n",
                 DiskLib_Err2String(err), (int)err);
      // Taking the mark back in memory makes the next change try the write again; left at 1, the
      // early return above would let changes go on with no mark in the file.
      e->header.uncleanShutdown = 0;
   }
   return err;
}

// Both the flag and a redundant directory position are needed, because WriteGT computes where the
// copy goes from rgdOffset.
bool SparseExtentRedundant(const SparseExtent *e)
{
   return !e->legacy && (e->header.flags & SPARSEFLAG_USE_REDUNDANT) &&
          e->header.rgdOffset != 0;
}

namespace {

uint64_t GtSector(const SparseExtent *e, uint32_t t) { return e->gd[t]; }

// Hands out a pointer into the gts cache, reading the table on first use. Callers edit the cached
// entries through that pointer and then call WriteGT. A directory entry of 0 yields a table of
// zeros without any read.
DiskLibError LoadGT(SparseExtent *e, uint32_t t, std::vector<uint32_t> **table)
{
   auto it = e->gts.find(t);
   if (it == e->gts.end()) {
      std::vector<uint32_t> entries(e->geo.gtBytes / 4, 0);
      if (e->gd[t] != 0) {
         // fileSize is the size found at open and does not grow with Append. A table made later by
         // CreateGT lies past it but does not reach this test, because CreateGT puts the table in
         // the cache itself.
         if (GtSector(e, t) + e->geo.gtSectors > e->fileSize / SPARSE_SECTOR_SIZE) {
            SPARSE_LOG(DISKLIB_LOG_WARNING, "\"%s\" : failed to load GT cache entry %d.\n",
                       e->fileName.c_str(), (int)t);
            return Err(DISKLIBERR_NEEDSREPAIR);
         }
         DiskLibError err = SparseExtentReadAt(e, entries.data(), e->geo.gtBytes, GtSector(e, t));
         if (DISKLIB_FAILED(err)) {
            SPARSE_LOG(DISKLIB_LOG_WARNING, "\"%s\" : failed to load GT cache entry %d.\n",
                       e->fileName.c_str(), (int)t);
            return err;
         }
      }
      // Tables enter the cache only after a complete read, so a failed load leaves nothing behind
      // and the next call reads again.
      it = e->gts.emplace(t, std::move(entries)).first;
   }
   *table = &it->second;
   return Ok();
}

// Writes the cached table to its place and then to its redundant copy, which is left alone if the
// first write fails. The table must already be cached and have a directory entry: operator[] would
// otherwise insert an empty vector, too short for a write of gtBytes.
DiskLibError WriteGT(SparseExtent *e, uint32_t t)
{
   const std::vector<uint32_t> &table = e->gts[t];
   DiskLibError err = SparseExtentWriteAt(e, table.data(), e->geo.gtBytes, GtSector(e, t));
   if (DISKLIB_SUCCEEDED(err) && SparseExtentRedundant(e)) {
      // The copy lies as far from rgdOffset as the table lies from gdOffset. With gdOffset 513,
      // rgdOffset 1 and a table at sector 517, the copy goes to 517 + 1 - 513 = 5.
      err = SparseExtentWriteAt(e, table.data(), e->geo.gtBytes,
                    GtSector(e, t) + e->header.rgdOffset - e->header.gdOffset);
   }
   if (DISKLIB_FAILED(err)) {
      SPARSE_LOG(DISKLIB_LOG_ERROR, "\"%s\" : Failed to write GT %d.\n", e->fileName.c_str(),
                 (int)t);
   }
   return err;
}

DiskLibError WriteGD(SparseExtent *e)
{
   uint64_t sector = e->legacy ? e->cowd.rootOffset : e->header.gdOffset;
   // The directory is written whole, for a change of one entry too. The buffer is rounded up to
   // full sectors, and the bytes behind the last entry go out as zeros.
   std::vector<uint8_t> bytes((uint64_t)e->geo.gdSectors * SPARSE_SECTOR_SIZE, 0);
   memcpy(bytes.data(), e->gd.data(), e->gd.size() * 4);
   DiskLibError err = SparseExtentWriteAt(e, bytes.data(), bytes.size(), sector);
   if (DISKLIB_FAILED(err)) {
      SPARSE_LOG(DISKLIB_LOG_ERROR, "\"%s\" : failed to write GD to disk. 0 byte(s) processed. "
                 "%s (%lx).\n", e->fileName.c_str(), DiskLib_Err2String(err),
                 (unsigned long)err);
   }
   return err;
}

// A dunfsSparse file can already be longer than its used part, so its next free sector comes from
// the header. The other formats grow at the end of their data.
uint64_t AllocationPoint(const SparseExtent *e)
{
   return e->dunfsSparse ? e->cowd.freeSector : e->dataEnd;
}

/* Appends whole sectors at the allocation point; *at is where they went. */
DiskLibError Append(SparseExtent *e, const void *buf, uint64_t sectors, uint64_t *at)
{
   if (e->handle == 0) {
      SPARSE_LOG(DISKLIB_LOG_ERROR, "Obj handle closed unexpectedly at %s\n",
                 "SparseExtentGrowDisk");
      return Err(DISKLIBERR_FILEIO);
   }
   SPARSE_LOG(DISKLIB_LOG_VERBOSE, "\"%s\" : Growing disk by %lu sectors.\n",
              e->fileName.c_str(), (unsigned long)sectors);
   *at = AllocationPoint(e);
   // Table and directory entries are 32-bit sector numbers, so the end of the new space must fit
   // in one. Appending 128 sectors at 4294967200 would end at 4294967328, above 4294967295, and
   // returns DISKLIBERR_NOSPACE before anything is written.
   if (*at + sectors > UINT32_MAX) {
      return Err(DISKLIBERR_NOSPACE);
   }
   // The allocation point moves only after this write succeeds, so a failed append leaves the
   // extent's bookkeeping as it was and the same sectors are used next time.
   DiskLibError err = SparseExtentWriteAt(e, buf, sectors * SPARSE_SECTOR_SIZE, *at);
   if (DISKLIB_FAILED(err)) {
      SPARSE_LOG(DISKLIB_LOG_ERROR, "\"%s\" : failed to grow disk: %s (%lx).\n",
                 e->fileName.c_str(), DiskLib_Err2String(err), (unsigned long)err);
      return err;
   }
   if (e->dunfsSparse) {
      e->cowd.freeSector = (uint32_t)(*at + sectors);
      e->headerModified = true;
      // Filling space inside the file must not lower dataEnd. With freeSector 1000 and dataEnd
      // 5000, appending 128 sectors gives freeSector 1128 and leaves dataEnd at 5000.
      if (*at + sectors > e->dataEnd) {
         e->dataEnd = *at + sectors;
      }
   } else {
      e->dataEnd = *at + sectors;
      /* A legacy header records the new end as its freeSector. */
      e->headerModified |= e->legacy;
   }
   // The new data went over the old end marker, since dataEnd excludes that sector. CloseFile
   // writes a fresh marker at the final end, once for however many appends there were.
   if (SparseExtentMarkers(e)) {
      e->eosPending = true;
   }
   return Ok();
}

// Gives directory slot t an empty table. The zeroed table is written before the directory points
// to it, so the slot does not refer to sectors with unknown contents.
DiskLibError CreateGT(SparseExtent *e, uint32_t t)
{
   DiskLibError err = SparseExtentMarkUnclean(e);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   SPARSE_LOG(DISKLIB_LOG_VERBOSE, "Creating GT #%d.\n", (int)t);
   /* Uncompressed grains stay grain-aligned behind a new table. */
   uint64_t sectors = e->geo.gtSectors;
   if (!e->legacy && !SparseExtentCompressed(e)) {
      // With 4 table sectors and grains of 128, this gives (4 + 127) / 128 * 128 = 128 sectors.
      // Without the rounding, the alignment test in SparseExtent_WriteSync would refuse the next
      // new grain.
      sectors = (sectors + e->geo.grainSize - 1) / e->geo.grainSize * e->geo.grainSize;
   }
   std::vector<uint8_t> zero(sectors * SPARSE_SECTOR_SIZE, 0);
   uint64_t at = 0;
   err = Append(e, zero.data(), sectors, &at);
   if (DISKLIB_FAILED(err)) {
      SPARSE_LOG(DISKLIB_LOG_ERROR, "\"%s\" : failed to create GT #%d.\n",
                 e->fileName.c_str(), (int)t);
      return err;
   }
   e->gd[t] = (uint32_t)at;
   // The cache is seeded here because LoadGT would refuse a table that lies past the file size
   // recorded at open.
   e->gts[t] = std::vector<uint32_t>(e->geo.gtBytes / 4, 0);
   err = WriteGD(e);
   if (DISKLIB_FAILED(err)) {
      // Undoes the slot and the cached table so that a later write to this range creates the table
      // anew. The appended sectors are not given back; dataEnd stays where Append left it.
      e->gd[t] = 0;
      e->gts.erase(t);
      return err;
   }
   SPARSE_LOG(DISKLIB_LOG_VERBOSE, "\"%s\" : GT #%d created\n", e->fileName.c_str(), (int)t);
   return Ok();
}

void LogZlibOnce()
{
   static std::once_flag once;
   // ZLIB_VERSION is the version of the zlib header this was built against, which can differ from
   // that of the library loaded at run time. The line is logged once per process.
   std::call_once(once, [] { Log("Using zlib version %s\n", ZLIB_VERSION); });
}

DiskLibError Corrupt() { return DiskLib_MakeErrorFromIOMgr(10); }

/* The whole grain of a compressed record at sector; *recSectors its size. */
DiskLibError ReadRecord(SparseExtent *e, uint64_t sector, uint64_t grain,
                        std::vector<uint8_t> &out, uint64_t *recSectors)
{
   LogZlibOnce();
   uint64_t grainBytes = e->geo.grainSize * SPARSE_SECTOR_SIZE;
   // The record's length is unknown until it has been read, so one read covers the largest size
   // expected. For a grain of 128 sectors that is (65536 + 128 + 13 + 12 + 511) / 512 = 129
   // sectors.
   uint64_t bound = (grainBytes + grainBytes / 512 + 13 + kRecordHeaderMarkers +
                     SPARSE_SECTOR_SIZE - 1) / SPARSE_SECTOR_SIZE;
   // Besides reporting an entry that points past the data, this keeps the subtraction below from
   // wrapping around and makes n at least 1.
   if (sector >= e->dataEnd) {
      return DiskLib_MakeErrorFromObjLib(OBJLIB_CLASS_READ_EOF);
   }
   // The last record of the file is often shorter than the bound, so the read is cut at dataEnd
   // rather than running into the end marker or past the file.
   uint64_t n = std::min(bound, e->dataEnd - sector);
   std::vector<uint8_t> rec(n * SPARSE_SECTOR_SIZE);
   DiskLibError err = SparseExtentReadAt(e, rec.data(), rec.size(), sector);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   uint32_t hdr = SparseExtentMarkers(e) ? kRecordHeaderMarkers : kRecordHeaderPlain;
   uint32_t len;
   if (SparseExtentMarkers(e)) {
      uint64_t lba;
      memcpy(&lba, rec.data(), 8);
      // The record must name the grain it was looked up for, counted in sectors of the whole disk.
      // With startSector 0 and grains of 128, grain 5 must carry 640. A mismatch means that the
      // entry leads to some other record.
      if (lba != e->startSector + grain * e->geo.grainSize) {
         return Corrupt();
      }
      memcpy(&len, rec.data() + 8, 4);
   } else {
      memcpy(&len, rec.data(), 4);
   }
   // len comes from the file and has to fit in the bytes read, or uncompress would run off the
   // buffer. rec holds at least one sector, so subtracting the header size cannot wrap.
   if (len > rec.size() - hdr) {
      return Corrupt();
   }
   *recSectors = (hdr + (uint64_t)len + SPARSE_SECTOR_SIZE - 1) / SPARSE_SECTOR_SIZE;
   out.assign(grainBytes, 0);
   // uncompress takes the room available in outLen and returns the number of bytes produced in it,
   // which is why it is set first and compared afterwards.
   uLongf outLen = (uLongf)grainBytes;
   int zr = uncompress(out.data(), &outLen, rec.data() + hdr, len);
   // A stream that inflates without error but yields less than a full grain is refused as well, so
   // callers can copy any part of out.
   if (zr != Z_OK || outLen != grainBytes) {
      Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_WARNING), "Inflate failed (%s)\n", zError(zr));
      return Corrupt();
   }
   return Ok();
}

/* Compresses one grain into a record padded to whole sectors. */
std::vector<uint8_t> MakeRecord(SparseExtent *e, uint64_t grain, const uint8_t *data)
{
   // The result is ready for Append: header, compressed data, zero padding. An empty vector means
   // that compression failed, and callers must test for it before appending.
   LogZlibOnce();
   uint64_t grainBytes = e->geo.grainSize * SPARSE_SECTOR_SIZE;
   uint32_t hdr = SparseExtentMarkers(e) ? kRecordHeaderMarkers : kRecordHeaderPlain;
   // cap goes into compress2 as the space available and comes back as the compressed size.
   uLongf cap = compressBound((uLong)grainBytes);
   std::vector<uint8_t> rec(hdr + cap);
   int level = (int)DiskLib_GetOptions()->compressionLevel;
   if (compress2(rec.data() + hdr, &cap, data, (uLong)grainBytes, level) != Z_OK) {
      rec.clear();
      return rec;
   }
   // The stored length counts compressed bytes only, without header or padding; ReadRecord adds
   // the header back when it works out the sectors used.
   uint32_t len = (uint32_t)cap;
   if (SparseExtentMarkers(e)) {
      uint64_t lba = e->startSector + grain * e->geo.grainSize;
      memcpy(rec.data(), &lba, 8);
      memcpy(rec.data() + 8, &len, 4);
   } else {
      memcpy(rec.data(), &len, 4);
   }
   // Entries hold sector numbers, so the next record has to start on a sector boundary. A 12-byte
   // header with 1000 bytes of data makes 1012 bytes and is padded to 1024.
   rec.resize((hdr + len + SPARSE_SECTOR_SIZE - 1) / SPARSE_SECTOR_SIZE * SPARSE_SECTOR_SIZE, 0);
   return rec;
}

bool AllZero(const uint8_t *p, size_t n)
{
   for (size_t i = 0; i < n; i++) {
      if (p[i] != 0) {
         return false;
      }
   }
   return true;
}

// The common exit for a failed open. It closes the handle if there is one and deletes e, so the
// caller must return at once and not touch e again; err is passed through unchanged.
DiskLibError Fail(SparseExtent *e, const char *what, DiskLibError err, const char *reason)
{
   SPARSE_LOG(DISKLIB_LOG_ERROR, "\"%s\" : failed to %s (%d): %s\n", e->fileName.c_str(), what,
              (int)err, reason);
   if (e->handle != 0) {
      ObjLib_Close(&e->handle);
   }
   delete e;
   return err;
}

// Tries the hosted header first and falls back to the legacy one when the magic number differs. On
// success the geometry, capacity and dataEnd are set, which LoadGD and the I/O calls depend on. On
// failure reason holds text for the log, and the caller disposes of e.
DiskLibError OpenHeader(SparseExtent *e, const std::string &tail, const char **reason)
{
   uint8_t bytes[SPARSE_HEADER_BYTES];
   uint64_t size = 0;
   if (ObjLib_GetErrorClass(ObjLib_GetSize(e->handle, &size)) != 0) {
      *reason = "Failed to determine file size.";
      return Err(DISKLIBERR_OBJLIB);
   }
   e->fileSize = size;
   uint64_t fileSectors = size / SPARSE_SECTOR_SIZE;
   if (size < SPARSE_HEADER_BYTES || DISKLIB_FAILED(SparseExtentReadAt(e, bytes, sizeof bytes, 0))) {
      *reason = "Failed to load header.";
      return Err(DISKLIBERR_INVALIDDISK);
   }
   SparseExtentHeader_Decode(bytes, &e->header);
   bool rewrite = false;
   DiskLibError err;
   if (e->header.magicNumber == SPARSE_MAGICNUMBER) {
      err = SparseFormat_CheckHeader(&e->header, &rewrite, reason);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      // In whole sectors: a partial sector at the end of the file is not counted.
      e->dataEnd = fileSectors;
      if (e->header.flags & SPARSEFLAG_COMPRESSED_MARKERS) {
         // The header at sector 0 of such a file does not know where the directory is; a second
         // header near the end does. In a file of 1000 sectors the footer is at sector 998 and the
         // end marker at 999.
         if (e->header.gdOffset == SPARSE_GD_AT_END) {
            SparseExtentHeader footer = {};
            // The size test keeps fileSectors - 2 from wrapping. If the file is too short or the
            // read fails, footer stays zeroed and the magic test below refuses it.
            if (size >= 2 * SPARSE_SECTOR_SIZE &&
                DISKLIB_SUCCEEDED(SparseExtentReadAt(e, bytes, sizeof bytes, fileSectors - 2))) {
               SparseExtentHeader_Decode(bytes, &footer);
            }
            // A footer that again says the directory is at the end would give no position to read
            // it from, so it counts as unreadable.
            if (footer.magicNumber != SPARSE_MAGICNUMBER || footer.gdOffset == SPARSE_GD_AT_END) {
               *reason = "Unable to read footer.";
               return Err(DISKLIBERR_INVALIDDISK);
            }
            err = SparseFormat_CheckHeader(&footer, &rewrite, reason);
            if (DISKLIB_FAILED(err)) {
               return err;
            }
            // From here on the footer's values are the header. Setting rewrite marks the header as
            // modified, so closing a writable extent puts these values at sector 0.
            e->header = footer;
            rewrite = true;
         } else if (e->header.gdOffset == 0) {
            *reason = "Failed to check header.";
            return Err(DISKLIBERR_NEEDSREPAIR);
         }
         if (e->dataEnd > 0) {
            // The last sector is the end marker, not data. Leaving it out makes the next append
            // overwrite it: a file of 1000 sectors has dataEnd 999.
            e->dataEnd--;
         }
      }
      if ((e->header.flags & SPARSEFLAG_COMPRESSED) && e->header.compressAlgorithm != 0 &&
          e->header.compressAlgorithm != SPARSE_COMPRESSALGORITHM_DEFLATE) {
         SPARSE_LOG(DISKLIB_LOG_ERROR, "\"%s\" : unknown compression algorithm %d.\n",
                    e->fileName.c_str(), (int)e->header.compressAlgorithm);
         *reason = "Unknown compression algorithm.";
         return Err(DISKLIBERR_CMPUNSUP);
      }
      err = SparseFormat_BoundHeader(&e->header, fileSectors, &e->geo, reason);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      e->capacity = e->header.capacity;
      e->headerModified = rewrite;
      return Ok();
   }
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
   // Set only once the legacy magic has matched. After this the helpers stop consulting header and
   // use cowd.
   e->legacy = true;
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
   e->dataEnd = fileSectors;
   return Ok();
}

// Reads the directory into gd, one entry for each table. It needs the geometry from OpenHeader,
// and gdSectors must be large enough to hold numGTs entries of 4 bytes.
DiskLibError LoadGD(SparseExtent *e)
{
   uint64_t sector = e->legacy ? e->cowd.rootOffset : e->header.gdOffset;
   std::vector<uint8_t> bytes((uint64_t)e->geo.gdSectors * SPARSE_SECTOR_SIZE);
   DiskLibError err = SparseExtentReadAt(e, bytes.data(), bytes.size(), sector);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   e->gd.assign(e->geo.numGTs, 0);
   memcpy(e->gd.data(), bytes.data(), e->gd.size() * 4);
   // Entries of 0 pass, as they mean that no table exists yet. One bad entry fails the whole open
   // instead of surfacing later during I/O.
   for (uint32_t v : e->gd) {
      /* A table must lie inside the file, behind the header. */
      if (v != 0 && (v < 1 || (uint64_t)v + e->geo.gtSectors > e->fileSize / 512)) {
         return Err(DISKLIBERR_NEEDSREPAIR);
      }
   }
   return Ok();
}

} // namespace

// entries must have room for numGTEsPerGT values. A directory slot without a table succeeds and
// gives all zeros. The copy is the caller's own; changing it does not affect the cache.
DiskLibError SparseExtentReadGTSync(SparseExtent *e, uint32_t t, uint32_t *entries)
{
   if (t >= e->gd.size()) {
      return Err(DISKLIBERR_INVAL);
   }
   std::vector<uint32_t> *table = nullptr;
   DiskLibError err = LoadGT(e, t, &table);
   if (DISKLIB_SUCCEEDED(err)) {
      memcpy(entries, table->data(), (size_t)e->geo.numGTEsPerGT * 4);
   }
   return err;
}

extern "C" {

DiskLibError
SparseExtent_OpenFile(const char *extentLine, const char *dirName, uint32_t openFlags,
                      uint64_t startSector, SparseExtent **extent)
{
   // A null manager name leaves the choice to the open flags and the options.
   return SparseExtent_OpenFileWithBackend(extentLine, dirName, openFlags, startSector, nullptr,
                                           extent);
}

DiskLibError
SparseExtent_OpenFileWithBackend(const char *extentLine, const char *dirName, uint32_t openFlags,
                                 uint64_t startSector, const char *aioMgrName,
                                 SparseExtent **extent)
{
   // The steps build on each other: parse the line, open the file, read the header, check
   // consistency, load the directory, then adjust redundancy. Each failure on the way leaves
   // through Fail, so *extent is set only on success and the caller then owns it until
   // SparseExtent_CloseFile.
   const DiskLibOptions *opts = DiskLib_GetOptions();
   SparseExtent *e = new SparseExtent;
   e->openFlags = openFlags;
   e->startSector = startSector;
   e->dirName = dirName != nullptr ? dirName : "";
   const char *first = extentLine != nullptr ? strchr(extentLine, '"') : nullptr;
   e->fileName = extentLine != nullptr ? extentLine : "";
   if (first == nullptr) {
      return Fail(e, "parse", Err(DISKLIBERR_INVALIDDISK),
                  "Failed to parse first quote in extent line.");
   }
   const char *last = strrchr(extentLine, '"');
   // strrchr finds at least the quote that strchr found, so last is not null; equal pointers mean
   // that the line has just one quote.
   if (last == first) {
      return Fail(e, "parse", Err(DISKLIBERR_INVALIDDISK),
                  "Failed to parse last quote in extent line.");
   }
   e->fileName.assign(first + 1, last - first - 1);
   std::string tail(last + 1);
   // A relative name is taken from dirName: "d.vmdk" with dirName "/vms/a" becomes
   // "/vms/a/d.vmdk". An absolute name is used as it is.
   if (!e->fileName.empty() && e->fileName[0] != '/' && !e->dirName.empty()) {
      e->fileName = e->dirName + "/" + e->fileName;
   }

   ObjLibObjParams params = {};
   params.path = e->fileName.c_str();
   // The header and directory are read even for an open with DISKLIB_OPEN_NOIO, so the data handle
   // and read access are asked for whatever the caller's flags say.
   params.openFlags = (DiskLib_OpenFlagsToObjLib(openFlags) & ~OBJ_OPEN_NO_DATA_HANDLE) |
                      FILEIO_ACCESS_READ;
   params.lockRetries = (openFlags & EXTENT_OPEN_LOCK_ONCE) ? 0 : opts->openRetries;
   params.aioMgrName = aioMgrName;
   // The caller's manager comes first, then the alternative one for unbuffered opens, then
   // "Simple", which also serves when the option for the alternative is not set.
   if (params.aioMgrName == nullptr && (openFlags & EXTENT_OPEN_UNBUFFERED)) {
      params.aioMgrName = opts->altAioMgrName;
   }
   if (params.aioMgrName == nullptr) {
      params.aioMgrName = "Simple";
   }
   ObjLibError oerr = ObjLib_Open(&params, &e->handle);
   // Any manager other than "Simple" gets a second chance through "Simple", including one named by
   // the caller. If "Simple" itself failed, trying again would change nothing.
   if (ObjLib_GetErrorClass(oerr) != 0 && strcmp(params.aioMgrName, "Simple") != 0) {
      SPARSE_LOG(DISKLIB_LOG_WARNING, "Opening unbuffered failed; trying Simple.\n");
      params.aioMgrName = "Simple";
      e->handle = 0;
      oerr = ObjLib_Open(&params, &e->handle);
   }
   if (ObjLib_GetErrorClass(oerr) != 0) {
      // A zero handle tells Fail that there is nothing to close.
      e->handle = 0;
      DiskLibSetLastFailedPath(e->fileName.c_str());
      return Fail(e, "open", DiskLib_MakeError(DISKLIBERR_OBJLIB, oerr), "ObjLib_Open failed");
   }

   const char *reason = "Failed to load header.";
   DiskLibError err = OpenHeader(e, tail, &reason);
   if (DISKLIB_FAILED(err)) {
      return Fail(e, "open", err, reason);
   }
   if (!(openFlags & DISKLIB_OPEN_NOIO) && opts->sparseMaxFileSizeCheck) {
      uint64_t metadata = e->legacy ? SparseFormat_LegacyMetadataSectors(&e->geo)
                                    : e->header.overHead;
      // A read-only file stays at its present size, while a writable one may grow until every
      // grain is allocated. With capacity 2097152 and 128 metadata sectors, the file system must
      // allow 2097280 * 512 = 1073807360 bytes.
      uint64_t finalBytes = SparseExtentReadOnly(e) ? e->fileSize
                                                    : (e->capacity + metadata) * SPARSE_SECTOR_SIZE;
      if (!File_SupportsFileSize(e->fileName.c_str(), finalBytes)) {
         return Fail(e, "open", DiskLib_MakeErrorFromFileIO(FILEIO_FBIG),
                     "Underlying file system does not support files that large.");
      }
   }
   /* An unclean file, or any file when asked, gets the full check. */
   bool full = opts->sparseOpenForceCheck || (!e->legacy && e->header.uncleanShutdown);
   bool problems = false;
   // Writable and legacy extents get at least the quick check. A read-only hosted extent with a
   // clean mark skips checking unless the option forces it.
   if (full || !SparseExtentReadOnly(e) || e->legacy) {
      DiskLibCheckResult summary = {};
      void *found = nullptr;
      err = SparseExtentCheckInternal(e, !full, &summary, &found);
      if (DISKLIB_FAILED(err)) {
         return Fail(e, "open", err,
                     full ? "Failed trying to check disk for errors (regular check)."
                          : "Failed trying to check disk for errors (quick check).");
      }
      // The pointer is tested before the result is released on the next line. Finding problems
      // does not end the open yet, because a legacy header must first record them.
      problems = found != nullptr || summary.errorsFound;
      SparseChecker_FreeResult(found);
   }
   if (e->legacy && !SparseExtentReadOnly(e)) {
      COWDiskHeader &h = e->cowd;
      // Worked out from the old values, before they are changed below, so a header that already
      // says the right thing is not written again.
      bool write = problems || (h.flags & COWDFLAG_INCONSISTENT) ||
                   h.savedGeneration != h.generation;
      if (problems) {
         h.flags |= COWDFLAG_INCONSISTENT;
         // Equal generations mean consistent, so the saved one is made to differ. With generation
         // 7, problems store 8 and set the flag, while a good check stores 7 and clears it. A
         // failure to write this is only logged.
         h.savedGeneration = h.generation + 1;
      } else {
         h.flags &= ~COWDFLAG_INCONSISTENT;
         h.savedGeneration = h.generation;
      }
      if (write && DISKLIB_FAILED(SparseExtentWriteHeader(e))) {
         SPARSE_LOG(DISKLIB_LOG_WARNING, "Failed to write header to update consistency info\n");
      }
   }
   if (problems) {
      return Fail(e, "open", Err(DISKLIBERR_NEEDSREPAIR), "Disk needs repair.");
   }
   err = LoadGD(e);
   if (DISKLIB_FAILED(err)) {
      SPARSE_LOG(DISKLIB_LOG_ERROR, "\"%s\" : Grain MD init failed : %s\n", e->fileName.c_str(),
                 "Failed to initialize GD cache.");
      return Fail(e, "open", err, "Failed to init meta data cache.");
   }
   // Runs after LoadGD, and only for extents whose metadata may be written. Extents with markers
   // keep the redundancy setting they have.
   if (!e->legacy && !SparseExtentReadOnly(e) && !SparseExtentMarkers(e) &&
       !(openFlags & DISKLIB_OPEN_NOIO)) {
      bool want = opts->redundantGrainMetadata != 0;
      bool have = (e->header.flags & SPARSEFLAG_USE_REDUNDANT) != 0;
      /* Without a redundant directory there is nothing to keep up to date. */
      if (want != have && (have || e->header.rgdOffset != 0)) {
         err = SparseExtentToggleRedundant(e, want);
         if (DISKLIB_FAILED(err)) {
            SPARSE_LOG(DISKLIB_LOG_ERROR, "\"%s\" : Grain MD init failed : %s\n",
                       e->fileName.c_str(), DiskLib_Err2String(err));
            return Fail(e, "open", err, "Failed to init meta data cache.");
         }
      }
   }
   *extent = e;
   return Ok();
}

// Deletes e whatever happens, so the pointer is dead after the call even when an error is
// returned. The result is the first failure among writing the header, running the check and
// closing the handle. Null is accepted and succeeds.
DiskLibError
SparseExtent_CloseFile(SparseExtent *e)
{
   DiskLibError result = Ok();
   if (e == nullptr) {
      return result;
   }
   if (!(e->openFlags & DISKLIB_OPEN_NOIO) && !SparseExtentReadOnly(e) && e->handle != 0) {
      if (e->eosPending) {
         // The end marker is a sector of zeros right behind the last record, at the position that
         // open leaves out of dataEnd. A failure here is logged and does not change the result.
         std::vector<uint8_t> zero(SPARSE_SECTOR_SIZE, 0);
         DiskLibError err = SparseExtentWriteAt(e, zero.data(), zero.size(), e->dataEnd);
         if (DISKLIB_FAILED(err)) {
            SPARSE_LOG(DISKLIB_LOG_WARNING, "Failed to write EOS marker: %s (%d).\n",
                       DiskLib_Err2String(err), (int)err);
         }
         e->eosPending = false;
      }
      /* The clean mark goes down only once everything before it is stable. */
      ObjLib_Sync(e->handle);
      // Order matters: data and tables are synced, then the mark is cleared and written, then
      // synced again. A clean mark that reached the disk ahead of the tables would make the next
      // open skip the full check.
      if (!e->legacy && e->header.uncleanShutdown) {
         e->header.uncleanShutdown = 0;
         e->headerModified = true;
      }
      // Also true without an unclean mark, for instance when the footer replaced the header at
      // open or a legacy extent moved its free sector.
      if (e->headerModified) {
         DiskLibError err = SparseExtentWriteHeader(e);
         if (DISKLIB_FAILED(err)) {
            SPARSE_LOG(DISKLIB_LOG_WARNING, "Failed to write out header: %s (%d).\n",
                       DiskLib_Err2String(err), (int)err);
            result = err;
         }
         ObjLib_Sync(e->handle);
      }
   }
   // Done after the final header write, so that it sees the file as it will be left, and before
   // the handle goes away.
   if ((!SparseExtentReadOnly(e) || DiskLib_GetOptions()->sparseOpenForceCheck) &&
       e->handle != 0) {
      DiskLibCheckResult summary = {};
      void *found = nullptr;
      DiskLibError err = SparseExtentCheckInternal(e, !DiskLib_GetOptions()->sparseOpenForceCheck,
                                                   &summary, &found);
      // What the check found is dropped: only a check that could not run affects the result.
      SparseChecker_FreeResult(found);
      if (DISKLIB_FAILED(err)) {
         SPARSE_LOG(DISKLIB_LOG_WARNING, "Failed trying to check disk for errors on close.\n");
         if (DISKLIB_SUCCEEDED(result)) {
            result = err;
         }
      }
   }
   if (e->handle != 0) {
      ObjLibError oerr = ObjLib_Close(&e->handle);
      if (ObjLib_GetErrorClass(oerr) != 0 && DISKLIB_SUCCEEDED(result)) {
         result = Err(DISKLIBERR_OBJLIB);
      }
   }
   SPARSE_LOG(DISKLIB_LOG_INFO, "\"%s\" : closed.\n", e->fileName.c_str());
   delete e;
   return result;
}

uint64_t SparseExtent_Capacity(const SparseExtent *e) { return e->capacity; }
uint64_t SparseExtent_GrainSize(const SparseExtent *e) { return e->geo.grainSize; }
uint32_t SparseExtent_GTEsPerGT(const SparseExtent *e) { return e->geo.numGTEsPerGT; }
// In sectors from the start of the file. With markers, the end marker is not included.
uint64_t SparseExtent_DataEnd(const SparseExtent *e) { return e->dataEnd; }
const char *SparseExtent_FileName(const SparseExtent *e) { return e->fileName.c_str(); }

DiskLibError
SparseExtent_GetGrainState(SparseExtent *e, uint64_t sector, SparseGrainState *state)
{
   if (sector >= e->capacity) {
      return Err(DISKLIBERR_OUTOFRANGE);
   }
   SparseLocation loc;
   SparseFormat_Locate(&e->geo, sector, &loc);
   // No table means that none of its grains were ever written, so the answer needs no read.
   if (e->gd[loc.gdIndex] == 0) {
      *state = SPARSE_GRAIN_UNALLOCATED;
      return Ok();
   }
   std::vector<uint32_t> *table = nullptr;
   DiskLibError err = LoadGT(e, loc.gdIndex, &table);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // Zero and unallocated both read as zeros here, but they are kept apart because in a child link
   // a zero grain hides the parent's data and an unallocated one does not.
   uint32_t v = (*table)[loc.gtIndex];
   *state = v == 0 ? SPARSE_GRAIN_UNALLOCATED : v == MAGIC_GTE ? SPARSE_GRAIN_ZERO
                                                              : SPARSE_GRAIN_ALLOCATED;
   return Ok();
}

DiskLibError
SparseExtent_ReadSync(SparseExtent *e, uint64_t sector, uint64_t count, void *buffer)
{
   if (e->handle == 0 || (e->openFlags & DISKLIB_OPEN_NOIO)) {
      return Err(DISKLIBERR_INVAL);
   }
   // Written as a subtraction because sector + count could overflow; the first test keeps the
   // subtraction from wrapping. A count of 0 at exactly the capacity is allowed.
   if (sector > e->capacity || count > e->capacity - sector) {
      return Err(DISKLIBERR_OUTOFRANGE);
   }
   uint8_t *out = (uint8_t *)buffer;
   while (count > 0) {
      SparseLocation loc;
      SparseFormat_Locate(&e->geo, sector, &loc);
      // Each pass stays within one grain. With grains of 128, reading 300 sectors from sector 200
      // starts 72 into its grain and goes in steps of 56, 128 and 116.
      uint64_t n = std::min<uint64_t>(count, e->geo.grainSize - loc.sectorInGrain);
      uint64_t bytes = n * SPARSE_SECTOR_SIZE;
      uint32_t v = 0;
      if (e->gd[loc.gdIndex] != 0) {
         std::vector<uint32_t> *table = nullptr;
         DiskLibError err = LoadGT(e, loc.gdIndex, &table);
         if (DISKLIB_FAILED(err)) {
            return err;
         }
         v = (*table)[loc.gtIndex];
      }
      // Covers entry 0, a missing table and MAGIC_GTE alike. Data that a parent link may hold is
      // not fetched here; a caller who needs the difference asks SparseExtent_GetGrainState.
      if (v <= MAGIC_GTE) {
         memset(out, 0, bytes);
      } else if (SparseExtentCompressed(e)) {
         std::vector<uint8_t> grain;
         uint64_t recSectors = 0;
         // A compressed grain can only be inflated as a whole, even for one sector, and the result
         // is not kept for the next call.
         DiskLibError err = ReadRecord(e, v, loc.grain, grain, &recSectors);
         if (DISKLIB_FAILED(err)) {
            return err;
         }
         memcpy(out, grain.data() + loc.sectorInGrain * SPARSE_SECTOR_SIZE, bytes);
      } else {
         // Both tests must fail to refuse the read. Grains appended since open lie past fileSize
         // but below dataEnd, and a last grain cut short is still readable as far as the data
         // goes.
         if ((uint64_t)v + e->geo.grainSize > e->fileSize / SPARSE_SECTOR_SIZE &&
             (uint64_t)v + loc.sectorInGrain + n > e->dataEnd) {
            return Err(DISKLIBERR_NEEDSREPAIR);
         }
         DiskLibError err = SparseExtentReadAt(e, out, bytes, v + loc.sectorInGrain);
         if (DISKLIB_FAILED(err)) {
            return err;
         }
      }
      out += bytes;
      sector += n;
      count -= n;
   }
   return Ok();
}

DiskLibError
SparseExtent_WriteSync(SparseExtent *e, uint64_t sector, uint64_t count, const void *buffer)
{
   // Works grain by grain like the read. An error returns at once, and grains already written in
   // the same call stay written.
   if (e->handle == 0 || (e->openFlags & DISKLIB_OPEN_NOIO)) {
      return Err(DISKLIBERR_INVAL);
   }
   if (SparseExtentReadOnly(e)) {
      return Err(DISKLIBERR_RDONLY);
   }
   if (sector > e->capacity || count > e->capacity - sector) {
      return Err(DISKLIBERR_OUTOFRANGE);
   }
   const uint8_t *in = (const uint8_t *)buffer;
   uint64_t grainBytes = e->geo.grainSize * SPARSE_SECTOR_SIZE;
   uint64_t overHead = e->legacy ? SparseFormat_LegacyMetadataSectors(&e->geo)
                                 : e->header.overHead;
   while (count > 0) {
      SparseLocation loc;
      SparseFormat_Locate(&e->geo, sector, &loc);
      // A write that covers part of a grain is handled differently by each branch below: in place,
      // by rewriting the whole record, or by filling the rest of a new grain with zeros.
      uint64_t n = std::min<uint64_t>(count, e->geo.grainSize - loc.sectorInGrain);
      uint64_t bytes = n * SPARSE_SECTOR_SIZE;
      DiskLibError err;
      if (e->gd[loc.gdIndex] == 0) {
         err = CreateGT(e, loc.gdIndex);
         if (DISKLIB_FAILED(err)) {
            return err;
         }
      }
      std::vector<uint32_t> *table = nullptr;
      err = LoadGT(e, loc.gdIndex, &table);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      uint32_t v = (*table)[loc.gtIndex];
      if (v > MAGIC_GTE && v < overHead && !e->legacy) {
         /* An entry inside the metadata would overwrite it. */
         return Err(DISKLIBERR_NEEDSREPAIR);
      }
      // An allocated plain grain is overwritten where it is. No table changes, so neither the
      // unclean mark nor a table write is needed.
      if (v > MAGIC_GTE && !SparseExtentCompressed(e)) {
         err = SparseExtentWriteAt(e, in, bytes, v + loc.sectorInGrain);
      } else if (v > MAGIC_GTE) {
         std::vector<uint8_t> grain;
         uint64_t recSectors = 0;
         err = ReadRecord(e, v, loc.grain, grain, &recSectors);
         if (DISKLIB_FAILED(err)) {
            return err;
         }
         // The new record may take a different number of sectors, so only the last record of the
         // file can be replaced. At sector 1000 with 3 sectors, that requires dataEnd 1003; any
         // other end means data follows.
         if (v + recSectors != e->dataEnd) {
            SPARSE_LOG(DISKLIB_LOG_ERROR, "\"%s\" : can't RMW interior of compressed sparse "
                       "disk.\n", e->fileName.c_str());
            return DiskLib_MakeErrorFromObjLib(OBJLIB_CLASS_READONLY);
         }
         memcpy(grain.data() + loc.sectorInGrain * SPARSE_SECTOR_SIZE, in, bytes);
         std::vector<uint8_t> rec = MakeRecord(e, loc.grain, grain.data());
         if (rec.empty()) {
            return Err(DISKLIBERR_INVAL);
         }
         uint64_t oldEnd = e->dataEnd;
         // Winding the end back makes Append write at v, so the table entry stays valid and needs
         // no update. If the append fails, the old end is restored.
         e->dataEnd = v;
         uint64_t at = 0;
         err = Append(e, rec.data(), rec.size() / SPARSE_SECTOR_SIZE, &at);
         if (DISKLIB_FAILED(err)) {
            e->dataEnd = oldEnd;
         }
      } else {
         // Sectors of the new grain that the caller did not supply become zeros, whatever a parent
         // link holds for them.
         std::vector<uint8_t> grain(grainBytes, 0);
         memcpy(grain.data() + loc.sectorInGrain * SPARSE_SECTOR_SIZE, in, bytes);
         err = SparseExtentMarkUnclean(e);
         if (DISKLIB_FAILED(err)) {
            return err;
         }
         uint32_t entry;
         // An all-zero grain takes no space in the file, just a special entry. The header flag
         // must permit it; otherwise the zeros are stored as ordinary data.
         if (!e->legacy && (e->header.flags & SPARSEFLAG_MAGIC_GTE) &&
             AllZero(grain.data(), grain.size())) {
            entry = MAGIC_GTE;
         } else {
            // Plain hosted grains start on multiples of the grain size, and appending whole grains
            // and rounded tables keeps it so. An uneven end, such as sector 1000 with grains of
            // 128, stops the write.
            if (!SparseExtentCompressed(e) && !e->legacy && !e->dunfsSparse &&
                AllocationPoint(e) % e->geo.grainSize != 0) {
               SPARSE_LOG(DISKLIB_LOG_WARNING, "Last sector has become invalid: %lu vs. %lu\n",
                          (unsigned long)AllocationPoint(e), (unsigned long)e->geo.grainSize);
               return Err(DISKLIBERR_NEEDSREPAIR);
            }
            std::vector<uint8_t> rec;
            if (SparseExtentCompressed(e)) {
               rec = MakeRecord(e, loc.grain, grain.data());
               if (rec.empty()) {
                  return Err(DISKLIBERR_INVAL);
               }
            } else {
               rec.swap(grain);
            }
            uint64_t at = 0;
            /* Data first: a table entry never points at unwritten space. */
            err = Append(e, rec.data(), rec.size() / SPARSE_SECTOR_SIZE, &at);
            if (DISKLIB_FAILED(err)) {
               return err;
            }
            entry = (uint32_t)at;
            SPARSE_LOG(DISKLIB_LOG_TRIVIA, "fixing up GT %d %lu %lu %u\n", (int)loc.gdIndex,
                       (unsigned long)loc.gtIndex, (unsigned long)at, 0u);
         }
         (*table)[loc.gtIndex] = entry;
         err = WriteGT(e, loc.gdIndex);
         // The cached entry goes back to its old value so that later reads do not follow an entry
         // whose table write failed. The space taken by the appended data is not reclaimed.
         if (DISKLIB_FAILED(err)) {
            (*table)[loc.gtIndex] = v;
         }
      }
      // Catches the result of all three branches before the position moves on.
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      in += bytes;
      sector += n;
      count -= n;
   }
   return Ok();
}

DiskLibError
SparseExtent_SyncData(SparseExtent *e)
{
   if (e->handle == 0) {
      return Err(DISKLIBERR_INVAL);
   }
   // Flushes only what has been written to the handle. A pending end marker, a modified header and
   // the clean mark wait for SparseExtent_CloseFile.
   ObjLibError err = ObjLib_Sync(e->handle);
   return ObjLib_GetErrorClass(err) == 0 ? Ok() : DiskLib_MakeErrorFromObjLib(err);
}

} // extern "C"
