/*
 * The handle table and the life of a handle (tarnHandle.h).
 *
 * The table lock guards the growth of the table, the free list, the
 * final-release queue, the live count and the type of free slots; it is
 * never held while an operation slot runs.  Lookups take no lock: block
 * pointers are published before the capacity that covers them, a slot's
 * new id is stored before anything else of the slot changes, and id, type
 * and flags are atomics.  Each handle's recursive lock (shared with its
 * parent) guards the rest of its state.
 */
#include <stdlib.h>
#include <string.h>

#include <string>


#include "tarn/vm/tarnDevice.h"
#include "tarn/handles/tarnAsyncOp.h"
#include "tarn/handles/tarnJob.h"
#include "tarn/handles/tarnMetaData.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/snapshot/tarnSnapshot.h"
#include "file/file.h"
#include "file/fileLock.h"
#include "tarn/handles/tarnTranslate.h"
#include "tarn/host/tarnHost.h"
#include "lock/userlock.h"
#include "log/log.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "dictionary/dictionary.h"
#include "msg/msg.h"
#include "vmdb/vmdb.h"

namespace {

struct HandleTable {
   MXUserRecLock *lock = nullptr;
   std::atomic<CastwellHandleState *> blocks[CASTWELL_HANDLE_MAX_SLOTS / CASTWELL_HANDLE_BLOCK_SLOTS];
   std::atomic<uint32_t> capacity{0};
   uint32_t live = 0;
   CastwellHandleState *freeList = nullptr;
   CastwellHandleState *releaseQueue = nullptr;
   CastwellHandleState *releaseQueueTail = nullptr;
};

HandleTable table;
bool initialized = false;
CastwellHandleTypeRecord typeRecords[CASTWELL_HANDLE_TYPE_COUNT];
std::atomic<CastwellFinalReleaseWakeFn> wakeHook{nullptr};
std::atomic<uint32_t> connectOptions{0};

bool ApiLogOn()
{
   return Tarn_GetDebugLevels().logLevel > 0;
}

class TableLock {
public:
   TableLock() { MXUser_AcquireRecLock(table.lock); }
   ~TableLock() { MXUser_ReleaseRecLock(table.lock); }
   TableLock(const TableLock &) = delete;
   TableLock &operator=(const TableLock &) = delete;
};

class StateLock {
public:
   explicit StateLock(CastwellHandleState *s) : s_(s) { CastwellSDKLockHandleState(s_); }
   ~StateLock() { CastwellSDKUnlockHandleState(s_); }
   StateLock(const StateLock &) = delete;
   StateLock &operator=(const StateLock &) = delete;

private:
   CastwellHandleState *s_;
};

void GrowTable()
{
   if (table.capacity + CASTWELL_HANDLE_BLOCK_SLOTS > CASTWELL_HANDLE_MAX_SLOTS) {
      Log("%s: Exceeding the handle limit in the system\n", "CastwellGrowHandleTable");
      Panic_Fatal("%s: Exceeding the handle limit in the system", "CastwellGrowHandleTable");
   }
   CastwellHandleState *block = new CastwellHandleState[CASTWELL_HANDLE_BLOCK_SLOTS]();
   uint32_t base = table.capacity.load();
   for (uint32_t i = 0; i < CASTWELL_HANDLE_BLOCK_SLOTS; i++) {
      if (base + i == 0) {
         continue;
      }
      block[i].id = base + i;
      block[i].nextFree = table.freeList;
      table.freeList = &block[i];
   }
   table.blocks[base / CASTWELL_HANDLE_BLOCK_SLOTS].store(block, std::memory_order_release);
   table.capacity.store(base + CASTWELL_HANDLE_BLOCK_SLOTS, std::memory_order_release);
}

/* The slot of an index; NULL when out of the table. */
inline __attribute__((always_inline)) CastwellHandleState *SlotOf(uint32_t index)
{
   if (index == 0 || index >= table.capacity.load(std::memory_order_acquire)) {
      return nullptr;
   }
   CastwellHandleState *block =
      table.blocks[index / CASTWELL_HANDLE_BLOCK_SLOTS].load(std::memory_order_acquire);
   return block == nullptr ? nullptr : &block[index % CASTWELL_HANDLE_BLOCK_SLOTS];
}

enum Refusal { REFUSED_ID, REFUSED_ZOMBIE, REFUSED_DELETED, REFUSED_TYPE };

/*
 * Logs why a look-up refused a handle and answers NULL.  Kept out of the
 * look-up itself, which every call of the interface goes through, so that
 * its common road sets up no frame for the messages.  For a wrong type the
 * first argument is the expected type.
 */
__attribute__((noinline, cold)) CastwellHandleState *RefuseHandle(uint32_t handle,
                                                                  CastwellHandleState *s,
                                                                  Refusal why)
{
   static const char *fn = "CastwellSDKGetHandleState";
   switch (why) {
   case REFUSED_ID:
      if (s == nullptr) {
         if (ApiLogOn()) {
            Log("%s. Invalid handle id. handleId = %d\n", fn, (int)handle);
         }
         return nullptr;
      }
      Log(s->refCount.load() > 0 ? "%s: handle mismatch in use, paramId=%d, objectId=%d\n"
                                 : "%s: handle mismatch destroyed, paramId=%d, objectId=%d\n",
          fn, (int)handle, (int)s->id);
      Log("%s: paramGenNo=%d, objectGenNo=%d, index=%d\n", fn,
          (int)((handle & CASTWELL_HANDLE_GEN_MASK) >> CASTWELL_HANDLE_GEN_SHIFT),
          (int)((s->id & CASTWELL_HANDLE_GEN_MASK) >> CASTWELL_HANDLE_GEN_SHIFT),
          (int)(handle & CASTWELL_HANDLE_INDEX_MASK));
      return nullptr;
   case REFUSED_ZOMBIE:
      if (ApiLogOn()) {
         Log("%s. Tried to open a zombie handle. handleId = %d\n", fn, (int)handle);
      }
      return nullptr;
   case REFUSED_DELETED:
      if (ApiLogOn()) {
         Log("%s. Tried to open a deleted handle. handleId = %d\n", fn, (int)handle);
      }
      return nullptr;
   case REFUSED_TYPE:
      if (ApiLogOn()) {
         Log("%s. Tried to open a handle with the wrong type. Expected %d, actual = %d\n", fn,
             (int)handle, (int)s->handleType);
      }
      return nullptr;
   }
   return nullptr;
}

void ResetState(CastwellHandleState *s, uint32_t handleType, CastwellFile *xmlFile)
{
   s->handleType = handleType;
   s->refCount.store(1);
   s->typeObject = nullptr;
   s->flags = 0;
   s->lock = nullptr;
   s->lockDepth = 0;
   s->releaseAtLastUnlock = false;
   s->xmlFile = xmlFile;
   if (xmlFile != nullptr) {
      CastwellFile_AddRef(xmlFile);
   }
   s->globalLock = nullptr;
   s->xmlGroup = nullptr;
   s->vmdbPath = nullptr;
   s->vmdbCtx = nullptr;
   s->vmdbCtxLock = nullptr;
   s->workingVmdbCtx = nullptr;
   s->setCfgStatePath = nullptr;
   s->changedIntIds = CastwellIntArray{};
   s->changedIntValues = CastwellIntArray{};
   s->ops = &typeRecords[handleType].ops;
   s->typeProperties = typeRecords[handleType].properties;
   s->userContext = 0;
   s->parent = nullptr;
   s->hostHandle = 0;
   s->isWorkingCopy = 0;
   s->changeState = 0;
   s->commitChanges = 0;
   s->jobHandle = 0;
   s->saveJobHandle = 0;
   s->repairPending = 0;
   s->original = nullptr;
   s->warningsPosted = 0;
   s->saveOptions = 0;
   s->workingCopy = nullptr;
   s->subscribers = nullptr;
   s->pendingEvents.store(0);
   s->extraHandle = 0;
   s->cachedStorageTypes = CASTWELL_DEFAULT_CACHED_STORAGE;
   TarnPropertyList_Initialize(&s->propertyCache);
   s->configPath = nullptr;
   s->configDict = nullptr;
   s->backendData = nullptr;
   s->eventQueueHead = nullptr;
   s->eventQueueTail = nullptr;
   s->metadataHandle = 0;
   s->delayedOps = nullptr;
   s->nextFree = nullptr;
   s->wcOptions = 0;
}

CastwellHandleLock *NewHandleLock()
{
   CastwellHandleLock *l = new CastwellHandleLock;
   l->lock = MXUser_CreateRecLock("castwellInfoLock", 0);
   l->users.store(1);
   return l;
}

void PushReleaseQueue(CastwellHandleState *s)
{
   TableLock t;
   s->flags |= CASTWELL_HANDLE_DELETED;
   s->nextFree = nullptr;
   if (table.releaseQueueTail == nullptr) {
      table.releaseQueue = s;
   } else {
      table.releaseQueueTail->nextFree = s;
   }
   table.releaseQueueTail = s;
}

void WakeWorker()
{
   CastwellFinalReleaseWakeFn fn = wakeHook.load(std::memory_order_acquire);
   if (fn != nullptr) {
      fn();
   }
}

/*
 * Whether this caller queues the handle: true once, when no reference and
 * no hold of its lock through it is left.  Called with the handle's lock
 * held, so the decision and the drop it follows are one step for every
 * other holder.
 */
bool ClaimFinalRelease(CastwellHandleState *s)
{
   if (s->refCount.load() != 0 || s->lockDepth != 0 ||
       (s->flags & CASTWELL_HANDLE_RELEASE_QUEUED) != 0) {
      return false;
   }
   s->flags |= CASTWELL_HANDLE_RELEASE_QUEUED;
   return true;
}

/*
 * Called with the handle's lock given back: the worker may free the lock
 * record as soon as the handle is on the queue.
 */
void QueueFinalRelease(CastwellHandleState *s)
{
   PushReleaseQueue(s);
   WakeWorker();
}

/* Under the handle's lock. */
TarnError ReleaseGlobalLock(CastwellHandleState *s)
{
   FileLockToken *token = s->globalLock;
   s->globalLock = nullptr;
   if (token == nullptr) {
      return TARN_OK;
   }
   int err = 0;
   if (!FileLock_Unlock(token, &err, nullptr)) {
      Log("%s: unlock failed, errno %d\n", "Tarn_GlobalUnlockHandle", err);
      return Tarn_TranslateErrno(err);
   }
   return TARN_OK;
}

/*
 * After the drop of the last reference.  Until this thread has decided,
 * nothing else queues the handle (an unlock queues it only when handed the
 * release below), so the lock it takes here is still alive.
 */
void StartFinalRelease(CastwellHandleState *s)
{
   MXUser_AcquireRecLock(s->lock->lock);
   if (s->refCount.load() == 0) {
      /* No one holds the handle any more: another process may have its
       * document now, not only once the worker has come to free it. */
      ReleaseGlobalLock(s);
   }
   bool queue = ClaimFinalRelease(s);
   if (!queue && s->lockDepth > 0 && s->refCount.load() == 0) {
      /* Only this thread can hold the lock now: its own last unlock frees. */
      s->releaseAtLastUnlock = true;
   }
   MXUser_ReleaseRecLock(s->lock->lock);
   if (queue) {
      QueueFinalRelease(s);
   }
}

CastwellReleaseObjectFn ClassReleaseObject(const CastwellHandleState *s)
{
   size_t slot;
   if (s->handleType == TARN_HANDLETYPE_VM) {
      slot = CASTWELL_VM_CLASS_RELEASE_OBJECT_SLOT;
   } else if (s->handleType == TARN_HANDLETYPE_HOST) {
      slot = CASTWELL_HOST_CLASS_RELEASE_OBJECT_SLOT;
   } else {
      return nullptr;
   }
   /* Only a class record installed by a back end has slots past 22. */
   if (s->ops == nullptr || s->ops == &typeRecords[s->handleType].ops) {
      return nullptr;
   }
   CastwellReleaseObjectFn fn;
   memcpy(&fn, reinterpret_cast<const char *>(s->ops) + slot * sizeof(void *), sizeof fn);
   return fn;
}

/* One more reference, only while another is still held. */
bool AddRefIfReferenced(CastwellHandleState *s)
{
   int32_t n = s->refCount.load();
   do {
      if (n <= 0) {
         return false;
      }
   } while (!s->refCount.compare_exchange_weak(n, n + 1));
   return true;
}

/*
 * A reference for a walk of the table, which holds the table's lock (so the
 * slot keeps its id): none on a handle on its way out.  Its lock is not
 * taken, which would turn the order of the two locks around.
 */
bool PinLive(CastwellHandleState *s)
{
   return (s->flags.load() & CASTWELL_HANDLE_RELEASE_QUEUED) == 0 && AddRefIfReferenced(s);
}

void FreeIntArray(CastwellIntArray *a)
{
   free(a->items);
   *a = CastwellIntArray{};
}

/* True when the two paths name one file (or are equal bytes, when asked).
 * On the local hosts a path names a handle only while its file is there,
 * however the paths are compared. */
bool SamePath(const char *a, const char *b, int hostType)
{
   if (a == nullptr || b == nullptr) {
      return false;
   }
   if ((hostType == 3 || hostType == 4) && !File_Exists(b)) {
      return false;
   }
   if ((connectOptions.load() & 0x800u) != 0) {
      return strcmp(a, b) == 0;
   }
   return strcmp(a, b) == 0 || File_IsSameFile(a, b);
}


/* As long as a VM's configuration lock waits (the snapshot operations'). */
constexpr uint32_t kDocumentLockWaitMs = 3500;

/* The path of the handle's document on disk; NULL without one. */
const char *DocumentPath(CastwellHandleState *s)
{
   return s->xmlFile == nullptr ? nullptr : CastwellFile_GetPathName(s->xmlFile);
}

}  // namespace

