/*
 * The guest-tools and virtual-hardware upgrade back ends of a powered-off
 * VM: tool scripts, time synchronisation, log level, upgrade policy, the
 * pending guest-customisation package, the installer's offline state, the
 * scheduled upgrade settings and the change of the virtual hardware.
 *
 * An old customisation package is deleted only as the last step of a call
 * that succeeded, and only when it lies in the VM's own directory: the key
 * is outside input and may name any file.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "keySafe/keySafe.h"
#include "disklib/diskLib.h"
#include "featureState/featureState.h"
#include "file/fileDir.h"
#include "file/file.h"
#include "log/log.h"
#include "string/strutil.h"
#include "upgradeVM/upgradeVM.h"
#include "zestroOffline/zestroCrypto.h"
#include "zestro/zestroEnum.h"
#include "zestroOffline/zestroHostLog.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOffline/zestroOfflineInt.h"
#include "core/scopeGuard.h"

namespace {

ConfigOps *Ops(ZestroOffline *handle)
{
   return ZestroOfflineGetConfigOps(handle);
}

std::string BaseName(const char *path)
{
   const char *slash = strrchr(path, '/');
   return slash != nullptr ? slash + 1 : path;
}

/* ---- Tools ---- */

typedef ToolsFieldsShared ToolsFields;
typedef ZestroOfflineImplToolsTable ToolsTable;

const char kPackage[] = "tools.deployPkg.fileName";
const char kGuestLogLevel[] = "tqx.log.guest.level";
const char kUpgradePolicy[] = "tools.upgrade.policy";

const ZestroEnumName kGuestLogLevels[] = {
   {"off", 0}, {"error", 1}, {"warning", 2}, {"notice", 3}, {"info", 4}, {"verbose", 5},
   {"trivia", 6}, {nullptr, -1},
};
const ZestroEnumName kUpgradePolicies[] = {
   {"useGlobal", 0}, {"manual", 1}, {"upgradeAtPowerCycle", 2}, {nullptr, -1},
};

struct ToolsBool {
   const char *key;
   bool defaultValue;
   bool ToolsFields::*field;
   void (*ToolsTable::*setter)(ZestroOffline *, MsgList **, bool);
};

const ToolsBool kToolsBools[] = {
   {"tools.syncTime", false, &ToolsFields::toolsSyncTime, &ToolsTable::SetSyncTime},
   {"time.synchronize.allow", true, &ToolsFields::allowSyncTime, &ToolsTable::SetAllowSyncTime},
   {"toolScripts.afterPowerOn", true, &ToolsFields::afterPowerOn, &ToolsTable::SetAfterPowerOn},
   {"toolScripts.afterResume", true, &ToolsFields::afterResume, &ToolsTable::SetAfterResume},
   {"toolScripts.beforeSuspend", true, &ToolsFields::beforeSuspend,
    &ToolsTable::SetBeforeSuspend},
   {"toolScripts.beforePowerOff", true, &ToolsFields::beforePowerOff,
    &ToolsTable::SetBeforePowerOff},
   {"messageBus.tunnelEnabled", false, &ToolsFields::messageBusTunnelEnabled,
    &ToolsTable::SetMessageBusTunnelEnabled},
   {"tools.guest.desktop.autolock", false, &ToolsFields::toolsDesktopAutolock,
    &ToolsTable::SetDesktopAutolock},
};

void QueryTools(ZestroOffline *handle, MsgList **, ToolsFields *f)
{
   if (!handle->toolsVersionKnown) {
      ZestroOfflineGetToolsVersion(handle);
   }
   ConfigOps *ops = Ops(handle);
   f->running = false;
   f->version = handle->toolsVersion;
   f->installType = 0;
   for (const ToolsBool &row : kToolsBools) {
      f->*row.field = ops->GetBool(ops, row.defaultValue, row.key);
   }
   f->upgradePolicy = Zestro_ConfigGetEnum(ops, kUpgradePolicy, kUpgradePolicies);
   f->guestLogLevel = Zestro_ConfigGetEnum(ops, kGuestLogLevel, kGuestLogLevels);
   char *package = ops->GetString(ops, "", kPackage);
   if (package != nullptr && package[0] != '\0') {
      f->pendingPkgPathname = strdup(ZestroOfflineResolve(handle, package).c_str());
      free(package);
   } else {
      f->pendingPkgPathname = package != nullptr ? package : strdup("");
   }
}

