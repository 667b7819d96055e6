/*
 * The per-class steps of the whole-configuration read and write that the
 * storage mapping does not cover.  Until the mapping of every other device
 * class and option group is built they are named steps that map nothing
 * and answer 0 (rwCfgPending.cc), so the frame already runs in its final
 * order.
 */
#ifndef VMDBVMCFG_VMDBVMCFGINT_H
#define VMDBVMCFG_VMDBVMCFGINT_H

#include "vmdbvmcfg/vmdbvmcfg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Steps with a signature of their own. */
#define VMDBVMCFG_SEEN_READERS(X) \
   X(VmdbVmCfgReadFloppy) X(VmdbVmCfgReadSVGA) X(VmdbVmCfgReadSerial) \
   X(VmdbVmCfgReadParallel) X(VmdbVmCfgReadPciBridge) X(VmdbVmCfgReadPciPassthru)
#define VMDBVMCFG_HW_READERS(X) X(VmdbVmCfgReadUsbCtlr) X(VmdbVmCfgReadAudio)
#define VMDBVMCFG_PLAIN_READERS(X) \
   X(VmdbVmCfgReadRollingTiers) X(VmdbVmCfgReadPriority) X(VmdbVmCfgReadVNC) \
   X(VmdbVmCfgReadReadme) X(VmdbVmCfgReadSharedFolders) X(VmdbVmCfgReadCpuId)
#define VMDBVMCFG_INDEX_WRITERS(X) \
   X(VmdbVmCfgWriteVcpu) X(VmdbVmCfgWriteVmi) X(VmdbVmCfgWriteMemory) \
   X(VmdbVmCfgWriteFloppy) X(VmdbVmCfgWriteNic) X(VmdbVmCfgWriteXhciCtlr) \
   X(VmdbVmCfgWriteAudio) X(VmdbVmCfgWriteSVGA) X(VmdbVmCfgWriteSerial) \
   X(VmdbVmCfgWriteParallel) X(VmdbVmCfgWritePciBridge) X(VmdbVmCfgWritePciPassthru) \
   X(VmdbVmCfgWriteKESTIL)
#define VMDBVMCFG_VERSION_WRITERS(X) X(VmdbVmCfgWriteUndopoint) X(VmdbVmCfgWriteOpt)
#define VMDBVMCFG_PLAIN_WRITERS(X) \
   X(VmdbVmCfgWriteMisc) X(VmdbVmCfgWriteRollingTiers) X(VmdbVmCfgWritePriority) \
   X(VmdbVmCfgWriteSharedFolders) X(VmdbVmCfgWriteApplianceView) \
   X(VmdbVmCfgWriteSharefsUsability) X(VmdbVmCfgWritePanemo) \
   X(VmdbVmCfgWriteNotificationArea) X(VmdbVmCfgWriteToolScripts) \
   X(VmdbVmCfgWriteToolPolicies) X(VmdbVmCfgWriteToolsPendingDeployPkg) \
   X(VmdbVmCfgWritePowerType)
/* Steps the read frame carries out itself. */
#define VMDBVMCFG_FRAME_READERS(X) \
   X(VmdbVmCfgReadVcpu) X(VmdbVmCfgReadVmi) X(VmdbVmCfgReadMemory) X(VmdbVmCfgReadNic) \
   X(VmdbVmCfgReadXhciCtlr) X(VmdbVmCfgReadKESTIL) X(VmdbVmCfgReadUndopoint) \
   X(VmdbVmCfgReadApplianceView) X(VmdbVmCfgReadSharefsUsability) \
   X(VmdbVmCfgReadPanemo) X(VmdbVmCfgReadNotificationArea) X(VmdbVmCfgReadToolScripts) \
   X(VmdbVmCfgReadToolPolicies) X(VmdbVmCfgReadToolsPendingDeployPkg) \
   X(VmdbVmCfgReadPowerType)

#define VMDBVMCFG_DECL_SEEN(name) int name(VmdbCtx *ctx, ConfigOps *ops, RbTreeStr *seen);
#define VMDBVMCFG_DECL_HW(name) \
   int name(VmdbCtx *ctx, ConfigOps *ops, RbTreeStr *seen, int32_t hwVersion);
#define VMDBVMCFG_DECL_PLAIN(name) int name(VmdbCtx *ctx, ConfigOps *ops);
#define VMDBVMCFG_DECL_INDEXW(name) \
   int name(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index, bool *changed);
#define VMDBVMCFG_DECL_VERSIONW(name) \
   int name(VmdbCtx *ctx, ConfigOps *ops, int32_t cfgVersion, bool *changed);
#define VMDBVMCFG_DECL_PLAINW(name) int name(VmdbCtx *ctx, ConfigOps *ops, bool *changed);
#define VMDBVMCFG_DECL_FRAME(name) \
   int name(VmdbCtx *ctx, ConfigOps *ops, int32_t cfgVersion, int32_t hwVersion, \
            RbTreeStr *seen);

VMDBVMCFG_SEEN_READERS(VMDBVMCFG_DECL_SEEN)
VMDBVMCFG_HW_READERS(VMDBVMCFG_DECL_HW)
VMDBVMCFG_PLAIN_READERS(VMDBVMCFG_DECL_PLAIN)
VMDBVMCFG_INDEX_WRITERS(VMDBVMCFG_DECL_INDEXW)
VMDBVMCFG_VERSION_WRITERS(VMDBVMCFG_DECL_VERSIONW)
VMDBVMCFG_PLAIN_WRITERS(VMDBVMCFG_DECL_PLAINW)
VMDBVMCFG_FRAME_READERS(VMDBVMCFG_DECL_FRAME)

int VmdbVmCfgReadMisc(VmdbCtx *ctx, const char *cfgPath, ConfigOps *ops);
int VmdbVmCfgReadOpt(VmdbCtx *ctx, ConfigOps *ops, int32_t cfgVersion);
int VmdbVmCfgWriteUsbCtlr(VmdbCtx *ctx, ConfigOps *ops, VmdbVmCfgDeviceIndex *index,
                          bool *changed, int32_t hwVersion);
int VmdbVmCfgRWGuestIsolation(VmdbCtx *ctx, ConfigOps *ops, bool read, bool *changed);
int VmdbVmCfgWriteCpuId(VmdbCtx *ctx, ConfigOps *ops, bool *changed);
/* The identity group's writer after the guest isolation writer: the
 * vmdebug switch both write is written here only when this group's node
 * differs from the key as it stood before the isolation writer ran. */
bool VmdbVmCfgVmdebugDisabled(ConfigOps *ops);
int VmdbVmCfgWriteMiscSince(VmdbCtx *ctx, ConfigOps *ops, const bool *vmdebugBefore,
                            bool *changed);

/* "%s failed ret = %s\n" with the step's name and the result's text. */
void VmdbVmCfgLogFailure(const char *step, int ret);

#ifdef __cplusplus
}
#endif

#endif
