/*
 * The disks of a snapshot as a configuration opened at that snapshot must
 * name them: every disk the snapshot recorded, independent and NVDIMM ones
 * too, with no compatibility check.
 */
#include "snapshot/snapshot.h"

extern "C" SnapshotError Snapshot_GetDiskFileNames(const char *cfgPath, KeyLocatorState *klState,
                                                   KeySafeUserRing *ring, int32_t uid,
                                                   uint32_t flags,
                                                   SnapshotStringList **deviceNames,
                                                   SnapshotStringList **fileNames,
                                                   int32_t *count)
{
   (void)flags;
   return Snapshot_GetDisks(cfgPath, klState, ring, uid, true, false, true, deviceNames,
                            fileNames, nullptr, count, nullptr);
}
