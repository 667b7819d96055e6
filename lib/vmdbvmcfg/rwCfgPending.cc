/*
 * The steps of the device classes and option groups whose mapping is not
 * built yet: each maps nothing and answers 0, so that the frames run every
 * step in its final order and a class's mapping only replaces its step here.
 */
#include "vmdbvmcfg/vmdbvmcfgInt.h"

extern "C" {

#define DEF_SEEN(name) int name(VmdbCtx *, ConfigOps *, RbTreeStr *) { return 0; }
#define DEF_HW(name) int name(VmdbCtx *, ConfigOps *, RbTreeStr *, int32_t) { return 0; }
#define DEF_PLAIN(name) int name(VmdbCtx *, ConfigOps *) { return 0; }
#define DEF_INDEXW(name) \
   int name(VmdbCtx *, ConfigOps *, VmdbVmCfgDeviceIndex *, bool *) { return 0; }
#define DEF_VERSIONW(name) int name(VmdbCtx *, ConfigOps *, int32_t, bool *) { return 0; }
#define DEF_PLAINW(name) int name(VmdbCtx *, ConfigOps *, bool *) { return 0; }
#define DEF_FRAME(name) \
   int name(VmdbCtx *, ConfigOps *, int32_t, int32_t, RbTreeStr *) { return 0; }

VMDBVMCFG_SEEN_READERS(DEF_SEEN)
VMDBVMCFG_HW_READERS(DEF_HW)
VMDBVMCFG_PLAIN_READERS(DEF_PLAIN)
VMDBVMCFG_INDEX_WRITERS(DEF_INDEXW)
VMDBVMCFG_VERSION_WRITERS(DEF_VERSIONW)
VMDBVMCFG_PLAIN_WRITERS(DEF_PLAINW)
VMDBVMCFG_FRAME_READERS(DEF_FRAME)

int VmdbVmCfgReadMisc(VmdbCtx *, const char *, ConfigOps *) { return 0; }
int VmdbVmCfgReadOpt(VmdbCtx *, ConfigOps *, int32_t) { return 0; }
int VmdbVmCfgWriteUsbCtlr(VmdbCtx *, ConfigOps *, VmdbVmCfgDeviceIndex *, bool *, int32_t)
{
   return 0;
}
int VmdbVmCfgRWGuestIsolation(VmdbCtx *, ConfigOps *, bool, bool *) { return 0; }
int VmdbVmCfgWriteCpuId(VmdbCtx *, ConfigOps *, bool *) { return 0; }

/* The host settings image comes with the host settings mapping. */
int VmdbVmCfgReadHostSettings(VmdbCtx *, ConfigOps *) { return 0; }
int VmdbVmCfgWriteHostSettings(VmdbCtx *, ConfigOps *, bool *) { return 0; }

}  // extern "C"
