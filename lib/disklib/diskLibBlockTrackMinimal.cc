/*
 * Nothing is tracked: every disk answers "not tracking".
 */
#include "disklib/diskLibBlockTrackMinimal.h"

extern "C" bool DiskLib_BlockTrackIsActive(DiskHandle handle)
{
   (void)handle;
   return false;
}

// The handle is looked at for null and nothing else: null answers INVAL, a disk gets CHANGETRACK
// with sub-code 2, so a caller can tell a bad argument from a disk without tracking.
extern "C" DiskLibError DiskLib_BlockTrackReset(DiskHandle handle)
{
   if (handle == nullptr) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   return DiskLib_MakeError(DISKLIBERR_CHANGETRACK, DISKLIB_CHANGETRACK_NOTRACKING);
}

extern "C" DiskLibError DiskLib_BlockTrackAdvanceEpoch(DiskHandle handle, uint32_t count)
{
   (void)count;
   if (handle == nullptr) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   return DiskLib_MakeError(DISKLIBERR_CHANGETRACK, DISKLIB_CHANGETRACK_NOTRACKING);
}
