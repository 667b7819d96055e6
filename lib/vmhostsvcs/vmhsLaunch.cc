/*
 * Starting or attaching the VM process of a managed VM and the end of each
 * attempt.  The online layer starts, feeds and connects the process; what
 * is decided here is what it is started with and where the outcome goes:
 * the pending power request, the command behind it, an upgrade job and the
 * launch waiters each learn it exactly once.
 *
 * The configuration's file lock goes with the offline handle while the VM
 * is offline; the VM process takes it itself, so it is given up before the
 * spawn and taken again once the process has ended (vmhsPower.cc).
 */
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "text/msgList.h"
#include "text/msgfmt.h"
#include "core/panic.h"
#include "productState/productState.h"
#include "msg/msg.h"
#include "vmdbvmcfg/vmdbvmcfg.h"
#include "vmhostsvcs/vmhsInt.h"
#include "zestroOffline/zestroOffline.h"
#include "zestroOnline/zestroOnline.h"

namespace {

const char kCannotStart[] =
   "@&!*@*@(msg.vmhs.vmCannotStart)The virtual machine could not start. Make sure %s is "
   "installed correctly. You must also have rights to run the software and access all "
   "directories the software uses, including directories in which the software is installed, "
   "directories containing the virtual disk and configuration files, and directories for "
   "temporary files.";
const char kCannotConnect[] =
   "@&!*@*@(msg.vmhs.vmCannotConnect)%s cannot connect to the virtual machine. Make sure you "
   "have rights to run the program, access all directories the program uses, and access all "
   "directories for temporary files.";
const char kRLimit[] =
   "@&!*@*@(msg.vmhs.vmRLimit)The virtual machine could not start due to a host resource "
   "limitation.  Check CPU and memory reservations for the host and all virtual machines "
   "running on the host.";

struct LaunchRecord {
   VMHSInstance *instance;
   std::string vmPath;
   VMHSLaunchCompletion callback;
   void *clientData;
};

/* The pass lock first, then the table (the order of vmhs.cc). */
struct TableGuard {
   std::lock_guard<std::recursive_mutex> pass{vmhs::PassLock()};
   VMHSInstance *instance;
   explicit TableGuard(VMHSInstance *i) : instance(i) { MXUser_AcquireRecLock(i->tableLock); }
   ~TableGuard() { MXUser_ReleaseRecLock(instance->tableLock); }
};

VMHSManagedVM *Find(VMHSInstance *instance, const std::string &vmPath)
{
   auto it = instance->vms->find(vmPath);
   return it == instance->vms->end() ? nullptr : it->second;
}

std::string Printf(const char *format, const char *arg)
{
   std::vector<char> buffer(strlen(format) + strlen(arg) + 1);
   snprintf(buffer.data(), buffer.size(), format, arg);
   return buffer.data();
}

/* The message list without the first "msg.zestro.transport.vmdb", whose
 * first argument becomes the code. */
std::string FailureText(const ZestroResult *result, int *code)
{
   MsgList *copy = MsgList_Copy(result->msgList);
   MsgList **link = &copy;
   for (MsgList *m = copy; m != nullptr; link = &m->next, m = m->next) {
      if (m->id != nullptr && strcmp(m->id, "msg.zestro.transport.vmdb") == 0) {
         if (m->numArgs > 0 && m->args != nullptr) {
            const MsgFmtArg &a = m->args[0];
            if (a.type == MSGFMT_ARG_INT32) {
               *code = a.v.signed32;
            } else if (a.type == MSGFMT_ARG_INT64) {
               *code = (int)a.v.signed64;
            } else if (a.type == MSGFMT_ARG_STRING8 && a.v.string8 != nullptr) {
               *code = atoi(a.v.string8);
            }
         }
         *link = m->next;
         m->next = nullptr;
         MsgList_Free(m);
         break;
      }
   }
   char *text = Msg_FormatList(copy);
   std::string out = text != nullptr ? text : "";
   free(text);
   MsgList_Free(copy);
   return out;
}

void StartDone(void *data, const ZestroResult *result);

/* The VM's policy state survives the VM process's replacement of its
 * tree below "/appdata/Norvane/vmhs<VM path>ruz/policyState/val". */
std::string ParkedPolicyPath(const VMHSManagedVM *vm)
{
   return std::string("/appdata/Norvane/vmhs") + vm->vmPath + "ruz/policyState/val";
}

int ParkPolicyState(VMHSManagedVM *vm)
{
   if (vm->policyState == nullptr) {
      return 0;
   }
   VmdbCtx *ctx = nullptr;
   int ret = Vmdb_CloneCtx(vm->vmCtx, 4, &ctx);
   if (ret >= 0 && (ret = Vmdb_BeginTransaction(ctx)) >= 0) {
      std::string from = std::string(vm->vmPath) + "ruz/policyState/val";
      ret = Vmdb_CopyTreeNoXref(ctx, ctx, from.c_str(), ParkedPolicyPath(vm).c_str());
      int end = Vmdb_EndTransaction(ctx, ret >= 0);
      ret = ret < 0 ? ret : end;
   }
   Vmdb_FreeCtx(ctx);
   return ret;
}

/* Starts the VM process with the record's completion (launch steps 4). */
void Start(VMHSInstance *instance, VMHSManagedVM *vm, LaunchRecord *record, bool startPaused,
           bool keepStdio)
{
   std::vector<const char *> args;
   for (const VMHSArgList *list : {instance->extraArgs, vm->extraArgs}) {
      if (list != nullptr) {
         for (const std::string &a : *list) {
            args.push_back(a.c_str());
         }
      }
   }
   args.push_back(nullptr);
   ZestroStartOptions options = {};
   options.paused = startPaused;
   options.keepStdio = keepStdio;
   options.extraArgs = args.data();
   options.secret = instance->secret;
   options.secretLength = instance->secretLength;
   ZestroOffline_GiveUpFileLock(vm->offline);
   /* The process keeps this program's standard streams only when asked
    * to: otherwise it is detached, whatever the host's mode. */
   ZestroOnline_StartAndConnect(vm->online, StartDone, record, nullptr, !keepStdio, true,
                                &options);
}

}  // namespace

