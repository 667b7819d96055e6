/*
 * Minimal disk library: no disk can be opened yet, so every open and every
 * migration fails with "not initialised" (or "invalid argument" for a NULL
 * path) and leaves no handle.  The calls on a handle cannot be reached with
 * a real one; they refuse too.
 */
#include "disklib/diskLib.h"

#include <stddef.h>

uint64_t DiskLibSpaceReserve = 0;

namespace {

DiskLibError Refuse(const char *path)
{
   return path == nullptr ? (DiskLibError)DISKLIBERR_INVAL : (DiskLibError)DISKLIBERR_NOINIT;
}

}  // namespace

DiskLibError DiskLib_Open(const char *path, uint32_t, KeySafeUserRing *, DiskHandle *handle)
{
   if (handle != nullptr) {
      *handle = nullptr;
   }
   return Refuse(path);
}

DiskLibError DiskLib_OpenWithInfo(const char *path, uint32_t, KeySafeUserRing *,
                                  DiskHandle *handle, DiskLibInfo **info)
{
   if (handle != nullptr) {
      *handle = nullptr;
   }
   if (info != nullptr) {
      *info = nullptr;
   }
   return Refuse(path);
}

void DiskLib_Close(DiskHandle) {}

void DiskLib_FreeInfo(DiskLibInfo *) {}

DiskLibError DiskLib_DBGet(DiskHandle, const char *, char **value)
{
   if (value != nullptr) {
      *value = nullptr;
   }
   return DISKLIBERR_INVAL;
}

DiskLibError DiskLib_DBSet(DiskHandle, const char *, const char *)
{
   return DISKLIBERR_INVAL;
}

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
   return Refuse(path);
}
