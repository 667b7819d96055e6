/*
 * The object library: the one door to storage.  Every disk extent,
 * descriptor and VM data file is created, opened, read, written, queued,
 * synced, sized, truncated and deleted through ObjLib_*.
 *
 * A path picks its back end by a "<name>://" prefix (exact, case-sensitive;
 * indices 2 and up are tried in order, the first claim wins); a path nobody
 * claims is a plain file of the "file" back end (index 1), or of the
 * encrypted-file back end (index 4) when opened or created with a key ring.
 * Each back end is an ObjLibBackend record with a table of 84 slots; an
 * empty slot answers class 11 unless its entry says otherwise.
 *
 * ObjLibError (64 bits): class in bits 0-7, bits 8-15 zero, the sub-error
 * from bit 16.  0 is success.  0x10001 and class 15 mean "pending": the
 * result arrives through the completion callback.
 *
 * Handles are 32-bit ids (never 0) from a process-wide counter that keeps
 * rising across closes and restarts; an id is not reused until the counter
 * wraps.  Each handle carries an open count and an in-flight count, guarded
 * by "objLibLock", which is never held while a back end runs.
 *
 * Start and stop are counted: only the first ObjLib_Init and the matching
 * last ObjLib_Exit do work; the last stop closes every handle still open.
 */
#ifndef OBJLIB_OBJLIB_H
#define OBJLIB_OBJLIB_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "thread/freeList.h"
#include "datastruct/kvdb.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KeySafeUserRing KeySafeUserRing;
typedef struct MsgList MsgList;

typedef uint64_t ObjLibError;
typedef uint32_t ObjLibHandle;

/* Error classes. */
#define OBJLIB_SUCCESS            0
#define OBJLIB_CLASS_AIOMGR       1
#define OBJLIB_CLASS_FILEIO       2
#define OBJLIB_CLASS_ENCFILE      3
#define OBJLIB_CLASS_ERRNO        4
#define OBJLIB_CLASS_READ_EOF     5
#define OBJLIB_CLASS_WRITE_EOF    6
#define OBJLIB_CLASS_READONLY     7
#define OBJLIB_CLASS_INVALID_ID   8
#define OBJLIB_CLASS_INVALID      9
#define OBJLIB_CLASS_INVALID_BE   10
#define OBJLIB_CLASS_UNSUPPORTED  11
#define OBJLIB_CLASS_VERSION      12
#define OBJLIB_CLASS_UNINIT       13
#define OBJLIB_CLASS_CANCELLED    14
#define OBJLIB_CLASS_ASYNC        15
#define OBJLIB_CLASS_XVOL         17
#define OBJLIB_CLASS_KOVAS        18
#define OBJLIB_CLASS_TESMAR       19
#define OBJLIB_CLASS_ENCOBJ       20
#define OBJLIB_CLASS_TOO_MANY_SNAPSHOTS 21
#define OBJLIB_CLASS_INCOMPATIBLE 22
#define OBJLIB_CLASS_BAD_POLICY   23
#define OBJLIB_CLASS_MANAGED      24
#define OBJLIB_CLASS_UNKNOWN      25
#define OBJLIB_CLASS_BACKEND      26
#define OBJLIB_CLASS_BAD_DEVICE   27
#define OBJLIB_CLASS_NO_PERMISSION 28
#define OBJLIB_CLASS_FIRST_DYNAMIC 30
#define OBJLIB_CLASS_LIMIT        255

#define OBJLIB_MAKE_ERROR(cls, sub) (((uint64_t)(sub) << 16) | (uint64_t)(cls))
#define OBJLIB_ERROR_CLASS(err) ((uint32_t)((err) & 0xff))
#define OBJLIB_ERROR_SUB(err) ((uint64_t)(err) >> 16)
/* The AIO manager's "completes asynchronously", passed on unchanged. */
#define OBJLIB_PENDING ((ObjLibError)0x10001)
#define OBJLIB_NOMEM ((ObjLibError)0xc0004)
#define OBJLIB_IS_PENDING(err) \
   ((err) == OBJLIB_PENDING || OBJLIB_ERROR_CLASS(err) == OBJLIB_CLASS_ASYNC)

/* Type indices of the fixed back ends. */
#define OBJLIB_TYPE_FILE    1
#define OBJLIB_TYPE_XVOL    2
#define OBJLIB_TYPE_KOVAS   3
#define OBJLIB_TYPE_ENCFILE 4
#define OBJLIB_TYPE_TESMAR  5
#define OBJLIB_TYPE_PMEM    6
#define OBJLIB_TYPE_ENCOBJ  7

/* Library open-flag bits (the low bits are FileIO's access bits). */
#define OBJ_OPEN_NO_DATA_HANDLE 0x20000u
#define OBJ_OPEN_NO_LOCK        0x800000u
#define OBJ_OPEN_SESSION_LOCK   0x1000000u
/* FileIO's no-follow bit, taken further by the file back ends: the file is
 * opened as a command's own name (FILEIO_ACCESS_OWN_NAME, whose own bit is
 * OBJ_OPEN_SESSION_LOCK's here): no link followed, no blocking, a regular
 * file only. */
#define OBJ_OPEN_OWN_NAME       0x40000u

/* Object classes created at start. */
#define OBJLIB_OBJCLASS_INVALID 0
#define OBJLIB_OBJCLASS_VDISK   1
#define OBJLIB_OBJCLASS_GENERIC 5
#define OBJLIB_OBJCLASS_DIGEST  7

typedef void (*ObjLibCompletion)(void *clientData, uint32_t tag, uint64_t bytes,
                                 ObjLibError error);

typedef struct ObjLibBackend ObjLibBackend;
typedef struct ObjLibHandleEntry ObjLibHandleEntry;

/* The fixed head of every back-end object.  The back end allocates the
 * handle-entry area (size given to open) behind its object, points entry
 * there and stores the object's address in the area's first word. */
typedef struct ObjLibObject {
   const ObjLibBackend *backend;
   ObjLibHandleEntry *entry;
} ObjLibObject;

typedef struct ObjLibObjParams {
   const char *path;
   uint32_t openFlags;
   uint32_t openAction;
   uint32_t lockRetries;
   const char *aioMgrName;      /* NULL: "Simple" */
   const char *basePath;
   void *unused;                /* read by nobody; callers set 0 */
   KeySafeUserRing *keyRing;
   uint32_t objClass;
} ObjLibObjParams;

typedef struct ObjLibIORequest {
   struct iovec *iov;
   uint32_t iovCount;
   uint32_t write;              /* 0 read, 1 write */
   uint64_t offset;
   uint64_t length;
   uint32_t tag;
   uint32_t reserved;
   ObjLibCompletion callback;   /* NULL: synchronous */
   void *clientData;
} ObjLibIORequest;

typedef struct ObjLibCompletionNode {
   ObjLibCompletion callback;
   ObjLibHandleEntry *entry;    /* NULL: allocated outside a handle */
   void *clientData;
} ObjLibCompletionNode;

typedef struct ObjLibSizeInfo {
   uint64_t logicalBytes;
   uint64_t allocatedBytes;
   uint64_t field3;
   uint64_t field4;             /* 0 from the built-in back ends */
   uint64_t field5;             /* 0 from the built-in back ends */
   uint64_t field6;
   uint32_t field7;             /* 0 from the built-in back ends */
} ObjLibSizeInfo;

#define OBJLIB_SIZE_LOGICAL_ONLY 1u

typedef struct ObjLibIoctlRequest {
   uint64_t unused;
   uint32_t tag;
   ObjLibCompletion callback;   /* NULL: synchronous */
   void *clientData;
   uint32_t opCode;
   void *argument;
} ObjLibIoctlRequest;

/* Allocation types. */
#define OBJLIB_ALLOC_NONE        0
#define OBJLIB_ALLOC_THICK       1
#define OBJLIB_ALLOC_EAGER_ZERO  2
#define OBJLIB_ALLOC_ZEROED      3
#define OBJLIB_ALLOC_THIN        4

typedef struct ObjLibExtParams {
   char *policy;
   uint32_t objType;
   uint32_t objClass;
   uint32_t allocType;
   DDB *backendKeys;
   bool isSparse;
   uint64_t value7a;            /* all ones at creation */
   uint64_t value7b;
   char *string8;               /* the built-in back ends refuse to create while set */
   uint32_t value9a;
   uint32_t value9b;
   char *objectId;
   KeySafeUserRing *keyRing;    /* not owned */
   uint8_t flag12a;
   uint8_t flag12b;
   uint64_t value13;
   char *string14;
} ObjLibExtParams;

typedef struct ObjLibCreateParams {
   char *path;                  /* may be replaced by the created object's URI */
   uint64_t size;
   uint64_t unused;
   uint32_t openAction;
   uint32_t access;
   uint32_t permissions;
   bool chmod;
   ObjLibExtParams *extParams;  /* required */
} ObjLibCreateParams;

typedef struct ObjLibListEntry {
   const char *path;
   uint32_t flags;
   ObjLibExtParams *extParams;
   uint64_t result;
} ObjLibListEntry;

/*
 * The 84 slots, in this order (the layout loadable back ends are built
 * against); NULL where the back end has no such operation.  Tables are
 * written with designated initializers by slot name, so a slot a table
 * leaves out is NULL, whose answer the dispatching entry gives (class 11
 * unless its comment says otherwise).  The slots without a public entry of
 * their own (uriValueOp .. tripleOp, getKeyInfo, getDataStart, the path
 * requests) carry values only the loadable back ends interpret.
 */
/* The identity change of ObjLib_SetObjectId: source id and base path
 * required, target id optional. */
typedef struct ObjSetIdentityParams {
   const char *sourceId;
   const char *targetId;
   const char *basePath;
} ObjSetIdentityParams;