template <size_t I>
void SetToolsBool(ZestroOffline *handle, MsgList **, bool value)
{
   const ToolsBool &row = kToolsBools[I];
   ConfigOps *ops = Ops(handle);
   /* Only the sync permission is set-or-remove: the others are always
    * written, so that a later change of a default leaves them alone. */
   if (row.setter == &ToolsTable::SetAllowSyncTime) {
      ConfigOps_SetBoolOrRemove(ops, nullptr, row.key, row.defaultValue, value);
   } else {
      ops->SetBool(ops, value, row.key);
   }
}

template <size_t... I>
void RegisterToolsBools(std::index_sequence<I...>)
{
   ((ZestroOfflineImplTools.*kToolsBools[I].setter = SetToolsBool<I>), ...);
}

void SetGuestLogLevel(ZestroOffline *handle, MsgList **, int32_t level)
{
   Zestro_ConfigSetEnum(Ops(handle), nullptr, kGuestLogLevel, kGuestLogLevels, level);
}

void SetUpgradePolicy(ZestroOffline *handle, MsgList **, int32_t policy)
{
   Zestro_ConfigSetEnum(Ops(handle), nullptr, kUpgradePolicy, kUpgradePolicies, policy);
}

/* Deletes the replaced package when it lies in the VM's directory or
 * below it; logs and keeps any other file. */
void DeleteOldPackage(ZestroOffline *handle, const std::string &path)
{
   std::string vmDir = ZestroOfflineConfigDir(handle);
   if (!ZestroOfflineIsInside(path, vmDir.empty() ? "." : vmDir)) {
      Log("[%s]: IMC package %s is outside the VM's directory, kept.\n",
          "ZestroOfflineToolsSetPendingPackage", path.c_str());
      return;
   }
   if (FileDir_UnlinkPathIfExists(path.c_str()) == FILEIO_SUCCESS) {
      Log("[%s]: IMC package %s is deleted.\n", "ZestroOfflineToolsSetPendingPackage",
          path.c_str());
   }
}

bool RekeyPackage(ZestroOffline *handle, MsgList **messages, const char *pathname,
                  const char *keyId)
{
   ConfigOps *ops = Ops(handle);
   KeySafeUserRing *userRing = nullptr;
   KeySafeUserRing *dataRing = nullptr;
   bool ok = Zestro_CreateFQIDUserRing(nullptr, keyId, messages, &userRing) &&
             Zestro_GetDataFileRing(ops, messages, nullptr, &dataRing);
   if (ok) {
      Hostlog *hostLog = nullptr;
      if (Zestro_HostLogPrepare(ops, handle->path, false, &hostLog)) {
         ok = Zestro_CryptoUpdatePendingPkg(ops, hostLog, handle->path, pathname, dataRing,
                                            userRing, messages);
         Zestro_HostLogCleanup(handle->path, ok, &hostLog);
      } else {
         MsgList_Append(messages, MSGID(zestro.enc.error) "Internal encryption error.");
         ok = false;
      }
   }
   KeySafeUserRing_Destroy(userRing);
   KeySafeUserRing_Destroy(dataRing);
   return ok;
}

