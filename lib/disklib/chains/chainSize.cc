// What a range of a chain's links holds: size figures and space per file.
#include <string.h>

#include "disklib/chains/chain.h"
#include "disklib/diskLibInt.h"
#include "disklib/links/linkData.h"
#include "disklib/chains/chainDB.h"

#define CHAINLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-CHAIN : " fmt, ##__VA_ARGS__)

namespace {

// Compares numLinks with count - offset rather than adding offset and numLinks, since a 32-bit sum
// could wrap. The offset < count test runs first so that the subtraction cannot go below zero. In
// a chain of 3 links, offset 1 takes numLinks 2 but not 3.
bool RangeInChain(DiskChain *c, uint32_t offset, uint32_t numLinks)
{
   uint32_t count = DiskChainLength(c);
   return numLinks != 0 && offset < count && numLinks <= count - offset;
}

}  // namespace

extern "C" {

DiskLibError DiskChainGetSize(DiskChain *c, uint32_t linkOffset, uint32_t numLinks,
                              uint32_t flags, DiskLinkSize *size)
{
   static const char fn[] = "DiskChainGetSize";
   if (c == nullptr || size == nullptr || !RangeInChain(c, linkOffset, numLinks)) {
      CHAINLOG(DISKLIB_LOG_ERROR, "%s: invalid range %u+%u.\n", fn, linkOffset, numLinks);
      return DISKLIBERR_INVAL;
   }
   memset(size, 0, sizeof *size);
   // Starts with all bits set because the loop ANDs: a flag survives when it is set for each link
   // in the range.
   size->flags = 0xffffffffu;
   DiskChainNode *n = DiskChainNodeAt(c, linkOffset);
   for (uint32_t i = 0; i < numLinks; i++, n = n->next) {
      DiskLinkSize one = {};
      DiskLibError err = n->link->interface->GetSize(n->link, flags, &one);
      if (DISKLIB_FAILED(err)) {
         // size then holds the sums of the links before the failing one, so it has no meaning to
         // the caller on error.
         return err;
      }
      for (int k = 0; k < 4; k++) {
         size->count[k] += one.count[k];
      }
      size->flags &= one.flags;
   }
   return DISKLIBERR_SUCCESS;
}

}  // extern "C"