extern "C" {

void CastwellSetConnectOptions(uint32_t options)
{
   connectOptions.store(options);
}

uint32_t CastwellGetConnectOptions(void)
{
   return connectOptions.load();
}

CastwellFinalReleaseWakeFn CastwellSetFinalReleaseWakeHook(CastwellFinalReleaseWakeFn fn)
{
   return wakeHook.exchange(fn, std::memory_order_acq_rel);
}

/* Constant-initialized: set by the team floor's load-time installer. */
static CastwellTeamTypeOpsFn teamTypeOps = nullptr;

void CastwellSetTeamTypeOpsHook(CastwellTeamTypeOpsFn fn)
{
   teamTypeOps = fn;
}

static void ReleaseListHandle(TarnHandle handle)
{
   Tarn_ReleaseHandle(handle);
}

void CastwellInitHandleTypes(void)
{
   if (table.lock == nullptr) {
      table.lock = MXUser_CreateRecLock("globalHandleListLock", 0);
   }
   TableLock t;
   if (initialized) {
      return;
   }
   /* The table starts empty; its slots are made on the first allocation. */
   static const struct {
      const char *name;
      uint32_t flags;
      const CastwellPropertyDefinition *properties;
   } types[CASTWELL_HANDLE_TYPE_COUNT] = {
      {"Deleted", 1, nullptr},
      {"Deleted", 1, nullptr},
      {"Host", 1, castwellHostProperties},
      {"VM", 3, castwellVmProperties},
      {"VMTeam", 3, castwellVmTeamProperties},
      {"LAN Segment", 1, castwellLanSegmentProperties},
      {"Job", 1, castwellJobProperties},
      {"Snapshot", 1, castwellSnapshotProperties},
      {"Unnamed", 0, nullptr},
      {"PropertyList", 1, nullptr},
      {"Unnamed", 0, nullptr},
      {"ClientMetadata", 1, castwellClientMetadataProperties},
      {"VDBacking", 7, nullptr},
      {"VMDevice", 7, nullptr},
      {"HostObject", 1, nullptr},
   };
   for (uint32_t i = 0; i < CASTWELL_HANDLE_TYPE_COUNT; i++) {
      typeRecords[i] = CastwellHandleTypeRecord{};
      typeRecords[i].name = types[i].name;
      typeRecords[i].handleType = i;
      typeRecords[i].flags = types[i].flags;
      typeRecords[i].properties = types[i].properties;
   }
   typeRecords[TARN_HANDLETYPE_PROPERTY_LIST].ops.FreeObject = CastwellFreePropertyList;
   CastwellJobFillTypeOps(&typeRecords[TARN_HANDLETYPE_JOB].ops);
   CastwellMetaDataFillTypeOps(&typeRecords[TARN_HANDLETYPE_METADATA_CONTAINER].ops,
                               &typeRecords[TARN_HANDLETYPE_LAN_SEGMENT].ops);
   CastwellSnapshotFillTypeOps(&typeRecords[TARN_HANDLETYPE_SNAPSHOT].ops);
   if (teamTypeOps != nullptr) {
      teamTypeOps(&typeRecords[TARN_HANDLETYPE_VMTEAM].ops,
                  &typeRecords[TARN_HANDLETYPE_LAN_SEGMENT].ops);
   }
   CastwellDeviceFillTypeOps(&typeRecords[TARN_HANDLETYPE_VM_DEVICE].ops,
                             &typeRecords[TARN_HANDLETYPE_VD_BACKING].ops);
   TarnPropertyList_SetHandleReleaseHook(ReleaseListHandle);
   initialized = true;
}

bool CastwellIsInitialized(void)
{
   return initialized;
}

const CastwellHandleTypeRecord *CastwellGetHandleTypeRecord(uint32_t handleType)
{
   return handleType < CASTWELL_HANDLE_TYPE_COUNT ? &typeRecords[handleType] : nullptr;
}

CastwellHandleState *CastwellAllocateHandle(uint32_t handleType, CastwellFile *xmlFile,
                                            CastwellHandleState *parent, TarnHandle *outId)
{
   if (!initialized || handleType >= CASTWELL_HANDLE_TYPE_COUNT) {
      TARN_LOG_ERROR(TARN_E_FAIL, "no handle of type %u", handleType);
      return nullptr;
   }
   CastwellHandleState *s;
   {
      TableLock t;
      if (table.freeList == nullptr) {
         GrowTable();
      }
      if (table.freeList == nullptr) {
         TARN_LOG_ERROR(TARN_E_FAIL, nullptr);
         return nullptr;
      }
      s = table.freeList;
      table.freeList = s->nextFree;
      s->generation++;
      uint32_t index = s->id & CASTWELL_HANDLE_INDEX_MASK;
      /* The new id first: no lookup of the old one may see the new state. */
      s->id = index | ((s->generation & 0xfu) << CASTWELL_HANDLE_GEN_SHIFT);
      ResetState(s, handleType, xmlFile);
      table.live++;
   }
   if (parent != nullptr) {
      s->lock = parent->lock;
      s->lock->users.fetch_add(1);
      s->parent = parent;
      if (outId != nullptr) {
         StateLock l(parent);
         *outId = s->id;
      }
   } else {
      s->lock = NewHandleLock();
      s->flags |= CASTWELL_HANDLE_OWNS_LOCK;
      if (outId != nullptr) {
         *outId = s->id;
      }
   }
   return s;
}

CastwellHandleState *CastwellSDKGetHandleState(TarnHandle handle, uint32_t expectedType,
                                               void **typeObject)
{
   if (!initialized) {
      return nullptr;
   }
   CastwellHandleState *s = SlotOf(handle & ~CASTWELL_HANDLE_GEN_MASK);
   if (s == nullptr || s->id != handle) {
      return RefuseHandle(handle, s, REFUSED_ID);
   }
   bool allowDeleted = (expectedType & CASTWELL_HANDLE_ALLOW_DELETED) != 0;
   expectedType &= ~CASTWELL_HANDLE_ALLOW_DELETED;
   if ((s->flags & CASTWELL_HANDLE_DELETED) != 0 && !allowDeleted &&
       expectedType != TARN_HANDLETYPE_ANY) {
      return RefuseHandle(handle, s, REFUSED_ZOMBIE);
   }
   uint32_t handleType = s->handleType;
   if (handleType == TARN_HANDLETYPE_NONE) {
      return RefuseHandle(handle, s, REFUSED_DELETED);
   }
   if (expectedType >= 2 && expectedType != handleType) {
      return RefuseHandle(expectedType, s, REFUSED_TYPE);
   }
   if (typeObject != nullptr) {
      if (s->typeObject == nullptr) {
         return nullptr;
      }
      *typeObject = s->typeObject;
   }
   return s;
}

void CastwellSDKLockHandleState(CastwellHandleState *state)
{
   if (state == nullptr || state->lock == nullptr) {
      return;
   }
   MXUser_AcquireRecLock(state->lock->lock);
   state->lockDepth++;
}

void CastwellSDKUnlockHandleState(CastwellHandleState *state)
{
   if (state == nullptr || state->lock == nullptr) {
      return;
   }
   /*
    * A release of the last reference on another thread may be on its way
    * to the lock: it queues the handle itself, and once this lock is given
    * back the handle may be gone.  So the unlock queues only what a release
    * handed to it, decided before the lock is given back.
    */
   bool queue = false;
   bool deliver = false;
   if (state->lockDepth > 0) {
      state->lockDepth--;
      if (state->lockDepth == 0 &&
          (state->flags.load() & CASTWELL_HANDLE_DELIVER_AT_UNLOCK) != 0) {
         /* Events reported under this thread's hold: their delivery holds
          * a reference, so no release is queued here meanwhile. */
         state->flags.fetch_and(~CASTWELL_HANDLE_DELIVER_AT_UNLOCK);
         deliver = true;
      }
      queue = state->lockDepth == 0 && state->releaseAtLastUnlock && ClaimFinalRelease(state);
   }
   MXUser_ReleaseRecLock(state->lock->lock);
   if (deliver) {
      CastwellDeliverEventsAfterUnlock(state);
   }
   if (queue) {
      QueueFinalRelease(state);
   }
}

uint32_t Tarn_GetHandleType(TarnHandle handle)
{
   CastwellHandleState *s = CastwellSDKGetHandleState(handle, TARN_HANDLETYPE_ANY, nullptr);
   return s == nullptr ? 0 : s->handleType.load();
}

bool CastwellIsHandleDeleted(TarnHandle handle)
{
   CastwellHandleState *s = CastwellSDKGetHandleState(handle, TARN_HANDLETYPE_ANY, nullptr);
   return s == nullptr || (s->flags & CASTWELL_HANDLE_DELETED) != 0;
}

bool CastwellIsValidHandle(TarnHandle handle)
{
   return CastwellSDKGetHandleState(handle, TARN_HANDLETYPE_ANY, nullptr) != nullptr;
}

int32_t CastwellGetHandleRefCount(TarnHandle handle)
{
   CastwellHandleState *s = CastwellSDKGetHandleState(handle, TARN_HANDLETYPE_ANY, nullptr);
   return s == nullptr ? 0 : s->refCount.load();
}

uint32_t CastwellGetLiveHandleCount(void)
{
   if (table.lock == nullptr) {
      return 0;
   }
   TableLock t;
   return table.live;
}

void CastwellSDKNormalizePathSlashes(char *path)
{
   if (path == nullptr) {
      return;
   }
   /* Each pair of adjacent slashes becomes one: three in a row become two. */
   char *out = path;
   for (const char *in = path; *in != '\0'; in++) {
      *out++ = *in;
      if (in[0] == '/' && in[1] == '/') {
         in++;
      }
   }
   *out = '\0';
   size_t length = (size_t)(out - path);
   if (length > 1 && path[length - 1] == '/') {
      path[length - 1] = '\0';
   }
}

TarnError Tarn_AddRefHandleImpl(TarnHandle handle, const char *file, int line)
{
   if (handle == 0) {
      return TARN_OK;
   }
   CastwellHandleState *s = CastwellSDKGetHandleState(handle, TARN_HANDLETYPE_ANY, nullptr);
   if (s == nullptr) {
      return TARN_LOG_ERROR(TARN_E_FAIL, "Add ref a destroyed/recycled handle=%d, file=%s, line=%d.",
                            (int)handle, file != nullptr ? file : "", line);
   }
   s->refCount.fetch_add(1);
   return TARN_OK;
}

TarnError Tarn_AddRefHandle(TarnHandle handle)
{
   return Tarn_AddRefHandleImpl(handle, "", 0);
}

bool CastwellTryPinHandle(CastwellHandleState *s, TarnHandle handle)
{
   if (s == nullptr || handle == 0) {
      return false;
   }
   if (!AddRefIfReferenced(s)) {
      return false;
   }
   /* The slot may have been given to a new handle before the count went
    * up: that one's reference is given back, and the caller has none. */
   if (s->id.load() != handle || (s->flags.load() & CASTWELL_HANDLE_RELEASE_QUEUED) != 0) {
      if (s->refCount.fetch_sub(1) == 1) {
         StartFinalRelease(s);
      }
      return false;
   }
   return true;
}

/*
 * A handle owned by a host that is gone is released all the same: the
 * final release copes with a dead host, and returning early would leak
 * every handle of a disconnected host.
 */
TarnError Tarn_ReleaseHandleImpl(TarnHandle handle, const char *file, int line)
{
   if (!initialized) {
      return TARN_LOG_ERROR(TARN_E_FAIL, "Not initialized. Must be connected to a host.");
   }
   if (handle == 0) {
      return TARN_OK;
   }
   CastwellHandleState *s = CastwellSDKGetHandleState(handle, TARN_HANDLETYPE_ANY, nullptr);
   if (s == nullptr) {
      return TARN_LOG_ERROR(TARN_E_FAIL,
                            "Releasing a recycled or destroyed handle=%d, file=%s, line=%d.",
                            (int)handle, file != nullptr ? file : "", line);
   }
   int32_t before = s->refCount.fetch_sub(1);
   if (before == 1) {
      StartFinalRelease(s);
   }
   return TARN_OK;
}

void Tarn_ReleaseHandle(TarnHandle handle)
{
   Tarn_ReleaseHandleImpl(handle, "", 0);
}

void CastwellMarkHandleDeleted(TarnHandle handle)
{
   if (handle == 0) {
      return;
   }
   CastwellHandleState *s = CastwellSDKGetHandleState(handle, TARN_HANDLETYPE_ANY, nullptr);
   if (s == nullptr) {
      return;
   }
   TarnHandle releaseCopy = 0;
   TarnHandle releaseOriginal = 0;
   TarnHandle releaseSelf = 0;
   {
      StateLock l(s);
      if (s->typeObject != nullptr && s->ops != nullptr && s->ops->FreeObject != nullptr) {
         s->ops->FreeObject(s->typeObject);
      }
      s->typeObject = nullptr;
      CastwellReleaseObjectFn release = ClassReleaseObject(s);
      if (release != nullptr && s->backendData != nullptr) {
         release((int)s->handleType, s->backendData);
      }
      s->flags |= CASTWELL_HANDLE_DELETED;
      s->backendData = nullptr;
      s->parent = nullptr;
      if (s->workingCopy != nullptr) {
         releaseCopy = s->workingCopy->id;
         s->workingCopy = nullptr;
      }
      if (s->isWorkingCopy && s->original != nullptr) {
         CastwellHandleState *o = s->original;
         if (s->wcOptions == 0) {
            StateLock ol(o);
            if (o->workingCopy == s) {
               o->workingCopy = nullptr;
               releaseSelf = s->id;
            }
         }
         releaseOriginal = o->id;
         s->original = nullptr;
      }
   }
   Tarn_ReleaseHandle(releaseCopy);
   Tarn_ReleaseHandle(releaseSelf);
   Tarn_ReleaseHandle(releaseOriginal);
}

void CastwellDestroyHandleWithoutClose(CastwellHandleState *state)
{
   if (state == nullptr) {
      return;
   }
   {
      StateLock l(state);
      state->flags |= CASTWELL_HANDLE_SKIP_CLOSE | CASTWELL_HANDLE_RELEASE_QUEUED;
   }
   PushReleaseQueue(state);
   WakeWorker();
}

void CastwellRunPendingFinalReleases(void)
{
   if (table.lock == nullptr) {
      return;
   }
   for (;;) {
      CastwellHandleState *s;
      {
         TableLock t;
         s = table.releaseQueue;
         if (s == nullptr) {
            return;
         }
         table.releaseQueue = s->nextFree;
         if (table.releaseQueue == nullptr) {
            table.releaseQueueTail = nullptr;
         }
         s->nextFree = nullptr;
      }
      if (s->typeObject != nullptr && s->ops != nullptr && s->ops->CloseBeforeRelease != nullptr &&
          (s->flags & CASTWELL_HANDLE_SKIP_CLOSE) == 0) {
         /* The type closes its object and queues the handle again. */
         s->ops->CloseBeforeRelease(s, 0);
      } else {
         CastwellFreeHandleState(s);
      }
   }
}

CastwellFile *CastwellSwapXmlFile(CastwellHandleState *s, CastwellFile *file)
{
   TableLock t;
   CastwellFile *old = s->xmlFile;
   s->xmlFile = file;
   return old;
}

char *CastwellSwapConfigPath(CastwellHandleState *s, char *path)
{
   TableLock t;
   char *old = s->configPath;
   s->configPath = path;
   return old;
}

char *CastwellCopyVmdbPath(CastwellHandleState *s)
{
   TableLock t;
   return s->vmdbPath != nullptr ? Util_SafeStrdup(s->vmdbPath) : nullptr;
}

void CastwellFreeHandleState(CastwellHandleState *s)
{
   if (s == nullptr) {
      return;
   }
   TarnPropertyList_FreeAllProperties(&s->propertyCache);
   if ((s->flags & CASTWELL_HANDLE_CONFIG_LOADED) != 0 && s->configDict != nullptr) {
      Dictionary_Free(s->configDict);
   }
   s->configDict = nullptr;
   free(CastwellSwapConfigPath(s, nullptr));
   if (s->metadataHandle != 0) {
      CastwellMarkHandleDeleted(s->metadataHandle);
      Tarn_ReleaseHandle(s->metadataHandle);
      s->metadataHandle = 0;
   }
   CastwellFreeHandleEvents(s);
   Tarn_ReleaseHandle(s->extraHandle);
   s->extraHandle = 0;
   if (s->typeObject != nullptr && s->ops != nullptr && s->ops->FreeObject != nullptr) {
      s->ops->FreeObject(s->typeObject);
   }
   s->typeObject = nullptr;
   CastwellReleaseObjectFn release = ClassReleaseObject(s);
   if (release != nullptr && s->backendData != nullptr) {
      release((int)s->handleType, s->backendData);
   }
   s->backendData = nullptr;
   ReleaseGlobalLock(s);
   CastwellFile_Release(CastwellSwapXmlFile(s, nullptr));
   Tarn_ReleaseHandle(s->jobHandle);
   Tarn_ReleaseHandle(s->saveJobHandle);
   s->jobHandle = s->saveJobHandle = 0;
   CastwellHandleLock *lock = s->lock;
   if (lock != nullptr) {
      /* A thread that gave the last reference up may still be inside its
       * unlock of this handle: wait for it to give the lock back first. */
      MXUser_AcquireRecLock(lock->lock);
      MXUser_ReleaseRecLock(lock->lock);
   }
   s->lock = nullptr;
   if (lock != nullptr && lock->users.fetch_sub(1) == 1) {
      MXUser_DestroyRecLock(lock->lock);
      delete lock;
   }
   if ((s->flags & CASTWELL_HANDLE_OWNS_LOCK) != 0) {
      Vmdb_FreeCtx(s->vmdbCtx);
      Vmdb_FreeCtx(s->workingVmdbCtx);
   }
   s->vmdbCtx = s->workingVmdbCtx = nullptr;
   char *vmdbPath;
   {
      TableLock t;
      vmdbPath = s->vmdbPath;
      s->vmdbPath = nullptr;
   }
   free(vmdbPath);
   free(s->setCfgStatePath);
   s->setCfgStatePath = nullptr;
   FreeIntArray(&s->changedIntIds);
   FreeIntArray(&s->changedIntValues);
   s->subscribers = nullptr;
   if (s->original != nullptr) {
      CastwellHandleState *o = s->original;
      StateLock ol(o);
      if (o->workingCopy == s) {
         o->workingCopy = nullptr;
      }
      s->original = nullptr;
   }
   if (s->workingCopy != nullptr) {
      CastwellMarkHandleDeleted(s->workingCopy->id);
      s->workingCopy = nullptr;
   }
   Tarn_ReleaseHandle(s->hostHandle);
   s->hostHandle = 0;
   s->parent = nullptr;
   TarnDelayedOpList *waiting;
   {
      TableLock t;
      /* A free slot is no zombie: its old id meets the deleted-handle check. */
      s->handleType = TARN_HANDLETYPE_NONE;
      s->flags = 0;
      waiting = static_cast<TarnDelayedOpList *>(s->delayedOps);
      s->delayedOps = nullptr;
      s->nextFree = table.freeList;
      table.freeList = s;
      if (table.live > 0) {
         table.live--;
      }
   }
   /* Opens that waited for this handle's release (reason 4) go on: the
    * slot is free, so their look-up no longer finds it. */
   if (waiting != nullptr) {
      TarnAsyncOp_RunDelayedOps(waiting, 4, true);
      delete waiting;
   }
}

TarnError Tarn_GlobalLockHandle(TarnHandle handle, int lockArgument)
{
   static const char fn[] = "Tarn_GlobalLockHandle";
   (void)lockArgument;
   CastwellHandleState *s = CastwellSDKGetHandleState(handle, 0, nullptr);
   if (s == nullptr || s->handleType == TARN_HANDLETYPE_NONE) {
      return TARN_E_INVALID_HANDLE;
   }
   std::string path;
   {
      StateLock l(s);
      const char *p = DocumentPath(s);
      if (p == nullptr || s->globalLock != nullptr) {
         return TARN_OK;
      }
      path = p;
   }
   /* The wait runs without the handle's lock, so that the handle stays
    * usable by other threads while another process holds the document. */
   int err = 0;
   FileLockToken *token = FileLock_Lock(path.c_str(), false, kDocumentLockWaitMs, &err, nullptr);
   if (token == nullptr) {
      Log("%s: cannot lock %s, errno %d\n", fn, path.c_str(), err);
      return Tarn_TranslateErrno(err);
   }
   StateLock l(s);
   if (s->globalLock != nullptr || DocumentPath(s) == nullptr ||
       path != DocumentPath(s)) {
      /* Another thread locked it meanwhile, or the document moved. */
      FileLock_Unlock(token, nullptr, nullptr);
      return TARN_OK;
   }
   s->globalLock = token;
   return TARN_OK;
}

TarnError Tarn_GlobalUnlockHandle(TarnHandle handle, int lockArgument)
{
   (void)lockArgument;
   CastwellHandleState *s =
      CastwellSDKGetHandleState(handle, CASTWELL_HANDLE_ALLOW_DELETED, nullptr);
   if (s == nullptr || s->handleType == TARN_HANDLETYPE_NONE) {
      return TARN_E_INVALID_HANDLE;
   }
   StateLock l(s);
   return ReleaseGlobalLock(s);
}

bool CastwellIsHandleGloballyLocked(TarnHandle handle, int lockArgument)
{
   (void)lockArgument;
   CastwellHandleState *s = CastwellSDKGetHandleState(handle, 0, nullptr);
   if (s == nullptr || s->handleType == TARN_HANDLETYPE_NONE) {
      return false;
   }
   std::string path;
   {
      StateLock l(s);
      const char *p = DocumentPath(s);
      if (p == nullptr) {
         return false;
      }
      path = p;
   }
   int err = 0;
   return FileLock_IsLocked(path.c_str(), &err, nullptr);
}

const char *CastwellGetHandleFilePath(CastwellHandleState *state)
{
   if (state == nullptr) {
      return nullptr;
   }
   if (state->isWorkingCopy && state->original != nullptr) {
      return CastwellFile_GetPathName(state->original->xmlFile);
   }
   return CastwellFile_GetPathName(state->xmlFile);
}

TarnError Tarn_ReadConfigFile(CastwellHandleState *state)
{
   if (state == nullptr || state->configPath == nullptr) {
      return TARN_E_FAIL;
   }
   if (state->configDict != nullptr) {
      Dictionary_Clear(state->configDict);
   } else {
      state->configDict = Dictionary_Create();
   }
   state->flags |= CASTWELL_HANDLE_CONFIG_LOADED;
   if (!Dictionary_LoadNoMsgs(state->configDict, state->configPath)) {
      Msg_Reset(false);
      return TARN_E_FAIL;
   }
   return TARN_OK;
}

TarnError Tarn_GetVMDBInfo(TarnHandle handle, bool clone, uint32_t cloneFlags, VmdbCtx **ctx,
                           char **vmdbPath, char **requestPath)
{
   CastwellHandleState *s = CastwellSDKGetHandleState(handle, 0, nullptr);
   if (s == nullptr) {
      return TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr);
   }
   StateLock l(s);
   if (ctx != nullptr) {
      *ctx = nullptr;
      if (clone) {
         if (s->vmdbCtx == nullptr || Vmdb_CloneCtx(s->vmdbCtx, cloneFlags, ctx) < 0) {
            return TARN_LOG_ERROR(TARN_E_VMDB, nullptr);
         }
      } else {
         *ctx = s->workingVmdbCtx != nullptr ? s->workingVmdbCtx : s->vmdbCtx;
         s->flags |= TQXI_CLIENT_SHARES_VMDB_CONTEXT;
      }
   }
   if (vmdbPath != nullptr) {
      *vmdbPath = s->vmdbPath != nullptr ? Util_SafeStrdup(s->vmdbPath) : nullptr;
   }
   if (requestPath != nullptr) {
      *requestPath = s->setCfgStatePath != nullptr ? Util_SafeStrdup(s->setCfgStatePath) : nullptr;
   }
   return TARN_OK;
}

