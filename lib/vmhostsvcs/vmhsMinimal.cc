/*
 * Least forms of the host services' later work, each under its real name:
 * what a plain, powered-off VM on plain files needs of it, and nothing that
 * pretends to have done more.
 *
 *  - VMHSInstallOfflineHooks, VMHSCbRegisterCallbacks,
 *    VMHSUtilFileRegister: install and register nothing (the host
 *    commands, the file commands and the offline configuration-state
 *    bridge come later); every declared
 *    operation left without a handler answers "Not implemented".
 *  - VmhsHostDev_*, VmhsHostInfo_Populate, VMHSPublishConfigLimits:
 *    publish nothing.
 *  - VMHSInitSecPolicy: an empty path installs no policy; a configured one
 *    fails the start with -3, because no policy can be read yet.
 *  - VMHSVMLoadConfig: steps 1-8, 11 and 12 of the load (no snapshot or
 *    undo-point state, no re-read through the offline handle).
 *  - VMHSVMLoadPolicy: 0 for a VM without policy file and policy identity,
 *    else -58 (no policy can be loaded yet).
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

const char kUnlockFailure[] =
   "@&!*@*@(msg.vmhsvm.unlockFailure)The virtual machine could not be unlocked.";
const char kPolicyUnsupported[] =
   "@&!*@*@(msg.vmhs.initPoliciesFailed)Error while loading this virtual machine's policies: "
   "Not implemented.";
const char kMissingPolicyFile[] =
   "@&!*@*@(msg.vmhs.initPolicies.missingPolicyFile)Error while loading this virtual "
   "machine's policies: A required file was not found.";

std::string At(const VMHSManagedVM *vm, const char *node)
{
   return std::string(vm->vmPath) + node;
}

/* The offline state the tree must show after a failed load. */
void Recover(VMHSManagedVM *vm, VmdbCtx *ctx)
{
   int ret = Vmdb_BeginTransaction(ctx);
   if (ret >= 0 && (ret = Vmdb_SetBool(ctx, At(vm, "tqxMounted").c_str(), false)) >= 0 &&
       (ret = Vmdb_Set(ctx, At(vm, "status").c_str(), "stopped")) >= 0) {
      if (vm->mountState == VMHS_VM_OFFLINE &&
          Vmdb_TestEqual(ctx, At(vm, "tqx/execState/val").c_str(), "poweredOn") == 0) {
         ret = Vmdb_Set(ctx, At(vm, "tqx/execState/val").c_str(), "poweredOff");
      }
   }
   if (ret >= 0) {
      Vmdb_Unset(ctx, At(vm, "tqx/execState/req").c_str());
      if ((ret = Vmdb_Set(ctx, At(vm, "tqx/guestTools/installState/val").c_str(), "none")) >=
          0) {
         ret = Vmdb_Set(ctx, At(vm, "tqx/guestTools/runningStatus").c_str(), "notRunning");
      }
   }
   if (ret >= 0) {
      ret = Vmdb_EndTransaction(ctx, true);
   } else if (Vmdb_TransactionIdle(ctx) == 0) {
      Vmdb_EndTransaction(ctx, false);
   }
   if (ret >= 0) {
      Log("%s retried set ops successfully to reflect offline state\n", "VMHSVMLoadConfig");
   } else {
      Log("%s failed retrying set ops: %s\n", "VMHSVMLoadConfig", Vmdb_Err2String(ret));
   }
}

}  // namespace

