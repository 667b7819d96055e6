/*
 * Growing a disk: a monolithic sparse disk is cloned into a bigger
 * temporary disk that then takes its place; flat, split and DUNFS disks get
 * new or longer extents through the chain.  Every disk-database key of the
 * disk survives the grow; only the geometry is rewritten for the new
 * capacity.
 *
 * The monolithic replacement never deletes the disk first: the temporary's
 * embedded extent line is rewritten to the disk's own base name and synced,
 * then rename(2) puts it over the disk, so that at every instant the disk's
 * path opens with the old capacity or the new one.  A temporary left by an
 * earlier, interrupted grow is removed only once the disk itself opened.
 */
#ifndef DISKLIB_DISKLIBGROW_H
#define DISKLIB_DISKLIBGROW_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KeySafeUserRing;

DiskLibError DiskLib_Grow(const char *path, struct KeySafeUserRing *keyRing,
                          uint64_t newCapacity, bool recomputeGeometry,
                          DiskLibProgressFunc progress, void *progressData);
/* *newHandle: the handle that replaced the caller's (monolithic sparse), or
 * NULL; *handleClosed: the caller's handle is gone. */
DiskLibError DiskLib_GrowWithHandle(DiskHandle handle, struct KeySafeUserRing *keyRing,
                                    uint64_t newCapacity, bool recomputeGeometry,
                                    DiskLibProgressFunc progress, void *progressData,
                                    DiskHandle *newHandle, bool *handleClosed);
/* Only DUNFS-native disks pre-grow: INVAL for every other kind. */
DiskLibError DiskLib_PreGrow(DiskHandle handle, uint64_t newCapacity,
                             DiskLibProgressFunc progress, void *progressData);
DiskLibError DiskLibGrowWithHandleInt(DiskHandle handle, struct KeySafeUserRing *keyRing,
                                      uint64_t newCapacity, bool recomputeGeometry,
                                      DiskLibProgressFunc progress, void *progressData,
                                      DiskHandle *newHandle, bool *handleClosed);
DiskLibError DiskLibGrowInt(DiskHandle handle, struct KeySafeUserRing *keyRing,
                            uint64_t newCapacity, bool recomputeGeometry, bool preGrow,
                            DiskLibProgressFunc progress, void *progressData,
                            DiskHandle *newHandle, bool *handleClosed);

/* Tests: called at named points of the monolithic replacement ("cloned",
 * "relabelled", "replaced"); NULL removes it. */
void DiskLibGrowTestSetPointHook(void (*hook)(const char *point));

#ifdef __cplusplus
}
#endif

#endif
