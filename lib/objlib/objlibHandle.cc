/*
 * Open objects: the handle table with its ids and counts, and the entries
 * that work on handles (I/O, device control, wait, sync, sizes).
 *
 * "objLibLock" guards the table, the id counter and every entry's counts;
 * it is held only for lookups and count changes, never while a back end
 * runs.  A request queued with a callback keeps its handle's in-flight count
 * raised until the completion wrapper runs; its node comes from the
 * thread's idle ones, so steady-state queued I/O allocates nothing here.
 */
#include <stdlib.h>

#include <atomic>

#include "aiomgr/aiomgr.h"
#include "lock/userlock.h"
#include "core/safeAlloc.h"
#include "objlib/objlibInt.h"
#include "thread/idleRecords.h"
#include "datastruct/rbtree.h"

namespace {

const uint32_t kLockRank = 0xfeffffff;

MXUserExclLock *gLock;
RbTreeInt *gTable;
/* Process-wide: ids keep rising across stops and starts. */
uint32_t gLastId;

/* Counts every entry that left the table.  A thread remembers its last few
 * look-ups with the count each was made under: while the count stands, that
 * entry is still the handle's and the table need not be searched. */
std::atomic<uint64_t> gRemovals;

struct RecentHandle {
   ObjLibHandle id;
   ObjLibHandleEntry *entry;
   uint64_t removals;
};

/* A few slots, by id: a disk of several links waits on each link's handle
 * in turn for every request, and one slot would be lost at every turn. */
constexpr uint32_t kRecentSlots = 8;

thread_local RecentHandle tRecent[kRecentSlots] __attribute__((tls_model("initial-exec")));

inline RecentHandle &RecentSlot(ObjLibHandle handle)
{
   return tRecent[handle % kRecentSlots];
}

/* Called with gLock held (or with the table going away). */
void CountRemoval()
{
   gRemovals.fetch_add(1, std::memory_order_acq_rel);
}

/* Completion nodes a thread let go of, for its next requests: no atomic
 * operation per request.  A node completed on another thread stays there.
 * Nodes are malloc()ed: a node that never reached a handle is free()d. */
using IdleNodes = IdleRecords<ObjLibCompletionNode, IdleRecordsMalloc<ObjLibCompletionNode>>;

void ReleaseNode(ObjLibCompletionNode *node)
{
   IdleNodes::Release(node);
}

ObjLibHandleEntry *Find(ObjLibHandle handle)
{
   RbTreeIntNode *node = gTable != nullptr ? RbTreeInt_Find(gTable, handle) : nullptr;
   return node != nullptr ? static_cast<ObjLibHandleEntry *>(node->value) : nullptr;
}

ObjLibHandleEntry *EnterLooked(ObjLibHandle handle, bool count);

/* The entry with its in-flight count raised (count), or NULL. */
inline ObjLibHandleEntry *Enter(ObjLibHandle handle, bool count = true)
{
   RecentHandle &recent = RecentSlot(handle);
   if (recent.id == handle && handle != 0 &&
       recent.removals == gRemovals.load(std::memory_order_acquire)) {
      if (count) {
         __atomic_add_fetch(&recent.entry->inFlight, 1, __ATOMIC_ACQ_REL);
      }
      return recent.entry;
   }
   return EnterLooked(handle, count);
}

/* The same through the table, remembered for the thread's next call. */
__attribute__((noinline)) ObjLibHandleEntry *EnterLooked(ObjLibHandle handle, bool count)
{
   if (handle == 0) {
      return nullptr;
   }
   RecentHandle &recent = RecentSlot(handle);
   MXUser_AcquireExclLock(gLock);
   ObjLibHandleEntry *e = Find(handle);
   if (e != nullptr) {
      if (count) {
         __atomic_add_fetch(&e->inFlight, 1, __ATOMIC_ACQ_REL);
      }
      recent = {handle, e, gRemovals.load(std::memory_order_relaxed)};
   }
   MXUser_ReleaseExclLock(gLock);
   return e;
}

/* Only a count going down: the table is not looked at, so no lock. */
void Leave(ObjLibHandleEntry *e)
{
   __atomic_sub_fetch(&e->inFlight, 1, __ATOMIC_ACQ_REL);
}

uint32_t NextId()
{
   do {
      if (++gLastId == 0) {
         gLastId = 2;
      }
   } while (Find(gLastId) != nullptr);
   return gLastId;
}

/* Waits out the object's requests, then closes it through the close slot. */
ObjLibError CloseObject(ObjLibHandleEntry *e)
{
   ObjLibObject *obj = e->object;
   const ObjLibBackendOps *ops = obj->backend->ops;
   if (ops->close == nullptr) {
      return OBJLIB_CLASS_UNSUPPORTED;
   }
   MXUser_AcquireExclLock(gLock);
   bool busy = __atomic_load_n(&e->inFlight, __ATOMIC_ACQUIRE) > 0;
   MXUser_ReleaseExclLock(gLock);
   if (busy && ops->wait != nullptr) {
      ops->wait(obj, AIOMGR_WAIT_ALL, nullptr);
   }
   return ops->close(obj);
}

}  // namespace

