/*
 * The virtual disk library: its error type, its start and stop, its options
 * and the list of open disk handles, the create-type table and the small
 * queries other layers need before the disk open exists.
 *
 * DiskLibError (32 bits): the code in bits 0-7 (success exactly when it is
 * 0; callers test only the low byte), a sub-error above it.  Three codes keep
 * the detail elsewhere: FILEIO the FileIOResult in bits 12-15, SYSTEM the
 * errno in bits 16-31, PLUGIN the low 16 bits of an automation error in bits
 * 8-23.  Every other code holds the detail shifted left by 8.
 *
 * Messages are "@&!*@*@(msg.disklib.<NAME>)<text>"; DiskLib_Err2String hands
 * out the text alone, which is what every log line prints, as "%s (%d)".
 *
 * Start and stop are counted under "diskLibLock" (recursive, created once and
 * never destroyed); only the first DiskLib_Init and the matching last
 * DiskLib_Exit do work.  The last stop closes every handle still listed.
 */
#ifndef DISKLIB_DISKLIB_H
#define DISKLIB_DISKLIB_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "thread/freeList.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t DiskLibError;

#define DISKLIB_ERROR_CODE(err) ((uint32_t)(err) & 0xffu)
#define DISKLIB_SUCCEEDED(err) (DISKLIB_ERROR_CODE(err) == 0)
#define DISKLIB_FAILED(err) (DISKLIB_ERROR_CODE(err) != 0)

/* The 81 codes, in table order (the table: diskLibErrors.def). */
typedef enum DiskLibErrorCode {
#define DISKLIB_ERROR(name, value, id, text) DISKLIBERR_##name = value,
#include "disklib/diskLibErrors.def"
   DISKLIBERR_COUNT = 81,
} DiskLibErrorCode;

/* SNAPSHOT sub-errors. */
#define DISKLIB_SNAPSHOT_TOOMANY_LEVELS 0u
#define DISKLIB_SNAPSHOT_TOOMANY_SNAPSHOTS 1u
#define DISKLIB_SNAPSHOT_LAST 2u

/* The filter library's result codes 0..34 (FILTLIB sub-errors). */
#define DISKLIB_FILTLIB_CODE_COUNT 35u

DiskLibError DiskLib_MakeError(uint32_t code, uint64_t sub);
DiskLibError DiskLib_MakeErrorFromErrno(int err);
DiskLibError DiskLib_MakeErrorFromFileIO(uint32_t fileIOResult);
DiskLibError DiskLib_MakeErrorFromObjLib(uint64_t objLibError);
DiskLibError DiskLib_MakeErrorFromIOMgr(uint64_t aioMgrError);
DiskLibError DiskLib_MakeErrorFromFiltLib(uint32_t filtLibCode);
DiskLibError DiskLib_MakeErrorFromChangeTracker(uint32_t changeTrackerCode);
DiskLibError DiskLib_MakeErrorFromPlugin(uint64_t tarnError);
DiskLibError DiskLib_MakeErrorFromNBD(uint32_t nbdError);

/* Constant texts; the caller never frees them. */
const char *DiskLibErrToMsg(DiskLibError err);
const char *DiskLib_Err2String(DiskLibError err);
const char *DiskLib_Err2Name(DiskLibError err);

/* The automation layer lies above this library: it installs the text of its
 * error codes here.  Without it a PLUGIN error shows PLUGIN's own message. */
typedef const char *(*DiskLibPluginErrorTextFunc)(uint32_t tarnErrorLow16);
void DiskLib_SetPluginErrorTextHook(DiskLibPluginErrorTextFunc func);

/*
 * The library's tunables, one contiguous record that the first DiskLib_Init
 * resets to its defaults.  Clients may overwrite fields after DiskLib_Init
 * (host services fill them from the "diskLib.*" preference keys).
 */
typedef void (*DiskLibNotifyFunc)(int64_t amount);
typedef int (*DiskLibCreateObjFunc)(void *object, const char *hintFile, bool replace);

