/*
 * Powering off a suspended VM or a snapshot's memory state, as far as this
 * library can yet: it cannot rewrite the snapshot tree or remove a saved
 * state safely, so it refuses and leaves every file as it was.
 */
#include "snapshot/snapshot.h"

extern "C" SnapshotError SnapshotPowerOffAction(const char *cfgPath, KeyLocatorState *klState,
                                                KeySafeUserRing *ring, int32_t uid)
{
   (void)klState;
   (void)ring;
   (void)uid;
   if (cfgPath == nullptr) {
      return SnapshotError{SNAPSHOT_INVAL, 0};
   }
   return SnapshotError{SNAPSHOT_NOTSUPPORTED, 0};
}
