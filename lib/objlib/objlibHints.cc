/*
 * The services besides open, I/O and create: snapshots and clones of open
 * objects, hints over groups of objects, batch results, URIs and
 * identities, wrapped handles, handle utilities, the asynchronous service,
 * per-back-end state and the storage queries.  Nearly every entry is one
 * dispatch: the back end by handle, by path, by path list or by type, the
 * library's checks first, the entry's log line on a failure.
 *
 * A path list belongs to the back end of its first path; a list that mixes
 * back ends is refused before any back end sees it.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "file/file.h"
#include "core/safeAlloc.h"
#include "objlib/objlibInt.h"
#include "string/str.h"

namespace {

// The volume directory prefix with its trailing slash, so that a path matching it continues
// directly with a volume name. ObjLib_GetFreeSpace measures its length to find where that name
// starts.
const char kKovasVolumes[] = "/dunfs/volumes/";

/* The claimed type of a path's directory, as the object store would see it. */
ObjLibError BackingType(const char *fn, const char *path, uint32_t *type)
{
   // The fn argument is the calling entry's name and serves the log line alone. The error goes
   // back unchanged, so a caller that returns it need not log it a second time.
   ObjLibError err = ObjLib_GetBackingObjType(path, type);
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB: %s: failed to figure out the backend type from the path: %s, "
                 "Error: %s\n",
                 fn, path, ObjLib_Err2String(err));
   }
   return err;
}

/* The frame of an entry by handle: lookup with the in-flight count raised,
 * the slot, the count lowered again. */
template <typename F>
ObjLibError OnHandle(ObjLibHandle handle, F call)
{
   // The running check comes before the handle lookup, so a stopped library answers UNINIT even
   // for a bad handle. Entries that test their own arguments first keep the same precedence by
   // checking ObjLibIsRunning() as well.
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   ObjLibHandleEntry *e = ObjLibEnterHandle(handle);
   if (e == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   // The call sits between enter and leave, so the object stays counted as in flight for as long
   // as the back end works on it. A return inside the lambda lands here, not in the entry, which
   // is why the lambdas can return early without lowering the count themselves. The entry must not
   // be used after ObjLibLeaveHandle.
   ObjLibError result = call(e->object, e->object->backend->ops);
   ObjLibLeaveHandle(e);
   return result;
}

// Turns an open object back into the numeric type that parameter blocks carry, by looking up its
// back end's name. Zero or a negative index both become 0; the loops over back ends in this code
// start at 1, so 0 stands for "no type found".
uint32_t TypeOfObject(const ObjLibObject *obj)
{
   int32_t index = ObjLib_GetBackendIndex(obj->backend->name);
   return index > 0 ? static_cast<uint32_t>(index) : 0;
}

/* The operations shared by every path of a list, or the refusal. */
ObjLibError ListOps(const char *fn, const char *const *paths, uint32_t count,
                    const ObjLibBackendOps **ops)
{
   // Checks run in a fixed order: library state, then the list and its first path, then each
   // further path against the first. An empty list is INVALID rather than a successful no-op,
   // because without a first path there is no back end to choose.
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (paths == nullptr || count == 0 || paths[0] == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   // The first path fixes the type and the loop starts at 1 to compare the others with it. For
   // paths of types 2, 2 and 1 the loop passes i = 1, then at i = 2 logs both names and refuses
   // the whole list, so no hook sees part of it.
   uint32_t first = ObjLibTypeOfPath(paths[0]);
   for (uint32_t i = 1; i < count; i++) {
      if (paths[i] == nullptr) {
         return OBJLIB_CLASS_INVALID;
      }
      uint32_t other = ObjLibTypeOfPath(paths[i]);
      if (other != first) {
         OBJLIB_LOG("OBJLIB-LIB: %s : failed as objects belong to different ObjLib backends "
                    "(%s : %s)\n",
                    fn, ObjLibNameOf(first), ObjLibNameOf(other));
         return OBJLIB_CLASS_INVALID;
      }
   }
   return ObjLibOpsOf(first, ops);
}

// Logs a failed list call and hands the same error back, so OnList can wrap the back end's call in
// it. It logs the count, not the paths, since the error covers the list as a whole.
ObjLibError ListFailed(const char *fn, uint32_t count, ObjLibError err)
{
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB: %s : failed for %u objects with %s : (%lu).\n", fn, count,
                 ObjLib_Err2String(err), (unsigned long)err);
   }
   return err;
}

// The list counterpart of OnHandle: ListOps picks the one operations table, then the call runs on
// it. Refusals from ListOps return directly and skip the ListFailed line. The call finishes before
// OnList returns, so the callers' lambdas may capture their arguments by reference.
template <typename F>
ObjLibError OnList(const char *fn, const char *const *paths, uint32_t count, F call)
{
   const ObjLibBackendOps *ops = nullptr;
   ObjLibError err = ListOps(fn, paths, count, &ops);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   return ListFailed(fn, count, call(ops));
}

/* The snapshot wrapper's node: the caller's callback and data, and the
 * entry whose in-flight count stays raised until the wrapper runs. */
struct SnapshotNode {
   // Both saved values are needed because PrepareSnapshot overwrites the request's own callback
   // and clientData with the wrapper and this node.
   ObjLibSnapshotCallback callback;
   ObjLibHandleEntry *entry;
   void *clientData;
};

// Runs once per wrapped request, either from the back end on completion or directly from
// PrepareSnapshot. It undoes what PrepareSnapshot changed in the request, ends the in-flight use
// of the handle, releases the node and then passes control to the caller's callback.
void SnapshotWrapper(ObjLibSnapshotRequest *request)
{
   SnapshotNode *node = static_cast<SnapshotNode *>(request->clientData);
   // The request gets its original callback and clientData back first, so the caller's callback
   // finds its own data there and not the node, which is freed before the callback runs.
   request->callback = node->callback;
   request->clientData = node->clientData;
   ObjLibLock();
   ObjLibLeaveHandle(node->entry);
   ObjLibUnlock();
   // The callback pointer is copied out because the node is freed on the next line. The callback
   // goes last: by then the count is lowered and nothing here touches the request again, so the
   // callback may release the request.
   ObjLibSnapshotCallback callback = node->callback;
   free(node);
   callback(request);
}

// Relies on each parameter block starting with its 32-bit back-end type; a block laid out
// differently would be read as a wrong type. Null gives 0, which is also TypeOfObject's answer for
// an unknown back end, so callers test for null separately.
uint32_t ParamsType(const void *params)
{
   return params != nullptr ? *static_cast<const uint32_t *>(params) : 0;
}

}  // namespace

