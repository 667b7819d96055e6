/*
 * The legacy "COWD" checker: the header analysis, then a map of every block
 * the grain directory and its tables point to (invalid pointers, holes
 * between blocks, overlaps), and its repair (invalid pointers cleared, a
 * hole at the end cut off, the next free sector set to the end).
 *
 * A pointer is valid only when its whole block lies inside the file behind
 * what points to it, so the repair never writes outside the directory and
 * the tables the check found valid.  A directory or table that cannot be
 * read ends the check with that error: such a file is never called clean.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <vector>

#include "disklib/diskLibInt.h"
#include "disklib/sparse/sparseCheckInt.h"
#include "core/safeAlloc.h"

namespace {

// The second argument of DiskLib_MakeError carries an object-library result; here it is 0 because
// the checker itself found the failure. FileSize passes a real one along.
DiskLibError Err(uint32_t code) { return DiskLib_MakeError(code, 0); }

// Rounds up without forming a + b - 1, which could wrap near the top of the range: 10 and 4 give 2
// + 1 = 3, while 8 and 4 give exactly 2. b must not be 0.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// Asks the object library for the length in bytes on every call, so a caller sees the file as it
// is now and not the length stored in e->fileSize. An object-library failure is wrapped in a
// DISKLIBERR_OBJLIB error.
DiskLibError FileSize(SparseExtent *e, uint64_t *size)
{
   ObjLibError oerr = ObjLib_GetSize(e->handle, size);
   return ObjLib_GetErrorClass(oerr) == 0 ? (DiskLibError)DISKLIBERR_SUCCESS
                                          : DiskLib_MakeError(DISKLIBERR_OBJLIB, oerr);
}

/* Header findings that make the file corrupt, counted. */
int AnalyseHeader(SparseExtent *e, uint64_t sectors)
{
   // Only findings that add to corrupt make LegacyChecker_Check give up on the block map; the rest
   // are logged and have no effect on the outcome. The tests do not stop at the first finding, so
   // one run logs every header problem.
   const COWDiskHeader &h = e->cowd;
   bool hosted = !e->dunfsSparse;
   int corrupt = 0;
   if (h.version < 1 || h.version > 3) {
      LEGCHK_LOG(DISKLIB_LOG_WARNING, "Invalid header version %d\n", (int)h.version);
      corrupt++;
   }
   if (h.flags >= 32) {
      LEGCHK_LOG(DISKLIB_LOG_WARNING, "Invalid flags %d found during virtual disk header "
                 "analysis.\n", (int)h.flags);
   }
   // Capacity, geometry and the number of root entries are compared just for headers with
   // COWDFLAG_ROOT, and the two counted findings in here also need a hosted extent, that is, one
   // without dunfsSparse.
   if (h.flags & COWDFLAG_ROOT) {
      if (h.heads >= 256) {
         LEGCHK_LOG(DISKLIB_LOG_WARNING, "Number of heads too large: %d\n", (int)h.heads);
      }
      if (h.sectors >= 64) {
         LEGCHK_LOG(DISKLIB_LOG_WARNING, "Number of sectors too large: %d\n", (int)h.sectors);
      }
      // Widened to 64 bits before multiplying, so that a large geometry cannot wrap round and
      // match numSectors by accident.
      uint64_t geometry = (uint64_t)h.cylinders * h.heads * h.sectors;
      if (hosted && h.numSectors != geometry) {
         LEGCHK_LOG(DISKLIB_LOG_WARNING, "Capacity/Geometry mismatch %d vs. %d (%d/%d/%d)\n",
                    (int)h.numSectors, (int)geometry, (int)h.cylinders, (int)h.heads,
                    (int)h.sectors);
         corrupt++;
      }
      // The grainSize test has to stand before the CeilDiv call, which would otherwise divide by
      // zero.
      if (hosted && h.grainSize != 0 &&
          h.numRootEntries != CeilDiv(h.numSectors, (uint64_t)h.grainSize * 512)) {
         LEGCHK_LOG(DISKLIB_LOG_WARNING, "Invalid number of root entries: %d\n",
                    (int)h.numRootEntries);
         corrupt++;
      }
   }
   if (h.grainSize > 128) {
      LEGCHK_LOG(DISKLIB_LOG_WARNING, "Cannot handle grainSize: %d\n", (int)h.grainSize);
      corrupt++;
   }
   if (h.rootOffset != COWDISK_HEADER_SECTORS) {
      LEGCHK_LOG(DISKLIB_LOG_INFO, "Non-default offset to the grain directory: %d -ok\n",
                 (int)h.rootOffset);
   }
   // Not counted as corrupt: for hosted extents LegacyChecker_Repair sets freeSector from the file
   // length anyway.
   if (hosted && h.freeSector != sectors) {
      LEGCHK_LOG(DISKLIB_LOG_INFO, "Invalid offset of next sector to allocate: %d (should be "
                 "%d) -ok\n", (int)h.freeSector, (int)sectors);
   }
   if (h.freeSector != 0) {
      if (h.name[0] != '\0') {
         LEGCHK_LOG(DISKLIB_LOG_INFO, "Non-default node file name in header (%s) -ok\n", h.name);
      }
      if (h.description[0] != '\0') {
         LEGCHK_LOG(DISKLIB_LOG_INFO, "Non-default node description in header (%s) -ok\n",
                    h.description);
      }
   } else if (strcasecmp(h.name, "nothing") == 0 && strcasecmp(h.description, "nothing") == 0) {
      LEGCHK_LOG(DISKLIB_LOG_INFO, "File name and node description set by config wizard -ok\n");
   } else {
      LEGCHK_LOG(DISKLIB_LOG_INFO, "Invalid freeSector, non-default node file name and\nnode "
                 "description in header -ok\n");
   }
   return corrupt;
}

