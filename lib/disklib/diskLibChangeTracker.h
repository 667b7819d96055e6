/*
 * What the disk handle asks of its change tracker on the I/O path: record
 * every written range, write pending changes out on wait, shut down at
 * close.  A tracker is an object whose first word points to these
 * operations (the change tracker of changeTracker.h fills them).
 */
#ifndef DISKLIB_DISKLIBCHANGETRACKER_H
#define DISKLIB_DISKLIBCHANGETRACKER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DiskLibChangeTrackerOps {
   void (*Record)(void *tracker, uint64_t startSector, uint64_t numSectors);
   void (*Flush)(void *tracker);
   /* Closes the tracker (mode 1, suspend: the file stays, marked clean);
    * answers a change-tracker error code. */
   uint32_t (*Shutdown)(void *tracker, uint32_t mode);
} DiskLibChangeTrackerOps;

static inline const DiskLibChangeTrackerOps *DiskLibChangeTrackerOpsOf(void *tracker)
{
   return *(const DiskLibChangeTrackerOps *const *)tracker;
}

#ifdef __cplusplus
}
#endif

#endif