extern "C" {

/* ---- snapshots and clones of open objects ---- */

ObjLibError ObjLib_PrepareSnapshot(ObjLibHandle handle, ObjLibSnapshotRequest *request)
{
   // The refusals up to the type check return their error directly and leave the request
   // unchanged, so the caller's callback does not run for them. Once the request has been wrapped,
   // the outcome reaches the caller through the callback instead.
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (request == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   ObjLibHandleEntry *e = ObjLibEnterHandle(handle);
   if (e == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   ObjLibObject *obj = e->object;
   // The block's type must match the object's back end, since the hook receives it as an untyped
   // pointer and would otherwise read another back end's layout. The handle is already entered
   // here, so this refusal has to leave it before returning.
   if (request->params == nullptr || ParamsType(request->params) != TypeOfObject(obj)) {
      ObjLibLeaveHandle(e);
      return OBJLIB_CLASS_INVALID;
   }
   // Remembered in a local because request->callback is replaced below, and because the request
   // may already be finished with once the hook has been called.
   bool withCallback = request->callback != nullptr;
   if (withCallback) {
      // The swap has to be complete before the hook is called: an asynchronous back end may
      // finish, and so run the wrapper, before prepareSnapshot returns. From here the node carries
      // the entry, and the wrapper is what lowers its count.
      SnapshotNode *node = static_cast<SnapshotNode *>(Util_SafeMalloc(sizeof *node));
      node->callback = request->callback;
      node->entry = e;
      node->clientData = request->clientData;
      request->callback = SnapshotWrapper;
      request->clientData = node;
   }
   ObjLibError result;
   const ObjLibBackendOps *ops = obj->backend->ops;
   if (ops->prepareSnapshot == nullptr) {
      // No back end runs in this case, so the result is stored in the request here. A caller with
      // a callback receives ASYNC as the return value and would otherwise have nowhere to read the
      // refusal.
      request->result = OBJLIB_CLASS_UNSUPPORTED;
      result = OBJLIB_CLASS_UNSUPPORTED;
   } else {
      result = ops->prepareSnapshot(obj, request, request->params);
   }
   // While the operation is pending, the request, the node and the entry belong to the completion.
   // Leaving the handle here as well would lower the count twice.
   if (withCallback && OBJLIB_IS_PENDING(result)) {
      return result;   /* the wrapper runs when the back end is done */
   }
   // A hook that finished at once, with success or failure, still reports through the callback, so
   // callers have one completion path. The callback has therefore already run when ASYNC is
   // returned, and the request must not be touched after the wrapper.
   if (withCallback) {
      SnapshotWrapper(request);
      return OBJLIB_CLASS_ASYNC;
   }
   // Reached only without a callback. No wrapper was installed, so the count is lowered here and
   // the hook's result is returned as it is.
   ObjLibLeaveHandle(e);
   return result;
}

// The synchronous form: the parameter type is checked inside the lambda because it needs the
// object, and OnHandle then lowers the count on refusal and success alike.
ObjLibError ObjLib_Snapshot(ObjLibHandle handle, void *params)
{
   return OnHandle(handle, [params](ObjLibObject *obj, const ObjLibBackendOps *ops) {
      if (params == nullptr || ParamsType(params) != TypeOfObject(obj)) {
         return static_cast<ObjLibError>(OBJLIB_CLASS_INVALID);
      }
      return ops->snapshot != nullptr ? ops->snapshot(obj, params)
                                      : OBJLIB_CLASS_UNSUPPORTED;
   });
}

ObjLibError ObjLib_RevertSnapshot(ObjLibHandle handle, ObjLibHandle snapshot, void *pointer)
{
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   // Both handles are entered before either is tested, and whichever lookups succeeded are left
   // again at the end. Each enter has its own leave, so the counts stay balanced even if one
   // lookup fails or the same handle is passed twice.
   ObjLibHandleEntry *a = ObjLibEnterHandle(handle);
   ObjLibHandleEntry *b = ObjLibEnterHandle(snapshot);
   ObjLibError result = OBJLIB_CLASS_INVALID;
   // The hook receives two objects and treats them as its own kind, so both must share one back
   // end. The result starts as INVALID, which covers a bad handle and a mixed pair without a
   // separate branch.
   if (a != nullptr && b != nullptr && a->object->backend == b->object->backend) {
      const ObjLibBackendOps *ops = a->object->backend->ops;
      result = ops->revertSnapshot != nullptr
                  ? ops->revertSnapshot(a->object, b->object, pointer)
                  : OBJLIB_CLASS_UNSUPPORTED;
   }
   if (a != nullptr) {
      ObjLibLeaveHandle(a);
   }
   if (b != nullptr) {
      ObjLibLeaveHandle(b);
   }
   return result;
}

ObjLibError ObjLib_Clone(ObjLibHandle handle, void *request)
{
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (request == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   /* The request's type decides before the handle is looked at. */
   uint32_t type = ParamsType(request);
   // A type without a clone hook is UNSUPPORTED even when the handle is invalid as well, because
   // OnHandle has not run yet.
   const ObjLibBackendOps *typeOps = nullptr;
   if (ObjLibOpsOf(type, &typeOps) != OBJLIB_SUCCESS || typeOps->clone == nullptr) {
      return OBJLIB_CLASS_UNSUPPORTED;
   }
   return OnHandle(handle, [type, request](ObjLibObject *obj, const ObjLibBackendOps *ops) {
      // Once the types agree, the object's back end is the one whose clone hook was tested above,
      // so the hook is called without a second null test. Dropping this comparison would lose that
      // guarantee along with the layout check on the request.
      if (TypeOfObject(obj) != type) {
         return static_cast<ObjLibError>(OBJLIB_CLASS_INVALID);
      }
      return ops->clone(obj, request);
   });
}

ObjLibError ObjLib_GetAllocatedBitmap(ObjLibHandle handle, uint64_t offset, uint64_t a,
                                      uint64_t b, uint64_t c, uint64_t d)
{
   // The numeric arguments are copied into the lambda and forwarded without a range check; limits
   // on them are the hook's business.
   return OnHandle(handle, [=](ObjLibObject *obj, const ObjLibBackendOps *ops) {
      return ops->getAllocatedBitmap != nullptr
                ? ops->getAllocatedBitmap(obj, offset, a, b, c, d)
                : OBJLIB_CLASS_UNSUPPORTED;
   });
}

/* ---- hints ---- */

ObjLibError ObjLib_TramoveHintBegin(const char *const *paths, uint32_t count,
                                    const char *destination, uint64_t value,
                                    ObjLibAllocBatchResults **results)
{
   // Tests the destination only while the library runs. When it is stopped the call falls through
   // to OnList, whose ListOps answers UNINIT, so that error keeps precedence over INVALID.
   if (ObjLibIsRunning() && destination == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   return OnList("ObjLib_TramoveHintBegin", paths, count, [&](const ObjLibBackendOps *ops) {
      return ops->tramoveHintBegin != nullptr
                ? ops->tramoveHintBegin(paths, count, destination, value, results)
                : OBJLIB_CLASS_UNSUPPORTED;
   });
}

// The results pointer is handed to the hook as given, without a null test. When ListOps refuses
// the list or the hook is absent, nothing here writes to it, so a caller should initialise its
// pointer before the call.
ObjLibError ObjLib_TramoveHintCancel(const char *const *paths, uint32_t count,
                                     ObjLibAllocBatchResults **results)
{
   return OnList("ObjLib_TramoveHintCancel", paths, count, [&](const ObjLibBackendOps *ops) {
      return ops->tramoveHintCancel != nullptr ? ops->tramoveHintCancel(paths, count, results)
                                               : OBJLIB_CLASS_UNSUPPORTED;
   });
}

ObjLibError ObjLib_TramoveHintComplete(const char *const *paths, uint32_t count,
                                       ObjLibAllocBatchResults **results)
{
   return OnList("ObjLib_TramoveHintComplete", paths, count, [&](const ObjLibBackendOps *ops) {
      return ops->tramoveHintComplete != nullptr
                ? ops->tramoveHintComplete(paths, count, results)
                : OBJLIB_CLASS_UNSUPPORTED;
   });
}

// The value goes to the back end uninterpreted, and the list must hold paths of a single back end,
// as for the other group hints.
ObjLibError ObjLib_PlatformHintBegin(const char *const *paths, uint32_t count, uint32_t value)
{
   return OnList("ObjLib_PlatformHintBegin", paths, count, [&](const ObjLibBackendOps *ops) {
      return ops->platformHintBegin != nullptr ? ops->platformHintBegin(paths, count, value)
                                               : OBJLIB_CLASS_UNSUPPORTED;
   });
}

ObjLibError ObjLib_PlatformHintEnd(const char *const *paths, uint32_t count, uint32_t value)
{
   return OnList("ObjLib_PlatformHintEnd", paths, count, [&](const ObjLibBackendOps *ops) {
      return ops->platformHintEnd != nullptr ? ops->platformHintEnd(paths, count, value)
                                             : OBJLIB_CLASS_UNSUPPORTED;
   });
}

ObjLibError ObjLib_PreOpenVec(const char *const *paths, uint64_t a, uint64_t b)
{
   // This list ends with a null pointer instead of carrying a count, so the length is measured
   // first for the shared checks. The paths {p, q, null} give 2. A null list or one that starts
   // with null gives 0, which ListOps refuses as INVALID.
   uint32_t count = 0;
   while (paths != nullptr && paths[count] != nullptr) {
      count++;
   }
   return OnList("ObjLib_PreOpenVec", paths, count, [&](const ObjLibBackendOps *ops) {
      return ops->preOpenVec != nullptr ? ops->preOpenVec(paths, a, b)
                                        : OBJLIB_CLASS_UNSUPPORTED;
   });
}

ObjLibError ObjLib_SnapshotHint(uint32_t objType, uint32_t objectId, bool value, uint64_t more)
{
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   const ObjLibBackendOps *ops = nullptr;
   if (ObjLibOpsOf(objType, &ops) != OBJLIB_SUCCESS) {
      return OBJLIB_CLASS_INVALID;
   }
   // A hint may be ignored, so a back end without the hook counts as success here, whereas most
   // entries answer UNSUPPORTED. An unknown type is still an error.
   if (ops->snapshotHint == nullptr) {
      return OBJLIB_SUCCESS;
   }
   ObjLibError err = ops->snapshotHint(objectId, value, more);
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB: %s :SnapshotHint failed for oid 0x%x: %s(%lu).\n",
                 "ObjLib_SnapshotHint", objectId, ObjLib_Err2String(err), (unsigned long)err);
   }
   return err;
}

ObjLibError ObjLib_NotifySnapshot(uint64_t value)
{
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   // Offers the value to the back ends in index order from 1 and skips those without the hook. The
   // first failure ends the walk: if back end 2 fails, back end 1 has been notified and the ones
   // after 2 have not.
   for (uint32_t i = 1; ObjLib_IsValidBackend(i); i++) {
      const ObjLibBackendOps *ops = nullptr;
      if (ObjLibOpsOf(i, &ops) != OBJLIB_SUCCESS || ops->notifySnapshot == nullptr) {
         continue;
      }
      ObjLibError err = ops->notifySnapshot(value);
      if (err != OBJLIB_SUCCESS) {
         return err;
      }
   }
   return OBJLIB_SUCCESS;
}

ObjLibError ObjLib_DemoteWritableSnapshot(const char *path)
{
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (path == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   // Other kinds of path have nothing to demote here and succeed without a call. The path test has
   // already decided the back end, so its operations are fetched by constant type and not looked
   // up from the path again.
   if (!ObjLib_IsKovasPath(path)) {
      return OBJLIB_SUCCESS;
   }
   const ObjLibBackendOps *ops = nullptr;
   ObjLibError err = ObjLibOpsOf(OBJLIB_TYPE_KOVAS, &ops);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   return ops->demoteWritableSnapshot != nullptr ? ops->demoteWritableSnapshot(path)
                                                 : OBJLIB_CLASS_UNSUPPORTED;
}

/* ---- batch results ---- */

ObjLibError ObjLib_AllocBatchResults(ObjLibAllocBatchResults **out, uint32_t count,
                                     ObjLibError value)
{
   // Needs no running library. On success the caller owns the structure and its array and releases
   // both through ObjLib_FreeBatchResults.
   if (out == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   ObjLibAllocBatchResults *r =
      static_cast<ObjLibAllocBatchResults *>(Util_SafeCalloc(1, sizeof *r));
   // A count of 0 still allocates one element, so the array pointer does not depend on what calloc
   // returns for zero elements. The stored count stays 0, and readers must go by that, not by the
   // pointer.
   r->results = static_cast<uint64_t *>(Util_SafeCalloc(count > 0 ? count : 1,
                                                        sizeof(uint64_t)));
   r->count = count;
   // Gives each slot the same starting result. With a count of 3 and OBJLIB_SUCCESS, the batch
   // reads as three successes until someone writes a different code into a slot.
   for (uint32_t i = 0; i < count; i++) {
      r->results[i] = value;
   }
   *out = r;
   return OBJLIB_SUCCESS;
}

// Takes the address of the caller's pointer so it can be cleared after the free. A repeated call
// then finds null and does nothing. The inner array has to go first, since it is reached through
// the structure.
void ObjLib_FreeBatchResults(ObjLibAllocBatchResults **results)
{
   if (results == nullptr || *results == nullptr) {
      return;
   }
   free((*results)->results);
   free(*results);
   *results = nullptr;
}

// Judges a batch in two stages: the overall error first, then the result of each object. Codes in
// the tolerated list count as success at both stages, and a null list tolerates nothing.
bool ObjLib_IsBatchResultSuccess(ObjLibError overall, const ObjLibError *tolerated,
                                 uint32_t toleratedCount, const char *const *names,
                                 uint32_t count, ObjLibAllocBatchResults **results,
                                 const char *caller)
{
   auto isTolerated = [tolerated, toleratedCount](ObjLibError e) {
      for (uint32_t i = 0; tolerated != nullptr && i < toleratedCount; i++) {
         if (tolerated[i] == e) {
            return true;
         }
      }
      return false;
   };
   // A tolerated overall error settles the answer at once, without looking at the results of
   // single objects. Any other overall error except success is a failure straight away.
   if (isTolerated(overall)) {
      return true;
   }
   if (overall != OBJLIB_SUCCESS) {
      return false;
   }
   bool ok = true;
   const ObjLibAllocBatchResults *r = results != nullptr ? *results : nullptr;
   // The bound is the smaller of the caller's count and the count stored in the results, so
   // neither the names nor the results are read past their end. With 5 names and 3 results,
   // indexes 0 to 2 are checked. Without results the loop does not run and the batch passes.
   for (uint32_t i = 0; r != nullptr && i < count && i < r->count; i++) {
      ObjLibError e = r->results[i];
      if (e != OBJLIB_SUCCESS && !isTolerated(e)) {
         OBJLIB_LOG("%s: %s returned error for object '%s': %s.\n",
                    "ObjLib_IsBatchResultSuccess", caller != nullptr ? caller : "(null)",
                    names != nullptr && names[i] != nullptr ? names[i] : "(null)",
                    ObjLib_Err2String(e));
         ok = false;
         // The first error that is not tolerated decides the outcome, so the log names that object
         // and not later ones that may have failed too.
         break;
      }
   }
   // From here the results are consumed: the array is freed and the caller's pointer cleared.
   // Anyone who needs the individual codes must read them before calling this function.
   ObjLib_FreeBatchResults(results);
   return ok;
}

/* ---- URIs and identities ---- */

ObjLibError ObjLib_GenerateURI(const char *path, uint32_t objType, const char *id, char **uri)
{
   static const char fn[] = "ObjLib_GenerateURI";
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (path == nullptr || uri == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   // Type 0 asks for the type to be worked out from the path. Since objType is a by-value
   // parameter, overwriting it does not reach the caller.
   if (objType == 0) {
      ObjLibError err = ObjLib_GetBackingObjType(path, &objType);
      if (err != OBJLIB_SUCCESS) {
         OBJLIB_LOG("OBJLIB-LIB: %s: Failed to determine object type for path '%s': %s "
                    "(%lu).\n",
                    fn, path, ObjLib_Err2String(err), (unsigned long)err);
         return err;
      }
   }
   const ObjLibBackendOps *ops = nullptr;
   ObjLibError err = ObjLibOpsOf(objType, &ops);
   if (err == OBJLIB_SUCCESS) {
      // The id is passed on without a check and may be null as far as this entry is concerned. An
      // unknown type, a missing hook and a hook's own error all meet in the single log line below.
      err = ops->generateURI != nullptr ? ops->generateURI(path, id, uri)
                                        : OBJLIB_CLASS_UNSUPPORTED;
   }
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Failed to generate URI for path '%s', uuid '%s': %s "
                 "(%lu).\n",
                 fn, path, id != nullptr ? id : "(null)", ObjLib_Err2String(err),
                 (unsigned long)err);
   }
   return err;
}

ObjLibError ObjLib_GetAllocSizeByObjID(const char *path, const char *id, uint64_t *allocated)
{
   // Keeps UNINIT ahead of INVALID even though the output pointer is tested before
   // ObjLib_GenerateURI makes its own running check.
   if (allocated == nullptr) {
      return ObjLibIsRunning() ? OBJLIB_CLASS_INVALID : OBJLIB_CLASS_UNINIT;
   }
   char *uri = nullptr;
   // Works in two steps: path and id become a URI, with type 0 so the back end follows from the
   // path, and that URI is then queried like any other path. The URI belongs to this function and
   // is freed whether or not the query succeeds.
   ObjLibError err = ObjLib_GenerateURI(path, 0, id, &uri);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   ObjLibSizeInfo info = {};
   err = ObjLib_GetAllocSizeByPath(uri, 0, &info);
   free(uri);
   if (err == OBJLIB_SUCCESS) {
      *allocated = info.allocatedBytes;
   }
   return err;
}

ObjLibError ObjLib_SetObjectId(const ObjSetIdentityParams *identity)
{
   static const char fn[] = "ObjLib_SetObjectId";
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (identity == nullptr || identity->sourceId == nullptr || identity->basePath == nullptr) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Invalid ObjSetIdentityParams\n", fn);
      return OBJLIB_CLASS_INVALID;
   }
   uint32_t target = 0;
   uint32_t source = 0;
   ObjLibError err;
   // The target id is optional, the source id is not. When a target is given, its type is resolved
   // first, and an id that cannot be resolved ends the call before the source is examined.
   if (identity->targetId != nullptr &&
       (err = ObjLib_GetObjType(identity->targetId, &target)) != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Failed to determine object type for object '%s': %s (%lu)\n",
                 fn, identity->targetId, ObjLib_Err2String(err), (unsigned long)err);
      return err;
   }
   if ((err = ObjLib_GetObjType(identity->sourceId, &source)) != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Failed to determine object type for source object ID '%s': "
                 "%s (%lu)\n",
                 fn, identity->sourceId, ObjLib_Err2String(err), (unsigned long)err);
      return err;
   }
   // One back end's hook handles the whole change, so both ids must belong to it. Without a
   // target, the variable keeps its initial 0 and must not be compared, hence the null test.
   if (identity->targetId != nullptr && target != source) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Source object type (%s) does not match target object type "
                 "(%s)\n",
                 fn, ObjLibNameOf(source), ObjLibNameOf(target));
      return OBJLIB_CLASS_INVALID;
   }
   const ObjLibBackendOps *ops = nullptr;
   err = ObjLibOpsOf(source, &ops);
   if (err == OBJLIB_SUCCESS) {
      err = ops->setObjectId != nullptr ? ops->setObjectId(identity)
                                        : OBJLIB_CLASS_UNSUPPORTED;
   }
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Failed to change identity for object '%s' to '%s': %s "
                 "(%lu).\n",
                 fn, identity->sourceId,
                 identity->targetId != nullptr ? identity->targetId : "(null)",
                 ObjLib_Err2String(err), (unsigned long)err);
   }
   return err;
}