typedef struct DiskLibOptions {
   uint64_t flatAllocWriteSize;          /* 128 */
   uint64_t createSpaceSafetyMargin;     /* 8192 */
   uint64_t defaultEmbeddedDescSize;     /* 20 */
   uint32_t defaultGTEsPerGT;            /* 512 */
   uint32_t gtCacheSizeKB;               /* 1024 */
   const char *aioMgrName;               /* "Simple" */
   const char *altAioMgrName;            /* none */
   const char *tmpShrinkDefragExtension; /* "-dfgshkgrw-tmp" */
   uint8_t diskLocking;                  /* 1 */
   uint8_t redundantGrainMetadata;       /* 1 */
   uint8_t disableSparseChecker;         /* 0 */
   uint8_t ignorePermissions;            /* 0 */
   int32_t traceLevel;                   /* 0 */
   uint32_t gtWritePolicy;               /* 0 */
   uint32_t rgtWritePolicy;              /* 0 */
   uint32_t bigJobGTWritePolicy;         /* 1 */
   uint32_t bigJobRGTWritePolicy;        /* 1 */
   uint8_t grainCoalescing;              /* 1 */
   int32_t maxNumGrainsCoalesced;        /* 10 */
   uint32_t sparseRFPWriteSizeThreshold; /* 32 */
   int32_t chunkSectors;                 /* 16384 */
   uint64_t reservedSize;                /* 65536 */
   const char *dataCipherName;           /* "XTS-AES-256" */
   const char *macName;                  /* "HMAC-SHA-256" */
   uint32_t sparseSplitStress;           /* 0 */
   uint8_t legacyCheckerTolerateHoles;   /* 1 */
   uint32_t redoGrainSize;               /* 128 */
   uint8_t sparseOpenForceCheck;         /* 0 */
   uint8_t sparseMaxFileSizeCheck;       /* 1 */
   uint32_t combineSize;                 /* 1280 */
   uint64_t sparsePreallocSectors;       /* 102400 */
   const char *sparsePreallocMode;       /* "auto" */
   uint8_t sparseDoSyncPrealloc;         /* 0 */
   DiskLibCreateObjFunc createObjFunc;   /* none */
   uint32_t reservedLimit;               /* 0x80000000 */
   uint32_t reservedCount;               /* 2 */
   uint32_t openRetries;                 /* 5 */
   uint32_t compressionLevel;            /* 1 */
   DiskLibNotifyFunc notifyCallback;     /* none */
   uint64_t reservedPointer;             /* 0 */
} DiskLibOptions;

/* The open-parameter record of a chain open, handed to every link and
 * extent open. */
struct MsgList;
typedef struct DiskLibOpenParams {
   const char *path;
   uint32_t openFlags;
   uint64_t openOptions;              /* bit 0: read by the attach check */
   struct KeySafeUserRing *keyRing;   /* the user's ring, or NULL */
   uint64_t vdfmParam;
   uint64_t reserved;
   struct MsgList *msgList;
} DiskLibOpenParams;

/* A heap copy of a path fit for the log: a remote path's credentials after
 * its "!" are cut off. */
char *DiskLibLogSafePath(const char *path);

/* The process-wide record (valid between DiskLib_Init and DiskLib_Exit). */
DiskLibOptions *DiskLib_GetOptions(void);

/* How the last stop closes a handle's chain; the chain open sets it. */
typedef struct DiskChainObject DiskChainObject;
typedef DiskLibError (*DiskLibChainCloseFunc)(DiskChainObject *chain);

/* An open disk.  Allocated by the chain open behind its chain object. */
typedef struct DiskHandleRecord {
   DiskChainObject *chain;
   uint32_t openFlags;
   uint32_t numIOs;
   uint32_t numSplitIOs;
   uint32_t numMergedIOs;
   FreeList ioContextPool;
   void *changeTracker;
   void *vdfmState;
   void *digestHandle;
   void *filterContext;
   void *sidecarContext;
   struct DiskHandleRecord *next;
   uint8_t multiWriterHandoff;
   DiskLibChainCloseFunc closeChain;  /* NULL: nothing to close */
   uint32_t inFlight;                 /* transfers not yet completed */
} DiskHandleRecord;
typedef DiskHandleRecord *DiskHandle;

bool DiskLib_Init(void);
void DiskLib_Exit(void);
bool DiskLib_IsInitialized(void);

/* The start and stop steps of the layers above the core: plug-ins, NAS
 * mappings and chain polling.  The core cannot call them itself, since they
 * stand on it; the open installs them when the library is loaded, before any
 * caller can reach DiskLib_Init.  A step left NULL is skipped. */
typedef struct DiskLibStartHooks {
   void (*pluginInit)(void);
   void (*pluginLoadAtStart)(void);
   void (*pluginUnloadAll)(void);
   void (*nasCleanup)(void);
   void (*pollChain)(DiskChainObject *chain);
} DiskLibStartHooks;
/* NULL puts back the empty table. */
void DiskLibSetStartHooks(const DiskLibStartHooks *hooks);

/* The list of open handles, newest first, under "diskLibLock".  Removing a
 * handle that is not listed ends the process. */
void DiskLibHandleListAdd(DiskHandle handle);
void DiskLibHandleListRemove(DiskHandle handle);
/* The I/O-context pool of a handle (blocks of one I/O context each). */
void DiskLibHandleIOContextPoolInit(DiskHandle handle, uint32_t contextSize);
void DiskLibHandleIOContextPoolPurge(DiskHandle handle);

/* Calls notifyCallback with the amount when one is set. */
void DiskLibNotify(int64_t amount);

/* Runs the chain poll of every open handle. */
void DiskLib_PollAll(void);

/* The 2 MiB of zeros the chain and extents read from, NULL while stopped. */
#define DISKLIB_ZERO_BUFFER_SIZE 0x200000u
const void *DiskLib_GetZeroBuffer(void);
/* "diskLibShrinkLock", NULL while stopped. */
struct MXUserExclLock *DiskLib_GetShrinkLock(void);

/* Process-wide I/O counters. */
uint32_t DiskLibNextIOId(void);
void DiskLibCountCompletedIO(void);
uint32_t DiskLib_GetNumCompletedIOs(void);

/* Open flags.  Bits 24-31 other than FASTUPDATE are special: refused by
 * the public opens. */
