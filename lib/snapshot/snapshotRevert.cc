/*
 * Reverting a VM to a snapshot.
 */
#include "snapshot/snapshot.h"
#include "snapshot/snapshotInt.h"

// Answers a revert request with SNAPSHOT_NOTSUPPORTED and sub-error 0. No argument is looked at:
// progress is not called, and type and messages keep what the caller put there.
extern "C" SnapshotError Snapshot_Revert(const char *cfgPath, KeyLocatorState *klState,
                                         KeySafeUserRing *ring, int32_t uid, uint32_t options,
                                         SnapshotProgressFn progress, void *progressData,
                                         int32_t *type, MsgList **messages)
{
   (void)cfgPath;
   (void)klState;
   (void)ring;
   (void)uid;
   (void)options;
   (void)progress;
   (void)progressData;
   (void)type;
   (void)messages;
   return SnapshotMakeError(SNAPSHOT_NOTSUPPORTED, 0);
}
