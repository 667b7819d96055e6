/*
 * What a disk promote needs of the snapshot library: a free name for the
 * promoted copy and the repair of the disk tree after its chain changed.
 */
#ifndef SNAPSHOT_SNAPSHOTPROMOTE_H
#define SNAPSHOT_SNAPSHOTPROMOTE_H

#include "snapshot/snapshot.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new, unused disk file name (heap, full path) for a copy of linkPath,
 * "<stem>-cl<n>.<extension>", placed in workingDir when one is set and
 * otherwise beside the link; NULL when none can be made. */
char *Snapshot_MakeCloneName(const char *linkPath, const char *workingDir, const char *linkDir,
                             const char *cfgDir);

#ifdef __cplusplus
}
#endif

#endif