bool Tarn_GetExistingHandleForPathName(TarnHandle host, const char *path, int pathKind,
                                       uint32_t handleType, TarnHandle *out)
{
   /* Without a host every handle counts as one of the default host. */
   int hostType = 1;
   if (host != 0) {
      void *object = nullptr;
      if (CastwellSDKGetHandleState(host, TARN_HANDLETYPE_HOST, &object) == nullptr ||
          object == nullptr) {
         return false;
      }
      hostType = static_cast<const CastwellHostRecord *>(object)->hostType;
   }
   if (path == nullptr || !TarnMsg_IsValidString(path) || table.lock == nullptr) {
      return false;
   }
   CastwellHandleState *found = nullptr;
   {
      TableLock t;
      for (uint32_t i = 1; i < table.capacity && found == nullptr; i++) {
         CastwellHandleState *s = SlotOf(i);
         if (s == nullptr || (s->flags & CASTWELL_HANDLE_DELETED) != 0 ||
             s->handleType != handleType || s->isWorkingCopy || s->refCount.load() <= 0 ||
             (host != 0 && s->hostHandle != host)) {
            continue;
         }
         bool match = false;
         if (pathKind == CASTWELL_PATH_VMDB) {
            match = s->vmdbPath != nullptr && strcmp(s->vmdbPath, path) == 0;
         } else if (pathKind == CASTWELL_PATH_XML_FILE) {
            match = s->xmlFile != nullptr &&
                    SamePath(path, CastwellFile_GetPathName(s->xmlFile), hostType);
         } else if (pathKind == CASTWELL_PATH_CONFIG && handleType == TARN_HANDLETYPE_VM) {
            match = SamePath(path, s->configPath, hostType);
         }
         /* The caller's reference only while another is still held: a
          * release on another thread may be taking the last one now, and a
          * handle on its way out is found by no one. */
         if (match && (out == nullptr || PinLive(s))) {
            found = s;
            if (pathKind != CASTWELL_PATH_VMDB) {
               Log("%s. Found existing handle for %s (handleType=%d). handle=%d.\n",
                   "Tarn_GetExistingHandleForPathName", path, (int)handleType, (int)s->id);
            }
            if (out != nullptr) {
               *out = s->id;
            }
         }
      }
   }
   return found != nullptr;
}

