/*
 * The minimal DiskLib_Unlink: a disk file is never removed by a library that
 * cannot read the disk's descriptor and its extents, so the call fails and
 * leaves the file as it was.
 */
#include "disklib/diskLibUnlinkMinimal.h"

extern "C" DiskLibError DiskLib_Unlink(const char *path, struct KeySafeUserRing *keyRing)
{
   (void)path;
   (void)keyRing;
   return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}
