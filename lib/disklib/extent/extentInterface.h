/*
 * The one operations table every extent format fills, the records its slots
 * exchange, and the shared defaults.  A link reaches an extent only through
 * the table its first word points to.
 */
#ifndef DISKLIB_EXTENTINTERFACE_H
#define DISKLIB_EXTENTINTERFACE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "disklib/diskLib.h"
#include "disklib/diskLibAsync.h"
#include "disklib/extent/diskLibCheck.h"
#include "disklib/diskLibCreate.h"
#include "datastruct/bitvector.h"
#include "datastruct/iovector.h"
#include "objlib/objlib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ExtentInterface ExtentInterface;
typedef struct DiskExtent DiskExtent;
typedef struct CryptoSector CryptoSector;

/* Extent type codes of descriptor lines. */
#define EXTENT_TYPE_SPARSE 0u
#define EXTENT_TYPE_FLAT 1u
#define EXTENT_TYPE_ZERO 2u
#define EXTENT_TYPE_DUNFS 3u
#define EXTENT_TYPE_VPCSPARSE 4u
#define EXTENT_TYPE_VHDX 5u
#define EXTENT_TYPE_NBD 6u
#define EXTENT_TYPE_VPCFLAT 7u
#define EXTENT_TYPE_LEGACYDUNFS 8u
#define EXTENT_TYPE_DUNFSSPARSE 9u
#define EXTENT_TYPE_EMPTY 10u
#define EXTENT_TYPE_DUNFSRDM 11u
#define EXTENT_TYPE_DUNFSRAW 12u
#define EXTENT_TYPE_DUNFSFLATDELTA 13u
#define EXTENT_TYPE_LEGACYDUNFSSPARSE 14u
#define EXTENT_TYPE_LEGACYDUNFSRDM 15u
#define EXTENT_TYPE_PARALLELSSPARSE 16u
#define EXTENT_TYPE_THIRDPARTY 17u
#define EXTENT_TYPE_PLUGIN 18u
#define EXTENT_TYPE_SESPARSE 19u
#define EXTENT_TYPE_KOVASSPARSE 20u

/* Open flags the formats act on (the rest go through
 * DiskLib_OpenFlagsToObjLib unchanged). */
#define EXTENT_OPEN_NOIO 0x1u
#define EXTENT_OPEN_RDONLY 0x4u
#define EXTENT_OPEN_FILLER_ON_FAILURE 0x400u
#define EXTENT_OPEN_LOCK_ONCE 0x4000u
#define EXTENT_OPEN_UNBUFFERED 0x8000u
#define EXTENT_OPEN_KEEP_PARTITION_UUID 0x100000u

#define EXTENT_ACCESS_RDONLY 1u
#define EXTENT_ACCESS_RW 2u
#define EXTENT_ACCESS_NOACCESS 3u

typedef struct ExtentOpenParams {
   uint32_t openFlags;
   uint32_t access;
   uint64_t startSector;
   uint64_t sectors;           /* 0: the format sizes the extent from its file */
   uint32_t extentType;
   const char *aioMgrName;     /* NULL: the library's choice */
   uint64_t passThrough1;      /* only the network block device hands it on */
   uint64_t passThrough2;
} ExtentOpenParams;

typedef struct ExtentListNode {
   DiskExtent *extent;
   struct ExtentListNode *next;
} ExtentListNode;

/* The head of every open extent; the format's state follows it, and the
 * list node lives in the trailing room the caller of Open asked for. */
struct DiskExtent {
   const ExtentInterface *iface;
   ExtentListNode *node;
   ExtentOpenParams params;
};

typedef enum ExtentDisposition {
   EXTENT_DISPOSITION_PRESENT = 0,  /* the data is in this extent */
   EXTENT_DISPOSITION_ABSENT = 1,   /* the chain serves or allocates it */
   EXTENT_DISPOSITION_ZERO = 2,     /* reads as zeros whatever the parent holds */
} ExtentDisposition;

