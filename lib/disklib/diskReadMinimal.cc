/*
 * Minimal chunk query: the allocation walk over a whole disk is not built
 * yet, so it refuses rather than answer chunks it did not look at.
 */
#include <stddef.h>

#include "disklib/diskLib.h"

DiskLibError DiskLib_GetAllocatedChunksAll(DiskHandle, uint64_t, uint32_t,
                                           uint64_t *chunkSectors, struct BitVector **chunks)
{
   if (chunkSectors != nullptr) {
      *chunkSectors = 0;
   }
   if (chunks != nullptr) {
      *chunks = nullptr;
   }
   return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
}
