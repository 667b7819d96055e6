/*
 * Which chunks of a disk hold data: the link's walk over its extents, the
 * chain's fan-out over a range of links and the library's range queries.
 *
 * Bits always sit on the global chunk grid (chunk i covers sectors
 * [start + i * chunk, start + (i + 1) * chunk)): an extent boundary inside
 * a chunk would otherwise shift the bits of every later chunk of that
 * extent, so such a boundary's partial chunk is asked for on its own.
 */
#include "disklib/links/diskLibAllocChunks.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "disklib/links/chainRecord.h"
#include "disklib/diskLibInt.h"
#include "disklib/links/linkData.h"
#include "disklib/extent/extentInterface.h"
#include "datastruct/bitvector.h"
#include "file/file.h"
#include "system/hostinfo.h"
#include "system/posix.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "objlib/objlib.h"

// The prefix is pasted onto fmt at compile time, so fmt has to be a string literal. The ## before
// __VA_ARGS__ drops the comma when a message has no arguments.
#define MISCLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LIB_MISC   : " fmt, ##__VA_ARGS__)

namespace {

bool PowerOfTwo(uint64_t v)
{
   // v & (v - 1) clears the lowest set bit, so nothing is left when there was just one: 8 & 7 is
   // 0, while 12 & 11 is 8. Zero would pass that test too and is excluded first, which lets
   // callers divide by an accepted value.
   return v != 0 && (v & (v - 1)) == 0;
}

/* The debug lines and the memory notifications around one piece's
 * bitmap are the same for both slots. */
struct PieceBits {
   // Stays null when the allocation fails; AskExtent tests it before handing the bitmap to an
   // extent.
   BitVector *bits = nullptr;
   int64_t notified = 0;
   explicit PieceBits(uint64_t count)
   {
      bits = BitVector_Alloc(count);
      uint64_t words = (count + 63) / 64;
      // The amount is the bitmap's 64-bit words in bytes plus 16, with 24 for an empty one: 65
      // bits take 2 words, hence 32. It is kept in a member so that the destructor takes back
      // exactly what was announced.
      notified = words == 0 ? 24 : (int64_t)(words * 8 + 16);
      DiskLibNotify(notified);
   }
   ~PieceBits()
   {
      BitVector_Free(bits);
      DiskLibNotify(-notified);
   }
};

/*
 * Ask one extent for n sectors at extent-relative q with chunk c and OR the
 * answer into out from bit `at`.  With a native parent's extent the pair
 * is asked first (base first for a native linked clone); NOTSUPPORTED
 * there falls back to the extent alone.
 */
DiskLibError AskExtent(DiskLink *link, DiskExtent *e, DiskExtent *parentExtent,
                       bool linkedClone, uint64_t c, uint64_t q, uint64_t n, BitVector *out,
                       uint64_t at)
{
   // Rounded up, so a short last chunk still has a bit: 300 sectors in chunks of 128 need 3 bits.
   uint64_t bitsNeeded = (n + c - 1) / c;
   PieceBits piece(bitsNeeded);
   if (piece.bits == nullptr) {
      return DISKLIBERR_INVAL;
   }
   const char *path = DiskLinkGetDescriptorPath(link);
   Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_DEBUG1),
             "DISKLIB-LINK  : %s: %s, numSectors=%lu, cOffset=%lu\n",
             "DiskLinkGetAllocatedSectorChunks", path, (unsigned long)n, (unsigned long)q);
   uint64_t begin = (Hostinfo_SystemTimerNS() / 1000);
   // Starting from NOTSUPPORTED sends a query without a parent extent, or with an extent type that
   // lacks the linked call, into the same fallback as a linked call that declines.
   DiskLibError err = DISKLIBERR_NOTSUPPORTED;
   if (parentExtent != nullptr && e->iface->GetAllocatedSectorChunksLinked != nullptr) {
      err = linkedClone
               ? e->iface->GetAllocatedSectorChunksLinked(parentExtent, e, c, q, n, piece.bits)
               : e->iface->GetAllocatedSectorChunksLinked(e, parentExtent, c, q, n, piece.bits);
   }
   // Just the NOTSUPPORTED code leads to the single-extent call. Another failure of the pair is
   // returned as it is, since the extent alone would leave out what the parent holds.
   if (DISKLIB_ERROR_CODE(err) == DISKLIBERR_NOTSUPPORTED) {
      // An extent type without this call yields NOTSUPPORTED, which counts as a failure and ends
      // the caller's walk.
      err = e->iface->GetAllocatedSectorChunks != nullptr
               ? e->iface->GetAllocatedSectorChunks(e, c, q, n, 0, 0, piece.bits)
               : (DiskLibError)DISKLIBERR_NOTSUPPORTED;
   }
   Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_DEBUG1),
             "DISKLIB-LINK  : %s: %s, numSectors=%lu, cOffset=%lu, retval=0x%0x, "
             "elapsed=%lu microsecs\n",
             "DiskLinkGetAllocatedSectorChunks", path, (unsigned long)n, (unsigned long)q,
             (unsigned)err, (unsigned long)((Hostinfo_SystemTimerNS() / 1000) - begin));
   if (DISKLIB_SUCCEEDED(err)) {
      // Bits are set here but not cleared, so answers from several links and from two extents
      // sharing a chunk add up in one bitmap. The second bound keeps a piece from writing past the
      // end of out.
      for (uint64_t i = 0; i < bitsNeeded && at + i < out->numBits; i++) {
         if (BitVector_Test(piece.bits, i)) {
            BitVector_SetExtent(out, at + i, 1);
         }
      }
   }
   return err;
}

