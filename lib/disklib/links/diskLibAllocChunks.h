/*
 * Allocated-chunk bitmaps of a disk's links and the chunk size that fits a
 * range of links.
 */
#ifndef DISKLIB_DISKLIBALLOCCHUNKS_H
#define DISKLIB_DISKLIBALLOCCHUNKS_H

#include <stdint.h>

#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"
#include "disklib/links/link.h"

#ifdef __cplusplus
extern "C" {
#endif

struct BitVector;
struct DiskChainObject;

/* Query flag: this link alone, without its native parent. */
#define DISKLIB_CHUNKS_THIS_LINK_ONLY 0x1u

/* ORs the chunks (of chunk sectors from start) of count sectors that hold
 * data in this link into out; a link with a native parent is asked
 * against it unless flags hold DISKLIB_CHUNKS_THIS_LINK_ONLY. */
DiskLibError DiskLinkGetAllocatedSectorChunks(DiskLink *link, uint64_t chunk, uint64_t start,
                                              uint64_t count, uint32_t flags,
                                              struct BitVector *out);
/* The same for links linkOffset .. linkOffset+numLinks-1 (the chain's
 * entry), and without flags. */
DiskLibError DiskChainGetAllocatedSectorChunksEx(struct DiskChainObject *chain,
                                                 uint32_t linkOffset, uint32_t numLinks,
                                                 uint64_t chunk, uint64_t start, uint64_t count,
                                                 uint32_t flags, struct BitVector *out);
DiskLibError DiskChainGetAllocatedSectorChunks(struct DiskChainObject *chain,
                                               uint32_t linkOffset, uint32_t numLinks,
                                               uint64_t chunk, uint64_t start, uint64_t count,
                                               struct BitVector *out);
uint64_t DiskLibChunkSizeForRange(DiskHandle handle, int32_t lastLink, int32_t firstLink);
DiskLibError DiskLib_GetSectorChunkSize(DiskHandle handle, uint32_t linkOffset,
                                        uint32_t numLinks, uint64_t *chunkSize);
/* numChunks in: the most wanted (all ones: every chunk); out: the bits
 * handed out.  A start at the capacity gives no bitmap and success. */
DiskLibError DiskLib_GetAllocatedSectorChunksInRange(DiskHandle handle, uint32_t linkOffset,
                                                     uint32_t numLinks, uint64_t chunkSize,
                                                     uint64_t startSector, uint32_t flags,
                                                     DiskLibProgressFunc progress,
                                                     void *progressData, uint64_t *numChunks,
                                                     struct BitVector **bitmap);

/*
 * The caller's bitmap of chunk-sized pieces as a bitmap of disk chunks
 * (diskChunk sectors) over capacity sectors.  A larger caller chunk sets
 * every disk chunk inside it; a smaller one sets a disk chunk only when
 * every piece of it inside the disk is set, so a chunk named only in part,
 * which still holds data, is never released.  Bits at or beyond the
 * caller's bit count name nothing.
 */
struct BitVector *DiskLibRescaleChunks(const struct BitVector *bits, uint64_t chunk,
                                       uint64_t diskChunk, uint64_t capacity);
/* Releases the data of the chunks (chunkSize sectors from sector 0) set in
 * bitmap from links linkOffset .. linkOffset+numLinks-1 (0: to the base). */
DiskLibError DiskLib_InvalidateSectorChunks(DiskHandle handle, uint32_t linkOffset,
                                            uint32_t numLinks, DiskLibProgressFunc progress,
                                            void *progressData, uint64_t chunkSize,
                                            const struct BitVector *bitmap);
/* Tell the object store behind the leaf's first extent to start (for
 * sectors) or stop tracking block allocations; a store without the
 * feature counts as success. */
DiskLibError DiskLib_GetAllocatedChunksBeginHint(DiskHandle handle, uint64_t sectors);
DiskLibError DiskLib_GetAllocatedChunksEndHint(DiskHandle handle);
DiskLibError DiskLib_GetFragmentation(DiskHandle handle, int32_t *percent);
/* Hints 0 (normal) to 3, to every extent of every link. */
DiskLibError DiskLib_SetPerformanceHint(DiskHandle handle, uint32_t hint);

/* What a policy change run under a performance hint completes with. */
typedef void (*DiskLibPolicyDoneFunc)(void *clientData, DiskLibError result);
typedef struct DiskLibRestoreDiskPolicyRecord {
   DiskLibPolicyDoneFunc callback;
   void *clientData;
   DiskHandle handle;
} DiskLibRestoreDiskPolicyRecord;
/* Puts the hint back to 0, then 2, calls the callback and frees the record
 * (allocated with malloc). */
void DiskLibRestoreDiskPolicyCB(DiskLibRestoreDiskPolicyRecord *record, DiskLibError result);

/* The unmap information of the top link's first extent. No extent format
 * here reports one, so a valid call answers UNSUPPORTEDFEATURE and leaves
 * *info as it was. */
struct DiskLibUnmapInfo;
DiskLibError DiskLib_GetUnmapInfo(DiskHandle handle, struct DiskLibUnmapInfo *info);

/* Storage block sizes of the leaf's first extent: no format here keeps
 * them (UNSUPPORTEDFEATURE). */
DiskLibError DiskLib_GetStorageBlockSizes(DiskHandle handle, uint64_t *logicalBytes,
                                          uint64_t *physicalBytes);

/* Allocation types of a disk. */
#define DISKLIB_ALLOC_ON_DEMAND 1u
#define DISKLIB_ALLOC_DUNFS_SCRUBBED 3u
#define DISKLIB_ALLOC_EAGER_ZEROED 4u
#define DISKLIB_ALLOC_ZERO_PRE_ALLOCATE 5u

/* The numbering tables; a value outside a table's domain ends the process. */
const char *DiskLibAllocTypeName(uint32_t allocType);
uint32_t DiskLibAllocTypeFromExtentAlloc(int32_t extentAlloc);
uint32_t DiskLibAllocTypeFromObjAlloc(uint32_t objAlloc);
uint32_t DiskLibObjAllocFromAllocType(uint32_t allocType);
uint32_t DiskLibAllocTypeGroup(uint32_t value);
/* The extent allocation of a one-extent link's extent: a grained extent
 * allocates on demand (2); a flat file whose every block is on the
 * storage was written whole at creation, eager-zeroed (0); any other is
 * thin (2). */
int32_t DiskLibExtentAllocation(const LinkInfo *link, int32_t extent);
/* Only to the eager-zeroed kinds 4 and 5, of a one-link disk of one
 * extent; the current type is a no-op; no extent format here converts
 * (UNSUPPORTEDFEATURE). */
DiskLibError DiskLib_ConvertAllocationType(DiskHandle handle, uint32_t newType,
                                           DiskLibProgressFunc progress, void *progressData);

#ifdef __cplusplus
}
#endif

#endif
