/*
 * The undo-point info: loading a configuration, its disks, the file names
 * of an undo point, and the state queries.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "config/config.h"
#include "keySafe/keySafe.h"
#include "file/file.h"
#include "log/log.h"
#include "text/msgList.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "undopoint/undopointInt.h"
#include "dictionary/dictionary.h"
#include "dictionaryCrypto/dictionaryCrypto.h"

namespace {

bool gUseDictionary = true;

std::string Take(char *s)
{
   std::string out = s != nullptr ? s : "";
   free(s);
   return out;
}

}  // namespace

namespace undopoint {

bool UseDictionary()
{
   return gUseDictionary;
}

std::string GetString(UndopointInfo *info, const char *def, const std::string &key, bool *defined)
{
   char *v = info->config != nullptr ? Dictionary_GetString(info->config, nullptr, "%s", key.c_str())
                                     : Config_GetString(nullptr, "%s", key.c_str());
   if (defined != nullptr) {
      *defined = v != nullptr;
   }
   if (v == nullptr) {
      return def != nullptr ? def : "";
   }
   return Take(v);
}

bool GetBool(UndopointInfo *info, bool def, const std::string &key)
{
   return info->config != nullptr ? Dictionary_GetBool(info->config, def, "%s", key.c_str())
                                  : Config_GetBool(def, "%s", key.c_str());
}

int32_t GetLong(UndopointInfo *info, int32_t def, const std::string &key)
{
   return info->config != nullptr ? Dictionary_GetInt(info->config, def, "%s", key.c_str())
                                  : Config_GetLong(def, "%s", key.c_str());
}

void SetString(UndopointInfo *info, const char *value, const std::string &key)
{
   if (info->config != nullptr) {
      Dictionary_SetString(info->config, value, "%s", key.c_str());
   } else {
      Config_SetString(value, "%s", key.c_str());
   }
}

void SetBool(UndopointInfo *info, bool value, const std::string &key)
{
   if (info->config != nullptr) {
      Dictionary_SetBool(info->config, value, "%s", key.c_str());
   } else {
      Config_SetBool(value, "%s", key.c_str());
   }
}

void SetLong(UndopointInfo *info, int32_t value, const std::string &key)
{
   if (info->config != nullptr) {
      Dictionary_SetInt(info->config, value, "%s", key.c_str());
   } else {
      Config_SetLong(value, "%s", key.c_str());
   }
}

bool WriteConfig(UndopointInfo *info)
{
   if (info->config == nullptr) {
      NOT_REACHED();
   }
   if (!Dictionary_Write(info->config, info->fullConfigPath.c_str())) {
      Log("Undo: Could not write config file %s\n", info->fullConfigPath.c_str());
      return false;
   }
   return true;
}

/* Versions 6 and below predate the snapshot database. */
bool IsLegacy(UndopointInfo *info, int32_t below)
{
   return GetLong(info, 1, "config.version") < below;
}

std::string Key(const char *format, const std::string &device)
{
   char key[256];
   snprintf(key, sizeof key, format, device.c_str());
   return key;
}

std::string FullPath(UndopointInfo *info, const std::string &path)
{
   return filepath::ResolveIn(info->configDir, path);
}

bool Exists(const std::string &path)
{
   return !path.empty() && File_Exists(path.c_str());
}

std::string VMFileName(UndopointInfo *info, const char *ext)
{
   char *parent = nullptr;
   char *name = nullptr;
   File_GetPathName(info->fullConfigPath.c_str(), &parent, &name);
   free(parent);
   std::string base = Take(name);
   for (const char *suffix : {".tqx", ".cfg"}) {
      size_t n = strlen(suffix);
      if (base.size() > n && base.compare(base.size() - n, n, suffix) == 0) {
         base.resize(base.size() - n);
         break;
      }
   }
   std::string dir = info->workingDir;
   while (dir.compare(0, 2, "./") == 0) {
      dir.erase(0, 2);
   }
   return FullPath(info, dir.empty() || dir == "." ? base + ext : dir + "/" + base + ext);
}

std::string NvramFile(UndopointInfo *info)
{
   bool defined = false;
   std::string name = GetString(info, "nvram", "nvram", &defined);
   VERIFY(!name.empty());
   return FullPath(info, name);
}

std::string ScreenshotFile(UndopointInfo *info)
{
   return VMFileName(info, ".png");
}

std::string ConfigBackup(UndopointInfo *info)
{
   return info->fullConfigPath + ".sav";
}