TarnHandle CastwellFindPersistentVMHandleByConfigPath(TarnHandle host, const char *path,
                                                      int pathKind, uint32_t handleType,
                                                      bool unreferencedOnly)
{
   if (pathKind != CASTWELL_PATH_CONFIG || handleType != TARN_HANDLETYPE_VM ||
       path == nullptr || table.lock == nullptr) {
      return 0;
   }
   TableLock t;
   for (uint32_t i = 1; i < table.capacity; i++) {
      CastwellHandleState *s = SlotOf(i);
      if (s == nullptr || s->handleType != TARN_HANDLETYPE_VM || s->isWorkingCopy ||
          s->xmlFile == nullptr || (host != 0 && s->hostHandle != host) ||
          s->configPath == nullptr || strcmp(s->configPath, path) != 0) {
         continue;
      }
      if (unreferencedOnly && (s->flags & CASTWELL_HANDLE_RELEASE_QUEUED) == 0 &&
          s->refCount.load() > 0) {
         continue;
      }
      return s->id.load();
   }
   return 0;
}

bool CastwellDelayOpUntilHandleFreed(TarnHandle handle, CastwellAsyncOp *op)
{
   if (handle == 0 || op == nullptr || table.lock == nullptr) {
      return false;
   }
   /* The free takes the list and empties the slot's type in one step under
    * this lock: an op queued here is always run, and none is queued on a
    * handle that is gone. */
   TableLock t;
   CastwellHandleState *s = SlotOf(handle & ~CASTWELL_HANDLE_GEN_MASK);
   if (s == nullptr || s->id.load() != handle || s->handleType == TARN_HANDLETYPE_NONE) {
      return false;
   }
   if (s->delayedOps == nullptr) {
      s->delayedOps = new TarnDelayedOpList{};
   }
   TarnAsyncOp_DelayOp(static_cast<TarnDelayedOpList *>(s->delayedOps), op, 4);
   return true;
}