/* A snapshot request of ObjLib_PrepareSnapshot.  The parameters (and the
 * parameters of ObjLib_Snapshot and ObjLib_Clone) start with the u32 object
 * type; the rest is the back end's.  The callback gets the request itself. */
/* The parameters the disk library hands to a prepare, a temporary snapshot
 * or a snapshot of an object: the back end answers the new object's id
 * (malloc'ed, the caller frees it) and whether the disk should keep a lock
 * file of its own. */
typedef struct ObjLibNativeSnapParams {
   uint32_t objType;
   uint32_t flags;
   char *newId;
   bool forceLockFile;
} ObjLibNativeSnapParams;

typedef struct ObjLibSnapshotRequest ObjLibSnapshotRequest;
typedef void (*ObjLibSnapshotCallback)(ObjLibSnapshotRequest *request);
struct ObjLibSnapshotRequest {
   void *params;
   ObjLibSnapshotCallback callback;   /* NULL: synchronous */
   void *clientData;
   ObjLibError result;                /* 11 when the back end has no such operation */
};

/* Per-object results of a batch call over several objects. */
typedef struct ObjLibAllocBatchResults {
   uint64_t *results;
   uint32_t count;
} ObjLibAllocBatchResults;

/* The completion record of ObjLib_SetExtParams: a result that does not
 * arrive later is handed to the callback with the back end's messages. */
typedef void (*ObjLibSetExtParamsCallback)(void *clientData, uint32_t tag, uint64_t value,
                                           MsgList *messages, ObjLibError result);
typedef struct ObjLibSetExtParamsCompletion {
   ObjLibSetExtParamsCallback callback;
   void *clientData;
} ObjLibSetExtParamsCompletion;

/* In C++ every slot starts empty, so a table names only the slots it fills
 * and the compiler checks that those come in this order. */
#ifdef __cplusplus
#define OBJLIB_SLOT_EMPTY = nullptr
#else
#define OBJLIB_SLOT_EMPTY
#endif

typedef struct ObjLibBackendOps {
   bool (*init)(void) OBJLIB_SLOT_EMPTY;
   void (*exit)(void) OBJLIB_SLOT_EMPTY;
   ObjLibError (*create)(ObjLibCreateParams *params) OBJLIB_SLOT_EMPTY;
   ObjLibError (*open)(const ObjLibObjParams *params, uint32_t areaSize,
                       ObjLibObject **object) OBJLIB_SLOT_EMPTY;
   ObjLibError (*close)(ObjLibObject *obj) OBJLIB_SLOT_EMPTY;
   uint32_t (*getOpenFlags)(ObjLibObject *obj) OBJLIB_SLOT_EMPTY;
   ObjLibError (*getObjectIdByPath)(const char *path, char **id) OBJLIB_SLOT_EMPTY;
   ObjLibError (*unlink)(const char *path, uint32_t flags, const char *name) OBJLIB_SLOT_EMPTY;
   ObjLibError (*queue)(ObjLibObject *obj, ObjLibIORequest *request) OBJLIB_SLOT_EMPTY;
   ObjLibError (*ioctl)(ObjLibObject *obj, ObjLibIoctlRequest *request) OBJLIB_SLOT_EMPTY;
   uint32_t (*wait)(ObjLibObject *obj, uint32_t mode, void *pointer) OBJLIB_SLOT_EMPTY;
   ObjLibError (*truncate)(ObjLibObject *obj, uint64_t size, void *pointer) OBJLIB_SLOT_EMPTY;
   ObjLibError (*truncateByObjID)(const char *id, uint64_t size, uint32_t objClass,
                                  void *pointer) OBJLIB_SLOT_EMPTY;
   ObjLibError (*getAllocSize)(ObjLibObject *obj, uint32_t flags,
                               ObjLibSizeInfo *info) OBJLIB_SLOT_EMPTY;
   ObjLibError (*getAllocSizeByPath)(const char *path, uint32_t flags,
                                     ObjLibSizeInfo *info) OBJLIB_SLOT_EMPTY;
   ObjLibError (*setAllocSize)(ObjLibObject *obj, uint64_t size,
                               ObjLibCompletion callback, void *clientData) OBJLIB_SLOT_EMPTY;
   ObjLibError (*supportsSize)(const char *path, uint64_t size) OBJLIB_SLOT_EMPTY;
   bool (*supportsNativeSparse)(void *unused, const ObjLibExtParams *params) OBJLIB_SLOT_EMPTY;
   ObjLibError (*isHandleAsync)(ObjLibObject *obj, bool *isAsync) OBJLIB_SLOT_EMPTY;
   ObjLibError (*sync)(ObjLibObject *obj) OBJLIB_SLOT_EMPTY;
   ObjLibError (*forceSyncMode)(ObjLibObject *obj, bool forceSync) OBJLIB_SLOT_EMPTY;
   bool (*exists)(const char *path) OBJLIB_SLOT_EMPTY;
   ObjLibError (*createExtParams)(const char *id, DDB *keys,
                                  ObjLibExtParams *params) OBJLIB_SLOT_EMPTY;
   ObjLibError (*getExtParams)(const char *path, const char *name,
                               ObjLibExtParams *params) OBJLIB_SLOT_EMPTY;
   ObjLibError (*copyExtParams)(const ObjLibExtParams *source,
                                ObjLibExtParams *copy) OBJLIB_SLOT_EMPTY;
   ObjLibError (*cloneExtParams)(const ObjLibExtParams *source, const char *id, DDB *keys,
                                 uint32_t flags, ObjLibExtParams *clone) OBJLIB_SLOT_EMPTY;
   ObjLibError (*setExtParams)(const char *path, uint32_t flags,
                               const ObjLibExtParams *params, void *progress,
                               void *completion, MsgList **messages) OBJLIB_SLOT_EMPTY;
   void (*freeExtParams)(ObjLibExtParams *params) OBJLIB_SLOT_EMPTY;
   ObjLibError (*prepareSnapshot)(ObjLibObject *obj, void *request, void *params) OBJLIB_SLOT_EMPTY;
   ObjLibError (*snapshot)(ObjLibObject *obj, void *params) OBJLIB_SLOT_EMPTY;
   ObjLibError (*revertSnapshot)(ObjLibObject *obj, ObjLibObject *snapshot,
                                 void *pointer) OBJLIB_SLOT_EMPTY;
   ObjLibError (*uriValueOp)(const char *uri, uint64_t value) OBJLIB_SLOT_EMPTY;
   ObjLibError (*handleRecordOp)(void *record, uint64_t a, uint64_t b, uint64_t c,
                                 uint64_t d, uint64_t e) OBJLIB_SLOT_EMPTY;
   ObjLibError (*getAllocatedBitmap)(ObjLibObject *obj, uint64_t offset, uint64_t a,
                                     uint64_t b, uint64_t c, uint64_t d) OBJLIB_SLOT_EMPTY;
   ObjLibError (*pairOp)(ObjLibObject *obj, ObjLibObject *other, uint64_t a, uint64_t b,
                         uint64_t c, uint64_t d) OBJLIB_SLOT_EMPTY;
   ObjLibError (*pairOpAnyBackend)(ObjLibObject *obj, ObjLibObject *other, uint64_t a,
                                   uint64_t b, uint64_t c, uint64_t d) OBJLIB_SLOT_EMPTY;
   ObjLibError (*tripleOp)(ObjLibObject *a, ObjLibObject *b, ObjLibObject *c,
                           uint64_t value) OBJLIB_SLOT_EMPTY;
   ObjLibError (*clone)(ObjLibObject *obj, void *request) OBJLIB_SLOT_EMPTY;
   ObjLibError (*createIODevice)(const char *path, uint32_t objClass,
                                 char **name) OBJLIB_SLOT_EMPTY;
   ObjLibError (*cleanupLocalIdentity)(const char *uri) OBJLIB_SLOT_EMPTY;
   ObjLibError (*getDefaultPolicy)(const char *path, uint32_t objClass,
                                   char **policy) OBJLIB_SLOT_EMPTY;
   ObjLibError (*getBlockSizes)(ObjLibObject *obj, void *sizes) OBJLIB_SLOT_EMPTY;
   ObjLibError (*getMaxSizeInfo)(const char *path, uint64_t *maxSize,
                                 uint64_t *maxAddressable) OBJLIB_SLOT_EMPTY;
   ObjLibError (*setReadMirror)(const char *uri, uint32_t index) OBJLIB_SLOT_EMPTY;
   ObjLibError (*listSetExtParams)(ObjLibListEntry *entries, uint32_t count,
                                   uint64_t mode) OBJLIB_SLOT_EMPTY;
   ObjLibError (*setOpenFlags)(ObjLibObject *obj, uint32_t flags, bool set) OBJLIB_SLOT_EMPTY;
   ObjLibError (*generateURI)(const char *path, const char *id, char **uri) OBJLIB_SLOT_EMPTY;
   ObjLibError (*finalizeCreate)(const char *uri, const ObjLibExtParams *params) OBJLIB_SLOT_EMPTY;
   ObjLibError (*tramoveHintBegin)(const char *const *paths, uint32_t count,
                                   const char *destination, uint64_t value,
                                   void *pointer) OBJLIB_SLOT_EMPTY;
   ObjLibError (*tramoveHintCancel)(const char *const *paths, uint32_t count,
                                    void *pointer) OBJLIB_SLOT_EMPTY;
   ObjLibError (*tramoveHintComplete)(const char *const *paths, uint32_t count,
                                      void *pointer) OBJLIB_SLOT_EMPTY;
   const char *(*errToMsg)(uint64_t subError) OBJLIB_SLOT_EMPTY;
   ObjLibError (*snapshotHint)(uint32_t objectId, bool value, uint64_t more) OBJLIB_SLOT_EMPTY;
   ObjLibError (*setObjectId)(const ObjSetIdentityParams *identity) OBJLIB_SLOT_EMPTY;
   ObjLibError (*getPolicy)(const char *id, char **policy) OBJLIB_SLOT_EMPTY;
   ObjLibError (*pathRequest)(const char *path, void *request, void *node) OBJLIB_SLOT_EMPTY;
   ObjLibError (*pathListRequest)(const char *const *paths, uint32_t count,
                                  void *completion, void *out) OBJLIB_SLOT_EMPTY;
   bool (*initAsync)(void) OBJLIB_SLOT_EMPTY;
   void (*exitAsync)(void) OBJLIB_SLOT_EMPTY;
   ObjLibError (*setWrappedHandle)(ObjLibObject *obj, ObjLibHandle wrapped) OBJLIB_SLOT_EMPTY;
   ObjLibError (*getWrappedHandle)(ObjLibObject *obj, ObjLibHandle *wrapped) OBJLIB_SLOT_EMPTY;
   void *reservedUndispatchedA OBJLIB_SLOT_EMPTY;
   ObjLibError (*isCapabilitySupportedByObjID)(const char *id,
                                               const ObjLibExtParams *params,
                                               const char *capability,
                                               bool *capable) OBJLIB_SLOT_EMPTY;
   ObjLibError (*platformHintBegin)(const char *const *paths, uint32_t count,
                                    uint32_t value) OBJLIB_SLOT_EMPTY;
   ObjLibError (*platformHintEnd)(const char *const *paths, uint32_t count,
                                  uint32_t value) OBJLIB_SLOT_EMPTY;
   ObjLibError (*getKeyInfo)(ObjLibObject *obj, uint64_t a, uint64_t b,
                             uint64_t c) OBJLIB_SLOT_EMPTY;
   ObjLibError (*getDataStart)(ObjLibObject *obj, uint64_t a) OBJLIB_SLOT_EMPTY;
   ObjLibError (*getPosixFD)(ObjLibObject *obj, int *fd) OBJLIB_SLOT_EMPTY;
   ObjLibError (*isLegacyURI)(const char *path, bool *isLegacy) OBJLIB_SLOT_EMPTY;
   ObjLibError (*updateLegacyURI)(char **uri, const char *path, void *pointer) OBJLIB_SLOT_EMPTY;
   ObjLibError (*startBlockAllocTracking)(ObjLibObject *obj, uint64_t value) OBJLIB_SLOT_EMPTY;
   ObjLibError (*endBlockAllocTracking)(ObjLibObject *obj) OBJLIB_SLOT_EMPTY;
   ObjLibError (*preOpenVec)(const char *const *paths, uint64_t a, uint64_t b) OBJLIB_SLOT_EMPTY;
   bool (*isSameFileSystem)(const char *idA, const char *idB) OBJLIB_SLOT_EMPTY;
   ObjLibError (*createState)(void *state) OBJLIB_SLOT_EMPTY;
   ObjLibError (*notifySnapshot)(uint64_t value) OBJLIB_SLOT_EMPTY;
   void (*destroyState)(void *state) OBJLIB_SLOT_EMPTY;
   ObjLibError (*demoteWritableSnapshot)(const char *path) OBJLIB_SLOT_EMPTY;
   ObjLibError (*getUniqueIdByType)(const char *path, char **id) OBJLIB_SLOT_EMPTY;
   ObjLibError (*getObjSubType)(const char *path, uint32_t *subType) OBJLIB_SLOT_EMPTY;
   ObjLibError (*getNsObjUsageByPath)(const char *path, void *usage) OBJLIB_SLOT_EMPTY;
   ObjLibError (*resize)(const char *id, uint64_t size) OBJLIB_SLOT_EMPTY;
   ObjLibError (*pathListOp)(const char *const *paths) OBJLIB_SLOT_EMPTY;
   void *reservedUndispatchedB OBJLIB_SLOT_EMPTY;
} ObjLibBackendOps;

#define OBJLIB_SLOT_COUNT 84
#ifdef __cplusplus
static_assert(sizeof(ObjLibBackendOps) == OBJLIB_SLOT_COUNT * sizeof(void *), "84 slots");
#else
_Static_assert(sizeof(ObjLibBackendOps) == OBJLIB_SLOT_COUNT * sizeof(void *), "84 slots");
#endif

struct ObjLibBackend {
   const char *name;
   const ObjLibBackendOps *ops;
   const char *const *capabilities;   /* NULL-terminated, may be NULL */
   const char *const *classNames;     /* NULL-terminated; NULL: every class */
};

/* The library's bookkeeping of one open object, inside the back end's
 * allocation. */
struct ObjLibHandleEntry {
   ObjLibObject *object;
   uint32_t openFlags;
   int32_t inFlight;
   int32_t openCount;
};

typedef struct ObjLibBackendList {
   uint32_t count;
   char **names;
} ObjLibBackendList;

/* Errors. */
uint32_t ObjLib_GetErrorClass(ObjLibError error);
const char *ObjLib_ErrToMsg(ObjLibError error);
const char *ObjLib_Err2String(ObjLibError error);
ObjLibError ObjLib_MakeErrnoError(int err);
ObjLibError ObjLib_MakeFileIOError(uint32_t fileIOResult);
ObjLibError ObjLib_MakeAIOMgrError(uint64_t aioError);