// The record is zeroed C memory, so lists starts as NULL and the counters at 0.
// LegacyChecker_Check adds lists with new; SparseChecker_FreeResult therefore deletes lists and
// frees the record. The kind tag is what tells that function which of the two result types it was
// given.
LegacyCheckResult *NewResult(SparseExtent *e, uint64_t sectors)
{
   LegacyCheckResult *r =
      static_cast<LegacyCheckResult *>(Util_SafeCalloc(1, sizeof(LegacyCheckResult)));
   r->kind = LEGACY_CHECK_RESULT_KIND;
   r->gdSectors = e->geo.gdSectors;
   r->gtSectors = e->geo.gtSectors;
   // The cast loses nothing, because LegacyChecker_Check refuses files of more than UINT32_MAX
   // sectors before it gets here.
   r->fileSectors = (uint32_t)sectors;
   return r;
}

// Records for tables and grains share one type. A table's record holds LEGACY_BLOCK_TABLE in
// gteIndex in place of an index into a table.
bool IsTable(const LegacyBlock &b) { return b.gteIndex == LEGACY_BLOCK_TABLE; }

/* Step 3: every pointer of the directory and of each valid table. */
DiskLibError MapBlocks(SparseExtent *e, LegacyCheckResult *r)
{
   // Each nonzero pointer ends up in exactly one list, valid or invalid. The lists are filled in
   // directory order, so the caller must sort them by sector before FindHoles and FindOverlaps
   // compare neighbours.
   LegacyCheckLists &l = *r->lists;
   const uint64_t gtSectors = e->geo.gtSectors;
   const uint64_t gs = e->cowd.grainSize;
   const uint64_t fileSectors = r->fileSectors;
   // First sector behind the directory. With rootOffset 4 and a directory of 1 sector this is 5: a
   // table pointer of 4 would lie on the directory itself and is invalid, while 5 is the lowest
   // one accepted.
   const uint64_t gdEnd = (uint64_t)e->cowd.rootOffset + r->gdSectors;
   std::vector<uint8_t> bytes((uint64_t)r->gdSectors * SPARSE_SECTOR_SIZE);
   DiskLibError err = SparseExtentReadAt(e, bytes.data(), bytes.size(), e->cowd.rootOffset);
   if (DISKLIB_FAILED(err)) {
      LEGCHK_LOG(DISKLIB_LOG_WARNING, "Unable to read the grain directory.\n");
      return err;
   }
   // The directory is kept in the lists because LegacyChecker_Repair clears entries in this copy
   // and writes it back. The read covers whole sectors; what follows the last of the numGTs
   // entries is dropped here.
   l.gd.assign(e->geo.numGTs, 0);
   if (!l.gd.empty()) {
      memcpy(l.gd.data(), bytes.data(), l.gd.size() * 4);
   }
   uint32_t gdErrors = 0, leafBlocks = 0;
   std::vector<uint32_t> table(e->geo.numGTEsPerGT);
   for (uint32_t i = 0; i < l.gd.size(); i++) {
      uint32_t g = l.gd[i];
      // Zero means that no table exists for this range, which is not an error.
      if (g == 0) {
         continue;
      }
      bool bad = false;
      if (g < gdEnd) {
         LEGCHK_LOG(DISKLIB_LOG_WARNING, " The root offset [%u] points to an invalid block of "
                    "sectors\n", g);
         bad = true;
      } else if (g + gtSectors > fileSectors) {
         LEGCHK_LOG(DISKLIB_LOG_WARNING, " The root offset [%u] points to a block of sectors "
                    "beyond EOF\n", g);
         bad = true;
      }
      if (bad) {
         LEGCHK_LOG(DISKLIB_LOG_WARNING, "The GDE [%u] is invalid (%u)\n", i, g);
         r->unambiguousErrors++;
         gdErrors++;
         LegacyBlockList_Append(&l.invalid, {g, i, LEGACY_BLOCK_TABLE, 0, 0, 1});
         // The table behind an invalid entry is not read. As a result no grain record refers to
         // such an entry, which WriteTableCleared relies on when it takes a table's position from
         // the directory.
         continue;
      }
      // Recorded before the read, but a failed read ends the check and the caller then discards
      // the whole result.
      LegacyBlockList_Append(&l.valid, {g, i, LEGACY_BLOCK_TABLE, 0, 0, 0});
      err = SparseExtentReadAt(e, table.data(), e->geo.gtBytes, g);
      if (DISKLIB_FAILED(err)) {
         LEGCHK_LOG(DISKLIB_LOG_WARNING, "Unable to read a GT.\n");
         return err;
      }
      uint32_t errors = 0;
      for (uint32_t j = 0; j < table.size(); j++) {
         uint32_t t = table[j];
         if (t == 0) {
            continue;
         }
         bad = false;
         // A grain has to lie behind the table that points to it, not just behind the directory.
         // For a table at 68 with 32 sectors the lowest valid grain pointer is 100; a lower one
         // could lead into the table or the header.
         if (t < g + gtSectors) {
            LEGCHK_LOG(DISKLIB_LOG_WARNING, " The leaf offset [%u] points to an invalid block "
                       "of sectors\n", t);
            bad = true;
         } else if (t + gs > fileSectors) {
            LEGCHK_LOG(DISKLIB_LOG_WARNING, " The leaf offset [%u] points to a block of sectors "
                       "beyond EOF\n", t);
            bad = true;
         }
         if (bad) {
            LEGCHK_LOG(DISKLIB_LOG_WARNING, "The GTE [%u] in GT [%u] is invalid (%u)\n", j, i, t);
            r->unambiguousErrors++;
            errors++;
            LegacyBlockList_Append(&l.invalid, {t, i, j, 0, 0, 1});
         } else {
            LegacyBlockList_Append(&l.valid, {t, i, j, 0, 0, 0});
         }
      }
      if (errors != 0) {
         LEGCHK_LOG(DISKLIB_LOG_WARNING, "Found %d unambiguous errors in GT [%u]\n", (int)errors,
                    i);
         leafBlocks++;
      }
   }
   if (leafBlocks != 0) {
      LEGCHK_LOG(DISKLIB_LOG_WARNING, "Found unambiguous errors in %d leafBlocks\n",
                 (int)leafBlocks);
   }
   if (gdErrors != 0) {
      LEGCHK_LOG(DISKLIB_LOG_WARNING, "Found %d unambiguous errors in grain directory\n",
                 (int)gdErrors);
   }
   return DISKLIBERR_SUCCESS;
}

// Blocks in the sorted list have two possible lengths, so the end of a block depends on whether it
// is a table or a grain. The result is 64 bits wide to keep sector + length from wrapping.
uint64_t BlockSectors(const LegacyCheckResult *r, const SparseExtent *e, const LegacyBlock &b)
{
   return IsTable(b) ? r->gtSectors : e->cowd.grainSize;
}

/* Step 4: gaps between consecutive blocks, and the end. */
void FindHoles(SparseExtent *e, LegacyCheckResult *r)
{
   // Needs the valid list sorted by sector. Each block is compared with the one directly before
   // it, and a start below the expected sector is left for FindOverlaps to count.
   LegacyCheckLists &l = *r->lists;
   uint32_t n = LegacyBlockList_Count(&l.valid);
   for (uint32_t k = 1; k < n; k++) {
      const LegacyBlock &prev = *LegacyBlockList_Item(&l.valid, k - 1);
      const LegacyBlock &cur = *LegacyBlockList_Item(&l.valid, k);
      uint64_t expected = (uint64_t)prev.sector + BlockSectors(r, e, prev);
      // Example: a table at sector 100 with 32 sectors makes 132 the expected start. A next block
      // at 140 is a hole of 8 sectors. The counter holds the number of holes, not their sectors.
      if (cur.sector > expected) {
         r->holes++;
         if (IsTable(prev)) {
            LEGCHK_LOG(DISKLIB_LOG_WARNING, "There is a hole of %d sectors after GT [%u]\n",
                       (int)(cur.sector - expected), prev.gdIndex);
         } else {
            LEGCHK_LOG(DISKLIB_LOG_WARNING, "There is a hole of %d sectors after grain "
                       "[%u][%u]\n", (int)(cur.sector - expected), prev.gdIndex, prev.gteIndex);
         }
      } else if (cur.sector == prev.sector && !IsTable(cur) && !IsTable(prev)) {
         LEGCHK_LOG(DISKLIB_LOG_WARNING, "Block [%u][%u] and [%u][%u] point to same offset "
                    "(%u)\n", prev.gdIndex, prev.gteIndex, cur.gdIndex, cur.gteIndex,
                    cur.sector);
      }
   }
   if (n != 0) {
      const LegacyBlock &last = *LegacyBlockList_Item(&l.valid, n - 1);
      // For dunfsSparse extents the used area ends at the header's freeSector, for the others at
      // the end of the file.
      uint64_t end = e->dunfsSparse ? e->cowd.freeSector : r->fileSectors;
      uint64_t lastEnd = (uint64_t)last.sector + BlockSectors(r, e, last);
      // Space behind a table at the end is not recorded as a trailing hole, so
      // LegacyChecker_Repair does not truncate in that case.
      if (IsTable(last)) {
         LEGCHK_LOG(DISKLIB_LOG_INFO, "The last block is not a grain.\n");
      } else if (lastEnd < end) {
         // Kept apart from holes because it can be repaired by cutting the file, while holes
         // between blocks cannot. It fits 32 bits, since both possible values of end do.
         r->trailingHoleSectors = (uint32_t)(end - lastEnd);
         LEGCHK_LOG(DISKLIB_LOG_WARNING, "Repairable hole of %d sectors after the last block.\n",
                    (int)r->trailingHoleSectors);
      }
   }
   if (r->holes != 0) {
      LEGCHK_LOG(DISKLIB_LOG_WARNING, "Found %d hole%s\n", (int)r->holes,
                 r->holes > 1 ? "s" : "");
   }
}

