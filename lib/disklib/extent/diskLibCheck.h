/*
 * The summary a disk check leaves for its repair, filled link by link and
 * extent by extent by the format checkers.
 */
#ifndef DISKLIB_DISKLIBCHECK_H
#define DISKLIB_DISKLIBCHECK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DiskLibCheckResult {
   uint8_t errorsFound;        /* something is corrupt */
   uint8_t unrepairable;
   uint8_t dataLoss;           /* the repair may lose data */
   uint8_t stop;               /* the header is too damaged to look further */
   uint64_t sectorsLost;
   uint64_t sectorsMaybeLost;
   void *chainResult;          /* the chain's per-link results */
} DiskLibCheckResult;

#ifdef __cplusplus
}
#endif

#endif
