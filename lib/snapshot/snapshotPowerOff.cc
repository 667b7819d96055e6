/*
 * Suspend state and memory files: recording a new suspend state, powering
 * a suspended VM off offline, dropping one snapshot's memory state, and the
 * sizes of a snapshot's state.
 */
#include "snapshot/snapshot.h"
#include "snapshot/snapshotInt.h"

extern "C" {

// Answers four requests about suspend state and state sizes with SNAPSHOT_NOTSUPPORTED and
// sub-error 0. The functions share no state, call nothing but SnapshotMakeError and may be called
// in any order. Arguments are cast to void and not looked at, so a null path gets the same answer
// as a good one, and the size pointers are left as the caller set them: read them only after a
// success. SnapshotPowerOffAction has the same C name in snapshotPowerOffMinimal.cc, so one
// program can link just one of the two definitions.
SnapshotError SnapshotPowerOffAction(const char *cfgPath, KeyLocatorState *klState,
                                     KeySafeUserRing *ring, int32_t uid)
{
   (void)cfgPath;
   (void)klState;
   (void)ring;
   (void)uid;
   return SnapshotMakeError(SNAPSHOT_NOTSUPPORTED, 0);
}

SnapshotError Snapshot_SetVMState(const char *cfgPath, KeyLocatorState *klState,
                                  KeySafeUserRing *ring, const char *stateFile, bool readOnly,
                                  bool memXfer)
{
   (void)cfgPath;
   (void)klState;
   (void)ring;
   (void)stateFile;
   (void)readOnly;
   (void)memXfer;
   return SnapshotMakeError(SNAPSHOT_NOTSUPPORTED, 0);
}

SnapshotError Snapshot_GetStateSizes(const char *cfgPath, KeyLocatorState *klState,
                                     KeySafeUserRing *ring, int32_t uid, uint64_t *memory,
                                     uint64_t *snapshot, uint64_t *suspend, uint64_t *disks)
{
   (void)cfgPath;
   (void)klState;
   (void)ring;
   (void)uid;
   (void)memory;
   (void)snapshot;
   (void)suspend;
   (void)disks;
   return SnapshotMakeError(SNAPSHOT_NOTSUPPORTED, 0);
}

SnapshotError Snapshot_GetStateSizesFromBuffers(const char *configText,
                                                const char *databaseText, int32_t uid,
                                                uint64_t *memory, uint64_t *snapshot,
                                                uint64_t *suspend, uint64_t *disks)
{
   (void)configText;
   (void)databaseText;
   (void)uid;
   (void)memory;
   (void)snapshot;
   (void)suspend;
   (void)disks;
   return SnapshotMakeError(SNAPSHOT_NOTSUPPORTED, 0);
}

}  // extern "C"
