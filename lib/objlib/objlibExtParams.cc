/*
 * Storage properties that travel and apply: extended parameters cloned and
 * set on existing objects, policies, capability questions, the by-id
 * operations (truncate, resize, I/O device, VM id), the by-path id and size
 * queries, and the copy of one object into a new one.
 *
 * By-path and by-id entries dispatch to the back end that claims the name
 * (the file back end for a plain one); by-type entries to the type given.
 */
#include <stdlib.h>
#include <string.h>

#include "file/file.h"
#include "file/fileIO.h"
#include "text/msgList.h"
#include "core/safeAlloc.h"
#include "core/scopeGuard.h"
#include "objlib/objlibInt.h"

namespace {

// ObjLib_Copy moves at most this much, 1 MiB, per read and write, and allocates its one buffer at
// this size.
const uint64_t kCopyChunk = 1048576;
// Alignment of the copy buffer in bytes; posix_memalign requires a power of two that is a multiple
// of the pointer size.
const size_t kCopyAlign = 4096;

char *DupOrNull(const char *s)
{
   return s != nullptr ? Util_SafeStrdup(s) : nullptr;
}

// Folds a failed query into "not capable": the flag starts out false and the error code is
// dropped, so callers report both cases as an invalid class.
bool ClassCapable(const char *id, DDB *keys, uint32_t objClass, uint32_t objType)
{
   bool capable = false;
   ObjLib_IsClassCapable(id, keys, objClass, objType, &capable);
   return capable;
}

/* The operations of the back end that claims a name, or the refusal. */
ObjLibError ClaimingOps(const char *name, const ObjLibBackendOps **ops)
{
   return ObjLibOpsOf(ObjLibTypeOfPath(name), ops);
}

/* A result that the caller's completion record receives instead of the
 * return value: the messages go with it and the call answers 15. */
ObjLibError DeliverSetResult(ObjLibError result, ObjLibSetExtParamsCompletion *completion,
                             MsgList *messages, MsgList **callerMessages)
{
   // Exactly one route delivers a finished result. With a callback it goes there, before the call
   // returns, and the caller sees only OBJLIB_CLASS_ASYNC. A pending result skips the callback
   // here and is returned as it is, since the operation has not completed yet.
   if (completion != nullptr && completion->callback != nullptr && !OBJLIB_IS_PENDING(result)) {
      completion->callback(completion->clientData, 0, 0, messages, result);
      MsgList_Free(messages);
      return OBJLIB_CLASS_ASYNC;
   }
   // Without a callback the messages join the caller's list, or are freed if the caller did not
   // ask for any.
   if (callerMessages != nullptr) {
      MsgList_AppendMsgList(callerMessages, messages);
   } else {
      MsgList_Free(messages);
   }
   return result;
}

}  // namespace

