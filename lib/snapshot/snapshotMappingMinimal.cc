/*
 * The snapshot queries the configuration mapping needs, until snapshot
 * databases and state files can be read: a configuration on plain files
 * has no snapshot to read, so both queries answer NOTFOUND with nothing
 * handed out.  The string-list release is the real one.
 */
#include <stdlib.h>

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

SnapshotError Snapshot_GetDiskInfo(const char *, KeyLocatorState *, KeySafeUserRing *, int32_t,
                                   bool, SnapshotStringList **deviceNames,
                                   SnapshotStringList **fileNames, int32_t *count)
{
   if (deviceNames != nullptr) {
      *deviceNames = nullptr;
   }
   if (fileNames != nullptr) {
      *fileNames = nullptr;
   }
   if (count != nullptr) {
      *count = 0;
   }
   return SnapshotError{SNAPSHOT_NOTFOUND, 0};
}

void Snapshot_FreeString(SnapshotStringList *list)
{
   while (list != nullptr) {
      SnapshotStringList *next = list->next;
      free(list->str);
      free(list);
      list = next;
   }
}

}  // extern "C"
