/*
 * The request for a new disk, the per-type parameter parts, the common-field
 * get/set request, and the builders that turn a create type into per-extent
 * create records.
 */
#ifndef DISKLIB_DISKLIBCREATEPARAM_H
#define DISKLIB_DISKLIBCREATEPARAM_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"
#include "objlib/objlib.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KeySafeUserRing;
struct CryptoCipher;

typedef struct DiskLibCryptoParam {
   bool encrypt;
   const struct CryptoCipher *cipher;   /* NULL: choose */
   struct KeySafeUserRing *keyRing;
   void *dataKeys;                      /* NULL: made for the operation */
} DiskLibCryptoParam;

/* The old sparse header values of a LEGACY extent; owned by its record. */
typedef struct ExtentLegacySparseParams {
   bool isRoot;
   char driveType[8];                   /* "ide" or "scsi" */
   int32_t virtualHWVersion;            /* 0 means 2 */
   int32_t toolsVersion;
   int32_t generation;
   /* root */
   int32_t totalCylinders;
   int32_t totalHeads;
   int32_t totalSectors;
   /* child */
   int32_t parentGeneration;
   char parentFileName[1025];
   int32_t diskNum;
   int32_t numDisks;
   int32_t totalCapacity;
   int32_t singleCOWDiskSize;           /* 0 means 0x3ff800 */
} ExtentLegacySparseParams;

typedef struct DiskLibCustomCreateParam {
   int32_t numExtents;
   bool encodingSpecified;
   int32_t encoding;                    /* StringEncoding */
   DiskLibCreateType createType;        /* recorded in the descriptor */
   ExtentCreateParam *extentParams;     /* numExtents records, owned */
   /* The create writes the descriptor again, and syncs it, before it
    * returns: the first text only has to let the disk open. */
   bool descriptorRewritten;
} DiskLibCustomCreateParam;

typedef struct DiskLibSparseCreateParam {
   uint64_t capacity;
   uint64_t grainSize;
   int32_t compressionAlgorithm;
   bool oneExtent;                      /* twoGbMaxExtentSparse only */
   uint64_t splitSize;                  /* 0: the file system's largest */
} DiskLibSparseCreateParam;

typedef struct DiskLibMonoFlatCreateParam {
   uint64_t capacity;
   int32_t allocateType;
} DiskLibMonoFlatCreateParam;

typedef struct DiskLibLegacySparseCreateParam {
   uint64_t capacity;
   bool dynamicAllocGT;
} DiskLibLegacySparseCreateParam;

typedef struct DiskLibSplitFlatCreateParam {
   uint64_t capacity;
   bool preallocate;
   uint64_t splitSize;
} DiskLibSplitFlatCreateParam;

typedef struct DiskLibFullDeviceCreateParam {
   char *deviceName;
} DiskLibFullDeviceCreateParam;

typedef struct DiskLibPartitionedCreateParam {
   bool hideLeadingArea;
   void *partitions;
} DiskLibPartitionedCreateParam;

typedef struct DiskLibDunfsCreateParam {
   uint64_t capacity;
   int32_t allocateType;
   uint32_t cowGranularity;
} DiskLibDunfsCreateParam;

typedef struct DiskLibRdmCreateParam {
   uint64_t capacity;
   char *devicePath;
} DiskLibRdmCreateParam;

/* Cleared before it is filled; freed with DiskLib_FreeCreateParam. */
typedef struct DiskLibCreateParam {
   uint32_t adapterType;
   DiskLibCreateType createType;
   uint32_t logicalSectorSize;
   uint32_t physicalSectorSize;
   uint32_t createFlags;
   ObjLibExtParams *objParams;
   bool nativeSnapshotCapable;
   DiskLibCryptoParam *cryptoParams;
   char *permHintFile;
   uint32_t geoCylinders;
   uint32_t geoHeads;
   uint32_t geoSectors;
   char *spifSpecList;
   void *objStoreHint;
   char *fileName;
   union {
      DiskLibCustomCreateParam custom;
      DiskLibSparseCreateParam sparse;
      DiskLibMonoFlatCreateParam monoFlat;
      DiskLibLegacySparseCreateParam legacySparse;
      DiskLibSplitFlatCreateParam splitFlat;
      DiskLibFullDeviceCreateParam fullDevice;
      DiskLibPartitionedCreateParam partitioned;
      DiskLibDunfsCreateParam dunfs;
      DiskLibRdmCreateParam rdm;
   } u;
} DiskLibCreateParam;