extern "C" {

// Makes parameters for a new object after the model of an existing one. The type, class and policy
// come from the arguments, not from the source; the source's policy is inherited only under the
// conditions below, and the rest is up to the back end's cloneExtParams. *out is null on every
// failure.
ObjLibError ObjLib_CloneExtParams(const ObjLibExtParams *source, const char *sourcePath,
                                  const char *destinationId, uint32_t objType,
                                  uint32_t objClass, const char *policy, DDB *keys,
                                  uint32_t flags, ObjLibExtParams **out)
{
   static const char fn[] = "ObjLib_CloneExtParams";
   if (out != nullptr) {
      *out = nullptr;
   }
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (source == nullptr || out == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   if (!ClassCapable(destinationId, keys, objClass, objType)) {
      return OBJLIB_CLASS_INVALID;
   }
   // An object-only clone concerns no files, so it excludes both names. Without them there is no
   // file system to compare, and the policy is inherited directly below.
   bool objectOnly = (flags & OBJLIB_CLONE_OBJECT_ONLY) != 0;
   if (objectOnly && (sourcePath != nullptr || destinationId != nullptr)) {
      OBJLIB_LOG("OBJLIB-LIB: %s: File names and object only clone cannot be combined.\n", fn);
      return OBJLIB_CLASS_INVALID;
   }
   ObjLibExtParams *p = static_cast<ObjLibExtParams *>(Util_SafeCalloc(1, sizeof *p));
   p->objType = objType;
   p->objClass = objClass;
   p->policy = DupOrNull(policy);
   p->backendKeys = DDB_Create();
   // A policy is inherited only between objects of the same type and only if the caller gave none.
   // In that case p->policy is still null here, so the assignments below overwrite nothing that
   // would need freeing.
   if (objType == source->objType && policy == nullptr) {
      if (objectOnly) {
         p->policy = DupOrNull(source->policy);
      } else {
         // The ids are needed to tell whether both names lie on one file system. OBJLIB_TYPE_KOVAS
         // or a missing source path yields no id and thus ends in OBJLIB_CLASS_INVALID below; such
         // a clone needs an explicit policy or the object-only flag.
         char *a = objType != OBJLIB_TYPE_KOVAS && sourcePath != nullptr
                      ? File_GetUniqueFileSystemID(sourcePath)
                      : nullptr;
         char *b = a != nullptr && destinationId != nullptr
                      ? File_GetUniqueFileSystemID(destinationId)
                      : nullptr;
         if (a == nullptr || b == nullptr) {
            OBJLIB_LOG("OBJLIB-LIB: %s: Failed to get the file system unique id.\n", fn);
            free(a);
            free(b);
            ObjLib_FreeExtParams(&p);
            return OBJLIB_CLASS_INVALID;
         }
         // On different file systems the policy stays null and the clone still succeeds; only a
         // failure to obtain the ids is an error.
         if (strcmp(a, b) == 0) {
            p->policy = DupOrNull(source->policy);
         }
         free(a);
         free(b);
      }
   }
   const ObjLibBackendOps *ops = nullptr;
   // A back end without its own clone step is no error: the generic record made so far is the
   // result.
   if (ObjLibOpsOf(objType, &ops) != OBJLIB_SUCCESS || ops->cloneExtParams == nullptr) {
      *out = p;
      return OBJLIB_SUCCESS;
   }
   // An id that starts with a dot, such as "./a" or "../a", is expanded to a full path for the
   // back end. Anything else is passed on unchanged, including null.
   char *full = destinationId != nullptr && destinationId[0] == '.'
                   ? File_FullPath(destinationId)
                   : nullptr;
   ObjLibError err = ops->cloneExtParams(source, full != nullptr ? full : destinationId, keys,
                                         flags, p);
   free(full);
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB: %s : Failed to clone params in the backend : %s %lu\n", fn,
                 ObjLib_Err2String(err), (unsigned long)err);
      ObjLib_FreeExtParams(&p);
      return err;
   }
   *out = p;
   return OBJLIB_SUCCESS;
}

// Even a refused argument goes through DeliverSetResult, so a caller with a callback learns of
// errors in one place and must be ready for it to run before this call returns. Without a callback
// the result is simply returned.
ObjLibError ObjLib_SetExtParams(const char *path, uint32_t flags,
                                const ObjLibExtParams *params, void *progress,
                                ObjLibSetExtParamsCompletion *completion, MsgList **messages)
{
   static const char fn[] = "ObjLib_SetExtParams";
   const ObjLibBackendOps *ops = nullptr;
   ObjLibError err = OBJLIB_SUCCESS;
   // The order of the tests matters: the back end is looked up only for a valid path, and its slot
   // is read only if that lookup succeeded. The assignment inside the last condition keeps the
   // lookup's own error when it fails.
   if (!ObjLibIsRunning()) {
      err = OBJLIB_CLASS_UNINIT;
   } else if (path == nullptr) {
      err = OBJLIB_CLASS_INVALID_ID;
   } else if (params == nullptr || flags == 0) {
      err = OBJLIB_CLASS_INVALID;
   } else if ((err = ClaimingOps(path, &ops)) == OBJLIB_SUCCESS &&
              ops->setExtParams == nullptr) {
      err = OBJLIB_CLASS_UNSUPPORTED;
   }
   if (err != OBJLIB_SUCCESS) {
      return DeliverSetResult(err, completion, nullptr, messages);
   }
   OBJLIB_VERBOSE("OBJLIB-LIB:  %s Set params to object '%s', flags: %d, policy: %s, "
                  "objType: %d, objClass: %d, allocType: %d, isSparse: %d.\n",
                  fn, path, flags, params->policy != nullptr ? params->policy : "(null)",
                  params->objType, params->objClass, params->allocType, params->isSparse);
   // The back end fills a list of its own rather than the caller's, because only DeliverSetResult
   // decides whether the messages go to the callback, to the caller or are freed.
   MsgList *own = nullptr;
   err = ops->setExtParams(path, flags, params, progress, completion, &own);
   return DeliverSetResult(err, completion, own, messages);
}