void SetPendingPackage(ZestroOffline *handle, MsgList **messages, const char *pathname,
                       const char *keyId)
{
   ConfigOps *ops = Ops(handle);
   char *current = ops->GetString(ops, "", kPackage);
   std::string old;
   if (current != nullptr && current[0] != '\0') {
      if (pathname != nullptr && pathname[0] != '\0' && BaseName(pathname) == BaseName(current)) {
         Log("[%s]: IMC package %s is unchanged, nothing to do.\n",
             "ZestroOfflineToolsSetPendingPackage", current);
      } else {
         old = ZestroOfflineResolve(handle, current);
      }
   }
   free(current);
   if (pathname == nullptr) {
      ConfigOps_Remove(ops, nullptr, kPackage);
   } else if (keyId == nullptr) {
      ConfigOps_SetStringOrRemove(ops, nullptr, kPackage, nullptr, pathname);
   } else if (!RekeyPackage(handle, messages, pathname, keyId)) {
      return;
   }
   if (!old.empty()) {
      DeleteOldPackage(handle, old);
   }
}

/* ---- ToolsInstallManager ---- */

void QueryToolsInstallManager(ZestroOffline *handle, MsgList **,
                              ToolsInstallManagerFieldsShared *f)
{
   ConfigOps *ops = Ops(handle);
   char *file = ops->GetString(ops, nullptr, "extendedConfigFile");
   if (file != nullptr && file[0] != '\0') {
      std::string path = ZestroOfflineResolve(handle, file);
      if (File_Exists(path.c_str())) {
         f->extendedConfigFile = strdup(path.c_str());
      }
   }
   free(file);
   f->lastInstallError = ops->GetInt(ops, 0, "toolsInstallManager.lastInstallError");
   f->updateCounter = ops->GetInt(ops, 0, "toolsInstallManager.updateCounter");
}

/* ---- Upgrade ---- */

const char kScheduledState[] = "virtualHW.scheduledUpgrade.state";
const char kScheduledWhen[] = "virtualHW.scheduledUpgrade.when";
const char kScheduledVersion[] = "virtualHW.scheduledUpgrade.version";
const char kScheduledReason[] = "virtualHW.scheduledUpgrade.reason";
const char kNeedsPowerOn[] = "virtualHW.scheduledUpgrade.poweredOffNeedsPowerOn";
const char kProductCompatibility[] = "virtualHW.productCompatibility";
const int32_t kMaxScheduledVersion = 21;
const int32_t kPlatformHosted = 0;

const ZestroEnumName kUpgradeStates[] = {
   {nullptr, 0}, {"scheduled", 1}, {"done", 2}, {"failed", 3}, {nullptr, -1},
};
const ZestroEnumName kUpgradeWhens[] = {
   {nullptr, 0}, {"safe", 1}, {"always", 2}, {nullptr, -1},
};

void QueryUpgrade(ZestroOffline *handle, MsgList **, UpgradeFieldsShared *f)
{
   ConfigOps *ops = Ops(handle);
   f->poweredOffNeedsPowerOn = ops->GetBool(ops, false, kNeedsPowerOn);
   f->scheduledUpgradeVersion = ops->GetInt(ops, 0, kScheduledVersion);
   f->productCompatibility = ops->GetString(ops, nullptr, kProductCompatibility);
   f->scheduledUpgradeReason = ops->GetString(ops, nullptr, kScheduledReason);
   f->scheduledUpgradeState = Zestro_ConfigGetEnum(ops, kScheduledState, kUpgradeStates);
   f->scheduledUpgradeWhen = Zestro_ConfigGetEnum(ops, kScheduledWhen, kUpgradeWhens);
}

void SetPoweredOffNeedsPowerOn(ZestroOffline *handle, MsgList **, bool needsPowerOn)
{
   ConfigOps_SetBoolOrRemove(Ops(handle), nullptr, kNeedsPowerOn, false, needsPowerOn);
}

void SetProductCompatibility(ZestroOffline *handle, MsgList **, const char *text)
{
   ConfigOps_SetStringOrRemove(Ops(handle), nullptr, kProductCompatibility, nullptr, text);
}