extern "C" {

int VMHSLaunchDone(VMHSInstance *instance, const char *vmPath, int result, const char *message)
{
   /* Held throughout, so that no unmanage pass frees the record meanwhile. */
   TableGuard guard(instance);
   VMHSManagedVM *vm = Find(instance, vmPath);
   if (vm == nullptr) {
      return 0;
   }
   if (vm->mountState == VMHS_VM_ONLINE || vm->mountState == VMHS_VM_UNMOUNT) {
      if (vm->mountState == VMHS_VM_UNMOUNT) {
         Log("%s: Launch error: VM state was unmount\n", vm->cfgPath);
      }
      VMHSFireLaunchWaiters(vm, 0, message);
      return 0;
   }
   if (vm->mountState == VMHS_VM_LAUNCH || vm->mountState == VMHS_VM_MOUNT) {
      VMHSSetVMState(vm, VMHS_VM_OFFLINE);
   }
   std::string text = message != nullptr ? message : "";
   if (vm->pendingPowerReq != nullptr) {
      if (result == -46) {
         text = Printf(kCannotStart, ProductState_GetName());
      } else if (result == -45) {
         text = Printf(kCannotConnect, ProductState_GetName());
      } else if (result == -62) {
         text = kRLimit;
      }
      const char *msg = text.empty() ? nullptr : text.c_str();
      VmdbCtx *ctx = nullptr;
      if (Vmdb_CloneCtx(vm->vmCtx, 15, &ctx) < 0) {
         Log("%s: Unable to complete command in separate context.  Hoping for the best.\n",
             vm->cfgPath);
         ctx = nullptr;
      }
      VmdbCtx *use = ctx != nullptr ? ctx : vm->vmCtx;
      VMHSSetReqStatus(use, vm->pendingPowerReq, result, msg);
      char *cmdPath = nullptr;
      std::string param = std::string(vm->pendingPowerReq) + "param/cmdPath";
      if (Vmdb_AllocGet(use, nullptr, param.c_str(), &cmdPath) < 0 || cmdPath == nullptr) {
         free(cmdPath);
         cmdPath = vm->pendingPowerCmd != nullptr ? strdup(vm->pendingPowerCmd) : nullptr;
      }
      if (cmdPath != nullptr && cmdPath[0] != '\0') {
         char leaf[VMDB_PATH_SIZE];
         if (VmdbUtil_GetPathLeaf(cmdPath, leaf) >= 0 && strncmp(leaf, "##", 2) == 0) {
            VMHSSetBusy(use, vm->vmPath, cmdPath, false);
            std::string op = vmhs::OpPathOf(use, cmdPath);
            VMHSSetCmdResult(use, op.c_str(), result, msg);
         }
      }
      free(cmdPath);
      Vmdb_FreeCtx(ctx);
      Vmdb_SetCurrentPath(vm->vmCtx, vm->vmPath);
      free(vm->pendingPowerReq);
      vm->pendingPowerReq = nullptr;
      free(vm->pendingPowerCmd);
      vm->pendingPowerCmd = nullptr;
      free(vm->softOption);
      vm->softOption = nullptr;
   }
   if (vm->pendingUpgradeJob != nullptr) {
      VMHSSetJobStatus(vm->vmCtx, vm->pendingUpgradeJob, -1, message);
      free(vm->pendingUpgradeJob);
      vm->pendingUpgradeJob = nullptr;
   }
   VMHSFireLaunchWaiters(vm, 0, text.empty() ? nullptr : text.c_str());
   return 0;
}

int VMHSGetTQX(VMHSInstance *instance, const char *cfgPath, char **path)
{
   *path = nullptr;
   VmdbCtx *ctx = nullptr;
   int ret = Vmdb_CloneCtx(instance->mainCtx, VMDB_CLONE_PATH, &ctx);
   char vmPath[VMDB_PATH_SIZE];
   if (ret >= 0) {
      ret = VmdbVmCfg_GetVMPath(cfgPath, instance->hostId, vmPath);
   }
   std::string key = "setup/tqxFilePath/release";
   if (ret >= 0) {
      std::string monitor = std::string(vmPath) + "tqx/cfgState/val/opt/monitorType";
      if (Vmdb_TestEqual(ctx, monitor.c_str(), "debug") == 0) {
         key = "setup/tqxFilePath/debug";
      } else if (Vmdb_TestEqual(ctx, monitor.c_str(), "stats") == 0) {
         key = "setup/tqxFilePath/stats";
      }
      ret = Vmdb_SetCurrentPath(ctx, instance->rootPath);
   }
   if (ret >= 0 && (Vmdb_AllocGet(ctx, nullptr, key.c_str(), path) < 0 || *path == nullptr ||
                    (*path)[0] == '\0')) {
      Warning("%s failed: Empty tqxFilePath\n", "VMHSGetTQX");
      free(*path);
      *path = nullptr;
      ret = VMDB_E_FAIL;
   }
   Vmdb_FreeCtx(ctx);
   return ret < 0 ? ret : 0;
}

int VMHS_LaunchVMCb(VMHSInstance *instance, const char *vmPath, const char *cfgPath,
                    bool launch, void *, bool startPaused, bool keepStdio)
{
   int ret = 0;
   std::string failure;
   VMHSManagedVM *vm = nullptr;
   {
      TableGuard guard(instance);
      vm = Find(instance, vmPath);
   }
   bool minimal = (instance->flags & VMHS_HOST_FLAG_MINIMAL) != 0;
   if (vm == nullptr) {
      ret = VMDB_E_NOTFOUND;
   } else if (vm->mountState != VMHS_VM_OFFLINE) {
      ret = VMDB_E_BADSTATE;
   } else if ((ret = ParkPolicyState(vm)) < 0) {
      // ret says why
   } else if (launch && (ret = VMHSVMResolveAutodetectDeviceBackings(
                            vm->vmCtx, instance->rootPath, vmPath)) < 0) {
      // ret says why
   } else if (launch) {
      Start(instance, vm, new LaunchRecord{instance, vmPath, nullptr, nullptr}, startPaused,
            keepStdio);
      return 0;
   } else {
      VmdbPipe *pipe = nullptr;
      for (int left = 3; left > 0 && pipe == nullptr; left--) {
         ZestroResult result;
         Zestro_InitResult(&result);
         pipe = ZestroOnlineConnectVmdbPipe(&result, cfgPath);
         if (pipe == nullptr) {
            char *text = Msg_FormatList(result.msgList);
            Log("%s: Unable to connect to authd (retries left: %d): (%d) %s\n", cfgPath,
                left - 1, result.code, text != nullptr ? text : "");
            if (left == 1) {
               VMHSSetErrorText(instance, "%s", text != nullptr ? text : "");
            }
            free(text);
         }
         Zestro_ClearResult(&result);
      }
      if (pipe == nullptr) {
         ret = ZESTRO_RESULT_CODE_MESSAGE;
      } else {
         auto *record = new LaunchRecord{instance, vmPath, nullptr, nullptr};
         Log("%s: %s: vmPath=%s\n", cfgPath, "VMHSOnHostExecTQXSuccess", vmPath);
         ZestroOnlineConnect(vm->online, StartDone, record, pipe, nullptr, minimal, true,
                             minimal || vm->manageFlags >= 0, cfgPath, instance->mountPath);
         VmdbPipe_Release(pipe);
         return 0;
      }
   }
   failure = ret == ZESTRO_RESULT_CODE_MESSAGE && instance->errorText != nullptr
                ? instance->errorText
                : Vmdb_Err2String(ret);
   VMHSLaunchDone(instance, vmPath, ret, failure.c_str());
   Warning("%s failed: %s\n", "VMHS_LaunchVMCb", failure.c_str());
   return 0;
}

int VMHS_LaunchTQXProcess(VMHSInstance *instance, const char *vmPath, bool startPaused,
                          VMHSLaunchCompletion callback, void *clientData)
{
   int ret = 0;
   VMHSManagedVM *vm = nullptr;
   {
      TableGuard guard(instance);
      vm = Find(instance, vmPath);
      if (vm == nullptr) {
         ret = VMDB_E_NOTFOUND;
      } else if (vm->mountState != VMHS_VM_OFFLINE) {
         ret = VMDB_E_BADSTATE;
      } else if ((ret = ParkPolicyState(vm)) >= 0 &&
                 (ret = VMHSVMResolveAutodetectDeviceBackings(vm->vmCtx, instance->rootPath,
                                                              vmPath)) >= 0) {
         Start(instance, vm, new LaunchRecord{instance, vmPath, callback, clientData},
               startPaused, true);
         return 0;
      }
   }
   std::string text = ret == ZESTRO_RESULT_CODE_MESSAGE && instance->errorText != nullptr
                         ? instance->errorText
                         : Vmdb_Err2String(ret);
   Warning("%s failed: %s\n", "VMHS_LaunchTQXProcess", text.c_str());
   if (callback != nullptr) {
      callback(clientData, text.c_str(), ret);
   }
   return ret;
}

}  // extern "C"