ObjLibError ObjLib_SetPolicyEx(const char *path, const char *policy, uint32_t objClass,
                               void *progress, ObjLibSetExtParamsCompletion *completion,
                               MsgList **messages)
{
   // A temporary record on the stack that borrows the policy string. The const_cast is possible
   // because ObjLib_SetExtParams takes the record as const; OBJLIB_SET_POLICY names the policy as
   // the property to apply.
   ObjLibExtParams p = {};
   p.policy = const_cast<char *>(policy);
   p.objClass = objClass;
   return ObjLib_SetExtParams(path, OBJLIB_SET_POLICY, &p, progress, completion, messages);
}

ObjLibError ObjLib_SetPolicy(const char *path, const char *policy, void *progress,
                             ObjLibSetExtParamsCompletion *completion, MsgList **messages)
{
   // No class is known here, so OBJLIB_OBJCLASS_INVALID is passed to the back end in its place.
   return ObjLib_SetPolicyEx(path, policy, OBJLIB_OBJCLASS_INVALID, progress, completion,
                             messages);
}

// Prefers one batch call and otherwise sets the entries one by one. In the one-by-one case the
// return value is OBJLIB_SUCCESS even if entries failed; the outcome of each is in its result
// field.
ObjLibError ObjLibListSetExtParams(ObjLibListEntry *entries, int32_t count, uint64_t mode)
{
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (entries == nullptr || count <= 0) {
      return OBJLIB_CLASS_INVALID;
   }
   uint32_t first = ObjLibTypeOfPath(entries[0].path);
   bool one = true;
   // A batch needs a single back end, so each entry's path must be of the same type as the first.
   // A list with one entry meets this without entering the loop.
   for (int32_t i = 1; i < count; i++) {
      one = one && ObjLibTypeOfPath(entries[i].path) == first;
   }
   const ObjLibBackendOps *ops = nullptr;
   if (one && ObjLibOpsOf(first, &ops) == OBJLIB_SUCCESS && ops->listSetExtParams != nullptr) {
      return ops->listSetExtParams(entries, static_cast<uint32_t>(count), mode);
   }
   // The mode can be honoured only by the back end's batch call. The loop below has no way to
   // apply it, so a nonzero mode is refused before any entry is touched.
   if (mode != 0) {
      return OBJLIB_CLASS_INVALID;
   }
   for (int32_t i = 0; i < count; i++) {
      ObjLibListEntry &e = entries[i];
      // Passing neither completion nor message list makes the result come back directly, and the
      // messages of the entry are freed.
      e.result = ObjLib_SetExtParams(e.path, e.flags, e.extParams, nullptr, nullptr, nullptr);
      if (e.result != OBJLIB_SUCCESS) {
         OBJLIB_LOG("OBJLIB-LIB: %s : Failed to set params for object %s: %s (%lu)\n",
                    "ObjLibListSetExtParams", e.path != nullptr ? e.path : "(null)",
                    ObjLib_Err2String(e.result), (unsigned long)e.result);
      }
   }
   return OBJLIB_SUCCESS;
}

ObjLibError ObjLib_GetPolicy(const char *objectId, char **policy)
{
   static const char fn[] = "ObjLib_GetPolicy";
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (objectId == nullptr) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Invalid objectID\n", fn);
      return OBJLIB_CLASS_INVALID;
   }
   if (policy == nullptr) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Invalid policy\n", fn);
      return OBJLIB_CLASS_INVALID;
   }
   const ObjLibBackendOps *ops = nullptr;
   ObjLibError err = ClaimingOps(objectId, &ops);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   return ops->getPolicy != nullptr ? ops->getPolicy(objectId, policy)
                                    : OBJLIB_CLASS_UNSUPPORTED;
}