/* Step 5: blocks that start before the one in front of them ends. */
void FindOverlaps(SparseExtent *e, LegacyCheckResult *r)
{
   // Also needs the sorted list. Comparing neighbours alone would miss overlaps, as a long block
   // can reach past several short ones: with a table at 100 to 131, a grain at 104 to 111 and
   // another at 120, the last one overlaps the table but not the grain before it. So each block is
   // compared with the one that reaches furthest.
   LegacyCheckLists &l = *r->lists;
   uint32_t n = LegacyBlockList_Count(&l.valid);
   uint32_t front = 0;   /* the block reaching furthest so far */
   for (uint32_t k = 1; k < n; k++) {
      LegacyBlock &prev = *LegacyBlockList_Item(&l.valid, front);
      LegacyBlock &cur = *LegacyBlockList_Item(&l.valid, k);
      uint64_t prevEnd = (uint64_t)prev.sector + BlockSectors(r, e, prev);
      uint64_t curEnd = (uint64_t)cur.sector + BlockSectors(r, e, cur);
      if (cur.sector < prevEnd) {
         if (IsTable(prev) && IsTable(cur)) {
            LEGCHK_LOG(DISKLIB_LOG_WARNING, "The GDEs [%u] and [%u] overlap with the same GT (%u "
                       "and %u)\n", prev.gdIndex, cur.gdIndex, prev.sector, cur.sector);
            // These zeros stay in memory. An overlap raises ambiguousErrors, and
            // LegacyChecker_Repair refuses such a result before it writes the directory.
            l.gd[prev.gdIndex] = 0;
            l.gd[cur.gdIndex] = 0;
         } else if (IsTable(prev)) {
            LEGCHK_LOG(DISKLIB_LOG_WARNING, "The GDE [%u] and the GTE [%u] of block [%u] overlap "
                       "(%u and %u)\n", prev.gdIndex, cur.gteIndex, cur.gdIndex, prev.sector,
                       cur.sector);
            l.gd[prev.gdIndex] = 0;
         } else if (IsTable(cur)) {
            LEGCHK_LOG(DISKLIB_LOG_WARNING, "The GTE [%u] of block [%u] and the GDE [%u] overlap "
                       "(%u and %u)\n", prev.gteIndex, prev.gdIndex, cur.gdIndex, prev.sector,
                       cur.sector);
            l.gd[cur.gdIndex] = 0;
         } else {
            LEGCHK_LOG(DISKLIB_LOG_WARNING, "The GTE [%u] of block [%u] and GTE [%u] of block "
                       "[%u] overlap (%u and %u)\n", prev.gteIndex, prev.gdIndex, cur.gteIndex,
                       cur.gdIndex, prev.sector, cur.sector);
         }
         // Counts blocks, not pairs. Three grains at one sector give 3: the first comparison marks
         // two of them, the second finds the front block already marked and adds one.
         for (LegacyBlock *b : {&prev, &cur}) {
            if (!b->overlap) {
               b->overlap = 1;
               r->ambiguousErrors++;
            }
         }
      }
      // On a tie the earlier block stays in front, which makes no difference to later comparisons
      // because only the end matters.
      if (curEnd > prevEnd) {
         front = k;
      }
   }
}

