/*
 * The sparse header check and the directories.  It judges the
 * header the open accepted (as it stands in memory) against the file as it
 * is now: its length and its directories are read afresh.
 */
#include "disklib/sparse/sparseCheck.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "disklib/diskLibInt.h"
#include "disklib/sparse/sparseCheckInt.h"
#include "disklib/sparse/sparseExtentInt.h"
#include "core/safeAlloc.h"

namespace {

DiskLibError Err(uint32_t code) { return DiskLib_MakeError(code, 0); }

// A power of two has a single bit set, so subtracting 1 clears it: 8 & 7 is 0, but 12 & 11 is 8.
// Zero would pass the bit test and is therefore ruled out first.
bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// A copy with newline conversion would turn a lone \n into \r\n, or \r\n into \n, and so change
// these bytes. SparseChecker_Check compares them with the header's newlineTest.
const uint8_t kNewlineTest[4] = {'\n', ' ', '\r', '\n'};
// Flags outside this mask are logged by CheckHeader and are not a finding.
const uint32_t kKnownFlags = 0x30007u;

DiskLibError FileSize(SparseExtent *e, uint64_t *size)
{
   ObjLibError oerr = ObjLib_GetSize(e->handle, size);
   return ObjLib_GetErrorClass(oerr) == 0 ? (DiskLibError)DISKLIBERR_SUCCESS
                                          : DiskLib_MakeError(DISKLIBERR_OBJLIB, oerr);
}

/* Directory sectors the header implies, 0 when its sizes cannot be trusted. */
uint64_t DirectorySectors(const SparseExtentHeader &h)
{
   // A result of 0 keeps the range tests in CheckHeader from working with sizes that make no
   // sense; those tests then look at the offset alone.
   SparseGeometry geo;
   if (!SparseFormat_Geometry(h.capacity, h.grainSize, h.numGTEsPerGT, &geo)) {
      return 0;
   }
   return geo.gdSectors;
}

void Mark(DiskLibCheckResult *s, bool unrepairable, bool loseData, bool stop)
{
   SparseCheckMark(s, unrepairable, loseData, stop);
}

// Decides whether SparseChecker_Check hands out a result. A new finding must be added here too, or
// a file with that finding alone would give no result to repair from. lists can be null, since the
// table walk is not run in each case.
bool AnyFinding(const SparseCheckResult &r)
{
   return r.excessBytes != 0 || r.uncleanShutdown || r.compressedWithoutAlgorithm ||
          r.invalidCapacity || r.invalidGrainSize || r.invalidDescriptor ||
          r.invalidGTEsPerGT || r.invalidRGDOffset || r.invalidGDOffset || r.textModeCopy ||
          r.gdNotCanonical || r.zeroRGTs || r.unrepairable || r.orphansToRemove != 0 ||
          (r.lists != nullptr && (!r.lists->resolve.empty() || !r.lists->unresolvable.empty() ||
                                  !r.lists->orphans.empty()));
}

/* Where table i lies behind a directory at dirSector when made here. */
uint32_t CanonicalEntry(const SparseExtent *e, uint64_t dirSector, uint32_t i)
{
   // The position follows from the directory's own sector and the index, so the main and the
   // redundant directory have different entries for the same i. Directory entries are 32 bits
   // wide, hence the cast.
   return (uint32_t)SparseFormat_PreallocatedGT(&e->geo, dirSector, i);
}

// Reads whole sectors and keeps the first numGTs entries, dropping the padding behind them. On
// success out has exactly numGTs entries, so callers may index it up to that count; on failure it
// is left as it was.
DiskLibError ReadDirectory(SparseExtent *e, uint64_t sector, std::vector<uint32_t> &out)
{
   std::vector<uint8_t> bytes((uint64_t)e->geo.gdSectors * SPARSE_SECTOR_SIZE);
   DiskLibError err = SparseExtentReadAt(e, bytes.data(), bytes.size(), sector);
   if (DISKLIB_SUCCEEDED(err)) {
      out.assign(e->geo.numGTs, 0);
      if (!out.empty()) {
         memcpy(out.data(), bytes.data(), out.size() * 4);
      }
   }
   return err;
}

// Writes the whole directory area, with zeros behind the last entry. The old contents are not
// read, as each entry can be computed.
DiskLibError WriteCanonicalDirectory(SparseExtent *e, uint64_t sector)
{
   std::vector<uint32_t> entries((uint64_t)e->geo.gdSectors * SPARSE_SECTOR_SIZE / 4, 0);
   for (uint32_t i = 0; i < e->geo.numGTs; i++) {
      entries[i] = CanonicalEntry(e, sector, i);
   }
   return SparseExtentWriteAt(e, entries.data(), entries.size() * 4, sector);
}

/* The header's own fields; the summary's stop says whether to go on. */
void CheckHeader(SparseExtent *e, uint64_t fileSectors, DiskLibCheckResult *s,
                         SparseCheckResult &r)
{
   // Goes through all fields even after one has set stop, so one run logs every header problem.
   // SparseChecker_Check then looks at stop before it reads the directories.
   const char *name = e->fileName.c_str();
   const SparseExtentHeader &h = e->header;
   // Has to come before the other tests: it resets dataLoss, unrepairable and stop, and would wipe
   // out whatever they had marked. errorsFound is set to 1, so an earlier finding of excess bytes
   // is not lost.
   if (h.uncleanShutdown == 1) {
      r.uncleanShutdown = 1;
      s->errorsFound = 1;
      s->dataLoss = 0;
      s->unrepairable = 0;
      s->stop = 0;
   }
   if (h.flags & ~kKnownFlags) {
      SPARSECHK_LOG(DISKLIB_LOG_INFO, "[%s] Unknown flags: %08x -ok\n", name, h.flags);
   }
   // Repairable: SparseChecker_Repair drops the flag and sets the version that fits the remaining
   // flags.
   if ((h.flags & SPARSEFLAG_COMPRESSED) && h.compressAlgorithm == 0) {
      SPARSECHK_LOG(DISKLIB_LOG_WARNING, "[%s] Compressed flag set but extent not compressed\n",
                    name);
      r.compressedWithoutAlgorithm = 1;
      Mark(s, false, false, false);
   }
   if (h.capacity > SPARSE_MAX_CAPACITY) {
      SPARSECHK_LOG(DISKLIB_LOG_WARNING, "[%s] Invalid capacity: %lu\n", name,
                    (unsigned long)h.capacity);
      r.invalidCapacity = 1;
      Mark(s, true, true, true);
   }
   // Sizes of 4 and 12 fail, 8 and 128 pass. This one stops the check because the sizes of tables
   // and directories are derived from the grain size.
   if (h.grainSize < 8 || !IsPowerOfTwo(h.grainSize)) {
      SPARSECHK_LOG(DISKLIB_LOG_WARNING, "[%s] Invalid grainsize: %lu\n", name,
                    (unsigned long)h.grainSize);
      r.invalidGrainSize = 1;
      Mark(s, true, true, true);
   }
   // Compares len with the space left instead of adding it to start, since start + len could wrap
   // with 64-bit values from the file. In a file of 100 sectors, start 90 with len 10 passes and
   // with len 11 fails. Sector 0 is refused because the header is there.
   auto inside = [fileSectors](uint64_t start, uint64_t len) {
      return start >= 1 && start <= fileSectors && len <= fileSectors - start;
   };
   // Offset and size both zero mean that there is no embedded descriptor, which is fine. One of
   // them zero without the other is invalid. This finding does not stop the check, as the tables
   // can be examined without a descriptor.
   bool noDescriptor = h.descriptorOffset == 0 && h.descriptorSize == 0;
   bool descriptor = h.descriptorOffset != 0 && h.descriptorSize != 0 &&
                     inside(h.descriptorOffset, h.descriptorSize);
   if (!noDescriptor && !descriptor) {
      SPARSECHK_LOG(DISKLIB_LOG_WARNING, "[%s] Invalid descriptor offset (%lu) or size (%lu)\n",
                    name, (unsigned long)h.descriptorOffset, (unsigned long)h.descriptorSize);
      r.invalidDescriptor = 1;
      Mark(s, true, true, false);
   }
   if (!IsPowerOfTwo(h.numGTEsPerGT)) {
      SPARSECHK_LOG(DISKLIB_LOG_WARNING, "[%s] Invalid numGTEsPerGT %d\n", name,
                    (int)h.numGTEsPerGT);
      r.invalidGTEsPerGT = 1;
      Mark(s, true, true, true);
   }
   // Extents with markers are excused from the directory tests, and SparseChecker_Check skips
   // CheckDirectories and the table walk for them as well.
   if (!(h.flags & SPARSEFLAG_COMPRESSED_MARKERS)) {
      uint64_t dirSectors = DirectorySectors(h);
      if (!inside(h.rgdOffset, dirSectors)) {
         SPARSECHK_LOG(DISKLIB_LOG_WARNING, "[%s] Invalid rgdOffset %lu\n", name,
                       (unsigned long)h.rgdOffset);
         r.invalidRGDOffset = 1;
         Mark(s, true, true, true);
      }
      if (!inside(h.gdOffset, dirSectors)) {
         SPARSECHK_LOG(DISKLIB_LOG_WARNING, "[%s] Invalid gdOffset %lu\n", name,
                       (unsigned long)h.gdOffset);
         r.invalidGDOffset = 1;
         Mark(s, true, true, true);
      }
   }
}

// Compares both directories with the computed layout. A single deviating entry sets
// gdNotCanonical, and the repair then rewrites both directories in full. The loop runs on to log
// each mismatch. Here a zero entry is a mismatch, whereas SparseChecker_DirectoriesCanonical lets
// it pass.
DiskLibError CheckDirectories(SparseExtent *e, DiskLibCheckResult *s, SparseCheckResult &r)
{
   const char *name = e->fileName.c_str();
   std::vector<uint32_t> gd, rgd;
   DiskLibError err = ReadDirectory(e, e->header.gdOffset, gd);
   if (DISKLIB_FAILED(err)) {
      SPARSECHK_LOG(DISKLIB_LOG_WARNING, "[%s] Couldn't read GD\n", name);
      return err;
   }
   err = ReadDirectory(e, e->header.rgdOffset, rgd);
   if (DISKLIB_FAILED(err)) {
      SPARSECHK_LOG(DISKLIB_LOG_WARNING, "[%s] Couldn't read RGD\n", name);
      return err;
   }
   for (uint32_t i = 0; i < e->geo.numGTs; i++) {
      uint32_t want = CanonicalEntry(e, e->header.gdOffset, i);
      uint32_t rwant = CanonicalEntry(e, e->header.rgdOffset, i);
      if (gd[i] != want || rgd[i] != rwant) {
         SPARSECHK_LOG(DISKLIB_LOG_WARNING, "[%s] Invalid GD or RGD [%d]: %u,%u vs. %u,%u\n",
                       name, (int)i, gd[i], rgd[i], want, rwant);
         r.gdNotCanonical = 1;
         Mark(s, false, true, false);
      }
   }
   return DISKLIBERR_SUCCESS;
}

} // namespace

extern "C" {

// Success means the check was completed; what it found is in caller and *result. A null *result on
// success stands for no findings or a disabled checker. Otherwise the caller owns the record and
// frees it with SparseChecker_FreeResult. With headerOnly the directories are still compared, but
// the tables are not walked.
DiskLibError
SparseChecker_Check(SparseExtent *e, bool headerOnly, DiskLibCheckResult *caller,
                    SparseCheckResult **result)
{
   *result = nullptr;
   /* This extent's findings alone (an unclean shutdown clears bytes of its
    * own), added to the caller's summary at the end. */
   DiskLibCheckResult mine = {};
   DiskLibCheckResult *summary = &mine;
   if (DiskLib_GetOptions()->disableSparseChecker) {
      SPARSECHK_LOG(DISKLIB_LOG_INFO, " Sparse checker has been disabled\n");
      return DISKLIBERR_SUCCESS;
   }
   if (e == nullptr || e->handle == 0) {
      return Err(DISKLIBERR_INVAL);
   }
   const char *name = e->fileName.c_str();
   uint64_t size = 0;
   DiskLibError err = FileSize(e, &size);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   SparseCheckResult r = {};
   r.kind = SPARSE_CHECK_RESULT_KIND;
   const SparseExtentHeader &h = e->header;
   // The file should end on a grain boundary, or on a sector boundary when grains are compressed.
   // With grainSize 128, a file of 1290 sectors has 10 sectors in excess. The tests on grainSize
   // come first because it has not been checked yet: 0 would make the modulo below divide by zero,
   // and a huge value would overflow the product.
   uint64_t unit = h.compressAlgorithm != 0 || !IsPowerOfTwo(h.grainSize) ||
                         h.grainSize > SPARSE_MAX_GRAINSIZE
                      ? SPARSE_SECTOR_SIZE
                      : h.grainSize * SPARSE_SECTOR_SIZE;
   r.excessBytes = size % unit;
   if (r.excessBytes != 0) {
      SPARSECHK_LOG(DISKLIB_LOG_WARNING, "[%s] %lu excess bytes at end of file\n", name,
                    (unsigned long)r.excessBytes);
      summary->errorsFound = 1;
   }
   // Leaves out the excess, so pointers are judged against the length the file will have after
   // SparseChecker_Repair has cut it.
   uint64_t fileSectors = (size - r.excessBytes) / SPARSE_SECTOR_SIZE;
   if ((h.flags & SPARSEFLAG_VALID_NEWLINE_DETECTOR) &&
       memcmp(h.newlineTest, kNewlineTest, sizeof kNewlineTest) != 0) {
      SPARSECHK_LOG(DISKLIB_LOG_WARNING, "[%s] The file appears to have been copied in text "
                    "mode, with newline conversion.\n", name);
      r.textModeCopy = 1;
      // The conversion may have changed bytes throughout the file, so neither the other header
      // fields nor the tables are looked at.
      Mark(summary, true, false, true);
   } else {
      CheckHeader(e, fileSectors, summary, r);
      if (!summary->stop && !(h.flags & SPARSEFLAG_COMPRESSED_MARKERS)) {
         err = CheckDirectories(e, summary, r);
         if (DISKLIB_SUCCEEDED(err) && !headerOnly) {
            err = SparseCheckerWalkTables(e, fileSectors, summary, r);
         }
         // A failed read returns before the merge below, so the caller's summary gets nothing from
         // this extent. The lists have to be deleted here because r is a local that nobody else
         // can free.
         if (DISKLIB_FAILED(err)) {
            delete r.lists;
            return err;
         }
      }
   }
   // Carries the verdict into the result, so that SparseChecker_Repair can refuse without having
   // the summary.
   r.unrepairable |= summary->unrepairable;
   caller->errorsFound |= mine.errorsFound;
   caller->unrepairable |= mine.unrepairable;
   caller->dataLoss |= mine.dataLoss;
   caller->stop |= mine.stop;
   caller->sectorsLost += mine.sectorsLost;
   caller->sectorsMaybeLost += mine.sectorsMaybeLost;
   if (!AnyFinding(r)) {
      delete r.lists;
      return DISKLIBERR_SUCCESS;
   }
   // The record moves from the stack to C memory as a plain copy, and the lists pointer goes with
   // it. From here on the copy owns the lists, so r.lists must not be deleted on this path.
   SparseCheckResult *out = static_cast<SparseCheckResult *>(Util_SafeMalloc(sizeof r));
   *out = r;
   *result = out;
   return DISKLIBERR_SUCCESS;
}

// Applies the findings recorded by SparseChecker_Check. The order matters: the tail is cut first,
// then come the directories, the tables, and finally the header. An error ends the repair at that
// step, before the header is written.
DiskLibError
SparseChecker_Repair(SparseExtent *e, SparseCheckResult *r)
{
   if (e == nullptr || r == nullptr || e->handle == 0) {
      return Err(DISKLIBERR_INVAL);
   }
   const char *name = e->fileName.c_str();
   if (r->excessBytes != 0) {
      uint64_t size = 0;
      DiskLibError err = FileSize(e, &size);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      // The length is read again because the file may have changed since the check; if it is now
      // shorter than the excess, the new size is 0 and does not wrap.
      uint64_t newSize = size >= r->excessBytes ? size - r->excessBytes : 0;
      SPARSECHK_LOG(DISKLIB_LOG_INFO, "[%s] Truncating %lu bytes from EOF (newsize: %lu)\n",
                    name, (unsigned long)r->excessBytes, (unsigned long)newSize);
      e->written = true;
      ObjLibError oerr = ObjLib_Truncate(e->handle, newSize, nullptr);
      if (ObjLib_GetErrorClass(oerr) != 0) {
         return DiskLib_MakeError(DISKLIBERR_OBJLIB, oerr);
      }
      e->fileSize = newSize;
      // Lowered when it lies behind the new end, but not raised, as the cut adds no data.
      if (e->dataEnd > newSize / SPARSE_SECTOR_SIZE) {
         e->dataEnd = newSize / SPARSE_SECTOR_SIZE;
      }
      // Another call with the same result would otherwise cut the same number of bytes again.
      r->excessBytes = 0;
   }
   if (r->compressedWithoutAlgorithm) {
      // Changes just the header in memory; headerModified makes the last step write it.
      e->header.flags &= ~SPARSEFLAG_COMPRESSED;
      e->header.version = SparseFormat_VersionForFlags(e->header.flags);
      e->headerModified = true;
   }
   // For these findings nothing in the result says what the right value would be, so the repair
   // ends here, before it touches directories or tables.
   if (r->invalidCapacity || r->invalidGrainSize || r->invalidDescriptor ||
       r->invalidGTEsPerGT || r->invalidRGDOffset || r->invalidGDOffset || r->textModeCopy ||
       r->unrepairable) {
      return Err(DISKLIBERR_NEEDSREPAIR);
   }
   if (r->gdNotCanonical) {
      SPARSECHK_LOG(DISKLIB_LOG_INFO, "[%s] Rewriting GD/RGD to pregenerated values\n", name);
      DiskLibError err = WriteCanonicalDirectory(e, e->header.gdOffset);
      if (DISKLIB_FAILED(err)) {
         SPARSECHK_LOG(DISKLIB_LOG_WARNING, "[%s] Unable to write out corrected GD\n", name);
         return err;
      }
      err = WriteCanonicalDirectory(e, e->header.rgdOffset);
      if (DISKLIB_FAILED(err)) {
         SPARSECHK_LOG(DISKLIB_LOG_WARNING, "[%s] Unable to write out corrected RGD\n", name);
         return err;
      }
      /* Tables cached through the old entries were read from the wrong places. */
      err = SparseExtentDropCachedTables(e);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      // The in-memory directory is set to the same entries that were written at gdOffset, so that
      // later lookups and the file agree.
      for (uint32_t i = 0; i < e->gd.size(); i++) {
         e->gd[i] = CanonicalEntry(e, e->header.gdOffset, i);
      }
   }
   // Uses computed positions, not entries read from the file. One zeroed table is written numGTs
   // times, once for each redundant table.
   if (r->zeroRGTs) {
      std::vector<uint8_t> zero((uint64_t)e->geo.gtSectors * SPARSE_SECTOR_SIZE, 0);
      for (uint32_t i = 0; i < e->geo.numGTs; i++) {
         DiskLibError err = SparseExtentWriteAt(e, zero.data(), zero.size(),
                                                CanonicalEntry(e, e->header.rgdOffset, i));
         if (DISKLIB_FAILED(err)) {
            SPARSECHK_LOG(DISKLIB_LOG_WARNING, "[%s] Unable to write out corrected RGT\n",
                          name);
            return err;
         }
      }
   }
   // Runs after the directories have been rewritten and the cached tables dropped, so the table
   // repair starts from the corrected entries.
   DiskLibError err = SparseCheckerRepairTables(e, r);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   /* The clean mark goes down last: a repair cut short leaves the file
    * unclean, so that the next open checks it in full again. */
   if (!e->legacy && (r->uncleanShutdown || r->compressedWithoutAlgorithm || e->headerModified)) {
      if (r->uncleanShutdown) {
         // Reset in memory no earlier than this, so a header written for another reason during a
         // repair that then fails would still carry the unclean mark.
         e->header.uncleanShutdown = 0;
      }
      err = SparseExtentWriteHeader(e);
      if (DISKLIB_FAILED(err)) {
         SPARSECHK_LOG(DISKLIB_LOG_WARNING, "%s: failed to write out header: %s (%d).\n",
                       "SparseCheckerRepairHeader", DiskLib_Err2String(err), (int)err);
         return err;
      }
      ObjLib_Sync(e->handle);
   }
   return DISKLIBERR_SUCCESS;
}

// Accepts results of both checkers, and NULL. The lists were made with new and the record with the
// C allocator, so they need delete and free, in that order, since the pointer to the lists is
// inside the record.
void
SparseChecker_FreeResult(void *result)
{
   if (result == nullptr) {
      return;
   }
   // Both result types must keep kind as their first field with this width, because it is read
   // before the type is known.
   uint32_t kind;
   memcpy(&kind, result, sizeof kind);
   if (kind == SPARSE_CHECK_RESULT_KIND) {
      delete static_cast<SparseCheckResult *>(result)->lists;
   } else if (kind == LEGACY_CHECK_RESULT_KIND) {
      delete static_cast<LegacyCheckResult *>(result)->lists;
   }
   free(result);
}

// Reads the directories from the file, not from memory. Look at the return value first: after a
// failed read *canonical may still be true from its initial setting.
DiskLibError
SparseChecker_DirectoriesCanonical(SparseExtent *e, bool *canonical)
{
   *canonical = true;
   const uint64_t dirs[] = {e->header.gdOffset, e->header.rgdOffset};
   for (uint64_t dir : dirs) {
      // An offset of 0 means that this directory does not exist, so there is nothing to compare.
      if (dir == 0) {
         continue;
      }
      std::vector<uint32_t> entries;
      DiskLibError err = ReadDirectory(e, dir, entries);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      for (uint32_t i = 0; i < e->geo.numGTs; i++) {
         /* 0: a table not made yet, which the grain I/O places itself. */
         if (entries[i] != 0 && entries[i] != CanonicalEntry(e, dir, i)) {
            *canonical = false;
         }
      }
   }
   return DISKLIBERR_SUCCESS;
}

} // extern "C"