extern "C" void ObjLibCompletionWrapper(void *clientData, uint32_t tag, uint64_t bytes,
                                        ObjLibError error)
{
   ObjLibCompletionNode *node = static_cast<ObjLibCompletionNode *>(clientData);
   ObjLibCompletion callback = node->callback;
   void *callerData = node->clientData;
   ObjLibHandleEntry *e = node->entry;
   if (e != nullptr) {
      ReleaseNode(node);
      Leave(e);
   } else {
      free(node);
   }
   if (callback != nullptr) {
      callback(callerData, tag, bytes, error);
   }
}

namespace {

const ObjLibCompletion CompletionWrapper = ObjLibCompletionWrapper;

ObjLibCompletionNode *TakeNode(ObjLibHandleEntry *e, ObjLibCompletion callback,
                               void *clientData)
{
   ObjLibCompletionNode *node = IdleNodes::Take();
   node->callback = callback;
   node->entry = e;
   node->clientData = clientData;
   return node;
}

/* What a back end did with a request that carried the wrapper: pending, it
 * will call back; anything else, it never will. */
void SettleRefused(ObjLibError result, ObjLibHandleEntry *e, ObjLibCompletionNode *node)
{
   if (!OBJLIB_IS_PENDING(result)) {
      ReleaseNode(node);
      Leave(e);
   }
}

/* The checks every callback entry makes first; a failure is delivered
 * through the callback when there is one. */
ObjLibError Deliver(ObjLibError error, ObjLibCompletion callback, void *clientData,
                    uint32_t tag)
{
   if (callback == nullptr) {
      return error;
   }
   callback(clientData, tag, 0, error);
   return OBJLIB_PENDING;
}

/* The frame of an entry marked h: lookup, in-flight count, slot. */
template <typename F>
ObjLibError WithHandle(ObjLibHandle handle, F call)
{
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   ObjLibHandleEntry *e = Enter(handle);
   if (e == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   ObjLibError result = call(e->object, e->object->backend->ops);
   Leave(e);
   return result;
}

const char *NameOf(uint32_t index)
{
   const char *name = ObjLib_GetBackendName(index);
   return name != nullptr ? name : "(none)";
}

/*
 * The handle's entry for a request that reports through its callback, or
 * NULL with *refusal set and already delivered: the library stopped, an
 * unknown id, or an operation the back end does not have.
 */
template <typename Request, typename Slot>
ObjLibHandleEntry *EnterForRequest(ObjLibHandle handle, const Request *request,
                                   Slot ObjLibBackendOps::*slot, ObjLibError *refusal)
{
   ObjLibError error = OBJLIB_CLASS_UNINIT;
   ObjLibHandleEntry *e = nullptr;
   if (ObjLibRunning()) {
      e = Enter(handle);
      error = OBJLIB_CLASS_INVALID;
   }
   if (e != nullptr && e->object->backend->ops->*slot == nullptr) {
      Leave(e);
      e = nullptr;
      error = OBJLIB_CLASS_UNSUPPORTED;
   }
   if (e == nullptr) {
      *refusal = Deliver(error, request->callback, request->clientData, request->tag);
   }
   return e;
}

}  // namespace

extern "C" {

bool ObjLibHandlesInit(void)
{
   gLock = MXUser_CreateExclLock("objLibLock", kLockRank);
   if (!AIOMgr_Init()) {
      MXUser_DestroyExclLock(gLock);
      gLock = nullptr;
      return false;
   }
   gTable = RbTreeInt_Create();
   if (gTable == nullptr) {
      AIOMgr_Cleanup();
      MXUser_DestroyExclLock(gLock);
      gLock = nullptr;
      return false;
   }
   return true;
}

void ObjLibHandlesCloseAll(void)
{
   for (RbTreeIntNode *n = RbTreeInt_First(gTable); n != nullptr;
        n = RbTreeInt_Next(gTable, n)) {
      ObjLibHandleEntry *e = static_cast<ObjLibHandleEntry *>(n->value);
      ObjLibObject *obj = e->object;
      ObjLibError err = CloseObject(e);
      if (err != OBJLIB_SUCCESS) {
         OBJLIB_LOG("OBJLIB-LIB: Failed to close object %p : %s (%lu).\n", (void *)obj,
                    ObjLib_Err2String(err), (unsigned long)err);
      }
   }
   CountRemoval();
   RbTreeInt_Destroy(gTable);
   gTable = nullptr;
}

void ObjLibHandlesExit(void)
{
   CountRemoval();
   RbTreeInt_Destroy(gTable);
   gTable = nullptr;
   MXUser_DestroyExclLock(gLock);
   gLock = nullptr;
   AIOMgr_Cleanup();
}

ObjLibError ObjLib_Open(const ObjLibObjParams *params, ObjLibHandle *handle)
{
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (params == nullptr || params->path == nullptr || handle == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   uint32_t c = ObjLibClaimingIndex(params->path);
   OBJLIB_VERBOSE("OBJLIB-LIB: Opening '%s': basePath='%s' type=%s class=%s openFlags=%#x "
                  "openAction=%#x\n",
                  params->path, params->basePath != nullptr ? params->basePath : "",
                  c != 0 ? NameOf(c) : "file", ObjLib_GetObjClassName(params->objClass),
                  params->openFlags, params->openAction);
   uint32_t flags = params->openFlags;
   bool noLockOk = c == OBJLIB_TYPE_XVOL;
   bool sessionOk = c == OBJLIB_TYPE_KOVAS && (flags & OBJ_OPEN_NO_LOCK) == 0;
   if (c == 0) {
      c = params->keyRing != nullptr ? OBJLIB_TYPE_ENCFILE : OBJLIB_TYPE_FILE;
   }
   if ((flags & OBJ_OPEN_NO_LOCK) != 0 && !noLockOk) {
      OBJLIB_LOG("OBJLIB-LIB: OBJ_OPEN_NO_LOCK is not supported for type '%s'\n", NameOf(c));
      return OBJLIB_CLASS_UNSUPPORTED;
   }
   if ((flags & OBJ_OPEN_SESSION_LOCK) != 0 && !sessionOk) {
      OBJLIB_LOG("OBJLIB-LIB: OBJ_OPEN_SESSION_LOCK is not supported for type '%s'\n",
                 NameOf(c));
      return OBJLIB_CLASS_UNSUPPORTED;
   }
   /* A scheme the library knows by name, whose back end is not loaded. */
   const ObjLibBackend *be = ObjLibBackendAt(c);
   if (be == nullptr) {
      OBJLIB_LOG("OBJLIB-LIB: %s: No back end registered for type '%s' of '%s'.\n",
                 "ObjLib_Open", NameOf(c), params->path);
      return OBJLIB_CLASS_INVALID_BE;
   }
   if (be->ops->open == nullptr) {
      return OBJLIB_CLASS_UNSUPPORTED;
   }
   ObjLibObject *obj = nullptr;
   ObjLibError err = be->ops->open(params, sizeof(ObjLibHandleEntry), &obj);
   if (err != OBJLIB_SUCCESS) {
      return err;
   }
   ObjLibHandleEntry *e = obj->entry;
   e->object = obj;
   e->openFlags = be->ops->getOpenFlags != nullptr ? be->ops->getOpenFlags(obj) : flags;
   e->inFlight = 0;

   MXUser_AcquireExclLock(gLock);
   uint32_t id = NextId();
   if (RbTreeInt_Insert(gTable, id, e) == nullptr) {
      MXUser_ReleaseExclLock(gLock);
      OBJLIB_LOG("OBJLIB-LIB: Failed to add handle %p to the list: %s (%lu).\n", (void *)obj,
                 ObjLib_Err2String(OBJLIB_CLASS_INVALID), (unsigned long)OBJLIB_CLASS_INVALID);
      ObjLibError closeErr = be->ops->close != nullptr ? be->ops->close(obj)
                                                       : OBJLIB_CLASS_UNSUPPORTED;
      if (closeErr != OBJLIB_SUCCESS) {
         OBJLIB_LOG("OBJLIB-LIB: Failed to close object 0x%lX : %s (%lu).\n",
                    (unsigned long)(uintptr_t)obj, ObjLib_Err2String(closeErr),
                    (unsigned long)closeErr);
      }
      return OBJLIB_CLASS_INVALID;
   }
   e->openCount = 1;
   *handle = id;
   MXUser_ReleaseExclLock(gLock);
   OBJLIB_VERBOSE("OBJLIB-LIB: Opened '%s': handle=%d\n", params->path, id);
   return OBJLIB_SUCCESS;
}

ObjLibError ObjLib_Close(ObjLibHandle *handle)
{
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   if (handle == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   ObjLibHandle id = *handle;
   OBJLIB_VERBOSE("OBJLIB-LIB: Closing handle=%d\n", id);
   MXUser_AcquireExclLock(gLock);
   RbTreeIntNode *node = id != 0 ? RbTreeInt_Find(gTable, id) : nullptr;
   if (node == nullptr) {
      MXUser_ReleaseExclLock(gLock);
      return OBJLIB_CLASS_INVALID;
   }
   ObjLibHandleEntry *e = static_cast<ObjLibHandleEntry *>(node->value);
   if (e->openCount-- > 1) {
      MXUser_ReleaseExclLock(gLock);
      OBJLIB_VERBOSE("OBJLIB-LIB: Decremented openCnt on handle=%d\n", id);
      return OBJLIB_SUCCESS;
   }
   RbTreeInt_Remove(gTable, node);
   CountRemoval();
   MXUser_ReleaseExclLock(gLock);
   ObjLibObject *obj = e->object;
   ObjLibError err = CloseObject(e);
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB: Failed to close object %p : %s (%lu).\n", (void *)obj,
                 ObjLib_Err2String(err), (unsigned long)err);
   } else {
      OBJLIB_VERBOSE("OBJLIB-LIB: Closed handle=%d\n", id);
   }
   *handle = 0;
   return err;
}

ObjLibError ObjLib_IncOpenCount(ObjLibHandle handle)
{
   if (!ObjLibIsRunning()) {
      return OBJLIB_CLASS_UNINIT;
   }
   MXUser_AcquireExclLock(gLock);
   ObjLibHandleEntry *e = handle != 0 ? Find(handle) : nullptr;
   if (e != nullptr) {
      e->openCount++;
   }
   MXUser_ReleaseExclLock(gLock);
   return e != nullptr ? OBJLIB_SUCCESS : OBJLIB_CLASS_INVALID;
}

ObjLibError ObjLib_GetObjTypeFromHandle(ObjLibHandle handle, uint32_t *type)
{
   static const char fn[] = "ObjLib_GetObjTypeFromHandle";
   if (!ObjLibIsRunning()) {
      OBJLIB_LOG("OBJLIB-LIB: %s : Objlib not initialized.\n", fn);
      return OBJLIB_CLASS_UNINIT;
   }
   if (type == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   ObjLibHandleEntry *e = Enter(handle);
   if (e == nullptr) {
      OBJLIB_LOG("OBJLIB-LIB: %s Not a valid handleID : %d\n", fn, handle);
      return OBJLIB_CLASS_INVALID;
   }
   int32_t index = ObjLib_GetBackendIndex(e->object->backend->name);
   Leave(e);
   if (index < 0) {
      return OBJLIB_CLASS_INVALID_BE;
   }
   *type = static_cast<uint32_t>(index);
   return OBJLIB_SUCCESS;
}

ObjLibError ObjLib_Queue(ObjLibHandle handle, ObjLibIORequest *request)
{
   if (request == nullptr) {
      return ObjLibIsRunning() ? OBJLIB_CLASS_INVALID : OBJLIB_CLASS_UNINIT;
   }
   ObjLibError refusal;
   ObjLibHandleEntry *e = EnterForRequest(handle, request, &ObjLibBackendOps::queue, &refusal);
   if (e == nullptr) {
      return refusal;
   }
   ObjLibObject *obj = e->object;
   const ObjLibBackendOps *ops = obj->backend->ops;
   if (request->callback == nullptr) {
      ObjLibError result = ops->queue(obj, request);
      Leave(e);
      return result;
   }
   /* The back end gets its own copy: the caller's record stays as it was,
    * so that it can be queued again. */
   ObjLibCompletionNode *node = TakeNode(e, request->callback, request->clientData);
   if (obj->backend == &gObjLibFileBE) {
      return ObjLibFileBEQueueWrapped(obj, request, node);
   }
   ObjLibIORequest own = *request;
   own.callback = CompletionWrapper;
   own.clientData = node;
   ObjLibError result = ops->queue(obj, &own);
   SettleRefused(result, e, node);
   return result;
}

void ObjLibSettleRefused(ObjLibCompletionNode *node)
{
   ObjLibHandleEntry *e = node->entry;
   ReleaseNode(node);
   Leave(e);
}

ObjLibError ObjLib_ReadSync(ObjLibHandle handle, void *buffer, uint64_t length,
                            uint64_t offset)
{
   struct iovec v = {buffer, static_cast<size_t>(length)};
   ObjLibIORequest r = {&v, 1, 0, offset, length, 0, 0, nullptr, nullptr};
   return ObjLib_Queue(handle, &r);
}

ObjLibError ObjLib_WriteSync(ObjLibHandle handle, const void *buffer, uint64_t length,
                             uint64_t offset)
{
   struct iovec v = {const_cast<void *>(buffer), static_cast<size_t>(length)};
   ObjLibIORequest r = {&v, 1, 1, offset, length, 0, 0, nullptr, nullptr};
   return ObjLib_Queue(handle, &r);
}

const char *ObjLib_IoctlOpName(uint32_t opCode)
{
   (void)opCode;
   return "unknown";
}

ObjLibError ObjLib_Ioctl(ObjLibHandle handle, ObjLibIoctlRequest *request)
{
   static const char fn[] = "ObjLib_Ioctl";
   if (request == nullptr) {
      return ObjLibIsRunning() ? OBJLIB_CLASS_INVALID : OBJLIB_CLASS_UNINIT;
   }
   ObjLibError refusal;
   ObjLibHandleEntry *e = EnterForRequest(handle, request, &ObjLibBackendOps::ioctl, &refusal);
   if (e == nullptr) {
      return refusal;
   }
   ObjLibObject *obj = e->object;
   const ObjLibBackendOps *ops = obj->backend->ops;
   OBJLIB_VERBOSE("OBJLIB-LIB:  %s: Issuing ioctl to obj handle: '%d'\n", fn, handle);
   ObjLibError result;
   if (request->callback == nullptr) {
      result = ops->ioctl(obj, request);
      Leave(e);
   } else {
      ObjLibCompletionNode *node = TakeNode(e, request->callback, request->clientData);
      ObjLibIoctlRequest own = *request;
      own.callback = CompletionWrapper;
      own.clientData = node;
      result = ops->ioctl(obj, &own);
      SettleRefused(result, e, node);
   }
   OBJLIB_VERBOSE("OBJLIB-LIB:  %s: Successfully issued ioctl to obj handle: '%d'\n", fn,
                  handle);
   return result;
}

uint32_t ObjLib_Wait(ObjLibHandle handle, uint32_t mode, void *pointer)
{
   static const char fn[] = "ObjLib_Wait";
   if (!ObjLibRunning()) {
      OBJLIB_LOG("OBJLIB-LIB: %s : Objlib not initialized.\n", fn);
      return 0;
   }
   /* A wait is no request: nothing of it is in flight for Close to wait
    * out (the count serves requests alone), so it leaves the count be. */
   ObjLibHandleEntry *e = Enter(handle, false);
   if (e == nullptr) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Not a valid handleID : %d\n", fn, handle);
      return 0;
   }
   ObjLibObject *obj = e->object;
   return obj->backend->ops->wait != nullptr ? obj->backend->ops->wait(obj, mode, pointer) : 0;
}

ObjLibError ObjLib_Sync(ObjLibHandle handle)
{
   ObjLibError err = WithHandle(handle, [](ObjLibObject *obj, const ObjLibBackendOps *ops) {
      return ops->sync != nullptr ? ops->sync(obj) : OBJLIB_CLASS_UNSUPPORTED;
   });
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Failed to sync object disk state with memory state: "
                 "%s(%lu).\n",
                 "ObjLib_Sync", ObjLib_Err2String(err), (unsigned long)err);
   }
   return err;
}

