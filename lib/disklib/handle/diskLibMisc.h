/*
 * Inside the disk library: the small queries that work on chain
 * information rather than on a handle or a path.
 */
#ifndef DISKLIB_DISKLIBMISC_H
#define DISKLIB_DISKLIBMISC_H

#include "disklib/links/chainRecord.h"
#include "disklib/links/linkData.h"
#include "disklib/chains/chainDB.h"
#include "disklib/diskLib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The extents of a one-link chain, in order; a chain of other than one link
 * is INVAL and calls nothing. */
DiskLibError DiskLibEnumExtentsFromInfo(const ChainInfo *chainInfo, bool fileBackedOnly,
                                        DiskLibEnumExtentsFn callback, void *clientData);
DiskLibError DiskLibEnumExtents(const char *path, struct KeySafeUserRing *keyRing,
                                bool fileBackedOnly, DiskLibEnumExtentsFn callback,
                                void *clientData);

/* The standard unsigned conversion of a whole text, cut to 32 bits. */
bool DiskLibTextToUint(const char *text, uint32_t *number);
/* A delimited list with item added or removed: items trimmed, each once
 * (compared without case), joined in sorted order.  A new text; NULL when
 * the item holds the delimiter. */
char *DiskLibDelimitedEdit(const char *value, char delimiter, bool add, const char *item);

#ifdef __cplusplus
}
#endif

#endif
