/*
 * The LogTQX and MiscOpts back ends: the VM process's log file and log
 * levels, and the many VM options a powered-off VM's configuration holds
 * (directories, view modes, host integration switches, read-me files).
 *
 * Log modules become part of a key name: one that the configuration's
 * name rule would refuse (blanks, control bytes, "#", "=") is refused here
 * rather than written as a key that does not load back.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <set>
#include <string>

#include <vector>

#include "keySafe/keySafe.h"
#include "file/file.h"
#include "keyLocator/keyLocator.h"
#include "log/log.h"
#include "productState/productState.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "zestro/zestro.h"
#include "zestro/zestroEnum.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOffline/zestroOfflineFirmware.h"
#include "zestroOffline/zestroOfflineInt.h"
#include "zestroOffline/zestroOfflineLabel.h"

namespace {

ConfigOps *Ops(ZestroOffline *handle)
{
   return ZestroOfflineGetConfigOps(handle);
}

/* A new text: name joined to the configuration's directory unless full. */
char *Resolve(ZestroOffline *handle, const char *name)
{
   return strdup(ZestroOfflineResolve(handle, name).c_str());
}

/* The key's text resolved against the configuration's directory, or NULL. */
char *ResolvedKey(ZestroOffline *handle, const char *key)
{
   ConfigOps *ops = Ops(handle);
   char *text = ops->GetString(ops, nullptr, key);
   if (text == nullptr) {
      return nullptr;
   }
   char *out = Resolve(handle, text);
   free(text);
   return out;
}

bool IsConfigDir(ZestroOffline *handle, const char *dir)
{
   return dir != nullptr && File_IsSameFile(dir, ZestroOfflineConfigDir(handle).c_str());
}

/* ---- LogTQX ---- */

#define INVALID_MODULE MSGID(LogTQX.invalidModule) "Specify a valid log module."
#define LEVEL_OUT_OF_RANGE MSGID(LogTQX.logLevelOutOfRange) "Log level %d is out of range."

const int32_t kMaxLogLevel = 127;

void QueryLogTQX(ZestroOffline *handle, MsgList **, LogTQXFieldsShared *f)
{
   ConfigOps *ops = Ops(handle);
   f->enableLogging = ops->GetBool(ops, true, "logging");
   char *name = ops->GetString(ops, nullptr, "tqx.log.fileName");
   if (name == nullptr) {
      name = ops->GetString(ops, "norvane.log", "log.fileName");
   }
   f->logFileName = Resolve(handle, name);
   free(name);
}

void SetEnableLogging(ZestroOffline *handle, MsgList **, bool enable)
{
   ConfigOps_SetBoolOrRemove(Ops(handle), nullptr, "logging", true, enable);
}

void SetLogFileName(ZestroOffline *handle, MsgList **, const char *fileName)
{
   std::string stored = fileName != nullptr ? fileName : "";
   if (fileName != nullptr && File_IsFullPath(fileName)) {
      char *dir = nullptr;
      char *base = nullptr;
      File_GetPathName(fileName, &dir, &base);
      if (IsConfigDir(handle, dir) && base != nullptr) {
         stored = base;
      }
      free(dir);
      free(base);
   }
   ConfigOps_SetStringOrRemove(Ops(handle), nullptr, "tqx.log.fileName", nullptr,
                               fileName != nullptr ? stored.c_str() : nullptr);
}

void SetLogLevel(ZestroOffline *handle, MsgList **messages, const char *module, int32_t level)
{
   bool valid = ZestroOfflineIsKeyWord(module);
   if (!valid) {
      MsgList_Append(messages, INVALID_MODULE);
   }
   if (level < 0 || level > kMaxLogLevel) {
      MsgList_Append(messages, LEVEL_OUT_OF_RANGE, level);
      return;
   }
   if (valid) {
      std::string key = std::string("loglevel.tqx.") + module;
      ConfigOps_SetIntOrRemove(Ops(handle), nullptr, key.c_str(), 0, level);
   }
}

