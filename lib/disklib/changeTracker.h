/*
 * The change tracker: the open form of a disk's change-tracking file, which
 * holds for every block of the disk the epoch in which it was last written.
 * Writes to the disk are marked in the newest in-memory change set; flushes
 * write the current epoch into the file for every marked block; queries
 * answer which blocks changed since an epoch of the same change history
 * (the same change UUID).
 *
 * Change-tracking file (little-endian): a 512-byte header, then one u32
 * epoch per block (block n at byte 512 + 4n); the file is exactly
 * 512 + 4 * block count bytes.
 *
 *   0   u32 magic 0xf61972a2
 *   4   u32 major version: 1 when the block count is at most 0x400000, else 2
 *   8   u32 minor version 0
 *   12  u32 header size 512
 *   16  u64 disk capacity in sectors
 *   24  u32 current epoch
 *   28  u32 last-change epoch
 *   32  u32 flags: bits 0-1 state (1 closed cleanly; 0 open or unclean; bit
 *           1 set is unclean too), bit 2 epoch 0 is a valid query epoch;
 *           other bits are kept as read
 *   36  u32 block size in sectors
 *   40  u32 block count
 *   44  16  change UUID, binary
 *   60  32  unused (kept as read)
 *   92  u32 tracking type 0, 1 or 2 (left as it was for a type-2 tracker)
 *   96  416 unused (kept as read)
 *
 * A writable open writes state 0 at once and only a close writes state 1,
 * so a file found in state 0 was not closed (a crash, or another holder):
 * a writable open then starts a new history (new UUID, every block at
 * epoch 0), a read-only open keeps it but refuses every query.
 *
 * The tracking file of disk "d/name.ext" is "d/name-ctk.ext"; its mirror
 * "d/name-ctk-mirror.ext"; a temporary copy the tracking name plus "-tmp".
 */
#ifndef DISKLIB_CHANGETRACKER_H
#define DISKLIB_CHANGETRACKER_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/chunkBitmap.h"
#include "disklib/diskLibChangeTracker.h"
#include "file/fileIO.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t ChangeTrackerError;

enum {
#define CHANGETRACKER_ERROR(name, value, id, text) CHANGETRACKER_##name = value,
#include "disklib/changeTrackerErrors.def"
};

#define CHANGETRACKER_MAGIC 0xf61972a2u
#define CHANGETRACKER_HEADER_SIZE 512u
#define CHANGETRACKER_MIN_BLOCK_SIZE 128u
#define CHANGETRACKER_FLUSH_EVERY 100000
#define CHANGETRACKER_UUID_SIZE 48u
#define CHANGETRACKER_FLAG_CLEAN 0x1u
#define CHANGETRACKER_FLAG_STATE_MASK 0x3u
#define CHANGETRACKER_FLAG_EPOCH0_VALID 0x4u

typedef struct ChangeSet {
   uint64_t capacity;        /* sectors */
   uint64_t blockSize;       /* sectors */
   uint32_t changedBlocks;   /* the bitmap's set count */
   uint32_t startEpoch;
   ChunkBitmap *bitmap;
   uint32_t accumulated;
   uint32_t endEpoch;
   struct ChangeSet *next;   /* older */
} ChangeSet;

typedef struct ChangeTracker {
   const DiskLibChangeTrackerOps *ops;   /* what the disk handle calls */
   char *fileName;                       /* NULL: in memory only */
   FileIODescriptor fd;
   uint64_t capacity;
   uint32_t blockCount;
   uint64_t blockSize;
   char *changeUUID;
   uint32_t currentEpoch;
   uint32_t flushedEpoch;
   int32_t lastChangeEpoch;
   int32_t flushCountdown;
   uint8_t readOnly;
   uint8_t unclean;
   ChangeSet *changeSets;                /* newest first */
   uint8_t *header;                      /* 512 bytes */
   uint32_t trackingType;
} ChangeTracker;

typedef struct ChangeTrackerExtent {
   uint64_t start;    /* sectors */
   uint64_t length;   /* sectors */
} ChangeTrackerExtent;

/* "@&!*@*@(msg.changetracker.<ID>)<text>" and the text alone. */
const char *ChangeTracker_ErrToMsg(ChangeTrackerError err);
const char *ChangeTracker_Err2String(ChangeTrackerError err);

/* New heap texts: the tracking-file and mirror names, and the general rule
 * "dir/base-word.ext". */
char *ChangeTrackerSuffixedName(const char *path, const char *word);
char *ChangeTracker_FileName(const char *diskPath);

ChangeTrackerError ChangeTracker_Create(const char *diskPath, uint64_t capacity,
                                        uint64_t blockSize, uint32_t type,
                                        ChangeTracker **tracker);