ObjLibError ObjLib_GetDefaultPolicy(const char *path, uint32_t objType, uint32_t objClass,
                                    char **policy)
{
   static const char fn[] = "ObjLib_GetDefaultPolicy";
   if (policy != nullptr) {
      *policy = nullptr;
   }
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (path == nullptr || policy == nullptr) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Invalid parameters.\n", fn);
      return OBJLIB_CLASS_INVALID;
   }
   const ObjLibBackendOps *ops = nullptr;
   if (!ObjLib_IsValidBackend(objType) || ObjLibOpsOf(objType, &ops) != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Invalid object type.\n", fn);
      return OBJLIB_CLASS_INVALID;
   }
   if (!ObjLib_IsClassSupportedByBackend(objClass, objType)) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Invalid object class.\n", fn);
      return OBJLIB_CLASS_INVALID;
   }
   // A back end without default policies is not an error: the caller gets OBJLIB_SUCCESS with
   // *policy null and must be prepared for that.
   if (ops->getDefaultPolicy == nullptr) {
      return OBJLIB_SUCCESS;
   }
   ObjLibError err = ops->getDefaultPolicy(path, objClass, policy);
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Failed to get default policy for path - %s, type - %s  and "
                 "class - %s : %s %lu\n",
                 "ObjLibGetDefaultPolicy", path, ObjLibNameOf(objType),
                 ObjLib_GetObjClassName(objClass), ObjLib_Err2String(err), (unsigned long)err);
      // The back end may have stored a string before it failed. It is released and the pointer
      // cleared, so the caller has nothing to free after an error.
      free(*policy);
      *policy = nullptr;
   }
   return err;
}

// Asks the type as a whole first and the single object only if that says no. As with
// ObjLib_IsClassCapable, the answer is in *capable, and OBJLIB_SUCCESS with false means "not
// supported".
ObjLibError ObjLib_IsCapabilitySupportedByObjID(const char *objectId,
                                                const ObjLibExtParams *params,
                                                const char *capability, bool *capable)
{
   static const char fn[] = "ObjLib_IsCapabilitySupportedByObjID";
   if (!ObjLibIsRunning()) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Querying object capability '%s' without initializing "
                 "objLib.\n",
                 fn, capability != nullptr ? capability : "(null)");
      return OBJLIB_CLASS_UNINIT;
   }
   // The two null tests are equal when both arguments are given or both are missing. Exactly one
   // must be given: either the id, whose form determines the type, or a record that names the type
   // itself.
   if ((objectId == nullptr) == (params == nullptr)) {
      OBJLIB_LOG("OBJLIB-LIB: %s: objectID and objParams cannot both be NULL or not NULL.\n",
                 fn);
      return OBJLIB_CLASS_INVALID;
   }
   if (capability == nullptr || capable == nullptr) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Both capability and capable shouldnot be NULL.\n", fn);
      return OBJLIB_CLASS_INVALID;
   }
   uint32_t type = params != nullptr ? params->objType : ObjLibTypeOfPath(objectId);
   if (ObjLib_IsCapabilitySupported(type, capability)) {
      *capable = true;
      return OBJLIB_SUCCESS;
   }
   *capable = false;
   const ObjLibBackendOps *ops = nullptr;
   if (ObjLibOpsOf(type, &ops) != OBJLIB_SUCCESS || ops->isCapabilitySupportedByObjID == nullptr) {
      return OBJLIB_SUCCESS;
   }
   return ops->isCapabilitySupportedByObjID(objectId, params, capability, capable);
}

ObjLibError ObjLib_TruncateByObjID(const char *objectId, uint64_t size, uint32_t objClass,
                                   void *pointer)
{
   static const char fn[] = "ObjLib_TruncateByObjID";
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (objectId == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   uint32_t type = ObjLibTypeOfPath(objectId);
   const ObjLibBackendOps *ops = nullptr;
   ObjLibError err = ObjLibOpsOf(type, &ops);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   if (ops->truncateByObjID == nullptr) {
      return OBJLIB_CLASS_UNSUPPORTED;
   }
   // Class 0 skips the capability test and is passed on to the back end as it is. Other classes
   // must be supported by the back end or by this very object.
   if (objClass != 0 && !ClassCapable(objectId, nullptr, objClass, type)) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Invalid object class.\n", fn);
      return OBJLIB_CLASS_INVALID;
   }
   err = ops->truncateByObjID(objectId, size, objClass, pointer);
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Failed to truncate object %s: %s (%lu).\n", fn, objectId,
                 ObjLib_Err2String(err), (unsigned long)err);
   }
   return err;
}