void ControlModuleLogLevel(ZestroOffline *handle, MsgList **messages, const char *module,
                           int32_t level)
{
   bool empty = module == nullptr || module[0] == '\0';
   if (empty || Log_ModuleIndex(module) < 0) {
      if (empty) {
         MsgList_Append(messages, INVALID_MODULE);
      } else {
         MsgList_Append(messages, MSGID(LogTQX.invalidModuleName) "Log module %s is invalid.",
                        module);
      }
      if (level > kMaxLogLevel) {
         MsgList_Append(messages, LEVEL_OUT_OF_RANGE, level);
      }
      return;
   }
   if (level > kMaxLogLevel) {
      MsgList_Append(messages, LEVEL_OUT_OF_RANGE, level);
      return;
   }
   std::string key = std::string("tqx.log.filter.minLogLevel.") + module;
   ConfigOps *ops = Ops(handle);
   if (level < 0) {
      ConfigOps_Remove(ops, nullptr, key.c_str());
   } else {
      ops->SetString(ops, Log_LevelInfo((uint32_t)level)->name, key.c_str());
   }
}

/* ---- MiscOpts ---- */

typedef MiscOptsFieldsShared Fields;
typedef ZestroOfflineImplMiscOptsTable Table;

const ZestroEnumName kViewModes[] = {
   {"windowed", 0}, {"fullscreen", 1}, {"panemo", 2}, {"none", 3}, {nullptr, -1},
};
const ZestroEnumName kHostLocalSwap[] = {
   {"inherit", 2}, {"disabled", 0}, {"enabled", 1}, {nullptr, -1},
};
const ZestroEnumName kBuildTypes[] = {
   {"default", 0}, {"release", 1}, {"debug", 2}, {"stats", 3}, {nullptr, -1},
};
const ZestroEnumName kEncryptionTypes[] = {
   {"none", 0}, {"partial", 1}, {"full", 2}, {nullptr, -1},
};

const char kViewModeAtPowerOn[] = "gui.viewModeAtPowerOn";
const char kLastPoweredViewMode[] = "gui.lastPoweredViewMode";
const char kHostLocalSwapKey[] = "sched.swap.hostLocal";
const char kBuildType[] = "tqx.buildType";
const char kEncryptionType[] = "tqx.encryptionType";
const char kPanemoColor[] = "panemo.customColor";
const char kReadMeCount[] = "readme.numFiles";
const char kReadMeWord[] = "readme";
const char kReadMeFileName[] = "fileName";

struct IntKey {
   const char *key;
   int32_t defaultValue;
   int32_t Fields::*field;
};
const IntKey kIntKeys[] = {
   {"config.version", 1, &Fields::configVersion},
   {"disklib.dataCacheMaxRAIOSize", -1, &Fields::dataCacheMaxRAIOSize},
   {"MemTrimRate", 30, &Fields::memTrimRate},
   {"printers.updateIntervalSecs", 60, &Fields::printersUpdateIntervalSecs},
   {"virtualHW.version", 1, &Fields::virtualHWVersion},
   {"tqx.hotRemoveWait", 60, &Fields::maxHotRemoveWait},
};

struct TextKey {
   const char *key;
   const char *defaultValue;
   char *Fields::*field;
};
const TextKey kTextKeys[] = {
   {"deploymentPlatform", "windows", &Fields::deploymentPlatform},
   {"fileSearchPath", ".", &Fields::fileSearchPath},
   {"priority.grabbed", nullptr, &Fields::grabbed},
   {"priority.ungrabbed", nullptr, &Fields::ungrabbed},
   {"migrate.hostlog", nullptr, &Fields::migrateHostlog},
   {"policy.vm.instanceid", nullptr, &Fields::policyInstanceid},
   {"policy.vm.managedVM", "UNKNOWN", &Fields::policyManagedVM},
   {"policy.vm.zuvavi", nullptr, &Fields::policyZuvavi},
   {"proxyApps.hostPublishDirectory", nullptr, &Fields::proxyAppsHostPublishDirectory},
   {"selmire.renamePathPrefix", nullptr, &Fields::renamePathPrefix},
   {"tqx.stderr", nullptr, &Fields::stderrfile},
   {"tqx.stdin", nullptr, &Fields::stdinfile},
   {"tqx.stdout", nullptr, &Fields::stdoutfile},
   {kPanemoColor, "#c0c0c0", &Fields::panemoCustomColor},
};