ChangeTrackerError ChangeTrackerInitInternal(const char *trackPath, const char *diskPath,
                                             uint64_t capacity, uint64_t blockSize,
                                             uint32_t type, ChangeTracker **tracker);
ChangeTrackerError ChangeTracker_Resume(const char *trackPath, const char *diskPath,
                                        uint32_t openFlags, uint64_t capacity,
                                        ChangeTracker **tracker);
ChangeTrackerError ChangeTracker_Open(const char *trackPath, const char *diskPath,
                                      uint32_t openFlags, uint64_t capacity, bool cleanCheck,
                                      ChangeTracker **tracker);
ChangeTrackerError ChangeTracker_Close(ChangeTracker *tracker);
ChangeTrackerError ChangeTracker_Unlink(ChangeTracker *tracker, const char *path);

void ChangeTracker_UpdateWrite(ChangeTracker *tracker, uint64_t firstSector,
                               uint64_t numSectors);
ChangeTrackerError ChangeTracker_FlushIfDue(ChangeTracker *tracker, bool force);
typedef bool (*ChangeTrackerBlockPredicate)(void *data, uint32_t indexInWindow);
ChangeTrackerError ChangeTracker_UpdateChanges(ChangeSet *set, uint32_t firstBlock,
                                               uint32_t numBlocks,
                                               ChangeTrackerBlockPredicate predicate,
                                               void *data);
ChangeTrackerError ChangeTracker_ComputeChanges(ChangeTracker *tracker, const char *uuid,
                                                uint32_t epoch, ChangeSet **set);
ChangeTrackerError ChangeTracker_NewChangeSet(ChangeTracker *tracker, ChangeSet *set,
                                              char *uuidOut, uint32_t *epochOut);
ChangeTrackerError ChangeTracker_DetachChangeSet(ChangeTracker *tracker, const char *uuid,
                                                 uint32_t epoch, ChangeSet **set);
ChangeTrackerError ChangeTracker_RemoveChangeSet(ChangeTracker *tracker, const char *uuid,
                                                 uint32_t epoch);
ChangeTrackerError ChangeTracker_GetChangeId(const ChangeTracker *tracker, char *uuidOut,
                                             uint32_t *epoch);
ChangeTrackerError ChangeTracker_AdvanceEpoch(ChangeTracker *tracker, uint32_t count);
ChangeTrackerError ChangeTracker_AddExtents(ChangeSet *set, const ChangeTrackerExtent *extents,
                                            uint32_t count, bool roundOutward);
ChangeTrackerError ChangeTracker_MergeChangeSets(const ChangeSet *source,
                                                 ChangeSet *destination);
ChangeTrackerError ChangeTracker_QueryExtents(const ChangeSet *set, uint64_t startSector,
                                              uint32_t maxExtents, ChangeTrackerExtent *extents,
                                              uint32_t *numExtents, uint64_t *coveredLength);
ChangeTrackerError ChangeTracker_GetType(const ChangeTracker *tracker, const char *trackPath,
                                         uint32_t *type);
bool ChangeTracker_IsEpochZeroValid(const ChangeTracker *tracker);
void ChangeTracker_SetEpochZeroValid(ChangeTracker *tracker);
/* A set made by a query or a detach, with its bitmap. */
void ChangeTracker_FreeChangeSet(ChangeSet *set);

/* Carrying the file along with its disk. */
ChangeTrackerError ChangeTracker_Resize(ChangeTracker *tracker, uint64_t capacity);
ChangeTrackerError ChangeTracker_Clone(ChangeTracker *tracker, const char *newDiskPath,
                                       ChangeTracker **clone);
ChangeTrackerError ChangeTracker_CloneFile(const char *trackPath, uint64_t capacity,
                                           const char *newDiskPath, ChangeTracker **clone);
ChangeTrackerError ChangeTracker_Merge(ChangeTracker *source, uint32_t epoch,
                                       ChangeTracker *destination);
ChangeTrackerError ChangeTracker_Rename(ChangeTracker *tracker, const char *newDiskPath);
ChangeTrackerError ChangeTracker_StartCombine(ChangeTracker *tracker, const char *destPath,
                                              bool destSupportsTracking, bool destHasFile,
                                              ChangeTracker **destTracker);
ChangeTrackerError ChangeTracker_EndCombine(ChangeTracker *destTracker, ChangeTracker *tracker,
                                            bool succeeded);
ChangeTrackerError ChangeTracker_Mirror(ChangeTracker *tracker);
ChangeTrackerError ChangeTracker_UnMirror(ChangeTracker *tracker, bool deleteMirror);
ChangeTrackerError ChangeTracker_MirrorCopyStatus(ChangeTracker *tracker);

#ifdef __cplusplus
}
#endif

#endif
