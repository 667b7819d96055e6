/*
 * Minimal disk library calls: the migration of legacy disks is not built
 * yet; it refuses rather than answer work it did not do.
 */
#include "disklib/diskLib.h"

#include <stddef.h>

uint64_t DiskLibSpaceReserve = 0;

DiskLibError DiskLib_Migrate(const char *path, uint32_t, KeySafeUserRing *, DiskLibProgressFn,
                             void *)
{
   return path == nullptr ? (DiskLibError)DISKLIBERR_INVAL : (DiskLibError)DISKLIBERR_NOINIT;
}
