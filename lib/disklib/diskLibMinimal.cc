/*
 * Minimal disk library: no disk can be opened yet, so every open and every
 * migration fails with "not initialised" (or "invalid argument" for a NULL
 * path) and leaves no handle.  The calls on a handle cannot be reached with
 * a real one; they refuse too.
 */
#include "disklib/disklib.h"

#include <stddef.h>

uint64_t DiskLibSpaceReserve = 0;

namespace {

DiskLibError Refuse(const char *path)
{
   return path == nullptr ? DISKLIB_ERR_INVAL : DISKLIB_ERR_NOT_INITIALIZED;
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
   return DISKLIB_ERR_INVAL;
}

DiskLibError DiskLib_DBSet(DiskHandle, const char *, const char *)
{
   return DISKLIB_ERR_INVAL;
}

DiskLibError DiskLib_BottomLinkSpaceUsed(DiskHandle, uint32_t, uint64_t *bytes)
{
   if (bytes != nullptr) {
      *bytes = 0;
   }
   return DISKLIB_ERR_INVAL;
}

DiskLibError DiskLib_Migrate(const char *path, uint32_t, KeySafeUserRing *, DiskLibProgressFn,
                             void *)
{
   return Refuse(path);
}

const char *DiskLib_Err2String(DiskLibError err)
{
   switch (err & 0xff) {
   case DISKLIB_ERR_SUCCESS:
      return "The operation completed successfully";
   case DISKLIB_ERR_INVAL:
      return "One of the parameters supplied is invalid";
   case DISKLIB_ERR_NOT_INITIALIZED:
      return "The disk library has not been initialized";
   default:
      return "Unknown error";
   }
}
