/*
 * A child made by the storage itself: a native snapshot of the parent's
 * object, finished by the library.
 */
#ifndef DISKLIB_CREATE_DISKLIBCREATENATIVE_H
#define DISKLIB_CREATE_DISKLIBCREATENATIVE_H

#include "disklib/diskLib.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/tracking/diskLibSnapshotNotify.h"
#include "objlib/objlib.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A native child (create flag 0x2) of parent into param->fileName.  The
 * create road has the parent's chain snapshot natively and finishes the
 * child; what it made is taken away again when a later step fails.  The
 * prepare road only has the storage prepare that snapshot (plain files
 * and Kovas objects cannot): an ASYNC answer means the completion is
 * called later with (completionData, 0, result); any other answer is the
 * result itself and the completion is not called.
 */
DiskLibError DiskLibPrepareOrCreateChildNativeSnap(DiskHandle parent, DiskLibCreateParam *param,
                                                   DiskLibNotifyCompletionFn completion,
                                                   void *completionData,
                                                   DiskLibProgressFunc progress,
                                                   void *progressData, bool prepareOnly);
/* Its create road. */
DiskLibError DiskLibCreateChildNativeSnap(DiskHandle parent, DiskLibCreateParam *param,
                                          DiskLibProgressFunc progress, void *progressData);

/* The prepare road for a caller that waits for the storage: always ASYNC;
 * the completion (required: INVAL without one) runs once with the result,
 * NOTSUPPORTED for a child that is not native. */
DiskLibError DiskLib_PrepareChild(DiskHandle parent, struct DiskLibCreateParam *param,
                                  DiskLibNotifyCompletionFn completion, void *completionData,
                                  DiskLibNotifyProgressFn progress, void *progressData);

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
