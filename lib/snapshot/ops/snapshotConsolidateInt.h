/*
 * What consolidation and disk maintenance share inside the snapshot
 * library: the runs of disk-tree links that can be combined into one, the
 * progress adapter that turns per-link reports of the disk library into
 * one report over many items, and the fix-up after a combine.
 *
 * A run is {bottom, top}: top is its end towards the base disk, bottom its
 * end towards the running point; every node from top down to bottom's
 * parent has exactly one child.  A run always holds two nodes or more.
 */
#ifndef SNAPSHOT_SNAPSHOTCONSOLIDATEINT_H
#define SNAPSHOT_SNAPSHOTCONSOLIDATEINT_H

#include <stdint.h>

#include <vector>

#include "disklib/diskLib.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"

typedef struct SnapshotConsolidateChain {
   SnapshotDiskTreeNode *bottom;
   SnapshotDiskTreeNode *top;
   uint8_t native;   /* consolidated by the storage; 0 for every run the finder makes */
} SnapshotConsolidateChain;

typedef std::vector<SnapshotConsolidateChain> SnapshotConsolidateChainArray;

/* One report over several items (chains or disks), optionally weighted. */
typedef struct SnapshotProgressData {
   SnapshotProgressFn fn;
   void *data;
   int32_t itemCount;
   int32_t currentItem;
   uint64_t weightDone;
   uint64_t totalWeight;          /* at least 1 when weights are kept */
   std::vector<uint64_t> weights;  /* empty: no weights */
} SnapshotProgressData;

/* The disk library's progress shape over an adapter; FALSE stops. */
bool SnapshotProgress(void *adapter, uint64_t position, uint64_t end);

/* Appends every run below node (open: the start of the run being walked,
 * or NULL). */
SnapshotError SnapshotConsolidateFillArray(SnapshotConfigInfo *info, SnapshotDiskTreeNode *node,
                                           SnapshotDiskTreeNode *open,
                                           SnapshotConsolidateChainArray *chains);
/* The part of the run the storage does not merge itself (preferred) and
 * the part it does (remaining); either may be absent (bottom NULL). */
SnapshotError SnapshotSplitConsolidateData(SnapshotConfigInfo *info,
                                           const SnapshotConsolidateChain *chain,
                                           bool fromWorkItems,
                                           SnapshotConsolidateChain *preferred,
                                           SnapshotConsolidateChain *remaining);
/* Writes the data of the run from bottom up to top into top. */
SnapshotError SnapshotCombineDisks(KeySafeUserRing *ring, SnapshotDiskTreeNode *bottom,
                                   SnapshotDiskTreeNode *top, SnapshotProgressData *adapter,
                                   MsgList **messages);
/* Charges the space a combine of count links from offset of the open chain
 * needs, and credits what the links that go free, to their file systems. */
SnapshotError SnapshotFillConsolidateInfoArray(DiskHandle handle, const char *destinationPath,
                                               uint32_t offset, uint32_t count,
                                               SnapshotConsolidateInfoArray *array);
/* The descriptors, the database's disk records and the tree put right
 * after the run from bottom to top was combined; writes the database.
 * keepFiles non-empty: the folded links were removed already. */
extern "C" SnapshotError SnapshotFixDisksAfterCombine(SnapshotConfigInfo *info,
                                                      SnapshotDiskTreeNode *bottom,
                                                      SnapshotDiskTreeNode *top,
                                                      SnapshotProgressFn progress,
                                                      void *progressData, const char *keepFiles);
/* A disk-library open failure as the snapshot library reports it: the
 * file lock held elsewhere is DISKLOCKED. */
SnapshotError SnapshotOpenError(DiskLibError err);
/* The VM's database read with the lock mode and its disk tree built; on
 * failure either may still be set for the caller to free. */
SnapshotError SnapshotConfigAndDiskTreeGet(const char *cfgPath, KeyLocatorState *klState,
                                           KeySafeUserRing *ring, int32_t lockMode,
                                           SnapshotConfigInfo **info,
                                           SnapshotDiskTreeNode **root);

#endif
