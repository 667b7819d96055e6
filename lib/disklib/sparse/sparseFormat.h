/*
 * The hosted sparse extent file format: the 512-byte "KDMV" header, the
 * 2048-byte legacy "COWD" header, the grain directory and grain tables.
 *
 * The file is addressed in 512-byte sectors; every integer is little-endian.
 *
 * "KDMV" header, sector 0 (byte offset, size, field):
 *     0  4  magicNumber        0x564d444b
 *     4  4  version            1, 2 or 3
 *     8  4  flags              SPARSEFLAG_*
 *    12  8  capacity           sectors held by the extent
 *    20  8  grainSize          sectors per grain, a power of two >= 8
 *    28  8  descriptorOffset   sector of the embedded descriptor, 0 if none
 *    36  8  descriptorSize     its sectors, 0 if none
 *    44  4  numGTEsPerGT       entries per grain table
 *    48  8  rgdOffset          sector of the redundant directory, 0 if none
 *    56  8  gdOffset           sector of the directory; all ones: see footer
 *    64  8  overHead           sectors before the first grain
 *    72  1  uncleanShutdown
 *    73  4  newline test       '\n' ' ' '\r' '\n'
 *    77  2  compressAlgorithm  0 none, 1 deflate
 *    79 433 zero
 *
 * "COWD" header, sectors 0-3, 32-bit fields unless noted:
 *     0 magicNumber 0x44574f43, 4 version, 8 flags (COWDFLAG_*), 12 numSectors,
 *    16 grainSize, 20 rootOffset, 24 numRootEntries, 28 freeSector,
 *    32 root: cylinders, 36 heads, 40 sectors / child: parentFileName[1024],
 *  1056 parentGeneration, 1060 generation, 1064 name[60], 1124 description[512],
 *  1636 savedGeneration, 1640 driveType[8], 1648 diskNum, 1652 numDisks,
 *  1656 totalCylinders, 1660 totalHeads, 1664 totalSectors, 1668 totalCapacity,
 *  1672 sequenceNumber, 1676 singleCOWDiskSize, 1680 virtualHWVersion,
 *  1684 toolsVersion, rest zero.
 *
 * Compressed grain record, from a sector boundary: [u64 disk sector, with
 * SPARSEFLAG_COMPRESSED_MARKERS only] u32 length, deflate stream, zeros to
 * the next 512-byte boundary.
 */
#ifndef DISKLIB_SPARSEFORMAT_H
#define DISKLIB_SPARSEFORMAT_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/diskLib.h"
#include "objlib/objlib.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SPARSE_SECTOR_SIZE 512u
#define SPARSE_MAGICNUMBER 0x564d444bu
#define SPARSE_VERSION_MAX 3u
#define SPARSE_HEADER_BYTES 512u
#define SPARSE_GD_AT_END UINT64_MAX
#define SPARSE_MAX_GRAINSIZE 4096u
#define SPARSE_MAX_GTES_PER_GT 4096u
#define SPARSE_MAX_CAPACITY 0xFFFFFFFFull
#define MAGIC_GTE 1u

#define SPARSEFLAG_VALID_NEWLINE_DETECTOR 0x1u
#define SPARSEFLAG_USE_REDUNDANT 0x2u
#define SPARSEFLAG_MAGIC_GTE 0x4u
#define SPARSEFLAG_COMPAT_MASK 0xFFFFu
#define SPARSEFLAG_COMPRESSED 0x10000u
#define SPARSEFLAG_COMPRESSED_MARKERS 0x20000u
#define SPARSEFLAG_INCOMPAT_KNOWN 0x3FFFFu

#define SPARSE_COMPRESSALGORITHM_NONE 0u
#define SPARSE_COMPRESSALGORITHM_DEFLATE 1u

#define COWDISK_MAGIC 0x44574f43u
#define COWDISK_HEADER_BYTES 2048u
#define COWDISK_HEADER_SECTORS 4u
#define COWDISK_MAX_PARENT_FILELEN 1024u
#define COWDISK_GTES_PER_GT 512u
#define COWDISK_DUNFS_GTES_PER_GT 4096u
#define COWDISK_DEFAULT_SPLIT_SIZE 0x3ff800u

#define COWDFLAG_ROOT 0x1u
#define COWDFLAG_CHECKCAPABLE 0x2u
#define COWDFLAG_INCONSISTENT 0x4u
#define COWDFLAG_BIG 0x8u
#define COWDFLAG_VERSIONED 0x10u

typedef struct SparseExtentHeader {
   uint32_t magicNumber;
   uint32_t version;
   uint32_t flags;
   uint64_t capacity;
   uint64_t grainSize;
   uint64_t descriptorOffset;
   uint64_t descriptorSize;
   uint32_t numGTEsPerGT;
   uint64_t rgdOffset;
   uint64_t gdOffset;
   uint64_t overHead;
   uint8_t uncleanShutdown;
   uint8_t newlineTest[4];
   uint16_t compressAlgorithm;
} SparseExtentHeader;