/* Joined with the configuration's directory when relative. */
const TextKey kPathKeys[] = {
   {"namespaceMgr.dbFile", nullptr, &Fields::namespaceDataFileName},
   {"dataSetsMgr.diskStoreFile", nullptr, &Fields::dataSetsDiskModeStoreFileName},
   {"dataSetsMgr.vmStoreFile", nullptr, &Fields::dataSetsVmModeStoreFileName},
};

/* Read from the encrypted part of the configuration. */
const TextKey kEncryptedKeys[] = {
   {"ancestorDataFileKeys", nullptr, &Fields::ancestorDataFileKeys},
   {"cryptoState", nullptr, &Fields::cryptoState},
   {"dataFileKey", nullptr, &Fields::dataFileKey},
};

struct BoolKey {
   const char *key;
   bool defaultValue;
   bool Fields::*field;
   void (*Table::*setter)(ZestroOffline *, MsgList **, bool);
};
const BoolKey kBoolKeys[] = {
   {"usb.vbluetooth.startConnected", false, &Fields::bluetoothStartConnected, nullptr},
   {"buslogic.noDriver", true, &Fields::buslogicNeeded, nullptr},
   {"lsilogic.noDriver", true, &Fields::lsilogicNeeded, nullptr},
   {"ctkEnabled", false, &Fields::ctkEnabled, &Table::SetCtkEnabled},
   {"debugStub.allow", true, &Fields::debugStubAllow, nullptr},
   {"gui.exitAtPowerOff", false, &Fields::exitAtPowerOff, nullptr},
   {"hpet0.present", false, &Fields::hpetPresent, nullptr},
   {"inVMTeam", false, &Fields::inVMTeam, &Table::SetInVMTeam},
   {"easyInstall.keepFloppy", false, &Fields::keepEasyInstallFloppy, nullptr},
   {"monitor_control.log_vmsample", false, &Fields::logVmSample, &Table::EnableLogVmSample},
   {"proxyApps.publishToGuest", false, &Fields::proxyAppsPublishToGuest,
    &Table::SetProxyAppsPublishToGuest},
   {"proxyApps.publishToHost", true, &Fields::proxyAppsPublishToHost,
    &Table::SetProxyAppsPublishToHost},
   {"printers.enabled", false, &Fields::printersEnabled, nullptr},
   {"printers.matchDefault", true, &Fields::printersMatchDefault, nullptr},
   {"skipAntivirusCheck", false, &Fields::skipAntivirusCheck, nullptr},
   {"suspend.disabled", false, &Fields::suspendDisabled, nullptr},
   {"templateVM", false, &Fields::templateVM, nullptr},
   {"touchscreen.vusb.present", false, &Fields::touchscreenPresent, nullptr},
   {"updateAgent.installed", false, &Fields::updateAgentInstalled, nullptr},
   {"chipset.useAcpiBattery", false, &Fields::virtualACPIBattery, nullptr},
   {"chipset.useApmBattery", false, &Fields::virtualAPMBattery, nullptr},
   {"xpMode.enabled", false, &Fields::xpModeEnabled, nullptr},
   {"panemo.useCustomColor", false, &Fields::useCustomColor, &Table::SetUseCustomColor},
   {"panemo.enableLaunchMenu", true, &Fields::enableLaunchMenu, &Table::SetEnableLaunchMenu},
   {"panemo.showTaskbar", false, &Fields::showTaskbar, &Table::SetShowTaskbar},
   {"panemo.showBadges", true, &Fields::showBadges, &Table::SetShowBadges},
   {"panemo.showBorders", true, &Fields::showBorders, &Table::SetShowBorders},
   {"sched.pmem.failoverEnabled", false, &Fields::pmemFailoverEnabled,
    &Table::SetPMemFailoverEnabled},
   {"tqx.scoreboard.enabled", true, &Fields::tqxStatsCollection, nullptr},
   {"tqx.vmOpNotificationToApp.enabled", false, &Fields::vmOpNotificationToApp, nullptr},
};

const int32_t kProductWithCliHltExit = 4;

/* "." or absent is the configuration's directory; relative ones join it. */
char *DirectoryKey(ZestroOffline *handle, const char *key)
{
   ConfigOps *ops = Ops(handle);
   char *text = ops->GetString(ops, nullptr, key);
   char *out = text == nullptr || strcmp(text, ".") == 0 ? strdup(ZestroOfflineConfigDir(handle).c_str())
                                                          : Resolve(handle, text);
   free(text);
   return out;
}