void SetScheduledUpgradeReason(ZestroOffline *handle, MsgList **messages, const char *reason)
{
   if (reason == nullptr) {
      MsgList_Append(messages, MSGID(upgrade.invalidUpgradeReason)
                     "The upgrade reason value is invalid.");
      return;
   }
   ConfigOps_SetStringOrRemove(Ops(handle), nullptr, kScheduledReason, nullptr, reason);
}

void SetScheduledUpgradeState(ZestroOffline *handle, MsgList **, int32_t state)
{
   Zestro_ConfigSetEnum(Ops(handle), nullptr, kScheduledState, kUpgradeStates, state);
}

void SetScheduledUpgradeWhen(ZestroOffline *handle, MsgList **, int32_t when)
{
   Zestro_ConfigSetEnum(Ops(handle), nullptr, kScheduledWhen, kUpgradeWhens, when);
}

void SetScheduledUpgradeVersion(ZestroOffline *handle, MsgList **messages, int32_t version)
{
   bool future = FeatureState_IsOn(FEATURE_HwVersionFuture);
   if (version == 255 || version < 0 || (version > kMaxScheduledVersion && !future)) {
      MsgList_Append(messages, MSGID(upgrade.invalidUpgradeVersion)
                     "Upgrade version value (%d) is invalid.", version);
      return;
   }
   ConfigOps_SetIntOrRemove(Ops(handle), nullptr, kScheduledVersion, 0, version);
}

void ChangeVirtualHardware(ZestroOffline *handle, ZestroCompletionCb, void *,
                           MsgList **messages, int32_t newHwVersion, int32_t newCfgVersion,
                           int32_t platform, bool force)
{
   KeySafeUserRing *ring = nullptr;
   if (!ZestroOfflineGetDataFileRing(handle, messages, &ring)) {
      return;
   }
   norvane::OwnedUserRing ringFree(ring);
   if (handle->batchOpen) {
      MsgList_Append(messages, MSGID(zestroOffline.gotBatch)
                     "An offline batch is already in progress.");
      return;
   }
   if (ZestroOfflineGetLocked(handle)) {
      MsgList_Append(messages, MSGID(zestro.method.mutableLocked)
                     "The operation failed because the virtual machine is encrypted and must be "
                     "unlocked in order to allow modification.");
      return;
   }
   if (newHwVersion < 1 || newCfgVersion < 1) {
      MsgList_Append(messages, MSGID(zestro.upgradeVirtualHardware.badParameters)
                     "The new hardware version and/or configuration version are invalid.");
      return;
   }
   uint32_t deviceRule =
      platform == kPlatformHosted ? UPGRADEVM_PLATFORM_HOSTED : UPGRADEVM_PLATFORM_BRAKK;
   MsgList *questions = nullptr;
   bool accepted = UpgradeVM_Check(handle->path, handle->dict, (uint32_t)newHwVersion,
                                   (uint32_t)newCfgVersion, ring, handle->keyLocatorState, force,
                                   &questions);
   if (!accepted || questions != nullptr) {
      MsgList_AppendMsgList(messages, questions);
      if (accepted) {
         MsgList_Append(messages, MSGID(zestro.upgradeVirtualHardware.reallyUpgrade)
                        "Are you sure you want to continue?");
      }
      return;
   }
   bool ok = UpgradeVM_UpgradeDisks(handle->path, handle->dict, ring, handle->keyLocatorState,
                                    messages);
   UpgradeVM_FixDiskDeviceTypes(handle->path, handle->dict, ring, 4);
   ok = UpgradeVMAddRemoveDevice(handle->path, handle->dict, (uint32_t)newHwVersion,
                                 (uint32_t)newCfgVersion, deviceRule) && ok;
   ConfigOps *ops = Ops(handle);
   if (!ok) {
      MsgList_Append(messages, MSGID(zestro.upgradeVirtualHardware.failure)
                     "Unable to change virtual hardware for virtual machine: %s.", handle->path);
      ZestroOfflineWrite(handle, messages);
   } else if (ZestroOfflineWrite(handle, messages)) {
      char *state = ops->GetString(ops, nullptr, kScheduledState);
      bool scheduled = state != nullptr && strcasecmp(state, "scheduled") == 0;
      free(state);
      if (scheduled) {
         for (const char *key : {kScheduledState, kScheduledWhen, kScheduledVersion,
                                 kScheduledReason}) {
            ConfigOps_Remove(ops, nullptr, key);
         }
         if (!ZestroOfflineWrite(handle, messages)) {
            return;
         }
      }
   }
   ZestroOfflineReload(handle, messages);
}

}  // namespace