ObjLibError ObjLib_WriteDurable(ObjLibHandle handle, const void *buffer, uint64_t length,
                                uint64_t offset)
{
   bool done = false;
   ObjLibError err = WithHandle(handle, [&](ObjLibObject *obj, const ObjLibBackendOps *) {
      return obj->backend == &gObjLibFileBE
                ? ObjLibFileBEWriteDurable(obj, buffer, length, offset, &done)
                : OBJLIB_SUCCESS;
   });
   if (done || err != OBJLIB_SUCCESS) {
      return err;
   }
   err = ObjLib_WriteSync(handle, buffer, length, offset);
   return ObjLib_GetErrorClass(err) == 0 ? ObjLib_Sync(handle) : err;
}

ObjLibError ObjLib_ForceSyncMode(ObjLibHandle handle, bool forceSync)
{
   ObjLibError err = WithHandle(handle, [forceSync](ObjLibObject *obj,
                                                    const ObjLibBackendOps *ops) {
      return ops->forceSyncMode != nullptr ? ops->forceSyncMode(obj, forceSync)
                                           : OBJLIB_CLASS_UNSUPPORTED;
   });
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Failed to set sync mode on handle %d: %s (%lu).\n",
                 "ObjLib_ForceSyncMode", handle, ObjLib_Err2String(err), (unsigned long)err);
   }
   return err;
}

