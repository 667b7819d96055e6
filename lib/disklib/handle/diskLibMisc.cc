/*
 * Small public queries other layers lean on: a disk's identity (its UUID
 * and content ID), how a parent is found from a child's hint, how one disk
 * file names another, the extent files of a disk, the default object type
 * of a new disk, plug-in registration and a few fixed answers.
 */
#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "disklib/links/diskLibAllocChunks.h"
#include "disklib/diskLibInt.h"
#include "disklib/handle/diskLibMisc.h"
#include "disklib/nas/diskLibPluginInt.h"
#include "disklib/nas/nasPlugin.h"
#include "file/file.h"
#include "core/panic.h"
#include "system/posix.h"
#include "core/safeAlloc.h"
#include "objlib/objlib.h"
#include "uuid/uuid.h"
#include "core/scopeGuard.h"

#define MISCLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LIB_MISC   : " fmt, ##__VA_ARGS__)

namespace {

constexpr size_t kUUIDLength = 47;
constexpr uint32_t kNoParentCID = 0xffffffffu;

bool Empty(const char *s)
{
   return s == nullptr || s[0] == '\0';
}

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

bool DiskLibUUIDIsValid(const char *text)
{
   uint8_t bin[UUID_SIZE];
   return text != nullptr && strlen(text) == kUUIDLength && UUID_ConvertToBin(bin, text);
}

char *DiskLib_GenerateUUID(void)
{
   char *text = UUID_CreateRandom();
   if (text == nullptr) {
      DISKLIB_MISCLOG(DISKLIB_LOG_WARNING, "%s: Failed.\n", "DiskLib_GenerateUUID");
      return nullptr;
   }
   if (strlen(text) != kUUIDLength) {
      Panic_Fatal("VERIFY %s:%d\n", "lib/disklib/handle/diskLibMisc", __LINE__);
   }
   memcpy(text, DISKLIB_UUID_PREFIX, sizeof DISKLIB_UUID_PREFIX - 1);
   return text;
}

DiskLibError DiskLib_SetUUID(const char *path, const char *uuidText, bool force)
{
   static const char fn[] = "DiskLib_SetUUID";
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (uuidText != nullptr && !DiskLibUUIDIsValid(uuidText)) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: UUID is invalid.\n", fn);
      return DISKLIBERR_INVAL;
   }
   DiskHandle h = nullptr;
   DiskLibInfo *info = nullptr;
   DiskLibError err = DiskLib_Open(path, DISKLIB_OPEN_NOIO, nullptr, &h);
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLibGetInfo(h, &info, false, true, nullptr);
   }
   if (DISKLIB_FAILED(err)) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to open disk: %s\n", fn,
                      DiskLib_Err2String(err));
   } else if (info->parentContentId != kNoParentCID || !Empty(info->nativeParentHint)) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: UUID can be added to base disks only.\n", fn);
      err = DISKLIBERR_INVAL;
   } else {
      char *stored = nullptr;
      bool keep = false;
      if (!force && DISKLIB_SUCCEEDED(DiskLib_DBGet(h, "uuid", &stored))) {
         keep = DiskLibUUIDIsValid(stored);
      }
      free(stored);
      if (!keep) {
         char *fresh = uuidText == nullptr ? DiskLib_GenerateUUID() : nullptr;
         const char *text = uuidText != nullptr ? uuidText : fresh;
         err = text != nullptr ? DiskLib_DBSet(h, "uuid", text)
                               : (DiskLibError)DISKLIBERR_SYSTEM;
         free(fresh);
         if (DISKLIB_FAILED(err)) {
            DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to set UUID in the DDB: %s\n", fn,
                            DiskLib_Err2String(err));
         }
      }
   }
   DiskLib_FreeInfo(info);
   if (h != nullptr) {
      DiskLibError closeErr = DiskLib_Close(h);
      if (DISKLIB_FAILED(closeErr)) {
         DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "Failed to close disk '%s' after check: %s\n", path,
                         DiskLib_Err2String(closeErr));
         if (DISKLIB_SUCCEEDED(err)) {
            err = closeErr;
         }
      }
   }
   return err;
}

