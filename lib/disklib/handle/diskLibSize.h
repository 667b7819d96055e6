/*
 * Space accounting of open disks: size figures of a range of links, the
 * space their files use, and the limits a create or grow is held to.
 */
#ifndef DISKLIB_DISKLIBSIZE_H
#define DISKLIB_DISKLIBSIZE_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"
#include "disklib/handle/diskLibMisc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The four byte counts of the links linkOffset .. linkOffset + numLinks - 1
 * (the digest disk's added when the disk has one), their flags ANDed; flags
 * is the links' size mode.  INVAL without a record or for a range outside
 * the chain. */
DiskLibError DiskLib_GetSize(DiskHandle handle, uint32_t linkOffset, uint32_t numLinks,
                             uint32_t flags, DiskLinkSize *size);
DiskLibError DiskLib_GetSizeAll(DiskHandle handle, uint32_t linkOffset, uint32_t numLinks,
                                DiskLinkSize *size);
/* The four counts of DiskLib_GetSizeAll alone. */
DiskLibError DiskLib_GetLinkSpaceUsed(DiskHandle handle, uint32_t linkOffset,
                                      uint32_t numLinks, uint64_t figures[4]);

struct DiskLibCreateParam;

/* Whether the new files of a create or grow fit their file systems with the
 * safety margin: NOSPACE, or TOOBIGFORFS when a file is too big for its file
 * system.  Only plain-file objects are checked. */
DiskLibError DiskLibCheckFreeSpace(const struct DiskLibCreateParam *param);
/* Always success. */
DiskLibError DiskLibIsCapacitySupported(uint64_t capacity, DiskLibCreateType type,
                                        uint32_t flags, const char *path);
/* Bit 0x1: 512-byte sectors, 0x4: 4096-byte native sectors. */
DiskLibError DiskLib_GetStorageSectorSizeSupport(const char *path, uint32_t *mask);
/* INVAL for sizes the type, capacity and storage cannot hold; with a path the
 * storage is asked instead of mask. */
DiskLibError DiskLib_CheckSectorSizeSupport(DiskLibCreateType type, uint64_t capacity,
                                            uint32_t logical, uint32_t physical, uint32_t mask,
                                            const char *path);
DiskLibError DiskLib_GetMaxCapacityBytes(uint64_t *bytes);
DiskLibError DiskLib_GetFileSystemSpace(const char *path, bool useDirectory, uint64_t *maxSize,
                                        uint64_t *maxFileSize);

/* One entry per distinct path; freed with DiskLib_FreeSpaceList. */
typedef struct DiskLibSpaceEntry {
   char *path;
   uint64_t bytes;
} DiskLibSpaceEntry;
typedef struct DiskLibSpaceList {
   uint32_t count;
   DiskLibSpaceEntry *entries;
} DiskLibSpaceList;
DiskLibError DiskLibSpaceListAdd(DiskLibSpaceList *list, const char *path, uint64_t bytes);
void DiskLib_FreeSpaceList(DiskLibSpaceList *list);
DiskLibError DiskLib_LinksSpaceUsed(DiskHandle handle, uint32_t linkOffset, uint32_t numLinks,
                                    bool excludeDigest, DiskLibSpaceList **list);

/* Tests: the free bytes of a path's file system and the size support of a
 * path (NULL restores the real queries); the size-support seam is declared
 * in diskLibCreate.h, beside the query that consults it. */
/* Free bytes of path's file system (through the test seam); ~0 unknown. */
uint64_t DiskLibFreeBytes(const char *path);
void DiskLibSizeTestSetFreeSpaceHook(uint64_t (*hook)(const char *path));

#ifdef __cplusplus
}
#endif

#endif