// Clears all invalid entries of one table with a single read and write. The list is sorted by
// sector, so records of the same table are scattered and the rest of the list is scanned for them.
// Each is marked repaired, which makes the loop in LegacyChecker_Repair pass over it later.
DiskLibError WriteTableCleared(SparseExtent *e, LegacyCheckResult *r, uint32_t from)
{
   LegacyCheckLists &l = *r->lists;
   LegacyBlock &first = *LegacyBlockList_Item(&l.invalid, from);
   uint32_t gdIndex = first.gdIndex;
   // Not zero and within the file: invalid grain records come from tables whose own entry was
   // valid, and a directory entry cleared by FindOverlaps means ambiguous errors, with which the
   // repair does not get this far.
   uint32_t at = l.gd[gdIndex];
   std::vector<uint32_t> table(e->geo.numGTEsPerGT);
   DiskLibError err = SparseExtentReadAt(e, table.data(), e->geo.gtBytes, at);
   if (DISKLIB_FAILED(err)) {
      LEGCHK_LOG(DISKLIB_LOG_WARNING, "Unable to read a GT.\n");
      return err;
   }
   for (uint32_t k = from; k < LegacyBlockList_Count(&l.invalid); k++) {
      LegacyBlock &b = *LegacyBlockList_Item(&l.invalid, k);
      if (b.repaired || IsTable(b) || b.gdIndex != gdIndex || b.gteIndex >= table.size()) {
         continue;
      }
      LEGCHK_LOG(DISKLIB_LOG_INFO, "Clearing GTE [%u] in GT [%u]\n", b.gteIndex, b.gdIndex);
      table[b.gteIndex] = 0;
      b.repaired = 1;
   }
   err = SparseExtentWriteAt(e, table.data(), e->geo.gtBytes, at);
   if (DISKLIB_FAILED(err)) {
      LEGCHK_LOG(DISKLIB_LOG_WARNING, "Unable to write GT after repairing it.\n");
   }
   return err;
}

} // namespace