/* Start, stop and the registry. */
bool ObjLib_Init(void);
ObjLibError ObjLib_Exit(void);
bool ObjLib_RegisterBE(const ObjLibBackend *backend, uint32_t index);
bool ObjLib_RegisterDynamicBE(const ObjLibBackend *backend, void *libraryHandle);
const char *ObjLib_GetBackendName(uint32_t index);
int32_t ObjLib_GetBackendIndex(const char *name);
bool ObjLib_IsBackendNamed(uint32_t index, const char *name);
bool ObjLib_IsValidBackend(uint32_t index);
const ObjLibBackendOps *ObjLib_GetBackendOps(uint32_t index);
ObjLibError ObjLib_ListBackends(ObjLibBackendList **list);
void ObjLib_FreeBackendList(ObjLibBackendList **list);
uint32_t ObjLib_GetBEErrorType(const char *name);
bool ObjLib_IsBEError(ObjLibError error, const char *name);
ObjLibError ObjLib_MakeBEError(const char *name, uint64_t code);
const char *ObjLib_GetObjClassName(uint32_t objClass);
uint32_t ObjLib_GetObjClassIndex(const char *name);
bool ObjLib_IsValidObjClass(uint32_t objClass);
bool ObjLib_IsClassSupportedByBackend(uint32_t objClass, uint32_t index);
bool ObjLib_IsCapabilitySupported(uint32_t index, const char *capability);

/* Path to back end. */
char *ObjLibGetURIPrefix(uint32_t index);
ObjLibError ObjLib_GetObjType(const char *path, uint32_t *type);
bool ObjLib_IsFilePath(const char *path);
bool ObjLib_IsXVolPath(const char *path);
bool ObjLib_IsKovasPath(const char *path);
ObjLibError ObjLib_GetBackingObjType(const char *path, uint32_t *type);

/* Handles. */
ObjLibError ObjLib_Open(const ObjLibObjParams *params, ObjLibHandle *handle);
ObjLibError ObjLib_Close(ObjLibHandle *handle);
ObjLibError ObjLib_IncOpenCount(ObjLibHandle handle);
ObjLibError ObjLib_GetObjTypeFromHandle(ObjLibHandle handle, uint32_t *type);

/* I/O. */
ObjLibError ObjLib_Queue(ObjLibHandle handle, ObjLibIORequest *request);
ObjLibError ObjLib_ReadSync(ObjLibHandle handle, void *buffer, uint64_t length,
                            uint64_t offset);
ObjLibError ObjLib_WriteSync(ObjLibHandle handle, const void *buffer, uint64_t length,
                             uint64_t offset);
ObjLibError ObjLib_Ioctl(ObjLibHandle handle, ObjLibIoctlRequest *request);
/* The display name of a device-control operation: always "unknown". */
const char *ObjLib_IoctlOpName(uint32_t opCode);
uint32_t ObjLib_Wait(ObjLibHandle handle, uint32_t mode, void *pointer);
ObjLibError ObjLib_Sync(ObjLibHandle handle);
/* A synchronous write that returns once its own bytes are on stable
 * storage; unlike a write and ObjLib_Sync it does not wait for the rest of
 * the object's unwritten data (back ends that cannot do it alone write and
 * sync). */
ObjLibError ObjLib_WriteDurable(ObjLibHandle handle, const void *buffer, uint64_t length,
                                uint64_t offset);
ObjLibError ObjLib_ForceSyncMode(ObjLibHandle handle, bool forceSync);
ObjLibError ObjLib_IsHandleAsync(ObjLibHandle handle, bool *isAsync);

/* Sizes. */
ObjLibError ObjLib_GetSize(ObjLibHandle handle, uint64_t *size);
ObjLibError ObjLib_GetAllocSize(ObjLibHandle handle, uint32_t flags, ObjLibSizeInfo *info);
ObjLibError ObjLib_Truncate(ObjLibHandle handle, uint64_t size, void *pointer);
ObjLibError ObjLib_SetAllocSize(ObjLibHandle handle, uint64_t size,
                                ObjLibCompletion callback, void *clientData);

/* Extended parameters, creation, deletion. */
ObjLibError ObjLib_CreateExtParams(const char *objectId, uint32_t objType, uint32_t objClass,
                                   uint32_t allocType, const char *policy, DDB *keys,
                                   ObjLibExtParams **out);
ObjLibError ObjLib_CopyExtParams(const ObjLibExtParams *source, ObjLibExtParams **copy);
void ObjLib_FreeExtParams(ObjLibExtParams **params);
ObjLibError ObjLib_GetExtParams(const char *path, const char *name, ObjLibExtParams **out);
ObjLibError ObjLib_FillExtParams(const char *path, const char *name,
                                 ObjLibExtParams *params);
