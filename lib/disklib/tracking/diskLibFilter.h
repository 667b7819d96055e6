/*
 * The I/O filters of an open disk ("iofilters") with their sidecars: the
 * filter-library context of a handle, the combined set-up and tear-down of
 * filters and sidecars, the delayed load of a handle opened with
 * OPEN_NOFILTERS and the notice that links are about to be collapsed.
 *
 * This build carries no I/O filter library.  A handle keeps no filter
 * context; a disk whose top link lists I/O filters is refused for I/O
 * (UNSUPPORTEDFEATURE), since its data would be read or written past
 * filters that are meant to see it.
 */
#ifndef DISKLIB_DISKLIBFILTER_H
#define DISKLIB_DISKLIBFILTER_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/diskLib.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KeySafeUserRing;

/* info may be NULL (then it is read and dropped). */
DiskLibError DiskLibFiltLibInit(DiskHandle handle, DiskLibInfo *info);
DiskLibError DiskLibFiltLibExit(DiskHandle handle);
/* force: load the sidecars also for a handle opened without I/O. */
DiskLibError DiskLibFilterAndSidecarInit(DiskHandle handle, DiskLibInfo *info, bool force);
DiskLibError DiskLibFilterAndSidecarExit(DiskHandle handle);
DiskLibError DiskLibFilterAndSidecarReInit(DiskHandle handle, DiskLibInfo *info, bool force);

/* Loads the filters a handle opened with OPEN_NOFILTERS left out; a
 * second call does nothing. */
DiskLibError DiskLib_ForceLoadFilters(DiskHandle handle, bool multiWriterHandoff);

/* Links offset .. offset + numLinks - 1 are about to be combined into the
 * last of them: their filters' sidecars move to that link. */
typedef bool (*DiskLibSidecarProgressFn)(void *clientData, uint64_t current, uint64_t maximum);
DiskLibError DiskLib_NotifyCollapse(DiskHandle handle, int32_t linkOffset, int32_t numLinks,
                                    struct KeySafeUserRing *keyRing,
                                    DiskLibSidecarProgressFn progress, void *progressData);

/* One of the record's filters is exactly "vmiofSBD". */
bool DiskLibInfoHasSBDFilter(const DiskLibInfo *info);

#ifdef __cplusplus
}
#endif

#endif
