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

#endif