void ReadCheckpoint(ZestroOffline *handle, ConfigOps *ops, Fields *f)
{
   f->checkpointState = ZestroOfflineFindSuspendState(handle, ops);
   if (f->checkpointState == nullptr) {
      return;
   }
   std::string memory = f->checkpointState;
   size_t length = memory.size();
   for (const char *ending : {".tqsn", ".tqss"}) {
      if (length > 5 && strcasecmp(memory.c_str() + length - 5, ending) == 0) {
         memory.replace(length - 5, 5, ".tqem");
         if (File_Exists(memory.c_str())) {
            f->checkpointMemory = strdup(memory.c_str());
         }
         break;
      }
   }
}

/* The files in ascending order, as a walk of every number below the count
 * would list them. */
void ReadReadMeInfo(ConfigOps *ops, Fields *f)
{
   int32_t count = ops->GetInt(ops, 0, kReadMeCount);
   f->readMeInfo.maxFiles = count;
   size_t found = 0;
   uint32_t *numbers = ConfigOps_NumberedKeys(ops, kReadMeWord, kReadMeFileName, INT32_MAX - 1,
                                              count, false, &found);
   if (numbers == nullptr) {
      return;
   }
   f->readMeInfo.files = (char **)calloc(found, sizeof(char *));
   for (size_t k = 0; f->readMeInfo.files != nullptr && k < found; k++) {
      uint32_t n = numbers[k];
      char key[48];
      snprintf(key, sizeof key, "%s%u.%s", kReadMeWord, n, kReadMeFileName);
      char *name = ops->GetString(ops, nullptr, key);
      if (name != nullptr) {
         f->readMeInfo.files[f->readMeInfo.filesCount++] = name;
      }
   }
   free(numbers);
}

/* The key server and key of the first key-server locator of an encrypted
 * configuration's key safe, depth first; both stay absent otherwise. */
void ReadKeyServer(ZestroOffline *handle, Fields *f)
{
   KeySafe *imported = nullptr;
   const KeySafe *safe = Dictionary_GetKeySafe(handle->dict);
   if (safe == nullptr) {
      char *text = Dictionary_GetStringPlain(handle->dict, nullptr, "encryption.keySafe");
      if (text == nullptr) {
         return;
      }
      if (KeySafe_Import(text, strlen(text), &imported) != KEYSAFE_ERROR_SUCCESS) {
         imported = nullptr;
      }
      free(text);
      safe = imported;
   }
   std::vector<const KeyLocator *> pending;
   if (safe != nullptr && KeySafe_GetLocator(safe) != nullptr) {
      pending.push_back(KeySafe_GetLocator(safe));
   }
   while (!pending.empty()) {
      const KeyLocator *l = pending.back();
      pending.pop_back();
      switch (KeyLocator_GetType(l)) {
      case KEYLOCATOR_TYPE_FQID: {
         const char *server = KeyLocator_FQIDGetServerId(l);
         const char *key = KeyLocator_FQIDGetKeyId(l);
         f->keyServerId = server != nullptr ? strdup(server) : nullptr;
         f->keyId = key != nullptr ? strdup(key) : nullptr;
         pending.clear();
         break;
      }
      case KEYLOCATOR_TYPE_PAIR:
         if (KeyLocator_PairGetLocator(l) != nullptr) {
            pending.push_back(KeyLocator_PairGetLocator(l));
         }
         break;
      case KEYLOCATOR_TYPE_LIST: {
         std::vector<const KeyLocator *> members;
         for (KeyLocator *m = KeyLocator_ListFirst(l); m != nullptr;
              m = KeyLocator_ListNext(l, m)) {
            members.push_back(m);
         }
         /* The first member is taken first. */
         pending.insert(pending.end(), members.rbegin(), members.rend());
         break;
      }
      default:
         break;
      }
   }
   KeySafe_Destroy(imported);
}

