/*
 * Sparse extent upkeep: fragmentation, the allocated-chunk bitmap, and the
 * in-place shrink of a base extent.
 */
#ifndef DISKLIB_SPARSEMAINTENANCE_H
#define DISKLIB_SPARSEMAINTENANCE_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/diskLibCreate.h"
#include "disklib/extent/extentInterface.h"

#ifdef __cplusplus
struct SparseExtent;

/* Allocated entries, and those whose next entry of the same table is
 * allocated but not one grain further on. */
DiskLibError SparseExtentFragmentation(SparseExtent *e, int32_t *fragmented,
                                       int32_t *allocated);
/* Sets the bit of every chunk (relative to start) an allocated grain
 * overlaps; zero grains do not count. */
DiskLibError SparseExtentAllocatedChunks(SparseExtent *e, uint64_t chunkSize, uint64_t start,
                                         uint64_t count, BitVector *bits);
/*
 * Drops all-zero grains and moves grains from the end of the file into the
 * holes, then truncates after the last grain.  Every step is synced before
 * the next one relies on it, so a crash leaves a file that reads as before.
 */
DiskLibError SparseExtentShrinkInPlace(SparseExtent *e, bool childLink,
                                       DiskLibProgressRecord *progress);

/* Drops the grains whose chunk (chunkSize sectors, at most a grain, counted
 * from the extent's start in its disk) is set, by the same walk. */
DiskLibError SparseExtentInvalidateChunks(SparseExtent *e, uint64_t chunkSize,
                                          const BitVector *chunks,
                                          DiskLibProgressRecord *progress);

/*
 * Rewrites the extent file at path into a new file with its grains in
 * virtual order, then renames it over the old one; a failure leaves the old
 * file.  Mode 0 copies everything (defragment); mode 1 skips all-zero data
 * (shrink by copy), where a child link keeps zero grains to mask its parent.
 * tmpDir: where the new file goes when the file's directory is too full.
 */
DiskLibError SparseExtentCopyCompact(const char *path, uint32_t mode, bool childLink,
                                     const char *tmpDir, DiskLibProgressRecord *progress);
/*
 * The same for an open extent: *core is replaced by the new file opened
 * with the old one's flags and start sector.  A failure before the swap
 * leaves the old file and *core as they were; *core is NULL only when the
 * file could not be opened again afterwards.
 */
DiskLibError SparseExtentCopyOpen(SparseExtent **core, uint32_t mode, bool childLink,
                                  const char *tmpDir, const char *aioMgrName,
                                  DiskLibProgressRecord *progress);
/* Tests: the free bytes of a directory (NULL restores the file system's). */
void SparseExtentTestSetFreeSpace(uint64_t (*fn)(const char *dir));

extern "C" {
#endif

DiskLibError SparseExtentGetFragmentation(DiskExtent *extent, int32_t *fragmented,
                                          int32_t *allocated);
/* The asynchronous slots complete token with the capacity in bytes. */
DiskLibError SparseExtentDefragment(DiskExtent *extent, DiskLibAsyncToken *token,
                                    DiskLibProgressRecord *progress, const char *tmpDir);
/* mode 1 in place (base links only), 0 and 2 by copy. */
DiskLibError SparseExtentShrink(DiskExtent *extent, DiskLibAsyncToken *token,
                                DiskLibProgressRecord *progress, bool childLink, uint32_t mode,
                                const char *tmpDir);
DiskLibError SparseExtentInvalidateSectorChunks(DiskExtent *extent, uint64_t chunkSize,
                                                const BitVector *chunks,
                                                DiskLibProgressRecord *progress);
DiskLibError SparseExtentGetAllocatedSectorChunks(DiskExtent *extent, uint64_t chunkSize,
                                                  uint64_t start, uint64_t count, uint64_t word1,
                                                  uint64_t word2, BitVector *bits);

#ifdef __cplusplus
}
#endif

#endif
