/*
 * Deleting a whole VM: its snapshot files, disks, state files and
 * configuration.
 */
#ifndef SNAPSHOT_SNAPSHOTDELETEVM_H
#define SNAPSHOT_SNAPSHOTDELETEVM_H

#include <stdbool.h>
#include <stdint.h>

#include "snapshot/snapshot.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A disk selection: count owned strings. */
typedef struct SnapshotDiskList {
   char **disks;
   uint32_t count;
} SnapshotDiskList;

/* No list deletes every disk, an empty one keeps them all, a non-empty one
 * selects the disks to delete.  Flag bit 0 allows a configuration that
 * cannot be unlocked. */
SnapshotError Snapshot_DeleteVM(const char *cfgPath, KeyLocatorState *klState,
                                KeySafeUserRing *ring, uint32_t flags,
                                const SnapshotDiskList *disks);
/* *parentPath (may be NULL): for a linked clone, the configuration of the
 * VM it was detached from (the caller frees it). */
SnapshotError Snapshot_DeleteVMEx(const char *cfgPath, bool keepDisks, KeyLocatorState *klState,
                                  KeySafeUserRing *ring, char **parentPath);
void Snapshot_FreeDiskList(SnapshotDiskList *list);

#ifdef __cplusplus
}
#endif

#endif