bool CastwellFindHandleOfType(uint32_t handleType, CastwellHandlePredicate predicate,
                              void *argument, CastwellHandleState **out)
{
   if (predicate == nullptr || table.lock == nullptr) {
      return false;
   }
   TableLock t;
   for (uint32_t i = 1; i < table.capacity; i++) {
      CastwellHandleState *s = SlotOf(i);
      if (s == nullptr || s->handleType != handleType || s->isWorkingCopy ||
          (s->flags & CASTWELL_HANDLE_DELETED) != 0 || s->refCount.load() <= 0) {
         continue;
      }
      if (predicate(s, argument)) {
         if (out != nullptr) {
            /* As the walk by path: no reference on a handle on its way out. */
            if (!PinLive(s)) {
               continue;
            }
            *out = s;
         }
         return true;
      }
   }
   return false;
}

void CastwellReleaseHostVMBackendData(TarnHandle host)
{
   if (host == 0 || table.lock == nullptr) {
      return;
   }
   TableLock t;
   for (uint32_t i = 1; i < table.capacity; i++) {
      CastwellHandleState *s = SlotOf(i);
      if (s == nullptr || s->handleType != TARN_HANDLETYPE_VM || s->hostHandle != host) {
         continue;
      }
      CastwellReleaseObjectFn release = ClassReleaseObject(s);
      if (release != nullptr && s->backendData != nullptr) {
         release((int)s->handleType, s->backendData);
      }
      s->backendData = nullptr;
   }
}

