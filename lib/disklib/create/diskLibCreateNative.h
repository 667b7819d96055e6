/*
 * A child made by the storage itself: a native snapshot of the parent's
 * object, finished by the library.
 */
#ifndef DISKLIB_CREATE_DISKLIBCREATENATIVE_H
#define DISKLIB_CREATE_DISKLIBCREATENATIVE_H

#include "disklib/diskLib.h"
#include "disklib/diskLibCreateParam.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The create road of a native child (create flag 0x2): the parent's chain
 * snapshots natively into param->fileName.  What the road made is taken
 * away again when a later step fails. */
DiskLibError DiskLibCreateChildNativeSnap(DiskHandle parent, DiskLibCreateParam *param,
                                          DiskLibProgressFunc progress, void *progressData);

#ifdef __cplusplus
}
#endif
#endif