ObjLibError ObjLib_CreateIODevice(const char *path, uint32_t objClass, char **name)
{
   static const char fn[] = "ObjLib_CreateIODevice";
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (path == nullptr || name == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   uint32_t type = ObjLibTypeOfPath(path);
   const ObjLibBackendOps *ops = nullptr;
   ObjLibError err = ObjLibOpsOf(type, &ops);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   if (ops->createIODevice == nullptr) {
      return OBJLIB_CLASS_UNSUPPORTED;
   }
   // Unlike in ObjLib_TruncateByObjID there is no exemption for class 0 here: the class must pass
   // the test in every case.
   if (!ClassCapable(path, nullptr, objClass, type)) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Invalid object class.\n", fn);
      return OBJLIB_CLASS_INVALID;
   }
   return ops->createIODevice(path, objClass, name);
}

ObjLibError ObjLib_Resize(const char *objectId, uint64_t size)
{
   static const char fn[] = "ObjLib_Resize";
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (objectId == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   OBJLIB_LOG("OBJLIB-LIB: %s : objectID %s, new size (%lu).", fn, objectId,
              (unsigned long)size);
   const ObjLibBackendOps *ops = nullptr;
   ObjLibError err = ClaimingOps(objectId, &ops);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   return ops->resize != nullptr ? ops->resize(objectId, size) : OBJLIB_CLASS_UNSUPPORTED;
}

// Carries the VM id from one object to another: reads the parameters of both, takes the id from
// the source's keys, puts it into the destination's keys and applies that record. The id is read
// under one key name and written under a different one.
ObjLibError ObjLib_UpdateVmId(const char *sourceId, const char *destinationId)
{
   static const char fn[] = "ObjLib_UpdateVmId";
   ObjLibExtParams *src = nullptr;
   ObjLibExtParams *dst = nullptr;
   // Frees both records on every return below. Either may still be null at that point, which
   // ObjLib_FreeExtParams accepts.
   norvane::ScopeExit freeBoth([&src, &dst] {
      ObjLib_FreeExtParams(&src);
      ObjLib_FreeExtParams(&dst);
   });
   ObjLibError err = ObjLib_GetExtParams(sourceId, nullptr, &src);
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB:  %s: Failed to get extent param of source object: %s err: %s\n",
                 fn, sourceId != nullptr ? sourceId : "(null)", ObjLib_Err2String(err));
      return err;
   }
   err = ObjLib_GetExtParams(destinationId, nullptr, &dst);
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB:  %s: Failed to get extent param of dstObjId: %s err: %s\n", fn,
                 destinationId != nullptr ? destinationId : "(null)", ObjLib_Err2String(err));
      return err;
   }
   // The value belongs to this function and is freed once it has been set. A source without the
   // key is refused, so the destination is not changed.
   char *vmId = DDB_Get(src->backendKeys, "xvol.NRV_VmID");
   if (vmId == nullptr) {
      err = OBJLIB_CLASS_INVALID;
      OBJLIB_LOG("OBJLIB-LIB:  %s: Failed to get VmId from src extparams: %s err: %s\n", fn,
                 sourceId, ObjLib_Err2String(err));
      return err;
   }
   OBJLIB_LOG("OBJLIB-LIB:  %s: VM_ID: %s srcObjId: %s dstObjId: %s\n", fn, vmId, sourceId,
              destinationId);
   // The id goes in through "%s" and not as the format itself, so a percent sign in it stays plain
   // text.
   DDB_Set(dst->backendKeys, "xvol.AddVmGuid", "%s", vmId);
   free(vmId);
   err = ObjLib_SetExtParams(destinationId, OBJLIB_SET_VMID, dst, nullptr, nullptr, nullptr);
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB:  %s: Failed to set extent param of sidecar: %s err: %s\n", fn,
                 destinationId, ObjLib_Err2String(err));
   }
   return err;
}

ObjLibError ObjLib_GetObjectIdByPath(const char *path, char **id)
{
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (path == nullptr || id == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   const ObjLibBackendOps *ops = nullptr;
   ObjLibError err = ClaimingOps(path, &ops);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   return ops->getObjectIdByPath != nullptr ? ops->getObjectIdByPath(path, id)
                                            : OBJLIB_CLASS_UNSUPPORTED;
}

// A missing slot and a failing query share one log line, as the unsupported case is turned into an
// ordinary error first.
ObjLibError ObjLib_GetAllocSizeByPath(const char *path, uint32_t flags, ObjLibSizeInfo *info)
{
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (path == nullptr || info == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   const ObjLibBackendOps *ops = nullptr;
   ObjLibError err = ClaimingOps(path, &ops);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   err = ops->getAllocSizeByPath != nullptr ? ops->getAllocSizeByPath(path, flags, info)
                                            : OBJLIB_CLASS_UNSUPPORTED;
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Failed to get size of object '%s': %s (%lu).\n",
                 "ObjLib_GetAllocSizeByPath", path, ObjLib_Err2String(err),
                 (unsigned long)err);
   }
   return err;
}