DiskLibError DiskLib_GetContentID(DiskHandle h, uint32_t *contentId)
{
   static const char fn[] = "DiskLib_GetContentID";
   if (contentId == nullptr) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Output parameter required.\n", fn);
      return DISKLIBERR_INVAL;
   }
   DiskLibInfo *info = nullptr;
   DiskLibError err = DiskLibGetInfo(h, &info, false, true, nullptr);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to get disk info: %s\n", fn,
                      DiskLib_Err2String(err));
      return err;
   }
   *contentId = info->contentId;
   DiskLib_FreeInfo(info);
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLibUpdateContentIDInt(DiskHandle h, uint32_t contentId)
{
   static const char fn[] = "DiskLibUpdateContentIDInt";
   if (h == nullptr) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Invalid handle.\n", fn);
      return DISKLIBERR_INVAL;
   }
   if (h->openFlags & DISKLIB_OPEN_KEEP_CID) {
      return DISKLIBERR_SUCCESS;
   }
   return DiskChainUpdateContentID(h->chain, contentId);
}

DiskLibError DiskLib_UpdateContentID(DiskHandle h, uint32_t contentId)
{
   return DiskLibUpdateContentIDInt(h, contentId);
}

DiskLibError DiskLib_NewContentID(DiskHandle h)
{
   return DiskLibUpdateContentIDInt(h, 0);
}

DiskLibError DiskLibGetParentPath(const char *childPath, const char *parentFileNameHint,
                                  const char *nativeParent, char **path)
{
   static const char fn[] = "DiskLibGetParentPath";
   *path = nullptr;
   const char *hint = !Empty(parentFileNameHint) ? parentFileNameHint
                      : !Empty(nativeParent)     ? nativeParent
                                                 : nullptr;
   if (hint == nullptr) {
      return DISKLIBERR_SUCCESS;
   }
   DiskLibError err = DiskLib_GetParentFullPath(childPath, hint, path);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to get parent full path: %s\n", fn,
                      DiskLib_Err2String(err));
   }
   return err;
}

DiskLibError DiskLibGetRelativeFilePath(const char *subjectPath, const char *objectPath,
                                        char **path)
{
   static const char fn[] = "DiskLibGetRelativeFilePath";
   *path = nullptr;
   norvane::FreePtr<char> object(objectPath != nullptr ? File_FullPath(objectPath) : nullptr);
   if (object == nullptr) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to get object path for '%s'.\n", fn,
                      objectPath != nullptr ? objectPath : "NULL");
      return DISKLIBERR_INVAL;
   }
   norvane::FreePtr<char> subject(subjectPath != nullptr ? File_FullPath(subjectPath) : nullptr);
   if (subject == nullptr) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to get subject path for '%s'.\n", fn,
                      subjectPath != nullptr ? subjectPath : "NULL");
      return DISKLIBERR_INVAL;
   }
   norvane::FreePtr<char> objectDir, objectBase, subjectDir, subjectBase;
   File_GetPathName(object.get(), norvane::Out(objectDir), norvane::Out(objectBase));
   File_GetPathName(subject.get(), norvane::Out(subjectDir), norvane::Out(subjectBase));
   bool same = strcmp(objectDir.get(), subjectDir.get()) == 0 ||
               File_IsSameFile(Empty(objectDir.get()) ? "/" : objectDir.get(),
                               Empty(subjectDir.get()) ? "/" : subjectDir.get());
   *path = Util_SafeStrdup(same ? objectBase.get() : object.get());
   return DISKLIBERR_SUCCESS;
}

bool DiskLib_IsDescriptorFile(const char *path)
{
   static const char fn[] = "DiskLib_IsDescriptorFile";
   if (path == nullptr) {
      return false;
   }
   char *full = File_FullPath(path);
   DiskLibOpenParams p = {};
   p.path = full != nullptr ? full : path;
   p.openFlags = DISKLIB_OPEN_LINKONLY | DISKLIB_OPEN_NOIO;
   DiskChain *chain = nullptr;
   DiskLibError err = DiskChainOpen(&p, 0, &chain);
   if (chain != nullptr) {
      DiskChainClose(chain);
   }
   if (DISKLIB_FAILED(err)) {
      DISKLIB_MISCLOG(DISKLIB_LOG_VERBOSE, "%s: Failed to open '%s': %s\n", fn, p.path,
                      DiskLib_Err2String(err));
   }
   free(full);
   return DISKLIB_SUCCEEDED(err);
}

DiskLibError DiskLibFilesExist(uint32_t count, const char *const *paths)
{
   for (uint32_t i = 0; i < count; i++) {
      if (paths[i] != nullptr && File_Exists(paths[i])) {
         DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: File '%s' already exists.\n", "DiskLibFilesExist",
                         paths[i]);
         return DISKLIBERR_FILEEXISTS;
      }
   }
   return DISKLIBERR_SUCCESS;
}

