// The sidecar registry: one record per filter key with its file's path and
// open handle.  Once a call has created a file, any later failure of that
// call removes it again, so no half-made sidecar stays behind.
#include "disklib/sidecars/sidecar.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "disklib/diskLibInt.h"
#include "file/file.h"
#include "core/hashTable.h"
#include "core/safeAlloc.h"
#include "objdesc/objDescLib.h"

#define SIDECARLOG(level, fn, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "%s: " fmt "\n", fn, ##__VA_ARGS__)

struct SidecarContext {
   HashTable *table;
};

namespace {

const uint32_t kSidecarObjClass = 8;
const ObjLibError kInvalid = OBJLIB_CLASS_INVALID;
const ObjLibError kUnsupported = OBJLIB_CLASS_UNSUPPORTED;

const char *OrNull(const char *text)
{
   return text != nullptr ? text : "NULL";
}

SidecarInfo *Find(SidecarContext *context, const char *key)
{
   void *value = nullptr;
   if (context == nullptr || key == nullptr || !HashTable_Lookup(context->table, key, &value)) {
      return nullptr;
   }
   return static_cast<SidecarInfo *>(value);
}

SidecarInfo *FindOrLog(SidecarContext *context, const char *key, const char *fn)
{
   SidecarInfo *record = Find(context, key);
   if (record == nullptr) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "There is no sidecar configured for key %s.", OrNull(key));
   }
   return record;
}

bool IsStaleDescriptor(const char *path)
{
   return ObjDescLib_IsDescriptor(path) && ObjDescLib_CheckObject(path) != OBJLIB_SUCCESS;
}

ObjLibError OpenFile(const char *path, uint32_t flags, KeySafeUserRing *ring,
                     ObjLibHandle *handle)
{
   static const char fn[] = "SidecarOpenInt";
   ObjLibError err;
   if (ObjDescLib_IsDescriptor(path)) {
      err = ObjDescLib_OpenEx(path, flags, ring, handle);
      if (err != OBJLIB_SUCCESS) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn,
                    "Failed to open sidecar descriptor '%s' with flags %x, %s (%lx).", path,
                    flags, ObjLib_Err2String(err), (unsigned long)err);
      }
      return err;
   }
   ObjLibObjParams p = {};
   p.path = path;
   p.openFlags = flags;
   p.openAction = FILEIO_ACTION_OPEN_EXISTING;
   p.keyRing = ring;
   p.objClass = kSidecarObjClass;
   err = ObjLib_Open(&p, handle);
   if (err != OBJLIB_SUCCESS) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to open sidecar file '%s' with flags %x, %s (%lx).",
                 path, flags, ObjLib_Err2String(err), (unsigned long)err);
   }
   return err;
}

/* Creates the file; an object descriptor already there whose object still
 * exists is used as if just made. */
ObjLibError CreateFile(const char *path, uint64_t size, uint32_t action, KeySafeUserRing *ring)
{
   static const char fn[] = "SidecarCreateInt";
   if (!ObjDescLib_IsDescriptor(path)) {
      ObjLibExtParams *params = nullptr;
      ObjLibError err = ObjLib_CreateExtParams(nullptr, OBJLIB_TYPE_FILE, kSidecarObjClass, 3,
                                               nullptr, nullptr, &params);
      if (err != OBJLIB_SUCCESS) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to get params for '%s', %s (%lx).", path,
                    ObjLib_Err2String(err), (unsigned long)err);
         return err;
      }
      params->keyRing = ring;
      ObjLibCreateParams create = {};
      create.path = const_cast<char *>(path);
      create.openAction = FILEIO_ACTION_OPEN_OR_CREATE;
      create.access = FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE;
      create.permissions = 0600;
      create.extParams = params;
      err = ObjLib_Create(&create);
      ObjLib_FreeExtParams(&params);
      if (err != OBJLIB_SUCCESS) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to create sidecar file '%s', '%s' (%lx).",
                    path, ObjLib_Err2String(err), (unsigned long)err);
      }
      return err;
   }
   uint32_t allocType = action == SIDECAR_CREATE_EAGER_ZERO ? 2 : 3;
   SIDECARLOG(DISKLIB_LOG_DEBUG1, fn, "Creating '%s' allocType %d size %lu.", path,
              (int)allocType, (unsigned long)size);
   ObjLibError err = ObjDescLib_CreateEx(path, nullptr, kSidecarObjClass, allocType, size, ring);
   bool exists = OBJLIB_ERROR_CLASS(err) == OBJLIB_CLASS_FILEIO &&
                 OBJLIB_ERROR_SUB(err) == FILEIO_EXISTS;
   if (exists) {
      SIDECARLOG(DISKLIB_LOG_WARNING, fn, "Sidecar file '%s' already exist.", path);
      if (!IsStaleDescriptor(path)) {
         return OBJLIB_SUCCESS;
      }
      ObjDescLib_Unlink(path, true);
      err = ObjDescLib_CreateEx(path, nullptr, kSidecarObjClass, allocType, size, ring);
      if (err != OBJLIB_SUCCESS) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn,
                    "Failed to create object backed sidecar descriptor '%s' (%lu bytes) : %s "
                    "(%lx).",
                    path, (unsigned long)size, ObjLib_Err2String(err), (unsigned long)err);
      }
   }
   return err;
}

}  // namespace

