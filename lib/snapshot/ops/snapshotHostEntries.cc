/*
 * The names the host services call the library's disk maintenance,
 * state-size and cancellation questions by.  Each is the library's own
 * operation under that name, so both callers get the same answer.
 */
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"

extern "C" {

bool Snapshot_IsCancelError(SnapshotError err)
{
   return Snapshot_IsCancelled(err);
}

SnapshotError Snapshot_EstimateShrink(const char *cfgPath, KeyLocatorState *klState,
                                      KeySafeUserRing *ring, uint64_t *bytes)
{
   return Snapshot_GetRecoverableSpace(cfgPath, klState, ring, bytes);
}

SnapshotError Snapshot_ShrinkDiskTree(const char *cfgPath, KeyLocatorState *klState,
                                      KeySafeUserRing *ring, SnapshotProgressFn progress,
                                      void *progressData, int32_t *numDisks)
{
   return Snapshot_ShrinkDisks(cfgPath, klState, ring, progress, progressData, numDisks);
}

SnapshotError Snapshot_GetDiskUsage(const char *cfgPath, KeyLocatorState *klState,
                                    KeySafeUserRing *ring, int32_t uid, uint64_t *memory,
                                    uint64_t *snapshot, uint64_t *suspend, uint64_t *disks)
{
   return Snapshot_GetStateSizes(cfgPath, klState, ring, uid, memory, snapshot, suspend, disks);
}

}  // extern "C"
