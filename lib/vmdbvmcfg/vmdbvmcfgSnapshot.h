/*
 * Where the mapping reads a snapshot's configuration and disks from: the
 * snapshot library, unless a caller (a test, a tool reading snapshots from
 * elsewhere) puts its own source in place.  One source per process.
 */
#ifndef VMDBVMCFG_VMDBVMCFGSNAPSHOT_H
#define VMDBVMCFG_VMDBVMCFGSNAPSHOT_H

#include "snapshot/snapshot.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VmdbVmCfgSnapshotSource {
   SnapshotError (*getConfigData)(const char *cfgPath, KeyLocatorState *klState,
                                  KeySafeUserRing *ring, int32_t uid, char **text);
   SnapshotError (*getDiskInfo)(const char *cfgPath, KeyLocatorState *klState,
                                KeySafeUserRing *ring, int32_t uid, bool includeIndependent,
                                SnapshotStringList **deviceNames,
                                SnapshotStringList **fileNames, int32_t *count);
   void (*freeString)(SnapshotStringList *list);
} VmdbVmCfgSnapshotSource;

/* NULL puts the snapshot library back. */
void VmdbVmCfg_SetSnapshotSource(const VmdbVmCfgSnapshotSource *source);

#ifdef __cplusplus
}
#endif

#endif
