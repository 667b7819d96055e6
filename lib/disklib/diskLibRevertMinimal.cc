/*
 * No in-place revert: see the header.
 */
#include "disklib/diskLibRevertMinimal.h"
#include "log/log.h"

extern "C" DiskLibError DiskLib_RevertChild(DiskHandle child, DiskHandle parent,
                                            DiskLibProgressFunc progress, void *progressData,
                                            uint32_t flags)
{
   static const char fn[] = "DiskLib_RevertChild";
   (void)progress;
   (void)progressData;
   (void)flags;
   if (child == nullptr || parent == nullptr) {
      Log("DISKLIB-LIB_CREATE   : %s: Invalid handle.\n", fn);
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   Log("DISKLIB-LIB_CREATE   : %s: Revert not supported.\n", fn);
   return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}