bool DiskLibIsCreateTypeSupportedOnObjType(DiskLibCreateType type, uint32_t objType)
{
   if (type < 1 || type > 28) {
      DISKLIB_MISCLOG(DISKLIB_LOG_INFO, "%s: Invalid create type (%d)\n",
                      "DiskLibIsCreateTypeSupportedOnObjType", (int)type);
      return false;
   }
   if (objType == 0 || !ObjLib_IsValidBackend(objType)) {
      return false;
   }
   if (type == DISKLIB_CREATETYPE_KOVAS_SPARSE) {
      return objType == 3;
   }
   switch (objType) {
   case 1:
      return true;
   case 2:
   case 3:
      if (DiskLib_CreateTypeIsLegacy(type) || DiskLib_CreateTypeIsRawDevice(type)) {
         return false;
      }
      return DiskLib_CreateTypeIsDunfsNative(type);
   case 6:
      return type == DISKLIB_CREATETYPE_DUNFS;
   default:
      Panic_Fatal("NOT_REACHED %s:%d\n", "lib/disklib/handle/diskLibMisc", __LINE__);
   }
}

DiskLibError DiskLibGetDefaultObjType(const char *path, DiskLibCreateType type,
                                      uint32_t *objectType)
{
   static const char fn[] = "DiskLibGetDefaultObjType";
   if (type < 1 || type > 28) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Invalid create type (%d)\n", fn, (int)type);
      return DISKLIBERR_INVAL;
   }
   if (objectType == nullptr) {
      return DISKLIBERR_INVAL;
   }
   if (Empty(path)) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Cannot get type for empty path name.\n", fn);
      return DISKLIBERR_INVAL;
   }
   if (DiskLib_CreateTypeIsRawDevice(type)) {
      *objectType = 1;
   } else if (type == DISKLIB_CREATETYPE_KOVAS_SPARSE) {
      *objectType = 3;
      return DISKLIBERR_SUCCESS;
   } else {
      char *full = File_FullPath(path);
      if (full == nullptr) {
         DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to get full path for '%s'.\n", fn, path);
         return DISKLIBERR_INVAL;
      }
      char *dir = File_DirectoryOf(full);
      free(full);
      if (dir == nullptr) {
         DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to get the base path for '%s'.\n", fn,
                         path);
         return DISKLIBERR_INVAL;
      }
      uint32_t t = 0;
      ObjLibError oerr = ObjLib_IsFileBacked(dir, &t);
      free(dir);
      if (oerr != OBJLIB_SUCCESS) {
         DiskLibError err = DiskLib_MakeErrorFromObjLib(oerr);
         DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to get the default object type: %s\n",
                         fn, DiskLib_Err2String(err));
         return err;
      }
      *objectType = t;
   }
   if (!DiskLibIsCreateTypeSupportedOnObjType(type, *objectType)) {
      const char *backend = ObjLib_GetBackendName(*objectType);
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: %s is not supported on %s.\n", fn,
                      DiskLib_CreateTypeNameChecked(type), backend != nullptr ? backend : "?");
      return DISKLIBERR_NOTSUPPORTED;
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_PluginLoadFromHandle(void *libraryHandle)
{
   return DiskLibPluginRegisterHandle(libraryHandle, "(Norvane internal)");
}

char *DiskLib_ListTransportModes(void)
{
   return DiskLibPluginTransportModes();
}

