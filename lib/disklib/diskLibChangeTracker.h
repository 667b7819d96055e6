/*
 * What the disk handle asks of change tracking: resume it at open, record
 * every written range, write pending changes out on wait, shut down at
 * close.  A tracker is an object whose first word points to its operations.
 */
#ifndef DISKLIB_DISKLIBCHANGETRACKER_H
#define DISKLIB_DISKLIBCHANGETRACKER_H

#include <stdint.h>

#include "disklib/chain.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DiskLibChangeTrackerOps {
   void (*Record)(void *tracker, uint64_t startSector, uint64_t numSectors);
   void (*Flush)(void *tracker);
   void (*Shutdown)(void *tracker, uint32_t mode);
} DiskLibChangeTrackerOps;

/* *tracker is NULL when the disk is not tracked. */
DiskLibError DiskLibChangeTrackerResume(const char *path, uint32_t openFlags,
                                        const ChainInfo *info, void **tracker);

static inline const DiskLibChangeTrackerOps *DiskLibChangeTrackerOpsOf(void *tracker)
{
   return *(const DiskLibChangeTrackerOps *const *)tracker;
}

#ifdef __cplusplus
}
#endif

#endif