extern "C" {

void SidecarFreeSidecarInfo(void *value)
{
   SidecarInfo *record = static_cast<SidecarInfo *>(value);
   if (record == nullptr) {
      return;
   }
   if (record->handle != 0) {
      ObjLib_Close(&record->handle);
   }
   SIDECARLOG(DISKLIB_LOG_DEBUG1, "SidecarFreeSidecarInfo", "Freeing KEY = '%s' sidecar Path = '%s'",
              OrNull(record->key), OrNull(record->path));
   free(record->key);
   free(record->path);
   free(record);
}

SidecarContext *Sidecar_CreateContext(void)
{
   SidecarContext *context = static_cast<SidecarContext *>(Util_SafeCalloc(1, sizeof *context));
   context->table = HashTable_Alloc(32, HASHTABLE_KEY_CASELESS, SidecarFreeSidecarInfo);
   return context;
}

void Sidecar_DestroyContext(SidecarContext *context)
{
   if (context == nullptr) {
      return;
   }
   HashTable_Free(context->table);
   free(context);
}

ObjLibError SidecarAddInt(SidecarContext *context, const char *key, const char *path,
                          ObjLibHandle handle)
{
   if (context == nullptr || key == nullptr || path == nullptr) {
      return kInvalid;
   }
   SidecarInfo *record = static_cast<SidecarInfo *>(Util_SafeCalloc(1, sizeof *record));
   record->key = Util_SafeStrdup(key);
   record->path = Util_SafeStrdup(path);
   record->handle = handle;
   /* The record's own key text is the table's key. */
   if (!HashTable_Insert(context->table, record->key, record)) {
      SIDECARLOG(DISKLIB_LOG_ERROR, "SidecarAddInt", "Duplicate filter names detected, '%s'.", key);
      record->handle = 0;
      SidecarFreeSidecarInfo(record);
      return kInvalid;
   }
   return OBJLIB_SUCCESS;
}

ObjLibError Sidecar_Add(SidecarContext *context, const char *key, const char *path)
{
   return SidecarAddInt(context, key, path, 0);
}

bool Sidecar_Exists(SidecarContext *context, const char *key, char **path,
                    ObjLibHandle *handle)
{
   SidecarInfo *record = Find(context, key);
   if (record == nullptr) {
      return false;
   }
   SIDECARLOG(DISKLIB_LOG_DEBUG1, "Sidecar_Exists", "Found sidecar '%s' corresponding to filter '%s'",
              record->path, key);
   if (path != nullptr) {
      *path = Util_SafeStrdup(record->path);
   }
   if (handle != nullptr) {
      *handle = record->handle;
   }
   return true;
}

void Sidecar_GetAll(SidecarContext *context, SidecarInfo ***records, uint32_t *count)
{
   *records = nullptr;
   *count = 0;
   if (context == nullptr) {
      return;
   }
   void **values = nullptr;
   uint64_t n = 0;
   HashTable_ToArray(context->table, &values, &n);
   *records = reinterpret_cast<SidecarInfo **>(values);
   *count = (uint32_t)n;
}

bool Sidecar_HasEntries(const SidecarContext *context)
{
   return context != nullptr && HashTable_GetNumElements(context->table) > 0;
}

ObjLibError Sidecar_Open(SidecarContext *context, const char *key, const char *path,
                         uint64_t size, uint32_t openFlags, uint32_t openAction,
                         KeySafeUserRing *userRing, ObjLibHandle *handle)
{
   static const char fn[] = "Sidecar_Open";
   SIDECARLOG(DISKLIB_LOG_DEBUG1, fn, "'%s' sidecarKey '%s' openFlags %u openAction %d size %lu.",
              OrNull(path), OrNull(key), openFlags, (int)openAction, (unsigned long)size);
   if (openAction > SIDECAR_CREATE_EAGER_ZERO || path == nullptr || handle == nullptr) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to open sidecar '%s', invalid sidecar open action %d.",
                 OrNull(path), (int)openAction);
      return kInvalid;
   }
   bool created = false;
   bool create = openAction == SIDECAR_CREATE_NEW || openAction == SIDECAR_CREATE_EAGER_ZERO;
   ObjLibHandle h = 0;
   ObjLibError first = OBJLIB_SUCCESS;
   for (;;) {
      if (create) {
         ObjLibError err = CreateFile(path, size, openAction, userRing);
         if (err != OBJLIB_SUCCESS) {
            return err;
         }
         if (openAction == SIDECAR_CREATE_EAGER_ZERO && size != 0 &&
             !ObjDescLib_IsDescriptor(path)) {
            first = kUnsupported;
            SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to open newly created sidecar '%s', '%s' (%lx).",
                       path, ObjLib_Err2String(first), (unsigned long)first);
            break;
         }
         created = true;
         create = false;
      }
      ObjLibError err = OpenFile(path, openFlags | 0x10u, userRing, &h);
      if (err == OBJLIB_SUCCESS) {
         break;
      }
      if (created) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to open newly created sidecar '%s', '%s' (%lx).",
                    path, ObjLib_Err2String(err), (unsigned long)err);
         first = err;
         break;
      }
      if (openAction != SIDECAR_OPEN_ALWAYS) {
         return err;
      }
      if (!File_Exists(path)) {
         create = true;
      } else if (IsStaleDescriptor(path)) {
         ObjDescLib_Unlink(path, true);
         create = true;
      } else {
         return err;
      }
   }
   if (first == OBJLIB_SUCCESS && openAction == SIDECAR_CREATE_NEW && size != 0 &&
       !ObjDescLib_IsDescriptor(path)) {
      ObjLibError err = ObjLib_Truncate(h, size, nullptr);
      if (err != OBJLIB_SUCCESS) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to truncate the sidecar file '%s': %s (%lx).", path,
                    ObjLib_Err2String(err), (unsigned long)err);
         if (!created) {
            ObjLib_Close(&h);
            return err;
         }
         first = err;
      }
   }
   if (first == OBJLIB_SUCCESS && context != nullptr && key != nullptr) {
      SidecarInfo *record = Find(context, key);
      if (record != nullptr) {
         record->handle = h;
      } else {
         ObjLibError err = SidecarAddInt(context, key, path, h);
         if (err != OBJLIB_SUCCESS) {
            SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to add new sidecar '%s' with path '%s', %s ((%lx).",
                       key, path, ObjLib_Err2String(err), (unsigned long)err);
            if (!created) {
               ObjLib_Close(&h);
               return err;
            }
            first = err;
         }
      }
   }
   if (first != OBJLIB_SUCCESS) {
      /* The file this call made goes again. */
      if (h != 0) {
         ObjLib_Close(&h);
      }
      ObjLibError err = SidecarDeleteFile(path);
      if (err != OBJLIB_SUCCESS) {
         SIDECARLOG(DISKLIB_LOG_WARNING, fn, "Failed to delete sidecar file '%s', %s (%lx).", path,
                    ObjLib_Err2String(err), (unsigned long)err);
      }
      return first;
   }
   *handle = h;
   return OBJLIB_SUCCESS;
}