ObjLibError ObjLib_IsHandleAsync(ObjLibHandle handle, bool *isAsync)
{
   if (isAsync == nullptr) {
      return OBJLIB_CLASS_UNINIT;
   }
   ObjLibError err = WithHandle(handle, [isAsync](ObjLibObject *obj,
                                                  const ObjLibBackendOps *ops) {
      return ops->isHandleAsync != nullptr ? ops->isHandleAsync(obj, isAsync)
                                           : OBJLIB_CLASS_UNSUPPORTED;
   });
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Failed to determine if handle '%d' is asynchronous: "
                 "%s(%lu).\n",
                 "ObjLib_IsHandleAsync", handle, ObjLib_Err2String(err), (unsigned long)err);
   }
   return err;
}

ObjLibError ObjLib_GetSize(ObjLibHandle handle, uint64_t *size)
{
   if (ObjLibIsRunning() && size == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   ObjLibSizeInfo info = {};
   ObjLibError err = WithHandle(handle, [&info](ObjLibObject *obj,
                                                const ObjLibBackendOps *ops) {
      return ops->getAllocSize != nullptr
                ? ops->getAllocSize(obj, OBJLIB_SIZE_LOGICAL_ONLY, &info)
                : OBJLIB_CLASS_UNSUPPORTED;
   });
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB: %s :Failed to get logical size of backend object %d : "
                 "%s(%lu).\n",
                 "ObjLib_GetSize", handle, ObjLib_Err2String(err), (unsigned long)err);
      return err;
   }
   *size = info.logicalBytes;
   return OBJLIB_SUCCESS;
}