#define DISKLIB_OPEN_NOIO         0x1u
#define DISKLIB_OPEN_PARENT       0x2u
#define DISKLIB_OPEN_RDONLY       0x4u
#define DISKLIB_OPEN_LOCK         0x8u
#define DISKLIB_OPEN_BUFFERED     0x10u       /* obsolete: removed */
#define DISKLIB_OPEN_OBJ_PASS     0x20u
#define DISKLIB_OPEN_MULTIWRITER  0x40u
#define DISKLIB_OPEN_HOSTEDIO     0x100u
#define DISKLIB_OPEN_KEEP_CID     0x200u      /* writes keep the content ID */
#define DISKLIB_OPEN_FILLERS      0x400u
#define DISKLIB_OPEN_CHECKREPAIR  0x800u
#define DISKLIB_OPEN_FORCE_REAPIR 0x1000u
#define DISKLIB_OPEN_LOCKFORNS    0x2000u
#define DISKLIB_OPEN_SINGLE_TRY   0x4000u
#define DISKLIB_OPEN_DIRECT       0x8000u
#define DISKLIB_OPEN_NOPARTITIONS 0x10000u
#define DISKLIB_OPEN_WRONLY       0x20000u    /* obsolete: removed */
#define DISKLIB_OPEN_NOFILTERS    0x80000u
#define DISKLIB_OPEN_INFOONLY     0x100000u
#define DISKLIB_OPEN_SESSION_LOCK 0x400000u
/* The disk is one the caller has just made in a folder it owns (a grow's
 * temporary, a new or cloned disk): its descriptor and extent files are
 * opened as a command's own names (file/fileDir.h), so a link or special
 * file swapped in under one is refused, never followed.  Parents are the
 * user's disks and open as always. */
#define DISKLIB_OPEN_OWN_NAME     0x800000u
#define DISKLIB_OPEN_LINKONLY     0x1000000u
#define DISKLIB_OPEN_SPECIAL_FASTUPDATE 0x2000000u

/* Disk open flags to object-library open flags. */
uint32_t DiskLib_OpenFlagsToObjLib(uint32_t diskOpenFlags);

/* The path of the last file a disk open could not open.  NULL clears. */
void DiskLibSetLastFailedPath(const char *path);
/* A heap copy, or NULL. */
char *DiskLib_GetLastFailedPath(void);

/*
 * Why the last open on this thread refused its file, as one line that names
 * what the file was taken for and the reason ("Parallels header, block table
 * not in sectors").  A descriptor open that fails replaces it (with none
 * when it gives no cause); one that succeeds keeps it unless it is about
 * the file just opened; NULL clears it.
 */
void DiskLibSetLastFailedCause(const char *cause);
/* The same, about the named file: the cause line names it whatever path a
 * caller's failure records later. */
void DiskLibSetLastFailedCauseFor(const char *file, const char *cause);
/* When the file is not there and no cause is set yet, the cause becomes
 * "not found" about it; TRUE when it did. */
bool DiskLibNoteMissingFile(const char *file);
/* The file the cause was set about, or NULL (valid until the next set). */
const char *DiskLibLastFailedCauseFile(void);
/* A heap copy, or NULL when the last open gave no cause. */
char *DiskLib_GetLastFailedCause(void);
/* The line a program shows under a failure that such an open caused:
 * "<file>: <cause>" (a heap copy), or NULL when it gave none. */
char *DiskLib_GetLastFailedCauseLine(void);

/*
 * What a clean-up after a failure runs into (a file that is already gone,
 * say) is never that failure's cause: Save takes this thread's cause and
 * the last failed path aside, Restore puts them back and frees the record.
 */
typedef struct DiskLibSavedCause DiskLibSavedCause;
DiskLibSavedCause *DiskLib_SaveFailedCause(void);
void DiskLib_RestoreFailedCause(DiskLibSavedCause *saved);
/* A failure that has no cause yet gets this one, about file. */
void DiskLibNoteFailedCause(const char *file, const char *cause);

/*
 * Create types: an index 0..28 into a table filled by the first DiskLib_Init;
 * 29 is what the name lookup answers for an unknown name.  Before the first
 * start every query answers 0 and every name is NULL.
 */
typedef uint32_t DiskLibCreateType;

