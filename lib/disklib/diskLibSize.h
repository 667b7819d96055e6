/*
 * Space accounting of open disks: size figures of a range of links, the
 * space their files use, and the limits a create or grow is held to.
 */
#ifndef DISKLIB_DISKLIBSIZE_H
#define DISKLIB_DISKLIBSIZE_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/diskLib.h"
#include "disklib/diskLibMisc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The four byte counts of the links linkOffset .. linkOffset + numLinks - 1
 * (the digest disk's added when the disk has one), their flags ANDed; flags
 * is the links' size mode.  INVAL without a record or for a range outside
 * the chain. */
DiskLibError DiskLib_GetSize(DiskHandle handle, uint32_t linkOffset, uint32_t numLinks,
                             uint32_t flags, DiskLinkSize *size);
DiskLibError DiskLib_GetSizeAll(DiskHandle handle, uint32_t linkOffset, uint32_t numLinks,
                                DiskLinkSize *size);
/* The four counts of DiskLib_GetSizeAll alone. */
DiskLibError DiskLib_GetLinkSpaceUsed(DiskHandle handle, uint32_t linkOffset,
                                      uint32_t numLinks, uint64_t figures[4]);

#ifdef __cplusplus
}
#endif

#endif
