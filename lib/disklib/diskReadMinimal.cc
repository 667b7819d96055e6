/*
 * Minimal disk reads: no disk opens yet, so no handle reaches these calls;
 * they refuse rather than answer data they did not read.
 */
#include <stddef.h>

#include "disklib/disklib.h"

DiskLibError DiskLib_Read(DiskHandle, uint64_t, uint64_t, void *, DiskLibCompletionFn, void *)
{
   return DISKLIB_ERR_INVAL;
}

DiskLibError DiskLib_GetAllocatedChunksAll(DiskHandle, uint64_t, uint32_t,
                                           uint64_t *chunkSectors, struct BitVector **chunks)
{
   if (chunkSectors != nullptr) {
      *chunkSectors = 0;
   }
   if (chunks != nullptr) {
      *chunks = nullptr;
   }
   return DISKLIB_ERR_INVAL;
}