ObjLibError ObjLib_GetNameSpaceObjectUniqueIdFromPath(const char *path, char **id)
{
   static const char fn[] = "ObjLib_GetNameSpaceObjectUniqueIdFromPath";
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (id == nullptr || path == nullptr || path[0] == '\0') {
      OBJLIB_LOG("OBJLIB-LIB: %s : failed path is null or empty\n", fn);
      return OBJLIB_CLASS_INVALID;
   }
   // Cleared so that a failure which does not set errno can be told from one that does. The value
   // is then saved before logging, because the logging call may change errno; a saved 0 becomes
   // INVALID instead of an errno error.
   errno = 0;
   char *canonical = Util_GetCanonicalPath(path);
   if (canonical == nullptr) {
      int e = errno;
      OBJLIB_LOG("OBJLIB-LIB: %s : failed to obtain canonical path for '%s': %s (%d)\n", fn,
                 path, strerror(e), e);
      return e != 0 ? ObjLib_MakeErrnoError(e) : OBJLIB_CLASS_INVALID;
   }
   // Copying into a std::string lets the C buffer be freed here, so the many returns below have
   // nothing to release.
   std::string c = canonical;
   free(canonical);
   uint32_t type = 0;
   ObjLibError err = BackingType(fn, c.c_str(), &type);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   if (!ObjLib_IsCapabilitySupported(type, "uniqueIdFromPath")) {
      return OBJLIB_CLASS_UNSUPPORTED;
   }
   // Steps past four slashes to reach the fourth path element. In "/dunfs/volumes/vol1/ns1/disk"
   // the variable becomes 1, 7, 15 and then 20, the start of "ns1". A path with fewer than four
   // slashes is refused.
   size_t at = 0;
   for (int i = 0; i < 4; i++) {
      size_t slash = c.find('/', at);
      if (slash == std::string::npos) {
         OBJLIB_LOG("OBJLIB-LIB: %s : failed - the canonical path %s of %s does not have all "
                    "elements\n",
                    fn, c.c_str(), path);
         return OBJLIB_CLASS_INVALID;
      }
      at = slash + 1;
   }
   // Takes the text up to the next slash: 23 - 20 gives the three characters of "ns1". If no slash
   // follows, find returns npos, the length becomes huge and substr stops at the end of the
   // string. The copy stored in *id is the caller's to free.
   std::string ns = c.substr(at, c.find('/', at) - at);
   if (ns.empty()) {
      OBJLIB_LOG("OBJLIB-LIB: %s : failed - the canonical path %s has no namespace\n", fn,
                 c.c_str());
      return OBJLIB_CLASS_INVALID;
   }
   *id = Util_SafeStrdup(ns.c_str());
   return OBJLIB_SUCCESS;
}

