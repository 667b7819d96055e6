/*
 * The steps of the option groups whose mapping is not built yet: each maps
 * nothing and answers 0, so that the frames run every step in its final
 * order and a group's mapping only replaces its step here.
 */
#include "vmdbvmcfg/vmdbvmcfgInt.h"

extern "C" {




/* The host settings image comes with the host settings mapping. */
int VmdbVmCfgReadHostSettings(VmdbCtx *, ConfigOps *) { return 0; }
int VmdbVmCfgWriteHostSettings(VmdbCtx *, ConfigOps *, bool *) { return 0; }

}  // extern "C"
