/*
 * A disk's native parent and the in-place revert of a child, until storage
 * back ends with native snapshots exist: a plain file has no native parent,
 * and no chain of plain files offers an in-place revert, so a caller
 * reverts by giving the parent a new redo-log child instead.
 */
#ifndef DISKLIB_DISKLIBREVERTMINIMAL_H
#define DISKLIB_DISKLIBREVERTMINIMAL_H

#include "disklib/diskLib.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KeySafeUserRing;

/* *nativeParent: a copy of the disk's native parent, or NULL for none. */
DiskLibError DiskLib_GetNativeParent(const char *path, struct KeySafeUserRing *keyRing,
                                     char **nativeParent);
/* NOTSUPPORTED for every pair of valid handles (INVAL otherwise). */
DiskLibError DiskLib_RevertChild(DiskHandle child, DiskHandle parent,
                                 DiskLibProgressFunc progress, void *progressData,
                                 uint32_t flags);

#ifdef __cplusplus
}
#endif

#endif