ObjLibError Sidecar_Close(SidecarContext *context, const char *key, ObjLibHandle *handle)
{
   static const char fn[] = "Sidecar_Close";
   if (handle == nullptr || *handle == 0) {
      return kInvalid;
   }
   SidecarInfo *record = nullptr;
   if (context != nullptr) {
      record = FindOrLog(context, key, fn);
      if (record == nullptr) {
         return kInvalid;
      }
      if (record->handle != *handle) {
         SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Invalid object handle for key %s.", OrNull(key));
         return kInvalid;
      }
   }
   ObjLibError err = ObjLib_Close(handle);
   if (err != OBJLIB_SUCCESS) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to close sidecar object handle for key '%s', %s (%lx).",
                 OrNull(key), ObjLib_Err2String(err), (unsigned long)err);
      return err;
   }
   if (record != nullptr) {
      record->handle = 0;
   }
   return OBJLIB_SUCCESS;
}

ObjLibError SidecarDeleteFile(const char *path)
{
   if (ObjDescLib_IsDescriptor(path)) {
      ObjLibError err = ObjDescLib_UnlinkObject(path, true, nullptr);
      if (OBJLIB_ERROR_CLASS(err) == OBJLIB_CLASS_FILEIO &&
          OBJLIB_ERROR_SUB(err) == FILEIO_NOTFOUND) {
         return OBJLIB_SUCCESS;
      }
      return err;
   }
   if (unlink(path) != 0 && errno != ENOENT) {
      return OBJLIB_MAKE_ERROR(OBJLIB_CLASS_ERRNO, errno);
   }
   return OBJLIB_SUCCESS;
}

ObjLibError Sidecar_DeleteByInfo(SidecarInfo *record)
{
   static const char fn[] = "Sidecar_DeleteByInfo";
   if (record->handle != 0) {
      SIDECARLOG(DISKLIB_LOG_WARNING, fn,
                 "Sidecar file '%s' is currently open, closing it before deleting it.",
                 record->path);
      ObjLib_Close(&record->handle);
      record->handle = 0;
   }
   ObjLibError err = SidecarDeleteFile(record->path);
   if (err != OBJLIB_SUCCESS) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to delete the sidecar file '%s', '%s' (%lx).",
                 record->path, ObjLib_Err2String(err), (unsigned long)err);
   }
   return err;
}

ObjLibError Sidecar_Delete(SidecarContext *context, const char *key, bool *deleted)
{
   if (deleted != nullptr) {
      *deleted = false;
   }
   SidecarInfo *record = FindOrLog(context, key, "Sidecar_Delete");
   if (record == nullptr) {
      return kInvalid;
   }
   ObjLibError err = Sidecar_DeleteByInfo(record);
   if (err == OBJLIB_SUCCESS) {
      HashTable_Delete(context->table, key);
      if (deleted != nullptr) {
         *deleted = true;
      }
   }
   return err;
}

ObjLibError Sidecar_DeleteAll(SidecarContext *context, bool *allDeleted)
{
   if (allDeleted != nullptr) {
      *allDeleted = false;
   }
   SidecarInfo **records = nullptr;
   uint32_t count = 0;
   Sidecar_GetAll(context, &records, &count);
   if (count == 0) {
      SIDECARLOG(DISKLIB_LOG_DEBUG1, "Sidecar_DeleteAll", "There is no sidecar configured.");
      free(records);
      return OBJLIB_SUCCESS;
   }
   ObjLibError err = OBJLIB_SUCCESS;
   uint32_t done = 0;
   for (; done < count; done++) {
      err = Sidecar_DeleteByInfo(records[done]);
      if (err != OBJLIB_SUCCESS) {
         break;
      }
      /* The record's key is the table's key: delete by a copy. */
      char *key = Util_SafeStrdup(records[done]->key);
      HashTable_Delete(context->table, key);
      free(key);
   }
   free(records);
   if (allDeleted != nullptr) {
      *allDeleted = err == OBJLIB_SUCCESS;
   }
   return err;
}