void QueryMiscOpts(ZestroOffline *handle, MsgList **, Fields *f)
{
   ConfigOps *ops = Ops(handle);
   for (const IntKey &row : kIntKeys) {
      f->*row.field = ops->GetInt(ops, row.defaultValue, row.key);
   }
   f->createDate = ops->GetInt64(ops, 0, "vm.createDate");
   f->vmOpNotificationTimeout = ops->GetInt64(ops, -1, "tqx.vmOpNotificationToApp.timeout");
   for (const TextKey &row : kTextKeys) {
      f->*row.field = ops->GetString(ops, row.defaultValue, row.key);
   }
   for (const TextKey &row : kPathKeys) {
      f->*row.field = ResolvedKey(handle, row.key);
   }
   for (const TextKey &row : kEncryptedKeys) {
      f->*row.field = ops->GetStringEncrypted(ops, nullptr, row.key);
   }
   for (const BoolKey &row : kBoolKeys) {
      f->*row.field = ops->GetBool(ops, row.defaultValue, row.key);
   }
   f->exitOnCliHlt = ops->GetBool(ops, ProductState_GetProduct() == kProductWithCliHltExit,
                                  "gui.exitOnCLIHLT");
   f->configFileIsReadOnly = handle->readOnly;
   f->lastPoweredViewMode = Zestro_ConfigGetEnum(ops, kLastPoweredViewMode, kViewModes);
   f->viewModeAtPowerOn = Zestro_ConfigGetEnum(ops, kViewModeAtPowerOn, kViewModes);
   f->hostLocalSwap = Zestro_ConfigGetEnum(ops, kHostLocalSwapKey, kHostLocalSwap);
   f->tqxBuildType = Zestro_ConfigGetEnum(ops, kBuildType, kBuildTypes);
   f->encryptionType = Zestro_ConfigGetEnum(ops, kEncryptionType, kEncryptionTypes);

   char *nvram = ResolvedKey(handle, "nvram");
   if (nvram == nullptr) {
      nvram = Resolve(handle, "nvram");
   }
   if (File_Exists(nvram)) {
      f->nvramFileName = nvram;
   } else {
      free(nvram);
   }
   f->suspendDirectory = DirectoryKey(handle, "suspend.directory");
   f->workingDir = DirectoryKey(handle, f->configVersion < 8 ? "redoLogDir" : "workingDir");
   ReadCheckpoint(handle, ops, f);
   ReadReadMeInfo(ops, f);
   ReadKeyServer(handle, f);
}

template <size_t I>
void SetBoolKey(ZestroOffline *handle, MsgList **, bool value)
{
   const BoolKey &row = kBoolKeys[I];
   ConfigOps_SetBoolOrRemove(Ops(handle), nullptr, row.key, row.defaultValue, value);
}

template <size_t... I>
void RegisterBoolSetters(std::index_sequence<I...>)
{
   ((kBoolKeys[I].setter != nullptr
        ? (void)(ZestroOfflineImplMiscOpts.*kBoolKeys[I].setter = SetBoolKey<I>)
        : (void)0),
    ...);
}

void SetCreateDate(ZestroOffline *handle, MsgList **, int64_t date)
{
   ConfigOps_SetInt64OrRemove(Ops(handle), nullptr, "vm.createDate", 0, date);
}

template <const char *Key, const ZestroEnumName *Names>
void SetEnumKey(ZestroOffline *handle, MsgList **, int32_t value)
{
   Zestro_ConfigSetEnum(Ops(handle), nullptr, Key, Names, value);
}

void SetPanemoCustomColor(ZestroOffline *handle, MsgList **, const char *color)
{
   ConfigOps_SetStringOrRemove(Ops(handle), nullptr, kPanemoColor, "#c0c0c0", color);
}

void SetMaxHotRemoveWait(ZestroOffline *handle, MsgList **messages, int32_t wait)
{
   if (wait < 0) {
      MsgList_Append(messages, MSGID(tqx.invalidMaxHotRemoveWait)
                     "Maximum hot-remove wait time (%d) is invalid.", wait);
      return;
   }
   ConfigOps_SetIntOrRemove(Ops(handle), nullptr, "tqx.hotRemoveWait", 60, wait);
}

void SetMaxReadMeFiles(ZestroOffline *handle, MsgList **messages, int32_t count)
{
   if (count < 0) {
      MsgList_Append(messages, MSGID(tqx.invalidMaxReadMeFiles)
                     "The maximum number of read me files (%d) is invalid.", count);
      return;
   }
   ConfigOps_SetIntOrRemove(Ops(handle), nullptr, kReadMeCount, 0, count);
}