/* What GetInfo hands out; allocated by the extent, freed with Extent_FreeInfo. */
typedef struct ExtentInfo {
   char *fileName;
   uint64_t sectors;
   uint32_t access;            /* set by the link */
   uint32_t type;
   ObjLibExtParams *extParams;
   uint32_t grainSize;         /* sparse: the real one; unstructured formats 0 */
   uint32_t compressionAlgorithm;
   uint32_t contentId;         /* set by the link */
} ExtentInfo;

/* What GetNativeInfo hands out; also the legacy information record of the
 * old sparse header. */
typedef struct ExtentNativeInfo {
   uint32_t memberCount;
   uint32_t memberIndex;
   uint64_t capacity;
   uint64_t capacity2;
   uint32_t generation;
   uint32_t toolsVersion;
   uint32_t virtualHWVersion;
   uint32_t adapterType;       /* 2: buslogic, the legacy "scsi" */
   uint32_t isChild;
   uint32_t cylinders;
   uint32_t heads;
   uint32_t sectorsPerTrack;
   uint32_t parentGeneration;
   char *parentFileName;
} ExtentNativeInfo;

typedef struct ExtentSizeInfo {
   uint64_t logicalBytes;
   uint64_t allocatedBytes;
   uint64_t uniqueBytes;
   uint64_t counter4;
   uint32_t flags;
} ExtentSizeInfo;

typedef struct ExtentSpaceUsed {
   char *fileName;
   uint64_t bytesUsed;
} ExtentSpaceUsed;

#define EXTENT_ATTRIBUTES_SIZE 32u

/*
 * What a chain offers an extent that reads through to its parent: the
 * "caller" of DoRWv points to an ExtentParent (NULL: no parent).  Read takes
 * sectors of the whole disk; unless it fails at once (done never runs), done
 * runs exactly once, perhaps before Read returns.
 */
typedef void (*ExtentParentDone)(void *clientData, DiskLibError error);
typedef struct ExtentParentOps {
   uint64_t (*Capacity)(void *parent);
   DiskLibError (*Read)(void *parent, uint64_t diskSector, uint64_t sectors, void *buffer,
                        ExtentParentDone done, void *clientData);
} ExtentParentOps;
typedef struct ExtentParent {
   const ExtentParentOps *ops;
   void *parent;
} ExtentParent;

/* The end of an asynchronous native prepare. */
typedef void (*ExtentNativeDone)(void *context, DiskLibError result);

typedef DiskLibError (*ExtentRunHandler)(void *clientData, void *link, DiskExtent *extent,
                                         IOVector *run, DiskLibAsyncToken *token,
                                         ExtentDisposition disposition, void *extra,
                                         uint32_t requestFlags);
/*
 * What ProcessBlock hands each run to: the head of the link's own table,
 * whose first word is its name.  Only handleRun is called from here.
 */
typedef struct ExtentLinkTableHead {
   const char *name;
   void (*open)(void);
   void (*close)(void);
   ExtentRunHandler handleRun;
} ExtentLinkTableHead;

/* The first word of a link object. */
DiskLibError Extent_HandRun(void *link, void *clientData, DiskExtent *extent, IOVector *run,
                            DiskLibAsyncToken *token, ExtentDisposition disposition,
                            void *extra, uint32_t requestFlags);

/* The shared defaults, each the slot's own default in the table below. */
DiskLibError ExtentDefault_OpenNotReached(const ExtentOpenParams *params, const char *line,
                                          const char *descDir, size_t nodeRoom,
                                          CryptoSector *cipher, DiskExtent **extent);
DiskLibError ExtentDefault_ProcessBlock(DiskExtent *extent, void *link, void *clientData,
                                        IOVector *vector, DiskLibAsyncToken *token,
                                        void *extra, uint32_t requestFlags);
DiskLibError ExtentDefault_IsCreateParamValid(const ExtentCreateParam *param);
DiskLibError ExtentDefault_GetCreateSpace(const ExtentCreateParam *param,
                                          DiskLibFSSpace **space, bool *fits);
DiskLibError ExtentDefault_Create(ExtentCreateParam *param, CryptoSector *cipher,
                                  uint64_t startSector, DiskLibProgressRecord *progress,
                                  ObjLibHandle handle);
DiskLibError ExtentDefault_ComposeExtentLine(const void *extentOrParam, const char *descDir,
                                             char **line);
char *ExtentDefault_ComposeExtentArgs(DiskExtent *extent);
DiskLibError ExtentDefault_GetMetadataSectors(const ExtentCreateParam *param,
                                              uint64_t *sectors);
DiskLibError ExtentDefault_SetFileName(DiskExtent *extent, const char *const *fileName);
DiskLibError ExtentDefault_GetFragmentation(DiskExtent *extent, int32_t *fragmented,
                                            int32_t *allocated);
DiskLibError ExtentDefault_Defragment(DiskExtent *extent, DiskLibAsyncToken *token,
                                      DiskLibProgressRecord *progress, const char *tmpDir);
DiskLibError ExtentDefault_Shrink(DiskExtent *extent, DiskLibAsyncToken *token,
                                  DiskLibProgressRecord *progress, bool childLink,
                                  uint32_t mode, const char *tmpDir);
bool ExtentDefault_GetDataSectors(uint32_t flags, DiskExtent *extent, uint64_t word1,
                                  uint64_t word2, uint64_t *sectors);
DiskLibError ExtentDefault_Check(DiskExtent *extent, bool quick, DiskLibCheckResult *summary,
                                 void **result);
DiskLibError ExtentDefault_Repair(DiskExtent *extent, void *result);
void ExtentDefault_FreeCheckResult(void *result);
DiskLibError ExtentDefault_GetNativeInfo(DiskExtent *extent, ExtentNativeInfo **info);
DiskLibError ExtentDefault_SetNativeInfo(DiskExtent *extent, const void *diskInfo);
DiskLibError ExtentDefault_SetPerformanceHint(DiskExtent *extent, uint32_t hint);
void ExtentDefault_FlushTableChanges(DiskExtent *extent);
DiskLibError ExtentDefault_InvalidateSectorChunks(DiskExtent *extent, uint64_t chunkSize,
                                                  const BitVector *chunks,
                                                  DiskLibProgressRecord *progress);
DiskLibError ExtentDefault_GetAllocatedSectorChunks(DiskExtent *extent, uint64_t chunkSize,
                                                    uint64_t start, uint64_t count,
                                                    uint64_t word1, uint64_t word2,
                                                    BitVector *bits);
DiskLibError ExtentDefault_GetAllocatedSectorChunksLinked(DiskExtent *extent,
                                                          DiskExtent *base,
                                                          uint64_t chunkSize,
                                                          uint64_t start, uint64_t count,
                                                          BitVector *bits);
DiskLibError ExtentDefault_SyncData(DiskExtent *extent);
DiskLibError ExtentDefault_GetSize(DiskExtent *extent, uint32_t flags, ExtentSizeInfo *size);
DiskLibError ExtentDefault_GetSpaceUsed(DiskExtent *extent, ExtentSpaceUsed **used);
DiskLibError ExtentDefault_CloneFileCopy(DiskExtent *extent, DiskExtent *destination,
                                         const void *options);
DiskLibError ExtentDefault_ShrinkCancel(DiskExtent *extent, DiskLibAsyncToken *token);
DiskLibError ExtentDefault_Unmap(DiskExtent *extent, uint64_t start, uint64_t count);
DiskLibError ExtentDefault_GetAttributes(DiskExtent *extent, void *record32);

