/*
 * The open sparse extent record and the synchronous helpers the extent's
 * own files share (open and grain I/O, checks, information slots).
 */
#ifndef DISKLIB_SPARSEEXTENTINT_H
#define DISKLIB_SPARSEEXTENTINT_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/sparseExtent.h"
#include "disklib/sparseFormat.h"
#include "disklib/diskLibInt.h"
#include "objlib/objlib.h"

#define SPARSE_LOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-SPARSE: " fmt, ##__VA_ARGS__)
#define SPUTIL_LOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-SPUTIL: " fmt, ##__VA_ARGS__)

struct SparseExtent {
   uint32_t openFlags = 0;
   uint64_t startSector = 0;
   std::string fileName;
   std::string dirName;
   ObjLibHandle handle = 0;
   uint64_t dataEnd = 0;
   uint64_t fileSize = 0;
   uint64_t capacity = 0;
   bool legacy = false;
   bool dunfsSparse = false;
   bool eosPending = false;
   bool headerModified = false;
   SparseExtentHeader header = {};
   COWDiskHeader cowd = {};
   SparseGeometry geo = {};
   std::vector<uint32_t> gd;
   std::map<uint32_t, std::vector<uint32_t>> gts;
};

bool SparseExtentReadOnly(const SparseExtent *e);
bool SparseExtentCompressed(const SparseExtent *e);
bool SparseExtentMarkers(const SparseExtent *e);
/* Flag 0x2 with a redundant directory to keep. */
bool SparseExtentRedundant(const SparseExtent *e);

/* Whole sectors at a file sector, synchronously; errors converted. */
DiskLibError SparseExtentReadAt(SparseExtent *e, void *buf, uint64_t len, uint64_t sector);
DiskLibError SparseExtentWriteAt(SparseExtent *e, const void *buf, uint64_t len,
                                 uint64_t sector);
/* The 512-byte header, or the 2048-byte legacy one; clears headerModified. */
DiskLibError SparseExtentWriteHeader(SparseExtent *e);
/* Before the first metadata change; a failed mark fails the change. */
DiskLibError SparseExtentMarkUnclean(SparseExtent *e);
/*
 * Grain table t as the extent knows it now (the cached copy when there is
 * one, else the file's), numGTEsPerGT entries into entries.
 */
DiskLibError SparseExtentReadGTSync(SparseExtent *e, uint32_t t, uint32_t *entries);

/* Checks, information slots and synchronous metadata edits. */
#include "disklib/diskLibCheck.h"
#include "disklib/extentInterface.h"

/* The core of an extent opened through the "sparse" table. */
SparseExtent *SparseExtentOf(const DiskExtent *extent);
/* Entry gte of table gt (and its redundant copy), at their pre-allocated places. */
DiskLibError SparseExtentSetGTE(SparseExtent *e, uint32_t gt, uint32_t gte, uint32_t value);
/* Copies every table to its redundant place (enable) or zeroes those, then the flag. */
DiskLibError SparseExtentToggleRedundant(SparseExtent *e, bool enable);
/* quick: the header check (legacy: header analysis); *result NULL when clean. */
DiskLibError SparseExtentCheckInternal(SparseExtent *e, bool quick, DiskLibCheckResult *summary,
                                       void **result);
DiskLibError SparseExtentRepairInternal(SparseExtent *e, void *result);

DiskLibError SparseExtentComposeLine(const void *extent, const char *descDir, char **line);
char *SparseExtentQuotedFileName(DiskExtent *extent);
DiskLibError SparseExtentHeaderSectors(const ExtentCreateParam *param, uint64_t *sectors);
DiskLibError SparseExtentGetInfo(DiskExtent *extent, ExtentInfo **info);
DiskLibError SparseExtentSetFileName(DiskExtent *extent, const char *const *fileName);
bool SparseExtentDataSectors(uint32_t flags, DiskExtent *extent, uint64_t word1, uint64_t word2,
                             uint64_t *sectors);
DiskLibError SparseExtentCheck(DiskExtent *extent, bool quick, DiskLibCheckResult *summary,
                               void **result);
DiskLibError SparseExtentRepair(DiskExtent *extent, void *result);
void SparseExtentFreeCheckResult(void *result);
DiskLibError SparseExtentGetLegacyInfo(DiskExtent *extent, ExtentNativeInfo **info);
DiskLibError SparseExtentSetLegacyInfo(DiskExtent *extent, const void *diskInfo);
DiskLibError SparseExtentGetSpaceUsed(DiskExtent *extent, ExtentSpaceUsed **used);

#endif