#define DISKLIB_CREATETYPE_NONE 0u
#define DISKLIB_CREATETYPE_CUSTOM 1u
#define DISKLIB_CREATETYPE_MONOLITHIC_SPARSE 2u
#define DISKLIB_CREATETYPE_MONOLITHIC_FLAT 3u
#define DISKLIB_CREATETYPE_LEGACY_SPARSE 4u
#define DISKLIB_CREATETYPE_LEGACY_PLAIN 5u
#define DISKLIB_CREATETYPE_LEGACY_SAFERAW 6u
#define DISKLIB_CREATETYPE_2GB_SPARSE 7u
#define DISKLIB_CREATETYPE_2GB_FLAT 8u
#define DISKLIB_CREATETYPE_FULL_DEVICE 9u
#define DISKLIB_CREATETYPE_PARTITIONED_DEVICE 10u
#define DISKLIB_CREATETYPE_DUNFS 11u
#define DISKLIB_CREATETYPE_DUNFS_SPARSE 12u
#define DISKLIB_CREATETYPE_DUNFS_LEGACY 13u
#define DISKLIB_CREATETYPE_DUNFS_LEGACY_SPARSE 14u
#define DISKLIB_CREATETYPE_DUNFS_RDM 16u
#define DISKLIB_CREATETYPE_DUNFS_PASSTHRU_RDM 17u
#define DISKLIB_CREATETYPE_DUNFS_RAW 19u
#define DISKLIB_CREATETYPE_VPC_FLAT 20u
#define DISKLIB_CREATETYPE_VPC_SPARSE 21u
#define DISKLIB_CREATETYPE_STREAM_OPTIMIZED 22u
#define DISKLIB_CREATETYPE_PARALLELS 23u
#define DISKLIB_CREATETYPE_PLUGIN 24u
#define DISKLIB_CREATETYPE_SESPARSE 26u
#define DISKLIB_CREATETYPE_KOVAS_SPARSE 27u
#define DISKLIB_CREATETYPE_VHDX 28u
#define DISKLIB_CREATETYPE_COUNT 29u
#define DISKLIB_CREATETYPE_UNKNOWN 29u

/* Fills the table; the first DiskLib_Init calls it under its lock. */
void DiskLibCreateTypeTableInit(void);
/* Case-insensitive; the first match in index order; 29 (and a log line)
 * when nothing matches. */
DiskLibCreateType DiskLibStr2CreateType(const char *name);
/* The entry's name, unchecked (NULL for unnamed entries). */
const char *DiskLib_CreateTypeName(DiskLibCreateType type);
/* "INVALID" above 28; for log lines. */
const char *DiskLib_CreateTypeNameChecked(DiskLibCreateType type);

/* One query per consulted capability; the type is not range-checked. */
bool DiskLib_CreateTypeIsLegacy(DiskLibCreateType type);
bool DiskLib_CreateTypeIsSparse(DiskLibCreateType type);
bool DiskLib_CreateTypeIsGrained(DiskLibCreateType type);
bool DiskLib_CreateTypeIsGrowable(DiskLibCreateType type);
bool DiskLib_CreateTypeOwnsExtentFiles(DiskLibCreateType type);
bool DiskLib_CreateTypeIsMonolithic(DiskLibCreateType type);
bool DiskLib_CreateTypeIsPreallocated(DiskLibCreateType type);
bool DiskLib_CreateTypeIsDunfsNative(DiskLibCreateType type);
bool DiskLib_CreateTypeIsRawDevice(DiskLibCreateType type);
bool DiskLib_CreateTypeHasNoContentId(DiskLibCreateType type);
bool DiskLib_CreateTypeIsParentCapable(DiskLibCreateType type);
bool DiskLib_CreateTypeIsChangeTrackable(DiskLibCreateType type);
bool DiskLib_CreateTypeIsHostedNative(DiskLibCreateType type);
bool DiskLib_CreateTypeIsHostedSparseExtent(DiskLibCreateType type);
bool DiskLib_CreateTypeIsDunfsFile(DiskLibCreateType type);
bool DiskLib_CreateTypeIsDigestCapable(DiskLibCreateType type);
bool DiskLib_CreateTypeIsFilterCapable(DiskLibCreateType type);

/*
 * Opening a disk: the chain of its links, leaf to base, behind one handle.
 * DiskLib_Open and DiskLib_OpenWithInfo build an open-parameter record
 * with the other fields zero.
 */
struct KeySafeUserRing;

/*
 * What an open disk is, the caller's, freed with DiskLib_FreeInfo.  "top" is
 * the leaf (offset 0), "last" the link of the opened chain farthest from it.
 */
struct ObjLibExtParams;
struct CryptoCipher;
typedef struct DiskLibInfo {
   uint64_t capacity;                   /* top link's, 512-byte sectors */
   DiskLibCreateType createType;        /* last link's */
   struct ObjLibExtParams *objParams;   /* top link's first extent; NULL when skipped */
   bool encodingSpecified;
   int32_t encoding;                    /* StringEncoding of the top descriptor */
   char *parentFileNameHint;            /* last link's (only a partial chain has one) */
   char **linkNames;                    /* descriptor file names, top first */
   uint32_t contentId;                  /* top link's */
   uint32_t parentContentId;            /* last link's; 0xffffffff for a complete chain */
   uint32_t keyId;
   int32_t numLinks;
   bool contentUnchanged;
   void *partitions;                    /* partitioned devices: DiskLibDevicePartitions */
   char *deviceName;                    /* the device behind a raw disk */
   char *extraText;
   uint32_t openFlags;
   const struct CryptoCipher *cipher;   /* of the top link's data key, or NULL */
   uint32_t allocBlockSize;
   uint32_t allocParam1;
   uint64_t allocParam2;
   uint64_t allocParam3;
   int32_t allocParam4;                 /* -1: none reported */
   uint32_t numIOs;
   uint32_t numMergedIOs;
   uint32_t numSplitIOs;
   bool isEncryptedPackage;
   bool isEncrypted;
   uint32_t compressAlgorithm;
   char *nativeParentHint;              /* last link's */
   char *digestFilename;                /* top link's */
   char *digestType;
   char **ioFilters;
   uint32_t numIOFilters;
   uint32_t logicalSectorSize;          /* 512 when the key is absent */
   uint32_t physicalSectorSize;
   uint64_t immutableLength;            /* last link's */
   bool deletable;                      /* top link's */
   bool isNativeLinkedClone;
   uint32_t digestAllocBlockSize;
   uint32_t nativeParentContentId;      /* last link's */
   DiskLibCreateType topCreateType;
   bool unlinkMark;
   int32_t maxDescriptorVersion;
} DiskLibInfo;

