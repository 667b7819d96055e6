/*
 * The policy file: read into the state's subtree, written back from it,
 * and the authentication entries of its plain part edited in place under
 * the file's on-disk lock (policy.h).  Every rewrite goes through
 * Dictionary_Write, which replaces the file atomically: a failure leaves
 * the old file as it was.
 */
#include "policy/policy.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <string>

#include "file/file.h"
#include "file/fileLock.h"
#include "log/log.h"
#include "core/safeAlloc.h"
#include "util/util.h"
#include "policy/tarnPolicy.h"
#include "dictionary/dictionary.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "msg/msg.h"
#include "vmdbvmcfg/vmdbVmCfgUtil.h"

namespace {

const char kUnlockInstanceId[] = "metadata.unlock.instanceID";
const char kUnlockUserName[] = "metadata.unlock.username";
const char kUnlockServerURL[] = "metadata.unlock.serverURL";
const char kUnlockTriedInfo[] = "metadata.unlock.triedInfo";
const char kUnlockType[] = "metadata.unlock.type";
const char kActiveDirectory[] = "activeDirectory";
const char kManagedPassword[] = "managedPassword";

/* The policy path of a configuration (new), NULL when none can be made. */
char *PolicyPathOf(const char *cfgPath)
{
   if (cfgPath == nullptr) {
      return nullptr;
   }
   char *canonical = Util_GetCanonicalPath(cfgPath);
   if (canonical == nullptr) {
      return nullptr;
   }
   char *path = Util_SiblingPath(canonical, nullptr, POLICY_FILE_EXTENSION);
   free(canonical);
   return path;
}

bool Lock(const char *fn, const char *path, norvane::OwnedFileLock *lock)
{
   int err = 0;
   lock->reset(FileLock_Lock(path, false, POLICY_LOCK_WAIT_MSEC, &err, nullptr));
   if (lock->get() == nullptr) {
      Log("%s: Failed to obtain file lock. Error code: %d\n", fn, err);
      return false;
   }
   return true;
}

bool IsRegularFile(const char *path)
{
   struct stat st;
   return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

char *PlainOrEmpty(Dictionary *dict, const char *name)
{
   char *value = Dictionary_GetStringPlain(dict, nullptr, "%s", name);
   return value != nullptr ? value : strdup("");
}

int PolicyReadPolicyFile(PolicyState *state)
{
   VmdbCtx *clone = nullptr;
   int ret = Vmdb_CloneCtx(state->ctx, VMDB_CLONE_ROOT | VMDB_CLONE_PATH, &clone);
   if (ret >= 0) {
      ret = VmdbVmCfgUtil_ReadFile(clone, state->basePath, state->policyPath, nullptr,
                                   state->ring, true);
   }
   Vmdb_FreeCtx(clone);
   if (ret < 0) {
      Log("%s: failed to read in policy file: %d.\n", "PolicyReadPolicyFile", ret);
      return POLICY_VMDB_ERROR;
   }
   return POLICY_OK;
}

int PolicyWritePolicyFile(PolicyState *state)
{
   static const char kFn[] = "PolicyWritePolicyFile";
   if (state == nullptr || state->basePath == nullptr || state->policyPath == nullptr) {
      Log("%s: invalid arguments passed to function.\n", kFn);
      return POLICY_INVALID_ARGS;
   }
   char *id = nullptr;
   char *instanceId = nullptr;
   char *userName = nullptr;
   char *triedInfo = nullptr;
   bool skipType = false;
   int ret = Policy_GetPolicies(state, POLICY_ID_UNIQUE, &id, POLICY_ID_INSTANCE_ID, &instanceId,
                                POLICY_ID_UNLOCK_USERNAME, &userName, POLICY_ID_UNLOCK_TRIED_INFO,
                                &triedInfo, POLICY_ID_NEEDS_PASSWORD_CHANGE, &skipType,
                                POLICY_ID_END);
   if (ret != POLICY_OK) {
      Log("%s: unable to determine if the VM has policies: %d.\n", kFn, ret);
   } else if (!Policy_IsRestrictedVM(state) || id == nullptr || id[0] == '\0') {
      Log("%s: the VM does not appear to have valid policies. Policy file will not be "
          "updated.\n",
          kFn);
      ret = POLICY_INVALID_POLICIES;
   } else {
      VmdbCtx *clone = nullptr;
      int w = Vmdb_CloneCtx(state->ctx, VMDB_CLONE_ROOT | VMDB_CLONE_PATH, &clone);
      if (w >= 0) {
         w = VmdbVmCfgUtil_WriteFile(clone, state->basePath, state->policyPath,
                                     VMDBVMCFGUTIL_MUST_EXIST | VMDBVMCFGUTIL_LOCK |
                                        VMDBVMCFGUTIL_REPLACE | VMDBVMCFGUTIL_MUST_ENCRYPT,
                                     nullptr, state->ring, nullptr);
      }
      Vmdb_FreeCtx(clone);
      if (w < 0) {
         const char *text = Msg_GetMessagesAndReset();
         Log("%s: call to VmdbVmCfgUtil_WriteFile failed: %s.\n", kFn,
             text != nullptr && text[0] != '\0' ? text : Vmdb_Err2String(w));
      }
      ret = Policy_WriteAuthInfo(state, userName, triedInfo, instanceId, skipType);
   }
   free(id);
   free(instanceId);
   free(userName);
   free(triedInfo);
   return ret;
}

/* Sets or removes the tried info on the file of cfgPath, loaded without a
 * key (the sealed part is written back as it was). */
int EditUnlockInfo(const char *fn, const char *cfgPath, const char *triedInfo, bool remove)
{
   char *path = PolicyPathOf(cfgPath);
   if (path == nullptr) {
      return POLICY_DICT_ERROR;
   }
   std::string policyPath = path;
   free(path);
   norvane::OwnedFileLock lock;
   if (!Lock(fn, policyPath.c_str(), &lock)) {
      return POLICY_DICT_ERROR;
   }
   norvane::OwnedDictionary d{Dictionary_Create()};
   if (d.get() == nullptr || !Dictionary_LoadNoMsgs(d.get(), policyPath.c_str())) {
      Msg_Reset(false);
      Log("%s: Failed to unlock dictionary %s\n", fn, policyPath.c_str());
      return POLICY_DICT_ERROR;
   }
   if (remove) {
      Dictionary_Unset(d.get(), kUnlockTriedInfo);
   } else if (triedInfo != nullptr && triedInfo[0] != '\0') {
      Dictionary_SetStringPlain(d.get(), triedInfo, "%s", kUnlockTriedInfo);
   }
   if (!Dictionary_Write(d.get(), policyPath.c_str())) {
      Msg_Reset(false);
      return POLICY_DICT_ERROR;
   }
   return POLICY_OK;
}

}  // namespace

extern "C" {

int Policy_InitPolicies(PolicyState *state, char **message)
{
   if (message != nullptr) {
      *message = nullptr;
   }
   if (state == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   int ret = PolicyReadPolicyFile(state);
   if (ret != POLICY_OK) {
      return ret;
   }
   ret = Policy_CheckVersion(state, message);
   if (ret != POLICY_OK) {
      Log("%s: failed version check: %d.\n", "Policy_InitPolicies", ret);
   }
   return ret;
}

int Policy_SavePolicyFile(PolicyState *state)
{
   if (state == nullptr || !TarnPolicy_IsManagedVM(state->cfgPath)) {
      Log("%s: invalid arguments to function.\n", "Policy_SavePolicyFile");
      return POLICY_INVALID_ARGS;
   }
   return PolicyWritePolicyFile(state);
}

int Policy_WriteAuthInfo(PolicyState *state, const char *userName, const char *triedInfo,
                         const char *instanceId, bool skipType)
{
   static const char kFn[] = "Policy_WriteAuthInfo";
   if (state == nullptr || state->policyPath == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   char *type = nullptr;
   int ret = Policy_GetPolicies(state, POLICY_ID_AUTH_TYPE, &type, POLICY_ID_END);
   if (ret != POLICY_OK) {
      free(type);
      return ret;
   }
   std::string authType = type != nullptr ? type : "";
   free(type);

   norvane::OwnedFileLock lock;
   if (!Lock(kFn, state->policyPath, &lock)) {
      return POLICY_DICT_ERROR;
   }
   norvane::OwnedDictionary d{Dictionary_Create()};
   if (d.get() == nullptr ||
       !Dictionary_LoadAndUnlock(d.get(), state->policyPath, nullptr, state->ring, nullptr)) {
      Msg_Reset(false);
      Log("%s: Failed to unlock dictionary %s\n", kFn, state->policyPath);
      return POLICY_CRYPTO_ERROR;
   }
   const char *typeName = nullptr;
   if (strcasecmp(authType.c_str(), kActiveDirectory) == 0) {
      typeName = kActiveDirectory;
      if (userName != nullptr) {
         Dictionary_SetStringPlain(d.get(), userName, "%s", kUnlockUserName);
      }
   } else if (strcasecmp(authType.c_str(), kManagedPassword) == 0) {
      typeName = kManagedPassword;
   }
   if (typeName != nullptr) {
      if (instanceId != nullptr) {
         Dictionary_SetStringPlain(d.get(), instanceId, "%s", kUnlockInstanceId);
      }
      if (!skipType) {
         Dictionary_SetStringPlain(d.get(), typeName, "%s", kUnlockType);
      }
      char *server = nullptr;
      ret = Policy_GetPolicies(state, POLICY_ID_SERVER_ADDRESS, &server, POLICY_ID_END);
      if (ret != POLICY_OK) {
         Log("%s: unable to get serverURL from the VM's policies: %d.\n", kFn, ret);
         free(server);
         return ret;
      }
      Dictionary_SetStringPlain(d.get(), server != nullptr ? server : "", "%s", kUnlockServerURL);
      free(server);
   }
   if (triedInfo != nullptr) {
      Dictionary_SetStringPlain(d.get(), triedInfo, "%s", kUnlockTriedInfo);
   }
   if (!Dictionary_Write(d.get(), state->policyPath)) {
      Msg_Reset(false);
      return POLICY_DICT_ERROR;
   }
   return POLICY_OK;
}

int Policy_GetAuthInfo(const char *cfgPath, PolicyAuthInfo *info)
{
   static const char kFn[] = "Policy_GetAuthInfo";
   if (info == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   memset(info, 0, sizeof *info);
   char *path = PolicyPathOf(cfgPath);
   norvane::OwnedDictionary d{Dictionary_Create()};
   if (path == nullptr || d.get() == nullptr || !Dictionary_LoadNoMsgs(d.get(), path)) {
      const char *text = Msg_GetMessagesAndReset();
      Log("%s: Failed to load dictionary: %s\n", kFn,
          text != nullptr && text[0] != '\0' ? text : (path != nullptr ? path : "(null)"));
      free(path);
      return POLICY_DICT_ERROR;
   }
   free(path);
   info->instanceId = PlainOrEmpty(d.get(), kUnlockInstanceId);
   info->serverURL = PlainOrEmpty(d.get(), kUnlockServerURL);
   info->userName = PlainOrEmpty(d.get(), kUnlockUserName);
   info->triedInfo = PlainOrEmpty(d.get(), kUnlockTriedInfo);
   char *type = PlainOrEmpty(d.get(), kUnlockType);
   info->type = strcasecmp(type, kActiveDirectory) == 0   ? POLICY_AUTH_ACTIVE_DIRECTORY
                : strcasecmp(type, kManagedPassword) == 0 ? POLICY_AUTH_MANAGED_PASSWORD
                                                          : POLICY_AUTH_UNKNOWN;
   free(type);
   return POLICY_OK;
}

void Policy_FreeAuthInfo(PolicyAuthInfo *info)
{
   if (info == nullptr) {
      return;
   }
   free(info->instanceId);
   free(info->serverURL);
   free(info->userName);
   free(info->triedInfo);
   memset(info, 0, sizeof *info);
}

int Policy_WriteUnlockInfo(const char *cfgPath, const char *triedInfo)
{
   return EditUnlockInfo("Policy_WriteUnlockInfo", cfgPath, triedInfo, false);
}

int Policy_ClearUnlockInfo(const char *cfgPath)
{
   return EditUnlockInfo("Policy_ClearUnlockInfo", cfgPath, nullptr, true);
}

bool Policy_PolicyFileExists(const char *cfgPath)
{
   if (!IsRegularFile(cfgPath)) {
      return false;
   }
   char *path = PolicyPathOf(cfgPath);
   bool exists = IsRegularFile(path);
   free(path);
   return exists;
}

}  // extern "C"
