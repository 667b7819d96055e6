/*
 * Operations on one disk chain: branching one disk, reverting a chain to a
 * first-class-disk snapshot, and the check that a revert crosses none.
 */
#include "snapshot/snapshot.h"
#include "snapshot/snapshotInt.h"

extern "C" {

// The result does not depend on the arguments: even a NULL cfgPath gives SNAPSHOT_NOTSUPPORTED,
// where Snapshot_DeleteVM gives SNAPSHOT_INVAL. *messages is not written, so a caller that reads
// it afterwards must set it first.
SnapshotError Snapshot_IsRevertAllowed(const char *cfgPath, KeyLocatorState *klState,
                                       KeySafeUserRing *ring, int32_t uid, MsgList **messages)
{
   (void)cfgPath;
   (void)klState;
   (void)ring;
   (void)uid;
   (void)messages;
   // SnapshotIsSuccess is false for this code, so a caller cannot take the answer as permission to
   // revert.
   return SnapshotMakeError(SNAPSHOT_NOTSUPPORTED, 0);
}

// Returns before opening or locking anything, so the chain stays as it was and the caller has
// nothing to undo.
SnapshotError Snapshot_RevertDiskChain(const char *cfgPath, KeyLocatorState *klState,
                                       KeySafeUserRing *ring, const char *runningPoint,
                                       const char *deviceName, const char *snapshotId,
                                       MsgList **messages)
{
   (void)cfgPath;
   (void)klState;
   (void)ring;
   (void)runningPoint;
   (void)deviceName;
   (void)snapshotId;
   (void)messages;
   return SnapshotMakeError(SNAPSHOT_NOTSUPPORTED, 0);
}

// progress is never called; the return value alone tells the caller that the call has ended.
SnapshotError Snapshot_BranchDisk(const char *cfgPath, KeyLocatorState *klState,
                                  KeySafeUserRing *ring, const char *deviceName,
                                  const char *childName, SnapshotProgressFn progress,
                                  void *progressData, MsgList **messages)
{
   (void)cfgPath;
   (void)klState;
   (void)ring;
   (void)deviceName;
   (void)childName;
   (void)progress;
   (void)progressData;
   (void)messages;
   return SnapshotMakeError(SNAPSHOT_NOTSUPPORTED, 0);
}

}  // extern "C"