std::string NvramBackup(UndopointInfo *info)
{
   return NvramFile(info) + ".sav";
}

std::string ScreenshotBackup(UndopointInfo *info)
{
   return ScreenshotFile(info) + ".sav";
}

/* Backup 3 of /vm/a.tqx is /vm/03_a.tqx; backup 0 is the file itself. */
std::string BackupName(const std::string &file, uint32_t n)
{
   if (n == 0) {
      return file;
   }
   size_t slash = file.rfind('/');
   std::string dir = slash == std::string::npos ? "" : file.substr(0, slash + 1);
   std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
   char number[16];
   snprintf(number, sizeof number, "%2.2u_", n);
   return dir + number + base;
}

const char *ModeName(UndopointDiskMode mode)
{
   switch (mode) {
   case UNDOPOINT_DISK_PERSISTENT:
      return "persistent";
   case UNDOPOINT_DISK_NONPERSISTENT:
      return "nonpersistent";
   case UNDOPOINT_DISK_UNDOABLE:
      return "undoable";
   case UNDOPOINT_DISK_INDEPENDENT_PERSISTENT:
      return "independent-persistent";
   case UNDOPOINT_DISK_INDEPENDENT_NONPERSISTENT:
      return "independent-nonpersistent";
   }
   return "unknown";
}

bool ModeFromName(const char *text, UndopointDiskMode *mode)
{
   static const struct {
      const char *name;
      UndopointDiskMode mode;
   } kNames[] = {
      {"persistent", UNDOPOINT_DISK_PERSISTENT},
      {"nonpersistent", UNDOPOINT_DISK_NONPERSISTENT},
      {"undoable", UNDOPOINT_DISK_UNDOABLE},
      {"append", UNDOPOINT_DISK_UNDOABLE},
      {"independent-persistent", UNDOPOINT_DISK_INDEPENDENT_PERSISTENT},
      {"independent-nonpersistent", UNDOPOINT_DISK_INDEPENDENT_NONPERSISTENT},
   };
   for (const auto &n : kNames) {
      if (strcasecmp(text, n.name) == 0) {
         *mode = n.mode;
         return true;
      }
   }
   return false;
}

bool IsIndependent(UndopointDiskMode mode)
{
   return mode == UNDOPOINT_DISK_INDEPENDENT_PERSISTENT ||
          mode == UNDOPOINT_DISK_INDEPENDENT_NONPERSISTENT;
}

bool IterateDisks(UndopointInfo *info, DiskFn fn, void *context)
{
   static const char *const kIdeTypes[] = {"disk", "ata-hardDisk", "plainDisk", "rawDisk"};
   static const char *const kScsiTypes[] = {"disk", "scsi-hardDisk", "plainDisk", "rawDisk"};
   auto visit = [&](const std::string &dev, const char *const *types) -> int {
      if (!GetBool(info, false, dev + ".present")) {
         return 1;
      }
      std::string type = GetString(info, "disk", dev + ".deviceType");
      bool isDisk = false;
      for (int i = 0; i < 4; i++) {
         isDisk = isDisk || strcasecmp(type.c_str(), types[i]) == 0;
      }
      bool defined = false;
      std::string file = GetString(info, nullptr, dev + ".fileName", &defined);
      if (!isDisk || !defined) {
         return 1;
      }
      return fn(info, dev, file, context) ? 1 : 0;
   };
   char dev[32];
   for (int bus = 0; bus < 2; bus++) {
      for (int unit = 0; unit < 2; unit++) {
         snprintf(dev, sizeof dev, "ide%d:%d", bus, unit);
         if (visit(dev, kIdeTypes) == 0) {
            return false;
         }
      }
   }
   for (int bus = 0; bus < 4; bus++) {
      snprintf(dev, sizeof dev, "scsi%d", bus);
      if (!GetBool(info, false, std::string(dev) + ".present")) {
         continue;
      }
      for (int unit = 0; unit < 16; unit++) {
         snprintf(dev, sizeof dev, "scsi%d:%d", bus, unit);
         if (visit(dev, kScsiTypes) == 0) {
            return false;
         }
      }
   }
   return true;
}

}  // namespace undopoint

using namespace undopoint;

