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

/* A disk selection: count owned strings, device names as the
 * configuration writes them ("scsi0:1"), compared exactly. */
typedef struct SnapshotDiskList {
   char **disks;
   uint32_t count;
} SnapshotDiskList;

/* Deletes the VM at cfgPath: its disks, snapshot files, state files, the
 * other files the VM file list knows, its database and configuration.  No
 * list deletes every disk, an empty one keeps them all (and so the VM's
 * directory), a non-empty one selects the disks to delete.  Flag bit 0
 * allows a configuration that cannot be unlocked.  Disks outside the VM's
 * directory, disks a kept disk or a linked clone depends on, and other
 * files outside the VM's directories always stay.  Only a failure before
 * the first removal is returned; then every file is as it was. */
SnapshotError Snapshot_DeleteVM(const char *cfgPath, KeyLocatorState *klState,
                                KeySafeUserRing *ring, uint32_t flags,
                                const SnapshotDiskList *disks);
/* *parentPath (may be NULL): for a linked clone, the configuration of the
 * VM it was detached from (the caller frees it). */
SnapshotError Snapshot_DeleteVMEx(const char *cfgPath, bool keepDisks, KeyLocatorState *klState,
                                  KeySafeUserRing *ring, char **parentPath);
/* Takes the VM off the clone list of the VM it is a linked clone of. */
SnapshotError Snapshot_UncloneVM(const char *cfgPath);
void Snapshot_FreeDiskList(SnapshotDiskList *list);

#ifdef __cplusplus
}
#endif

#endif
