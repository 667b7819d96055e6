/*
 * Changed-block tracking of an open disk: a handle holds at most one open
 * change tracker (changeTracker.h), whose file the leaf link's descriptor
 * names ("changeTrackPath", the file's last component, beside the
 * descriptor).  The open resumes it, the close suspends it (flushed, marked
 * clean); callers start and stop tracking, read the change epoch and ask
 * for the blocks changed since an epoch.  Every result is a DiskLibError; a
 * change-tracker error e is CHANGETRACK with sub-error e.
 */
#ifndef DISKLIB_DISKLIBBLOCKTRACK_H
#define DISKLIB_DISKLIBBLOCKTRACK_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/changeTracker.h"
#include "disklib/diskLib.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ChainInfo;
struct DiskLibCreateParam;

#define DISKLIB_CHANGETRACK_NOTRACKING 2u

/* Shutdown modes. */
#define DISKLIB_BLOCKTRACK_SHUTDOWN_NONE 0u
#define DISKLIB_BLOCKTRACK_SHUTDOWN_SUSPEND 1u   /* flush clean, close; the file stays */
#define DISKLIB_BLOCKTRACK_SHUTDOWN_STOP 2u      /* delete the file, clear the name */

typedef struct BlockTrackChangeId {
   char uuid[CHANGETRACKER_UUID_SIZE];
   uint32_t epoch;
   DiskLibError status;
} BlockTrackChangeId;

typedef struct BlockTrackChangeInfo {
   BlockTrackChangeId from;
   BlockTrackChangeId to;
   uint64_t accumulatedSectors;
   uint64_t changedSectors;
   ChangeSet *changeSet;
   uint64_t reserved[2];
} BlockTrackChangeInfo;

typedef ChangeTrackerExtent BlockTrackExtent;

/* At open: resumes the tracker of the leaf's tracking file (diskPath: the
 * disk's path, whose directory holds it). */
DiskLibError DiskLib_BlockTrackResume(DiskHandle disk, const char *diskPath, uint32_t openFlags,
                                      const struct ChainInfo *info);
/* blockSize 0: automatic; onDisk false: a tracker in memory only. */
DiskLibError DiskLib_BlockTrackActivate(DiskHandle disk, uint64_t blockSize, bool onDisk,
                                        uint32_t type);
DiskLibError DiskLib_BlockTrackDeactivate(DiskHandle disk);
DiskLibError DiskLibBlockTrackShutdown(DiskHandle disk, uint32_t mode);
DiskLibError DiskLib_BlockTrackReset(DiskHandle disk);
bool DiskLib_BlockTrackIsActive(DiskHandle disk);
/* A new text, or NULL. */
char *DiskLib_BlockTrackFileName(DiskHandle disk);
DiskLibError DiskLib_BlockTrackSetFileName(DiskHandle disk);
DiskLibError DiskLib_BlockTrackGetEpoch(DiskHandle disk, BlockTrackChangeId *id);
DiskLibError DiskLib_BlockTrackGetBlockSize(DiskHandle disk, uint64_t *blockSize);
DiskLibError DiskLib_BlockTrackAdvanceEpoch(DiskHandle disk, uint32_t count);
DiskLibError DiskLib_BlockTrackNewChangeId(DiskHandle disk, BlockTrackChangeId **id);
DiskLibError DiskLib_BlockTrackFreeChangeId(DiskHandle disk, BlockTrackChangeId *id);
DiskLibError DiskLib_BlockTrackTakeChanges(DiskHandle disk, BlockTrackChangeId *id,
                                           BlockTrackChangeInfo **info);
DiskLibError DiskLib_BlockTrackComputeChanges(DiskHandle disk, const BlockTrackChangeId *from,
                                              BlockTrackChangeInfo **info);
DiskLibError DiskLib_BlockTrackMapAllChanges(DiskHandle disk, BlockTrackChangeInfo **info);
DiskLibError DiskLib_BlockTrackAddExtents(BlockTrackChangeInfo *info,
                                          const BlockTrackExtent *extents, uint32_t count,
                                          bool roundOutward);
DiskLibError DiskLib_BlockTrackGetChangedAreas(const BlockTrackChangeInfo *info,
                                               uint64_t startSector, uint32_t maxExtents,
                                               BlockTrackExtent *extents, uint32_t *numExtents,
                                               uint64_t *coveredLength);
DiskLibError DiskLib_BlockTrackMergeChangeInfo(const BlockTrackChangeInfo *a,
                                               BlockTrackChangeInfo *b);
void DiskLib_BlockTrackFreeChangeInfo(BlockTrackChangeInfo *info);
DiskLibError DiskLib_BlockTrackMerge(DiskHandle source, uint32_t epoch, DiskHandle destination);
DiskLibError DiskLib_BlockTrackCheckCreateType(DiskHandle disk,
                                               const struct DiskLibCreateParam *params);
DiskLibError DiskLib_BlockTrackClone(DiskHandle source, const char *newDiskPath,
                                     DiskHandle destination);
DiskLibError DiskLib_BlockTrackRdmClone(const char *sourceTrackPath, DiskHandle disk);
DiskLibError DiskLib_BlockTrackStartCombine(DiskHandle disk, uint32_t linkOffset,
                                            uint32_t numLinks, ChangeTracker **destTracker);
DiskLibError DiskLib_BlockTrackEndCombine(DiskHandle disk, bool succeeded,
                                          ChangeTracker *destTracker);
DiskLibError DiskLib_BlockTrackFlush(DiskHandle disk);
typedef void (*DiskLibBlockTrackCompletion)(void *clientData, uint32_t step, DiskLibError err);
DiskLibError DiskLib_BlockTrackPrepareBranch(DiskHandle disk,
                                             DiskLibBlockTrackCompletion completion,
                                             void *clientData, DiskLibProgressFunc progress,
                                             void *progressData);
/* Resizes the handle's tracker to the disk's capacity after a grow. */
DiskLibError DiskLibBlockTrackResize(DiskHandle disk, uint64_t capacity);

/* The disk library's own operations carrying the tracking file along. */
/* After a grow: the tracker named for diskPath and sized to capacity
 * (failures are warnings: the grow stands). */
void DiskLibBlockTrackGrown(DiskHandle disk, const char *diskPath, uint64_t capacity);
/* The tracking file of a disk that is being thrown away. */
void DiskLibBlockTrackDiscardFileOf(const char *diskPath);
/* Before a rename on one file system: the tracking file takes the new name. */
DiskLibError DiskLibBlockTrackRename(DiskHandle disk, const char *newDiskPath);
typedef struct DiskLibBlockTrackCombine {
   ChangeTracker *dest;
   uint32_t destOffset;   /* the destination link, from the leaf */
   bool destHadFile;
   char *destTrackPath;
} DiskLibBlockTrackCombine;
DiskLibError DiskLibBlockTrackBeforeCombine(DiskHandle disk, uint32_t linkOffset,
                                            uint32_t numLinks, DiskLibBlockTrackCombine *state);
/* Answers the combine's result, or the first tracking failure after it. */
DiskLibError DiskLibBlockTrackAfterCombine(DiskHandle disk, DiskLibBlockTrackCombine *state,
                                           DiskLibError combineResult);

#ifdef __cplusplus
}
#endif

#endif