ObjLibError ObjLib_GetAllocSize(ObjLibHandle handle, uint32_t flags, ObjLibSizeInfo *info)
{
   if (ObjLibIsRunning() && info == nullptr) {
      return OBJLIB_CLASS_INVALID;
   }
   ObjLibError err = WithHandle(handle, [flags, info](ObjLibObject *obj,
                                                      const ObjLibBackendOps *ops) {
      return ops->getAllocSize != nullptr ? ops->getAllocSize(obj, flags, info)
                                          : OBJLIB_CLASS_UNSUPPORTED;
   });
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Failed to get size of backend object %d : %s(%lu).\n",
                 "ObjLib_GetAllocSize", handle, ObjLib_Err2String(err), (unsigned long)err);
   }
   return err;
}

ObjLibError ObjLib_Truncate(ObjLibHandle handle, uint64_t size, void *pointer)
{
   ObjLibError err = WithHandle(handle, [size, pointer](ObjLibObject *obj,
                                                        const ObjLibBackendOps *ops) {
      return ops->truncate != nullptr ? ops->truncate(obj, size, pointer)
                                      : OBJLIB_CLASS_UNSUPPORTED;
   });
   if (err != OBJLIB_SUCCESS) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Failed to truncate handle %d: %s (0x%lx).\n",
                 "ObjLib_Truncate", handle, ObjLib_Err2String(err), (unsigned long)err);
   }
   return err;
}

