/*
 * No native parents and no in-place revert: see the header.
 */
#include <stdlib.h>

#include "disklib/diskLibRevertMinimal.h"
#include "log/log.h"

extern "C" DiskLibError DiskLib_GetNativeParent(const char *path, struct KeySafeUserRing *keyRing,
                                                char **nativeParent)
{
   static const char fn[] = "DiskLib_GetNativeParent";
   if (nativeParent == nullptr || path == nullptr) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   *nativeParent = nullptr;
   DiskHandle handle = nullptr;
   DiskLibInfo *info = nullptr;
   DiskLibError err = DiskLib_OpenWithInfo(path, DISKLIB_OPEN_INFOONLY | DISKLIB_OPEN_RDONLY,
                                           keyRing, &handle, &info);
   if (DISKLIB_FAILED(err)) {
      Log("DISKLIB-LIB   : %s: Failed to open disk '%s': %s\n", fn, path,
          DiskLib_Err2String(err));
      return err;
   }
   DiskLib_FreeInfo(info);
   err = DiskLib_Close(handle);
   if (DISKLIB_FAILED(err)) {
      Log("DISKLIB-LIB   : %s: Failed to close disk '%s': %s\n", fn, path,
          DiskLib_Err2String(err));
   }
   return err;
}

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