// Creates the destination, opens it and copies the contents chunk by chunk. After the creation
// each step runs only while err is still OBJLIB_SUCCESS, so all failures pass through the one
// cleanup at the end. The source handle remains open and belongs to the caller.
ObjLibError ObjLib_Copy(ObjLibHandle source, ObjLibCreateParams *destination)
{
   static const char fn[] = "ObjLib_Copy";
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (destination == nullptr || destination->path == nullptr ||
       destination->extParams == nullptr) {
      OBJLIB_LOG("OBJLIB-LIB:  %s: Input dstCreateParams is invalid.\n", fn);
      return OBJLIB_CLASS_INVALID;
   }
   uint32_t type = destination->extParams->objType;
   // Only the two file types and OBJLIB_TYPE_ENCOBJ can be copied into. The test comes before the
   // creation, so a refused type leaves nothing behind.
   if (type != OBJLIB_TYPE_FILE && type != OBJLIB_TYPE_ENCFILE && type != OBJLIB_TYPE_ENCOBJ) {
      return OBJLIB_CLASS_UNSUPPORTED;
   }
   ObjLibError err = ObjLib_Create(destination);
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB:  %s: failed to create destination file %s: %s.\n", fn,
                 destination->path, ObjLib_Err2String(err));
      return err;
   }
   ObjLibObjParams op = {};
   op.path = destination->path;
   op.openFlags = destination->access;
   // The object exists by now, so the open must find it and not create it again, whatever action
   // the creation used.
   op.openAction = FILEIO_ACTION_OPEN_EXISTING;
   op.objClass = destination->extParams->objClass;
   op.keyRing = destination->extParams->keyRing;
   ObjLibHandle dst = 0;
   void *buffer = nullptr;
   err = ObjLib_Open(&op, &dst);
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB:  %s: failed to open destination file %s: %s.\n", fn,
                 destination->path, ObjLib_Err2String(err));
   }
   uint64_t size = 0;
   // The size is read once and fixes the range to copy; data appended to the source later is not
   // picked up.
   if (err == OBJLIB_SUCCESS && (err = ObjLib_GetSize(source, &size)) != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB:  %s: failed to get size for srcHandle: %s.\n", fn,
                 ObjLib_Err2String(err));
   }
   // An empty source needs no buffer: the loop does not run either, and free accepts the null
   // pointer.
   if (err == OBJLIB_SUCCESS && size > 0 &&
       posix_memalign(&buffer, kCopyAlign, kCopyChunk) != 0) {
      err = OBJLIB_NOMEM;
   }
   for (uint64_t offset = 0; err == OBJLIB_SUCCESS && offset < size;) {
      // The last chunk is cut to the remainder. For 2500000 bytes the loop copies 1048576, 1048576
      // and 402848. Comparing size - offset, which cannot wrap as offset stays below size, avoids
      // the overflow that offset + kCopyChunk could have.
      uint64_t n = size - offset < kCopyChunk ? size - offset : kCopyChunk;
      err = ObjLib_ReadSync(source, buffer, n, offset);
      if (err != OBJLIB_SUCCESS) {
         OBJLIB_LOG("OBJLIB-LIB:  %s: failed to read from srcHandle: %s.\n", fn,
                    ObjLib_Err2String(err));
         break;
      }
      err = ObjLib_WriteSync(dst, buffer, n, offset);
      if (err != OBJLIB_SUCCESS) {
         OBJLIB_LOG("OBJLIB-LIB:  %s: failed to write into dstHandle: %s.\n", fn,
                    ObjLib_Err2String(err));
         break;
      }
      offset += n;
   }
   free(buffer);
   // A handle of 0 means that the open did not deliver one. An error from closing counts as a
   // failure of the copy, but does not replace an earlier error, which says more about the cause.
   if (dst != 0) {
      ObjLibError closeErr = ObjLib_Close(&dst);
      if (err == OBJLIB_SUCCESS) {
         err = closeErr;
      }
   }
   if (err != OBJLIB_SUCCESS) {
      (void)ObjLib_Unlink(destination->path, 0, destination->path);
   }
   return err;
}

}  // extern "C"