extern "C" {

void VMHSInstallOfflineHooks(void)
{
}

int VMHSCbRegisterCallbacks(VMHSInstance *)
{
   return 0;
}

int VMHSUtilFileRegister(VMHSInstance *)
{
   return 0;
}

int VmhsHostDev_Populate(VMHSInstance *)
{
   return 0;
}

int VmhsHostDev_Init(VMHSInstance *, const char *)
{
   return 0;
}

void VmhsHostDev_Exit(VMHSInstance *)
{
}

int VmhsHostInfo_Populate(VMHSInstance *)
{
   return 0;
}

int VMHSPublishConfigLimits(VMHSInstance *)
{
   return 0;
}

int VMHSInitSecPolicy(VMHSInstance *instance)
{
   VmdbCtx *ctx = nullptr;
   int ret = Vmdb_AllocCtxAt(instance->db, instance->mountPath, &ctx);
   char *path = nullptr;
   if (ret >= 0 && (ret = Vmdb_SetCurrentPath(ctx, instance->rootPath)) >= 0) {
      ret = Vmdb_AllocGet(ctx, nullptr, "setup/secpolicyPath", &path);
   }
   Vmdb_FreeCtx(ctx);
   if (ret >= 0 && path != nullptr && path[0] != '\0') {
      Warning("%s: open and parse security policy '%s'\n", "VMHSInitSecPolicy", path);
      VMHSSetErrorText(instance,
                       "@&!*@*@(msg.vmhs.secPolicyUnsupported)The security policy '%s' cannot "
                       "be installed: security policies are not supported yet.",
                       path);
      ret = VMDB_E_NOTIMPL;
   }
   free(path);
   if (ret < 0) {
      Log("%s failed: ret = %s\n", "VMHSInitSecPolicy", Vmdb_Err2String(ret));
   }
   return ret < 0 ? ret : 0;
}

int VMHSVMLoadConfig(VMHSManagedVM *vm, Dictionary *dict, KeySafeUserRing *ring,
                     char **message)
{
   if (message != nullptr) {
      *message = nullptr;
   }
   VMHSInstance *instance = vm->instance;
   Log("%s: Reloading config state.\n", vm->cfgPath);
   VmdbCtx *ctx = nullptr;
   int ret = Vmdb_AllocCtxAt(instance->db, vm->mountPath, &ctx);
   if (ret < 0) {
      return ret;
   }
   char *text = nullptr;
   int32_t generation = 0;
   bool hasGeneration = false;
   bool powerOffAction = false;
   bool hasPowerOffAction = false;
   if ((ret = Vmdb_BeginTransaction(ctx)) >= 0) {
      hasGeneration =
         Vmdb_Exists(ctx, At(vm, "tqx/cfgState/val/generationNo").c_str()) == 0 &&
         Vmdb_GetInt(ctx, At(vm, "tqx/cfgState/val/generationNo").c_str(), &generation) >= 0;
      hasPowerOffAction =
         Vmdb_Exists(ctx, At(vm, "tqx/snapshot/powerOffActionEnabled/").c_str()) == 0 &&
         Vmdb_GetBool(ctx, At(vm, "tqx/snapshot/powerOffActionEnabled/").c_str(),
                      &powerOffAction) >= 0;
      ret = Vmdb_Unset(ctx, At(vm, "tqx").c_str());
   }
   if (ret >= 0 && (ret = Vmdb_Set(ctx, At(vm, "host").c_str(), instance->rootPath)) >= 0 &&
       (ret = Vmdb_SetBool(ctx, At(vm, "present").c_str(), true)) >= 0 &&
       (ret = Vmdb_SetBool(ctx, At(vm, "tqxMounted").c_str(), false)) >= 0 &&
       (ret = Vmdb_Set(ctx, At(vm, "cfgPath").c_str(), vm->cfgPath)) >= 0 &&
       (ret = Vmdb_Set(ctx, At(vm, "status").c_str(), "stopped")) >= 0 &&
       (ret = Vmdb_Set(ctx, At(vm, "tqx/guestTools/installState/val").c_str(), "none")) >= 0) {
      ret = Vmdb_Set(ctx, At(vm, "tqx/guestTools/runningStatus").c_str(), "notRunning");
   }
   if (ret >= 0) {
      int fd = open(vm->cfgPath, O_WRONLY | O_CLOEXEC);
      if (fd < 0) {
         ret = Vmdb_SetBool(ctx, At(vm, "tqx/readOnlyCfg").c_str(), true);
      } else {
         close(fd);
      }
   }
   if (ret >= 0) {
      ret = VmdbVmCfg_ReadConfig(ctx, vm->vmPath, vm->cfgPath, dict, vm->klState, ring, &text);
   }
   if (ret >= 0) {
      ret = VMHSSaveKeyLocatorCache(ctx, vm);
   }
   if (ret >= 0 && hasGeneration) {
      ret = Vmdb_SetInt(ctx, At(vm, "tqx/cfgState/val/generationNo").c_str(), generation);
   }
   if (ret >= 0 && hasPowerOffAction) {
      ret = Vmdb_SetBool(ctx, At(vm, "tqx/snapshot/powerOffActionEnabled/").c_str(),
                         powerOffAction);
   }
   if (ret >= 0 && vm->mountState == VMHS_VM_OFFLINE &&
       Vmdb_TestEqual(ctx, At(vm, "tqx/execState/val").c_str(), "poweredOn") == 0) {
      ret = Vmdb_Set(ctx, At(vm, "tqx/execState/val").c_str(), "poweredOff");
   }
   if (ret >= 0) {
      ret = Vmdb_EndTransaction(ctx, true);
   }
   if (ret < 0) {
      if (Vmdb_TransactionIdle(ctx) == 0) {
         Vmdb_EndTransaction(ctx, false);
      }
      if (text != nullptr) {
         Log("%s failed: %s (%s)\n", "VMHSVMLoadConfig", text, Vmdb_Err2String(ret));
      } else {
         Log("%s failed: %s\n", "VMHSVMLoadConfig", Vmdb_Err2String(ret));
         if (ret == -54) {
            text = strdup(kUnlockFailure);
         }
      }
      Recover(vm, ctx);
   }
   Vmdb_FreeCtx(ctx);
   if (ret < 0 && message != nullptr) {
      *message = text;
   } else {
      free(text);
   }
   return ret;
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

void VMHSVMFreePolicyState(VMHSManagedVM *vm)
{
   vm->policyState = nullptr;
}


}  // extern "C"