// Overwrites the list without freeing items, so it is meant for a list that holds nothing yet. Use
// LegacyBlockList_Destroy to empty a filled one.
void LegacyBlockList_Init(LegacyBlockList *list)
{
   *list = LegacyBlockList();
}

// Grows by a fixed number of records when full. The reallocation can move the array, so pointers
// from LegacyBlockList_Item must not be kept across an append. The passes that hold such pointers
// run after MapBlocks has finished appending.
void LegacyBlockList_Append(LegacyBlockList *list, const LegacyBlock &block)
{
   if (list->count == list->capacity) {
      list->capacity += 32768;
      list->items = static_cast<LegacyBlock *>(
         Util_SafeRealloc(list->items, (size_t)list->capacity * sizeof(LegacyBlock)));
   }
   list->items[list->count++] = block;
}

// Stable, so blocks at the same sector keep the order in which MapBlocks met them, and the
// messages about duplicates come out the same on each run.
void LegacyBlockList_Sort(LegacyBlockList *list)
{
   std::stable_sort(list->items, list->items + list->count,
                    [](const LegacyBlock &a, const LegacyBlock &b) { return a.sector < b.sector; });
}

uint32_t LegacyBlockList_Count(const LegacyBlockList *list)
{
   return list->count;
}

// The pointer refers into the list's own array, so changes such as the overlap and repaired marks
// stay with the list. An index past the end gives nullptr; the callers here bound their loops by
// LegacyBlockList_Count and do not test for it.
LegacyBlock *LegacyBlockList_Item(LegacyBlockList *list, uint32_t index)
{
   return index < list->count ? &list->items[index] : nullptr;
}

// Resetting the list after the free makes a second call harmless, since free accepts NULL.
void LegacyBlockList_Destroy(LegacyBlockList *list)
{
   free(list->items);
   *list = LegacyBlockList();
}

