/*
 * Telling a disk's I/O filters that a snapshot is being taken, until the
 * filter library exists: plain files carry no filter that could be told, so
 * a disk that names filters cannot be prepared and both calls answer
 * DISKLIBERR_NOTSUPPORTED (a take then fails plainly instead of branching a
 * disk whose filters were never told).
 */
#ifndef DISKLIB_DISKLIBSNAPSHOTNOTIFYMINIMAL_H
#define DISKLIB_DISKLIBSNAPSHOTNOTIFYMINIMAL_H

#include "disklib/diskLib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*DiskLibNotifyCompletionFn)(void *data, uint64_t unused, DiskLibError err);
typedef bool (*DiskLibNotifyProgressFn)(void *data, uint64_t current, uint64_t maximum);

DiskLibError DiskLib_NotifySnapshotPrepare(DiskHandle handle, DiskLibNotifyCompletionFn completion,
                                           void *completionData,
                                           DiskLibNotifyProgressFn progress, void *progressData);
DiskLibError DiskLib_NotifySnapshotFailure(DiskHandle handle);

#ifdef __cplusplus
}
#endif

#endif
