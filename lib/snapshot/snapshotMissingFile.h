/*
 * Files a VM's snapshot tree names that cannot be found, and pointing the
 * database at a file that was moved.  Kinds: 0 disk, 1 snapshot state
 * file, 2 configuration (a linked clone's parent).
 */
#ifndef SNAPSHOT_SNAPSHOTMISSINGFILE_H
#define SNAPSHOT_SNAPSHOTMISSINGFILE_H

#include <stdint.h>

#include "snapshot/snapshot.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Success when every file exists.  Otherwise the first missing file's kind
 * and path (heap, the caller's) come back with NOTFOUND, NOPERM,
 * DUPLICATEDISK or a disk library's missing-file or no-permission error;
 * any other failure hands out no path.  writable: the running state's
 * disks are checked for writing. */
SnapshotError Snapshot_FindMissingFile(const char *cfgPath, KeyLocatorState *klState,
                                       KeySafeUserRing *ring, int32_t writable,
                                       int32_t *type, char **path);

/* Every entry of the kind that names missingPath names replacement (an
 * existing file given by its full path, else NOTPATH), whose directory is
 * put in front of the VM's search path; the database is written. */
SnapshotError Snapshot_ReplaceMissingFile(const char *cfgPath, KeyLocatorState *klState,
                                          KeySafeUserRing *ring, int32_t type,
                                          const char *missingPath, const char *replacement);

#ifdef __cplusplus
}
#endif

#endif