ObjLibError ObjLib_IsLegacyURI(const char *path, bool *isLegacy)
{
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (isLegacy == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   *isLegacy = false;
   // The answer is already false at this point, so a null path, an unknown back end or a missing
   // hook simply means "not legacy" and not an error. Only the hook can turn it true or report a
   // failure.
   const ObjLibBackendOps *ops = nullptr;
   if (path == nullptr || ObjLibOpsOf(ObjLibTypeOfPath(path), &ops) != OBJLIB_SUCCESS ||
       ops->isLegacyURI == nullptr) {
      return OBJLIB_SUCCESS;
   }
   return ops->isLegacyURI(path, isLegacy);
}

ObjLibError ObjLib_UpdateLegacyURI(char **uri, const char *legacyPath, void *pointer)
{
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (uri == nullptr || legacyPath == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   // The back end follows from legacyPath, not from the URI being updated. The hook gets the
   // address of the caller's pointer and can replace the string behind it.
   const ObjLibBackendOps *ops = nullptr;
   ObjLibError err = ObjLibOpsOf(ObjLibTypeOfPath(legacyPath), &ops);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   return ops->updateLegacyURI != nullptr ? ops->updateLegacyURI(uri, legacyPath, pointer)
                                          : OBJLIB_CLASS_UNSUPPORTED;
}

ObjLibError ObjLib_FinalizeCreate(const char *uri, const ObjLibExtParams *params)
{
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (uri == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   // The back end is taken from the URI; params is forwarded unchecked, so a null there is left
   // for the hook to judge.
   const ObjLibBackendOps *ops = nullptr;
   ObjLibError err = ObjLibOpsOf(ObjLibTypeOfPath(uri), &ops);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   return ops->finalizeCreate != nullptr ? ops->finalizeCreate(uri, params)
                                         : OBJLIB_CLASS_UNSUPPORTED;
}

ObjLibError ObjLib_CleanupLocalIdentity(const char *uri)
{
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (uri == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   const ObjLibBackendOps *ops = nullptr;
   ObjLibError err = ObjLibOpsOf(ObjLibTypeOfPath(uri), &ops);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   return ops->cleanupLocalIdentity != nullptr ? ops->cleanupLocalIdentity(uri)
                                               : OBJLIB_CLASS_UNSUPPORTED;
}

ObjLibError ObjLib_GetUniqueIdByType(uint32_t objType, const char *path, char **id)
{
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   const ObjLibBackendOps *ops = nullptr;
   // A type without this id succeeds with *id untouched, and this is decided before the pointers
   // are checked. Callers should set their pointer to null beforehand to tell "no id" from an id
   // that was written.
   if (ObjLibOpsOf(objType, &ops) != OBJLIB_SUCCESS || ops->getUniqueIdByType == nullptr) {
      return OBJLIB_SUCCESS;
   }
   if (path == nullptr || id == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   return ops->getUniqueIdByType(path, id);
}

ObjLibError ObjLib_SetReadMirror(const char *uri, uint32_t index)
{
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (uri == nullptr) {
      // A missing URI yields INVALID_ID here, unlike the neighbouring entries, which answer
      // INVALID. Callers that compare codes must allow for the difference.
      return OBJLIB_CLASS_INVALID_ID;
   }
   const ObjLibBackendOps *ops = nullptr;
   ObjLibError err = ObjLibOpsOf(ObjLibTypeOfPath(uri), &ops);
   if (err == OBJLIB_SUCCESS) {
      err = ops->setReadMirror != nullptr ? ops->setReadMirror(uri, index)
                                          : OBJLIB_CLASS_UNSUPPORTED;
   }
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Failed to set read mirror index %s (%lu).\n",
                 "ObjLib_SetReadMirror", ObjLib_Err2String(err), (unsigned long)err);
   }
   return err;
}

ObjLibError ObjLib_GetObjSubType(const char *path, const uint32_t *typeRecord,
                                 uint32_t *subType)
{
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (path == nullptr || subType == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   uint32_t type = 0;
   // A given record supplies the type through its leading 32-bit value and spares the lookup by
   // path. The value is still checked by ObjLibOpsOf, so an unknown type ends there.
   if (typeRecord != nullptr) {
      type = *typeRecord;
   } else {
      ObjLibError err = ObjLib_GetBackingObjType(path, &type);
      if (err != OBJLIB_SUCCESS) {
         return err;
      }
   }
   const ObjLibBackendOps *ops = nullptr;
   ObjLibError err = ObjLibOpsOf(type, &ops);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   return ops->getObjSubType != nullptr ? ops->getObjSubType(path, subType)
                                        : OBJLIB_CLASS_UNSUPPORTED;
}

/* ---- wrapped handles and handle utilities ---- */

ObjLibError ObjLib_SetWrappedHandle(ObjLibHandle handle, ObjLibHandle *wrapped)
{
   static const char fn[] = "ObjLib_SetWrappedHandle";
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (wrapped == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   uint32_t type = 0;
   ObjLibError err = ObjLib_GetObjTypeFromHandle(handle, &type);
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Failed to get obj type %s (%lu).\n", fn,
                 ObjLib_Err2String(err), (unsigned long)err);
      return err;
   }
   const ObjLibBackendOps *ops = nullptr;
   // Back ends that cannot wrap succeed without doing anything, and *wrapped keeps the caller's
   // handle. This test also covers the lambda below, which calls the hook without testing it
   // again.
   if (ObjLibOpsOf(type, &ops) != OBJLIB_SUCCESS || ops->setWrappedHandle == nullptr) {
      return OBJLIB_SUCCESS;
   }
   // The argument works in both directions: it brings in the handle to be wrapped and, on success,
   // leaves as the outer handle. If the caller passes 7 in *wrapped and 9 as handle, object 9 is
   // given 7 and *wrapped becomes 9. On failure it still holds 7.
   ObjLibHandle inner = *wrapped;
   err = OnHandle(handle, [inner](ObjLibObject *obj, const ObjLibBackendOps *o) {
      return o->setWrappedHandle(obj, inner);
   });
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Failed to set mirror handle in EncObjBE %s (%lu).\n", fn,
                 ObjLib_Err2String(err), (unsigned long)err);
      return err;
   }
   *wrapped = handle;
   return OBJLIB_SUCCESS;
}

ObjLibError ObjLib_GetWrappedHandle(ObjLibHandle handle, ObjLibHandle *wrapped)
{
   static const char fn[] = "ObjLib_GetWrappedHandle";
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (wrapped == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   uint32_t type = 0;
   ObjLibError err = ObjLib_GetObjTypeFromHandle(handle, &type);
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Failed to get obj type %s (%lu).\n", fn,
                 ObjLib_Err2String(err), (unsigned long)err);
      return err;
   }
   const ObjLibBackendOps *ops = nullptr;
   // An object whose back end does not wrap stands for itself, so the caller gets the same handle
   // back and can use the result without asking which case applied.
   if (ObjLibOpsOf(type, &ops) != OBJLIB_SUCCESS || ops->getWrappedHandle == nullptr) {
      *wrapped = handle;
      return OBJLIB_SUCCESS;
   }
   err = OnHandle(handle, [wrapped](ObjLibObject *obj, const ObjLibBackendOps *o) {
      return o->getWrappedHandle(obj, wrapped);
   });
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Failed to get object backend handleID %s (%lu).\n", fn,
                 ObjLib_Err2String(err), (unsigned long)err);
   }
   return err;
}