// Accepts null and returns null at the end of the list. The walk over a native parent's extents
// can therefore run out before the child's does, and the remaining child extents are asked without
// a partner.
DiskExtent *NextExtent(DiskExtent *e)
{
   return e != nullptr && e->node != nullptr && e->node->next != nullptr ? e->node->next->extent
                                                                         : nullptr;
}

/* The native parent of a link, open for one query. */
struct NativeParent {
   DiskLink *link = nullptr;
   DiskLibKeyRing *keys = nullptr;
   ~NativeParent()
   {
      // The link is closed before the key ring it was opened with is freed. Both tests are needed
      // because opening may have stopped before either was set.
      if (link != nullptr) {
         DiskLinkClose(link);
      }
      if (keys != nullptr) {
         DiskLibKeyRingFree(keys);
      }
   }
};

// Opens the parent read-only and leaves the result in *parent, whose destructor releases it. On
// failure parent->link is null, and the caller returns the error instead of answering for the
// child alone.
DiskLibError OpenNativeParent(DiskLink *link, const LinkInfo *info, NativeParent *parent)
{
   static const char fn[] = "DiskLinkGetAllocatedSectorChunks";
   const char *path = DiskLinkGetDescriptorPath(link);
   char *full = nullptr;
   DiskLibError err = DiskLib_GetParentFullPath(path, info->nativeParentHint, &full);
   if (DISKLIB_FAILED(err)) {
      Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_ERROR),
                "DISKLIB-LINK  : %s: Failed to get full parent path for '%s': %s\n", fn,
                info->nativeParentHint, DiskLib_Err2String(err));
      free(full);
      return err;
   }
   DiskLibOpenParams p = {};
   p.path = full;
   p.openFlags = DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK;
   // The ring is stored in the parent before the open, so the destructor frees it even when the
   // open fails.
   parent->keys = DiskLibKeyRingNew(0);
   err = DiskLinkOpen(&p, 104, parent->keys, &parent->link);
   if (DISKLIB_FAILED(err)) {
      Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_ERROR),
                "DISKLIB-LINK  : %s: Failed to open parent '%s': %s\n", fn, full,
                DiskLib_Err2String(err));
      // Reset so that the destructor does not try to close a link that failed to open.
      parent->link = nullptr;
   }
   // p.path points at this string and the error message prints it, so it is freed after both.
   free(full);
   return err;
}

/* Whether the chain's link at the offset keeps its data in grains. */
DiskLibError LinkIsGrained(DiskHandle h, uint32_t offset, const char *fn, bool *grained)
{
   // The link's first extent speaks for the whole link, and a link without extents counts as not
   // grained. The offset must lie inside the chain because the node is dereferenced untested; both
   // callers compare it with the chain length first.
   LinkInfo *info = nullptr;
   DiskLibError err = DiskLinkGetInfo(DiskChainNodeAt(h->chain, offset)->link, &info);
   if (DISKLIB_FAILED(err)) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to get disk info: %s\n", fn,
              DiskLib_Err2String(err));
      return err;
   }
   *grained = info->extentCount > 0 && info->extentInfo[0]->grainSize != 0;
   DiskLinkFreeInfo(info);
   return err;
}

}  // namespace