/*
 * A table is written with designated initializers and names only the slots
 * its format fills; a slot it leaves out takes the default given here by
 * name, or stays empty.  A format that must leave a defaulted slot empty
 * says so with "= nullptr".
 */
#ifdef __cplusplus
#define EXTENT_EMPTY_SLOT = nullptr
#define EXTENT_DEFAULT_SLOT(fn) = fn
#else
#define EXTENT_EMPTY_SLOT
#define EXTENT_DEFAULT_SLOT(fn)
#endif

/*
 * The table, slot by slot in its fixed order.  An empty slot (NULL) means
 * the format does not offer the operation, and a caller treats it as
 * unsupported; a slot the format does not need takes the shared default.
 */
struct ExtentInterface {
   const char *name EXTENT_EMPTY_SLOT;           /* written in logs; part of the format */
   /* Parses the rest of an extent line (from the quoted name on) and opens
    * the extent, leaving nodeRoom bytes behind it for the link's node. */
   DiskLibError (*Open)(const ExtentOpenParams *params, const char *line,
                        const char *descDir, size_t nodeRoom, CryptoSector *cipher,
                        DiskExtent **extent) EXTENT_EMPTY_SLOT;
   /* Flushes, writes headers back, closes the backing object, frees. */
   DiskLibError (*Close)(DiskExtent *extent) EXTENT_EMPTY_SLOT;
   /* Splits a vector into runs by allocation state and hands each to the
    * link's handleRun. */
   DiskLibError (*ProcessBlock)(DiskExtent *extent, void *link, void *clientData,
                                IOVector *vector, DiskLibAsyncToken *token, void *extra,
                                uint32_t requestFlags)
      EXTENT_DEFAULT_SLOT(ExtentDefault_ProcessBlock);
   /* Reads or writes one run; caller is an ExtentParent, NULL without a
    * parent.  The vector is the callee's. */
   DiskLibError (*DoRWv)(DiskExtent *extent, void *caller, IOVector *vector,
                         DiskLibAsyncToken *token) EXTENT_EMPTY_SLOT;
   DiskLibError (*IsCreateParamValid)(const ExtentCreateParam *param)
      EXTENT_DEFAULT_SLOT(ExtentDefault_IsCreateParamValid);
   /* Adds the space a create takes at once; *fits when the file system
    * holds the full size. */
   DiskLibError (*GetCreateSpace)(const ExtentCreateParam *param, DiskLibFSSpace **space,
                                  bool *fits) EXTENT_DEFAULT_SLOT(ExtentDefault_GetCreateSpace);
   DiskLibError (*Create)(ExtentCreateParam *param, CryptoSector *cipher,
                          uint64_t startSector, DiskLibProgressRecord *progress,
                          ObjLibHandle handle) EXTENT_DEFAULT_SLOT(ExtentDefault_Create);
   /* The keyword and quoted name of the extent's line; takes the extent or
    * its create parameters, as the format decides. */
   DiskLibError (*ComposeExtentLine)(const void *extentOrParam, const char *descDir,
                                     char **line)
      EXTENT_DEFAULT_SLOT(ExtentDefault_ComposeExtentLine);
   /* The file name in double quotes, as the descriptor writes it. */
   char *(*ComposeExtentArgs)(DiskExtent *extent)
      EXTENT_DEFAULT_SLOT(ExtentDefault_ComposeExtentArgs);
   /* Sectors in front of the embedded descriptor of a create. */
   DiskLibError (*GetMetadataSectors)(const ExtentCreateParam *param, uint64_t *sectors)
      EXTENT_DEFAULT_SLOT(ExtentDefault_GetMetadataSectors);
   DiskLibError (*GetInfo)(DiskExtent *extent, ExtentInfo **info) EXTENT_EMPTY_SLOT;
   DiskLibError (*SetFileName)(DiskExtent *extent, const char *const *fileName)
      EXTENT_DEFAULT_SLOT(ExtentDefault_SetFileName);
   DiskLibError (*GetFragmentation)(DiskExtent *extent, int32_t *fragmented,
                                    int32_t *allocated)
      EXTENT_DEFAULT_SLOT(ExtentDefault_GetFragmentation);
   /* tmpDir: where the rewritten file may go when its own directory is too
    * full (NULL: nowhere else). */
   DiskLibError (*Defragment)(DiskExtent *extent, DiskLibAsyncToken *token,
                              DiskLibProgressRecord *progress, const char *tmpDir)
      EXTENT_DEFAULT_SLOT(ExtentDefault_Defragment);
   /* childLink: the link has a parent; mode 1 in place, 0 and 2 by copy. */
   DiskLibError (*Shrink)(DiskExtent *extent, DiskLibAsyncToken *token,
                          DiskLibProgressRecord *progress, bool childLink, uint32_t mode,
                          const char *tmpDir) EXTENT_DEFAULT_SLOT(ExtentDefault_Shrink);
   /* For progress estimates; TRUE when the count is valid. */
   bool (*GetDataSectors)(uint32_t flags, DiskExtent *extent, uint64_t word1, uint64_t word2,
                          uint64_t *sectors) EXTENT_DEFAULT_SLOT(ExtentDefault_GetDataSectors);
   /* *result is the format's own record, or NULL when nothing was found. */
   DiskLibError (*Check)(DiskExtent *extent, bool quick, DiskLibCheckResult *summary,
                         void **result) EXTENT_DEFAULT_SLOT(ExtentDefault_Check);
   DiskLibError (*Repair)(DiskExtent *extent, void *result)
      EXTENT_DEFAULT_SLOT(ExtentDefault_Repair);
   void (*FreeCheckResult)(void *result) EXTENT_DEFAULT_SLOT(ExtentDefault_FreeCheckResult);
   /* The legacy information record of legacy and foreign images. */
   DiskLibError (*GetNativeInfo)(DiskExtent *extent, ExtentNativeInfo **info)
      EXTENT_DEFAULT_SLOT(ExtentDefault_GetNativeInfo);
   DiskLibError (*SetNativeInfo)(DiskExtent *extent, const void *diskInfo)
      EXTENT_DEFAULT_SLOT(ExtentDefault_SetNativeInfo);
   /* Nonzero when there was outstanding I/O; the link repeats it over all
    * extents until none reports more. */
   uint32_t (*Wait)(DiskExtent *extent) EXTENT_EMPTY_SLOT;
   DiskLibError (*SetPerformanceHint)(DiskExtent *extent, uint32_t hint)
      EXTENT_DEFAULT_SLOT(ExtentDefault_SetPerformanceHint);
   void (*FlushTableChanges)(DiskExtent *extent)
      EXTENT_DEFAULT_SLOT(ExtentDefault_FlushTableChanges);
   /* Drops the data of the chunks (chunkSize sectors) set in chunks. */
   DiskLibError (*InvalidateSectorChunks)(DiskExtent *extent, uint64_t chunkSize,
                                          const BitVector *chunks,
                                          DiskLibProgressRecord *progress)
      EXTENT_DEFAULT_SLOT(ExtentDefault_InvalidateSectorChunks);
   DiskLibError (*GetAllocatedSectorChunks)(DiskExtent *extent, uint64_t chunkSize,
                                            uint64_t start, uint64_t count, uint64_t word1,
                                            uint64_t word2, BitVector *bits)
      EXTENT_DEFAULT_SLOT(ExtentDefault_GetAllocatedSectorChunks);
   /* Against a base extent; NOTSUPPORTED sends the caller to
    * GetAllocatedSectorChunks. */
   DiskLibError (*GetAllocatedSectorChunksLinked)(DiskExtent *extent, DiskExtent *base,
                                                  uint64_t chunkSize, uint64_t start,
                                                  uint64_t count, BitVector *bits)
      EXTENT_DEFAULT_SLOT(ExtentDefault_GetAllocatedSectorChunksLinked);
   DiskLibError (*SyncData)(DiskExtent *extent) EXTENT_DEFAULT_SLOT(ExtentDefault_SyncData);
   DiskLibError (*GetSize)(DiskExtent *extent, uint32_t flags, ExtentSizeInfo *size)
      EXTENT_DEFAULT_SLOT(ExtentDefault_GetSize);
   DiskLibError (*GetSpaceUsed)(DiskExtent *extent, ExtentSpaceUsed **used)
      EXTENT_DEFAULT_SLOT(ExtentDefault_GetSpaceUsed);
   DiskLibError (*CloneFileCopy)(DiskExtent *extent, DiskExtent *destination,
                                 const void *options)
      EXTENT_DEFAULT_SLOT(ExtentDefault_CloneFileCopy);
   DiskLibError (*ShrinkCancel)(DiskExtent *extent, DiskLibAsyncToken *token)
      EXTENT_DEFAULT_SLOT(ExtentDefault_ShrinkCancel);
   DiskLibError (*Unmap)(DiskExtent *extent, uint64_t start, uint64_t count)
      EXTENT_DEFAULT_SLOT(ExtentDefault_Unmap);
   /*
    * The storage's own clones and snapshots.  The formats of this library
    * leave them empty; a store that serves its objects with a table of its
    * own (Extent_RegisterObjectTable) fills them.  Each new object's name
    * comes back in the record's createdName.
    */
   /* A linked clone of source as the extent the record describes. */
   DiskLibError (*NativeClone)(DiskExtent *source, ExtentCreateParam *param,
                               DiskLibProgressRecord *progress) EXTENT_EMPTY_SLOT;
   /* A snapshot of source; with prepareId, the prepared request of that ID
    * is finished instead. */
   DiskLibError (*NativeSnapshot)(DiskExtent *source, ExtentCreateParam *param,
                                  const char *prepareId, DiskLibProgressRecord *progress)
      EXTENT_EMPTY_SLOT;
   /* Asks the storage to get a snapshot of source ready; createdName is the
    * prepared request's ID.  ASYNC: done runs later with the result. */
   DiskLibError (*PrepareNativeSnapshot)(DiskExtent *source, ExtentCreateParam *param,
                                         uint32_t createFlags, ExtentNativeDone done,
                                         void *context, DiskLibProgressRecord *progress)
      EXTENT_EMPTY_SLOT;
   /* The extent's data becomes the snapshot's. */
   DiskLibError (*Revert)(DiskExtent *extent, DiskExtent *snapshot,
                          DiskLibProgressRecord *progress) EXTENT_EMPTY_SLOT;
   /* The blocks where source differs from its native parent go to
    * destination (the extent whose table this is). */
   DiskLibError (*CopyDiffs)(DiskExtent *destination, DiskExtent *parent, DiskExtent *source,
                             DiskLibProgressRecord *progress) EXTENT_EMPTY_SLOT;
   /* Fills a 32-byte record. */
   DiskLibError (*GetAttributes)(DiskExtent *extent, void *record32)
      EXTENT_DEFAULT_SLOT(ExtentDefault_GetAttributes);
   /* Whether a snapshot of the record's kind needs a prepare step first. */
   DiskLibError (*NativeSnapshotNeedsPrepare)(const ExtentCreateParam *param, bool *needed)
      EXTENT_EMPTY_SLOT;
   /* The storage's smallest and preferred block, in bytes. */
   DiskLibError (*GetBlockSizes)(DiskExtent *extent, uint32_t *minBytes, uint32_t *preferredBytes)
      EXTENT_EMPTY_SLOT;
   /* The network block device's completion callback. */
   DiskLibError (*SetCallback)(DiskExtent *extent, void *callback, void *clientData)
      EXTENT_EMPTY_SLOT;
   /* A first-extent call with an optional progress record. */
   DiskLibError (*Progress)(DiskExtent *extent, uint64_t value, DiskLibProgressRecord *progress)
      EXTENT_EMPTY_SLOT;                                            /* empty in every table */
};

