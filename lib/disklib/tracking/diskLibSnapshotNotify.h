/*
 * What a child's life needs besides its creation: telling the storage and
 * the filters that a snapshot is being prepared or has failed, finishing a
 * child the storage copied, and the create type of one link (the prepare
 * of a native child goes with its create road, in disklib/create).
 *
 * On plain files the storage needs no telling (the notifications succeed
 * and change nothing), and a copied child cannot be finished
 * (NOTSUPPORTED).
 */
#ifndef DISKLIB_DISKLIBSNAPSHOTNOTIFY_H
#define DISKLIB_DISKLIBSNAPSHOTNOTIFY_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/diskLib.h"

#ifdef __cplusplus
extern "C" {
#endif

struct DiskLibCreateParam;

/* Called once with (data, 0, result). */
typedef void (*DiskLibNotifyCompletionFn)(void *data, uint64_t unused, DiskLibError err);
typedef bool (*DiskLibNotifyProgressFn)(void *data, uint64_t current, uint64_t maximum);

/* Without a completion the result is returned; with one it goes to the
 * completion and the answer is ASYNC. */
DiskLibError DiskLib_NotifySnapshotPrepare(DiskHandle handle, DiskLibNotifyCompletionFn completion,
                                           void *completionData,
                                           DiskLibNotifyProgressFn progress, void *progressData);
DiskLibError DiskLib_NotifySnapshotFailure(DiskHandle handle);
/* The storage's part of both. */
DiskLibError DiskLibObjNotifySnapshot(DiskHandle handle, bool failed);

DiskLibError DiskLib_FinalizeCopiedChild(DiskHandle handle, uint32_t flags,
                                         DiskLibNotifyProgressFn progress, void *progressData);
/* The create type of link index (0: the leaf); INVAL outside the chain. */
DiskLibError DiskLib_GetDiskCreateTypeAtOffset(DiskHandle handle, uint32_t index,
                                               DiskLibCreateType *type);

#ifdef __cplusplus
}
#endif

#endif