extern "C" {

// Bit 0 of out stands for the chunk at start, not for the first chunk of the disk. The walk adds
// up extent sizes to place each extent on the link, cuts the requested range to it and has
// AskExtent fill the matching bits. chunk must not be zero, as it is used as a divisor.
DiskLibError DiskLinkGetAllocatedSectorChunks(DiskLink *link, uint64_t chunk, uint64_t start,
                                              uint64_t count, uint32_t flags, BitVector *out)
{
   static const char fn[] = "DiskLinkGetAllocatedSectorChunks";
   LinkInfo *info = nullptr;
   DiskLibError err = DiskLinkGetInfo(link, &info);
   if (DISKLIB_FAILED(err)) {
      Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_ERROR),
                "DISKLIB-LINK  : %s: Failed to get disk info: %s\n", fn,
                DiskLib_Err2String(err));
      return err;
   }
   // Declared before the first return that can follow an open, so the parent is closed on each way
   // out, after the last extent has been asked.
   NativeParent parent;
   bool linkedClone = false;
   // The parent is consulted when the link carries a non-empty hint, unless the caller restricts
   // the query to this link.
   if ((flags & DISKLIB_CHUNKS_THIS_LINK_ONLY) == 0 && info->nativeParentHint != nullptr &&
       info->nativeParentHint[0] != '\0') {
      err = OpenNativeParent(link, info, &parent);
      char *value = nullptr;
      if (DISKLIB_SUCCEEDED(err)) {
         err = DiskLinkDDBGet(link, "isNativeLinkedClone", &value);
         if (DISKLIB_FAILED(err)) {
            Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_ERROR),
                      "DISKLIB-LINK  : %s: Failed to get DDB native linked clone flag for %s: "
                      "%s\n",
                      fn, DiskLinkGetDescriptorPath(link), DiskLib_Err2String(err));
         }
         // The presence of the entry decides, not its text. It selects the order in which
         // AskExtent passes the two extents.
         linkedClone = value != nullptr;
         free(value);
      }
      if (DISKLIB_FAILED(err)) {
         DiskLinkFreeInfo(info);
         return err;
      }
   }
   uint64_t end = start + count;
   uint64_t extStart = 0;
   int32_t i = 0;
   DiskExtent *pe = parent.link != nullptr ? parent.link->extents : nullptr;
   // The extent list and info->extentInfo are walked in step, since the sizes come from the one
   // and the calls go to the other. An error stops the loop through its condition, so info is
   // still freed below.
   for (DiskExtent *e = link->extents; e != nullptr && i < info->extentCount && DISKLIB_SUCCEEDED(err);
        e = NextExtent(e), pe = NextExtent(pe), i++) {
      uint64_t extEnd = extStart + info->extentInfo[i]->sectors;
      uint64_t p = std::max(start, extStart);
      uint64_t q = std::min(end, extEnd);
      // An extent wholly before or after the range gives p >= q and is passed over, though its
      // size still counts towards extStart.
      if (p < q) {
         uint64_t rel = p - start;
         // Example with chunk 128, start 0 and extents of 200 and 300 sectors. The first extent
         // fills bits 0 and 1. The second begins at rel 200, which is 72 into chunk 1, so head is
         // 56 and goes to bit 1. The other 244 sectors start at rel 256, on the grid, and fill
         // bits 2 and 3.
         if (rel % chunk != 0) {
            /* The rest of a chunk an earlier extent began. */
            uint64_t head = std::min(q - p, chunk - rel % chunk);
            // Passing head as both chunk size and length makes the extent answer with a single bit
            // for the whole piece.
            err = AskExtent(link, e, pe, linkedClone, head, p - extStart, head, out,
                            rel / chunk);
            p += head;
            rel += head;
         }
         // Nothing is left when the extent ends inside the chunk that the head belonged to.
         if (DISKLIB_SUCCEEDED(err) && p < q) {
            err = AskExtent(link, e, pe, linkedClone, chunk, p - extStart, q - p, out,
                            rel / chunk);
         }
         if (DISKLIB_FAILED(err)) {
            Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_ERROR),
                      "DISKLIB-LINK  : %s: Failed to get allocated sector chunks: %s\n", fn,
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
   // With flags 0, a link that has a native parent is asked together with it.
   return DiskChainGetAllocatedSectorChunksEx(c, linkOffset, numLinks, chunk, start, count, 0,
                                              out);
}

DiskLibError DiskChainGetAllocatedSectorChunksEx(DiskChain *c, uint32_t linkOffset,
                                                 uint32_t numLinks, uint64_t chunk,
                                                 uint64_t start, uint64_t count, uint32_t flags,
                                                 BitVector *out)
{
   DiskChainNode *n = DiskChainNodeAt(c, linkOffset);
   // All links write into the same out, so a bit ends up set when at least one link holds data in
   // that chunk. A chain that ends before numLinks is not an error. On failure, bits from earlier
   // links stay in out and the caller has to discard them.
   for (uint32_t i = 0; i < numLinks && n != nullptr; i++, n = n->next) {
      DiskLibError err =
         DiskLinkGetAllocatedSectorChunks(n->link, chunk, start, count, flags, out);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

// Returns the smallest grain size met in links firstLink to lastLink, both included; note that the
// last link comes first in the parameters. A reversed range gives 0, which callers must handle
// before dividing.
uint64_t DiskLibChunkSizeForRange(DiskHandle h, int32_t lastLink, int32_t firstLink)
{
   if (lastLink < firstLink) {
      return 0;
   }
   uint64_t v = 0;
   DiskChainNode *n = DiskChainNodeAt(h->chain, (uint32_t)firstLink);
   for (int32_t l = firstLink; l <= lastLink && n != nullptr; l++, n = n->next) {
      LinkInfo *info = nullptr;
      if (DISKLIB_FAILED(DiskLinkGetInfo(n->link, &info))) {
         // A link whose info cannot be read adds nothing to the result; the loop header still
         // moves on to the next node.
         continue;
      }
      for (int32_t x = 0; x < info->extentCount; x++) {
         uint64_t g = info->extentInfo[x]->grainSize;
         // While v is 0 the next grain size is taken as it comes, afterwards a smaller one
         // replaces it: 128, 64, 256 ends at 64.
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
   uint32_t length = DiskChainLength(h->chain);
   if (linkOffset >= length) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: Invalid link number.\n", fn);
      return DISKLIBERR_INVAL;
   }
   // Zero links means up to the end of the chain. In a chain of 4 with offset 1, numLinks 0 gives
   // last 3 and numLinks 2 gives last 2.
   uint32_t last = numLinks == 0 ? length - 1 : linkOffset + numLinks - 1;
   if (last >= length) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: Invalid parent link number.\n", fn);
      return DISKLIBERR_INVAL;
   }
   bool grained = false;
   DiskLibError err = LinkIsGrained(h, last, fn, &grained);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // The last link decides. If it has grains, the whole range is searched for the smallest. If
   // not, it is left out and the links before it set the size, and when it is the sole link the
   // size is 128 sectors.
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

// numChunks is both input and output: the most chunks the caller wants, then the number described.
// On success the caller owns *bitmap and frees it with BitVector_Free. The two progress parameters
// are unnamed and unused.
DiskLibError DiskLib_GetAllocatedSectorChunksInRange(DiskHandle h, uint32_t linkOffset,
                                                     uint32_t numLinks, uint64_t chunkSize,
                                                     uint64_t startSector, uint32_t flags,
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
   // The power-of-two test comes first because it rejects 0, which the remainder must not be taken
   // with.
   if (!PowerOfTwo(chunkSize) || startSector % chunkSize != 0) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: Invalid chunk size %lu at offset %lu\n", fn,
              (unsigned long)chunkSize, (unsigned long)startSector);
      return DISKLIBERR_INVAL;
   }
   uint64_t capacity = h->chain->links->link->capacity;
   // A start at or past the end succeeds with zero chunks and a null bitmap, so callers must not
   // take success as proof of a bitmap.
   if (startSector >= capacity) {
      *numChunks = 0;
      return DISKLIBERR_SUCCESS;
   }
   uint32_t length = DiskChainLength(h->chain);
   if (numLinks == 0) {
      numLinks = length > linkOffset ? length - linkOffset : 0;
      DiskLink *leaf = h->chain->links->link;
      char *hint = nullptr;
      // Applies when the caller asks for the full chain from link 0 on a handle opened with
      // DISKLIB_OPEN_PARENT whose first link names a native parent. The native parent is then left
      // out of the query. An explicit numLinks keeps the caller's flags unchanged.
      if (linkOffset == 0 && (h->openFlags & DISKLIB_OPEN_PARENT) != 0 &&
          DISKLIB_SUCCEEDED(DiskLinkDDBGet(leaf, "nativeParentHint", &hint)) &&
          hint != nullptr && hint[0] != '\0') {
         flags |= DISKLIB_CHUNKS_THIS_LINK_ONLY;
      }
      free(hint);
   }
   if (linkOffset + numLinks > length) {
      return DISKLIBERR_INVAL;
   }
   // Rounded up to cover a partial last chunk: capacity 1000, start 256 and chunk 128 leave 744
   // sectors, which make 6 chunks.
   uint64_t chunks = (capacity - startSector + chunkSize - 1) / chunkSize;
   /* numChunks -1 (all ones) means every chunk. */
   chunks = std::min(chunks, *numChunks);
   BitVector *bits = BitVector_Alloc(chunks);
   if (bits == nullptr) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to allocate bit vector of %lu bits\n", fn,
              (unsigned long)chunks);
      return DISKLIBERR_INVAL;
   }
   // The last chunk may reach past the disk, so the length is cut to the capacity. In the example
   // above, 6 * 128 is 768 and len becomes 744.
   uint64_t len = std::min(chunks * chunkSize, capacity - startSector);
   DiskLibError err = DiskChainGetAllocatedSectorChunksEx(h->chain, linkOffset, numLinks,
                                                          chunkSize, startSector, len, flags,
                                                          bits);
   if (DISKLIB_FAILED(err)) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: failed to get allocated sector bitmap: %s\n", fn,
              DiskLib_Err2String(err));
      // *bitmap is still null here and *numChunks keeps the caller's value, so a failed call
      // leaves nothing to free.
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
   // This call also rejects a null handle or chain, which the read of h->chain->capacity below
   // relies on.
   DiskLibError err = DiskLib_GetSectorChunkSize(h, linkOffset, numLinks, chunkSectors);
   if (DISKLIB_FAILED(err)) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to get chunk size: %s\n", fn,
              DiskLib_Err2String(err));
      return err;
   }
   uint64_t capacity = h->chain->capacity;
   // The zero test guards the division. Beyond 0x7fffffff whole chunks the full bitmap is refused;
   // with chunks of 128 sectors that starts at 2^38 sectors.
   if (*chunkSectors == 0 || capacity / *chunkSectors > 0x7fffffffu) {
      MISCLOG(DISKLIB_LOG_ERROR,
              "%s: Disk capacity [%lu] is too big. Cannot return the bitmap for the full "
              "disk.\n",
              fn, (unsigned long)capacity);
      return DISKLIBERR_INVAL;
   }
   // All ones asks for every chunk. The count written back is dropped here, so callers take the
   // length from the bitmap itself.
   uint64_t all = ~0ull;
   err = DiskLib_GetAllocatedSectorChunksInRange(h, linkOffset, numLinks, *chunkSectors, 0, 0,
                                                 nullptr, nullptr, &all, chunks);
   if (DISKLIB_FAILED(err)) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to get allocated sector chunks: %s\n", fn,
              DiskLib_Err2String(err));
   }
   return err;
}