ObjLibError ObjLib_GetBlockSizes(ObjLibHandle handle, void *sizes)
{
   // Same precedence as in the hint entries: a null output is INVALID only while the library runs,
   // otherwise OnHandle reports UNINIT.
   if (ObjLibIsRunning() && sizes == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   ObjLibError err = OnHandle(handle, [sizes](ObjLibObject *obj, const ObjLibBackendOps *ops) {
      return ops->getBlockSizes != nullptr ? ops->getBlockSizes(obj, sizes)
                                           : OBJLIB_CLASS_UNSUPPORTED;
   });
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Failed to get block sizes for handle %d: %s (%lu).\n",
                 "ObjLib_GetBlockSizes", handle, ObjLib_Err2String(err), (unsigned long)err);
   }
   return err;
}

ObjLibError ObjLib_SetOpenFlags(ObjLibHandle handle, uint32_t flags, bool set)
{
   // Flags and the set switch are passed through as they are; which bits are acceptable is up to
   // the back end.
   ObjLibError err = OnHandle(handle, [=](ObjLibObject *obj, const ObjLibBackendOps *ops) {
      return ops->setOpenFlags != nullptr ? ops->setOpenFlags(obj, flags, set)
                                          : OBJLIB_CLASS_UNSUPPORTED;
   });
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Failed to set open flags handle %d: %s (%lu).\n",
                 "ObjLib_SetOpenFlags", handle, ObjLib_Err2String(err), (unsigned long)err);
   }
   return err;
}

