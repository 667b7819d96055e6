/*
 * Reverting a child disk in place, so that it reads as its parent again.
 *
 * The revert itself belongs to the storage: a link reverts when its extent
 * format can turn its extent back onto the snapshot's (a native snapshot
 * road).  No extent format of plain files can, so on plain files the
 * revert answers UNSUPPORTEDDEVICE, and it does so before anything of the
 * child (its change tracking, its filter keys) is touched: a refused revert
 * leaves both disks as they were.  A caller on plain files reverts by giving
 * the parent a new child instead.
 */
#ifndef DISKLIB_DISKLIBREVERT_H
#define DISKLIB_DISKLIBREVERT_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/chains/chain.h"
#include "disklib/links/linkNative.h"
#include "disklib/diskLib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* child: one link (INVAL otherwise); parent: the disk it reverts to, not
 * dirty (DIRTY otherwise). */
DiskLibError DiskLib_RevertChild(DiskHandle child, DiskHandle parent,
                                 DiskLibProgressFunc progress, void *progressData,
                                 uint32_t revertFlags);

#ifdef __cplusplus
}
#endif

#endif
