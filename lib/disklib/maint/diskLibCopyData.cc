// A sector copy between two open disks by synchronous reads and writes.
#include "disklib/maint/diskLibCopyData.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "disklib/chains/chain.h"
#include "disklib/diskLibInt.h"

// The ## before __VA_ARGS__ drops the comma when a message has no arguments beyond its format.
#define CLONELOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LIB_CLONE   : " fmt, ##__VA_ARGS__)

namespace {

constexpr uint64_t kSectorSize = 512;

// Works on half-open ranges, so regions that only touch do not count: start 0 length 8 against
// start 8 length 8 fails on 8 < 8. An empty region overlaps nothing. The sums cannot wrap because
// DiskLibCopyDataInt bounds every region by the disk capacity before calling AnyOverlap.
bool Overlap(uint64_t a, uint64_t an, uint64_t b, uint64_t bn)
{
   return an != 0 && bn != 0 && a < b + bn && b < a + an;
}

/* Any two regions sharing a sector on either side. */
bool AnyOverlap(const DiskLibCopyDataChunk *c, uint32_t count, bool sourceSide)
{
   std::vector<std::pair<uint64_t, uint64_t>> r;
   for (uint32_t i = 0; i < count; i++) {
      r.emplace_back(sourceSide ? c[i].sourceStart : c[i].destinationStart, c[i].numSectors);
   }
   std::sort(r.begin(), r.end());
   // Once sorted by start, comparing neighbours is enough: while no overlap has been found, each
   // non-empty region ends at or before the next one starts.
   for (size_t i = 1; i < r.size(); i++) {
      if (Overlap(r[i - 1].first, r[i - 1].second, r[i].first, r[i].second)) {
         return true;
      }
      // Carries the last non-empty region forward. With (0,10), (5,0), (6,2) the middle entry
      // becomes (0,10), so the next step compares it with (6,2) and finds the overlap that the
      // empty entry would have hidden.
      if (r[i].second == 0) {
         r[i] = r[i - 1];   /* an empty region hides nothing behind it */
      }
   }
   return false;
}

bool AllZero(const char *p, size_t n)
{
   // Comparing the buffer with itself shifted by one byte proves every byte equal to its
   // predecessor, so a zero first byte makes them all zero. The n == 0 test comes first to keep
   // p[0] and n - 1 valid.
   return n == 0 || (p[0] == 0 && memcmp(p, p + 1, n - 1) == 0);
}

// Returns the capacity in sectors. The 0 returned on failure is not a size; callers must test *err
// first.
uint64_t Capacity(DiskHandle h, const char *what, DiskLibError *err)
{
   DiskLibInfo *info = nullptr;
   *err = DiskLib_GetInfo(h, &info);
   if (DISKLIB_FAILED(*err)) {
      CLONELOG(DISKLIB_LOG_ERROR, "%s: Failed to get %s info: %s\n", "DiskLibCopyDataInt", what,
               DiskLib_Err2String(*err));
      return 0;
   }
   uint64_t capacity = info->capacity;
   DiskLib_FreeInfo(info);
   return capacity;
}

}  // namespace

extern "C" {

// Validates everything before the first write, then copies region by region through one reused
// buffer. The first failed read, write or progress call stops both loops, and pieces already
// written stay on the destination.
DiskLibError DiskLibCopyDataInt(DiskHandle src, DiskHandle dst, const DiskLibCopyDataChunk *chunks,
                                uint32_t count, bool skipZeroChunks,
                                DiskLibProgressFunc progress, void *progressData)
{
   static const char fn[] = "DiskLibCopyDataInt";
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (src == nullptr || src->chain == nullptr || dst == nullptr || dst->chain == nullptr ||
       (count != 0 && chunks == nullptr)) {
      return DISKLIBERR_INVAL;
   }
   // An empty list succeeds without querying either disk, and chunks may be null in that case.
   if (count == 0) {
      return DISKLIBERR_SUCCESS;
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   uint64_t srcCap = Capacity(src, "source", &err);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   uint64_t dstCap = Capacity(dst, "destination", &err);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // Affects the log only; the copy below uses the same reads and writes either way.
   if (src->filterContext != nullptr || src->vdfmState != nullptr ||
       dst->filterContext != nullptr || dst->vdfmState != nullptr) {
      CLONELOG(DISKLIB_LOG_INFO,
               "%s: Avoiding offload because VDFM and/or IO filters are loaded on either the "
               "source or destination disk.\n",
               fn);
   }
   uint64_t total = 0;
   for (uint32_t i = 0; i < count; i++) {
      const DiskLibCopyDataChunk &c = chunks[i];
      // Comparing the length with the space left after the start avoids an addition that could
      // wrap. With capacity 100 and start 90, a length of 10 passes and 11 fails. An empty region
      // may start exactly at the capacity.
      if (c.sourceStart > srcCap || c.numSectors > srcCap - c.sourceStart ||
          c.destinationStart > dstCap || c.numSectors > dstCap - c.destinationStart) {
         CLONELOG(DISKLIB_LOG_ERROR, "%s: end of copied region beyond source or destination size.\n",
                  fn);
         return DISKLIBERR_INVAL;
      }
      total += c.numSectors;
   }
   // The two sides are checked separately, so a source region may have the same sector numbers as
   // a destination region.
   if (AnyOverlap(chunks, count, true) || AnyOverlap(chunks, count, false)) {
      CLONELOG(DISKLIB_LOG_ERROR, "%s: Overlapping area in chunk descriptor.\n", fn);
      return DISKLIBERR_INVAL;
   }
   DiskLibOptions *o = DiskLib_GetOptions();
   // Piece size in sectors. The fallback of 16384 sectors gives a buffer of 8 MiB.
   uint64_t piece = o != nullptr && o->chunkSectors > 0 ? (uint64_t)o->chunkSectors : 16384;
   std::unique_ptr<char, decltype(&free)> buffer(
      static_cast<char *>(DiskChainAlignedBuffer(piece * kSectorSize)), free);
   // No return may be added between here and the matching calls after the loops, or both chains
   // would keep this hint. That is why failures inside the loops break or set err instead of
   // returning.
   src->chain->ops->SetPerformanceHint(src->chain, 3);
   dst->chain->ops->SetPerformanceHint(dst->chain, 3);
   uint64_t copied = 0;
   for (uint32_t i = 0; i < count && DISKLIB_SUCCEEDED(err); i++) {
      const DiskLibCopyDataChunk &c = chunks[i];
      CLONELOG(DISKLIB_LOG_DEBUG1, "%s: Attempting chunk[%d] of %d chunks\n", fn, (int)i,
               (int)count);
      for (uint64_t done = 0; done < c.numSectors && DISKLIB_SUCCEEDED(err);) {
         // The last piece of a region may be short: 40000 sectors with a piece of 16384 go as
         // 16384, 16384 and 7232.
         uint64_t n = std::min(piece, c.numSectors - done);
         uint64_t from = c.sourceStart + done;
         uint64_t to = c.destinationStart + done;
         CLONELOG(DISKLIB_LOG_DEBUG1, "%s: Attempting read chunk[%d] start:%lu toCopy:%lu\n", fn,
                  (int)i, (unsigned long)from, (unsigned long)n);
         err = DiskLib_Read(src, from, n, buffer.get(), nullptr, nullptr);
         if (DISKLIB_FAILED(err)) {
            CLONELOG(DISKLIB_LOG_ERROR, "%s: Read chunk[%d] start:%lu toCopy:%lu failed %s!\n", fn,
                     (int)i, (unsigned long)from, (unsigned long)n, DiskLib_Err2String(err));
            break;
         }
         CLONELOG(DISKLIB_LOG_DEBUG1, "%s: Read chunk[%d] start:%lu toCopy:%lu succeeded!\n", fn,
                  (int)i, (unsigned long)from, (unsigned long)n);
         // A skipped piece leaves whatever the destination already holds there, so skipZeroChunks
         // suits a destination that already reads as zeros in these regions.
         if (skipZeroChunks && AllZero(buffer.get(), n * kSectorSize)) {
            CLONELOG(DISKLIB_LOG_DEBUG1, "%s: Skipping write chunk[%d] dest:%lu toCopy:%lu\n", fn,
                     (int)i, (unsigned long)to, (unsigned long)n);
         } else {
            CLONELOG(DISKLIB_LOG_DEBUG1, "%s: Attempting write chunk[%d] dest:%lu toCopy:%lu\n",
                     fn, (int)i, (unsigned long)to, (unsigned long)n);
            err = DiskLib_Write(dst, to, n, buffer.get(), nullptr, nullptr);
            if (DISKLIB_FAILED(err)) {
               CLONELOG(DISKLIB_LOG_ERROR, "%s: Write chunk[%d] dest:%lu toCopy:%lu failed %s!\n",
                        fn, (int)i, (unsigned long)to, (unsigned long)n, DiskLib_Err2String(err));
               break;
            }
            CLONELOG(DISKLIB_LOG_DEBUG1, "%s: Write chunk[%d] dest:%lu toCopy:%lu succeeded!\n", fn,
                     (int)i, (unsigned long)to, (unsigned long)n);
         }
         // Skipped pieces count as copied too, so a full run ends with copied equal to total.
         done += n;
         copied += n;
         // Asked after the last piece as well, so a false answer there yields CANCELLED although
         // all the data has been handled.
         if (progress != nullptr && !progress(progressData, copied, total)) {
            CLONELOG(DISKLIB_LOG_ERROR, "%s: progressFunc() chunk[%d] failed!\n", fn, (int)i);
            err = DISKLIBERR_CANCELLED;
         }
      }
   }
   src->chain->ops->SetPerformanceHint(src->chain, 2);
   dst->chain->ops->SetPerformanceHint(dst->chain, 2);
   if (DISKLIB_FAILED(err)) {
      CLONELOG(DISKLIB_LOG_ERROR, "%s: failed to clone by read/write copy: %s\n", fn,
               DiskLib_Err2String(err));
   }
   return err;
}

}  // extern "C"