DiskLibError DiskLib_GetNASPEXILSupportStatus(const char *path, bool *supported,
                                              bool *extended)
{
   static const char fn[] = "DiskLib_GetNASPEXILSupportStatus";
   DISKLIB_MISCLOG(DISKLIB_LOG_DEBUG1, "%s: Getting PEXIL support status for %s\n", fn,
                   path != nullptr ? path : "NULL");
   uint8_t bits = 0;
   DiskLibError err = DiskLibNasPluginGetPexilSupportStatus(path, &bits);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_MISCLOG(DISKLIB_LOG_TRIVIA, "%s: Failed to get support status: %s\n", fn,
                      DiskLib_Err2String(err));
      return err;
   }
   if (supported != nullptr) {
      *supported = (bits & (DISKLIB_NAS_SUPPORTS_CLONE | DISKLIB_NAS_SUPPORTS_RESERVE_SPACE)) != 0;
   }
   if (extended != nullptr) {
      *extended = (bits & DISKLIB_NAS_SUPPORTS_CLONE) != 0;
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_RefreshDescriptors(DiskHandle h, KeySafeUserRing *keyRing)
{
   if (h == nullptr) {
      return DISKLIBERR_INVAL;
   }
   for (DiskChainNode *n = h->chain->links; n != nullptr; n = n->next) {
      DiskLibError err = DiskLinkRefreshDescriptor(n->link, keyRing);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

void DiskLibStringFree(DiskLibString *record)
{
   if (record == nullptr) {
      return;
   }
   if (record->ownsText) {
      free(record->text);
   }
   free(record);
}

DiskLibError DiskLib_CopyObjExtParams(const ObjLibExtParams *source, ObjLibExtParams **copy)
{
   ObjLibError oerr = ObjLib_CopyExtParams(source, copy);
   if (oerr != OBJLIB_SUCCESS) {
      DiskLibError err = DiskLib_MakeErrorFromObjLib(oerr);
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to copy object params: %s\n",
                      "DiskLib_CopyObjExtParams", DiskLib_Err2String(err));
      return err;
   }
   return DISKLIBERR_SUCCESS;
}

void DiskLib_FreeObjExtParams(ObjLibExtParams **params)
{
   if (params != nullptr && *params != nullptr) {
      ObjLib_FreeExtParams(params);
   }
}

DiskLibError DiskLib_GetUniqueID(const char *path, char **id)
{
   if (id != nullptr) {
      *id = nullptr;
   }
   DiskLibError err = DISKLIBERR_NOTSUPPORTED;
   DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to get disk unique ID for '%s': %s\n",
                   "DiskLib_GetUniqueID", path != nullptr ? path : "NULL",
                   DiskLib_Err2String(err));
   return err;
}

DiskLibError DiskLib_QueryFalse(DiskHandle, bool *flag)
{
   *flag = false;
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_NoOpSuccess(void)
{
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLibDescriptorLockFailedHook(void)
{
   return DISKLIBERR_SUCCESS;
}

bool DiskLibDigestTypeHook(void)
{
   return false;
}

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

/* Converting a disk's allocation reads the chain's information, so it sits
 * with the other queries of an open disk rather than with the link's walk
 * over its extents (diskLibAllocChunks.h declares it). */
DiskLibError DiskLib_ConvertAllocationType(DiskHandle h, uint32_t newType,
                                           DiskLibProgressFunc, void *)
{
   static const char fn[] = "DiskLib_ConvertAllocationType";
   if (h == nullptr || h->chain == nullptr) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: Invalid handle.\n", fn);
      return DISKLIBERR_INVAL;
   }
   if (newType != DISKLIB_ALLOC_EAGER_ZEROED && newType != DISKLIB_ALLOC_ZERO_PRE_ALLOCATE) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: Conversion only allowed to eager-zeroed thick.\n", fn);
      return DISKLIBERR_INVAL;
   }
   ChainInfo *chain = nullptr;
   DiskLibError err = DiskChainGetInfo(h->chain, &chain);
   if (DISKLIB_FAILED(err)) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to get chain info: %s\n", fn,
              DiskLib_Err2String(err));
      return err;
   }
   if (chain->numLinks != 1) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: expecting 1 link; got %d\n", fn, (int)chain->numLinks);
      DiskChainFreeInfo(chain);
      return DISKLIBERR_INVAL;
   }
   const LinkInfo *link = chain->links[0];
   if (link->extentCount != 1) {
      MISCLOG(DISKLIB_LOG_ERROR, "%s: expecting 1 extent; got %d\n", fn,
              (int)link->extentCount);
      DiskChainFreeInfo(chain);
      return DISKLIBERR_INVAL;
   }
   uint32_t current = DiskLibAllocTypeFromExtentAlloc(DiskLibExtentAllocation(link, 0));
   DiskChainFreeInfo(chain);
   if (current == newType) {
      MISCLOG(DISKLIB_LOG_VERBOSE, "%s: Disk is already of the requested alloc type (%u)\n", fn,
              newType);
      return DISKLIBERR_SUCCESS;
   }
   /* The extent operations table has no conversion slot: no format here
    * converts itself. */
   MISCLOG(DISKLIB_LOG_ERROR, "%s: Failed to convert disk to alloc type %u: %s\n", fn, newType,
           DiskLib_Err2String(DISKLIBERR_UNSUPPORTEDFEATURE));
   return DISKLIBERR_UNSUPPORTEDFEATURE;
}

}  // extern "C"