ObjLibError ObjLibGetExtParamsInt(const char *path, const char *name,
                                  ObjLibExtParams *params);
ObjLibError ObjLib_IsClassCapable(const char *objectId, DDB *keys, uint32_t objClass,
                                  uint32_t objType, bool *capable);
ObjLibError ObjLib_Create(ObjLibCreateParams *params);
ObjLibError ObjLib_CreateAndOpen(const char *path, uint32_t openAction, uint32_t access,
                                 uint32_t permissions, uint32_t objClass, uint32_t allocType,
                                 const char *policy, KeySafeUserRing *keyRing, DDB *keys,
                                 char **createdPath, ObjLibHandle *handle);
ObjLibError ObjLib_CreateSimple(const char *path, uint32_t openAction, uint32_t access,
                                uint32_t permissions, uint32_t objClass, uint32_t allocType,
                                KeySafeUserRing *keyRing, ObjLibHandle *handle);
ObjLibError ObjLib_Unlink(const char *path, uint32_t flags, const char *name);
bool ObjLib_Exists(const char *path);

/* Storage queries. */
ObjLibError ObjLib_SupportsSize(const char *path, uint64_t size);
ObjLibError ObjLib_GetMaxSizeInfo(const char *path, uint64_t *maxSize,
                                  uint64_t *maxAddressable);

/* Extended parameters applied, policies, capabilities, by-id operations. */
ObjLibError ObjLib_CloneExtParams(const ObjLibExtParams *source, const char *sourcePath,
                                  const char *destinationId, uint32_t objType,
                                  uint32_t objClass, const char *policy, DDB *keys,
                                  uint32_t flags, ObjLibExtParams **out);
#define OBJLIB_CLONE_OBJECT_ONLY 2u
ObjLibError ObjLib_SetExtParams(const char *path, uint32_t flags,
                                const ObjLibExtParams *params, void *progress,
                                ObjLibSetExtParamsCompletion *completion,
                                MsgList **messages);
#define OBJLIB_SET_POLICY 1u
#define OBJLIB_SET_VMID 8192u
ObjLibError ObjLib_SetPolicyEx(const char *path, const char *policy, uint32_t objClass,
                               void *progress, ObjLibSetExtParamsCompletion *completion,
                               MsgList **messages);
ObjLibError ObjLib_SetPolicy(const char *path, const char *policy, void *progress,
                             ObjLibSetExtParamsCompletion *completion, MsgList **messages);
ObjLibError ObjLibListSetExtParams(ObjLibListEntry *entries, int32_t count, uint64_t mode);
ObjLibError ObjLib_GetPolicy(const char *objectId, char **policy);
ObjLibError ObjLib_GetDefaultPolicy(const char *path, uint32_t objType, uint32_t objClass,
                                    char **policy);
ObjLibError ObjLib_IsCapabilitySupportedByObjID(const char *objectId,
                                                const ObjLibExtParams *params,
                                                const char *capability, bool *capable);
ObjLibError ObjLib_Copy(ObjLibHandle source, ObjLibCreateParams *destination);
ObjLibError ObjLib_TruncateByObjID(const char *objectId, uint64_t size, uint32_t objClass,
                                   void *pointer);
ObjLibError ObjLib_CreateIODevice(const char *path, uint32_t objClass, char **name);
ObjLibError ObjLib_Resize(const char *objectId, uint64_t size);
ObjLibError ObjLib_UpdateVmId(const char *sourceId, const char *destinationId);
ObjLibError ObjLib_GetObjectIdByPath(const char *path, char **id);
ObjLibError ObjLib_GetAllocSizeByPath(const char *path, uint32_t flags, ObjLibSizeInfo *info);

/* Snapshots and clones of open objects. */
ObjLibError ObjLib_PrepareSnapshot(ObjLibHandle handle, ObjLibSnapshotRequest *request);
ObjLibError ObjLib_Snapshot(ObjLibHandle handle, void *params);
ObjLibError ObjLib_RevertSnapshot(ObjLibHandle handle, ObjLibHandle snapshot, void *pointer);
ObjLibError ObjLib_Clone(ObjLibHandle handle, void *request);
ObjLibError ObjLib_GetAllocatedBitmap(ObjLibHandle handle, uint64_t offset, uint64_t a,
                                      uint64_t b, uint64_t c, uint64_t d);

/* Hints over groups of objects. */
ObjLibError ObjLib_TramoveHintBegin(const char *const *paths, uint32_t count,
                                    const char *destination, uint64_t value,
                                    ObjLibAllocBatchResults **results);
ObjLibError ObjLib_TramoveHintCancel(const char *const *paths, uint32_t count,
                                     ObjLibAllocBatchResults **results);
ObjLibError ObjLib_TramoveHintComplete(const char *const *paths, uint32_t count,
                                       ObjLibAllocBatchResults **results);
