/*
 * Minimal disk library calls: the space used by a disk's bottom link and
 * the migration of legacy disks are not built yet; they refuse rather than
 * answer work they did not do.
 */
#include "disklib/diskLib.h"

#include <stddef.h>

uint64_t DiskLibSpaceReserve = 0;

DiskLibError DiskLib_BottomLinkSpaceUsed(DiskHandle, uint32_t, uint64_t *bytes)
{
   if (bytes != nullptr) {
      *bytes = 0;
   }
   return DISKLIBERR_INVAL;
}

DiskLibError DiskLib_Migrate(const char *path, uint32_t, KeySafeUserRing *, DiskLibProgressFn,
                             void *)
{
   return path == nullptr ? (DiskLibError)DISKLIBERR_INVAL : (DiskLibError)DISKLIBERR_NOINIT;
}
