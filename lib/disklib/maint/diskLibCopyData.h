/*
 * A plain sector copy between two open disks, region by region.
 */
#ifndef DISKLIB_DISKLIBCOPYDATA_H
#define DISKLIB_DISKLIBCOPYDATA_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DiskLibCopyDataChunk {
   uint64_t sourceStart;        /* sectors */
   uint64_t numSectors;
   uint64_t destinationStart;
} DiskLibCopyDataChunk;

/*
 * Copies each region in order through synchronous reads and writes, in
 * pieces of at most the library's chunkSectors.  Every region must end
 * inside both disks, and no two may share a sector on the source side or
 * on the destination side (INVAL, nothing written).  With skipZeroChunks
 * an all-zero piece is not written.  progress(data, copied, total) after
 * each piece; false ends the copy with CANCELLED.
 */
DiskLibError DiskLibCopyDataInt(DiskHandle source, DiskHandle destination,
                                const DiskLibCopyDataChunk *chunks, uint32_t count,
                                bool skipZeroChunks, DiskLibProgressFunc progress,
                                void *progressData);

#ifdef __cplusplus
}
#endif

#endif
