/*
 * Least forms of the host services' later work, each under its real name:
 * what a plain, powered-off VM on plain files needs of it, and nothing that
 * pretends to have done more.
 *
 *  - VMHSCbRegisterCallbacks: registers only "deleteVM", the disk
 *    maintenance commands (vmhsDiskMaint.cc) and "repopulateHostDevs"
 *    (vmhsHostDev.cc) of the host commands; VMHSUtilFileRegister registers nothing (the other host
 *    commands and the file commands come later); every declared operation
 *    left without a handler answers "Not implemented".
 */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "config/configOps.h"
#include "file/file.h"
#include "log/log.h"
#include "misc/util.h"
#include "vmdbvmcfg/vmdbvmcfg.h"
#include "vmhostsvcs/vmhsInt.h"
#include "zestroOffline/zestroOffline.h"

extern "C" {

int VMHSCbRegisterCallbacks(VMHSInstance *instance)
{
   int ret = VMHSCmdReg_SetCurrentPath(instance->hostCmds, instance->rootPath);
   if (ret >= 0) {
      ret = VMHSCmdReg_RegisterWithData(instance->hostCmds, "util/vm/cmd/##/op/deleteVM",
                                        VMHSCbUtilVMDeleteVM, true, instance);
   }
   if (ret >= 0) {
      ret = VMHSUtilDiskMaintRegister(instance);
   }
   if (ret >= 0) {
      ret = VMHSHostDevRegister(instance);
   }
   if (ret >= 0) {
      ret = VMHSUtilVmRegister(instance);
   }
   return ret;
}

int VMHSUtilFileRegister(VMHSInstance *)
{
   return 0;
}

}  // extern "C"
