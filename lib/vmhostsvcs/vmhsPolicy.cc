/*
 * A managed VM's policies: its policy file (the configuration's "tqpl"
 * sibling) mirrored under "<vm>ruz/policyState/val", loaded when the VM is
 * managed, reloaded or powered on, and written back (added, updated or
 * removed) by a configuration request with a policy part
 * ("in/policyState/").  The file is plain, sealed with the VM's data-file
 * key, or sealed with an obfuscation key kept beside it.
 *
 * A loaded file must belong to the VM: when the configuration names a
 * policy identity ("policy.vm.zuvavi"), a file with another identity (one
 * copied beside the configuration from another VM) is refused.  A load
 * that fails frees the VM's policy state; the next load creates it again.
 * Keys and rings are never logged.
 */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "file/fileDir.h"
#include "file/file.h"
#include "log/log.h"
#include "core/safeAlloc.h"
#include "util/util.h"
#include "obfuskey/obfusKey.h"
#include "policy/policy.h"
#include "string/str.h"
#include "dictionary/dictionary.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "msg/msg.h"
#include "uuid/uuid.h"
#include "vmdbvmcfg/vmdbVmCfgUtil.h"
#include "vmdbvmcfg/vmdbvmcfg.h"
#include "vmhostsvcs/vmhsInt.h"

namespace {

const char kStatePath[] = "ruz/policyState/val";
const char kIdentityPath[] = "tqx/cfgState/val/policy/vm/zuvavi/";
const char kMissingPolicyFile[] =
   "@&!*@*@(msg.vmhs.initPolicies.missingPolicyFile)Error while loading this virtual "
   "machine's policies: A required file was not found.";

PolicyState *StateOf(VMHSManagedVM *vm)
{
   return static_cast<PolicyState *>(vm->policyState);
}

/* The policy file of a configuration (canonical, "tqpl"); "" without one. */
std::string PolicyPathOf(const char *cfgPath)
{
   char *canonical = cfgPath != nullptr ? Util_GetCanonicalPath(cfgPath) : nullptr;
   char *path = canonical != nullptr ? Util_SiblingPath(canonical, nullptr, "tqpl") : nullptr;
   std::string out = path != nullptr ? path : "";
   free(path);
   free(canonical);
   return out;
}

bool Unlocks(const std::string &policyPath, KeySafeUserRing *ring)
{
   Dictionary *dict = Dictionary_Create();
   bool ok = dict != nullptr && Dictionary_LoadNoMsgs(dict, policyPath.c_str()) &&
             Dictionary_Unlock(dict, nullptr, ring, nullptr);
   Dictionary_Free(dict);
   Msg_Reset(false);
   return ok;
}

int FailSave(int code, const char *text)
{
   Log("%s failed: %s (%d)\n", "VMHSVMSavePolicy", text, code);
   return code;
}

/* Creates the key of a new policy file by "in/policyState/protection/":
 * obfuscation (absent or "obfuscate"), the data-file key ("encrypt"), or
 * none.  *hidden: a key file was written (to be removed on failure). */
int VMHSCreatePolicyKey(VmdbCtx *ctx, const std::string &base, VMHSManagedVM *vm,
                        const std::string &policyPath, KeySafeUserRing **ring, bool *hidden)
{
   static const char kFn[] = "VMHSCreatePolicyKey";
   *ring = nullptr;
   *hidden = false;
   int present = 0;
   std::string protection = vmhs::Read(ctx, base + "in/policyState/protection/", &present);
   if (present != VMDB_S_OK || protection.empty() || protection == "obfuscate") {
      Log("%s: creating policy file with obfuscation\n", kFn);
      CryptoKey *key = nullptr;
      if (!ObfusKey_GenerateKey(&key)) {
         Log("%s: failed to create obfuscation key.\n", kFn);
         return VMDB_E_FAIL;
      }
      bool ok = ObfusKey_Hide(policyPath.c_str(), key);
      CryptoKey_Free(key);
      if (!ok) {
         Log("%s: failed to hide obfuscation key.\n", kFn);
         return VMDB_E_FAIL;
      }
      *hidden = true;
      if (!ObfusKey_CreateRing(policyPath.c_str(), ring)) {
         Log("%s: failed to create obfuscation ring.\n", kFn);
         return VMDB_E_FAIL;
      }
      return 0;
   }
   if (protection == "encrypt") {
      Log("%s: creating policy file with encryption\n", kFn);
      norvane::OwnedVmdbCtx vmCtx(vmhs::NewCtx(vm));
      if (vmCtx.get() == nullptr ||
          VMHSGetDataFileKey(vmCtx.get(), vm->vmPath, nullptr, ring) < 0 || *ring == nullptr) {
         Warning("%s: failed to get VM data key\n", kFn);
         return VMDB_E_NEEDKEY;
      }
      return 0;
   }
   Log("%s: creating cleartext policy file\n", kFn);
   return 0;
}

/* The authentication entries of an update, from the request. */
int VMHSVMWritePolicyAuthInfo(VmdbCtx *ctx, const std::string &base, VMHSManagedVM *vm)
{
   static const char kFn[] = "VMHSVMWritePolicyAuthInfo";
   char saved[VMDB_PATH_SIZE];
   if (Vmdb_GetCurrentPath(ctx, saved) < 0) {
      return VMDB_E_FAIL;
   }
   std::string at = base + "in/policyState/";
   int ret = Vmdb_SetCurrentPath(ctx, at.c_str());
   if (ret >= 0) {
      int instanceRet = 0;
      int userRet = 0;
      int triedRet = 0;
      int changeRet = 0;
      std::string instance = vmhs::Read(ctx, "metadata/instanceid/", &instanceRet);
      std::string user = vmhs::Read(ctx, "metadata/unlock/username/", &userRet);
      std::string tried = vmhs::Read(ctx, "metadata/unlock/triedInfo/", &triedRet);
      std::string change =
         vmhs::Read(ctx, "metadata/setup/needsEncryptionPasswordChange/", &changeRet);
      bool skipType = changeRet != VMDB_S_OK || change != "0";
      int r = Policy_WriteAuthInfo(StateOf(vm), userRet == VMDB_S_OK ? user.c_str() : nullptr,
                                   triedRet == VMDB_S_OK ? tried.c_str() : nullptr,
                                   instanceRet == VMDB_S_OK ? instance.c_str() : nullptr,
                                   skipType);
      ret = r == POLICY_OK ? 0 : VMDB_E_FAIL;
   }
   int restored = Vmdb_SetCurrentPath(ctx, saved);
   if (restored < 0) {
      Log("%s: Failed to restore VMDB path: %s\n", kFn, Vmdb_Err2String(restored));
      if (ret >= 0) {
         ret = restored;
      }
   }
   return ret;
}

}  // namespace

extern "C" {

/* The ring that opens the policy file (NULL for a plain file or when
 * nothing opens it). */
int VMHSFindPolicyKey(const char *policyPath, VmdbCtx *ctx, const char *vmPath,
                      KeySafeUserRing **ring)
{
   static const char kFn[] = "VMHSFindPolicyKey";
   if (ring == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   *ring = nullptr;
   Dictionary *dict = Dictionary_Create();
   if (dict == nullptr || !Dictionary_LoadNoMsgs(dict, policyPath)) {
      const char *text = Msg_GetMessagesAndReset();
      Log("%s: Failed to load %s\n%s", kFn, policyPath, text != nullptr ? text : "");
      Dictionary_Free(dict);
      return 0;
   }
   bool encrypted = Dictionary_IsEncrypted(dict);
   Dictionary_Free(dict);
   if (!encrypted) {
      Log("%s: policy file is cleartext\n", kFn);
      return 0;
   }
   vmhs::SavedPath guard(ctx, "/");
   norvane::OwnedUserRing candidate;
   bool found = VMHSGetDataFileKey(ctx, vmPath, nullptr, norvane::Out(candidate)) >= 0;
   if (found && candidate != nullptr && Unlocks(policyPath, candidate.get())) {
      Log("%s: using data file key for policy file\n", kFn);
      *ring = candidate.release();
      return 0;
   }
   candidate.reset();
   bool made = ObfusKey_CreateRing(policyPath, norvane::Out(candidate));
   if (made && Unlocks(policyPath, candidate.get())) {
      Log("%s: using obfuscation ring for policy file\n", kFn);
      *ring = candidate.release();
      return 0;
   }
   Msg_Reset(false);
   Warning("%s: unable to find usable key for policy file\n", kFn);
   return 0;
}

void VMHSVMFreePolicyState(VMHSManagedVM *vm)
{
   Policy_FreeState(StateOf(vm));
   vm->policyState = nullptr;
}

int VMHSVMLoadPolicy(VMHSManagedVM *vm, bool, char **message)
{
   static const char kFn[] = "VMHSVMLoadPolicy";
   if (message != nullptr) {
      *message = nullptr;
   }
   std::string text;
   int ret = 0;
   norvane::OwnedVmdbCtx c(vmhs::NewCtx(vm));
   if (c.get() == nullptr || Vmdb_SetCurrentPath(c.get(), vm->vmPath) < 0) {
      ret = VMDB_E_NOMEM;
   } else if (Policy_PolicyFileExists(vm->cfgPath)) {
      std::string policyPath = PolicyPathOf(vm->cfgPath);
      norvane::OwnedUserRing key;
      VMHSFindPolicyKey(policyPath.c_str(), c.get(), vm->vmPath, norvane::Out(key));
      std::string identity = vmhs::Read(c.get(), kIdentityPath);
      char resolved[VMDB_PATH_SIZE];
      if ((ret = Vmdb_GetRealPath(c.get(), kStatePath, resolved)) < 0) {
         text = Vmdb_Err2String(ret);
      } else if (vm->policyState == nullptr) {
         PolicyState *state = nullptr;
         if (Policy_CreateState(c.get(), resolved, vm->cfgPath, key.get(), &state) != POLICY_OK) {
            ret = VMDB_E_INVALIDARG;
            text = Vmdb_Err2String(ret);
         } else {
            vm->policyState = state;
         }
      }
      if (ret >= 0 && (ret = Vmdb_BeginTransaction(c.get())) >= 0) {
         int read = VmdbVmCfgUtil_ReadFile(c.get(), resolved, policyPath.c_str(), nullptr,
                                           key.get(), true);
         if (read < 0) {
            Log("%s: failed to read in policy file: %d.\n", kFn, read);
            Vmdb_EndTransaction(c.get(), false);
            VMHSVMFreePolicyState(vm);
            ret = VMDB_E_FAIL;
            text = Vmdb_Err2String(read);
         } else {
            ret = Vmdb_EndTransaction(c.get(), true);
         }
      }
      if (ret >= 0 && !identity.empty()) {
         bool matches = false;
         int check = Policy_CheckForPolicyFileSpliceAttack(StateOf(vm), identity.c_str(),
                                                           &matches);
         if (check != POLICY_OK || !matches) {
            Log("%s: the policy file does not belong to this virtual machine.\n", kFn);
            Vmdb_Unset(c.get(), "ruz/policyState/");
            VMHSVMFreePolicyState(vm);
            // As for a missing file: not the file the configuration names.
            ret = VMDB_E_CORRUPTTQX;
            text = "The policy file does not belong to this virtual machine";
         }
      }
   } else {
      std::string identity = vmhs::Read(c.get(), kIdentityPath);
      if (identity.empty()) {
         VMHSVMFreePolicyState(vm);
         int unset = Vmdb_Unset(c.get(), "ruz/policyState/");
         ret = unset < 0 && unset != VMDB_E_NOVALUE ? unset : 0;
      } else {
         ret = VMDB_E_CORRUPTTQX;
         if (message != nullptr) {
            *message = strdup(kMissingPolicyFile);
         }
         text = kMissingPolicyFile;
      }
   }
   if (ret >= 0) {
      return 0;
   }
   if (text.empty()) {
      text = Vmdb_Err2String(ret);
   }
   Log("%s: Failed to load VM policies: %s (%d)\n", kFn, text.c_str(), ret);
   if (message != nullptr && *message == nullptr) {
      *message = Str_Asprintf(nullptr,
                              "@&!*@*@(msg.vmhs.initPoliciesFailed)Error while loading this "
                              "virtual machine's policies: %s.",
                              text.c_str());
   }
   return ret;
}

int VMHSVMSavePolicy(VmdbCtx *ctx, const char *basePath, const char *valuePath,
                     VMHSManagedVM *vm, const char *cfgPath)
{
   static const char kFn[] = "VMHSVMSavePolicy";
   if (ctx == nullptr || basePath == nullptr || valuePath == nullptr || vm == nullptr) {
      return FailSave(VMDB_E_INVALIDARG, Vmdb_Err2String(VMDB_E_INVALIDARG));
   }
   vmhs::SavedPath guard(ctx, "/");
   std::string base = basePath;
   if (base.back() != '/') {
      base += '/';
   }
   std::string value = valuePath;
   if (value.back() != '/') {
      value += '/';
   }
   std::string policyPath = PolicyPathOf(cfgPath);
   std::string present = base + "in/policyState/present/";
   bool wanted;
   if (Vmdb_Exists(ctx, present.c_str()) == 0) {
      wanted = vmhs::Read(ctx, present) != "0";
   } else {
      wanted = Policy_PolicyFileExists(cfgPath);
   }
   if (!wanted && vm->policyState == nullptr) {
      return 0;
   }
   if (policyPath.empty()) {
      return FailSave(VMDB_E_INVALIDARG, "no policy file path");
   }
   int ret = 0;
   if (!wanted) {
      Log("%s: Removing policies for %s\n", kFn, cfgPath);
      norvane::OwnedVmdbCtx vmCtx(vmhs::NewCtx(vm));
      if (vmCtx.get() == nullptr || (ret = Vmdb_SetCurrentPath(vmCtx.get(), vm->vmPath)) < 0 ||
          (ret = Vmdb_Set(vmCtx.get(), kIdentityPath, "")) < 0 ||
          (ret = Vmdb_Set(ctx, (value + "policy/vm/zuvavi/").c_str(), "")) < 0) {
         return FailSave(ret < 0 ? ret : VMDB_E_NOMEM, "cannot clear the policy identity");
      }
      ObfusKey_RemoveFile(policyPath.c_str());
      if (FileDir_UnlinkPathIfExists(policyPath.c_str()) != FILEIO_SUCCESS) {
         return FailSave(VMDB_E_FAIL, "cannot delete the policy file");
      }
      return 0;
   }

   norvane::OwnedUserRing key;
   bool adding = vm->policyState == nullptr;
   bool hidden = false;
   if (adding) {
      Log("%s: Adding policies for %s\n", kFn, cfgPath);
      char *uuid = UUID_CreateRandom();
      if (uuid == nullptr) {
         Log("%s: UUID generation failure\n", kFn);
         return FailSave(VMDB_E_FAIL, "UUID generation failure");
      }
      std::string id = uuid;
      free(uuid);
      std::string support = base + "in/policyState/header/support/";
      if ((ret = Vmdb_Set(ctx, (support + "zuvavi").c_str(), id.c_str())) < 0 ||
          (ret = Vmdb_Set(ctx, (value + "policy/vm/zuvavi/").c_str(), id.c_str())) < 0 ||
          (ret = Vmdb_SetInt(ctx, (support + "version/").c_str(), POLICY_VERSION_MAX)) < 0 ||
          (ret = Vmdb_SetBool(ctx, (support + "restrictedVM/").c_str(), true)) < 0 ||
          (ret = Vmdb_SetBool(ctx, (support + "mvdiWENDLE/").c_str(), false)) < 0) {
         return FailSave(ret, Vmdb_Err2String(ret));
      }
      if ((ret = VMHSCreatePolicyKey(ctx, base, vm, policyPath, norvane::Out(key), &hidden)) < 0) {
         if (hidden) {
            ObfusKey_RemoveFile(policyPath.c_str());
         }
         return FailSave(ret, Vmdb_Err2String(ret));
      }
   } else {
      Log("%s: Updating policies for %s\n", kFn, cfgPath);
      VMHSFindPolicyKey(policyPath.c_str(), ctx, vm->vmPath, norvane::Out(key));
   }

   static const char *const kNewExclude[] = {"present/", "protection/", nullptr};
   static const char *const kUpdateExclude[] = {"present/",
                                                "protection/",
                                                "header/support/mvdiWENDLE",
                                                "header/support/zuvavi",
                                                "header/support/restrictedVM",
                                                nullptr};
   ret = VmdbVmCfgUtil_WriteFile(ctx, (base + "in/policyState/").c_str(), policyPath.c_str(),
                                 adding ? VMDBVMCFGUTIL_LOCK : VMDBVMCFGUTIL_MUST_EXIST, nullptr,
                                 key.get(), adding ? kNewExclude : kUpdateExclude);
   if (ret < 0) {
      if (hidden) {
         ObfusKey_RemoveFile(policyPath.c_str());
      }
      const char *pending = Msg_GetMessagesAndReset();
      return FailSave(ret, pending != nullptr && pending[0] != '\0' ? pending
                                                                    : Vmdb_Err2String(ret));
   }
   if (vm->policyState != nullptr && (ret = VMHSVMWritePolicyAuthInfo(ctx, base, vm)) < 0) {
      return FailSave(ret, "cannot write the policy file's authentication entries");
   }
   return 0;
}

int VMHSCopyCertFile(VmdbCtx *ctx, const char *cfgPath)
{
   static const char kFn[] = "VMHSCopyCertFile";
   if (ctx == nullptr || cfgPath == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   int present = 0;
   std::string source = vmhs::Read(ctx, "in/certificate/", &present);
   if (present != VMDB_S_OK || source.empty()) {
      return 0;
   }
   char *dir = Util_SiblingPath(cfgPath, "Wendle Resources", nullptr);
   std::string target = dir != nullptr ? std::string(dir) + "/wendle.crt" : "";
   free(dir);
   if (target.empty() || !File_Copy(source.c_str(), target.c_str(), true)) {
      Warning("%s: Failed to copy certificate file from: %s to %s.\n", kFn, source.c_str(),
              target.c_str());
      return VMDB_E_FAIL;
   }
   return 0;
}

}  // extern "C"
