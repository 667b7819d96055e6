/*
 * Importing an unmanaged storage object as a disk, and the object
 * capabilities a child create asks about.  What this host answers is in the
 * header.
 */
#include "disklib/create/diskLibImport.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "disklib/links/diskLibAllocChunks.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/diskLibInt.h"
#include "file/file.h"
#include "datastruct/kvdb.h"
#include "core/scopeGuard.h"
#include "core/safeAlloc.h"

// Makes a disk descriptor for a storage object that already exists, and reads or changes the
// capabilities of object-backed extents. The import turns its path and object id into a URI, then
// uses that URI for every question to the object library: existence, extended parameters and size.
// The answers fill a create parameter, and DiskLib_Create does the rest. Each resource gets its
// scope guard as soon as it is obtained, so the early returns need no cleanup of their own. Object
// library errors are converted to disk library errors before they are returned.
#define CREATELOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LIB_CREATE   : " fmt, ##__VA_ARGS__)

namespace {

// A single-bit mask within the capability word, so it can be set or cleared without disturbing the
// other bits.
constexpr uint32_t kNativeSnapshotCapability = 0x4;
constexpr uint32_t kSetCapabilities = 128;

const char *Msg(DiskLibError err)
{
   return DiskLib_Err2String(err);
}

/* The object's size in bytes, read through an open of its URI. */
ObjLibError ObjectSize(const char *uri, uint64_t *bytes)
{
   // Zeroed first, so the fields not assigned below reach ObjLib_Open as zero.
   ObjLibObjParams op = {};
   op.path = uri;
   op.openFlags = FILEIO_ACCESS_READ;
   op.openAction = FILEIO_ACTION_OPEN_EXISTING;
   op.objClass = OBJLIB_OBJCLASS_VDISK;
   ObjLibHandle h = 0;
   ObjLibError err = ObjLib_Open(&op, &h);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   err = ObjLib_GetSize(h, bytes);
   // The handle is closed even when the size query failed. The size error wins over a close error,
   // and a close error alone still fails the call, so the caller must use bytes only on success.
   ObjLibError closeErr = ObjLib_Close(&h);
   return err != OBJLIB_SUCCESS ? err : closeErr;
}

}  // namespace

