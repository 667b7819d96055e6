/*
 * Deleting a whole VM, as far as this library can yet: it cannot walk a
 * VM's snapshot tree and disk chains to remove them safely, so it refuses
 * and leaves every file as it was.
 */
#include <stdlib.h>

#include "snapshot/snapshotDeleteVM.h"

extern "C" {

SnapshotError Snapshot_DeleteVM(const char *cfgPath, KeyLocatorState *, KeySafeUserRing *,
                                uint32_t, const SnapshotDiskList *)
{
   if (cfgPath == nullptr) {
      return SnapshotError{SNAPSHOT_INVAL, 0};
   }
   return SnapshotError{SNAPSHOT_NOTSUPPORTED, 0};
}

SnapshotError Snapshot_DeleteVMEx(const char *cfgPath, bool, KeyLocatorState *,
                                  KeySafeUserRing *, char **parentPath)
{
   if (parentPath != nullptr) {
      *parentPath = nullptr;
   }
   if (cfgPath == nullptr) {
      return SnapshotError{SNAPSHOT_INVAL, 0};
   }
   return SnapshotError{SNAPSHOT_NOTSUPPORTED, 0};
}

void Snapshot_FreeDiskList(SnapshotDiskList *list)
{
   if (list == nullptr) {
      return;
   }
   for (uint32_t i = 0; i < list->count; i++) {
      free(list->disks[i]);
   }
   free(list->disks);
   free(list);
}

}  // extern "C"
