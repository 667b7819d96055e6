// The whole-disk copies under the copying rename and the monolithic grow.
#include "disklib/diskLibUnlink.h"

extern "C" {

/* No clone exists yet: nothing is copied and the caller is told so. */
DiskLibError DiskLibRenameCopy(DiskHandle, const char *, struct KeySafeUserRing *,
                               DiskLibProgressFunc, void *)
{
   return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

DiskLibError DiskLibGrowClone(DiskHandle, struct KeySafeUserRing *, const char *, uint64_t,
                              uint32_t, DiskLibProgressFunc, void *)
{
   return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

}  // extern "C"
