/*
 * The snapshot query the configuration mapping needs, until state files
 * can be read: a configuration on plain files has no snapshot text to
 * read, so it answers NOTFOUND with nothing handed out.
 */

#include "snapshot/snapshot.h"

extern "C" {

SnapshotError Snapshot_GetConfigData(const char *, KeyLocatorState *, KeySafeUserRing *,
                                     int32_t, char **text)
{
   if (text != nullptr) {
      *text = nullptr;
   }
   return SnapshotError{SNAPSHOT_NOTFOUND, 0};
}

}  // extern "C"