/* Bytes kept free on top of a disk's own use while migrating. */
extern uint64_t DiskLibSpaceReserve;

DiskLibError DiskLib_OpenWithParams(const DiskLibOpenParams *params, DiskHandle *handle,
                                    DiskLibInfo **info);
DiskLibError DiskLib_Open(const char *path, uint32_t flags, struct KeySafeUserRing *ring,
                          DiskHandle *handle);
DiskLibError DiskLib_OpenWithInfo(const char *path, uint32_t flags,
                                  struct KeySafeUserRing *ring, DiskHandle *handle,
                                  DiskLibInfo **info);
/* Writes the links back and frees the handle; NULL: INVAL. */
DiskLibError DiskLib_Close(DiskHandle handle);
DiskLibError DiskLib_BottomLinkSpaceUsed(DiskHandle handle, uint32_t flags, uint64_t *bytes);

/*
 * Sector I/O, 512-byte sectors.  With a completion the answer is ASYNC and
 * the completion runs once with the result (from DiskLib_Wait or the poll
 * loop); without one the call waits and returns the result.
 */
typedef void (*DiskLibCompletionFn)(void *clientData, DiskLibError err);
DiskLibError DiskLib_Read(DiskHandle handle, uint64_t first, uint64_t count, void *buffer,
                          DiskLibCompletionFn completion, void *clientData);
DiskLibError DiskLib_Write(DiskHandle handle, uint64_t first, uint64_t count,
                           const void *buffer, DiskLibCompletionFn completion,
                           void *clientData);
/* Only the synchronous form: a completion is INVAL. */
DiskLibError DiskLib_Sync(DiskHandle handle, DiskLibCompletionFn completion, void *clientData);
/* Until every transfer of the disk has completed. */
DiskLibError DiskLib_Wait(DiskHandle handle);
/* The vectored transfer under DiskLib_Read and DiskLib_Write. */
struct IOVector;
DiskLibError DiskLibRWv(DiskHandle handle, const struct IOVector *vector,
                        DiskLibCompletionFn completion, void *clientData);
/* Entry lengths add up to the byte count, which fills the sector count. */
bool DiskLib_IsValidIOV(const struct IOVector *vector);
/* Hands the callback to every extent that takes one. */
DiskLibError DiskLib_SetCallback(DiskHandle handle, void *callback, void *clientData);
/* The size of one block of a handle's I/O-context pool. */
size_t DiskLibIOContextSize(void);
/* Moves the backup GPT to the disk's end; *changed when it was moved. */
DiskLibError DiskLib_UpdateGptHeader(DiskHandle handle, bool *changed);
/*
 * Checking and repairing a disk (the record is in diskLibCheck.h).  The
 * check opens the disk without I/O and always hands out a record, whose
 * chainResult is NULL when nothing was found; the repair of such a record
 * opens nothing.  An unrepairable record: INVAL "Can't repair unrepairable
 * disk".
 */
struct DiskLibCheckResult;
DiskLibError DiskLib_Check(const char *path, struct KeySafeUserRing *ring,
                           struct DiskLibCheckResult **result);
DiskLibError DiskLib_Repair(const char *path, struct KeySafeUserRing *ring,
                            struct DiskLibCheckResult *result);
DiskLibError DiskLib_FreeCheckResult(struct DiskLibCheckResult *result);
/* The chunk size in sectors and a new vector of allocated chunks (caller-owned). */
struct BitVector;
DiskLibError DiskLib_GetAllocatedChunksAll(DiskHandle handle, uint32_t linkOffset,
                                           uint32_t numLinks, uint64_t *chunkSectors,
                                           struct BitVector **chunks);

/*
 * Disk information, the disk database and the small queries: identity,
 * paths and extent files.
 */
/* Information: the whole record (partitions wanted, object parameters
 * copied); SetInfo writes the changeable fields back to the links. */
DiskLibError DiskLib_GetInfo(DiskHandle handle, DiskLibInfo **info);
/* The same with its choices; *chainInfo, when asked for, is the caller's
 * (the partition list is read only when wanted). */
struct ChainInfo;
DiskLibError DiskLibGetInfo(DiskHandle handle, DiskLibInfo **info, bool partitionsWanted,
                            bool skipObjParams, struct ChainInfo **chainInfo);
DiskLibError DiskLib_SetInfo(DiskHandle handle, const DiskLibInfo *info);
void DiskLib_FreeInfo(DiskLibInfo *info);       /* NULL accepted */

