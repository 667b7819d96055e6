/*
 * A child made by the storage itself: a native snapshot of the parent's
 * object, finished by the library.
 */
#ifndef DISKLIB_CREATE_DISKLIBCREATENATIVE_H
#define DISKLIB_CREATE_DISKLIBCREATENATIVE_H

#include "disklib/diskLib.h"
#include "disklib/diskLibCreateParam.h"
#include "objlib/objlib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The create road of a native child (create flag 0x2): the parent's chain
 * snapshots natively into param->fileName.  What the road made is taken
 * away again when a later step fails. */
DiskLibError DiskLibCreateChildNativeSnap(DiskHandle parent, DiskLibCreateParam *param,
                                          DiskLibProgressFunc progress, void *progressData);

/*
 * A Kovas digest disk follows its data disk in whether it keeps the
 * running point's object ("nativeRpUriConst"): when the two differ (and the
 * object-store conversion is on) the digest's native capability is set to
 * the data disk's.  digestName and digestExtent name the digest disk and
 * its extent for the messages.
 */
DiskLibError DiskLibDigestAdjustNativeCapability(const ObjLibExtParams *dataObj,
                                                 const char *digestName,
                                                 const char *digestExtent,
                                                 ObjLibExtParams *digestObj);

#ifdef __cplusplus
}
#endif
#endif