// Converts a bitmap from chunks of one size to chunks of another over the same disk, and returns a
// new vector that the caller frees. The larger size has to be a multiple of the smaller one,
// because the ratio is an integer division.
BitVector *DiskLibRescaleChunks(const BitVector *bits, uint64_t chunk, uint64_t diskChunk,
                                 uint64_t capacity)
{
   uint64_t count = (capacity + diskChunk - 1) / diskChunk;
   BitVector *out = BitVector_SafeAlloc(count);
   if (chunk > diskChunk) {
      uint64_t per = chunk / diskChunk;
      for (uint64_t j = 0; j < bits->numBits; j++) {
         if (!BitVector_Test(bits, j) || j * per >= count) {
            continue;
         }
         // One coarse bit becomes a run of fine bits, cut at the end of the disk. From 256 to 64
         // with capacity 900 there are 15 fine chunks, so bit 3 starts at 12 and sets 3 bits
         // instead of 4.
         BitVector_SetExtent(out, j * per, std::min(per, count - j * per));
      }
      return out;
   }
   uint64_t per = diskChunk / chunk;
   for (uint64_t d = 0; d < count; d++) {
      bool whole = true;
      // Going coarser, a disk chunk is marked when all the caller's chunks inside it are marked,
      // so no sector the caller left out becomes marked. Chunks starting past the capacity are not
      // required: from 64 to 256 with capacity 900, the last disk chunk needs bits 12 to 14, as 15
      // would start at 960.
      for (uint64_t j = d * per; j < (d + 1) * per && j * chunk < capacity && whole; j++) {
         // A position beyond the end of the caller's bitmap counts as not marked.
         whole = j < bits->numBits && BitVector_Test(bits, j);
      }
      if (whole) {
         BitVector_SetExtent(out, d, 1);
      }
   }
   return out;
}

// Checks the link range, brings the caller's bitmap to the chunk size of the chain's own links and
// passes it to the chain's InvalidateSectorChunks. The caller keeps ownership of bitmap, which is
// not changed.
DiskLibError DiskLib_InvalidateSectorChunks(DiskHandle h, uint32_t linkOffset, uint32_t numLinks,
                                            DiskLibProgressFunc progress, void *progressData,
                                            uint64_t chunkSize, const BitVector *bitmap)
{
   static const char fn[] = "DiskLib_InvalidateSectorChunks";
   if (!DiskLib_IsInitialized()) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: DiskLib not initialized.\n", fn);
      return DISKLIBERR_NOINIT;
   }
   if (h == nullptr || h->chain == nullptr || bitmap == nullptr) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: Invalid handle.\n", fn);
      return DISKLIBERR_INVAL;
   }
   if (!PowerOfTwo(chunkSize)) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: Chunk size not power-of-2.\n", fn);
      return DISKLIBERR_INVAL;
   }
   uint32_t length = DiskChainLength(h->chain);
   if (linkOffset >= length) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: Link number out of range.\n", fn);
      return DISKLIBERR_INVAL;
   }
   if (numLinks == 0) {
      numLinks = length - linkOffset;
   }
   // Written as a subtraction so that a huge numLinks cannot wrap around; linkOffset is known to
   // be below length here.
   if (numLinks > length - linkOffset) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: Link number out of range.\n", fn);
      return DISKLIBERR_INVAL;
   }
   uint32_t last = linkOffset + numLinks - 1;
   bool grained = false;
   DiskLibError err = LinkIsGrained(h, last, fn, &grained);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // Zero means that the links gave no grain size to match, as with a single link without grains.
   // The caller's bitmap and chunk size then go through unchanged.
   uint64_t diskChunk = 0;
   if (grained) {
      diskChunk = DiskLibChunkSizeForRange(h, (int32_t)last, (int32_t)linkOffset);
   } else if (numLinks > 1) {
      diskChunk = DiskLibChunkSizeForRange(h, (int32_t)last - 1, (int32_t)linkOffset);
   }
   BitVector *rescaled = nullptr;
   if (diskChunk != 0 && diskChunk != chunkSize) {
      rescaled = DiskLibRescaleChunks(bitmap, chunkSize, diskChunk, h->chain->links->link->capacity);
      // The size must change together with the bitmap, because the chain reads each bit in units
      // of chunkSize.
      chunkSize = diskChunk;
   }
   err = h->chain->ops->InvalidateSectorChunks(h->chain, linkOffset, numLinks, chunkSize,
                                               rescaled != nullptr ? rescaled : bitmap,
                                               progress, progressData);
   if (DISKLIB_FAILED(err)) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to invalidate sector chunks: %s\n", fn,
              DiskLib_Err2String(err));
   }
   if (rescaled != nullptr) {
      BitVector_Free(rescaled);
   }
   return err;
}

}  // extern "C"