typedef struct DiskLibGeometry {
   uint32_t cylinders;
   uint32_t heads;
   uint32_t sectors;
} DiskLibGeometry;
/* Always success; an invalid geometry reads as zeros. */
DiskLibError DiskLib_GetGeometry(DiskHandle handle, DiskLibGeometry *geometry, bool bios);
DiskLibError DiskLib_SetGeometry(DiskHandle handle, const DiskLibGeometry *geometry, bool bios,
                                 bool wholeChain, bool delayLastWrite);
/* Queries of one link by its offset from the leaf. */
DiskLibError DiskLib_GetDiskPathAtOffset(DiskHandle handle, int32_t offset, char **path);
DiskLibError DiskLib_GetDiskFHIDAtOffset(DiskHandle handle, int32_t offset, char **objectId,
                                         uint32_t *objectKind);
DiskLibError DiskLib_GetFileAllocTypeAtOffset(DiskHandle handle, int32_t offset,
                                              uint32_t *allocType);
DiskLibError DiskLib_OpenCOWNodeAtOffset(DiskHandle handle, int32_t offset, void *arg);
DiskLibError DiskLib_IsPromoteAllowed(DiskHandle handle, int32_t offset, int32_t count,
                                      bool *allowed);
bool DiskLib_IsShrinkable(DiskHandle handle);

/*
 * The disk database.  Getters hand out heap copies (NULL: no value, with
 * success); key lists end in NULL.  The whole-chain forms refuse chain-wide
 * keys on a chain opened without its base (PARTIALCHAIN).
 */
typedef struct DiskLibDBEntry {
   const char *key;
   const char *value;
} DiskLibDBEntry;

/* Keys a whole-database copy may carry over (a clear bit keeps them out). */
#define DISKLIB_DBCOPY_THIN_PROVISIONED 0x001u
#define DISKLIB_DBCOPY_UUID             0x002u
#define DISKLIB_DBCOPY_DIGEST           0x004u
#define DISKLIB_DBCOPY_NATIVE_PARENT    0x008u
#define DISKLIB_DBCOPY_NATIVE_DELTA     0x010u
#define DISKLIB_DBCOPY_OBJECT_PARENT    0x020u
#define DISKLIB_DBCOPY_NATIVE_CLONE     0x040u
#define DISKLIB_DBCOPY_SIDECARS         0x080u
#define DISKLIB_DBCOPY_IOFILTERS        0x100u
#define DISKLIB_DBCOPY_IOFILTERS_DIRTY  0x200u

/* Adapter types ("adapterType"); NONE when the key is absent. */
#define DISKLIB_ADAPTER_IDE          1u
#define DISKLIB_ADAPTER_BUSLOGIC     2u
#define DISKLIB_ADAPTER_LSILOGIC     3u
#define DISKLIB_ADAPTER_LEGACY_BRAKK 4u
#define DISKLIB_ADAPTER_NONE         5u

DiskLibError DiskLibDBGet(DiskHandle handle, const char *key, bool wholeChain, char **value);
DiskLibError DiskLib_DBGet(DiskHandle handle, const char *key, char **value);
DiskLibError DiskLibDBSet(DiskHandle handle, const char *key, const char *value,
                          bool wholeChain, bool delayWrite);
DiskLibError DiskLib_DBSet(DiskHandle handle, const char *key, const char *value);
DiskLibError DiskLib_DBSetDelayed(DiskHandle handle, const char *key, const char *value);
DiskLibError DiskLibDBRemove(DiskHandle handle, const char *key, bool delayWrite);
DiskLibError DiskLib_DBRemove(DiskHandle handle, const char *key);
DiskLibError DiskLib_DBRemoveDelayed(DiskHandle handle, const char *key);
char **DiskLib_DBEnum(DiskHandle handle);
DiskLibError DiskLibDBEntriesSet(DiskHandle handle, const DiskLibDBEntry *entries,
                                 uint32_t count);
DiskLibError DiskLib_DBEntriesRemove(DiskHandle handle, const char *const *keys,
                                     uint32_t count);
DiskLibError DiskLibDBCopyEntry(DiskHandle source, DiskHandle destination, const char *key,
                                bool wholeChain, bool delayWrite);
DiskLibError DiskLibDBCopy(DiskHandle source, DiskHandle destination, bool delayAll,
                           uint32_t copyFilter);
DiskLibError DiskLib_DBCopy(DiskHandle source, DiskHandle destination, uint32_t copyFilter);
bool DiskLibDBGetUint(DiskHandle handle, const char *key, bool wholeChain, uint32_t *number);
bool DiskLib_DBGetUint(DiskHandle handle, const char *key, uint32_t *number);
DiskLibError DiskLib_GetAdapterType(DiskHandle handle, uint32_t *type);
uint32_t DiskLibAdapterTypeFromName(const char *text);   /* 0: unknown */
char *DiskLib_AdapterTypeName(uint32_t type);            /* NULL outside 1-4 */
DiskLibError DiskLib_IsDigest(DiskHandle handle, bool *flag);
DiskLibError DiskLibIsDeletable(DiskHandle handle, const char *key, bool wholeChain,
                                bool *flag);