#define DISKLIB_CPGS_GET_CAPACITY 0x1u
#define DISKLIB_CPGS_GET_FILENAME 0x2u
#define DISKLIB_CPGS_GET_GRAINSIZE 0x4u
#define DISKLIB_CPGS_SET_CAPACITY 0x8u
#define DISKLIB_CPGS_SET_FILENAME 0x10u
#define DISKLIB_CPGS_SET_GRAINSIZE 0x20u

typedef struct DiskLibCreateParamRequest {
   uint32_t flags;
   uint64_t capacity;
   char *fileName;   /* get: a heap copy; set: borrowed, copied in */
   uint64_t grainSize;
} DiskLibCreateParamRequest;

/* Reads then clears the request; on return it holds what was produced or
 * taken, with those bits set.  Never stops the process. */
void DiskLibCreateParamGetOrSet(DiskLibCreateParam *param, DiskLibCreateParamRequest *request);

/* Safe on a zeroed record; leaves it zeroed. */
void DiskLib_FreeCreateParam(DiskLibCreateParam *param);
/* Frees what one extent record owns and clears it. */
void DiskLibFreeExtentCreateParam(ExtentCreateParam *param);

bool DiskLib_IsSparseCreateType(DiskLibCreateType type);

/* The record of a new disk of a kind its user names (monolithic or split,
 * sparse or flat), cleared first: the adapter type, the capacity in
 * sectors, a copy of the file name and the kind's defaults (grains of 128
 * sectors; flat space allocated and zeroed at create).  INVAL, the record
 * left cleared, for any other kind. */
DiskLibError DiskLib_FillCreateParam(DiskLibCreateType createType, uint64_t capacity,
                                     uint32_t adapterType, const char *fileName,
                                     DiskLibCreateParam *out);
/* Defaults for a new disk that copies or derives from an open disk. */
DiskLibError DiskLib_CreateCreateParam(DiskHandle disk, const char *fileName,
                                       DiskLibCreateParam *out);
void DiskLibDumpCreateParam(DiskLibCreateParam *param, bool asChild);

DiskLibError DiskLib_CreateObjExtParams(const char *path, DiskLibCreateType createType,
                                        uint32_t objectType, const char *policy, DDB *ddb,
                                        ObjLibExtParams **out);

/* The file creators the createObjFunc option may name. */
int DiskLibCreateObjPosixUmask(void *object, const char *hintFile, bool replace);
int DiskLibCreateObjPosixCloneMode(void *object, const char *hintFile, bool replace);
/* One file with the given mode: create-new, or create-or-truncate with
 * replace. */
ObjLibError DiskLibCreateObjPosix(ObjLibCreateParams *object, uint32_t mode, bool replace);

/* Largest split extent for a disk of capacity sectors at path. */
DiskLibError DiskLibMaxSplitExtentSize(const char *path, uint64_t capacity, uint64_t *sectors);

/* "%s-%s%03d%s": the name without its extension, the letter, index + 1,
 * the extension; "%s-%s%s" for a suffix word.  Heap strings. */
char *DiskLibNumberedExtentName(const char *name, int32_t index, const char *letter);
char *DiskLibSuffixExtentName(const char *name, const char *word);

DiskLibError DiskLibCreateMonoFlatCreateParam(const char *name, const char *hintFile,
                                              int32_t allocateType,
                                              const ObjLibExtParams *objParams, bool create,
                                              bool clone, uint64_t capacity, uint64_t offset,
                                              ExtentCreateParam *out);
DiskLibError DiskLibCreateSplitSparseExtCreateParam(
   uint64_t capacity, uint64_t startSector, const char *name, const char *hintFile,
   int32_t firstIndex, uint64_t grainSize, int32_t compression, bool oneExtent,
   uint64_t splitSize, const ObjLibExtParams *objParams, ExtentCreateParam **out,
   int32_t *count);
DiskLibError DiskLibCreateSplitSparseCreateParam(const DiskLibCreateParam *param,
                                                 bool encodingSpecified, int32_t encoding,
                                                 DiskLibCreateParam *out);
DiskLibError DiskLibCreateGrowableDunfsCreateParam(const char *name, int32_t allocateType,
                                                   bool create, uint64_t length,
                                                   uint64_t offset,
                                                   const ObjLibExtParams *objParams,
                                                   ExtentCreateParam *out);

#ifdef __cplusplus
}
#endif

#endif
