// A minimal stand-in for the "createVM" command: see vmhsCreateVMMinimal.h.
#include "vmhostsvcs/vmhsCreateVMMinimal.h"

#include "log/log.h"

extern "C" int VMHSCreateVMWithDisks(VmdbCtx *, const char *prefix, VMHSCreateProgressFn,
                                     void *)
{
   Log("%s: creating a VM (%s) is not built\n", "VMHSCreateVMWithDisks",
       prefix != nullptr ? prefix : "");
   return -3;
}