// Returns the descriptor itself instead of an error code, so the reason for a failure appears only
// in the log. The -1 result covers a stopped library, a bad handle, a missing hook and the hook's
// own error.
int ObjLib_GetPosixFD(ObjLibHandle handle)
{
   int fd = -1;
   ObjLibError err = OnHandle(handle, [&fd](ObjLibObject *obj, const ObjLibBackendOps *ops) {
      return ops->getPosixFD != nullptr ? ops->getPosixFD(obj, &fd)
                                        : OBJLIB_CLASS_UNSUPPORTED;
   });
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB:  GetPosixFD failed: %s (0x%lx).\n", ObjLib_Err2String(err),
                 (unsigned long)err);
      return -1;
   }
   return fd;
}

ObjLibError ObjLib_StartBlockAllocTracking(ObjLibHandle handle, uint64_t value)
{
   // OnHandle lowers the in-flight count when the hook returns, so an ongoing tracking period does
   // not keep the handle counted.
   ObjLibError err = OnHandle(handle, [value](ObjLibObject *obj, const ObjLibBackendOps *ops) {
      return ops->startBlockAllocTracking != nullptr
                ? ops->startBlockAllocTracking(obj, value)
                : OBJLIB_CLASS_UNSUPPORTED;
   });
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB:  %s: Start disk allocation tracking failed:: %s \n",
                 "ObjLib_StartBlockAllocTracking", ObjLib_Err2String(err));
   }
   return err;
}

