/*
 * NTFS free-space detection: which sectors of a disk hold clusters that an
 * NTFS volume uses, read straight from the volume's sectors through a
 * sector-read callback.  Anything that does not parse counts as used.
 */
#ifndef MISC_FSUTIL_H
#define MISC_FSUTIL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "datastruct/bitvector.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the record functions. */
#define FSUTIL_OK 0u
#define FSUTIL_BAD_ARGS 0x8000u
#define FSUTIL_NOT_FOUND 0x8001u
#define FSUTIL_FIXUP_FAILED 0x8002u
#define FSUTIL_BAD_VOLUME 0x8003u

#define FSUTIL_SECTOR_SIZE 512u
#define FSUTIL_BOOT_PARAMS_OFFSET 0x0B
#define FSUTIL_BOOT_PARAMS_SIZE 73

/* Attribute types and well-known records. */
#define FSUTIL_ATTR_LIST 0x20u
#define FSUTIL_ATTR_VOLUME_INFO 0x70u
#define FSUTIL_ATTR_DATA 0x80u
#define FSUTIL_ATTR_INDEX_ROOT 0x90u
#define FSUTIL_ATTR_INDEX_ALLOC 0xA0u
#define FSUTIL_MFT_VOLUME 3u
#define FSUTIL_MFT_ROOT 5u
#define FSUTIL_MFT_BITMAP 6u

typedef bool (*FsUtilReadFn)(void *context, uint64_t firstSector, uint64_t numSectors,
                             void *buffer);

typedef struct FsUtilDataRun {
   int64_t vcn;
   int64_t lcn;
   uint32_t length;             /* clusters */
   struct FsUtilDataRun *next;
} FsUtilDataRun;

typedef struct FsUtilDataRuns {
   uint64_t totalClusters;
   FsUtilDataRun *first;
   FsUtilDataRun *last;
} FsUtilDataRuns;

typedef struct FsUtilPartition {
   /* Boot sector bytes 0x0B-0x53, unchanged. */
   uint8_t bootParams[FSUTIL_BOOT_PARAMS_SIZE];
   uint8_t type;                /* 7 NTFS, 0xEE GPT */
   uint32_t mftRecordSize;
   uint64_t bitmapBytes;
   uint64_t startSector;
   uint64_t numSectors;
   int64_t mftCluster;
   uint8_t *bitmap;             /* bit n set: cluster n in use; NULL: all used */
   FsUtilDataRuns *mftRuns;
   struct FsUtilPartition *next;
} FsUtilPartition;

/* Boot parameters by their boot-sector offsets. */
uint32_t FsUtilSectorsPerCluster(const FsUtilPartition *partition);
uint64_t FsUtilTotalSectors(const FsUtilPartition *partition);
uint32_t FsUtilVolumeSerial(const FsUtilPartition *partition);

int64_t FsUtilReadSignedLittleEndian(const uint8_t *bytes, uint32_t count);

BitVector *FsUtil_GetUnusedChunks(const char *diskPath, void *crypto, uint32_t *chunkKb);
/* Clears, in chunks of an allocated-chunk vector, every chunk that holds a
 * sector outside the partitions or a cluster in use. */
void FsUtilKeepUsedChunks(const FsUtilPartition *list, uint64_t capacity, uint64_t chunkSectors,
                          BitVector *chunks);
bool FsUtilGetPartitions(FsUtilReadFn read, void *context, bool removePageFile,
                         FsUtilPartition **list);
void FsUtilFreePartitions(FsUtilPartition *list);
uint32_t FsUtil_GetFileBlocks(FsUtilReadFn read, void *context, FsUtilPartition *partition,
                              const char *path, FsUtilDataRuns **runs);
BitVector *FsUtil_GetUsedSectors(const FsUtilPartition *list, uint64_t first, uint64_t count);
bool FsUtilIsSectorInUse(const FsUtilPartition *list, uint64_t sector);
bool FsUtil_DumpBitmap(const uint8_t *bitmap, uint64_t bitCount, const char *path);

/* *record: a new buffer of mftRecordSize bytes. */
uint32_t FsUtilGetMftEntry(FsUtilReadFn read, void *context, const FsUtilPartition *partition,
                           uint64_t number, uint8_t **record);
FsUtilDataRuns *FsUtilGetDataRunsForAttribute(FsUtilReadFn read, void *context,
                                              const FsUtilPartition *partition,
                                              const uint8_t *record, uint32_t type);
/* attribute: a non-resident attribute whose length at 4 lies inside its buffer. */
FsUtilDataRuns *FsUtilGetDataRuns(const uint8_t *attribute);
uint8_t *FsUtilReadDataFromDataRuns(FsUtilReadFn read, void *context,
                                    const FsUtilPartition *partition,
                                    const FsUtilDataRuns *runs);
void FsUtilFreeDataRuns(FsUtilDataRuns *runs);

#ifdef __cplusplus
}
#endif

#endif