bool ValidReadMeExtension(const char *path)
{
   size_t length = strlen(path);
   for (const char *ext : {".txt", ".doc", ".docx", ".htm", ".html", ".rtf"}) {
      size_t n = strlen(ext);
      if (length >= n && strcasecmp(path + length - n, ext) == 0) {
         return true;
      }
   }
   return false;
}

void SetReadMeFile(ZestroOffline *handle, MsgList **messages, int32_t number, const char *path)
{
   bool ok = number >= 0;
   if (!ok) {
      MsgList_Append(messages, MSGID(tqx.invalidReadMeNum)
                     "The read me file number (%d) is invalid.", number);
   }
   char key[48];
   snprintf(key, sizeof key, "readme%d.fileName", number);
   if (path == nullptr) {
      if (ok) {
         ConfigOps_Remove(Ops(handle), nullptr, key);
      }
      return;
   }
   if (!ValidReadMeExtension(path)) {
      MsgList_Append(messages, MSGID(tqx.invalidReadMeExtension)
                     "The read me file extension (%s) is invalid.", path);
      return;
   }
   if (ok) {
      ConfigOps *ops = Ops(handle);
      ops->SetString(ops, path, key);
   }
}

void SetSuspendDirectory(ZestroOffline *handle, MsgList **, const char *dir)
{
   const char *stored = dir != nullptr && IsConfigDir(handle, dir) ? "." : dir;
   ConfigOps_SetStringOrRemove(Ops(handle), nullptr, "suspend.directory", ".", stored);
}

void SetWorkingDirectory(ZestroOffline *handle, MsgList **, const char *dir)
{
   ConfigOps *ops = Ops(handle);
   const char *stored = dir != nullptr && IsConfigDir(handle, dir) ? nullptr : dir;
   ConfigOps_SetStringOrRemove(ops, nullptr, "workingDir", nullptr, stored);
   ops->UnsetPrefix(ops, "redoLogDir.");
}

}  // namespace

extern "C" void ZestroOfflineRegisterLogTQX(void)
{
   ZestroOfflineImplLogTQX.Query = QueryLogTQX;
   ZestroOfflineImplLogTQX.SetEnableLogging = SetEnableLogging;
   ZestroOfflineImplLogTQX.SetLogFileName = SetLogFileName;
   ZestroOfflineImplLogTQX.SetLogLevel = SetLogLevel;
   ZestroOfflineImplLogTQX.ControlModuleLogLevel = ControlModuleLogLevel;
}

extern "C" void ZestroOfflineRegisterMiscOpts(void)
{
   Table &t = ZestroOfflineImplMiscOpts;
   t.Query = QueryMiscOpts;
   RegisterBoolSetters(std::make_index_sequence<std::size(kBoolKeys)>());
   t.SetCreateDate = SetCreateDate;
   t.SetEncryptionType = SetEnumKey<kEncryptionType, kEncryptionTypes>;
   t.SetViewModeAtPowerOn = SetEnumKey<kViewModeAtPowerOn, kViewModes>;
   t.SetLastPoweredViewMode = SetEnumKey<kLastPoweredViewMode, kViewModes>;
   t.SetHostLocalSwap = SetEnumKey<kHostLocalSwapKey, kHostLocalSwap>;
   t.SetTQXBuildType = SetEnumKey<kBuildType, kBuildTypes>;
   t.SetPanemoCustomColor = SetPanemoCustomColor;
   t.SetMaxHotRemoveWait = SetMaxHotRemoveWait;
   t.SetMaxReadMeFiles = SetMaxReadMeFiles;
   t.SetReadMeFile = SetReadMeFile;
   t.SetSuspendDirectory = SetSuspendDirectory;
   t.SetWorkingDirectory = SetWorkingDirectory;
   t.SetTQXStatsCollection = ZestroOfflineNotOnThisPlatform<bool>;
   t.SetVmOpNotificationToApp = ZestroOfflineNotOnThisPlatform<bool>;
   t.SetVmOpNotificationTimeout = ZestroOfflineNotOnThisPlatform<int64_t>;
   t.CryptographyControl = ZestroOfflineNotOnThisPlatform<int32_t, const char *, const char *, bool>;
}
