/*
 * What extent creation shares with the library: the per-extent create
 * record, the progress record long jobs report through, the per-file-system
 * space list, the size check and the file-creation policy.
 */
#ifndef DISKLIB_DISKLIBCREATE_H
#define DISKLIB_DISKLIBCREATE_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/diskLib.h"
#include "objlib/objlib.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EXTENT_ALLOC_ON_DEMAND 1
#define EXTENT_ALLOC_DUNFS_SCRUBBED 3
#define EXTENT_ALLOC_ZERO_PRE_ALLOCATE 5

#define EXTENT_CREATE_ACCESS_RDONLY 1
#define EXTENT_CREATE_ACCESS_RW 2
#define EXTENT_CREATE_ACCESS_NOACCESS 3

#define EXTENT_SPARSE_LAYOUT_NEW 1
#define EXTENT_SPARSE_LAYOUT_LEGACY 2

typedef struct ExtentCreateParam {
   char *fileName;              /* NULL: the object library chooses one */
   char *createdName;           /* out: a name chosen by the object store */
   int32_t access;
   const char *permHintFile;    /* borrowed */
   uint64_t length;             /* sectors */
   uint32_t logicalSectorSize;
   uint32_t physicalSectorSize;
   bool createBackingObject;
   int32_t extentType;          /* the descriptor line kind; 3 DUNFS */
   ObjLibExtParams *objParams;  /* owned */
   /* SPARSE */
   uint64_t grainSize;
   uint64_t embeddedDescSize;
   int32_t sparseLayout;
   void *legacyHeader;
   bool dynamicAllocGT;
   bool streamMarkers;
   int32_t compressionAlgorithm;
   /* FLAT */
   uint64_t backingFileOffset;  /* sectors */
   int32_t allocateType;
   bool clone;
   /* DUNFS kinds */
   int32_t dunfsAllocType;
   int32_t cowGranularity;
   const char *devicePath;      /* borrowed */
   /* written by the link */
   const char *basePath;
   const char *aioMgrName;      /* NULL: the library default */
   void *handleOrPath;
   bool skipZeroing;
   /* The file is written again and synced before anything refers to it
    * (the embedded descriptor's rewrite): its create leaves the sync to
    * that write. */
   bool syncLater;
} ExtentCreateParam;

/* false from the callback asks for cancellation. */
typedef bool (*DiskLibProgressFunc)(void *data, uint64_t cur, uint64_t max);

typedef struct DiskLibProgressRecord {
   uint64_t max;                /* sectors of the whole job */
   uint64_t cur;
   uint64_t step;               /* sectors between two reports */
   DiskLibProgressFunc callback;
   void *callbackData;
   uint8_t cancelled;
   uint8_t maxReported;
} DiskLibProgressRecord;

/* NULL when there is no callback; a job of no units counts as one. */
DiskLibProgressRecord *DiskLibProgressRecordNew(uint64_t units, DiskLibProgressFunc fn,
                                                void *data);

/* NULL record accepted. */
void DiskLibProgressRecordUpdate(DiskLibProgressRecord *record, uint64_t bytes);

/* Sectors a create needs, one entry per file system. */
typedef struct DiskLibFSSpace {
   char *fsId;
   char *samplePath;
   uint64_t sectors;
   struct DiskLibFSSpace *next;
} DiskLibFSSpace;

/* A path whose file system cannot be told is logged and skipped. */
void DiskLibSpaceAddByFS(DiskLibFSSpace **list, const char *path, uint64_t sectors);
void DiskLibSpaceFreeFSList(DiskLibFSSpace *list);

/* Tests: the size support of a path, asked before the real query (NULL
 * restores it); kept beside the query that consults it. */
void DiskLibSizeTestSetSizeSupportHook(bool (*hook)(const char *path, uint64_t bytes));
bool DiskLibSizeSupportHooked(const char *path, uint64_t bytes, bool *supported);

/* Whether the file system of path (or of its directory) can hold bytes. */
bool DiskLib_IsSizeSupported(const char *path, uint64_t bytes, bool useDirectory);

/* The creation policy of every descriptor and extent file: a new file with
 * the mode the createObjFunc option gives. */
ObjLibError DiskLibCreateObjPosixClone(ObjLibCreateParams *object, const char *hintFile,
                                       bool replace);
ObjLibError DiskLib_CreateObjPosixClone(const char *path, const char *hintFile,
                                        bool replace);

#ifdef __cplusplus
}
#endif

#endif
