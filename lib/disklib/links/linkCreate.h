/*
 * A new link from a "custom" create record, and growing an open link by
 * extents.
 */
#ifndef DISKLIB_LINKCREATE_H
#define DISKLIB_LINKCREATE_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/diskLibCreateParam.h"
#include "disklib/links/link.h"

#ifdef __cplusplus
extern "C" {
#endif

DiskLibError DiskLinkIsCreateParamValid(const DiskLibCreateParam *param);
/* A new sector cipher when the parameters ask for encryption, else NULL;
 * the caller releases it. */
DiskLibError DiskLinkCreateCipherCtx(const DiskLibCryptoParam *cryptoParam,
                                     CryptoSector **outCtx);
/* *enough FALSE when any extent's file system cannot hold its file. */
DiskLibError DiskLinkCreateSpaceCheck(const DiskLibCreateParam *param, DiskLibFSSpace **target,
                                      bool *enough);
/* The resolved directory of the new descriptor; the caller frees it. */
DiskLibError DiskLinkGetBasePath(const DiskLibCreateParam *param, char **outDir);
/* The first extent record of a create record whose type carries extent
 * records in its custom member ("custom", and the native child's "dunfs"
 * and "kovasSparse"); NULL for any other type, whose member means
 * something else, and for a record without extents. */
ExtentCreateParam *DiskLinkCreateFirstExtent(const DiskLibCreateParam *param);
DiskLibError DiskLinkCreateFinalize(const DiskLibCreateParam *param);
/* Creates the files only; on failure deletes what this call created. */
DiskLibError DiskLinkCreate(DiskLibCreateParam *param, DiskLibProgressFunc progressFn,
                            void *progressData);
/*
 * Adds newExtents behind the link's extents (with extendLast the first one
 * is the whole new last extent).  A grow writes the descriptor and raises
 * the capacity; a pre-grow changes the descriptor in memory only.
 */
DiskLibError DiskLinkGrow(DiskLink *link, void *cryptoInput, ExtentCreateParam *newExtents,
                          int32_t newExtentCount, uint32_t adapterType, bool extendLast,
                          bool preGrow, DiskLibProgressFunc progressFn, void *progressData);

#ifdef __cplusplus
}
#endif

#endif
