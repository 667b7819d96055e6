/*
 * Change tracking of a disk, until trackers can be kept: no disk is ever
 * tracked, so tracking is never active, a reset answers that tracking is
 * not enabled (CHANGETRACK with sub-code 2) and the epoch calls refuse.
 */
#ifndef DISKLIB_DISKLIBBLOCKTRACKMINIMAL_H
#define DISKLIB_DISKLIBBLOCKTRACKMINIMAL_H

#include "disklib/diskLib.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DISKLIB_CHANGETRACK_NOTRACKING 2u

bool DiskLib_BlockTrackIsActive(DiskHandle handle);
DiskLibError DiskLib_BlockTrackReset(DiskHandle handle);
DiskLibError DiskLib_BlockTrackAdvanceEpoch(DiskHandle handle, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif
