// Sparse extent upkeep: fragmentation, the allocated-chunk bitmap, and the
// in-place shrink that moves grains from the end of the file into holes.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "disklib/diskLibCreateParam.h"
#include "disklib/diskLibInt.h"
#include "disklib/sparse/sparseCreate.h"
#include "disklib/sparse/sparseExtent.h"
#include "disklib/sparse/sparseExtentInt.h"
#include "disklib/sparse/sparseMaintenance.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "lock/userlock.h"
#include "datastruct/bitvector.h"

// The prefix and the newline are added here, so callers pass neither. The ## before __VA_ARGS__
// drops the trailing comma when a message has no arguments, as in the "Removed MAGIC_GTE" call.
#define SPARSELOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-SPARSE: " fmt "\n", ##__VA_ARGS__)

namespace {

DiskLibError Err(DiskLibErrorCode c) { return DiskLib_MakeError(c, 0); }

// One grain that has a place in the file. gd is the number of its table and gt the entry within
// that table, so with per entries in a table the grain's virtual number is gd * per + gt. sector
// is where its data starts in the file, counted in sectors.
struct Present {
   uint32_t gd;
   uint32_t gt;
   uint64_t sector;
};

/* Every table, in directory order, into tables (numGTs x numGTEsPerGT). */
DiskLibError ReadTables(SparseExtent *e, std::vector<uint32_t> *tables)
{
   // The result is one flat array in which the entry for virtual grain g sits at index g. The
   // callers rely on this: they get a table number back with g / per and a virtual sector with g *
   // grainSize.
   uint32_t per = e->geo.numGTEsPerGT;
   tables->assign((size_t)e->geo.numGTs * per, 0);
   for (uint32_t t = 0; t < e->geo.numGTs; t++) {
      // A zero directory entry means there is no table to read. Its slots keep the zeros from
      // assign and so read as unallocated.
      if (t < e->gd.size() && e->gd[t] == 0) {
         continue;
      }
      DiskLibError err = SparseExtentReadGTSync(e, t, tables->data() + (size_t)t * per);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

/* Entries above 1, sorted by where they are in the file. */
DiskLibError Lookup(SparseExtent *e, std::vector<Present> *out)
{
   std::vector<uint32_t> tables;
   DiskLibError err = ReadTables(e, &tables);
   if (DISKLIB_FAILED(err)) {
      SPARSELOG(DISKLIB_LOG_WARNING, "%s: could not iterate GTEs", "SparseExtentLookupInfoInit");
      return err;
   }
   uint32_t per = e->geo.numGTEsPerGT;
   for (size_t i = 0; i < tables.size(); i++) {
      // 0 (unallocated) and MAGIC_GTE (a zero grain without data) name no place in the file. There
      // is nothing to move or free for them, so they stay out of the list.
      if (tables[i] > MAGIC_GTE) {
         out->push_back({(uint32_t)(i / per), (uint32_t)(i % per), tables[i]});
      }
   }
   // CompactWalk depends on this order: low sectors at the front are the holes worth filling, high
   // sectors at the back are the grains worth moving.
   std::sort(out->begin(), out->end(),
             [](const Present &a, const Present &b) { return a.sector < b.sector; });
   return DISKLIBERR_SUCCESS;
}

/* A table write only reaches the file's pre-allocated places: refuse a
 * file whose directory points elsewhere rather than write beside it. */
bool Canonical(const SparseExtent *e)
{
   // WriteEntry computes a table's place from the geometry and never looks at gd. Should the two
   // differ, it would change a table that the directory does not use. A zero entry fails the
   // comparison as well unless the computed place is zero.
   for (uint32_t t = 0; t < e->geo.numGTs && t < e->gd.size(); t++) {
      if (e->gd[t] != SparseFormat_PreallocatedGT(&e->geo, e->header.gdOffset, t)) {
         return false;
      }
   }
   return true;
}

// Turns the object library's result into a DiskLibError; class 0 is its success. The shrink code
// uses this call as its ordering barrier: what was written before it is on disk before the next
// write is issued.
DiskLibError Sync(SparseExtent *e)
{
   ObjLibError oerr = ObjLib_Sync(e->handle);
   return ObjLib_GetErrorClass(oerr) == 0 ? (DiskLibError)DISKLIBERR_SUCCESS
                                          : DiskLib_MakeErrorFromObjLib(oerr);
}

/* Entry gte of one copy of table gt (0 the table, 1 its redundant copy). */
DiskLibError WriteEntry(SparseExtent *e, uint32_t gt, uint32_t gte, uint32_t value, int copy)
{
   // The whole table is read, changed in one entry and written back, straight in the file and past
   // the cached tables. Pending cached changes must therefore be flushed first, as CompactWalk
   // does. The sync at the end is what gives the writes of SetEntryDurably their order.
   uint64_t at = SparseFormat_PreallocatedGT(&e->geo, copy == 0 ? e->header.gdOffset
                                                                : e->header.rgdOffset, gt);
   std::vector<uint32_t> table(e->geo.numGTEsPerGT);
   DiskLibError err = SparseExtentReadAt(e, table.data(), e->geo.gtBytes, at);
   if (DISKLIB_SUCCEEDED(err)) {
      table[gte] = value;
      err = SparseExtentWriteAt(e, table.data(), e->geo.gtBytes, at);
   }
   return DISKLIB_SUCCEEDED(err) ? Sync(e) : err;
}

/*
 * Points an entry elsewhere so that a crash at any moment leaves the two
 * copies equal or one of them empty, which the check of an unclean file
 * resolves from the other: never two different grains.
 */
DiskLibError SetEntryDurably(SparseExtent *e, uint32_t gt, uint32_t gte, uint32_t value)
{
   // gte indexes the table buffer in WriteEntry without another check, so the range has to be
   // tested here.
   if (e->legacy || gt >= e->geo.numGTs || gte >= e->geo.numGTEsPerGT) {
      return Err(DISKLIBERR_INVAL);
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   // Example, moving a grain from sector 5000 to 1280, written as (table, copy): (5000, 5000),
   // then (5000, 0), then (1280, 0), then (1280, 1280). Writing the table first would allow (1280,
   // 5000), two different grains with no way to tell which one counts.
   if (SparseExtentRedundant(e)) {
      err = WriteEntry(e, gt, gte, 0, 1);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = WriteEntry(e, gt, gte, value, 0);
   }
   // For value 0 the copy was already emptied by the first write, so two writes are enough.
   if (DISKLIB_SUCCEEDED(err) && value != 0 && SparseExtentRedundant(e)) {
      err = WriteEntry(e, gt, gte, value, 1);
   }
   // The cached entry changes only after every file write has succeeded, so memory does not run
   // ahead of the disk.
   if (DISKLIB_SUCCEEDED(err)) {
      SparseExtentSetCachedGTE(e, gt, gte, value);
   }
   return err;
}

}  // namespace

// Counts the allocated grains, and those among them whose next virtual grain is allocated too but
// does not follow directly in the file. Both outputs are cleared first, so they hold 0 after a
// failure.
DiskLibError SparseExtentFragmentation(SparseExtent *e, int32_t *fragmented, int32_t *allocated)
{
   *fragmented = 0;
   *allocated = 0;
   if (e->legacy) {
      return Err(DISKLIBERR_NOTSUPPORTED);
   }
   std::vector<uint32_t> tables;
   DiskLibError err = ReadTables(e, &tables);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   uint32_t per = e->geo.numGTEsPerGT;
   int32_t nga = 0, ngf = 0;
   for (size_t i = 0; i < tables.size(); i++) {
      if (tables[i] <= MAGIC_GTE) {
         continue;
      }
      nga++;
      // The last entry of a table is not compared with the first of the next one, so a jump
      // between tables does not count. Example with grainSize 128 and entries 128, 256, 512, 0:
      // 256 follows 128, but 512 is not 384, which gives ngf 1, nga 3 and 33%.
      bool lastInTable = (i + 1) % per == 0;
      if (!lastInTable && tables[i + 1] > MAGIC_GTE &&
          tables[i + 1] != tables[i] + e->geo.grainSize) {
         ngf++;
      }
   }
   // A compressed grain need not fill grainSize sectors, so the distance between two entries says
   // nothing about fragmentation here.
   if (SparseExtentCompressed(e)) {
      ngf = 0;
   }
   // The test for nga keeps an extent without allocated grains from dividing by zero.
   SPARSELOG(DISKLIB_LOG_INFO, "FRAGMENTATION=%d%% ngt=%d ngf=%d nga=%d",
             nga != 0 ? ngf * 100 / nga : 0, (int)e->geo.numGTs, ngf, nga);
   *fragmented = ngf;
   *allocated = nga;
   return DISKLIBERR_SUCCESS;
}

// Sets a bit for each chunk of the range that an allocated grain touches. Bits are numbered from
// start, not from the beginning of the extent. Bits are set and never cleared, so the caller hands
// in a map that is already in its initial state. Zero grains (MAGIC_GTE) count as not allocated.
DiskLibError SparseExtentAllocatedChunks(SparseExtent *e, uint64_t chunkSize, uint64_t start,
                                         uint64_t count, BitVector *bits)
{
   static const char fn[] = "SparseExtentAllocatedGrainsCallback";
   if (chunkSize == 0 || bits == nullptr || e->legacy) {
      return Err(DISKLIBERR_INVAL);
   }
   std::vector<uint32_t> tables;
   DiskLibError err = ReadTables(e, &tables);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   uint64_t gs = e->geo.grainSize;
   uint64_t end = start + count;
   for (size_t g = 0; g < tables.size(); g++) {
      if (tables[g] <= MAGIC_GTE) {
         continue;
      }
      // The flat index from ReadTables is the virtual grain number, so this is a virtual sector
      // and not a place in the file.
      uint64_t gStart = g * gs;
      uint64_t gEnd = gStart + gs;
      if (gEnd <= start || gStart >= end) {
         continue;
      }
      SPARSELOG(DISKLIB_LOG_DEBUG1, "%s: grain #%d, offset %lu, length %lu, grainSize %lu.", fn,
                (int)g, (unsigned long)gStart, (unsigned long)gs, (unsigned long)gs);
      // The grain is clipped to the range and made relative to start; to is exclusive. With
      // grainSize 128, chunkSize 16, start 64 and count 256, grain 0 becomes 0 to 64 and sets bits
      // 0 to 3, grain 1 becomes 64 to 192 and sets bits 4 to 11, and grain 2 is cut at 256 and
      // sets bits 12 to 15.
      uint64_t from = std::max(gStart, start) - start;
      uint64_t to = std::min(gEnd, end) - start;
      /* A chunk larger than a grain takes one bit per grain. */
      for (uint64_t c = from / chunkSize; c <= (to - 1) / chunkSize; c++) {
         // Chunks past the end of the caller's map are skipped without an error.
         if (c < bits->numBits) {
            SPARSELOG(DISKLIB_LOG_DEBUG1, "%s: setting offset %u in bitmap.", fn, (unsigned)c);
            BitVector_SetRange(bits, c, 1, true);
         }
      }
   }
   return DISKLIBERR_SUCCESS;
}

namespace {

/* What the two-cursor walk asks of a grain: drop it, or keep it. */
using DropTest = std::function<DiskLibError(SparseExtent *e, uint32_t gd, uint32_t gt,
                                            uint64_t fileSector, bool *drop)>;

/*
 * The walk of in-place shrink and invalidate: grains sorted by file sector,
 * the front cursor stops at a dropped grain (a free slot), the back cursor
 * drops grains or moves its grain into the slot; then the file is cut
 * after the last kept grain.
 */
DiskLibError CompactWalk(SparseExtent *e, const DropTest &dropTest,
                         DiskLibProgressRecord *progress, const char *fn)
{
   // Example with grains of 128 sectors at 128, 256, 384, 512 and 640, where those at 256 and 512
   // are dropped. The front cursor keeps 128 and stops at 256; the back cursor moves 640 into 256.
   // The front then keeps 384 and drops 512, where the cursors meet. The last kept grain ends at
   // 512, so the file is cut there, provided overHead is not larger.
   const char *name = e->fileName.c_str();
   // The walk needs slots of equal size and table places it can compute. Compressed grains cannot
   // trade places, and a directory that fails Canonical would send the entry writes elsewhere.
   if (e->legacy || SparseExtentReadOnly(e) || SparseExtentCompressed(e) || e->dunfsSparse ||
       !Canonical(e)) {
      return Err(DISKLIBERR_NOTSUPPORTED);
   }
   // Cached table changes go to the file first, because WriteEntry rereads tables from there and
   // would otherwise write back stale entries. The unclean mark is set before the first entry
   // changes, so that a crash during the walk leads to the check that SetEntryDurably counts on.
   DiskLibError err = SparseExtentFlushTableChanges(e, true);
   if (DISKLIB_SUCCEEDED(err)) {
      err = SparseExtentMarkUnclean(e);
   }
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   std::vector<Present> list;
   err = Lookup(e, &list);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   uint64_t gs = e->geo.grainSize;
   std::vector<char> buf(gs * SPARSE_SECTOR_SIZE);
   // Remembers each answer, since the two cursors can reach the same grain. dropTest thus gives
   // its verdict on a grain once, and progress counts it once.
   std::vector<int> state(list.size(), -1);  // -1 untested, 0 zero (freed), 1 data

   /* A dropped grain's entry is written and synced before its place can
    * be reused. */
   auto test = [&](size_t k) -> DiskLibError {
      if (state[k] >= 0) {
         return DISKLIBERR_SUCCESS;
      }
      bool drop = false;
      DiskLibError r = dropTest(e, list[k].gd, list[k].gt, list[k].sector, &drop);
      if (DISKLIB_FAILED(r)) {
         return r;
      }
      // Cancelling is looked at before the entry is cleared, so the grain under test keeps its
      // data when the walk stops here.
      DiskLibProgressRecordUpdate(progress, gs * SPARSE_SECTOR_SIZE);
      if (progress != nullptr && progress->cancelled) {
         return Err(DISKLIBERR_CANCELLED);
      }
      // The state is set before the entry is written. If that write fails, the error ends the walk
      // before any slot is reused or the file is cut.
      state[k] = drop ? 0 : 1;
      if (drop) {
         r = SetEntryDurably(e, list[k].gd, list[k].gt, 0);
      }
      return r;
   };
   // Grains before i are settled, and so are those after j. When the loop ends without an error
   // each grain has been tested, which the computation of the new end relies on.
   size_t i = 0;
   size_t j = list.empty() ? 0 : list.size() - 1;
   while (!list.empty() && i <= j && DISKLIB_SUCCEEDED(err)) {
      err = test(i);
      if (DISKLIB_FAILED(err) || state[i] == 1) {
         i++;
         continue;
      }
      bool moved = false;
      // j is lowered only while it is above i, so the unsigned index cannot wrap below zero.
      while (j > i && DISKLIB_SUCCEEDED(err)) {
         err = test(j);
         if (DISKLIB_FAILED(err)) {
            break;
         }
         if (state[j] == 0) {
            j--;
            continue;
         }
         /* The data is synced at its new place before an entry points at
          * it; the old place is free only once the entry is synced. */
         err = SparseExtentReadAt(e, buf.data(), buf.size(), list[j].sector);
         if (DISKLIB_SUCCEEDED(err)) {
            err = SparseExtentWriteAt(e, buf.data(), buf.size(), list[i].sector);
            if (DISKLIB_FAILED(err)) {
               SPARSELOG(DISKLIB_LOG_WARNING, "%s: Could not write grain %d in \"%s\": %s (%d).",
                         fn, (int)j, name, DiskLib_Err2String(err),
                         (int)DISKLIB_ERROR_CODE(err));
            }
         }
         if (DISKLIB_SUCCEEDED(err)) {
            err = Sync(e);
         }
         if (DISKLIB_SUCCEEDED(err)) {
            // The cast loses nothing: list[i].sector came out of a 32-bit table entry.
            err = SetEntryDurably(e, list[j].gd, list[j].gt, (uint32_t)list[i].sector);
         }
         if (DISKLIB_SUCCEEDED(err)) {
            // From here on the list is no longer sorted by sector, which is why the new end is
            // found with a maximum over all kept grains and not from the last element.
            list[j].sector = list[i].sector;
            moved = true;
         }
         j--;
         break;
      }
      i++;
      // Nothing movable was left behind this slot: everything after i is dropped or already moved,
      // so the walk is complete.
      if (!moved) {
         break;
      }
   }
   // On failure or cancel the file is not cut. Moves and drops made so far stay, each already
   // synced, and the file keeps its length.
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // Starting at overHead keeps the metadata at the front of the file even when no grain is left.
   uint64_t end = e->header.overHead;
   int left = 0;
   for (size_t k = 0; k < list.size(); k++) {
      if (state[k] == 1) {
         end = std::max<uint64_t>(end, list[k].sector + gs);
         left++;
      }
   }
   SPARSELOG(DISKLIB_LOG_INFO, "%d grains left in disk.", left);
   e->written = true;
   ObjLibError oerr = ObjLib_Truncate(e->handle, end * SPARSE_SECTOR_SIZE, nullptr);
   if (ObjLib_GetErrorClass(oerr) != 0) {
      SPARSELOG(DISKLIB_LOG_WARNING, "%s: Could not truncate extent \"%s\": %s (%lx).", fn, name,
                ObjLib_Err2String(oerr), (unsigned long)oerr);
      return DiskLib_MakeErrorFromObjLib(oerr);
   }
   // The sizes in memory follow only after the truncate succeeded. dataEnd and pregrownSectors are
   // in sectors, fileSize is in bytes. pregrownSectors is lowered so that it does not claim space
   // that was just cut off.
   e->dataEnd = end;
   e->fileSize = end * SPARSE_SECTOR_SIZE;
   e->pregrownSectors = std::min(e->pregrownSectors, end);
   return Sync(e);
}

}  // namespace

// Frees the grains that read as zeros and closes the gaps by way of CompactWalk. The extent has to
// be writable, uncompressed and not legacy.
DiskLibError SparseExtentShrinkInPlace(SparseExtent *e, bool childLink,
                                       DiskLibProgressRecord *progress)
{
   static const char fn[] = "SparseExtentInPlaceShrink";
   const char *name = e->fileName.c_str();
   // Dropping a grain leaves entry 0, not MAGIC_GTE. In a child link the parent's old data would
   // then show where the child had zeros.
   if (childLink) {
      SPARSELOG(DISKLIB_LOG_INFO,
                "Shrink: \"%s\": SHRINK_IN_PLACE not implemented for child links, falling back "
                "to SHRINK_COPY.",
                name);
      return Err(DISKLIBERR_INVAL);
   }
   if (e->legacy) {
      SPARSELOG(DISKLIB_LOG_WARNING,
                "Shrink: \"%s\": in-place shrink not supported for legacy disks.", name);
      return Err(DISKLIBERR_INVAL);
   }
   uint64_t gs = e->geo.grainSize;
   uint32_t per = e->geo.numGTEsPerGT;
   std::vector<char> buf(gs * SPARSE_SECTOR_SIZE);
   /* All-zero data, as the disk reads it, is dropped. */
   auto zero = [&](SparseExtent *x, uint32_t gd, uint32_t gt, uint64_t,
                   bool *drop) -> DiskLibError {
      uint64_t vsector = ((uint64_t)gd * per + gt) * gs;
      // The disk may end inside its last grain. With capacity 1000 and grains of 128, the grain at
      // 896 reads only 104 sectors, and the rest of buf stays zero from the fill, so leftovers
      // past the end do not keep a grain alive. A grain wholly past the capacity reads nothing and
      // is dropped.
      uint64_t n = std::min<uint64_t>(gs, x->capacity > vsector ? x->capacity - vsector : 0);
      std::fill(buf.begin(), buf.end(), 0);
      DiskLibError r = n != 0 ? SparseExtent_ReadSync(x, vsector, n, buf.data())
                              : (DiskLibError)DISKLIBERR_SUCCESS;
      if (DISKLIB_FAILED(r)) {
         SPARSELOG(DISKLIB_LOG_WARNING, "%s: Could not read grain %d in \"%s\": %s (%d).", fn,
                   (int)(vsector / gs), name, DiskLib_Err2String(r),
                   (int)DISKLIB_ERROR_CODE(r));
         return r;
      }
      *drop = std::all_of(buf.begin(), buf.end(), [](char c) { return c == 0; });
      return DISKLIBERR_SUCCESS;
   };
   return CompactWalk(e, zero, progress, fn);
}

// Drops the grains chosen by the caller's bitmap without looking at their data, then compacts the
// file like the in-place shrink.
DiskLibError SparseExtentInvalidateChunks(SparseExtent *e, uint64_t chunkSize,
                                          const BitVector *chunks,
                                          DiskLibProgressRecord *progress)
{
   static const char fn[] = "SparseExtentInvalidateGrains";
   // Grains must consist of whole chunks, so that each grain starts exactly on a chunk boundary.
   if (e->legacy || chunkSize == 0 || chunks == nullptr || chunkSize > e->geo.grainSize ||
       e->geo.grainSize % chunkSize != 0) {
      return Err(DISKLIBERR_INVAL);
   }
   uint64_t gs = e->geo.grainSize;
   uint32_t per = e->geo.numGTEsPerGT;
   /* A grain is selected by the chunk that starts at its first sector. */
   auto selected = [&](SparseExtent *x, uint32_t gd, uint32_t gt, uint64_t,
                       bool *drop) -> DiskLibError {
      uint64_t grain = (uint64_t)gd * per + gt;
      // startSector is added because the bitmap counts from the start of the disk, not of this
      // extent. With startSector 1280, grainSize 128 and chunkSize 16, grain 3 starts at sector
      // 1664 and is looked up at bit 104.
      uint64_t chunk = (x->startSector + grain * gs) / chunkSize;
      // An allocated grain beyond the bitmap is taken as damaged metadata. The error stops the
      // walk, so the file is not truncated.
      if (chunk >= chunks->numBits) {
         SPARSELOG(DISKLIB_LOG_WARNING,
                   "Corrupted sparse metadata in disk \"%s\": boundary grain index %u >= %lu",
                   x->fileName.c_str(), (unsigned)grain, (unsigned long)chunks->numBits);
         return Err(DISKLIBERR_NEEDSREPAIR);
      }
      *drop = BitVector_Test(chunks, chunk);
      return DISKLIBERR_SUCCESS;
   };
   return CompactWalk(e, selected, progress, fn);
}

namespace {

// When set, through SparseExtentTestSetFreeSpace, it answers in place of statvfs; null means the
// real file system is asked.
uint64_t (*gFreeSpaceSeam)(const char *dir) = nullptr;

// A failing statvfs gives 0, so a directory that cannot be examined counts as full and TempPathFor
// turns to its next choice.
uint64_t FreeBytes(const std::string &dir)
{
   const char *d = dir.empty() ? "." : dir.c_str();
   if (gFreeSpaceSeam != nullptr) {
      return gFreeSpaceSeam(d);
   }
   struct statvfs st;
   if (statvfs(d, &st) != 0) {
      return 0;
   }
   // f_bavail is what an unprivileged process may use, counted in units of f_frsize: 1000 blocks
   // of 4096 give 4096000 bytes. The cast comes first so that the product is computed in 64 bits.
   return (uint64_t)st.f_bavail * st.f_frsize;
}

// "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".", so the result is never empty and can
// go straight to statvfs.
std::string DirOf(const std::string &path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

/* Where the copy of path goes: beside it, or in tmpDir when its own
 * directory cannot hold need bytes. */
DiskLibError TempPathFor(const std::string &path, uint64_t need, const char *tmpDir,
                         std::string *tmp)
{
   // *tmp is filled in before the space is checked, so after DISKLIBERR_NOSPACE it holds a name,
   // but nothing has been created under it.
   DiskLibOptions *o = DiskLib_GetOptions();
   const char *ext = o != nullptr && o->tmpShrinkDefragExtension != nullptr
                        ? o->tmpShrinkDefragExtension
                        : "-dfgshkgrw-tmp";
   *tmp = path + ext;
   if (FreeBytes(DirOf(path)) >= need) {
      return DISKLIBERR_SUCCESS;
   }
   SPARSELOG(DISKLIB_LOG_WARNING, "Not enough space for '%s'", tmp->c_str());
   if (tmpDir == nullptr) {
      return Err(DISKLIBERR_NOSPACE);
   }
   std::string d = tmpDir;
   size_t slash = path.rfind('/');
   // The file keeps its base name in the other directory: "/vm/a.vmdk" with tmpDir "/scratch" and
   // the default extension becomes "/scratch/a.vmdk-dfgshkgrw-tmp".
   std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
   *tmp = d + (d.empty() || d.back() == '/' ? "" : "/") + base + ext;
   if (FreeBytes(d) < need) {
      SPARSELOG(DISKLIB_LOG_WARNING, "Not enough space.  You need %lu bytes free.",
                (unsigned long)need);
      return Err(DISKLIBERR_NOSPACE);
   }
   return DISKLIBERR_SUCCESS;
}

/* While any copy runs in the process, runs are not merged. */
int gCopiers = 0;
// Meaningful only while gCopiers is above 0. Both are changed under the shrink lock.
int32_t gSavedMergeLimit = 0;

// Only the first copier saves the limit. If it is 32 and two copies overlap, the first stores 32
// and sets 1, and the second just raises the count; had it saved too, it would have stored 1 and
// the 32 would be lost.
void EnterCopy()
{
   MXUserExclLock *lock = DiskLib_GetShrinkLock();
   DiskLibOptions *o = DiskLib_GetOptions();
   if (lock == nullptr || o == nullptr) {
      return;
   }
   MXUser_AcquireExclLock(lock);
   if (gCopiers++ == 0) {
      gSavedMergeLimit = o->maxNumGrainsCoalesced;
      o->maxNumGrainsCoalesced = 1;
   }
   MXUser_ReleaseExclLock(lock);
}

void LeaveCopy()
{
   MXUserExclLock *lock = DiskLib_GetShrinkLock();
   DiskLibOptions *o = DiskLib_GetOptions();
   if (lock == nullptr || o == nullptr) {
      return;
   }
   MXUser_AcquireExclLock(lock);
   // The last copier to leave restores the limit. The test for gCopiers above 0 keeps the count
   // from going negative if the matching EnterCopy had returned early for want of a lock or
   // options.
   if (gCopiers > 0 && --gCopiers == 0) {
      o->maxNumGrainsCoalesced = gSavedMergeLimit;
   }
   MXUser_ReleaseExclLock(lock);
}

bool AllZero(const char *p, size_t n)
{
   return std::all_of(p, p + n, [](char c) { return c == 0; });
}

/*
 * Creates tmp as an empty extent of old's layout and copies old's grains
 * into it in virtual order, then syncs and closes it.  A failure deletes
 * tmp; old is only read.
 */
DiskLibError CopyInto(SparseExtent *old, const std::string &tmp, uint32_t mode, bool childLink,
                      DiskLibProgressRecord *progress)
{
   // mode 1 drops grains whose data is all zero; with mode 0 every allocated grain stays allocated
   // and only the order in the file changes. childLink matters only with mode 1.
   const std::string &path = old->fileName;
   ExtentLegacySparseParams lp = {};
   ExtentCreateParam cp = {};
   cp.fileName = const_cast<char *>(tmp.c_str());
   cp.permHintFile = path.c_str();
   cp.length = old->capacity;
   cp.grainSize = old->geo.grainSize;
   bool legacyChild = false;
   if (old->legacy) {
      const COWDiskHeader &h = old->cowd;
      lp.isRoot = (h.flags & COWDFLAG_ROOT) != 0;
      // A legacy extent without the root flag has a parent, which changes how its zero grains must
      // be copied further down.
      legacyChild = !lp.isRoot;
      // At most size - 1 bytes are copied into a struct that started as zeros, so the result is
      // terminated even if the header field is not.
      memcpy(lp.driveType, h.driveType, strnlen(h.driveType, sizeof lp.driveType - 1));
      lp.virtualHWVersion = (int32_t)h.virtualHWVersion;
      lp.toolsVersion = (int32_t)h.toolsVersion;
      lp.generation = (int32_t)h.generation;
      lp.totalCylinders = (int32_t)h.totalCylinders;
      lp.totalHeads = (int32_t)h.totalHeads;
      lp.totalSectors = (int32_t)h.totalSectors;
      lp.parentGeneration = (int32_t)h.parentGeneration;
      snprintf(lp.parentFileName, sizeof lp.parentFileName, "%s", h.parentFileName);
      lp.diskNum = (int32_t)h.diskNum;
      lp.numDisks = h.numDisks != 0 ? (int32_t)h.numDisks : 1;
      lp.totalCapacity = (int32_t)h.totalCapacity;
      lp.singleCOWDiskSize = (int32_t)h.singleCOWDiskSize;
      cp.sparseLayout = EXTENT_SPARSE_LAYOUT_LEGACY;
      cp.legacyHeader = &lp;
   } else {
      cp.embeddedDescSize = old->header.descriptorSize;
      cp.sparseLayout = EXTENT_SPARSE_LAYOUT_NEW;
      cp.compressionAlgorithm = old->header.compressAlgorithm;
      cp.streamMarkers = SparseExtentMarkers(old);
   }
   DiskLibError err = SparseExtentCreateFile(&cp);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   SparseExtent *fresh = nullptr;
   // The open call takes a quoted name as it stands in an extent line, not a bare path.
   std::string tline = "\"" + tmp + "\"";
   err = SparseExtent_OpenFile(tline.c_str(), nullptr, 0, old->startSector, &fresh);
   // The cipher is attached before any grain is written through fresh. The added reference is
   // fresh's own, so the two extents can be closed independently.
   if (DISKLIB_SUCCEEDED(err) && old->cipher != nullptr) {
      CryptoSector_AddRef(old->cipher);
      fresh->cipher = old->cipher;
   }
   uint64_t gs = old->geo.grainSize;
   // The descriptor area is taken over byte for byte. Each side uses the offset from its own
   // header; the size matches because it was passed to the create call.
   if (DISKLIB_SUCCEEDED(err) && !old->legacy && old->header.descriptorSize != 0) {
      std::vector<char> area(old->header.descriptorSize * SPARSE_SECTOR_SIZE);
      err = SparseExtentReadAt(old, area.data(), area.size(), old->header.descriptorOffset);
      if (DISKLIB_SUCCEEDED(err)) {
         err = SparseExtentWriteAt(fresh, area.data(), area.size(), fresh->header.descriptorOffset);
      }
   }
   bool magic = false;
   if (DISKLIB_SUCCEEDED(err) && !old->legacy) {
      /* A legacy file keeps the flags its create gave it. */
      uint32_t flags = old->header.flags;
      // A shrunk child needs MAGIC_GTE to record zeros that hide the parent, while a shrunk base
      // disk has no such entries and loses the flag. With mode 0 the flags carry over unchanged.
      if (mode == 1) {
         if (childLink) {
            flags |= SPARSEFLAG_MAGIC_GTE;
         } else if (flags & SPARSEFLAG_MAGIC_GTE) {
            flags &= ~SPARSEFLAG_MAGIC_GTE;
            SPARSELOG(DISKLIB_LOG_INFO, "Removed MAGIC_GTE from older sparse base disk.");
         }
      }
      fresh->header.flags = flags;
      // The version is derived anew, since the flags may just have gained or lost MAGIC_GTE.
      fresh->header.version = SparseFormat_VersionForFlags(flags);
      fresh->headerModified = true;
      magic = (flags & SPARSEFLAG_MAGIC_GTE) != 0;
      err = SparseExtentWriteHeader(fresh);
   }
   std::vector<char> buf(gs * SPARSE_SECTOR_SIZE);
   uint32_t per = old->geo.numGTEsPerGT;
   // Must be paired with the LeaveCopy after the loop, so errors inside leave by break or by the
   // loop condition and not by return. A return in between would keep merging switched off for the
   // whole process.
   EnterCopy();
   for (uint64_t s = 0; DISKLIB_SUCCEEDED(err) && s < old->capacity; s += gs) {
      SparseGrainState st;
      err = SparseExtent_GetGrainState(old, s, &st);
      // Unallocated grains stay unallocated in the copy, so a child keeps showing its parent
      // there. They do not add to the progress.
      if (DISKLIB_FAILED(err) || st == SPARSE_GRAIN_UNALLOCATED) {
         continue;
      }
      // The last grain may be cut short by the capacity, so both the read and the zero test are
      // limited to the n sectors that exist.
      uint64_t n = std::min<uint64_t>(gs, old->capacity - s);
      size_t bytes = (size_t)(n * SPARSE_SECTOR_SIZE);
      bool zero = st == SPARSE_GRAIN_ZERO;
      if (!zero) {
         err = SparseExtent_ReadSync(old, s, n, buf.data());
         if (DISKLIB_FAILED(err)) {
            break;
         }
         // Only mode 1 examines the data. With mode 0 a grain full of stored zeros is copied like
         // any other.
         zero = mode == 1 && AllZero(buf.data(), bytes);
      }
      uint64_t g = s / gs;
      // The cases for a zero grain: with the flag set it becomes a MAGIC_GTE entry; in a shrunk
      // base disk it is left out and reads as zeros anyway; otherwise, in a legacy child or in
      // mode 0 without the flag, zeros are written as data.
      if (zero && magic) {
         /* A zero grain keeps masking the parent. */
         err = SparseExtentSetGTE(fresh, (uint32_t)(g / per), (uint32_t)(g % per), MAGIC_GTE);
      } else if (zero && mode == 1 && !legacyChild) {
         /* Nothing below a base disk to mask. */
      } else {
         /* A legacy child has no zero-grain entry: its zeros are data, or
          * the parent would show through. */
         if (zero) {
            std::fill(buf.begin(), buf.end(), 0);
         }
         err = SparseExtent_WriteSync(fresh, s, n, buf.data());
      }
      DiskLibProgressRecordUpdate(progress, bytes);
      // An error from the write takes precedence over the cancel, so the caller sees the real
      // cause.
      if (progress != nullptr && progress->cancelled && DISKLIB_SUCCEEDED(err)) {
         err = Err(DISKLIBERR_CANCELLED);
      }
   }
   LeaveCopy();
   if (fresh != nullptr) {
      // Closing can fail as well, and then the copy must not replace the old file, so its error
      // counts when the copy itself went well.
      DiskLibError cerr = SparseExtent_CloseFile(fresh);
      if (DISKLIB_SUCCEEDED(err)) {
         err = cerr;
      }
   }
   if (DISKLIB_FAILED(err)) {
      SPARSELOG(DISKLIB_LOG_WARNING, "line %d", __LINE__);
      if (unlink(tmp.c_str()) != 0 && errno != ENOENT) {
         SPARSELOG(DISKLIB_LOG_WARNING, "Failed to unlink '%s': %s", tmp.c_str(),
                   strerror(errno));
      }
   }
   return err;
}

/* Checks, space and the leftover: everything before the new file exists. */
DiskLibError PrepareCopy(SparseExtent *old, const char *tmpDir, std::string *tmp)
{
   if (old->handle == 0) {
      return Err(DISKLIBERR_INVAL);
   }
   if (old->dunfsSparse) {
      return Err(DISKLIBERR_NOTSUPPORTED);
   }
   // The full size of the old file is asked for, with nothing deducted for grains that a shrink
   // may drop.
   DiskLibError err = TempPathFor(old->fileName, old->fileSize, tmpDir, tmp);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   /* The old file is open, so a leftover temporary is ours to remove. */
   if (unlink(tmp->c_str()) != 0 && errno != ENOENT) {
      SPARSELOG(DISKLIB_LOG_WARNING, "Failed to unlink '%s': %s", tmp->c_str(), strerror(errno));
   }
   return DISKLIBERR_SUCCESS;
}

/* Renamed over the old file: there is never a moment without one. */
DiskLibError MoveOver(const std::string &tmp, const std::string &path)
{
   if (rename(tmp.c_str(), path.c_str()) == 0) {
      /* The copy was synced at its close; the new name lasts once its
       * folder (and the temporary's, when another) is on disk. */
      int e = FileIO_SyncDirectoryOf(path.c_str());
      if (e == 0 && filepath::DirectoryOf(tmp.c_str()) != filepath::DirectoryOf(path.c_str())) {
         e = FileIO_SyncDirectoryOf(tmp.c_str());
      }
      return e == 0 ? (DiskLibError)DISKLIBERR_SUCCESS : DiskLib_MakeErrorFromErrno(e);
   }
   // errno is saved at once, because the logging and the unlink that follow may change it.
   int e = errno;
   SPARSELOG(DISKLIB_LOG_WARNING, "Failed to rename from '%s' to '%s': %s (%d)", tmp.c_str(),
             path.c_str(), strerror(e), e);
   unlink(tmp.c_str());
   return DiskLib_MakeErrorFromFileIO(e == ENOSPC ? FILEIO_NOSPC : FILEIO_GENERIC);
}

}  // namespace

void SparseExtentTestSetFreeSpace(uint64_t (*fn)(const char *dir)) { gFreeSpaceSeam = fn; }

// For a file that is not open here: it is opened read-only, copied, closed and then replaced. The
// old file stays in place if anything before the rename fails.
DiskLibError SparseExtentCopyCompact(const char *path, uint32_t mode, bool childLink,
                                     const char *tmpDir, DiskLibProgressRecord *progress)
{
   std::string line = std::string("\"") + path + "\"";
   SparseExtent *old = nullptr;
   DiskLibError err = SparseExtent_OpenFile(line.c_str(), nullptr, DISKLIB_OPEN_RDONLY, 0, &old);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   std::string tmp;
   err = PrepareCopy(old, tmpDir, &tmp);
   if (DISKLIB_SUCCEEDED(err)) {
      err = CopyInto(old, tmp, mode, childLink, progress);
   }
   SparseExtent_CloseFile(old);
   if (DISKLIB_SUCCEEDED(err)) {
      err = MoveOver(tmp, path);
   }
   if (DISKLIB_FAILED(err)) {
      SPARSELOG(DISKLIB_LOG_WARNING, "failed to copy \"%s\": %s", path, DiskLib_Err2String(err));
   }
   return err;
}

// Copies an open extent, swaps the files and reopens the result into *core. If the preparation or
// the copy fails, *core is still the old extent, open and usable. Later failures may leave *core
// null, so a caller has to look at both the result and *core.
DiskLibError SparseExtentCopyOpen(SparseExtent **core, uint32_t mode, bool childLink,
                                  const char *tmpDir, const char *aioMgrName,
                                  DiskLibProgressRecord *progress)
{
   SparseExtent *old = *core;
   if (SparseExtentReadOnly(old)) {
      return Err(DISKLIBERR_RDONLY);
   }
   std::string tmp;
   DiskLibError err = PrepareCopy(old, tmpDir, &tmp);
   if (DISKLIB_SUCCEEDED(err)) {
      err = CopyInto(old, tmp, mode, childLink, progress);
   }
   if (DISKLIB_FAILED(err)) {
      if (DISKLIB_ERROR_CODE(err) != DISKLIBERR_NOSPACE) {
         SPARSELOG(DISKLIB_LOG_WARNING, "failed to create extent from extent.");
      }
      return err;
   }
   /* The new file holds what the open extent shows now, its tables
    * included: the old one is written back and closed, then replaced. */
   std::string path = old->fileName;
   // Everything needed for the reopen is taken out before the close, after which old must not be
   // used. The extra cipher reference keeps the cipher alive between the two extents.
   uint32_t flags = old->openFlags;
   uint64_t start = old->startSector;
   CryptoSector *cipher = old->cipher;
   if (cipher != nullptr) {
      CryptoSector_AddRef(cipher);
   }
   *core = nullptr;
   DiskLibError cerr = SparseExtent_CloseFile(old);
   if (DISKLIB_FAILED(cerr)) {
      SPARSELOG(DISKLIB_LOG_WARNING, "%s: Failed to close \"%s\": %s",
                "SparseExtentDefragmentShrinkDone", path.c_str(), DiskLib_Err2String(cerr));
      // If the old extent could not be written back and closed, the copy is discarded and the old
      // file stays under its name.
      unlink(tmp.c_str());
      err = cerr;
   } else {
      err = MoveOver(tmp, path);
   }
   std::string line = "\"" + path + "\"";
   SparseExtent *fresh = nullptr;
   // The reopen is tried even after a failed close or rename, since path still names a file. The
   // caller can then get an open extent together with an error.
   DiskLibError oerr =
      SparseExtent_OpenFileWithBackend(line.c_str(), nullptr, flags, start, aioMgrName, &fresh);
   if (DISKLIB_FAILED(oerr)) {
      SPARSELOG(DISKLIB_LOG_WARNING, "%s: Failed to reopen \"%s\": %s",
                "SparseExtentDefragmentShrinkDone", path.c_str(), DiskLib_Err2String(oerr));
      if (cipher != nullptr) {
         CryptoSector_Release(cipher);
      }
      // The earlier error is the cause, so it is preferred to that of the reopen.
      return DISKLIB_FAILED(err) ? err : oerr;
   }
   // fresh takes over the reference added before the close, so there is no release on this path.
   fresh->cipher = cipher;
   *core = fresh;
   return err;
}

namespace {

/* The copy runs to its end here; its answer reaches the token. */
DiskLibError CopySlot(DiskExtent *extent, DiskLibAsyncToken *token, uint32_t mode,
                      bool childLink, const char *tmpDir, DiskLibProgressRecord *progress)
{
   SparseExtent **core = SparseExtentCoreOf(extent);
   // Read before the copy, which closes the extent behind *core and puts another in its place.
   uint64_t bytes = *core != nullptr ? (*core)->capacity * SPARSE_SECTOR_SIZE : 0;
   DiskLibError err = *core != nullptr ? SparseExtentCopyOpen(core, mode, childLink, tmpDir,
                                                             extent->params.aioMgrName, progress)
                                       : Err(DISKLIBERR_INVAL);
   DiskLibAsyncTokenDone(token, bytes, err);
   // DISKLIBERR_ASYNC is returned for success and failure alike. The real outcome is found only in
   // the token.
   return Err(DISKLIBERR_ASYNC);
}

}  // namespace

extern "C" {

DiskLibError SparseExtentDefragment(DiskExtent *extent, DiskLibAsyncToken *token,
                                    DiskLibProgressRecord *progress, const char *tmpDir)
{
   SparseExtent *e = SparseExtentOf(extent);
   if (e != nullptr && e->dunfsSparse) {
      return Err(DISKLIBERR_NOTSUPPORTED);
   }
   // Copy mode 0 reorders the grains and keeps their zeros. childLink has no effect in that mode,
   // so false does for child links too.
   return CopySlot(extent, token, 0, false, tmpDir, progress);
}

// The mode here is not the one CopyInto knows: 0 and 2 ask for a shrink by copy, which is passed
// on as copy mode 1, and 1 asks for the in-place shrink.
DiskLibError SparseExtentShrink(DiskExtent *extent, DiskLibAsyncToken *token,
                                DiskLibProgressRecord *progress, bool childLink, uint32_t mode,
                                const char *tmpDir)
{
   SparseExtent *e = SparseExtentOf(extent);
   if (e == nullptr) {
      return Err(DISKLIBERR_INVAL);
   }
   const char *name = e->fileName.c_str();
   if (e->dunfsSparse) {
      return Err(DISKLIBERR_NOTSUPPORTED);
   }
   if (childLink && mode == 1) {
      SPARSELOG(DISKLIB_LOG_INFO,
                "Shrink: \"%s\": SHRINK_IN_PLACE not implemented for child links, falling back "
                "to SHRINK_COPY.",
                name);
      return Err(DISKLIBERR_INVAL);
   }
   if (mode == 0 || mode == 2) {
      // The copy closes the extent, so e and name must not be used once CopySlot has run.
      return CopySlot(extent, token, 1, childLink, tmpDir, progress);
   }
   if (mode != 1) {
      Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_WARNING),
                "DISKLIB-SPARSE:Shrink: \"%s\": invalid mode parameter.\n", name);
      return Err(DISKLIBERR_INVAL);
   }
   if (e->legacy) {
      Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_WARNING),
                "DISKLIB-SPARSE:Shrink: \"%s\": in-place shrink not supported for legacy "
                "disks.\n",
                name);
      return Err(DISKLIBERR_INVAL);
   }
   uint64_t bytes = e->capacity * SPARSE_SECTOR_SIZE;
   DiskLibError err = SparseExtentShrinkInPlace(e, false, progress);
   // Unlike the copy route, a failed in-place shrink returns its error directly and leaves the
   // token alone. The token is completed only on success, together with DISKLIBERR_ASYNC.
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   DiskLibAsyncTokenDone(token, bytes, err);
   return Err(DISKLIBERR_ASYNC);
}

DiskLibError SparseExtentInvalidateSectorChunks(DiskExtent *extent, uint64_t chunkSize,
                                                const BitVector *chunks,
                                                DiskLibProgressRecord *progress)
{
   SparseExtent *e = SparseExtentOf(extent);
   if (e == nullptr || e->handle == 0) {
      return Err(DISKLIBERR_INVAL);
   }
   return SparseExtentInvalidateChunks(e, chunkSize, chunks, progress);
}

DiskLibError SparseExtentGetFragmentation(DiskExtent *extent, int32_t *fragmented,
                                          int32_t *allocated)
{
   return SparseExtentFragmentation(SparseExtentOf(extent), fragmented, allocated);
}

// The two unnamed parameters are ignored; only the chunk size and the range decide which bits are
// set.
DiskLibError SparseExtentGetAllocatedSectorChunks(DiskExtent *extent, uint64_t chunkSize,
                                                  uint64_t start, uint64_t count, uint64_t,
                                                  uint64_t, BitVector *bits)
{
   return SparseExtentAllocatedChunks(SparseExtentOf(extent), chunkSize, start, count, bits);
}

}  // extern "C"