ObjLibError ObjLib_SetAllocSize(ObjLibHandle handle, uint64_t size, ObjLibCompletion callback,
                                void *clientData)
{
   ObjLibError err;
   ObjLibHandleEntry *e = nullptr;
   if (!ObjLibIsRunning()) {
      err = OBJLIB_CLASS_UNINIT;
   } else if ((e = Enter(handle)) == nullptr) {
      err = OBJLIB_CLASS_INVALID;
   } else if (e->object->backend->ops->setAllocSize == nullptr) {
      Leave(e);
      e = nullptr;
      err = OBJLIB_CLASS_UNSUPPORTED;
   } else if (callback == nullptr) {
      err = e->object->backend->ops->setAllocSize(e->object, size, nullptr, nullptr);
      Leave(e);
   } else {
      ObjLibCompletionNode *node = TakeNode(e, callback, clientData);
      err = e->object->backend->ops->setAllocSize(e->object, size, CompletionWrapper, node);
      SettleRefused(err, e, node);
   }
   if (err != OBJLIB_SUCCESS && !OBJLIB_IS_PENDING(err)) {
      OBJLIB_LOG("OBJLIB-LIB: %s: Failed to allocate more blocks for backend object %d : "
                 "%s(%lu).\n",
                 "ObjLib_SetAllocSize", handle, ObjLib_Err2String(err), (unsigned long)err);
      if (e == nullptr) {
         return Deliver(err, callback, clientData, 0);
      }
   }
   return err;
}

ObjLibHandleEntry *ObjLibEnterHandle(ObjLibHandle handle)
{
   return ObjLibIsRunning() ? Enter(handle) : nullptr;
}

void ObjLibLeaveHandle(ObjLibHandleEntry *entry)
{
   Leave(entry);
}

void ObjLibLock(void)
{
   MXUser_AcquireExclLock(gLock);
}

void ObjLibUnlock(void)
{
   MXUser_ReleaseExclLock(gLock);
}

ObjLibError ObjLibWithObject(ObjLibHandle handle,
                             ObjLibError (*fn)(ObjLibObject *obj, void *context),
                             void *context)
{
   return WithHandle(handle, [fn, context](ObjLibObject *obj, const ObjLibBackendOps *) {
      return fn(obj, context);
   });
}

}  // extern "C"