extern "C" {

// DISKLIBERR_SUCCESS means that the check ran to its end, not that the disk is in order: findings
// are reported through summary and *result. A null *result on success means there was nothing to
// report. The caller owns the result and releases it with SparseChecker_FreeResult.
DiskLibError
LegacyChecker_Check(SparseExtent *e, DiskLibCheckResult *summary, LegacyCheckResult **result)
{
   *result = nullptr;
   if (e == nullptr || e->handle == 0 || !e->legacy) {
      return Err(DISKLIBERR_INVAL);
   }
   uint64_t size = 0;
   DiskLibError err = FileSize(e, &size);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   const char *name = e->fileName.c_str();
   LEGCHK_LOG(DISKLIB_LOG_INFO, " Performing header analysis on '%s'...\n", name);
   uint64_t sectors = size / SPARSE_SECTOR_SIZE;
   // Pointers, freeSector and r->fileSectors are 32 bits wide, so sectors beyond that could not be
   // addressed or recorded.
   if (sectors > UINT32_MAX) {
      LEGCHK_LOG(DISKLIB_LOG_WARNING, "File '%s' is too large for its format.\n", name);
      return Err(DISKLIBERR_INVAL);
   }
   // MapBlocks takes the directory's place and the grain size from the header, so it is not run on
   // a corrupt one. The result returned here has no lists, and LegacyChecker_Repair refuses it.
   if (AnalyseHeader(e, sectors) != 0) {
      LEGCHK_LOG(DISKLIB_LOG_WARNING, "Corrupt legacy header\n");
      SparseFormat_DumpLegacyHeader(name, &e->cowd);
      SparseCheckMark(summary, true, true, false);
      LegacyCheckResult *r = NewResult(e, sectors);
      r->headerCorrupt = 1;
      *result = r;
      return DISKLIBERR_SUCCESS;
   }

   LEGCHK_LOG(DISKLIB_LOG_INFO, " Performing block map analysis on '%s'...\n", name);
   LegacyCheckResult *r = NewResult(e, sectors);
   r->lists = new LegacyCheckLists;
   err = MapBlocks(e, r);
   if (DISKLIB_FAILED(err)) {
      SparseChecker_FreeResult(r);
      return err;
   }
   // The order by sector is what both passes below depend on.
   LegacyBlockList_Sort(&r->lists->valid);
   LegacyBlockList_Sort(&r->lists->invalid);
   FindHoles(e, r);
   FindOverlaps(e, r);
   // Done before the verdict, because pointer errors together with holes count as unrepairable;
   // with the holes ignored, the same pointer errors can be repaired. The trailing hole is held in
   // its own field and is still reported.
   if (r->holes != 0 && DiskLib_GetOptions()->legacyCheckerTolerateHoles) {
      LEGCHK_LOG(DISKLIB_LOG_INFO, " Ignoring holes in extent. --Ok\n");
      r->holes = 0;
   }
   /* The trailing hole counts as an unambiguous error; its sectors count once. */
   uint32_t pointerErrors = r->unambiguousErrors;
   if (r->trailingHoleSectors != 0) {
      r->unambiguousErrors++;
   }
   if (r->unambiguousErrors == 0 && r->ambiguousErrors == 0 && r->holes == 0) {
      SparseChecker_FreeResult(r);
      return DISKLIBERR_SUCCESS;
   }
   // First records plain errors; the calls below add the unrepairable mark where it applies. Holes
   // alone leave the disk without that mark.
   SparseCheckMark(summary, false, false, false);
   if (r->unambiguousErrors != 0 && r->holes != 0) {
      LEGCHK_LOG(DISKLIB_LOG_WARNING, "Unrepairable disk due to unambiguous errors with holes\n");
      SparseCheckMark(summary, true, false, false);
   }
   if (r->ambiguousErrors != 0) {
      LEGCHK_LOG(DISKLIB_LOG_WARNING, "Unrepairable disk due to ambiguous errors\n");
      SparseCheckMark(summary, true, false, false);
   }
   uint64_t lost = (uint64_t)e->cowd.grainSize * pointerErrors + r->trailingHoleSectors;
   summary->sectorsLost += lost;
   // Holes between blocks and overlaps add nothing to the loss, so with these alone dataLoss keeps
   // the value the caller passed in.
   if (lost != 0) {
      summary->dataLoss = 1;
   }
   *result = r;
   return DISKLIBERR_SUCCESS;
}

// Works from a result of LegacyChecker_Check on the same extent and does not look for errors
// again. The steps run from the inside out: tables, directory, file length, header, then the sync.
// The result stays with the caller.
DiskLibError
LegacyChecker_Repair(SparseExtent *e, LegacyCheckResult *r)
{
   if (e == nullptr || r == nullptr || e->handle == 0 || !e->legacy) {
      return Err(DISKLIBERR_INVAL);
   }
   // These are the cases the check marked unrepairable. The test for lists also protects the loops
   // below, as a result for a corrupt header has none.
   if (r->headerCorrupt || r->lists == nullptr || r->ambiguousErrors != 0 ||
       (r->unambiguousErrors != 0 && r->holes != 0)) {
      return Err(DISKLIBERR_NEEDSREPAIR);
   }
   LegacyCheckLists &l = *r->lists;
   if (r->holes != 0) {
      LEGCHK_LOG(DISKLIB_LOG_WARNING, "Unable to fix internal holes.  Please run defragment.\n");
   }
   uint32_t gdCleared = 0;
   // Goes through the records in sector order. Directory entries are cleared in memory and written
   // once after the loop, whereas a grain record causes its whole table to be repaired on the
   // spot.
   for (uint32_t k = 0; k < LegacyBlockList_Count(&l.invalid); k++) {
      LegacyBlock &b = *LegacyBlockList_Item(&l.invalid, k);
      if (b.repaired) {
         continue;
      }
      if (IsTable(b)) {
         if (b.gdIndex < l.gd.size()) {
            LEGCHK_LOG(DISKLIB_LOG_INFO, "Clearing GDE [%u]\n", b.gdIndex);
            l.gd[b.gdIndex] = 0;
            gdCleared++;
         }
         b.repaired = 1;
         continue;
      }
      DiskLibError err = WriteTableCleared(e, r, k);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   if (gdCleared != 0) {
      LEGCHK_LOG(DISKLIB_LOG_INFO, "Repaired %d unambiguous errors in the grain directory.\n",
                 (int)gdCleared);
      // Built as whole sectors with zeros behind the last entry, so any bytes that followed the
      // entries in the last directory sector are replaced by zeros.
      std::vector<uint8_t> bytes((uint64_t)r->gdSectors * SPARSE_SECTOR_SIZE, 0);
      memcpy(bytes.data(), l.gd.data(), l.gd.size() * 4);   /* not empty: an entry was cleared */
      DiskLibError err = SparseExtentWriteAt(e, bytes.data(), bytes.size(), e->cowd.rootOffset);
      if (DISKLIB_FAILED(err)) {
         LEGCHK_LOG(DISKLIB_LOG_WARNING, "Unable to write grain directory after repairing "
                    "it.\n");
         return err;
      }
      // Brings the directory kept by the open extent into line, so that it no longer holds the
      // cleared pointers. It is left alone when its number of entries differs.
      if (e->gd.size() == l.gd.size()) {
         SparseExtentForgetMapped(e);
         e->gd = l.gd;
      }
   }
   uint64_t size = 0;
   DiskLibError err = FileSize(e, &size);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   if (r->trailingHoleSectors != 0) {
      uint64_t cut = (uint64_t)r->trailingHoleSectors * SPARSE_SECTOR_SIZE;
      // The file has become shorter than the recorded hole since the check; without this test the
      // subtraction below would wrap to a huge length.
      if (cut > size) {
         return Err(DISKLIBERR_NEEDSREPAIR);
      }
      e->written = true;
      ObjLibError oerr = ObjLib_Truncate(e->handle, size - cut, nullptr);
      if (ObjLib_GetErrorClass(oerr) != 0) {
         return DiskLib_MakeError(DISKLIBERR_OBJLIB, oerr);
      }
      // The length is read back after the cut, because fileSize, dataEnd and the header's
      // freeSector are all derived from it.
      err = FileSize(e, &size);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   uint64_t sectors = size / SPARSE_SECTOR_SIZE;
   e->fileSize = size;
   // dataEnd counts sectors, fileSize bytes.
   e->dataEnd = sectors;
   if (!e->dunfsSparse) {
      // freeSector is a 32-bit field, so a larger count would be cut off in the cast.
      if (sectors > UINT32_MAX) {
         return Err(DISKLIBERR_INVAL);
      }
      e->cowd.freeSector = (uint32_t)sectors;
      e->headerModified = true;
      /* A repair runs on an open without I/O, whose close writes nothing. */
      err = SparseExtentWriteHeader(e);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   ObjLib_Sync(e->handle);
   return DISKLIBERR_SUCCESS;
}

} // extern "C"