namespace {

std::string WorkingDirOf(UndopointInfo *info)
{
   if (!info->workingDir.empty()) {
      return info->workingDir;
   }
   for (const char *key : {"workingDir", "redoLogDir"}) {
      std::string dir = GetString(info, nullptr, key);
      if (!dir.empty() && File_IsDirectory(FullPath(info, dir).c_str())) {
         return dir;
      }
   }
   return ".";
}

bool AddDisk(UndopointInfo *info, const std::string &device, const std::string &fileName, void *)
{
   if (info->numDisks >= UNDOPOINT_MAX_DISKS) {
      return false;
   }
   char *full = nullptr;
   char *redo = nullptr;
   UndopointDiskMode mode = UNDOPOINT_DISK_PERSISTENT;
   KeySafeUserRing *ring = nullptr;
   if (!UndopointGetDataFileKey(info, device.c_str(), &full, &redo, &mode, &ring)) {
      return false;
   }
   UndopointDisk &d = info->disks[info->numDisks++];
   d.device = device;
   d.fileName = fileName;
   d.fullPath = Take(full);
   d.redoPath = Take(redo);
   d.keyRing = ring;
   d.mode = mode;
   return true;
}

/* Every disk of the configuration has the mode (TRUE for no disk at all). */
bool AllDisks(UndopointInfo *info, UndopointDiskMode mode)
{
   for (int i = 0; i < info->numDisks; i++) {
      if (info->disks[i].mode != mode) {
         return false;
      }
   }
   return true;
}

}  // namespace