extern "C" void ZestroOfflineGetToolsVersion(ZestroOffline *handle)
{
   const char *fn = "ZestroOfflineGetToolsVersion";
   DiskFieldsShared disks = {};
   MsgList *messages = nullptr;
   if (ZestroOfflineImplDisk.Query == nullptr) {
      Log("%s: Failed to query disks: %s\n", fn, "no disk back end");
      return;
   }
   ZestroOfflineImplDisk.Query(handle, &messages, &disks);
   KeySafeUserRing *ring = nullptr;
   if (messages != nullptr || !ZestroOfflineGetDataFileRing(handle, &messages, &ring)) {
      char *text = MsgList_ToString(messages);
      Log("%s: Failed to query disks: %s\n", fn, text != nullptr ? text : "");
      free(text);
      MsgList_Free(messages);
      ZestroFieldsFreeMembers_DiskFieldsShared(&disks);
      return;
   }
   uint32_t version = 0;
   bool listed = false;
   bool read = false;
   for (uint64_t i = 0; i < disks.perDiskCount; i++) {
      const char *path = disks.perDisk[i].backingPathName;
      if (path == nullptr || path[0] == '\0') {
         continue;
      }
      listed = true;
      DiskHandle disk = nullptr;
      if (DiskLib_Open(path, 0x10007, ring, &disk) != DISKLIBERR_SUCCESS) {
         continue;
      }
      char *value = nullptr;
      uint32_t number;
      if (DiskLib_DBGet(disk, "toolsVersion", &value) == DISKLIBERR_SUCCESS &&
          value != nullptr && StrUtil_StrToUint(&number, value) && number > version) {
         version = number;
      }
      free(value);
      DiskLib_Close(disk);
      read = true;
   }
   if (listed && !read) {
      version = 0xFFFFFFFF;
   }
   ZestroFieldsFreeMembers_DiskFieldsShared(&disks);
   KeySafeUserRing_Destroy(ring);
   handle->toolsVersion = version;
   handle->toolsVersionKnown = true;
   Log("%s: updated tools version to %x\n", fn, version);
}

extern "C" void ZestroOfflineRegisterTools(void)
{
   ZestroOfflineImplToolsTable &t = ZestroOfflineImplTools;
   t.Query = QueryTools;
   RegisterToolsBools(std::make_index_sequence<std::size(kToolsBools)>());
   t.SetGuestLogLevel = SetGuestLogLevel;
   t.SetUpgradePolicy = SetUpgradePolicy;
   t.SetPendingPackage = SetPendingPackage;
}

extern "C" void ZestroOfflineRegisterToolsInstallManager(void)
{
   ZestroOfflineImplToolsInstallManager.Query = QueryToolsInstallManager;
}

extern "C" void ZestroOfflineRegisterUpgrade(void)
{
   ZestroOfflineImplUpgradeTable &t = ZestroOfflineImplUpgrade;
   t.Query = QueryUpgrade;
   t.SetPoweredOffNeedsPowerOn = SetPoweredOffNeedsPowerOn;
   t.SetProductCompatibility = SetProductCompatibility;
   t.SetScheduledUpgradeReason = SetScheduledUpgradeReason;
   t.SetScheduledUpgradeState = SetScheduledUpgradeState;
   t.SetScheduledUpgradeWhen = SetScheduledUpgradeWhen;
   t.SetScheduledUpgradeVersion = SetScheduledUpgradeVersion;
   t.ChangeVirtualHardware = ChangeVirtualHardware;
}
