/*
 * The open sparse extent record and the synchronous helpers the extent's
 * own files share (open and grain I/O, checks, information slots).
 */
#ifndef DISKLIB_SPARSEEXTENTINT_H
#define DISKLIB_SPARSEEXTENTINT_H

#include <stdint.h>

#include <deque>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "disklib/diskLib.h"
#include "disklib/sparse/sparseExtent.h"
#include "disklib/sparse/sparseFormat.h"
#include "disklib/diskLibInt.h"
#include "disklib/extent/extentInterface.h"
#include "disklib/gcache.h"
#include "objlib/objlib.h"

#define SPARSE_LOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-SPARSE: " fmt, ##__VA_ARGS__)
#define SPUTIL_LOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-SPUTIL: " fmt, ##__VA_ARGS__)
/* The few texts that follow the module name without a blank. */
#define SPARSE_LOGNB(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-SPARSE:" fmt, ##__VA_ARGS__)

struct SparseMapCaller;
/* Called once per run that MapRWv hands out; the run is the callee's. */
typedef void (*SparseRunFunc)(const SparseMapCaller *caller, IOVector *run,
                              DiskLibAsyncToken *token, SparseGrainState state);
struct SparseMapCaller {
   SparseRunFunc fn;
   void *link;
   void *clientData;
   void *self;
   void *extra;
   uint32_t flags;
};

/* A request waiting for a table or for busy grains; it re-enters where it
 * came from. */
struct SparseParked {
   bool map;
   IOVector *v;
   DiskLibAsyncToken *token;
   const ExtentParent *parent;
   SparseMapCaller caller;
};

struct SparseBusyRange {
   uint64_t start;
   uint64_t length;
   std::deque<SparseParked> waiters;
};

/* The run MapRWv is handing on right now and what it found for it. */
struct SparseMappedRun {
   const IOVector *v = nullptr;
   uint64_t start = 0;
   uint64_t sectors = 0;
   uint32_t entry = 0;
   SparseGrainState state = SPARSE_GRAIN_UNALLOCATED;
   /* The disk library's debug lines showed when it was mapped. */
   bool debug = false;
};

struct SparseDirtyList {
   std::vector<uint8_t> bits;
   uint32_t count = 0;
   uint32_t lowest = UINT32_MAX;
};

enum SparsePregrowMode {
   SPARSE_PREGROW_PREEMPT = 0,
   SPARSE_PREGROW_ONDEMAND = 1,
   SPARSE_PREGROW_OFF = 2,
};

struct SparseExtent {
   uint32_t openFlags = 0;
   /* The data key of an encrypted link (one reference): grain data is
    * stored encrypted with the disk sector as tweak; metadata is not. */
   CryptoSector *cipher = nullptr;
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
   /* Anything sent to the file since the open (data, tables, header, size):
    * a close after none has nothing of its own to make stable. */
   bool written = false;
   bool headerModified = false;
   SparseExtentHeader header = {};
   SparseGeometry geo = {};
   std::vector<uint32_t> gd;
   GTCache *gtCache = nullptr;
   SparseDirtyList dirtyGT;
   SparseDirtyList dirtyRGT;
   uint32_t gtPolicy = 0;
   uint32_t rgtPolicy = 0;
   /* Tables being read or created: requests for them park. */
   std::set<uint32_t> tablesLoading;
   std::set<uint32_t> tablesCreating;   /* of those, the new ones */
   std::map<uint32_t, std::deque<SparseParked>> tableWaiters;
   /* The grains being allocated or rewritten, by their first sector; the
    * ranges never overlap.  busyLongest bounds a range's length, so a look-up
    * starts no further back than that. */
   std::map<uint64_t, SparseBusyRange> busy;
   uint64_t busyLongest = 0;
   /* Set only while MapRWv hands a run on: RWv, reached for that very run,
    * takes the answer instead of looking again.  Every change to a table,
    * the directory or the cache forgets it. */
   SparseMappedRun mapped;
   uint64_t parentCapacity = 0;
   bool parentCapacityKnown = false;
   uint32_t pregrowMode = SPARSE_PREGROW_OFF;
   bool pregrowPreempt = false;
   bool pregrowInProgress = false;
   uint64_t pregrownSectors = 0;
   /* The file's descriptor for the direct road: -2 not looked up yet, -1
    * none (not a plain file, or opened for direct I/O). */
   int directFd = -2;
   /* Last: the legacy header is large and read only at open and close, and
    * placed above it would spread what every request reads over many more
    * cache lines. */
   COWDiskHeader cowd = {};
};

inline void SparseExtentForgetMapped(SparseExtent *e) { e->mapped.v = nullptr; }

/* x / d and x % d for the geometry's divisors (grain size, table span):
 * powers of two in every file but odd legacy ones, so a shift or a mask on
 * the I/O path rather than a 64-bit division.  d is never 0. */
inline uint64_t SparseDivide(uint64_t x, uint64_t d)
{
   return (d & (d - 1)) == 0 ? x >> __builtin_ctzll(d) : x / d;
}
inline uint64_t SparseRemainder(uint64_t x, uint64_t d)
{
   return (d & (d - 1)) == 0 ? x & (d - 1) : x % d;
}

bool SparseExtentReadOnly(const SparseExtent *e);
/* The direct road of one request inside one grain (ExtentDirectFn, on the
 * extent's own sectors). */
int SparseExtentDirectIO(SparseExtent *e, uint64_t sector, uint64_t sectors, bool read,
                         ExtentDirectPlace *place);
inline bool SparseExtentCompressed(const SparseExtent *e)
{
   return !e->legacy && (e->header.flags & SPARSEFLAG_COMPRESSED) != 0;
}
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

/* Grain-table cache, dirty lists and write policies of an open file. */
DiskLibError SparseExtentInitMetadata(SparseExtent *e);
void SparseExtentFreeMetadata(SparseExtent *e);
/* After the tables moved on disk: flushes, then forgets every cached table. */
DiskLibError SparseExtentDropCachedTables(SparseExtent *e);
/* Keeps a loaded table in step with an entry written straight to the file. */
void SparseExtentSetCachedGTE(SparseExtent *e, uint32_t t, uint32_t index, uint32_t value);
/* The library's pregrow setting as this file can follow it. */
void SparseExtentChoosePregrow(SparseExtent *e);
/* Writes table t back by the write policies; table bytes written now are
 * counted on token (when not NULL). */
void SparseExtentWriteGT(SparseExtent *e, uint32_t t, DiskLibAsyncToken *token);
DiskLibError SparseExtentFlushTableChanges(SparseExtent *e, bool wait);
/* Both policies from the settings of sync mode 0 or 1; 2/3 turn the object's
 * synchronous mode off/on. */
DiskLibError SparseExtentSetSyncMode(SparseExtent *e, uint32_t mode);
/* Flushes deferred tables, then waits for everything in flight. */
uint32_t SparseExtentWait(SparseExtent *e);
/* Flushes without waiting when a policy is 2. */
void SparseExtentFlushIfDeferred(SparseExtent *e);
uint64_t SparseExtentSizeSectors(const SparseExtent *e);

/* Splits v into runs by grain state (loading tables first) and hands each to
 * caller->fn.  Consumes v; every byte is reported on token. */
void SparseExtentMapRWv(SparseExtent *e, IOVector *v, DiskLibAsyncToken *token,
                        const SparseMapCaller *caller);
/* Performs a run: reads, writes over allocated grains, allocates.  parent
 * NULL: no parent.  Consumes v. */
void SparseExtentRWv(SparseExtent *e, const ExtentParent *parent, IOVector *v,
                     DiskLibAsyncToken *token);

/* Compressed grain records. */
/* Sectors to read for the record at sector: its bound, cut at the data end. */
uint64_t SparseExtentRecordSectors(const SparseExtent *e, uint64_t sector);
/* Inflates the record read into rec; *recSectors is its size on disk. */
DiskLibError SparseExtentDecodeRecord(SparseExtent *e, const std::vector<uint8_t> &rec,
                                      uint64_t grain, std::vector<uint8_t> &out,
                                      uint64_t *recSectors);
std::vector<uint8_t> SparseExtentMakeRecord(SparseExtent *e, uint64_t grain,
                                            const uint8_t *data);
uint64_t SparseExtentAllocationPoint(const SparseExtent *e);

/* Checks, information slots and synchronous metadata edits. */
#include "disklib/extent/diskLibCheck.h"
#include "disklib/extent/extentInterface.h"

/* The core of an extent opened through the "sparse" table. */
SparseExtent *SparseExtentOf(const DiskExtent *extent);
/* Where the table keeps that core, for a rewrite that replaces it. */
SparseExtent **SparseExtentCoreOf(DiskExtent *extent);
/* Entry gte of table gt (and its redundant copy), at their pre-allocated places. */
DiskLibError SparseExtentSetGTE(SparseExtent *e, uint32_t gt, uint32_t gte, uint32_t value);
/* Copies every table to its redundant place (enable) or zeroes those, then the flag. */
DiskLibError SparseExtentToggleRedundant(SparseExtent *e, bool enable);
/* quick: the header check (a legacy file is always checked whole); *result NULL
 * when clean. */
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
