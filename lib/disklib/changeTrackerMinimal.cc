/*
 * Minimal change tracking: no tracker is built yet.  A disk that names a
 * tracking file opens untracked only when nothing can change it (no I/O or
 * read-only); a writable open of it is refused, since writes would go
 * unrecorded.
 */
#include "disklib/diskLibChangeTracker.h"
#include "disklib/diskLibInt.h"

extern "C" {

DiskLibError DiskLibChangeTrackerResume(const char *path, uint32_t openFlags,
                                        const ChainInfo *info, void **tracker)
{
   *tracker = nullptr;
   bool tracked = info != nullptr && info->numLinks > 0 &&
                  info->links[0]->changeTrackPath != nullptr &&
                  info->links[0]->changeTrackPath[0] != '\0';
   if (!tracked || (openFlags & (DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY))) {
      return DISKLIBERR_SUCCESS;
   }
   DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: change tracking of '%s' cannot be resumed.\n",
                  "DiskLibChangeTrackerResume", path);
   return DISKLIBERR_CHANGETRACK;
}

}  // extern "C"
