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
 *  - VMHSVMLoadPolicy: 0 for a VM without policy file and policy identity,
 *    else -58 (no policy can be loaded yet).
 *  - VMHSVMSavePolicy: 0 for a request that neither asks for policies nor
 *    meets a policy file (nothing to save), else -3: no policy file can be
 *    written yet.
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

namespace {

const char kPolicyUnsupported[] =
   "@&!*@*@(msg.vmhs.initPoliciesFailed)Error while loading this virtual machine's policies: "
   "Not implemented.";
const char kMissingPolicyFile[] =
   "@&!*@*@(msg.vmhs.initPolicies.missingPolicyFile)Error while loading this virtual "
   "machine's policies: A required file was not found.";

}  // namespace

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

int VMHSVMLoadPolicy(VMHSManagedVM *vm, bool, char **message)
{
   if (message != nullptr) {
      *message = nullptr;
   }
   char *policy = Util_SiblingPath(vm->cfgPath, nullptr, "tqpl");
   bool hasFile = policy != nullptr && File_Exists(policy);
   free(policy);
   char *identity = nullptr;
   if (!hasFile && vm->offline != nullptr) {
      ZestroOfflineLock(vm->offline);
      ConfigOps *ops = ZestroOfflineGetConfigOps(vm->offline);
      identity = ops->GetString(ops, nullptr, "policy.vm.zuvavi");
      ZestroOfflineUnlock(vm->offline);
   }
   bool hasIdentity = identity != nullptr && identity[0] != '\0';
   free(identity);
   if (!hasFile && !hasIdentity) {
      return 0;
   }
   const char *text = hasFile ? kPolicyUnsupported : kMissingPolicyFile;
   Log("%s: Failed to load VM policies: %s (%d)\n", "VMHSVMLoadPolicy", text, -58);
   if (message != nullptr) {
      *message = strdup(text);
   }
   return -58;
}

int VMHSVMSavePolicy(VmdbCtx *ctx, const char *basePath, const char *, VMHSManagedVM *vm,
                     const char *cfgPath)
{
   std::string present = std::string(basePath) + "in/policyState/present/";
   bool wanted = false;
   if (Vmdb_Exists(ctx, present.c_str()) == 0) {
      if (Vmdb_GetBool(ctx, present.c_str(), &wanted) < 0) {
         wanted = true;   // unreadable: never pretend nothing was asked
      }
   } else {
      char *policy = Util_SiblingPath(cfgPath, nullptr, "tqpl");
      wanted = policy != nullptr && File_Exists(policy);
      free(policy);
   }
   if (!wanted && vm->policyState == nullptr) {
      return 0;
   }
   Log("%s failed: %s (%d)\n", "VMHSVMSavePolicy", "Not implemented", VMDB_E_NOTIMPL);
   return VMDB_E_NOTIMPL;
}

void VMHSVMFreePolicyState(VMHSManagedVM *vm)
{
   vm->policyState = nullptr;
}


}  // extern "C"
