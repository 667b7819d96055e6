/*
 * Extended parameters, object creation, deletion and existence, and the
 * size queries by path.  By-path entries dispatch to the back end that
 * claims the path (the file back end for a plain path); a scheme whose
 * back end is not loaded answers "Invalid object backend".
 */
#include <stdlib.h>
#include <string.h>

#include "file/file.h"
#include "file/fileIO.h"
#include "core/safeAlloc.h"
#include "objlib/objlibInt.h"

namespace {

// This is 2 to the power 41 bytes. Both size queries fall back to it when the back end has no slot
// of its own to answer with: ObjLib_SupportsSize compares against it, ObjLib_GetMaxSizeInfo
// reports it.
const uint64_t kTwoTiB = 2199023255552ull;
const uint64_t kDefaultMaxAddressable = 0x1fc07b00000ull;
// 0x3e shifted left by 40 bits, which is 62 TiB. It bounds only the addressable figure of
// ObjLib_GetMaxSizeInfo; the maximum size is passed on unclamped.
const uint64_t kMaxAddressableCap = 0x3e0000000000ull;

// Serves the verbose line in ObjLib_Create. An unknown value is merely printed as "Invalid" there,
// it does not stop the creation.
const char *AllocTypeName(uint32_t allocType)
{
   switch (allocType) {
   case OBJLIB_ALLOC_THICK:
      return "Thick";
   case OBJLIB_ALLOC_EAGER_ZERO:
      return "Eager Zeroed Thick";
   case OBJLIB_ALLOC_ZEROED:
      return "Zeroed thick";
   case OBJLIB_ALLOC_THIN:
      return "Thin";
   default:
      return "Invalid";
   }
}

char *DupOrNull(const char *s)
{
   return s != nullptr ? Util_SafeStrdup(s) : nullptr;
}

}  // namespace

extern "C" {

// The return value tells whether the question could be asked, the answer itself is in *capable. A
// class that the back end lacks therefore gives OBJLIB_SUCCESS with *capable false, and callers
// must test the flag, not the result.
ObjLibError ObjLib_IsClassCapable(const char *objectId, DDB *keys, uint32_t objClass,
                                  uint32_t objType, bool *capable)
{
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (capable == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   *capable = false;
   if (ObjLib_IsClassSupportedByBackend(objClass, objType)) {
      *capable = true;
      return OBJLIB_SUCCESS;
   }
   const ObjLibBackendOps *ops = nullptr;
   // Only the digest class gets a second chance: a back end that does not list it for the whole
   // type may still support it for this one object. Any other class, or a back end without the
   // slot, ends here with the answer "not capable".
   if (objClass != OBJLIB_OBJCLASS_DIGEST || ObjLibOpsOf(objType, &ops) != OBJLIB_SUCCESS ||
       ops->isCapabilitySupportedByObjID == nullptr) {
      return OBJLIB_SUCCESS;
   }
   // The probe lives on the stack and only borrows the caller's keys, so it must not go through
   // ObjLib_FreeExtParams, which would destroy them.
   ObjLibExtParams probe = {};
   probe.backendKeys = keys;
   return ops->isCapabilitySupportedByObjID(objectId, &probe, "objectClassDigestCapable",
                                            capable);
}

// Builds a record in two stages: the generic fields are filled here, then the back end's
// createExtParams adds its own from the caller's keys. *out is set to null before the checks and
// receives the record only when both stages succeed; the caller then releases it with
// ObjLib_FreeExtParams.
ObjLibError ObjLib_CreateExtParams(const char *objectId, uint32_t objType, uint32_t objClass,
                                   uint32_t allocType, const char *policy, DDB *keys,
                                   ObjLibExtParams **out)
{
   static const char fn[] = "ObjLib_CreateExtParams";
   if (!ObjLibIsRunning()) {
      if (out != nullptr) {
         *out = nullptr;
      }
      return OBJLIB_CLASS_UNINIT;
   }
   if (out == nullptr) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Invalid parameters.\n", fn);
      return OBJLIB_CLASS_INVALID;
   }
   *out = nullptr;
   if (!ObjLib_IsValidBackend(objType)) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Invalid object type.\n", fn);
      return OBJLIB_CLASS_INVALID;
   }
   bool capable = false;
   // The result can be ignored because capable starts out false: a query that fails before
   // reaching the back end looks the same as a class that is not supported, and both are refused
   // below.
   ObjLib_IsClassCapable(objectId, keys, objClass, objType, &capable);
   if (!capable) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Invalid object class.\n", fn);
      return OBJLIB_CLASS_INVALID;
   }
   ObjLibExtParams *p = static_cast<ObjLibExtParams *>(Util_SafeCalloc(1, sizeof *p));
   // The type has to be in place before anything can fail, since ObjLib_FreeExtParams uses it to
   // find the back end whose freeExtParams hook must run.
   p->objType = objType;
   p->objClass = objClass;
   p->allocType = allocType;
   // The zeroed allocation would leave 0 in these two fields, so the all-ones start value has to
   // be written explicitly, and before the back end's hook sees the record.
   p->value7a = UINT64_MAX;
   p->value7b = UINT64_MAX;
   p->objectId = DupOrNull(objectId);
   p->policy = DupOrNull(policy);
   // The record gets a key set of its own. The caller's keys are handed to the back end as a
   // separate argument and are not stored here, as freeing the record destroys whatever
   // backendKeys points to.
   p->backendKeys = DDB_Create();
   const ObjLibBackendOps *ops = nullptr;
   if (ObjLibOpsOf(objType, &ops) == OBJLIB_SUCCESS && ops->createExtParams != nullptr) {
      ObjLibError err = ops->createExtParams(objectId, keys, p);
      if (err != OBJLIB_SUCCESS) {
         OBJLIB_LOG("OBJLIB-LIB: %s : Failed to set params in the backend : %s %lu\n", fn,
                    ObjLib_Err2String(err), (unsigned long)err);
         ObjLib_FreeExtParams(&p);
         return err;
      }
   }
   *out = p;
   return OBJLIB_SUCCESS;
}