ObjLibError ObjLib_PlatformHintBegin(const char *const *paths, uint32_t count, uint32_t value);
ObjLibError ObjLib_PlatformHintEnd(const char *const *paths, uint32_t count, uint32_t value);
ObjLibError ObjLib_PreOpenVec(const char *const *paths, uint64_t a, uint64_t b);
ObjLibError ObjLib_SnapshotHint(uint32_t objType, uint32_t objectId, bool value,
                                uint64_t more);
ObjLibError ObjLib_NotifySnapshot(uint64_t value);
ObjLibError ObjLib_DemoteWritableSnapshot(const char *path);

/* Batch results. */
ObjLibError ObjLib_AllocBatchResults(ObjLibAllocBatchResults **out, uint32_t count,
                                     ObjLibError value);
void ObjLib_FreeBatchResults(ObjLibAllocBatchResults **results);
bool ObjLib_IsBatchResultSuccess(ObjLibError overall, const ObjLibError *tolerated,
                                 uint32_t toleratedCount, const char *const *names,
                                 uint32_t count, ObjLibAllocBatchResults **results,
                                 const char *caller);

/* URIs and identities. */
ObjLibError ObjLib_GenerateURI(const char *path, uint32_t objType, const char *id,
                               char **uri);
ObjLibError ObjLib_GetAllocSizeByObjID(const char *path, const char *id, uint64_t *allocated);
ObjLibError ObjLib_SetObjectId(const ObjSetIdentityParams *identity);
ObjLibError ObjLib_GetNameSpaceObjectUniqueIdFromPath(const char *path, char **id);
ObjLibError ObjLib_IsLegacyURI(const char *path, bool *isLegacy);
ObjLibError ObjLib_UpdateLegacyURI(char **uri, const char *legacyPath, void *pointer);
ObjLibError ObjLib_FinalizeCreate(const char *uri, const ObjLibExtParams *params);
ObjLibError ObjLib_CleanupLocalIdentity(const char *uri);
ObjLibError ObjLib_GetUniqueIdByType(uint32_t objType, const char *path, char **id);
ObjLibError ObjLib_SetReadMirror(const char *uri, uint32_t index);
ObjLibError ObjLib_GetObjSubType(const char *path, const uint32_t *typeRecord,
                                 uint32_t *subType);

/* Wrapped handles and handle utilities. */
ObjLibError ObjLib_SetWrappedHandle(ObjLibHandle handle, ObjLibHandle *wrapped);
ObjLibError ObjLib_GetWrappedHandle(ObjLibHandle handle, ObjLibHandle *wrapped);
ObjLibError ObjLib_GetBlockSizes(ObjLibHandle handle, void *sizes);
ObjLibError ObjLib_SetOpenFlags(ObjLibHandle handle, uint32_t flags, bool set);
int ObjLib_GetPosixFD(ObjLibHandle handle);
ObjLibError ObjLib_StartBlockAllocTracking(ObjLibHandle handle, uint64_t value);
ObjLibError ObjLib_EndBlockAllocTracking(ObjLibHandle handle);

/* The asynchronous service and per-back-end state. */
bool ObjLib_InitAsync(void);
ObjLibError ObjLib_ExitAsync(void);
typedef struct ObjLibBackendState {
   void *state;
} ObjLibBackendState;
ObjLibError ObjLib_CreateBackendState(ObjLibBackendState **out);
void ObjLib_DestroyBackendState(ObjLibBackendState *state);

/* Storage queries. */
uint64_t ObjLib_GetFreeSpace(const char *path);
ObjLibError ObjLib_SupportsNativeSparse(const char *childPath,
                                        const ObjLibExtParams *parent, uint32_t *type);
bool ObjLib_IsSameFileSystem(const char *pathA, const char *pathB);
ObjLibError ObjLib_GetNsObjUsageByPath(const char *path, void *usage);

/* The names other layers call these by. */
ObjLibError ObjLib_CreateFinalize(const char *uri, const ObjLibExtParams *params);
ObjLibError ObjLib_IsFileBacked(const char *path, uint32_t *type);
ObjLibError ObjLib_RevertObject(ObjLibHandle handle, ObjLibHandle other, void *request);
ObjLibError ObjLib_TemporarySnapshot(ObjLibHandle handle, ObjLibSnapshotRequest *request);
bool ObjLib_IsPathClaimed(const char *id);
uint32_t ObjLib_FindBackendForPath(const char *name);
ObjLibError ObjLib_AllocObjParams(const char *path, const char *basePath,
                                  ObjLibObjParams **out);
void ObjLib_FreeObjParams(ObjLibObjParams *params);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include "core/scopeGuard.h"

namespace norvane {

/* An object handle (0 when none) closed when its holder ends; Close()
 * returns ObjLib_Close's result where it counts. */
using OwnedObjHandle = HeldHandle<ObjLibHandle, 0, ObjLib_Close>;
/* Extended parameters, freed with ObjLib_FreeExtParams. */
using OwnedObjExtParams = Owned<ObjLibExtParams, ObjLib_FreeExtParams>;

} // namespace norvane
#endif

#endif