DiskLibError DiskLib_IsDeletable(DiskHandle handle, bool *flag);
DiskLibError DiskLibIsDirty(DiskHandle handle, bool *flag);
DiskLibError DiskLib_IsDirty(DiskHandle handle, bool *flag);
DiskLibError DiskLibIsDirtyByFilter(DiskHandle handle, const char *filterName, bool *flag);
DiskLibError DiskLib_DBSetDelimited(DiskHandle handle, bool add, const char *key,
                                    char delimiter, const char *item);
/* "fcd." keys down a chain given by path (every link, or the base only). */
DiskLibError DiskLibChainDBSet(const char *path, const char *key, const char *value,
                               bool baseOnly);
DiskLibError DiskLib_ChainDBSet(const char *path, const char *key, const char *value);
DiskLibError DiskLib_ChainDBSetBase(const char *path, const char *key, const char *value);
DiskLibError DiskLibCopySectorSizeKeys(DiskHandle source, DiskHandle destination);
/* bytes all ones: the figure stays, only the estimate flag is written. */
DiskLibError DiskLibSetDeltaBytes(DiskHandle handle, uint64_t bytes, bool isEstimate);
typedef bool (*DiskLibDeltaProgressFn)(void *clientData, uint64_t sectorsDone,
                                       uint64_t numChunks, uint64_t chunkSectors);
DiskLibError DiskLib_RefreshDeltaBytes(const char *path, struct KeySafeUserRing *keyRing,
                                       DiskLibDeltaProgressFn progress, void *clientData);

/*
 * Identity and paths.  UUID texts are 47 characters: 16 two-digit hex
 * numbers, blanks between them and a dash after the eighth.  Generated ones
 * begin with DISKLIB_UUID_PREFIX: "6", then the company identifier below.
 */
#define DISKLIB_UUID_COMPANY_ID 0x4E5256u
#define DISKLIB_UUID_PREFIX "64 E5 25 6"
bool DiskLibUUIDIsValid(const char *text);
char *DiskLib_GenerateUUID(void);
/* A base disk's "uuid"; NULL: a fresh one.  Without force a valid stored
 * uuid stays. */
DiskLibError DiskLib_SetUUID(const char *path, const char *uuidText, bool force);
DiskLibError DiskLib_GetContentID(DiskHandle handle, uint32_t *contentId);
DiskLibError DiskLibUpdateContentIDInt(DiskHandle handle, uint32_t contentId);
DiskLibError DiskLib_UpdateContentID(DiskHandle handle, uint32_t contentId);
DiskLibError DiskLib_NewContentID(DiskHandle handle);
DiskLibError DiskLibGetParentFullPathInt(const char *childPath, const char *parentHint,
                                         bool resolve, char **path);
DiskLibError DiskLib_GetParentFullPath(const char *childPath, const char *parentHint,
                                       char **path);
DiskLibError DiskLibGetParentPath(const char *childPath, const char *parentFileNameHint,
                                  const char *nativeParent, char **path);
DiskLibError DiskLibGetRelativeFilePath(const char *subjectPath, const char *objectPath,
                                        char **path);
bool DiskLib_IsDescriptorFile(const char *path);
DiskLibError DiskLibFilesExist(uint32_t count, const char *const *paths);
DiskLibError DiskLibGetDefaultObjType(const char *path, DiskLibCreateType createType,
                                      uint32_t *objectType);
bool DiskLibIsCreateTypeSupportedOnObjType(DiskLibCreateType createType, uint32_t objectType);
DiskLibError DiskLib_PluginLoadFromPath(const char *path);
DiskLibError DiskLib_PluginLoadFromHandle(void *libraryHandle);
/* Whether each start of the library from nothing loads the plug-in
 * directory ("<libdir>/diskplugins"); off until a program asks. */
void DiskLib_SetPluginLoadAtStart(bool load);
char *DiskLib_ListTransportModes(void);
DiskLibError DiskLib_GetNASPEXILSupportStatus(const char *path, bool *supported,
                                              bool *extended);
DiskLibError DiskLib_RefreshDescriptors(DiskHandle handle, struct KeySafeUserRing *keyRing);
typedef struct DiskLibString {
   bool ownsText;
   char *text;
} DiskLibString;
void DiskLibStringFree(DiskLibString *record);
DiskLibError DiskLib_CopyObjExtParams(const struct ObjLibExtParams *source,
                                      struct ObjLibExtParams **copy);
void DiskLib_FreeObjExtParams(struct ObjLibExtParams **params);
DiskLibError DiskLib_GetUniqueID(const char *path, char **id);
DiskLibError DiskLib_QueryFalse(DiskHandle handle, bool *flag);
DiskLibError DiskLib_NoOpSuccess(void);
DiskLibError DiskLibDescriptorLockFailedHook(void);
bool DiskLibDigestTypeHook(void);

/* Called once per extent file: its name, the number of extents, the index
 * from 0. */
typedef void (*DiskLibEnumExtentsFn)(void *clientData, const char *fileName,
                                     int32_t numExtents, int32_t index);
/* The extents of a one-link disk, opened for information only and closed
 * again; the FileBacked form passes over a link not on plain files. */