extern "C" {

// The extended parameters are ignored: the answer depends on the object type and the capability
// name alone. A null name gives false without asking the object library.
bool DiskLibObjCapability(uint32_t objType, const ObjLibExtParams *, const char *capability)
{
   return capability != nullptr && ObjLib_IsCapabilitySupported(objType, capability);
}

DiskLibError DiskLibSetNativeCapability(const char *, const char *extentName,
                                        ObjLibExtParams *params, bool enable)
{
   static const char fn[] = "DiskLibSetNativeCapability";
   // Null parameters or another object type count as success with nothing changed, so callers need
   // not check the type first.
   if (params == nullptr || params->objType != OBJLIB_TYPE_KOVAS) {
      return DISKLIBERR_SUCCESS;
   }
   int32_t value = 0;
   // The current word must be readable, because the new one is derived from it. Without it the
   // call stops before anything is written.
   if (!DDB_GetInt(params->backendKeys, "kovas.EACapabilities", &value)) {
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to get capability of extent %s.\n", fn,
                extentName);
      return DISKLIBERR_INVAL;
   }
   // Handled as unsigned so that the mask operations and the "%u" below work on the plain bit
   // pattern.
   uint32_t caps = (uint32_t)value;
   if (enable) {
      // For example 0x3 becomes 0x7; a word that already has the bit stays the same.
      caps |= kNativeSnapshotCapability;
      CREATELOG(DISKLIB_LOG_INFO, "%s: Activate the native snapshot capability of %s.\n", fn,
                extentName);
   } else {
      // For example 0x7 becomes 0x3, with the other capability bits kept.
      caps &= ~kNativeSnapshotCapability;
      CREATELOG(DISKLIB_LOG_INFO,
                "%s: Take away the ability to create native snapshots for %s.\n", fn,
                extentName);
   }
   // The keys must be updated before the push, since ObjLib_SetExtParams is handed the same
   // params. This edits the caller's own keys, and they hold the new value even when the push then
   // fails.
   DDB_Set(params->backendKeys, "kovas.EACapabilities", "%u", caps);
   ObjLibError oerr =
      ObjLib_SetExtParams(extentName, kSetCapabilities, params, nullptr, nullptr, nullptr);
   if (oerr != OBJLIB_SUCCESS) {
      DiskLibError err = DiskLib_MakeErrorFromObjLib(oerr);
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to set native capability of %s: %s\n", fn,
                extentName, Msg(err));
      return err;
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_ImportUnmanagedObject(const char *descriptorPath, uint32_t objType,
                                           const char *objectId)
{
   static const char fn[] = "DiskLib_ImportUnmanagedObject";
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (descriptorPath == nullptr || objectId == nullptr) {
      return DISKLIBERR_INVAL;
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   // Zero asks for the default type; any other value is used as given.
   if (objType == 0) {
      /* No store here tells an object's class from its id: the default
       * type of the place the descriptor goes decides. */
      err = DiskLibGetDefaultObjType(descriptorPath, DISKLIB_CREATETYPE_DUNFS, &objType);
      if (DISKLIB_FAILED(err)) {
         CREATELOG(DISKLIB_LOG_ERROR, "%s : failed to determine the object type: %s\n", fn,
                   Msg(err));
         return err;
      }
   }
   // The directory is taken from the full path, so a bare file name also yields a base for the
   // URI.
   char *full = File_FullPath(descriptorPath);
   if (full == nullptr) {
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to get full path for '%s'.\n", fn,
                descriptorPath);
      return DISKLIBERR_INVAL;
   }
   norvane::ScopeExit freeFull([&] { free(full); });
   char *dir = nullptr;
   File_GetPathName(full, &dir, nullptr);
   norvane::ScopeExit freeDir([&] { free(dir); });
   if (dir == nullptr || dir[0] == '\0') {
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to get the base path for '%s'.\n", fn, full);
      return DISKLIBERR_INVAL;
   }
   char *uri = nullptr;
   ObjLibError oerr = ObjLib_GenerateURI(dir, objType, objectId, &uri);
   // Set before the error check so that the URI is released on the failure path too; free accepts
   // the initial null.
   norvane::ScopeExit freeUri([&] { free(uri); });
   if (oerr != OBJLIB_SUCCESS) {
      err = DiskLib_MakeErrorFromObjLib(oerr);
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to generate object URI: %s\n", fn, Msg(err));
      return err;
   }
   // Asked before the parameters and size are read, so a missing object is reported as
   // FILENOTFOUND rather than as whatever error those reads would give.
   if (!ObjLib_Exists(uri)) {
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Object '%s' does not exist!\n", fn, uri);
      return DISKLIBERR_FILENOTFOUND;
   }
   ObjLibExtParams *ext = nullptr;
   oerr = ObjLib_GetExtParams(uri, nullptr, &ext);
   norvane::ScopeExit freeExt([&] { ObjLib_FreeExtParams(&ext); });
   if (oerr != OBJLIB_SUCCESS) {
      err = DiskLib_MakeErrorFromObjLib(oerr);
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to get ext params: %s\n", fn, Msg(err));
      return err;
   }
   uint64_t bytes = 0;
   oerr = ObjectSize(uri, &bytes);
   if (oerr != OBJLIB_SUCCESS) {
      err = DiskLib_MakeErrorFromObjLib(oerr);
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to get size: %s\n", fn, Msg(err));
      return err;
   }
   DiskLibCreateParam p;
   // Cleared before the guard below is set, so that freeing a partly filled parameter meets null
   // pointers and not stack garbage.
   memset(&p, 0, sizeof p);
   norvane::ScopeExit freeParam([&] { DiskLib_FreeCreateParam(&p); });
   p.adapterType = DISKLIB_ADAPTER_LSILOGIC;
   p.createType = DISKLIB_CREATETYPE_DUNFS;
   // A separate copy, because full is released by its own guard while p is released by
   // DiskLib_FreeCreateParam.
   p.fileName = Util_SafeStrdup(full);
   // Capacity counts 512-byte sectors: an object of 1048576 bytes gives 2048. The division drops a
   // trailing partial sector.
   p.u.dunfs.capacity = bytes / 512;
   p.u.dunfs.allocateType = (int32_t)DiskLibAllocTypeFromObjAlloc(ext->allocType);
   err = DiskLib_CreateObjExtParams(full, DISKLIB_CREATETYPE_DUNFS, objType, ext->policy,
                                    ext->backendKeys, &p.objParams);
   if (DISKLIB_FAILED(err)) {
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to create object params for new descriptor: %s\n",
                fn, Msg(err));
      return err;
   }
   // The parameters were built for a new object; pointing objectId at the existing URI ties the
   // descriptor to that object. The old string is freed first because p owns it.
   free(p.objParams->objectId);
   p.objParams->objectId = Util_SafeStrdup(uri);
   err = DiskLib_Create(&p, nullptr, nullptr);
   if (DISKLIB_FAILED(err)) {
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to create new descriptor: %s\n", fn, Msg(err));
   }
   // Both outcomes of the create leave here, and the guards then run in reverse order of their
   // declaration.
   return err;
}

}  // extern "C"
