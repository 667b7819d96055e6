/*
 * Whether a disk file may be changed in place: TRUE unless a VM whose
 * configuration lies in the disk's directory holds it read-only in its
 * snapshot chain (or, for the forms that ask, is suspended on it, or has
 * snapshots of it at all).  The reasons go to the log and out as warnings.
 */
#ifndef SNAPSHOT_SNAPSHOTMODIFYSAFE_H
#define SNAPSHOT_SNAPSHOTMODIFYSAFE_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The check with its two options: baseDiskOnly refuses a disk that has
 * snapshots even when it is current; checkSuspended refuses a disk of a
 * suspended VM. */
bool IsDiskModifySafe(const char *diskPath, bool baseDiskOnly, bool checkSuspended);
/* TRUE when the configuration could be read; *found tells whether one of
 * its IDE or SCSI disks is the disk (by path or base name, without case),
 * then *hasRedo, *mode (heap, may be passed NULL) and *suspended. */
bool FindDiskInConfig(const char *cfgPath, const char *diskPath, bool *found, bool *hasRedo,
                      char **mode, bool *suspended);

/* Not read-only in a chain, and no suspended VM's disk. */
bool Snapshot_IsDiskModifySafe(const char *diskPath);
/* Not read-only in a chain. */
bool Snapshot_IsDiskModifySafeIgnoreSuspend(const char *diskPath);
/* In no chain with snapshots: what shrinking and defragmenting need. */
bool Snapshot_IsBaseDiskModifySafe(const char *diskPath);
bool Snapshot_IsDiskShrinkSafe(const char *diskPath);
bool Snapshot_IsDiskDefragmentSafe(const char *diskPath);

#ifdef __cplusplus
}
#endif

#endif
