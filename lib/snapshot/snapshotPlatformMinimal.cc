/*
 * The platform hint as far as plain files need it: storage without batch
 * state has nothing to be told, so a valid path is all that is checked.
 */
#include "snapshot/snapshot.h"

#include "file/file.h"

extern "C" {

SnapshotError SnapshotPlatformHint(const char *cfgPath, bool begin, uint32_t hint)
{
   (void)begin;
   (void)hint;
   if (cfgPath == nullptr || !File_IsFullPath(cfgPath)) {
      return SnapshotError{SNAPSHOT_INVAL, 0};
   }
   return SnapshotError{SNAPSHOT_SUCCESS, 0};
}

}  // extern "C"
