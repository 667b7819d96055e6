/*
 * Tarn handles: the process-wide handle table, the record behind each
 * handle id, the fifteen handle types with their operation slots, reference
 * counting with a deferred final release, the per-handle lock and finding
 * an open handle by path.
 *
 * A TarnHandle is a 32-bit id: bits 0-19 the slot index in the table, bits
 * 20-23 the slot's generation (counted up by one each time the slot is
 * allocated, wrapping after 15), bits 24-31 zero.  Index 0 is never handed
 * out, so 0 means "no handle".  A lookup accepts an id only when it equals
 * the id stored in its slot, so an id kept after its object was freed and
 * the slot reused fails.
 *
 * The table grows by blocks of 64 slots that never move, so a state pointer
 * stays valid while a reference is held, and a lookup needs no lock: it
 * finds the block and the slot from the index and compares one id.  The last reference never frees
 * on the releasing thread: the handle is queued, and the queue is drained
 * by CastwellRunPendingFinalReleases (the asynchronous-operation worker,
 * woken through the hook below).
 */
#ifndef CASTWELL_CASTWELLHANDLE_H
#define CASTWELL_CASTWELLHANDLE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tarn/handles/tarnFile.h"
#include "tarnMsg/tarnShared.h"

#ifdef __cplusplus
#include <atomic>
typedef std::atomic<int32_t> CastwellAtomicInt32;
typedef std::atomic<uint32_t> CastwellAtomicUint32;
extern "C" {
#else
typedef _Atomic int32_t CastwellAtomicInt32;
typedef _Atomic uint32_t CastwellAtomicUint32;
#endif

typedef enum TarnHandleType {
   TARN_HANDLETYPE_NONE           = 0,
   TARN_HANDLETYPE_ANY            = 1,   /* as an expected type: any, deleted ones too */
   TARN_HANDLETYPE_HOST           = 2,
   TARN_HANDLETYPE_VM             = 3,
   TARN_HANDLETYPE_VMTEAM         = 4,
   TARN_HANDLETYPE_LAN_SEGMENT    = 5,
   TARN_HANDLETYPE_JOB            = 6,
   TARN_HANDLETYPE_SNAPSHOT       = 7,
   TARN_HANDLETYPE_PROPERTY_LIST  = 9,
   TARN_HANDLETYPE_METADATA_CONTAINER = 11,
   TARN_HANDLETYPE_VD_BACKING     = 12,
   TARN_HANDLETYPE_VM_DEVICE      = 13,
   TARN_HANDLETYPE_HOST_OBJECT    = 14,
} TarnHandleType;

#define CASTWELL_HANDLE_TYPE_COUNT 15
/* In an expected type: deleted (zombie) handles are accepted. */
#define CASTWELL_HANDLE_ALLOW_DELETED 0x1000000u

#define CASTWELL_HANDLE_INDEX_MASK   0xfffffu
#define CASTWELL_HANDLE_GEN_SHIFT    20
#define CASTWELL_HANDLE_GEN_MASK     0xf00000u
#define CASTWELL_HANDLE_BLOCK_SLOTS  64u
#define CASTWELL_HANDLE_MAX_SLOTS    1048576u

/* CastwellHandleState.flags */
#define CASTWELL_HANDLE_DELETED             0x1u
#define CASTWELL_HANDLE_RELEASE_QUEUED      0x2u
#define CASTWELL_HANDLE_STALE_DEVICE        0x4u
#define TQXI_CLIENT_SHARES_VMDB_CONTEXT     0x20u
#define CASTWELL_HANDLE_OWNS_LOCK           0x40u
#define CASTWELL_HANDLE_SKIP_CLOSE          0x80u
#define CASTWELL_HANDLE_CONFIG_LOADED       0x100u
#define CASTWELL_HANDLE_NO_MORE_EVENTS      0x200u
#define CASTWELL_HANDLE_USER_CONTEXT_SET    0x400u
/* A thread is delivering the handle's queued events (tarnJob.cc). */
#define CASTWELL_HANDLE_DELIVERING          0x800u
/* Closed with its last reference gone and waiting for its VM's tree to be
 * removed: whoever clears the bit finishes the handle. */
#define CASTWELL_HANDLE_AWAIT_REMOVAL       0x1000u
/* Events due at once were queued while the reporter held the handle's
 * lock: its last unlock delivers them (tarnJob.cc). */
#define CASTWELL_HANDLE_DELIVER_AT_UNLOCK   0x2000u

/* CastwellHandleTypeRecord.flags */
#define CASTWELL_TYPE_FLAG_BASE         0x1u
#define CASTWELL_TYPE_FLAG_PERSISTENT   0x2u
#define CASTWELL_TYPE_FLAG_DEVICE_PATHS 0x4u

typedef struct CastwellHandleState CastwellHandleState;
struct CastwellPropertyDefinition;
struct Dictionary;
struct VmdbCtx;
struct MXUserRecLock;
struct MXUserExclLock;

/* The 23 operation slots, in slot order.  A VM or host class record that a
 * back end installs in a handle's ops begins with these and continues with
 * its own pointer-sized slots from slot 23 on. */
typedef TarnError (*CastwellGetStringFn)(CastwellHandleState *, int32_t, char **);
typedef TarnError (*CastwellSetStringFn)(CastwellHandleState *, int32_t, const char *);
typedef TarnError (*CastwellGetIntegerFn)(CastwellHandleState *, int32_t, int32_t *);
typedef TarnError (*CastwellSetIntegerFn)(CastwellHandleState *, int32_t, int32_t);
typedef TarnError (*CastwellGetBoolFn)(CastwellHandleState *, int32_t, bool *);
typedef TarnError (*CastwellSetBoolFn)(CastwellHandleState *, int32_t, bool);
typedef TarnError (*CastwellGetHandleFn)(CastwellHandleState *, int32_t, TarnHandle *);
typedef TarnError (*CastwellSetHandleFn)(CastwellHandleState *, int32_t, TarnHandle);
typedef TarnError (*CastwellGetInt64Fn)(CastwellHandleState *, int32_t, int64_t *);
typedef TarnError (*CastwellSetInt64Fn)(CastwellHandleState *, int32_t, int64_t);
typedef TarnError (*CastwellGetBlobFn)(CastwellHandleState *, int32_t, int32_t *, uint8_t **);
typedef TarnError (*CastwellSetBlobFn)(CastwellHandleState *, int32_t, int32_t,
                                       const uint8_t *);
typedef TarnError (*CastwellGetPtrFn)(CastwellHandleState *, int32_t, void **);
typedef TarnError (*CastwellSetPtrFn)(CastwellHandleState *, int32_t, void *);

typedef struct CastwellHandleOps {
   CastwellGetStringFn GetStringProperty;                 /* 0 */
   CastwellSetStringFn SetStringProperty;                 /* 1 */
   CastwellGetIntegerFn GetIntegerProperty;               /* 2 */
   CastwellSetIntegerFn SetIntegerProperty;               /* 3 */
   CastwellGetBoolFn GetBoolProperty;                     /* 4 */
   CastwellSetBoolFn SetBoolProperty;                     /* 5 */
   CastwellGetHandleFn GetHandleProperty;                 /* 6 */
   CastwellSetHandleFn SetHandleProperty;                 /* 7 */
   CastwellGetInt64Fn GetInt64Property;                   /* 8 */
   CastwellSetInt64Fn SetInt64Property;                   /* 9 */
   CastwellGetBlobFn GetBlobProperty;                     /* 10 */
   CastwellSetBlobFn SetBlobProperty;                     /* 11 */
   CastwellGetPtrFn GetPtrProperty;                       /* 12 */
   CastwellSetPtrFn SetPtrProperty;                       /* 13 */
   TarnError (*ReloadAfterSave)(CastwellHandleState *original, bool *completesLater);
   TarnError (*InitWorkingCopy)(CastwellHandleState *original, CastwellHandleState *copy,
                                void *argument);
   TarnError (*DiscardWorkingCopy)(CastwellHandleState *copy);
   TarnError (*PrepareToPersist)(CastwellHandleState *state);
   TarnError (*CommitWorkingCopy)(CastwellHandleState *copy, int commit, bool *completesLater);
   TarnError (*FinishSave)(CastwellHandleState *copy);
   void (*CloseBeforeRelease)(CastwellHandleState *state, int argument);
   void (*FreeObject)(void *typeObject);
   void (*EventsDelivered)(CastwellHandleState *state);
} CastwellHandleOps;

#define CASTWELL_SLOT_COUNT 23
/* ReleaseObject of a class record, called with the handle type and backendData. */
typedef void (*CastwellReleaseObjectFn)(int handleType, void *backendData);
#define CASTWELL_HOST_CLASS_RELEASE_OBJECT_SLOT 24
#define CASTWELL_VM_CLASS_RELEASE_OBJECT_SLOT   35

typedef struct CastwellHandleTypeRecord {
   const char *name;
   uint32_t handleType;
   uint32_t flags;
   CastwellHandleOps ops;
   const struct CastwellPropertyDefinition *properties;
   const struct CastwellPropertyDefinition *overrideProperties;
} CastwellHandleTypeRecord;

/*
 * Shared by a handle and the handles created under it.
 *
 * Lock order: the host's lock, then a team's, then a VM's, then a job's;
 * of a working copy and its original, the copy's first (a read through a
 * copy reaches its original under the copy's lock, a save or discard ends
 * at the original; so a copy is made with the original's lock given back,
 * tarnWorkingCopy.cc).  A device shares its VM's lock.  A VM (or team)
 * that reports to its job holds its own lock while the report takes the
 * job's; so nothing run under a job's lock may take a VM's or a team's:
 * a job's queued events reach their subscribers without the job's lock
 * (tarnJob.cc), and a job's own code calls no VM or team while it holds
 * it.  The handle table's lock comes after all of them: the table's walk
 * takes a handle's lock only to read it, never the other way round.
 */
typedef struct CastwellHandleLock {
   struct MXUserRecLock *lock;
   CastwellAtomicInt32 users;
} CastwellHandleLock;

typedef struct CastwellIntArray {
   int32_t *items;
   size_t count;
   size_t capacity;
} CastwellIntArray;

/* id, handleType and flags are read by lookups without the table lock. */
struct CastwellHandleState {
   CastwellAtomicUint32 id;
   CastwellAtomicUint32 handleType;
   CastwellAtomicInt32 refCount;
   void *typeObject;
   CastwellAtomicUint32 flags;
   CastwellHandleLock *lock;
   uint32_t lockDepth;
   /* Set (under the lock) by a release of the last reference that found
    * the lock held through this handle on its own thread: the last unlock
    * then queues the handle.  No other unlock may: a release on another
    * thread that dropped the last reference still queues it itself. */
   bool releaseAtLastUnlock;
   CastwellFile *xmlFile;
   /* The on-disk lock of xmlFile's path taken by Tarn_GlobalLockHandle;
    * NULL when not held.  Released by the unlock or the handle's release. */
   struct FileLockToken *globalLock;
   void *xmlGroup;
   char *vmdbPath;
   struct VmdbCtx *vmdbCtx;
   struct MXUserExclLock *vmdbCtxLock;
   struct VmdbCtx *workingVmdbCtx;
   char *setCfgStatePath;
   CastwellIntArray changedIntIds;
   CastwellIntArray changedIntValues;
   const CastwellHandleOps *ops;
   const struct CastwellPropertyDefinition *typeProperties;
   int64_t userContext;
   CastwellHandleState *parent;
   TarnHandle hostHandle;
   uint8_t isWorkingCopy;
   uint32_t changeState;
   uint8_t commitChanges;
   TarnHandle jobHandle;
   TarnHandle saveJobHandle;
   /* 1 while the last repair search found an issue that no repair ended. */
   int32_t repairPending;
   CastwellHandleState *original;
   uint8_t warningsPosted;
   uint32_t saveOptions;
   CastwellHandleState *workingCopy;
   void *subscribers;
   CastwellAtomicInt32 pendingEvents;
   TarnHandle extraHandle;
   uint32_t cachedStorageTypes;
   TarnPropertyList propertyCache;
   char *configPath;
   struct Dictionary *configDict;
   void *backendData;
   void *eventQueueHead;
   void *eventQueueTail;
   TarnHandle metadataHandle;
   void *delayedOps;
   CastwellHandleState *nextFree;
   uint32_t wcOptions;
   uint32_t generation;
};

/* Table and lookup. */
void CastwellInitHandleTypes(void);
/* The VM-team floor's part of the handle types: it fills the VM-team type's
 * slots and the LAN segment's finishing save.  The team floor installs it
 * when libtarn loads, before any connect initializes the types; with none
 * installed those slots stay empty. */
typedef void (*CastwellTeamTypeOpsFn)(CastwellHandleOps *teamOps, CastwellHandleOps *lanOps);
void CastwellSetTeamTypeOpsHook(CastwellTeamTypeOpsFn fn);
bool CastwellIsInitialized(void);
const CastwellHandleTypeRecord *CastwellGetHandleTypeRecord(uint32_t handleType);
CastwellHandleState *CastwellAllocateHandle(uint32_t handleType, CastwellFile *xmlFile,
                                            CastwellHandleState *parent, TarnHandle *outId);
CastwellHandleState *CastwellSDKGetHandleState(TarnHandle handle, uint32_t expectedType,
                                               void **typeObject);
void CastwellSDKLockHandleState(CastwellHandleState *state);
void CastwellSDKUnlockHandleState(CastwellHandleState *state);
uint32_t Tarn_GetHandleType(TarnHandle handle);
bool CastwellIsHandleDeleted(TarnHandle handle);
bool CastwellIsValidHandle(TarnHandle handle);
int32_t CastwellGetHandleRefCount(TarnHandle handle);
void CastwellSDKNormalizePathSlashes(char *path);
/* The number of live handles. */
uint32_t CastwellGetLiveHandleCount(void);

/* References and deletion. */
TarnError Tarn_AddRefHandleImpl(TarnHandle handle, const char *file, int line);
TarnError Tarn_AddRefHandle(TarnHandle handle);
/* A reference for code that reaches a handle by its id from a callback:
 * taken only while the handle still has one (it never brings back a handle
 * whose release has begun), so its lock and object outlive the callback.
 * Given back with Tarn_ReleaseHandle(handle), after any unlock. */
bool CastwellTryPinHandle(CastwellHandleState *state, TarnHandle handle);
TarnError Tarn_ReleaseHandleImpl(TarnHandle handle, const char *file, int line);
void Tarn_ReleaseHandle(TarnHandle handle);
void CastwellMarkHandleDeleted(TarnHandle handle);
void CastwellDestroyHandleWithoutClose(CastwellHandleState *state);
void CastwellRunPendingFinalReleases(void);
void CastwellFreeHandleState(CastwellHandleState *state);
/* The handle's document and configuration path change under the handle
 * table's lock as well as the handle's: the table's walk (a lookup by path)
 * holds only the table's, and so reads them whole and never freed.  Each
 * gives back the value it replaced, for the caller to release or free
 * outside the lock. */
CastwellFile *CastwellSwapXmlFile(CastwellHandleState *state, CastwellFile *file);
char *CastwellSwapConfigPath(CastwellHandleState *state, char *path);
/* A copy of the handle's tree path (NULL when it has none), read under the
 * table's lock: the handle's free clears it under that lock, maybe on
 * another thread. */
char *CastwellCopyVmdbPath(CastwellHandleState *state);
/* Called when a handle is queued for final release (the worker's wake-up);
 * returns the hook it replaces.  NULL: none. */
typedef void (*CastwellFinalReleaseWakeFn)(void);
CastwellFinalReleaseWakeFn CastwellSetFinalReleaseWakeHook(CastwellFinalReleaseWakeFn fn);

/* Persistence and files.  The global lock of a handle with an XML document
 * is the on-disk file lock of the document's path, exclusive, waiting at
 * most 3500 ms; a failure is the file lock's error.  The lock argument is
 * not read. */
TarnError Tarn_GlobalLockHandle(TarnHandle handle, int lockArgument);
TarnError Tarn_GlobalUnlockHandle(TarnHandle handle, int lockArgument);
bool CastwellIsHandleGloballyLocked(TarnHandle handle, int lockArgument);
const char *CastwellGetHandleFilePath(CastwellHandleState *state);
TarnError Tarn_ReadConfigFile(CastwellHandleState *state);
TarnError Tarn_GetVMDBInfo(TarnHandle handle, bool clone, uint32_t cloneFlags,
                           struct VmdbCtx **ctx, char **vmdbPath, char **requestPath);

/* Finding handles.  Path kinds: */
#define CASTWELL_PATH_XML_FILE 1
#define CASTWELL_PATH_VMDB     2
#define CASTWELL_PATH_CONFIG   3
bool Tarn_GetExistingHandleForPathName(TarnHandle host, const char *path, int pathKind,
                                       uint32_t handleType, TarnHandle *out);
/* The id of a persistent VM handle whose configuration is path, or 0.  No
 * reference is taken (the handle may be in its final release): the id is
 * only for CastwellDelayOpUntilHandleFreed, which checks it again. */
TarnHandle CastwellFindPersistentVMHandleByConfigPath(TarnHandle host, const char *path,
                                                      int pathKind, uint32_t handleType,
                                                      bool unreferencedOnly);
/* Queues op to be started once the handle has been freed; false (op left
 * to the caller) when the handle is already gone. */
struct CastwellAsyncOp;
bool CastwellDelayOpUntilHandleFreed(TarnHandle handle, struct CastwellAsyncOp *op);
typedef bool (*CastwellHandlePredicate)(CastwellHandleState *state, void *argument);
bool CastwellFindHandleOfType(uint32_t handleType, CastwellHandlePredicate predicate,
                              void *argument, CastwellHandleState **out);
void CastwellReleaseHostVMBackendData(TarnHandle host);

/* VMDB notifications of VM handles.  A VM object (the type object of a VM
 * handle) begins with the pointer to its handle state. */
typedef void (*CastwellVmdbHandler)(void *vmObject, void *changes);
/* True when the change list holds an entry of kind 2 (a node removed). */
typedef bool (*CastwellVmdbChangesHaveRemoval)(void *changes);
void CastwellVMVmdbCallback(TarnHandle handle, CastwellVmdbHandler handler, void *changes,
                            CastwellVmdbHandler nodeRemovalHandler,
                            CastwellVmdbChangesHaveRemoval hasRemoval);

/* The connect options of the host connection (set at connect); bit 0x800
 * compares paths byte for byte. */
void CastwellSetConnectOptions(uint32_t options);
uint32_t CastwellGetConnectOptions(void);

#ifdef __cplusplus
}

/* A handle state's lock held for a scope. */
class CastwellHeldLock {
public:
   explicit CastwellHeldLock(CastwellHandleState *s) : s_(s) { CastwellSDKLockHandleState(s_); }
   ~CastwellHeldLock() { CastwellSDKUnlockHandleState(s_); }
   CastwellHeldLock(const CastwellHeldLock &) = delete;
   CastwellHeldLock &operator=(const CastwellHeldLock &) = delete;

private:
   CastwellHandleState *s_;
};
#endif

#endif