ObjLibError Sidecar_GetSize(SidecarContext *context, const char *key, uint64_t *size)
{
   static const char fn[] = "Sidecar_GetSize";
   SidecarInfo *record = FindOrLog(context, key, fn);
   if (record == nullptr) {
      return kInvalid;
   }
   if (record->handle == 0) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to get size of the sidecar file '%s', it's not opened.",
                 record->path);
      return kInvalid;
   }
   ObjLibError err = ObjLib_GetSize(record->handle, size);
   if (err != OBJLIB_SUCCESS) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to get size of the sidecar file '%s': %s (%lx).",
                 record->path, ObjLib_Err2String(err), (unsigned long)err);
   }
   return err;
}

ObjLibError Sidecar_Truncate(SidecarContext *context, const char *key, uint64_t size)
{
   static const char fn[] = "Sidecar_Truncate";
   SidecarInfo *record = FindOrLog(context, key, fn);
   if (record == nullptr) {
      return kInvalid;
   }
   if (record->handle == 0) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to truncate the sidecar file '%s', it's not opened.",
                 record->path);
      return kInvalid;
   }
   ObjLibError err = ObjLib_Truncate(record->handle, size, nullptr);
   if (err != OBJLIB_SUCCESS) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to truncate the sidecar file '%s': %s (%lx).",
                 record->path, ObjLib_Err2String(err), (unsigned long)err);
   }
   return err;
}

ObjLibError Sidecar_UpdatePath(SidecarContext *context, const char *key, const char *path)
{
   SidecarInfo *record = Find(context, key);
   if (record == nullptr || path == nullptr) {
      return kInvalid;
   }
   free(record->path);
   record->path = Util_SafeStrdup(path);
   return OBJLIB_SUCCESS;
}

ObjLibError Sidecar_ChangeHandle(SidecarContext *context, const char *key,
                                 ObjLibHandle handle)
{
   if (handle == 0) {
      return kInvalid;
   }
   SidecarInfo *record = Find(context, key);
   if (record == nullptr) {
      return kInvalid;
   }
   record->handle = handle;
   return OBJLIB_SUCCESS;
}

ObjLibError Sidecar_SetOpenFlags(SidecarContext *context, const char *key, uint32_t openFlags,
                                 bool extra)
{
   static const char fn[] = "Sidecar_SetOpenFlags";
   SidecarInfo *record = Find(context, key);
   if (record == nullptr) {
      return kInvalid;
   }
   if (record->handle == 0) {
      SIDECARLOG(DISKLIB_LOG_WARNING, fn, "Sidecar %s is not opened, skipping setting the open flags.",
                 key);
      return OBJLIB_SUCCESS;
   }
   ObjLibError err = ObjLib_SetOpenFlags(record->handle, openFlags, extra);
   if (err != OBJLIB_SUCCESS) {
      SIDECARLOG(DISKLIB_LOG_ERROR, fn, "Failed to set open flags for sidecar '%s', %s.", key,
                 ObjLib_Err2String(err));
   }
   return err;
}

ObjLibError Sidecar_UpdateVmId(const char *path, const char *objectId)
{
   static const char fn[] = "Sidecar_UpdateVmId";
   if (path == nullptr || objectId == nullptr || !ObjLib_IsXVolPath(objectId) ||
       !ObjDescLib_IsDescriptor(path)) {
      return OBJLIB_SUCCESS;
   }
   char *sidecarId = nullptr;
   ObjLibError err = ObjDescLib_ReadDescriptor(path, &sidecarId);
   if (err != OBJLIB_SUCCESS) {
      SIDECARLOG(DISKLIB_LOG_WARNING, fn, "Failed to get object Id for sidecar path: %s err: %s", path,
                 ObjLib_Err2String(err));
      return OBJLIB_SUCCESS;
   }
   err = ObjLib_UpdateVmId(objectId, sidecarId);
   if (err != OBJLIB_SUCCESS) {
      SIDECARLOG(DISKLIB_LOG_WARNING, fn, "Failed to update NRV_VmID for sidecar object: %s err: %s",
                 sidecarId, ObjLib_Err2String(err));
   }
   free(sidecarId);
   return OBJLIB_SUCCESS;
}

}  // extern "C"