#define EXTENT_INTERFACE_SLOTS 43u

/* Frees the records GetInfo, GetNativeInfo and GetSpaceUsed hand out (NULL
 * accepted). */
void Extent_FreeInfo(ExtentInfo *info);
void Extent_FreeNativeInfo(ExtentNativeInfo *info);
void Extent_FreeSpaceUsed(ExtentSpaceUsed *used);

/*
 * An object store may serve the flat extents on its objects (objType, the
 * object library's type of the extent's name) with a table of its own,
 * which fills the native slots; NULL takes it away again.  FALSE for a type
 * the object library does not know.
 */
bool Extent_RegisterObjectTable(uint32_t objType, const ExtentInterface *table);
/* The table for an extent of kind named name (an extent line's text from
 * its quoted name on, or a bare name): the store's own for its objects,
 * builtIn otherwise. */
const ExtentInterface *Extent_TableForName(const ExtentInterface *builtIn, uint32_t kind,
                                           const char *name);
/* The same for a create record: its object parameters' type, else its name. */
const ExtentInterface *Extent_TableForCreate(const ExtentInterface *builtIn,
                                             const ExtentCreateParam *param);

/*
 * A format's synchronous road for one small transfer, beside its table
 * (which stays as it is): where sectors at sector (the extent's own) lie in
 * a file the caller moves them from or to with one system call on the
 * calling thread, when the format can answer without a load, an allocation
 * or anything queued.  It answers EXTENT_DIRECT_DONE with the place filled
 * in (the caller sets *place->written once the bytes of a write went to the
 * file), EXTENT_DIRECT_ABSENT or EXTENT_DIRECT_ZERO when a read of them is
 * the parent's or zeros, EXTENT_DIRECT_NONE when the request must take the
 * usual road; nothing is changed.  The caller moves the bytes itself so
 * that the system call returns into few frames.  Asked only while the disk
 * library's debug lines cannot show and file transfers make the system's
 * own calls (no test table set): the chain's caller checks both once a
 * request.
 */
#define EXTENT_DIRECT_NONE 0
#define EXTENT_DIRECT_DONE 1
#define EXTENT_DIRECT_ABSENT 2
#define EXTENT_DIRECT_ZERO 3
typedef struct ExtentDirectPlace {
   int fd;
   uint64_t offset;   /* bytes */
   bool *written;
} ExtentDirectPlace;
typedef int (*ExtentDirectFn)(DiskExtent *extent, uint64_t sector, uint64_t sectors, bool read,
                              ExtentDirectPlace *place);
/* Registers table's road (a format does so once, before its first open);
 * NULL takes it away. */
void Extent_SetDirectIO(const ExtentInterface *table, ExtentDirectFn fn);
/* The road of an extent's table, NULL when it has none. */
ExtentDirectFn Extent_DirectIOOf(const ExtentInterface *table);

/* The tables. */
extern const ExtentInterface FlatExtentInterface;
extern const ExtentInterface ZeroExtentInterface;
extern const ExtentInterface DunfsExtentInterface;
extern const ExtentInterface ThirdPartyExtentInterface;
extern const ExtentInterface DunfsLegacyExtentInterface;
extern const ExtentInterface DunfsSparseExtentInterface;
extern const ExtentInterface DunfsRDMExtentInterface;
extern const ExtentInterface DunfsRawExtentInterface;
extern const ExtentInterface DunfsLegacySparseExtentInterface;
extern const ExtentInterface DunfsLegacyRDMExtentInterface;
extern const ExtentInterface SeSparseExtentInterface;
extern const ExtentInterface KovasSparseExtentInterface;

#ifdef __cplusplus
}
#endif
#endif