typedef struct COWDiskHeader {
   uint32_t magicNumber;
   uint32_t version;
   uint32_t flags;
   uint32_t numSectors;
   uint32_t grainSize;
   uint32_t rootOffset;
   uint32_t numRootEntries;
   uint32_t freeSector;
   /* Root disks. */
   uint32_t cylinders;
   uint32_t heads;
   uint32_t sectors;
   /* Child disks; always NUL-terminated once decoded. */
   char parentFileName[COWDISK_MAX_PARENT_FILELEN + 1];
   uint32_t parentGeneration;
   uint32_t generation;
   char name[61];
   char description[513];
   uint32_t savedGeneration;
   char driveType[9];
   uint32_t diskNum;
   uint32_t numDisks;
   uint32_t totalCylinders;
   uint32_t totalHeads;
   uint32_t totalSectors;
   uint32_t totalCapacity;
   uint32_t sequenceNumber;
   uint32_t singleCOWDiskSize;
   uint32_t virtualHWVersion;
   uint32_t toolsVersion;
} COWDiskHeader;

/* Shape of the two-level table of one extent. */
typedef struct SparseGeometry {
   uint64_t grainSize;     /* sectors */
   uint32_t numGTEsPerGT;
   uint32_t gtBytes;       /* bytes read and written per table */
   uint32_t gtSectors;
   uint32_t numGTs;        /* directory entries */
   uint32_t gdSectors;
} SparseGeometry;

/* Where one virtual sector lives. */
typedef struct SparseLocation {
   uint32_t gdIndex;
   uint32_t gtIndex;
   uint64_t grain;
   uint64_t sectorInGrain;
} SparseLocation;

void SparseExtentHeader_Decode(const uint8_t bytes[SPARSE_HEADER_BYTES],
                               SparseExtentHeader *header);
void SparseExtentHeader_Encode(const SparseExtentHeader *header,
                               uint8_t bytes[SPARSE_HEADER_BYTES]);
void COWDiskHeader_Decode(const uint8_t bytes[COWDISK_HEADER_BYTES], COWDiskHeader *header);
void COWDiskHeader_Encode(const COWDiskHeader *header, uint8_t bytes[COWDISK_HEADER_BYTES]);

/* The version the flags call for. */
uint32_t SparseFormat_VersionForFlags(uint32_t flags);

/*
 * The header rules an open applies before it trusts a "KDMV" header: version,
 * incompatible flags (dropped from an old version, *rewrite set), grain size.
 * On failure *reason is the text the open logs.
 */
DiskLibError SparseFormat_CheckHeader(SparseExtentHeader *header, bool *rewrite,
                                      const char **reason);
/* The grain-size rule of a legacy header. */
DiskLibError SparseFormat_CheckLegacyHeader(const COWDiskHeader *header, bool dunfsSparse,
                                            const char **reason);

/*
 * Bounds every open applies to a header it has accepted, so that no size in
 * it can overflow, allocate without limit or point outside a file of
 * fileSectors sectors.  Fills *geo.
 */
DiskLibError SparseFormat_BoundHeader(const SparseExtentHeader *header, uint64_t fileSectors,
                                      SparseGeometry *geo, const char **reason);
DiskLibError SparseFormat_BoundLegacyHeader(const COWDiskHeader *header, bool dunfsSparse,
                                            uint64_t startSector, uint64_t fileSectors,
                                            SparseGeometry *geo, uint64_t *capacity,
                                            const char **reason);

/* Table shape for a capacity; FALSE when it does not fit the format. */
bool SparseFormat_Geometry(uint64_t capacity, uint64_t grainSize, uint32_t numGTEsPerGT,
                           SparseGeometry *geo);

/* Capacity of a legacy file that starts at startSector of its disk. */
uint64_t SparseFormat_LegacyCapacity(const COWDiskHeader *header, uint64_t startSector);

/* Sectors of legacy metadata: header, directory and every table. */
uint64_t SparseFormat_LegacyMetadataSectors(const SparseGeometry *geo);

void SparseFormat_Locate(const SparseGeometry *geo, uint64_t sector, SparseLocation *loc);

/* Where a create puts table i of the directory at dirSector: right behind
 * the directory, tables back to back. */
uint64_t SparseFormat_PreallocatedGT(const SparseGeometry *geo, uint64_t dirSector, uint32_t i);

/*
 * Header peeks for the descriptor reader.  With buffer non-NULL its first
 * sector is looked at, otherwise the sector at byte offset of the handle.
 * FALSE when there is no such header there.
 */
bool SparseExtent_PeekHeader(ObjLibHandle handle, uint64_t offset, const void *buffer,
                             uint64_t *descriptorOffsetBytes, uint64_t *descriptorSizeBytes,
                             uint64_t *capacity);
bool SparseExtent_PeekLegacyHeader(ObjLibHandle handle, uint32_t *diskNum,
                                   uint32_t *numDisks);

/* Dumps of the header, the legacy header and a table to the log. */
void SparseFormat_DumpHeader(const char *fileName, const SparseExtentHeader *header);
void SparseFormat_DumpLegacyHeader(const char *fileName, const COWDiskHeader *header);
void SparseFormat_DumpTable(const char *title, const uint32_t *entries, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif
