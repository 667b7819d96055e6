/*
 * The per-VM commands and watchers and the power path: a power command
 * becomes an exec-state request; while no VM process is attached the host
 * services answer it by launching one (vmhsLaunch.cc), which then carries
 * it out; the request's status is copied back into the command.  Also the
 * mount-state transitions the online layer reports, the work right after
 * a mount and right after the process has gone, the disconnect check and
 * answering a VM's message.
 *
 * Everything here runs inline, on the thread that delivers the database's
 * notifications, each on a context of its own or the one handed over.
 */
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "core/panic.h"
#include "policy/tarnPolicy.h"
#include "vmdbvmcfg/vmdbvmcfg.h"
#include "vmhostsvcs/vmhsInt.h"
#include "zestroOffline/zestroOffline.h"
#include "zestroOnline/zestroOnline.h"

namespace vmhs {

std::string Read(VmdbCtx *ctx, const std::string &path, int *ret)
{
   char *text = nullptr;
   int r = Vmdb_AllocGet(ctx, nullptr, path.c_str(), &text);
   std::string value = r >= 0 && text != nullptr ? text : "";
   free(text);
   if (ret != nullptr) {
      *ret = r;
   }
   return value;
}

std::string Required(VmdbCtx *ctx, const std::string &path, int *ret)
{
   std::string value = Read(ctx, path, ret);
   if (*ret >= 0 && value.empty()) {
      *ret = VMDB_E_INVALIDARG;
   }
   return value;
}

bool ReadBool(VmdbCtx *ctx, const std::string &path)
{
   bool value = false;
   return Vmdb_GetBool(ctx, path.c_str(), &value) >= 0 && value;
}

std::string Parent(const std::string &path)
{
   char out[VMDB_PATH_SIZE];
   return VmdbUtil_GetParentPath(path.c_str(), out) >= 0 ? out : "";
}

std::string Leaf(const std::string &path)
{
   char out[VMDB_PATH_SIZE];
   return VmdbUtil_GetPathLeaf(path.c_str(), out) >= 0 ? out : "";
}

std::string FileDir(const std::string &path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string FileBase(const std::string &path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* A new context of the VM's database (the caller frees it). */
VmdbCtx *NewCtx(VMHSManagedVM *vm)
{
   VmdbCtx *ctx = nullptr;
   if (Vmdb_AllocCtxAt(vm->instance->db, vm->mountPath, &ctx) < 0) {
      return nullptr;
   }
   return ctx;
}

/* "cmd/#<n>/" entry to its op path. */
std::string OpPathOf(VmdbCtx *ctx, const std::string &cmdPath)
{
   return cmdPath + "op/" + Read(ctx, cmdPath + "op") + "/";
}

}  // namespace vmhs

namespace {

using namespace vmhs;

/* What follows the VM's going offline; completePending: a request still
 * pending is completed here. */
void Reload(VMHSManagedVM *vm, bool completePending);

/* The policy state parked before the launch goes back into the VM's tree. */
int RestorePolicyState(VMHSManagedVM *vm, VmdbCtx *ctx)
{
   if (vm->policyState == nullptr) {
      return 0;
   }
   std::string parked = std::string("/appdata/Norvane/vmhs") + vm->vmPath + "ruz/policyState/val";
   std::string own = std::string(vm->vmPath) + "ruz/policyState/val";
   int ret = Vmdb_BeginTransaction(ctx);
   if (ret >= 0) {
      ret = Vmdb_CopyTreeNoXref(ctx, ctx, parked.c_str(), own.c_str());
      int end = Vmdb_EndTransaction(ctx, ret >= 0);
      ret = ret < 0 ? ret : end;
   }
   if (ret >= 0) {
      ret = Vmdb_Unset(ctx, parked.c_str());
   }
   return ret;
}

const char kInProgress[] =
   "@&!*@*@(msg.vmhsvm.powerOpInProgress)A power state change is already in progress.";
const char kAlreadyOn[] =
   "@&!*@*@(msg.vmhsvm.powerOpAlreadyOn)The virtual machine is already powered on.";
const char kNotOn[] = "@&!*@*@(msg.vmhsvm.powerOpNotOn)The virtual machine is not powered on.";

int Watch(VMHSManagedVM *vm, const char *path, uint32_t flags, VMHSWatchFn fn)
{
   return Vmdb_AddCallback(vm->vmCtx, path, flags, reinterpret_cast<void *>(fn));
}

/* The absolute paths of the elements of array ("<path>/#"). */
std::vector<std::string> Elements(VmdbCtx *ctx, const std::string &array)
{
   std::vector<std::string> out;
   char saved[VMDB_PATH_SIZE];
   if (Vmdb_GetCurrentPath(ctx, saved) < 0 || Vmdb_SetCurrentPath(ctx, "/") < 0) {
      return out;
   }
   char child[VMDB_PATH_SIZE];
   std::string at = array;
   while (Vmdb_GetNextSibling(ctx, at.c_str(), child) == 0) {
      at = child[0] == '/' ? child : std::string("/") + child;
      out.push_back(at.back() == '/' ? at : at + "/");
   }
   Vmdb_SetCurrentPath(ctx, saved);
   return out;
}

void HoldCallbacks(VMHSManagedVM *vm, bool hold)
{
   if (vm->callbacksHeld != hold) {
      vm->callbacksHeld = hold;
      Vmdb_HoldCallbacks(vm->vmCtx, hold ? 1 : 0);
   }
}

void Ignore(void *, const VmdbChange *)
{
}

void DisconnectWatch(void *owner, const VmdbChange *)
{
   VMHSVMDisconnectCheck(static_cast<VMHSManagedVM *>(owner));
}

/* ---- The power command ---- */

void VMHSVMCbPower(VmdbCtx *ctx, const char *opPath, void *data)
{
   auto *vm = static_cast<VMHSManagedVM *>(data);
   char saved[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(ctx, saved);
   std::string op = opPath;
   std::string cmd = Parent(Parent(op));
   std::string name = Leaf(op);
   std::string vmPath = vm->vmPath;
   std::string softOption = Read(ctx, op + "in/softOption");
   if (softOption.empty()) {
      softOption = "default";
   }
   int32_t timeout = 0;
   Vmdb_GetInt(ctx, (op + "in/softOptionTimeoutMicroSeconds").c_str(), &timeout);
   bool on = name == "powerOn" || name == "resume";
   bool startPaused = on && ReadBool(ctx, op + "in/startPaused");
   bool keepStdio = on && ReadBool(ctx, op + "in/keepStdio");
   int ret = 0;
   const char *message = nullptr;
   char req[VMDB_PATH_SIZE];
   if ((ret = Vmdb_SetCurrentPath(ctx, vm->vmPath)) >= 0 &&
       (ret = Vmdb_BeginTransaction(ctx)) >= 0) {
      bool autoRevert =
         Vmdb_TestEqual(ctx, (vmPath + "tqx/cfgState/val/undopoint/action").c_str(),
                        "autoRevert") == 0;
      int state = VMHSGetExecState(ctx, vmPath.c_str());
      bool reset = false;
      if ((ret = Vmdb_NewArrayIndex(ctx, "tqx/execState/req/#", req)) < 0) {
         goto fail;
      }
      std::string r = req[0] == '/' ? std::string(req) : vmPath + req;
      if (r.back() != '/') {
         r += '/';
      }
      if (Vmdb_Exists(ctx, (vmPath + "tqx/execState/new").c_str()) == 0) {
         std::string pending = Read(ctx, vmPath + "tqx/execState/new");
         std::string other = Read(ctx, pending + "param/cmdPath");
         if (Read(ctx, other + "op") != name) {
            ret = VMDB_E_BADSTATE;
            message = kInProgress;
         } else {
            Warning("%s: Duplicate power operation: %s\n", "VMHSVMCbPower", name.c_str());
            ret = -48;
         }
         goto fail;
      }
      Log("%s: %s, Setting state of VM to %s with option %s\n", "VMHSVMCbPower", vm->cfgPath,
          name.c_str(), softOption.c_str());
      if ((ret = Vmdb_Set(ctx, (r + "param/softOption").c_str(), softOption.c_str())) < 0 ||
          (ret = Vmdb_SetInt(ctx, (r + "param/softOptionTimeoutMicroSeconds").c_str(),
                             timeout)) < 0 ||
          (ret = Vmdb_Set(ctx, (r + "param/cmdPath").c_str(), cmd.c_str())) < 0) {
         goto fail;
      }
      if (on || name == "connect") {
         if (state == 1) {
            ret = VMDB_E_BADSTATE;
            message = kAlreadyOn;
            goto fail;
         }
         if ((ret = Vmdb_Set(ctx, (r + "val").c_str(), "poweredOn")) < 0) {
            goto fail;
         }
         if (on && ((ret = Vmdb_SetBool(ctx, (r + "param/startPaused").c_str(), startPaused)) <
                       0 ||
                    (ret = Vmdb_SetBool(ctx, (r + "param/keepStdio").c_str(), keepStdio)) < 0)) {
            goto fail;
         }
         if (TarnPolicy_IsManagedVM(vm->cfgPath)) {
            char *text = nullptr;
            if ((ret = VMHSVMLoadPolicy(vm, true, &text)) < 0) {
               Vmdb_EndTransaction(ctx, false);
               Log("Cmd %s failed: %s\n", opPath, text != nullptr ? text : "");
               VMHSCmd_SetError(ctx, opPath, ret, "%s", text != nullptr ? text : "");
               free(text);
               Vmdb_SetCurrentPath(ctx, saved);
               return;
            }
         }
      } else {
         if (state != 1) {
            ret = VMDB_E_BADSTATE;
            message = kNotOn;
            goto fail;
         }
         const char *target = name == "suspend"       ? "suspended"
                              : name == "fastSuspend" ? "fastSuspended"
                                                      : "poweredOff";
         reset = name == "reset";
         if ((ret = Vmdb_Set(ctx, (r + "val").c_str(), target)) < 0) {
            goto fail;
         }
         if (name == "powerOff" && autoRevert &&
             Vmdb_Exists(ctx, (vmPath + "snapshot/current").c_str()) == 0 &&
             (ret = Vmdb_Set(ctx, (r + "param/softOption").c_str(), "hard")) < 0) {
            goto fail;
         }
      }
      if ((ret = Vmdb_SetBool(ctx, (r + "param/reset").c_str(), reset)) < 0 ||
          (ret = Vmdb_Set(ctx, (vmPath + "tqx/execState/new").c_str(), r.c_str())) < 0 ||
          (ret = Vmdb_EndTransaction(ctx, true)) < 0) {
         goto fail;
      }
      VMHSSetBusy(ctx, vmPath.c_str(), cmd.c_str(), true);
      Vmdb_SetCurrentPath(ctx, saved);
      return;
   }
fail:
   if (Vmdb_TransactionIdle(ctx) == 0) {
      Vmdb_EndTransaction(ctx, false);
   }
   {
      const char *text = message != nullptr ? message : Vmdb_Err2String(ret);
      Log("Cmd %s failed: %s\n", opPath, text);
      VMHSCmd_SetError(ctx, opPath, ret, "%s", text);
   }
   Vmdb_SetCurrentPath(ctx, saved);
}

/* ---- Watchers ---- */

void ExecReqWatch(void *owner, const VmdbChange *changes)
{
   auto *vm = static_cast<VMHSManagedVM *>(owner);
   if (changes == nullptr || vm->mountState == VMHS_VM_ONLINE || changes->kind != 1 ||
       changes->value == nullptr) {
      return;
   }
   char abs[VMDB_PATH_SIZE];
   if (VmdbUtil_GetAbsPath(changes->path, changes->value, abs) < 0) {
      return;
   }
   std::string req = abs;
   if (req.back() != '/') {
      req += '/';
   }
   VmdbCtx *ctx = NewCtx(vm);
   if (ctx == nullptr) {
      return;
   }
   bool lockOut = ReadBool(ctx, req + "param/lockOut");
   bool startPaused = ReadBool(ctx, req + "param/startPaused");
   bool keepStdio = ReadBool(ctx, req + "param/keepStdio");
   std::string cmd = Read(ctx, req + "param/cmdPath");
   bool attachOnly = !cmd.empty() && Read(ctx, cmd + "op") == "connect";
   int ret = 0;
   std::string target = Read(ctx, req + "val", &ret);
   std::string soft = Read(ctx, req + "param/softOption");
   Vmdb_FreeCtx(ctx);
   if (lockOut) {
      return;
   }
   if (ret >= 0 && target == "poweredOn") {
      free(vm->pendingPowerReq);
      vm->pendingPowerReq = strdup(req.c_str());
      free(vm->pendingPowerCmd);
      vm->pendingPowerCmd = strdup(cmd.c_str());
      free(vm->softOption);
      vm->softOption = strdup(soft.c_str());
      vm->instance->launch(vm->instance, vm->vmPath, vm->cfgPath, !attachOnly, vm->clientData,
                           startPaused, keepStdio);
      return;
   }
   /* The request is for a VM process that is not there. */
   free(vm->pendingPowerReq);
   vm->pendingPowerReq = strdup(req.c_str());
   free(vm->pendingPowerCmd);
   vm->pendingPowerCmd = strdup(cmd.c_str());
   int code = ret < 0 ? ret : -6;
   VMHSLaunchDone(vm->instance, vm->vmPath, code,
                  code == -44 ? vm->instance->errorText : Vmdb_Err2String(code));
}

}  // namespace

void VMHSVMReqStatusWatch(void *owner, const VmdbChange *changes)
{
   auto *vm = static_cast<VMHSManagedVM *>(owner);
   if (changes == nullptr || changes->kind != 1) {
      return;
   }
   std::string node = changes->path;
   std::string req = Leaf(node) == "status" ? Parent(node) : Parent(Parent(node));
   int ret = VMHSVMCbCopyReqStatus(vm, req.c_str());
   if (ret < 0) {
      Warning("%s failed: %s\n", "VMHSVMCbReqStatus", Vmdb_Err2String(ret));
   }
}

void VMHSVMReqUnsetWatch(void *owner, const VmdbChange *changes)
{
   auto *vm = static_cast<VMHSManagedVM *>(owner);
   VmdbCtx *ctx = NewCtx(vm);
   if (ctx == nullptr) {
      return;
   }
   for (const VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->kind != 2 || c->value == nullptr || c->value[0] == '\0') {
         continue;
      }
      std::string cmd = c->value;
      if (Vmdb_Exists(ctx, cmd.c_str()) != 0) {
         continue;
      }
      if (Vmdb_Exists(ctx, (cmd + "status").c_str()) == 0 &&
          Vmdb_TestEqual(ctx, (cmd + "status").c_str(), "inProgress") != 0) {
         continue;
      }
      VMHSSetBusy(ctx, vm->vmPath, cmd.c_str(), false);
      std::string name = Read(ctx, cmd + "op");
      std::string op = cmd + "op/" + name + "/";
      std::string state = Read(ctx, std::string(vm->vmPath) + "tqx/execState/val");
      int ret;
      if ((name == "powerOff" && (state == "poweredOff" || state == "suspended")) ||
          (name == "suspend" && state == "suspended")) {
         Warning("%s: Treating %s cmd as completed.\n", "VMHSVMCbReqUnset", name.c_str());
         ret = VMHSSetCmdResult(ctx, op.c_str(), 0, nullptr);
      } else {
         ret = VMHSSetCmdResultNoMsg(ctx, op.c_str(), -51);
      }
      if (ret < 0) {
         Warning("%s failed: %s\n", "VMHSVMCbReqUnset", Vmdb_Err2String(ret));
         break;
      }
   }
   Vmdb_FreeCtx(ctx);
}

namespace {

/* ---- answerMsg ---- */

void VMHSVMCbAnswerMsg(VmdbCtx *ctx, const char *opPath)
{
   std::string op = opPath;
   int32_t choice = 0;
   int ret = Vmdb_GetInt(ctx, (op + "in/choice").c_str(), &choice);
   std::string data = Read(ctx, op + "in/data");
   bool suppress = ReadBool(ctx, op + "in/suppress");
   std::string password = Read(ctx, op + "in/password");
   /* The secret stays in the command no longer than it takes to read it:
    * "in/password" says whether the answer's data is a password. */
   bool secret = ReadBool(ctx, op + "in/password");
   Vmdb_Unset(ctx, (op + "in/password").c_str());
   if (secret) {
      Vmdb_Unset(ctx, (op + "in/data").c_str());
   }
   std::string msg = ret >= 0 ? Read(ctx, op + "in/msgPath", &ret) : "";
   if (ret >= 0 && (msg.empty() || Vmdb_Exists(ctx, msg.c_str()) != 0)) {
      ret = VMDB_E_NOTFOUND;
   }
   if (!msg.empty() && msg.back() != '/') {
      msg += '/';
   }
   if (ret >= 0 && (ret = Vmdb_BeginTransaction(ctx)) >= 0) {
      int w = Vmdb_SetInt(ctx, (msg + "input/choice").c_str(), choice);
      if (w >= 0) {
         w = Vmdb_SetBool(ctx, (msg + "input/suppress").c_str(), suppress);
      }
      if (w >= 0) {
         w = Vmdb_Set(ctx, (msg + "input/data").c_str(), data.c_str());
      }
      if (w >= 0 && !password.empty()) {
         w = Vmdb_Set(ctx, (msg + "input/password").c_str(), password.c_str());
      }
      ret = Vmdb_EndTransaction(ctx, w >= 0);
      /* A failed write of the answer is the command's failure. */
      if (w < 0) {
         ret = w;
      }
   }
   if (!password.empty()) {
      explicit_bzero(&password[0], password.size());
   }
   if (secret && !data.empty()) {
      explicit_bzero(&data[0], data.size());
   }
   if (ret < 0) {
      Log("Cmd %s failed: %s\n", opPath, Vmdb_Err2String(ret));
      VMHSCmd_SetError(ctx, opPath, ret, "%s", Vmdb_Err2String(ret));
   } else {
      VMHSCmd_SetDone(ctx, opPath, false);
   }
}

}  // namespace

extern "C" {

int VMHSVMCbRegisterCallbacks(VMHSManagedVM *vm, VMHSHostFlags flags)
{
   using vmhs::Cmd;
   using vmhs::kWatchBelow;
   using vmhs::kWatchHeld;
   using vmhs::Watch;
   static const vmhs::Registration kWatchers[] = {
      Watch("tqx/execState/new", kWatchHeld, ExecReqWatch),
      Watch("tqx/guestTools/installState/new", kWatchHeld, Ignore),
      Watch("tqx/remDev/#/connectState/new", kWatchHeld, Ignore),
   };
   static const vmhs::Registration kCommands[] = {
      Cmd("powerOn", VMHSVMCbPower, false),
      Cmd("powerOff", VMHSVMCbPower, false),
      Cmd("reset", VMHSVMCbPower, false),
      Cmd("suspend", VMHSVMCbPower, false),
      Cmd("resume", VMHSVMCbPower, false),
      Cmd("connect", VMHSVMCbPower, false),
      Cmd("fastSuspend", VMHSVMCbPower, false),
      Watch("tqx/execState/req/#/status", kWatchBelow, VMHSVMReqStatusWatch),
      Watch("tqx/execState/req/#/param/cmdPath", VMDB_CB_STATUS, VMHSVMReqUnsetWatch),
      Cmd("answerMsg", VMHSVMCbAnswerMsg, false),
   };
   int ret = Vmdb_SetCurrentPath(vm->vmCtx, vm->vmPath);
   if (ret >= 0 && (ret = vmhs::Register(vm->cmds, vm->vmCtx, vm, kWatchers)) >= 0 &&
       (ret = VMHSVMCfgRegister(vm, VMHS_CFG_REGISTER_WATCHERS)) >= 0 &&
       (ret = VMHSCmdReg_SetCurrentPath(vm->cmds, vm->vmPath)) >= 0 &&
       (ret = VMHSCmdReg_SetCurrentPath(vm->cmds, "cmd/##/op")) >= 0 &&
       (ret = vmhs::Register(vm->cmds, vm->vmCtx, vm, kCommands)) >= 0 &&
       (ret = VMHSVMCfgRegister(vm, VMHS_CFG_REGISTER_COMMANDS)) >= 0) {
      ret = VMHSVMCfgRegister(vm, VMHS_CFG_REGISTER_HARDWARE);
   }
   if (ret >= 0 && (flags & 0x4) == 0) {
      ret = VMHSSnapshotRegisterCallbacks(vm);
   }
   if (ret >= 0 && (flags & 0x4) == 0) {
      ret = VMHSVMEncRegisterCallbacks(vm);
   }
   int back = VMHSCmdReg_SetCurrentPath(vm->cmds, vm->vmPath);
   ret = ret < 0 ? ret : back;
   if (ret < 0) {
      Log("%s: %s failed: ret = %s\n", vm->cfgPath, "VMHSVMCbRegisterCallbacks",
          Vmdb_Err2String(ret));
   }
   return ret;
}

int VMHSVMCbCopyReqStatus(VMHSManagedVM *vm, const char *reqPath)
{
   norvane::OwnedVmdbCtx held(NewCtx(vm));
   VmdbCtx *ctx = held.get();
   if (ctx == nullptr) {
      return VMDB_E_NOMEM;
   }
   std::string req = reqPath;
   if (req.back() != '/') {
      req += '/';
   }
   std::string cmd = Read(ctx, req + "param/cmdPath");
   if (cmd.empty() && vm->pendingPowerReq != nullptr && req == vm->pendingPowerReq &&
       vm->pendingPowerCmd != nullptr) {
      cmd = vm->pendingPowerCmd;   // the VM process's tree replaced the request's parameters
   }
   int ret = 0;
   std::string status = Read(ctx, req + "status", &ret);
   if (ret < 0) {
      return ret;
   }
   bool execReq = req.find("/tqx/execState/req/") != std::string::npos;
   if (vm->mountState == VMHS_VM_ONLINE && execReq && status != "progress") {
      Log("%s: Power state request \"%s\" without disconnect, checking for disconnect.\n",
          vm->cfgPath, status.c_str());
      VMHSVMDisconnectCheck(vm);
   }
   /* An unmount defers only the request's removal: the command learns
    * its final status now, before the VM process's tree goes away. */
   bool unmounting = vm->mountState == VMHS_VM_UNMOUNT;
   if (unmounting) {
      Log("%s: Pending unmount, deferring cleanup of \"%s\".\n", vm->cfgPath, req.c_str());
   }
   if (status == "progress") {
      if (!cmd.empty()) {
         int32_t percent = 0;
         Vmdb_GetInt(ctx, (req + "status/progress").c_str(), &percent);
         ret = VMHSCmd_SetProgress(ctx, OpPathOf(ctx, cmd).c_str(), percent);
      }
      return ret;
   }
   if (cmd.empty()) {
      ret = unmounting ? 0 : Vmdb_Unset(ctx, req.c_str());
      return ret;
   }
   VMHSSetBusy(ctx, vm->vmPath, cmd.c_str(), false);
   if (vm->pendingPowerReq != nullptr && req == vm->pendingPowerReq) {
      Log("%s: Clearing execReqPath\n", vm->cfgPath);
      free(vm->pendingPowerReq);
      vm->pendingPowerReq = nullptr;
      free(vm->pendingPowerCmd);
      vm->pendingPowerCmd = nullptr;
      free(vm->softOption);
      vm->softOption = nullptr;
   }
   std::string op = OpPathOf(ctx, cmd);
   if (status == "done") {
      ret = VMHSCmd_SetDone(ctx, op.c_str(), ReadBool(ctx, req + "status/done/warningsPosted"));
   } else if (status == "error") {
      std::string id = Read(ctx, req + "status/error/id");
      // "errorText": the error is its text (the tree database's "Message").
      int code = id == "errorText" ? VMDB_E_MESSAGE : id.empty() ? 0 : atoi(id.c_str());
      code = code == 0 ? -1 : code;
      std::string text = Read(ctx, req + "status/error/text");
      ret = VMHSCmd_SetError(ctx, op.c_str(), code, "%s",
                             text.empty() ? Vmdb_Err2String(code) : text.c_str());
   } else if (status == "canceled") {
      ret = VMHSCmd_SetError(ctx, op.c_str(), -48, "%s", Vmdb_Err2String(-48));
      if (ret >= 0) {
         Warning("%s cancelled: %s\n", "VMHSVMCbCopyReqStatus", Leaf(op).c_str());
      }
   }
   if (ret >= 0 && !unmounting) {
      ret = Vmdb_Unset(ctx, req.c_str());
   }
   return ret;
}

void VMHSVMDisconnectCheck(VMHSManagedVM *vm)
{
   VmdbCtx *ctx = NewCtx(vm);
   if (ctx == nullptr) {
      return;
   }
   std::string base = vm->vmPath;
   std::string state = Read(ctx, base + "tqx/execState/val");
   bool stay = state == "fastSuspended" || (vm->manageFlags & 1) != 0 ||
               state == "poweredOn" || Vmdb_Exists(ctx, (base + "tqx/execState/new").c_str()) == 0;
   /* The VM process's changes can reach us with a request's final status
    * behind "new"'s removal and the new state: a command still waiting for
    * it keeps the connection, or the status is lost with it.  Its arrival
    * runs this check again. */
   for (const std::string &e : stay ? std::vector<std::string>{}
                                    : Elements(ctx, base + "tqx/execState/req/#")) {
      std::string status = Read(ctx, e + "status");
      if (!Read(ctx, e + "param/cmdPath").empty() && (status.empty() || status == "progress")) {
         stay = true;
         break;
      }
   }
   for (const std::string &e : stay ? std::vector<std::string>{}
                                    : Elements(ctx, base + "tqx/zestro/cmd/##")) {
      std::string op = Read(ctx, e + "op");
      if (op == "Bootstrap_PowerOn" || op == "Bootstrap_Migrate") {
         Log("%s: Zestro power op in progress.\n", vm->cfgPath);
         stay = true;
         break;
      }
   }
   for (const std::string &e : stay ? std::vector<std::string>{}
                                    : Elements(ctx, base + "tqx/upgradeJob/#")) {
      if (ReadBool(ctx, e + "run")) {
         stay = true;
         break;
      }
   }
   for (const std::string &e : stay ? std::vector<std::string>{}
                                    : Elements(ctx, base + "msg/event/#")) {
      if (Vmdb_Exists(ctx, (e + "input/choice").c_str()) != 0) {
         stay = true;
         break;
      }
   }
   Vmdb_FreeCtx(ctx);
   if (stay) {
      Log("%s: Disconnect check in progress.\n", vm->cfgPath);
      return;
   }
   Log("%s: Disconnect check: no reasons to stay connected.\n", vm->cfgPath);
   ZestroOnline_Disconnect(vm->online);
}

void VMHSVMMountStateCb(void *vmRecord, int32_t state, bool, ZestroResult *)
{
   /* An unmanage pass on another thread frees a record once it reads
    * offline: the record must outlive this callback's reload. */
   std::lock_guard<std::recursive_mutex> pass(PassLock());
   auto *vm = static_cast<VMHSManagedVM *>(vmRecord);
   if (!RecordLive(vm)) {
      return;
   }
   switch (state) {
   case VMHS_VM_MOUNT:
      Log("%s: Mounting VM begun.\n", vm->cfgPath);
      if (vm->mountState == VMHS_VM_OFFLINE || vm->mountState == VMHS_VM_LAUNCH) {
         HoldCallbacks(vm, true);
      }
      break;
   case VMHS_VM_ONLINE:
      Log("%s: Mounting VM complete.\n", vm->cfgPath);
      HoldCallbacks(vm, false);
      Watch(vm, "tqx/execState/val", 0, DisconnectWatch);
      Watch(vm, "tqx/execState/new", 0, DisconnectWatch);
      Watch(vm, "tqx/upgradeJob/#", VMDB_CB_BELOW, DisconnectWatch);
      break;
   case VMHS_VM_UNMOUNT:
      Log("%s: Unmounting VM begun.\n", vm->cfgPath);
      if (vm->mountState == VMHS_VM_ONLINE) {
         HoldCallbacks(vm, true);
         /* Removing by client data takes the three watches together. */
         Vmdb_RemoveCallback(vm->vmCtx, "tqx/execState/val",
                             reinterpret_cast<void *>(DisconnectWatch));
         Vmdb_RemoveCallback(vm->vmCtx, "tqx/execState/new",
                             reinterpret_cast<void *>(DisconnectWatch));
         Vmdb_RemoveCallback(vm->vmCtx, "tqx/upgradeJob/#",
                             reinterpret_cast<void *>(DisconnectWatch));
      }
      break;
   case VMHS_VM_OFFLINE:
      if (vm->mountState == VMHS_VM_MOUNT || vm->mountState == VMHS_VM_UNMOUNT) {
         Log("%s: Unmounting VM complete.\n", vm->cfgPath);
         HoldCallbacks(vm, false);
      }
      break;
   default:
      break;
   }
   /* A launch that fails before the mount completes its request itself,
    * with the failure's own code and text. */
   bool launching = vm->mountState == VMHS_VM_LAUNCH;
   VERIFY(VMHSSetVMState(vm, state) >= 0);
   if (state == VMHS_VM_OFFLINE) {
      Reload(vm, !launching);
   }
}

void VMHSVMReload(VMHSManagedVM *vm)
{
   Reload(vm, true);
}

}  // extern "C"

namespace {

void Reload(VMHSManagedVM *vm, bool completePending)
{
   if (completePending && vm->pendingPowerReq != nullptr) {
      Log("%s: Pending power op found, completing.\n", vm->cfgPath);
      VmdbCtx *ctx = NewCtx(vm);
      if (ctx == nullptr) {
         Log("%s: Failed to complete pending request: %s\n", vm->cfgPath,
             Vmdb_Err2String(VMDB_E_NOMEM));
      } else {
         int code = -1;
         for (const std::string &e : Elements(ctx, std::string(vm->vmPath) + "msg/event/#")) {
            std::string type = Read(ctx, e + "type");
            if ((type == "error" || type == "warning") &&
                Vmdb_Exists(ctx, (e + "input/choice").c_str()) != 0) {
               code = -57;
               break;
            }
         }
         std::string req = vm->pendingPowerReq;
         VMHSSetReqStatus(ctx, req.c_str(), code, nullptr);
         Vmdb_FreeCtx(ctx);
         VMHSVMCbCopyReqStatus(vm, req.c_str());
      }
   }
   if (vm->unmanageRequested) {
      VMHSWakeUpCb(vm->instance);
      return;
   }
   /* The process has ended: the configuration is ours again. */
   ZestroResult relock;
   Zestro_InitResult(&relock);
   if (!ZestroOffline_RetakeFileLock(vm->offline, &relock)) {
      Log("%s: the configuration's lock could not be taken again\n", vm->cfgPath);
   }
   Zestro_ClearResult(&relock);
   char *text = nullptr;
   if (TarnPolicy_IsManagedVM(vm->cfgPath) && VMHSVMLoadPolicy(vm, false, &text) < 0) {
      Log("%s failed. ret = %s\n", "VMHSVMReload", text != nullptr ? text : "");
      free(text);
      return;
   }
   free(text);
   VMHSVMLoadConfig(vm, nullptr, nullptr, nullptr);
   VMHSSnapshotAfterPowerOff(vm);
   Vmdb_SetCurrentPath(vm->vmCtx, vm->vmPath);
   Log("%s: Offline state reloaded.\n", vm->cfgPath);
}

}  // namespace

extern "C" {

void VMHSVMPostMount(VMHSManagedVM *vm)
{
   Log("%s: Mount VM completion for vm.\n", vm->cfgPath);
   VmdbCtx *ctx = NewCtx(vm);
   int ret = ctx != nullptr ? 0 : VMDB_E_NOMEM;
   if (ret >= 0) {
      ret = Vmdb_SetBool(ctx, (std::string(vm->vmPath) + "tqxMounted").c_str(), true);
   }
   if (ret >= 0 && vm->pendingPowerReq != nullptr &&
       (ret = RestorePolicyState(vm, ctx)) >= 0) {
      ret = VMHSVMRefreshAutodetectBackings(ctx, vm->vmPath);
   }
   if (ret >= 0 && vm->pendingPowerReq != nullptr &&
       (ret = Vmdb_BeginTransaction(ctx)) >= 0) {
      std::string req = vm->pendingPowerReq;
      ret = Vmdb_Set(ctx, (req + "val").c_str(), "poweredOn");
      if (ret >= 0) {
         ret = Vmdb_Set(ctx, (req + "param/softOption").c_str(),
                        vm->softOption != nullptr && vm->softOption[0] != '\0'
                                                         ? vm->softOption
                                                         : "default");
      }
      if (ret >= 0 && vm->pendingPowerCmd != nullptr) {
         ret = Vmdb_Set(ctx, (req + "param/cmdPath").c_str(), vm->pendingPowerCmd);
      }
      if (ret >= 0) {
         ret = Vmdb_Set(ctx, (Parent(Parent(req)) + "new").c_str(), req.c_str());
      }
      int end = Vmdb_EndTransaction(ctx, ret >= 0);
      ret = ret < 0 ? ret : end;
   }
   if (ret >= 0 && vm->pendingUpgradeJob != nullptr) {
      std::string job = vm->pendingUpgradeJob;
      if ((ret = Vmdb_SetInt(ctx, (job + "targetHwVersion").c_str(), vm->targetHwVersion)) >=
             0 &&
          (ret = Vmdb_SetBool(ctx, (job + "force").c_str(), vm->force)) >= 0) {
         ret = Vmdb_SetBool(ctx, (job + "run").c_str(), true);
      }
   }
   if (ret >= 0) {
      VMHSFireLaunchWaiters(vm, 1, nullptr);
      Log("%s: Mount VM Complete: %s\n", vm->cfgPath, vm->vmPath);
   } else {
      Log("%s: %s failed (online): %s\n", vm->cfgPath, "VMHSVMPostMount",
          Vmdb_Err2String(ret));
      if (vm->pendingUpgradeJob != nullptr && ctx != nullptr) {
         VMHSSetJobStatus(ctx, vm->pendingUpgradeJob, ret, nullptr);
      }
      ZestroOnline_Disconnect(vm->online);
   }
   free(vm->pendingUpgradeJob);
   vm->pendingUpgradeJob = nullptr;
   Vmdb_FreeCtx(ctx);
}

void VMHSVMPostMountZestro(VMHSManagedVM *vm)
{
   Log("%s: Mount VM completion for vm.\n", vm->cfgPath);
   VmdbCtx *ctx = NewCtx(vm);
   int ret = ctx != nullptr
                ? Vmdb_SetBool(ctx, (std::string(vm->vmPath) + "tqxMounted").c_str(), true)
                : VMDB_E_NOMEM;
   if (ret >= 0 && (ret = RestorePolicyState(vm, ctx)) >= 0) {
      ret = VMHSVMRefreshAutodetectBackings(ctx, vm->vmPath);
   }
   Vmdb_FreeCtx(ctx);
   if (ret >= 0) {
      Log("%s: Mount VM Complete: %s\n", vm->cfgPath, vm->vmPath);
   } else {
      Log("%s: %s failed (online): %s\n", vm->cfgPath, "VMHSVMPostMountZestro",
          Vmdb_Err2String(ret));
      ZestroOnline_Disconnect(vm->online);
   }
}

}  // extern "C"