ObjLibError ObjLib_EndBlockAllocTracking(ObjLibHandle handle)
{
   ObjLibError err = OnHandle(handle, [](ObjLibObject *obj, const ObjLibBackendOps *ops) {
      return ops->endBlockAllocTracking != nullptr ? ops->endBlockAllocTracking(obj)
                                                   : OBJLIB_CLASS_UNSUPPORTED;
   });
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB:  %s: End disk allocation tracking failed: %s \n",
                 "ObjLib_EndBlockAllocTracking", ObjLib_Err2String(err));
   }
   return err;
}

/* ---- asynchronous service and per-back-end state ---- */

bool ObjLib_InitAsync(void)
{
   if (!ObjLibIsRunning()) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Called without first initializing objLib.\n",
                 "ObjLib_InitAsync");
      return false;
   }
   for (uint32_t i = 1; ObjLib_IsValidBackend(i); i++) {
      const ObjLibBackendOps *ops = nullptr;
      // The condition treats three cases alike: no operations, nothing to initialise, or an
      // initAsync that returned true. Because of the short circuit, initAsync is called just for
      // back ends that have it.
      if (ObjLibOpsOf(i, &ops) != OBJLIB_SUCCESS || ops->initAsync == nullptr ||
          ops->initAsync()) {
         continue;
      }
      // Undoes the start in reverse order. If back end 3 fails, 2 and then 1 are shut down; 3
      // itself is not. If 1 fails, j starts at 0 and the loop is skipped, and the test j >= 1 also
      // keeps the unsigned counter from wrapping below zero. A lower back end with exitAsync but
      // no initAsync is called too.
      for (uint32_t j = i - 1; j >= 1; j--) {
         const ObjLibBackendOps *lower = nullptr;
         if (ObjLibOpsOf(j, &lower) == OBJLIB_SUCCESS && lower->exitAsync != nullptr) {
            lower->exitAsync();
         }
      }
      return false;
   }
   return true;
}

ObjLibError ObjLib_ExitAsync(void)
{
   if (!ObjLibIsRunning()) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Called without first initializing objLib.\n",
                 "ObjLib_ExitAsync");
      return OBJLIB_CLASS_UNINIT;
   }
   // Shuts down in ascending order, and any back end with the hook is called whether or not it had
   // an initAsync. No failure can come back from the hooks, so a running library yields success.
   for (uint32_t i = 1; ObjLib_IsValidBackend(i); i++) {
      const ObjLibBackendOps *ops = nullptr;
      if (ObjLibOpsOf(i, &ops) == OBJLIB_SUCCESS && ops->exitAsync != nullptr) {
         ops->exitAsync();
      }
   }
   return OBJLIB_SUCCESS;
}

ObjLibError ObjLib_CreateBackendState(ObjLibBackendState **out)
{
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (out == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   // One zero-filled structure is shared by the back ends, and each createState adds its part to
   // it. The caller sees it only after the last one has succeeded.
   ObjLibBackendState *state =
      static_cast<ObjLibBackendState *>(Util_SafeCalloc(1, sizeof *state));
   for (uint32_t i = 1; ObjLib_IsValidBackend(i); i++) {
      const ObjLibBackendOps *ops = nullptr;
      if (ObjLibOpsOf(i, &ops) != OBJLIB_SUCCESS || ops->createState == nullptr) {
         continue;
      }
      ObjLibError err = ops->createState(state);
      if (err == OBJLIB_SUCCESS) {
         continue;
      }
      // The cleanup includes the back end that failed, as j runs up to and including i. A
      // destroyState hook must therefore cope with a part that is half built or still zero. If
      // back end 2 fails, the hooks of 1 and 2 run, then the structure is freed and *out stays
      // untouched.
      for (uint32_t j = 1; j <= i; j++) {
         const ObjLibBackendOps *o = nullptr;
         if (ObjLibOpsOf(j, &o) == OBJLIB_SUCCESS && o->destroyState != nullptr) {
            o->destroyState(state);
         }
      }
      free(state);
      return err;
   }
   *out = state;
   return OBJLIB_SUCCESS;
}

void ObjLib_DestroyBackendState(ObjLibBackendState *state)
{
   if (state == nullptr) {
      return;
   }
   // The hooks can be reached only while the library runs, so states should be destroyed before
   // shutdown; afterwards this frees just the structure. The structure goes last because the hooks
   // read their parts from it.
   for (uint32_t i = 1; ObjLibIsRunning() && ObjLib_IsValidBackend(i); i++) {
      const ObjLibBackendOps *ops = nullptr;
      if (ObjLibOpsOf(i, &ops) == OBJLIB_SUCCESS && ops->destroyState != nullptr) {
         ops->destroyState(state);
      }
   }
   free(state);
}

/* ---- storage queries ---- */

uint64_t ObjLib_GetFreeSpace(const char *path)
{
   uint32_t type = 0;
   if (!ObjLibIsRunning() || path == nullptr ||
       ObjLib_GetBackingObjType(path, &type) != OBJLIB_SUCCESS) {
      // Failure is reported as the largest value, since 0 is a legitimate amount of free space. A
      // caller has to test for it before comparing with a needed size, or an unknown path looks
      // like unlimited room.
      return UINT64_MAX;
   }
   if (type == OBJLIB_TYPE_KOVAS) {
      size_t n = strlen(kKovasVolumes);
      if (strncmp(path, kKovasVolumes, n) == 0) {
         // Cuts the path down to its volume: for "/dunfs/volumes/vol1/ns1/disk" the next slash is
         // at offset 19, which leaves "/dunfs/volumes/vol1". Without a further slash the path
         // already names the volume and is used whole. Paths outside the prefix fall through to
         // the plain query below.
         const char *slash = strchr(path + n, '/');
         std::string root = slash != nullptr ? std::string(path, slash - path) : path;
         return File_GetFreeSpace(root.c_str(), true);
      }
   }
   return File_GetFreeSpace(path, false);
}

ObjLibError ObjLib_SupportsNativeSparse(const char *childPath, const ObjLibExtParams *parent,
                                        uint32_t *type)
{
   static const char fn[] = "ObjLib_SupportsNativeSparse";
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   // No parent means there is nothing to build a native sparse child on, so the answer is
   // UNSUPPORTED and not INVALID. It is tested before the other arguments and wins over a null
   // among them.
   if (parent == nullptr) {
      return OBJLIB_CLASS_UNSUPPORTED;
   }
   if (childPath == nullptr || type == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   const ObjLibBackendOps *ops = nullptr;
   if (ObjLibOpsOf(parent->objType, &ops) != OBJLIB_SUCCESS) {
      return OBJLIB_CLASS_INVALID;
   }
   // First of two conditions: the parent's back end has to support native sparse for this parent.
   // The second, below, is that the child would live in the same back end.
   if (ops->supportsNativeSparse == nullptr || !ops->supportsNativeSparse(nullptr, parent)) {
      return OBJLIB_CLASS_UNSUPPORTED;
   }
   OBJLIB_LOG("OBJLIB-LIB:  %s: Parent disk supports native sparse. Parent object BE is '%s'. "
              "Child path is '%s'\n",
              fn, ObjLibNameOf(parent->objType), childPath);
   char *dir = nullptr;
   File_GetPathName(childPath, &dir, nullptr);
   uint32_t container = 0;
   // The child's directory decides which back end would hold it. If no directory was produced, the
   // child path itself is asked. The directory string is freed right after the query, before the
   // error is examined, so no return below has to do it.
   ObjLibError err = ObjLib_GetBackingObjType(dir != nullptr ? dir : childPath, &container);
   free(dir);
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Failed to get backing object type for '%s'.\n", fn,
                 childPath);
      return err;
   }
   // The output type is written only in this branch; after a refusal the caller's variable still
   // holds its old value.
   if (container == parent->objType) {
      *type = container;
      return OBJLIB_SUCCESS;
   }
   // The container's type is checked for validity before its name is fetched, so the log shows
   // "n/a" for a type that is no back end.
   OBJLIB_LOG("OBJLIB-LIB: %s: Native sparse is not supported for '%s' because parent BE (%s) "
              "doesn't match container BE (%s).\n",
              fn, childPath, ObjLibNameOf(parent->objType),
              ObjLib_IsValidBackend(container) ? ObjLibNameOf(container) : "n/a");
   return OBJLIB_CLASS_UNSUPPORTED;
}

