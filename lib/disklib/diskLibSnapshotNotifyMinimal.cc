/*
 * No filter library yet: nothing is told, and the caller hears so.
 */
#include "disklib/diskLibSnapshotNotifyMinimal.h"

// Refuses both snapshot notifications: a null handle gives DISKLIBERR_INVAL and any other handle
// DISKLIBERR_NOTSUPPORTED. The handle is only compared with null and neither callback is ever
// called, so a caller must act on the returned error and not wait for a completion.
extern "C" DiskLibError DiskLib_NotifySnapshotPrepare(DiskHandle handle,
                                                      DiskLibNotifyCompletionFn completion,
                                                      void *completionData,
                                                      DiskLibNotifyProgressFn progress,
                                                      void *progressData)
{
   (void)completion;
   (void)completionData;
   (void)progress;
   (void)progressData;
   if (handle == nullptr) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

extern "C" DiskLibError DiskLib_NotifySnapshotFailure(DiskHandle handle)
{
   if (handle == nullptr) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}