namespace {

/* The file behind one of a link's extents, resolved against the
 * descriptor's directory. */
std::string ExtentPath(const LinkInfo *info, int32_t extent)
{
   // An empty string stands for an extent that does not exist or has no file name.
   if (info->extentCount <= extent || info->extentInfo[extent]->fileName == nullptr) {
      return "";
   }
   std::string name = info->extentInfo[extent]->fileName;
   std::string desc = info->descriptorFileName != nullptr ? info->descriptorFileName : "";
   size_t slash = desc.rfind('/');
   // An absolute name is used as it is, and so is a relative one when the descriptor has no
   // directory part. Otherwise "/vm/a/disk.vmdk" with "disk-flat.vmdk" gives
   // "/vm/a/disk-flat.vmdk".
   if (name.empty() || name[0] == '/' || slash == std::string::npos) {
      return name;
   }
   return desc.substr(0, slash + 1) + name;
}

enum class Tracking { Begin, End };

// Opens the object behind the first extent of the chain's first link, starts or ends block
// allocation tracking on it and closes it again. Tracking has to outlive the handle, since begin
// and end arrive in separate calls. sectors is ignored for End.
DiskLibError AllocTracking(DiskHandle h, Tracking which, uint64_t sectors)
{
   static const char fn[] = "DiskLib_GetAllocatedChunksHint";
   if (h == nullptr || h->chain == nullptr) {
      return DISKLIBERR_INVAL;
   }
   LinkInfo *info = nullptr;
   DiskLibError err = DiskLinkGetInfo(h->chain->links->link, &info);
   if (DISKLIB_FAILED(err)) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to get disk info: %s\n", fn,
              DiskLib_Err2String(err));
      return err;
   }
   // The path is a copy, so info can be freed right away. It must stay alive until the open is
   // done because p.path points into it.
   std::string path = ExtentPath(info, 0);
   DiskLinkFreeInfo(info);
   /* A handle of its own on the same object: the store tracks the object,
    * and the extent's handle stays the extent's. */
   ObjLibObjParams p = {};
   p.path = path.c_str();
   p.openAction = 0;
   p.objClass = OBJLIB_OBJCLASS_VDISK;
   ObjLibHandle handle = 0;
   ObjLibError oerr = ObjLib_Open(&p, &handle);
   if (oerr == OBJLIB_SUCCESS) {
      // The object call receives bytes, so 8 sectors become 4096.
      oerr = which == Tracking::Begin ? ObjLib_StartBlockAllocTracking(handle, sectors * 512)
                                      : ObjLib_EndBlockAllocTracking(handle);
      ObjLib_Close(&handle);
   }
   // These calls are hints, so a store that does not support tracking counts as success. oerr can
   // also come from the open, which goes through the same test.
   if (oerr == OBJLIB_SUCCESS || OBJLIB_ERROR_CLASS(oerr) == OBJLIB_CLASS_UNSUPPORTED) {
      return DISKLIBERR_SUCCESS;
   }
   if (which == Tracking::Begin) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: ObjLib_StartBlockAllocTracking failed: %s\n",
              "DiskLib_GetAllocatedChunksBeginHint", ObjLib_Err2String(oerr));
   } else {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: ObjLib_EndBlockAllocTracking failed: %s\n",
              "DiskLib_GetAllocatedChunksEndHint", ObjLib_Err2String(oerr));
   }
   return DiskLib_MakeErrorFromObjLib(oerr);
}

}  // namespace

extern "C" {

DiskLibError DiskLib_GetAllocatedChunksBeginHint(DiskHandle h, uint64_t sectors)
{
   return AllocTracking(h, Tracking::Begin, sectors);
}

DiskLibError DiskLib_GetAllocatedChunksEndHint(DiskHandle h)
{
   // The size has no meaning when tracking ends, so 0 is a filler.
   return AllocTracking(h, Tracking::End, 0);
}

DiskLibError DiskLib_GetFragmentation(DiskHandle h, int32_t *percent)
{
   static const char fn[] = "DiskLib_GetFragmentation";
   if (!DiskLib_IsInitialized()) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: DiskLib not initianized.\n", fn);
      return DISKLIBERR_NOINIT;
   }
   if (h == nullptr || h->chain == nullptr || percent == nullptr) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: Invalid parameters.\n", fn);
      return DISKLIBERR_INVAL;
   }
   return h->chain->ops->GetFragmentation(h->chain, percent);
}

DiskLibError DiskLib_SetPerformanceHint(DiskHandle h, uint32_t hint)
{
   static const char fn[] = "DiskLib_SetPerformanceHint";
   if (!DiskLib_IsInitialized()) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: DiskLib not initialized.\n", fn);
      return DISKLIBERR_NOINIT;
   }
   if (h == nullptr || h->chain == nullptr) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: Invalid disk handle.\n", fn);
      return DISKLIBERR_INVAL;
   }
   // Hints 0 to 3 are accepted; the value is unsigned, so one upper bound is enough.
   if (hint > 3) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: Invalid performance hint %d.\n", fn, (int)hint);
      return DISKLIBERR_INVAL;
   }
   return h->chain->ops->SetPerformanceHint(h->chain, hint);
}

// Puts back the performance hint after an operation, reports the outcome and frees the record. The
// record is therefore used up by this call, and its callback must not free it.
void DiskLibRestoreDiskPolicyCB(DiskLibRestoreDiskPolicyRecord *record, DiskLibError result)
{
   if (record == nullptr) {
      return;
   }
   DiskLibError err = DiskLib_SetPerformanceHint(record->handle, 0);
   if (DISKLIB_FAILED(err)) {
      MISCLOG(DISKLIB_LOG_WARNING, "%s: Failed to restore normal disk performance hint.\n",
              "DiskLibRestoreDiskPolicyCB");
      // An error of the operation itself takes precedence; a failed restore is reported when the
      // operation had succeeded.
      if (DISKLIB_SUCCEEDED(result)) {
         result = err;
      }
   }
   DiskLib_SetPerformanceHint(record->handle, 2);
   if (record->callback != nullptr) {
      record->callback(record->clientData, result);
   }
   free(record);
}

DiskLibError DiskLib_GetUnmapInfo(DiskHandle h, struct DiskLibUnmapInfo *info)
{
   static const char fn[] = "DiskLib_GetUnmapInfo";
   if (!DiskLib_IsInitialized()) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: DiskLib not initialized.\n", fn);
      return DISKLIBERR_NOINIT;
   }
   if (h == nullptr || h->chain == nullptr) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: Invalid handle.\n", fn);
      return DISKLIBERR_INVAL;
   }
   if (info == nullptr) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: Output parameter required.\n", fn);
      return DISKLIBERR_INVAL;
   }
   MISCLOG(DISKLIB_LOG_TRIVIA, "%s: Get unmap info handle=%p.\n", fn, (void *)h);
   return DISKLIBERR_UNSUPPORTEDFEATURE;
}

// Reports the chain's minimum block size as the logical one and its preferred size as the physical
// one, widened from 32 to 64 bits. Both outputs are left untouched on failure.
DiskLibError DiskLib_GetStorageBlockSizes(DiskHandle h, uint64_t *logicalBytes,
                                          uint64_t *physicalBytes)
{
   static const char fn[] = "DiskLib_GetStorageBlockSizes";
   if (h == nullptr || h->chain == nullptr || logicalBytes == nullptr ||
       physicalBytes == nullptr) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: Invalid handle.\n", fn);
      return DISKLIBERR_INVAL;
   }
   uint32_t minBytes = 0;
   uint32_t preferredBytes = 0;
   DiskLibError err = h->chain->ops->GetBlockSizes(h->chain, &minBytes, &preferredBytes);
   if (DISKLIB_SUCCEEDED(err)) {
      *logicalBytes = minBytes;
      *physicalBytes = preferredBytes;
   } else {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to get storage block sizes: %s\n", fn,
              DiskLib_Err2String(err));
   }
   return err;
}

// Takes one of the three listed types; another value ends in NOT_IMPLEMENTED. The names are string
// literals and must not be freed.
const char *DiskLibAllocTypeName(uint32_t allocType)
{
   switch (allocType) {
   case DISKLIB_ALLOC_ON_DEMAND:
      return "ON_DEMAND_ALLOCATE";
   case DISKLIB_ALLOC_DUNFS_SCRUBBED:
      return "DUNFS_SCRUBBED_PRE_ALLOCATE";
   case DISKLIB_ALLOC_ZERO_PRE_ALLOCATE:
      return "ZERO_PRE_ALLOCATE";
   default:
      NOT_IMPLEMENTED();
   }
}

// The values 0 and 2 that DiskLibExtentAllocation returns become 4 and 1 here. Since 2 and 3 both
// map to 1, the extent value cannot be recovered from the result.
uint32_t DiskLibAllocTypeFromExtentAlloc(int32_t extentAlloc)
{
   switch (extentAlloc) {
   case -1:
      return 0;
   case 0:
      return 4;
   case 1:
      return 3;
   case 2:
   case 3:
      return 1;
   default:
      NOT_REACHED();
   }
}

uint32_t DiskLibAllocTypeFromObjAlloc(uint32_t objAlloc)
{
   switch (objAlloc) {
   case 1:
      return 5;
   case 2:
      return 4;
   case 3:
      return 3;
   case 4:
      return 1;
   default:
      NOT_REACHED();
   }
}

// Undoes DiskLibAllocTypeFromObjAlloc for its four results: 1 becomes 5 and then 1 again. Type 0
// is accepted as well and shares 3 with type 3, so it comes back as 3. Type 2 has no counterpart
// and ends in NOT_REACHED.
uint32_t DiskLibObjAllocFromAllocType(uint32_t allocType)
{
   switch (allocType) {
   case 0:
   case 3:
      return 3;
   case 1:
      return 4;
   case 4:
      return 2;
   case 5:
      return 1;
   default:
      NOT_REACHED();
   }
}

// Accepts 1 to 4. The values 0 and 5, which the mappings above can return, must be handled before
// calling.
uint32_t DiskLibAllocTypeGroup(uint32_t value)
{
   switch (value) {
   case 1:
   case 2:
      return 0;
   case 3:
      return 1;
   case 4:
      return 2;
   default:
      NOT_REACHED();
   }
}

// Returns 0 for a flat extent whose file has all its blocks and 2 for everything else, including a
// file that cannot be examined. The index must be valid, as the entry is read before ExtentPath
// checks the count.
int32_t DiskLibExtentAllocation(const LinkInfo *link, int32_t extent)
{
   const ExtentInfo *e = link->extentInfo[extent];
   if (e->grainSize != 0 || e->type != EXTENT_TYPE_FLAT) {
      return 2;
   }
   std::string path = ExtentPath(link, extent);
   struct stat st;
   if (stat(path.c_str(), &st) != 0) {
      return 2;
   }
   // st_blocks counts units of 512 bytes. A file of 1048576 bytes with 2048 blocks is fully backed
   // and gives 0; with 1000 blocks it has 512000 bytes on disk and gives 2. An empty file compares
   // 0 with 0 and gives 0.
   return (uint64_t)st.st_blocks * 512 >= (uint64_t)st.st_size ? 0 : 2;
}

/* A parent's full path from a child's hint.  It sits here, with the link's
 * walk over its extents, because the link's native-parent lookup needs it
 * and nothing of the rest of the library's small queries. */
DiskLibError DiskLibGetParentFullPathInt(const char *childPath, const char *parentHint,
                                         bool resolve, char **path)
{
   static const char fn[] = "DiskLibGetParentFullPathInt";
   if (childPath == nullptr || parentHint == nullptr || path == nullptr) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Invalid {null} parameters.\n", fn);
      return DISKLIBERR_INVAL;
   }
   *path = nullptr;
   std::string joined;
   // A full hint stands on its own, so the child path needs to be full just for a relative hint.
   if (File_IsFullPath(parentHint)) {
      joined = parentHint;
   } else {
      if (!File_IsFullPath(childPath)) {
         DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Child path is not full.\n", fn);
         return DISKLIBERR_INVAL;
      }
      std::string child = childPath;
      // The child's file name is replaced by the hint: "/vm/c/child.vmdk" with "../b/base.vmdk"
      // gives "/vm/c/../b/base.vmdk". A child directly under the root leaves an empty directory,
      // and the added slash makes the result start at the root.
      joined = child.substr(0, child.rfind('/')) + "/" + parentHint;
   }
   // Without resolve the joined text is copied as it is, with ".." and symbolic links left in. The
   // string handed out belongs to the caller, who frees it as OpenNativeParent does.
   char *result = resolve ? Posix_RealPath(joined.c_str()) : Util_SafeStrdup(joined.c_str());
   if (result == nullptr) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to get parent full path.\n", fn);
      return DISKLIBERR_INVAL;
   }
   *path = result;
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_GetParentFullPath(const char *childPath, const char *parentHint,
                                       char **path)
{
   // resolve is false, so the path is built from text alone and a parent that does not exist is
   // first noticed when it is opened.
   return DiskLibGetParentFullPathInt(childPath, parentHint, false, path);
}

}  // extern "C"
