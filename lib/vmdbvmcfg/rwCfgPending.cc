/*
 * The steps of the option groups whose mapping is not built yet: each maps
 * nothing and answers 0, so that the frames run every step in its final
 * order and a group's mapping only replaces its step here.
 */
#include "vmdbvmcfg/vmdbvmcfgInt.h"

extern "C" {

#define DEF_PLAIN(name) int name(VmdbCtx *, ConfigOps *) { return 0; }
#define DEF_VERSIONW(name) int name(VmdbCtx *, ConfigOps *, int32_t, bool *) { return 0; }
#define DEF_PLAINW(name) int name(VmdbCtx *, ConfigOps *, bool *) { return 0; }
#define DEF_FRAME(name) \
   int name(VmdbCtx *, ConfigOps *, int32_t, int32_t, RbTreeStr *) { return 0; }

DEF_PLAIN(VmdbVmCfgReadRollingTiers)
DEF_PLAIN(VmdbVmCfgReadPriority)
DEF_PLAIN(VmdbVmCfgReadVNC)
DEF_PLAIN(VmdbVmCfgReadReadme)
DEF_PLAIN(VmdbVmCfgReadSharedFolders)
DEF_PLAIN(VmdbVmCfgReadCpuId)
DEF_VERSIONW(VmdbVmCfgWriteUndopoint)
DEF_VERSIONW(VmdbVmCfgWriteOpt)
DEF_PLAINW(VmdbVmCfgWriteMisc)
DEF_PLAINW(VmdbVmCfgWriteRollingTiers)
DEF_PLAINW(VmdbVmCfgWritePriority)
DEF_PLAINW(VmdbVmCfgWriteSharedFolders)
DEF_PLAINW(VmdbVmCfgWriteApplianceView)
DEF_PLAINW(VmdbVmCfgWriteSharefsUsability)
DEF_PLAINW(VmdbVmCfgWritePanemo)
DEF_PLAINW(VmdbVmCfgWriteNotificationArea)
DEF_PLAINW(VmdbVmCfgWriteToolScripts)
DEF_PLAINW(VmdbVmCfgWriteToolPolicies)
DEF_PLAINW(VmdbVmCfgWriteToolsPendingDeployPkg)
DEF_PLAINW(VmdbVmCfgWritePowerType)
DEF_FRAME(VmdbVmCfgReadUndopoint)
DEF_FRAME(VmdbVmCfgReadApplianceView)
DEF_FRAME(VmdbVmCfgReadSharefsUsability)
DEF_FRAME(VmdbVmCfgReadPanemo)
DEF_FRAME(VmdbVmCfgReadNotificationArea)
DEF_FRAME(VmdbVmCfgReadToolScripts)
DEF_FRAME(VmdbVmCfgReadToolPolicies)
DEF_FRAME(VmdbVmCfgReadToolsPendingDeployPkg)
DEF_FRAME(VmdbVmCfgReadPowerType)

int VmdbVmCfgReadMisc(VmdbCtx *, const char *, ConfigOps *) { return 0; }
int VmdbVmCfgReadOpt(VmdbCtx *, ConfigOps *, int32_t) { return 0; }
int VmdbVmCfgRWGuestIsolation(VmdbCtx *, ConfigOps *, bool, bool *) { return 0; }
int VmdbVmCfgWriteCpuId(VmdbCtx *, ConfigOps *, bool *) { return 0; }

/* The host settings image comes with the host settings mapping. */
int VmdbVmCfgReadHostSettings(VmdbCtx *, ConfigOps *) { return 0; }
int VmdbVmCfgWriteHostSettings(VmdbCtx *, ConfigOps *, bool *) { return 0; }

}  // extern "C"