void CastwellVMVmdbCallback(TarnHandle handle, CastwellVmdbHandler handler, void *changes,
                            CastwellVmdbHandler nodeRemovalHandler,
                            CastwellVmdbChangesHaveRemoval hasRemoval)
{
   CastwellHandleState *s =
      CastwellSDKGetHandleState(handle, TARN_HANDLETYPE_VM | CASTWELL_HANDLE_ALLOW_DELETED,
                                nullptr);
   if (s == nullptr) {
      return;
   }
   /* The VM object is read only under a reference, or while its close
    * keeps it for this removal: a handle whose last reference has just
    * gone may be being freed on another thread. */
   auto ownsObject = [s] {
      return s->typeObject != nullptr && *static_cast<CastwellHandleState **>(s->typeObject) == s;
   };
   /* The reference keeps the release (and the freeing of the lock) from
    * starting while the handler runs. */
   if (CastwellTryPinHandle(s, handle)) {
      {
         StateLock l(s);
         if (handler != nullptr && ownsObject()) {
            handler(s->typeObject, changes);
         }
      }
      Tarn_ReleaseHandle(handle);
   } else if ((s->flags.load() & CASTWELL_HANDLE_AWAIT_REMOVAL) != 0 &&
              s->refCount.load() <= 0 && nodeRemovalHandler != nullptr && hasRemoval != nullptr &&
              hasRemoval(changes) && ownsObject()) {
      nodeRemovalHandler(s->typeObject, changes);
   }
}

}  // extern "C"
