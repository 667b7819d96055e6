/*
 * Small public queries other layers lean on: the extent files of a disk.
 */
#include <stdlib.h>

#include "disklib/diskLibInt.h"
#include "disklib/diskLibMisc.h"
#include "objlib/objlib.h"

namespace {

/* The chain information of an open that is closed again at once: what the
 * callers of the path forms need, without holding the disk open. */
DiskLibError InfoOfPath(const char *path, KeySafeUserRing *keyRing, ChainInfo **out)
{
   static const char fn[] = "DiskLibEnumExtents";
   DiskHandle h = nullptr;
   DiskLibError err = DiskLib_Open(
      path, DISKLIB_OPEN_INFOONLY | DISKLIB_OPEN_NOPARTITIONS | DISKLIB_OPEN_RDONLY, keyRing,
      &h);
   if (DISKLIB_FAILED(err)) {
      char *safe = DiskLibLogSafePath(path);
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to open '%s': %s\n", fn, safe,
                      DiskLib_Err2String(err));
      free(safe);
      return err;
   }
   ChainInfo *info = nullptr;
   err = DiskChainGetInfo(h->chain, &info);
   DiskLibError closeErr = DiskLib_Close(h);
   if (DISKLIB_FAILED(closeErr)) {
      char *safe = DiskLibLogSafePath(path);
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to close '%s': %s\n", fn, safe,
                      DiskLib_Err2String(closeErr));
      free(safe);
      if (DISKLIB_SUCCEEDED(err)) {
         err = closeErr;
      }
   }
   if (DISKLIB_FAILED(err)) {
      DiskChainFreeInfo(info);
      return err;
   }
   *out = info;
   return DISKLIBERR_SUCCESS;
}

}  // namespace

extern "C" {

DiskLibError DiskLibEnumExtentsFromInfo(const ChainInfo *chainInfo, bool fileBackedOnly,
                                        DiskLibEnumExtentsFn callback, void *clientData)
{
   static const char fn[] = "DiskLibEnumExtentsFromInfo";
   if (chainInfo == nullptr || callback == nullptr) {
      return DISKLIBERR_INVAL;
   }
   if (chainInfo->numLinks != 1) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: expecting 1 link; got %d\n", fn,
                      (int)chainInfo->numLinks);
      return DISKLIBERR_INVAL;
   }
   const LinkInfo *link = chainInfo->links[0];
   if (fileBackedOnly && link->objParams.objType != OBJLIB_TYPE_FILE) {
      return DISKLIBERR_SUCCESS;
   }
   for (int32_t i = 0; i < link->extentCount; i++) {
      callback(clientData, link->extentInfo[i]->fileName, link->extentCount, i);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLibEnumExtents(const char *path, KeySafeUserRing *keyRing,
                                bool fileBackedOnly, DiskLibEnumExtentsFn callback,
                                void *clientData)
{
   static const char fn[] = "DiskLibEnumExtents";
   if (!DiskLib_IsInitialized()) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Called on uninitialized DiskLib.\n", fn);
      return DISKLIBERR_NOINIT;
   }
   if (path == nullptr || callback == nullptr) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Called with invalid parameters.\n", fn);
      return DISKLIBERR_INVAL;
   }
   ChainInfo *info = nullptr;
   DiskLibError err = InfoOfPath(path, keyRing, &info);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   err = DiskLibEnumExtentsFromInfo(info, fileBackedOnly, callback, clientData);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to enumerate extents: %s\n", fn,
                      DiskLib_Err2String(err));
   }
   DiskChainFreeInfo(info);
   return err;
}

DiskLibError DiskLib_EnumExtents(const char *path, KeySafeUserRing *keyRing,
                                 DiskLibEnumExtentsFn callback, void *clientData)
{
   return DiskLibEnumExtents(path, keyRing, false, callback, clientData);
}

DiskLibError DiskLib_EnumFileBackedExtents(const char *path, KeySafeUserRing *keyRing,
                                           DiskLibEnumExtentsFn callback, void *clientData)
{
   return DiskLibEnumExtents(path, keyRing, true, callback, clientData);
}

DiskLibError DiskLib_EnumExtentsFromHandle(DiskHandle handle, bool fileBackedOnly,
                                           DiskLibEnumExtentsFn callback, void *clientData)
{
   static const char fn[] = "DiskLib_EnumExtentsFromHandle";
   if (handle == nullptr || callback == nullptr) {
      return DISKLIBERR_INVAL;
   }
   ChainInfo *info = nullptr;
   DiskLibError err = DiskChainGetInfo(handle->chain, &info);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to get chain info: %s\n", fn,
                      DiskLib_Err2String(err));
      return err;
   }
   err = DiskLibEnumExtentsFromInfo(info, fileBackedOnly, callback, clientData);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to enumerate extents: %s\n", fn,
                      DiskLib_Err2String(err));
   }
   DiskChainFreeInfo(info);
   return err;
}

}  // extern "C"