extern "C" {

void Undopoint_SetUseDictionary(bool useDictionary)
{
   gUseDictionary = useDictionary;
}

void Undopoint_SetMode(bool inVMProcess)
{
   Undopoint_SetUseDictionary(!inVMProcess);
}

void Undopoint_UseVMConfig(int useVMConfig)
{
   Undopoint_SetUseDictionary(useVMConfig != 0);
}

UndopointInfo *Undopoint_InitInfo(const char *configPath, KeyLocatorState *keyLocator)
{
   if (configPath == nullptr) {
      Warning("Undo: Unable to init undopoint info: config file is NULL\n");
      return nullptr;
   }
   char *full = File_FullPath(configPath);
   if (full == nullptr) {
      Warning("Undo: Unable to get full path name for '%s'.\n", configPath);
      return nullptr;
   }
   UndopointInfo *info = new UndopointInfo;
   info->configPath = configPath;
   info->fullConfigPath = Take(full);
   info->configDir = filepath::DirectoryOf(info->fullConfigPath.c_str());
   info->keyLocator = keyLocator;
   if (gUseDictionary) {
      info->config = Dictionary_Create();
      MsgList *msgs = nullptr;
      bool loaded = keyLocator != nullptr
                       ? Dictionary_LoadAndUnlock(info->config, info->fullConfigPath.c_str(),
                                                  keyLocator, nullptr, &msgs)
                       : Dictionary_Load(info->config, info->fullConfigPath.c_str(), &msgs);
      if (!loaded) {
         std::string text = Take(MsgList_ToString(msgs));
         Warning("Undo:Could not open config file %s: %s\n", configPath, text.c_str());
         MsgList_Free(msgs);
         UndopointInfoFree(info);
         return nullptr;
      }
      MsgList_Free(msgs);
   }
   info->workingDir = WorkingDirOf(info);
   info->seqNum = GetLong(info, 0, "undopoints.seqNum");
   if (!IterateDisks(info, AddDisk, nullptr)) {
      UndopointInfoFree(info);
      return nullptr;
   }
   bool legacy = IsLegacy(info);
   std::string action = GetString(info, nullptr, "undopoint.action");
   if (strcasecmp(action.c_str(), "autoRevert") == 0 ||
       (legacy && AllDisks(info, UNDOPOINT_DISK_NONPERSISTENT))) {
      info->flags |= UNDOPOINT_FLAG_AUTO_REVERT;
   }
   if (GetBool(info, false, "undopoint.protected") ||
       (legacy && AllDisks(info, UNDOPOINT_DISK_NONPERSISTENT))) {
      info->flags |= UNDOPOINT_FLAG_PROTECTED;
   }
   return info;
}

void UndopointInfoFree(UndopointInfo *info)
{
   if (info == nullptr) {
      return;
   }
   for (int i = 0; i < info->numDisks; i++) {
      KeySafeUserRing_Destroy(info->disks[i].keyRing);
   }
   if (info->config != nullptr) {
      Dictionary_Free(info->config);
   }
   delete info;
}

char *Undopoint_GetWorkingDir(UndopointInfo *info)
{
   return Util_SafeStrdup(WorkingDirOf(info).c_str());
}

bool Undopoint_IsProtected(UndopointInfo *info)
{
   return (info->flags & UNDOPOINT_FLAG_PROTECTED) != 0;
}

bool Undopoint_IsCheckpointedOnline(UndopointInfo *info)
{
   return GetBool(info, false, "undopoint.checkpointedOnline");
}

bool Undopoint_HasSuspendFile(UndopointInfo *info)
{
   return Exists(VMFileName(info, ".tqss"));
}

bool UndopointHasUndopoint(UndopointInfo *info)
{
   for (int i = 0; i < info->numDisks; i++) {
      if (info->disks[i].mode == UNDOPOINT_DISK_NONPERSISTENT ||
          info->disks[i].mode == UNDOPOINT_DISK_UNDOABLE) {
         return true;
      }
   }
   return Exists(ConfigBackup(info));
}

bool UndopointRedoLogsComplete(UndopointInfo *info)
{
   for (int i = 0; i < info->numDisks; i++) {
      if (info->disks[i].mode == UNDOPOINT_DISK_UNDOABLE && info->disks[i].redoPath.empty()) {
         return false;
      }
   }
   return true;
}

bool Undopoint_IsSupported(void)
{
   return true;
}

void Undopoint_SetDiskMode(const char *device, UndopointDiskMode mode)
{
   Warning("Undo: Cannot set mode of %s to %d\n", device, (int)mode);
   NOT_IMPLEMENTED();
}

void Undopoint_GetState(UndopointInfo *info, UndopointState *state)
{
   int32_t asked = state->asked;
   if (asked & UNDOPOINT_STATE_SUSPEND) {
      state->suspendKind = 0;
      if (Exists(VMFileName(info, ".tqss"))) {
         state->suspendKind = 1;
      } else if (Exists(VMFileName(info, ".tqsn")) &&
                 GetBool(info, false, "undopoint.restoreFromCheckpoint")) {
         state->suspendKind = 2;
      }
   }
   if (asked & UNDOPOINT_STATE_REDO) {
      bool redo = Exists(VMFileName(info, ".tqss"));
      for (int i = 0; i < info->numDisks && !redo; i++) {
         redo = !info->disks[i].redoPath.empty();
      }
      state->hasRedo = redo;
   }
   if (asked & UNDOPOINT_STATE_REDO_COMPLETE) {
      state->redoComplete = UndopointRedoLogsComplete(info);
   }
   if (asked & UNDOPOINT_STATE_INDEPENDENT) {
      bool independent = false;
      for (int i = 0; i < info->numDisks; i++) {
         independent = independent || IsIndependent(info->disks[i].mode);
      }
      state->hasIndependent = independent;
   }
   if (asked & UNDOPOINT_STATE_AUTO_REVERT) {
      state->autoRevert = (info->flags & UNDOPOINT_FLAG_AUTO_REVERT) != 0;
   }
   if (asked & UNDOPOINT_STATE_BACKUP_TIME) {
      state->backupTime[0] = '\0';
      std::string backup = ConfigBackup(info);
      if (Exists(backup)) {
         std::string text = Take(File_GetModTimeString(backup.c_str()));
         snprintf(state->backupTime, sizeof state->backupTime, "%s", text.c_str());
      }
   }
}

void Undopoint_GetBackupFileNames(UndopointInfo *info, char **tqsn, char **configBackup,
                                  char **nvramBackup, char **screenshotBackup)
{
   auto set = [](char **out, const std::string &path) {
      if (out != nullptr) {
         *out = Exists(path) ? Util_SafeStrdup(path.c_str()) : nullptr;
      }
   };
   set(tqsn, VMFileName(info, ".tqsn"));
   set(configBackup, ConfigBackup(info));
   set(nvramBackup, NvramBackup(info));
   set(screenshotBackup, ScreenshotBackup(info));
}

void UndopointGetStateFiles(UndopointInfo *info, char **stateFile, char **savedState,
                            char **nvramCopy, char **screenCopy)
{
   Undopoint_GetBackupFileNames(info, stateFile, savedState, nvramCopy, screenCopy);
}

bool UndopointHasRunningState(UndopointInfo *info)
{
   return GetBool(info, false, "undopoint.restoreFromCheckpoint") ||
          Undopoint_IsCheckpointedOnline(info) || Exists(ConfigBackup(info));
}

}  // extern "C"