bool ObjLib_IsSameFileSystem(const char *pathA, const char *pathB)
{
   if (!ObjLibIsRunning() || pathA == nullptr || pathB == nullptr) {
      return false;
   }
   // Both ids are allocated strings owned here and freed at the end, and free accepts the null of
   // a failed lookup. A missing id gives false, so that answer can also mean the file systems
   // could not be identified.
   char *a = File_GetUniqueFileSystemID(pathA);
   char *b = File_GetUniqueFileSystemID(pathB);
   bool same = false;
   if (a != nullptr && b != nullptr) {
      const ObjLibBackendOps *ops = nullptr;
      // Equal ids settle the question. If they differ, the file back end may still recognise them
      // as the same; its hook gets the two ids, not the paths.
      if (strcmp(a, b) == 0) {
         same = true;
      } else if (ObjLibOpsOf(OBJLIB_TYPE_FILE, &ops) == OBJLIB_SUCCESS &&
                 ops->isSameFileSystem != nullptr) {
         same = ops->isSameFileSystem(a, b);
      }
   }
   free(a);
   free(b);
   return same;
}

ObjLibError ObjLib_GetNsObjUsageByPath(const char *path, void *usage)
{
   static const char fn[] = "ObjLib_GetNsObjUsageByPath";
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (path == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   uint32_t type = 0;
   ObjLibError err = ObjLib_GetBackingObjType(path, &type);
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB: %s : Failed to figure out the backend type from the path: %s",
                 fn, path);
      return err;
   }
   // The usage buffer is untyped and forwarded without a null test, so its layout and presence are
   // a matter between the caller and the hook.
   const ObjLibBackendOps *ops = nullptr;
   err = ObjLibOpsOf(type, &ops);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   return ops->getNsObjUsageByPath != nullptr ? ops->getNsObjUsageByPath(path, usage)
                                              : OBJLIB_CLASS_UNSUPPORTED;
}

/* ---- the names other layers call these by ---- */

ObjLibError ObjLib_CreateFinalize(const char *uri, const ObjLibExtParams *params)
{
   return ObjLib_FinalizeCreate(uri, params);
}

ObjLibError ObjLib_IsFileBacked(const char *path, uint32_t *type)
{
   // Success means that the type could be determined, not that the path is a file. The caller has
   // to look at *type for that.
   return ObjLib_GetBackingObjType(path, type);
}

ObjLibError ObjLib_RevertObject(ObjLibHandle handle, ObjLibHandle other, void *request)
{
   return ObjLib_RevertSnapshot(handle, other, request);
}

ObjLibError ObjLib_TemporarySnapshot(ObjLibHandle handle, ObjLibSnapshotRequest *request)
{
   return ObjLib_PrepareSnapshot(handle, request);
}

bool ObjLib_IsPathClaimed(const char *id)
{
   // True for the two path forms tested here; other paths give false even if a back end would
   // accept them.
   return ObjLib_IsXVolPath(id) || ObjLib_IsKovasPath(id);
}

uint32_t ObjLib_FindBackendForPath(const char *name)
{
   // The result is a status and not an index: 0 when a back end claims the name and is present, 1
   // otherwise. Code that needs the index has to call ObjLibClaimingIndex itself.
   uint32_t c = ObjLibClaimingIndex(name);
   return c != 0 && ObjLibBackendAt(c) != nullptr ? 0 : 1;
}

ObjLibError ObjLib_AllocObjParams(const char *path, const char *basePath,
                                  ObjLibObjParams **out)
{
   if (path == nullptr || out == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   // Zero-filled, so fields not set here start as 0 or null. Both paths are copied, which lets the
   // caller release its own strings, and the base path is optional and stays null when absent.
   ObjLibObjParams *p = static_cast<ObjLibObjParams *>(Util_SafeCalloc(1, sizeof *p));
   p->path = Util_SafeStrdup(path);
   p->basePath = basePath != nullptr ? Util_SafeStrdup(basePath) : nullptr;
   p->objClass = OBJLIB_OBJCLASS_GENERIC;
   *out = p;
   return OBJLIB_SUCCESS;
}

void ObjLib_FreeObjParams(ObjLibObjParams *params)
{
   if (params == nullptr) {
      return;
   }
   // The casts remove const because the fields are declared read-only while the block owns the
   // copies. Parameters whose paths point to literals or borrowed strings must not be passed here.
   // The strings go before the block that holds their pointers.
   free(const_cast<char *>(params->path));
   free(const_cast<char *>(params->basePath));
   free(params);
}

}  // extern "C"
