/*
 * Inside the disk library: the small queries that work on chain
 * information rather than on a handle or a path.
 */
#ifndef DISKLIB_DISKLIBMISC_H
#define DISKLIB_DISKLIBMISC_H

#include "disklib/chain.h"
#include "disklib/diskLib.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DISKLIB_MISCLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LIB_MISC   : " fmt, ##__VA_ARGS__)

/* The extents of a one-link chain, in order; a chain of other than one link
 * is INVAL and calls nothing. */
DiskLibError DiskLibEnumExtentsFromInfo(const ChainInfo *chainInfo, bool fileBackedOnly,
                                        DiskLibEnumExtentsFn callback, void *clientData);
DiskLibError DiskLibEnumExtents(const char *path, struct KeySafeUserRing *keyRing,
                                bool fileBackedOnly, DiskLibEnumExtentsFn callback,
                                void *clientData);

#ifdef __cplusplus
}
#endif

#endif
