/*
 * Which chunks of a disk hold data: the link's walk over its extents, the
 * chain's fan-out over a range of links and the library's range queries.
 *
 * Bits always sit on the global chunk grid (chunk i covers sectors
 * [start + i * chunk, start + (i + 1) * chunk)): an extent boundary inside
 * a chunk would otherwise shift the bits of every later chunk of that
 * extent, so such a boundary's partial chunk is asked for on its own.
 */
#include "disklib/diskLibAllocChunks.h"

#include <stdlib.h>

#include <algorithm>

#include "disklib/chain.h"
#include "disklib/diskLibInt.h"
#include "disklib/extentInterface.h"
#include "misc/bitvector.h"

// Finds which chunks of a disk's links hold data and returns them as a bitmap whose bit 0 stands
// for the chunk at the requested start sector. A range query checks its arguments, allocates the
// bitmap and hands it to the chain walk, which passes the same bitmap to one link after another;
// each link splits the request among its extents. Bits are set but not cleared on the way, so the
// result is the union over the links. The whole-disk query first derives a chunk size from the
// extents' grains.
#define MISCLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LIB_MISC   : " fmt, ##__VA_ARGS__)

namespace {

bool PowerOfTwo(uint64_t v)
{
   // Clearing the lowest set bit leaves 0 for a power of two: 128 & 127 is 0, but 96 & 95 is 64.
   // Zero is refused first, so a caller may divide by v once this has passed.
   return v != 0 && (v & (v - 1)) == 0;
}

/* Ask one extent for n sectors at extent-relative q with chunk c and OR
 * the answer into out from bit `at`. */
DiskLibError AskExtent(DiskExtent *e, uint64_t c, uint64_t q, uint64_t n, BitVector *out,
                       uint64_t at)
{
   // Rounds up so that a short tail gets a bit too: 200 sectors in chunks of 128 need 2 bits.
   uint64_t bitsNeeded = (n + c - 1) / c;
   BitVector *piece = BitVector_Alloc(bitsNeeded);
   if (piece == nullptr) {
      return DISKLIBERR_INVAL;
   }
   // The answer goes to a scratch vector because its bit 0 stands for sector q of the extent,
   // while in out that chunk is bit `at`.
   DiskLibError err = e->iface->GetAllocatedSectorChunks(e, c, q, n, 0, 0, piece);
   if (DISKLIB_SUCCEEDED(err)) {
      // Copies set bits alone, so a clear answer cannot erase what another extent or link found.
      // Bits past the end of out are dropped.
      for (uint64_t i = 0; i < bitsNeeded && at + i < out->numBits; i++) {
         if (BitVector_Test(piece, i)) {
            BitVector_SetExtent(out, at + i, 1);
         }
      }
   }
   BitVector_Free(piece);
   return err;
}

uint32_t Length(DiskChain *c)
{
   uint32_t n = 0;
   for (DiskChainNode *x = c->links; x != nullptr; x = x->next) {
      n++;
   }
   return n;
}

// Gives null for an offset at or past the end of the chain, so a caller must check the offset
// beforehand or test the result.
DiskChainNode *NodeAt(DiskChain *c, uint32_t offset)
{
   DiskChainNode *n = c->links;
   for (uint32_t i = 0; i < offset && n != nullptr; i++) {
      n = n->next;
   }
   return n;
}

}  // namespace

extern "C" {

DiskLibError DiskLinkGetAllocatedSectorChunks(DiskLink *link, uint64_t chunk, uint64_t start,
                                              uint64_t count, BitVector *out)
{
   static const char fn[] = "DiskLinkGetAllocatedSectorChunks";
   LinkInfo *info = nullptr;
   DiskLibError err = DiskLinkGetInfo(link, &info);
   if (DISKLIB_FAILED(err)) {
      Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_ERROR), "DISKLINK  : %s: Failed to get disk info: %s\n",
                fn, DiskLib_Err2String(err));
      return err;
   }
   uint64_t end = start + count;
   uint64_t extStart = 0;
   int32_t i = 0;
   // The extent list and the info array advance in step, and extStart sums the sizes passed so
   // far, which makes it the link-relative first sector of e. A failure ends the walk but leaves
   // the bits already set in out.
   for (DiskExtent *e = link->extents; e != nullptr && i < info->extentCount && DISKLIB_SUCCEEDED(err);
        e = e->node != nullptr && e->node->next != nullptr ? e->node->next->extent : nullptr,
                   i++) {
      uint64_t extEnd = extStart + info->extentInfo[i]->sectors;
      // Clips the request to this extent; p >= q means that they do not overlap.
      uint64_t p = std::max(start, extStart);
      uint64_t q = std::min(end, extEnd);
      if (p < q) {
         uint64_t rel = p - start;
         // With chunk 128, start 0 and a first extent of 200 sectors, the second extent begins at
         // rel 200, which is 72 sectors into chunk 1. Its head of 56 sectors is asked for as one
         // chunk and lands in bit 1; the remainder starts at rel 256, on bit 2.
         if (rel % chunk != 0) {
            /* The rest of a chunk an earlier extent began. */
            uint64_t head = std::min(q - p, chunk - rel % chunk);
            err = AskExtent(e, head, p - extStart, head, out, rel / chunk);
            p += head;
            rel += head;
         }
         // The head may have used up a small extent, in which case p has reached q and nothing is
         // left to ask.
         if (DISKLIB_SUCCEEDED(err) && p < q) {
            err = AskExtent(e, chunk, p - extStart, q - p, out, rel / chunk);
         }
         if (DISKLIB_FAILED(err)) {
            Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_ERROR),
                      "DISKLINK  : %s: Failed to get allocated sector chunks: %s\n", fn,
                      DiskLib_Err2String(err));
         }
      }
      extStart = extEnd;
   }
   DiskLinkFreeInfo(info);
   return err;
}

DiskLibError DiskChainGetAllocatedSectorChunks(DiskChain *c, uint32_t linkOffset,
                                               uint32_t numLinks, uint64_t chunk,
                                               uint64_t start, uint64_t count, BitVector *out)
{
   DiskChainNode *n = NodeAt(c, linkOffset);
   // Running off the end of the chain early still counts as success, so the link range has to be
   // checked by the caller.
   for (uint32_t i = 0; i < numLinks && n != nullptr; i++, n = n->next) {
      DiskLibError err = DiskLinkGetAllocatedSectorChunks(n->link, chunk, start, count, out);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

// Takes the smaller grain as it goes, so grains of 128, 64 and 256 give 64. Note the argument
// order, last link before first. An empty range gives 0, and a link whose info cannot be read is
// skipped without an error.
uint64_t DiskLibChunkSizeForRange(DiskHandle h, int32_t lastLink, int32_t firstLink)
{
   if (lastLink < firstLink) {
      return 0;
   }
   uint64_t v = 0;
   DiskChainNode *n = NodeAt(h->chain, (uint32_t)firstLink);
   for (int32_t l = firstLink; l <= lastLink && n != nullptr; l++, n = n->next) {
      LinkInfo *info = nullptr;
      if (DISKLIB_FAILED(DiskLinkGetInfo(n->link, &info))) {
         continue;
      }
      for (int32_t x = 0; x < info->extentCount; x++) {
         uint64_t g = info->extentInfo[x]->grainSize;
         if (!(v != 0 && g >= v)) {
            v = g;
         }
      }
      DiskLinkFreeInfo(info);
   }
   return v;
}

DiskLibError DiskLib_GetSectorChunkSize(DiskHandle h, uint32_t linkOffset, uint32_t numLinks,
                                        uint64_t *chunkSize)
{
   static const char fn[] = "DiskLib_GetSectorChunkSize";
   if (h == nullptr || h->chain == nullptr || chunkSize == nullptr) {
      return DISKLIBERR_INVAL;
   }
   uint32_t length = Length(h->chain);
   if (linkOffset >= length) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: Invalid link number.\n", fn);
      return DISKLIBERR_INVAL;
   }
   // A numLinks of 0 means through the end of the chain: offset 1 in a chain of 4 gives last = 3.
   uint32_t last = numLinks == 0 ? length - 1 : linkOffset + numLinks - 1;
   if (last >= length) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: Invalid parent link number.\n", fn);
      return DISKLIBERR_INVAL;
   }
   LinkInfo *info = nullptr;
   DiskLibError err = DiskLinkGetInfo(NodeAt(h->chain, last)->link, &info);
   if (DISKLIB_FAILED(err)) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to get disk info: %s\n", fn,
              DiskLib_Err2String(err));
      return err;
   }
   // Extent 0 of the last link decides. If it has no grain, the size comes from the links before
   // it in the range, or is 128 when it is the sole link. The flag is taken before info is freed.
   bool grained = info->extentCount > 0 && info->extentInfo[0]->grainSize != 0;
   DiskLinkFreeInfo(info);
   if (grained) {
      *chunkSize = DiskLibChunkSizeForRange(h, (int32_t)last, (int32_t)linkOffset);
   } else if (last > linkOffset) {
      *chunkSize = DiskLibChunkSizeForRange(h, (int32_t)last - 1, (int32_t)linkOffset);
   } else {
      *chunkSize = 128;
   }
   MISCLOG(DISKLIB_LOG_DEBUG1, "%s: chunk size = %lu\n", fn, (unsigned long)*chunkSize);
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_GetAllocatedSectorChunksInRange(DiskHandle h, uint32_t linkOffset,
                                                     uint32_t numLinks, uint64_t chunkSize,
                                                     uint64_t startSector, uint32_t,
                                                     DiskLibProgressFunc, void *,
                                                     uint64_t *numChunks, BitVector **bitmap)
{
   static const char fn[] = "DiskLibGetAllocatedSectorChunksInRangeInt";
   if (bitmap != nullptr) {
      *bitmap = nullptr;
   }
   if (h == nullptr || h->chain == nullptr || bitmap == nullptr || numChunks == nullptr) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: Invalid handle.\n", fn);
      return DISKLIBERR_INVAL;
   }
   // The power-of-two test must come first, since it keeps a zero chunkSize out of the modulo.
   if (!PowerOfTwo(chunkSize) || startSector % chunkSize != 0) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: Invalid chunk size %lu at offset %lu\n", fn,
              (unsigned long)chunkSize, (unsigned long)startSector);
      return DISKLIBERR_INVAL;
   }
   uint64_t capacity = h->chain->links->link->capacity;
   // A caller has to test the bitmap for null even after success.
   if (startSector >= capacity) {
      *numChunks = 0;
      return DISKLIBERR_SUCCESS;
   }
   uint32_t length = Length(h->chain);
   // An offset beyond the chain leaves numLinks at 0 and is then refused by the next check.
   if (numLinks == 0) {
      numLinks = length > linkOffset ? length - linkOffset : 0;
   }
   if (linkOffset + numLinks > length) {
      return DISKLIBERR_INVAL;
   }
   // Capacity 1000, start 128 and chunk 128 leave 872 sectors, which round up to 7 chunks.
   uint64_t chunks = (capacity - startSector + chunkSize - 1) / chunkSize;
   /* numChunks -1 (all ones) means every chunk. */
   chunks = std::min(chunks, *numChunks);
   BitVector *bits = BitVector_Alloc(chunks);
   if (bits == nullptr) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to allocate bit vector of %lu bits\n", fn,
              (unsigned long)chunks);
      return DISKLIBERR_INVAL;
   }
   // The last chunk may stick out past the disk, so the length is cut at the capacity: 7 * 128 is
   // 896, but 872 sectors are asked for.
   uint64_t len = std::min(chunks * chunkSize, capacity - startSector);
   DiskLibError err = DiskChainGetAllocatedSectorChunks(h->chain, linkOffset, numLinks,
                                                        chunkSize, startSector, len, bits);
   if (DISKLIB_FAILED(err)) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: failed to get allocated sector bitmap: %s\n", fn,
              DiskLib_Err2String(err));
      // The bitmap is freed here on failure; on success it passes to the caller.
      BitVector_Free(bits);
      return err;
   }
   *numChunks = (len + chunkSize - 1) / chunkSize;
   MISCLOG(DISKLIB_LOG_DEBUG1, "%s: bitmap returned with nbBits %lu\n", fn,
           (unsigned long)*numChunks);
   *bitmap = bits;
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_GetAllocatedChunksAll(DiskHandle h, uint32_t linkOffset, uint32_t numLinks,
                                           uint64_t *chunkSectors, BitVector **chunks)
{
   static const char fn[] = "DiskLib_GetAllocatedChunksAll";
   if (chunks != nullptr) {
      *chunks = nullptr;
   }
   if (chunkSectors == nullptr || chunks == nullptr) {
      return DISKLIBERR_INVAL;
   }
   // This call also rejects a null handle or chain, which the read of h->chain below relies on.
   DiskLibError err = DiskLib_GetSectorChunkSize(h, linkOffset, numLinks, chunkSectors);
   if (DISKLIB_FAILED(err)) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to get chunk size: %s\n", fn,
              DiskLib_Err2String(err));
      return err;
   }
   uint64_t capacity = h->chain->capacity;
   // The zero test guards the division. With chunks of 128, a capacity of 2^38 sectors gives 2^31,
   // one above the limit, and is refused.
   if (*chunkSectors == 0 || capacity / *chunkSectors > 0x7fffffffu) {
      MISCLOG(DISKLIB_LOG_ERROR,
              "%s: Disk capacity [%lu] is too big. Cannot return the bitmap for the full "
              "disk.\n",
              fn, (unsigned long)capacity);
      return DISKLIBERR_INVAL;
   }
   // All ones makes the callee's minimum pick the full count. The count written back is not passed
   // on.
   uint64_t all = ~0ull;
   err = DiskLib_GetAllocatedSectorChunksInRange(h, linkOffset, numLinks, *chunkSectors, 0, 0,
                                                 nullptr, nullptr, &all, chunks);
   if (DISKLIB_FAILED(err)) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to get allocated sector chunks: %s\n", fn,
              DiskLib_Err2String(err));
   }
   return err;
}

}  // extern "C"