DiskLibError DiskLib_EnumExtents(const char *path, struct KeySafeUserRing *keyRing,
                                 DiskLibEnumExtentsFn callback, void *clientData);
DiskLibError DiskLib_EnumFileBackedExtents(const char *path, struct KeySafeUserRing *keyRing,
                                           DiskLibEnumExtentsFn callback, void *clientData);
DiskLibError DiskLib_EnumExtentsFromHandle(DiskHandle handle, bool fileBackedOnly,
                                           DiskLibEnumExtentsFn callback, void *clientData);

/*
 * Cloning: a new disk with the content of an open one.  A full clone
 * flattens the whole chain into one new disk of the params' create type; a
 * child clone holds only the source's own data, over a given parent or
 * (parent path NULL) over the source's parent as a sibling.  Synchronous;
 * the progress callback answering false cancels (CANCELLED).  A clone that
 * fails after making its destination removes exactly the files it made.
 * Native and object clones need a storage stack this system lacks:
 * UNSUPPORTEDFEATURE.
 */
struct DiskLibCreateParam;
struct ObjLibExtParams;
typedef bool (*DiskLibProgressFunc)(void *data, uint64_t cur, uint64_t max);

#define DISKLIB_CREATEFLAG_NATIVE_CHILD     0x2u
#define DISKLIB_CREATEFLAG_DRY_RUN          0x4u
#define DISKLIB_CREATEFLAG_NO_DIGEST        0x8u
#define DISKLIB_CREATEFLAG_UNLINK_CLEANUP   0x40u
#define DISKLIB_CREATEFLAG_NO_FILTERS       0x100u
#define DISKLIB_CREATEFLAG_FINALIZE_COPIED  0x200u
#define DISKLIB_CREATEFLAG_FINALIZE_KOVAS   0x40000u

/* Kinds of DiskLib_CloneCreateParam. */
#define DISKLIB_CLONE_KIND_SAME_TYPE 1u  /* the source's create and adapter type */
#define DISKLIB_CLONE_KIND_GIVEN     2u  /* the given types */
#define DISKLIB_CLONE_KIND_OPTIMIZED 3u  /* the source's own create parameters */

DiskLibError DiskLib_Clone(DiskHandle source, struct DiskLibCreateParam *params,
                           DiskLibProgressFunc progress, void *progressData);
DiskLibError DiskLib_CloneWithWorldID(DiskHandle source, struct DiskLibCreateParam *params,
                                      DiskLibProgressFunc progress, void *progressData,
                                      uint32_t worldId);
DiskLibError DiskLib_CloneChildWithDestParent(DiskHandle source, const char *destParentPath,
                                              struct DiskLibCreateParam *params,
                                              DiskLibProgressFunc progress,
                                              void *progressData, uint32_t worldId);
DiskLibError DiskLib_CloneChildWithWorldID(DiskHandle source, struct DiskLibCreateParam *params,
                                           DiskLibProgressFunc progress, void *progressData,
                                           uint32_t worldId);
DiskLibError DiskLib_CloneChild(DiskHandle source, struct DiskLibCreateParam *params,
                                DiskLibProgressFunc progress, void *progressData);
/* The clone behind them all.  grow: the params' capacity (when non-zero)
 * replaces the source's; full: flatten the chain (parentPath ignored). */
DiskLibError DiskLibCloneGrow(DiskHandle source, const char *parentPath,
                              struct DiskLibCreateParam *params, DiskLibProgressFunc progress,
                              void *progressData, struct KeySafeUserRing *keyRing, bool grow,
                              bool full, bool encodingSpecified, int32_t encoding);
/* Bytes a clone into destType (NULL: the source's kind) needs. */
DiskLibError DiskLib_SpaceNeededForClone(DiskHandle source, const DiskLibCreateType *destType,
                                         uint64_t *bytes);
/* kind 1..3 above; allocType 0..5 (kind 2 only). */
DiskLibError DiskLib_CloneCreateParam(DiskHandle source, uint32_t kind, const char *fileName,
                                      uint32_t adapterType, DiskLibCreateType createType,
                                      uint32_t allocType,
                                      const struct ObjLibExtParams *objParams,
                                      struct DiskLibCreateParam *out);
DiskLibError DiskLibNativeDunfsClone(DiskHandle source, DiskHandle destination,
                                     const char *destFileName, uint32_t flags,
                                     struct DiskLibCreateParam *params,
                                     DiskLibProgressFunc progress, void *progressData);
DiskLibError DiskLib_NotifyClone(DiskHandle handle);
DiskLibError DiskLibCloneDigestDisk(DiskHandle handle, const char *name);
DiskLibError DiskLibGetEncoding(DiskHandle handle, bool *encodingSpecified, int32_t *encoding);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include "core/scopeGuard.h"

namespace norvane {

/* A disk handle closed when its holder ends; where the close's error counts,
 * close it with Close(), which returns DiskLib_Close's result. */
using OwnedDiskHandle = Owned<DiskHandleRecord, DiskLib_Close>;
/* The information of a disk, freed with DiskLib_FreeInfo. */
using OwnedDiskInfo = Owned<DiskLibInfo, DiskLib_FreeInfo>;

} // namespace norvane
#endif

#endif