namespace {

void StartDone(void *data, const ZestroResult *result)
{
   auto *record = static_cast<LaunchRecord *>(data);
   VMHSInstance *instance = record->instance;
   VMHSManagedVM *vm = nullptr;
   int finish = 0;
   /* An instance that has gone has taken its records with it. */
   std::lock_guard<std::recursive_mutex> pass(vmhs::PassLock());
   if (!vmhs::InstanceLive(instance)) {
      delete record;
      return;
   }
   /* Held throughout, so that no unmanage pass frees the record meanwhile. */
   TableGuard guard(instance);
   {
      vm = Find(instance, record->vmPath);
      if (vm == nullptr) {
         Log("%s: vm already been removed, vmPath=%s\n", "VMHSStartTqxZestroCb",
             record->vmPath.c_str());
         finish = VMDB_E_NOTFOUND;
      } else if (vm->mountState == VMHS_VM_MOUNT || vm->mountState == VMHS_VM_UNMOUNT) {
         finish = VMDB_E_BADSTATE;
      }
   }
   if (finish != 0) {
      if (record->callback != nullptr) {
         record->callback(record->clientData, instance->errorText, finish);
      } else {
         VMHSLaunchDone(instance, record->vmPath.c_str(), finish, nullptr);
      }
      delete record;
      return;
   }
   static const char *const kStatus[] = {"done", "progress", "error"};
   Log("%s: %s: vmPath=%s status=%s\n", vm->cfgPath, "VMHSStartTqxZestroCb",
       record->vmPath.c_str(), result->m_status <= 2 ? kStatus[result->m_status] : "unknown");
   if (result->m_status == ZESTRO_STATUS_DONE) {
      if (record->callback != nullptr) {
         VMHSVMPostMountZestro(vm);
         record->callback(record->clientData, nullptr, 0);
      } else {
         VMHSVMPostMount(vm);
      }
   } else {
      VERIFY(result->m_status == ZESTRO_STATUS_ERROR);
      int code = result->code;
      std::string text = FailureText(result, &code);
      Log("%s: %s: error vmdb=%d msg=%s\n", vm->cfgPath, "VMHSStartTqxZestroCb", code,
          text.c_str());
      /* The process never ran (or is gone): the lock comes back. */
      ZestroResult relock;
      Zestro_InitResult(&relock);
      if (!ZestroOffline_RetakeFileLock(vm->offline, &relock)) {
         Log("%s: the configuration's lock could not be taken again\n", vm->cfgPath);
      }
      Zestro_ClearResult(&relock);
      if (record->callback != nullptr) {
         record->callback(record->clientData, text.c_str(), code);
      } else {
         VMHSLaunchDone(instance, record->vmPath.c_str(), code, text.c_str());
         VMHSVMLoadConfig(vm, nullptr, nullptr, nullptr);
      }
   }
   delete record;
}

}  // namespace