// Duplicates the strings and gives the copy an empty key set, so that source and copy can be freed
// independently of each other. Carrying the keys over is left to the back end's copyExtParams,
// which receives both records. On failure *copy is null.
ObjLibError ObjLib_CopyExtParams(const ObjLibExtParams *source, ObjLibExtParams **copy)
{
   if (!ObjLibIsRunning() || source == nullptr || copy == nullptr) {
      if (copy != nullptr) {
         *copy = nullptr;
      }
      return ObjLibIsRunning() ? OBJLIB_CLASS_INVALID : OBJLIB_CLASS_UNINIT;
   }
   ObjLibExtParams *p = static_cast<ObjLibExtParams *>(Util_SafeCalloc(1, sizeof *p));
   p->policy = DupOrNull(source->policy);
   p->string8 = DupOrNull(source->string8);
   p->string14 = DupOrNull(source->string14);
   p->objType = source->objType;
   p->objClass = source->objClass;
   p->allocType = source->allocType;
   p->isSparse = source->isSparse;
   p->value7a = source->value7a;
   p->value7b = source->value7b;
   p->value9a = source->value9a;
   p->value9b = source->value9b;
   p->flag12a = source->flag12a;
   p->flag12b = source->flag12b;
   p->value13 = source->value13;
   p->backendKeys = DDB_Create();
   const ObjLibBackendOps *ops = nullptr;
   if (ObjLib_IsValidBackend(source->objType) &&
       ObjLibOpsOf(source->objType, &ops) == OBJLIB_SUCCESS && ops->copyExtParams != nullptr) {
      ObjLibError err = ops->copyExtParams(source, p);
      if (err != OBJLIB_SUCCESS) {
         OBJLIB_LOG("OBJLIB-LIB: %s : Failed to copy obj params : %s (%lu)\n",
                    "ObjLib_CopyExtParams", ObjLib_Err2String(err), (unsigned long)err);
         ObjLib_FreeExtParams(&p);
         *copy = nullptr;
         return err;
      }
   }
   *copy = p;
   return OBJLIB_SUCCESS;
}

