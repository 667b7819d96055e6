/*
 * The companions a handle opens and closes with besides its digest: the
 * filter manager, the sidecars, the I/O filters and change tracking.  They
 * stand above the handle and open and read disks through it, so the open
 * and the close reach them through the table they install when the library
 * is loaded; until then a handle has none.
 */
#ifndef DISKLIB_DISKLIBCOMPANIONHOOKS_H
#define DISKLIB_DISKLIBCOMPANIONHOOKS_H

#include "disklib/diskLib.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ChainInfo;

typedef struct DiskLibCompanionHooks {
   /* At open, once the digest is open: the first failure is the open's;
    * safe is the disk's name for the log lines. */
   DiskLibError (*attach)(DiskHandle h, const DiskLibOpenParams *params,
                          const struct ChainInfo *info, const char *safe);
   /* At close, once the digest is closed. */
   void (*detach)(DiskHandle h);
} DiskLibCompanionHooks;

void DiskLibSetCompanionHooks(const DiskLibCompanionHooks *hooks);

/* The open's and the close's entry points into the table. */
DiskLibError DiskLibCompanionsAttach(DiskHandle h, const DiskLibOpenParams *params,
                                     const struct ChainInfo *info, const char *safe);
void DiskLibCompanionsDetach(DiskHandle h);

#ifdef __cplusplus
}
#endif

#endif
