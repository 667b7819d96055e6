/*
 * Allocated-chunk bitmaps of a disk's links and the chunk size that fits a
 * range of links.
 */
#ifndef DISKLIB_DISKLIBALLOCCHUNKS_H
#define DISKLIB_DISKLIBALLOCCHUNKS_H

#include <stdint.h>

#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"
#include "disklib/link.h"

#ifdef __cplusplus
extern "C" {
#endif

struct BitVector;
struct DiskChainObject;

/* ORs the chunks (of chunk sectors from start) of count sectors that hold
 * data in this link into out. */
DiskLibError DiskLinkGetAllocatedSectorChunks(DiskLink *link, uint64_t chunk, uint64_t start,
                                              uint64_t count, struct BitVector *out);
/* The same for links linkOffset .. linkOffset+numLinks-1. */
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

#ifdef __cplusplus
}
#endif

#endif