// Accepts a null pointer or a pointer to null, and clears the caller's pointer after the release,
// so a second call does nothing. The key ring is not released: the record only borrows it.
void ObjLib_FreeExtParams(ObjLibExtParams **params)
{
   if (!ObjLibIsRunning() || params == nullptr || *params == nullptr) {
      return;
   }
   ObjLibExtParams *p = *params;
   const ObjLibBackendOps *ops = nullptr;
   if (ObjLib_IsValidBackend(p->objType) && ObjLibOpsOf(p->objType, &ops) == OBJLIB_SUCCESS &&
       ops->freeExtParams != nullptr) {
      // The hook runs first, while the strings and keys of the record are still there for the back
      // end to read.
      ops->freeExtParams(p);
   }
   free(p->policy);
   free(p->string8);
   free(p->objectId);
   free(p->string14);
   DDB_Destroy(p->backendKeys);
   free(p);
   *params = nullptr;
}

// Refills a record that the caller owns. The type is derived from the path and overwrites the one
// in the record; backendKeys must be null or owned by the record, because the old set is destroyed
// before the back end fills a new one.
ObjLibError ObjLibGetExtParamsInt(const char *path, const char *name, ObjLibExtParams *params)
{
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (path == nullptr) {
      return OBJLIB_CLASS_INVALID_ID;
   }
   if (params == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   params->objType = ObjLibTypeOfPath(path);
   /* The record owns its keys: a refill replaces them. */
   DDB_Destroy(params->backendKeys);
   params->backendKeys = DDB_Create();
   const ObjLibBackendOps *ops = nullptr;
   ObjLibError err = ObjLibOpsOf(params->objType, &ops);
   if (err == OBJLIB_SUCCESS && ops->getExtParams != nullptr) {
      err = ops->getExtParams(path, name, params);
   }
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB: %s : Failed to get ext params : %s (%lu)\n",
                 "ObjLibGetExtParamsInt", ObjLib_Err2String(err), (unsigned long)err);
      // A failed query may have left a partial key set. It is dropped and the pointer cleared, so
      // that a later refill or ObjLib_FreeExtParams does not destroy it twice.
      DDB_Destroy(params->backendKeys);
      params->backendKeys = nullptr;
   }
   return err;
}

