/*
 * The in-place revert of a child, until storage back ends with native
 * snapshots exist: no chain of plain files offers one, so a caller reverts
 * by giving the parent a new redo-log child instead.
 */
#ifndef DISKLIB_DISKLIBREVERTMINIMAL_H
#define DISKLIB_DISKLIBREVERTMINIMAL_H

#include "disklib/diskLib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* NOTSUPPORTED for every pair of valid handles (INVAL otherwise). */
DiskLibError DiskLib_RevertChild(DiskHandle child, DiskHandle parent,
                                 DiskLibProgressFunc progress, void *progressData,
                                 uint32_t flags);

#ifdef __cplusplus
}
#endif

#endif