ObjLibError ObjLib_FillExtParams(const char *path, const char *name, ObjLibExtParams *params)
{
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (path == nullptr || params == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   return ObjLibGetExtParamsInt(path, name, params);
}

// Allocating counterpart of ObjLib_FillExtParams. *out is written only on success. A null path is
// not tested here but comes back from the inner call as OBJLIB_CLASS_INVALID_ID, after which the
// new record is freed.
ObjLibError ObjLib_GetExtParams(const char *path, const char *name, ObjLibExtParams **out)
{
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (out == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   ObjLibExtParams *p = static_cast<ObjLibExtParams *>(Util_SafeCalloc(1, sizeof *p));
   // Set before the query, so the class stays generic unless the back end's getExtParams
   // overwrites it.
   p->objClass = OBJLIB_OBJCLASS_GENERIC;
   ObjLibError err = ObjLibGetExtParamsInt(path, name, p);
   if (err != OBJLIB_SUCCESS) {
      ObjLib_FreeExtParams(&p);
      return err;
   }
   *out = p;
   return OBJLIB_SUCCESS;
}

ObjLibError ObjLib_Create(ObjLibCreateParams *params)
{
   static const char fn[] = "ObjLib_Create";
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (params == nullptr || params->extParams == nullptr || params->path == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   const ObjLibExtParams *ext = params->extParams;
   uint32_t type = ext->objType;
   if (!ObjLib_IsValidBackend(type)) {
      OBJLIB_LOG("OBJLIB-LIB: Invalid object type.\n");
      return OBJLIB_CLASS_INVALID;
   }
   bool capable = false;
   // The class is tested against the type named in the record, before a key ring can change that
   // type below.
   ObjLib_IsClassCapable(nullptr, ext->backendKeys, ext->objClass, type, &capable);
   if (!capable) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Invalid object class.\n", fn);
      return OBJLIB_CLASS_INVALID;
   }
   // A key ring turns a plain file into an encrypted one: a record that says OBJLIB_TYPE_FILE is
   // then created by the OBJLIB_TYPE_ENCFILE back end. Only the local variable changes, the record
   // keeps its type. Other types keep their own back end even with a ring.
   if (ext->keyRing != nullptr && type == OBJLIB_TYPE_FILE) {
      type = OBJLIB_TYPE_ENCFILE;
   }
   OBJLIB_VERBOSE("OBJLIB-LIB:  %s: Creating obj '%s': type=%s sz=%lu class=%s alloc='%s' "
                  "access=%d perm=%d.\n",
                  fn, params->path, ObjLibNameOf(type), (unsigned long)params->size,
                  ObjLib_GetObjClassName(ext->objClass), AllocTypeName(ext->allocType),
                  params->access, params->permissions);
   const ObjLibBackendOps *ops = nullptr;
   ObjLibError err = ObjLibOpsOf(type, &ops);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   return ops->create != nullptr ? ops->create(params) : OBJLIB_CLASS_UNSUPPORTED;
}

// Chains ObjLib_CreateExtParams, ObjLib_Create and ObjLib_Open. The directory of the path serves
// as object id for the parameters and as base path for the open. The caller keeps ownership of the
// key ring and the keys.
ObjLibError ObjLib_CreateAndOpen(const char *path, uint32_t openAction, uint32_t access,
                                 uint32_t permissions, uint32_t objClass, uint32_t allocType,
                                 const char *policy, KeySafeUserRing *keyRing, DDB *keys,
                                 char **createdPath, ObjLibHandle *handle)
{
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (path == nullptr || handle == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   char *dir = nullptr;
   File_GetPathName(path, &dir, nullptr);
   ObjLibExtParams *ext = nullptr;
   ObjLibError err =
      ObjLib_CreateExtParams(dir, keyRing != nullptr ? OBJLIB_TYPE_ENCFILE : OBJLIB_TYPE_FILE,
                             objClass, allocType, policy, keys, &ext);
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB: Could not create ext params for '%s': %s (%lx)\n", path,
                 ObjLib_Err2String(err), (unsigned long)err);
      free(dir);
      return err;
   }
   ext->keyRing = keyRing;
   ObjLibCreateParams cp = {};
   // A heap copy, because the string may be handed to the caller through createdPath at the end.
   cp.path = Util_SafeStrdup(path);
   cp.openAction = openAction;
   cp.access = access;
   cp.permissions = permissions;
   cp.extParams = ext;
   err = ObjLib_Create(&cp);
   // The parameters are needed only for the creation, so they go before its result is examined and
   // neither exit has to free them. cp.extParams dangles from here on; only cp.path may still be
   // used.
   ObjLib_FreeExtParams(&ext);
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB: Could not create object '%s': %s (%lx)\n", path,
                 ObjLib_Err2String(err), (unsigned long)err);
      free(cp.path);
      free(dir);
      return err;
   }
   ObjLibObjParams op = {};
   op.path = cp.path;
   /* The object was made just now by this call: a link or special file
    * swapped in for it since is refused, not followed. */
   op.openFlags = access | OBJ_OPEN_OWN_NAME;
   op.openAction = 0;
   op.basePath = dir;
   op.keyRing = keyRing;
   op.objClass = objClass;
   err = ObjLib_Open(&op, handle);
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB:  Failed to open object '%s' (%s): %s (%lx)\n", cp.path, path,
                 ObjLib_Err2String(err), (unsigned long)err);
      /* Only create-new proves that the object is this call's own. */
      if (openAction == FILEIO_ACTION_CREATE_NEW) {
         (void)ObjLib_Unlink(cp.path, 0, cp.path);
      }
   }
   // Reached after a failed open as well: a caller that passed createdPath then still receives the
   // string and has to free it. The earlier error returns leave *createdPath untouched.
   if (createdPath != nullptr) {
      *createdPath = cp.path;
   } else {
      free(cp.path);
   }
   free(dir);
   return err;
}

ObjLibError ObjLib_CreateSimple(const char *path, uint32_t openAction, uint32_t access,
                                uint32_t permissions, uint32_t objClass, uint32_t allocType,
                                KeySafeUserRing *keyRing, ObjLibHandle *handle)
{
   return ObjLib_CreateAndOpen(path, openAction, access, permissions, objClass, allocType,
                               nullptr, keyRing, nullptr, nullptr, handle);
}

ObjLibError ObjLib_Unlink(const char *path, uint32_t flags, const char *name)
{
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (path == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   const ObjLibBackendOps *ops = nullptr;
   ObjLibError err = ObjLibOpsOf(ObjLibTypeOfPath(path), &ops);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   return ops->unlink != nullptr ? ops->unlink(path, flags, name) : OBJLIB_CLASS_UNSUPPORTED;
}

// Every obstacle reads as "does not exist": library not running, null path, no loaded back end, or
// a back end without the slot. A false answer therefore does not prove that the name is free.
bool ObjLib_Exists(const char *path)
{
   if (!ObjLibIsRunning()) {
      OBJLIB_LOG("OBJLIB-LIB: %s : Objlib not initialized.\n", "ObjLib_Exists");
      return false;
   }
   const ObjLibBackendOps *ops = nullptr;
   if (path == nullptr || ObjLibOpsOf(ObjLibTypeOfPath(path), &ops) != OBJLIB_SUCCESS) {
      return false;
   }
   return ops->exists != nullptr && ops->exists(path);
}

ObjLibError ObjLib_SupportsSize(const char *path, uint64_t size)
{
   static const char fn[] = "ObjLib_SupportsSize";
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (path == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   // Index 0 means that no back end claims the path by its form. Only then is the backing type
   // looked up, and a failure of that lookup ends the query.
   uint32_t type = ObjLibClaimingIndex(path);
   if (type == 0) {
      ObjLibError err = ObjLib_GetBackingObjType(path, &type);
      if (err != OBJLIB_SUCCESS) {
         OBJLIB_LOG("OBJLIB-LIB: %s: failed to figure out the backend type from the path: %s, "
                    "Error: %s\n",
                    fn, path, ObjLib_Err2String(err));
         return err;
      }
   }
   const ObjLibBackendOps *ops = nullptr;
   ObjLibError err = ObjLibOpsOf(type, &ops);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   if (ops->supportsSize != nullptr) {
      return ops->supportsSize(path, size);
   }
   OBJLIB_LOG("OBJLIB-LIB: %s: Backend (%s) doesn't support SupportsSize API. Assuming 2TB as "
              "max supported.\n",
              fn, ObjLibNameOf(type));
   // The limit itself is included: 2199023255552 bytes are accepted, one byte more gives
   // OBJLIB_CLASS_UNSUPPORTED.
   return size <= kTwoTiB ? OBJLIB_SUCCESS : OBJLIB_CLASS_UNSUPPORTED;
}

// Either output may be null, but not both. The outputs are written only after everything has
// succeeded, so an error leaves the caller's values as they were.
ObjLibError ObjLib_GetMaxSizeInfo(const char *path, uint64_t *maxSize, uint64_t *maxAddressable)
{
   static const char fn[] = "ObjLib_GetMaxSizeInfo";
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (path == nullptr || (maxSize == nullptr && maxAddressable == nullptr)) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Invalid args passed.\n", fn);
      return OBJLIB_CLASS_INVALID;
   }
   uint32_t type = 0;
   ObjLibError err = ObjLib_GetBackingObjType(path, &type);
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB: %s: failed to figure out the backend type from the path: %s, "
                 "Error: %s\n",
                 fn, path, ObjLib_Err2String(err));
      return err;
   }
   const ObjLibBackendOps *ops = nullptr;
   err = ObjLibOpsOf(type, &ops);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   // Locals stand in for the caller's pointers, so the back end gets two valid addresses even when
   // just one figure was asked for. If it reports 64 TiB for both, the caller sees 64 TiB as size
   // and 62 TiB as addressable.
   uint64_t size = 0;
   uint64_t addressable = 0;
   if (ops->getMaxSizeInfo == nullptr) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Backend (%s) doesn't support GetMaxSize API. Assuming 2TB "
                 "as max file size.\n",
                 fn, ObjLibNameOf(type));
      size = kTwoTiB;
      addressable = kDefaultMaxAddressable;
   } else {
      err = ops->getMaxSizeInfo(path, &size, &addressable);
      if (err != OBJLIB_SUCCESS) {
         OBJLIB_LOG("OBJLIB-LIB: %s: failed. Obj backend type: %s, Path: %s, Error: %s\n", fn,
                    ObjLibNameOf(type), path, ObjLib_Err2String(err));
         return err;
      }
   }
   if (maxSize != nullptr) {
      *maxSize = size;
   }
   if (maxAddressable != nullptr) {
      *maxAddressable = addressable < kMaxAddressableCap ? addressable : kMaxAddressableCap;
   }
   return OBJLIB_SUCCESS;
}

}  // extern "C"
