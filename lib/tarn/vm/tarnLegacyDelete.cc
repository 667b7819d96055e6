/*
 * Deleting a VM of configuration version 7 or older mounted in the local
 * tree: its disks with their redo logs first (a disk that cannot be deleted
 * stops everything before another file is touched), then every file such a
 * VM leaves beside its configuration, then the directory when it is empty.
 * The devices come from the VM's configuration state in the tree, the redo
 * logs and the state files' directory from the undo-point library.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tarn/vm/tarnVMOpen.h"
#include "disklib/diskLib.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "file/fileDir.h"
#include "file/file.h"
#include "log/log.h"
#include "core/panic.h"
#include "undopoint/undopoint.h"
#include "dictionary/dictionary.h"
#include "vmdb/vmdb.h"

namespace {

struct DeleteEntry {
   std::string path;
   int flags;          /* bit 0x2: kept */
   std::string key;    /* the tree key the path came from, or empty */
};

std::string Dir(const std::string &path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string Base(const std::string &path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* The text after the last "." replaced by ext (appended without a "."). */
std::string ReplaceExtension(const std::string &path, const char *ext)
{
   std::string p = path.substr(0, 4095);
   size_t dot = p.rfind('.');
   size_t slash = p.rfind('/');
   if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
      return p + ext;
   }
   return p.substr(0, dot + 1) + ext;
}

std::string Get(VmdbCtx *ctx, const std::string &path)
{
   char *text = nullptr;
   if (Vmdb_AllocGet(ctx, "", path.c_str(), &text) < 0 || text == nullptr) {
      free(text);
      return "";
   }
   std::string out = text;
   free(text);
   return out;
}

bool GetBool(VmdbCtx *ctx, const std::string &path)
{
   bool value = false;
   return Vmdb_GetBool(ctx, path.c_str(), &value) >= 0 && value;
}

/* "?" matches one character; reaching "*" matches the rest. */
bool Matches(const char *pattern, const char *name)
{
   for (; *pattern != '\0'; pattern++, name++) {
      if (*pattern == '*') {
         return true;
      }
      if (*name == '\0' || (*pattern != '?' && *pattern != *name)) {
         return false;
      }
   }
   return *name == '\0';
}

bool StartsWith(const std::string &s, const std::string &prefix)
{
   return s.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string &s, const std::string &suffix)
{
   return s.size() >= suffix.size() &&
          s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

struct LegacyDisk {
   std::string file;   /* absolute unless it names another store */
   std::string key;    /* the device, "scsi0:0" */
};

/* The disks of the VM's configuration state, in device order. */
std::vector<LegacyDisk> WalkDisks(VmdbCtx *ctx, const std::string &cfgPath)
{
   std::vector<LegacyDisk> disks;
   char element[VMDB_PATH_SIZE];
   int ret = Vmdb_GetNextSibling(ctx, "tqx/cfgState/val/dev/#", element);
   while (ret == 0) {
      std::string e = element;
      std::string cls = Get(ctx, e + "class");
      if (GetBool(ctx, e + "present") && (cls == "ideDev" || cls == "scsiDev") &&
          Get(ctx, e + "class/" + cls + "/subclass") == "disk") {
         std::string file = Get(ctx, e + "class/" + cls + "/subclass/disk/file");
         if (file.find(':') == std::string::npos && (file.empty() || file[0] != '/')) {
            file = Dir(cfgPath) + "/" + file;
         }
         std::string key = Get(ctx, e + "key");
         disks.push_back({file, key});
         std::fill(key.begin(), key.end(), '\0');
      }
      ret = Vmdb_GetNextSibling(ctx, e.c_str(), element);
   }
   return disks;
}

std::string RedoLogOf(UndopointInfo *info, const std::string &device)
{
   char *redo = nullptr;
   std::string out;
   if (info != nullptr && !device.empty() &&
       UndopointGetDataFileKey(info, device.c_str(), nullptr, &redo, nullptr, nullptr) &&
       redo != nullptr) {
      out = redo;
   }
   free(redo);
   return out;
}

void AddCfgStateFile(VmdbCtx *ctx, const std::string &dir, const char *key,
                     std::vector<DeleteEntry> *list)
{
   std::string value = Get(ctx, std::string("tqx/cfgState/val/") + key);
   if (value.empty()) {
      return;
   }
   list->push_back({value[0] == '/' ? value : dir + "/" + value, 0, key});
}

/* The mount's lock of the deleted configuration is all the directory
 * holds: it goes when the mount does (CastwellLegacyVMDeleteLeftDirectory). */
bool OnlyLockLeft(const std::string &dir, const std::string &base)
{
   char **entries = nullptr;
   int n = File_ListDirectory(dir.c_str(), &entries);
   bool onlyLock = n == 1 && base + ".lck" == entries[0];
   for (int i = 0; i < n; i++) {
      free(entries[i]);
   }
   free(entries);
   return onlyLock;
}

}  // namespace

extern "C" {

/* After the mount of a deleted legacy VM is gone: its directory, when
 * nothing is left in it. */
void CastwellLegacyVMDeleteLeftDirectory(const char *cfgPath)
{
   if (cfgPath == nullptr || File_Exists(cfgPath)) {
      return;
   }
   std::string dir = Dir(cfgPath);
   if (File_IsDirectory(dir.c_str()) && File_DeleteEmptyDirectory(dir.c_str())) {
      Log("Deleted directory: '%s'\n", dir.c_str());
   }
}

/*
 * A VM of configuration version 7 or older is deleted through its tree, so
 * one that is not mounted gets a temporary mount first; without it the
 * delete would end having deleted nothing.  The host services' unmanage of
 * the delete removes the mount again; a refused delete removes it itself
 * (TarnVMRemoveTemporaryVMDBMount), so that no lock stays behind.
 */
void CastwellLegacyVMMountForDelete(CastwellVM *vm)
{
   CastwellHandleState *s = CastwellVMHandleState(vm);
   if (vm == nullptr || vm->path == nullptr || s == nullptr || s->vmdbCtx != nullptr) {
      return;
   }
   Dictionary *dict = Dictionary_Create();
   bool legacy = Dictionary_LoadNoMsgs(dict, vm->path) &&
                 Dictionary_GetInt(dict, 1, "config.version") <= 7;
   Dictionary_Free(dict);
   if (legacy) {
      vm->openOptions |= TARN_VMOPEN_TEMP_VMDB_MOUNT;
      TarnError err = TarnVMMakeTemporaryVMDBMount(vm);
      if (err != TARN_OK) {
         Log("%s: no tree mount for %s (%d).\n", "CastwellLegacyVMMountForDelete", vm->path,
             (int)err);
      }
   }
}

int CastwellLegacyVMDeleteFile(const char *path, char **message)
{
   if (path == nullptr || !File_Exists(path) || File_IsDirectory(path)) {
      return 0;
   }
   Log("CastwellLegacyVM: Deleting file: %s\n", path);
   if (FileDir_UnlinkPath(path) != FILEIO_SUCCESS) {
      Warning("CastwellLegacyVM: Couldnt delete file: %s\n", path);
      if (message != nullptr) {
         size_t n = strlen(path) + 32;
         *message = static_cast<char *>(malloc(n));
         VERIFY(*message != nullptr);
         snprintf(*message, n, "Could not delete file '%s'", path);
      }
      return -1;
   }
   return 0;
}

int CastwellLegacyVMDeleteDisk(const char *path)
{
   if (path == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   DiskLibError err = DiskLib_Unlink(path, nullptr);
   uint32_t code = DISKLIB_ERROR_CODE(err);
   if (code == DISKLIBERR_SUCCESS || code == DISKLIBERR_FILENOTFOUND ||
       (code == DISKLIBERR_SYSTEM && (err >> 8) == 2)) {
      return 0;
   }
   Log("CastwellLegacyVMDeleteDisk: Failed to remove disk: '%s'. Reason: %s.\n", path,
       DiskLib_Err2String(err));
   return VMDB_E_FAIL;
}

int CastwellLegacyVMDeleteVM(VmdbCtx *ctx, const char *vmPath, int deleteDisks)
{
   char saved[VMDB_PATH_SIZE];
   if (Vmdb_GetCurrentPath(ctx, saved) < 0 || Vmdb_SetCurrentPath(ctx, vmPath) < 0) {
      NOT_REACHED();
   }
   std::string cfgPath = Get(ctx, "cfgPath");
   if (cfgPath.empty()) {
      NOT_REACHED();
   }
   std::string dir = Dir(cfgPath);
   std::string base = Base(cfgPath);
   std::string stem = base.substr(0, base.rfind('.'));

   UndopointInfo *info = Undopoint_InitInfo(cfgPath.c_str(), nullptr);
   if (info == nullptr) {
      Log("Unable to initialize undopoint info for %s\n", cfgPath.c_str());
   }
   if (deleteDisks) {
      for (LegacyDisk &d : WalkDisks(ctx, cfgPath)) {
         std::string redo = RedoLogOf(info, d.key);
         std::fill(d.key.begin(), d.key.end(), '\0');
         if (!redo.empty()) {
            Log("Deleting disk file: %s\n", redo.c_str());
            CastwellLegacyVMDeleteDisk(redo.c_str());
         }
         CastwellLegacyVMDeleteFile(ReplaceExtension(d.file, "tqss").c_str(), nullptr);
         Log("Deleting disk file: %s\n", d.file.c_str());
         if (CastwellLegacyVMDeleteDisk(d.file.c_str()) < 0) {
            UndopointInfoFree(info);
            Vmdb_SetCurrentPath(ctx, saved);
            return VMDB_E_FAIL;
         }
      }
   }

   std::vector<DeleteEntry> list;
   list.push_back({cfgPath + ".bak", 0, ""});
   list.push_back({cfgPath + ".sav", 0, ""});
   std::string log = Get(ctx, "tqx/cfgState/val/logFileName");
   if (log.empty()) {
      log = "norvane.log";
   }
   if (log[0] != '/') {
      log = dir + "/" + log;
   }
   list.push_back({log, 0, "logFileName"});
   {
      std::string logBase = Base(log);
      size_t dot = logBase.rfind('.');
      std::string logStem = Dir(log) + "/" + logBase.substr(0, dot);
      for (int i = 0; i < 1000; i++) {
         std::string rotated = logStem + "-" + std::to_string(i) +
                               (dot == std::string::npos ? "" : logBase.substr(dot));
         if (File_Exists(rotated.c_str())) {
            list.push_back({rotated, 0, ""});
         }
      }
   }
   list.push_back({ReplaceExtension(cfgPath, "tqem"), 0, ""});
   AddCfgStateFile(ctx, dir, "extendedConfigFile", &list);

   static const char *const kPatterns[] = {"norvane-core*", "norvane64-core*", "core", "core.*",
                                           "vmmcores*", "tqx-zdump*", "tqx-debug-zdump*"};
   std::string name = Get(ctx, "tqx/cfgState/val/name");
   char **entries = nullptr;
   int n = File_ListDirectory(dir.c_str(), &entries);
   for (int i = 0; i < n; i++) {
      std::string e = entries[i];
      bool hit = EndsWith(e, ".dmp");
      for (const char *p : kPatterns) {
         hit = hit || Matches(p, e.c_str());
      }
      for (const std::string &vmName : {name, stem}) {
         if (vmName.empty()) {
            continue;
         }
         hit = hit || (StartsWith(e, "tqx-" + vmName) && EndsWith(e, ".vswp")) ||
               (StartsWith(e, vmName) && EndsWith(e, ".tqss")) ||
               StartsWith(e, vmName + ".tqdk.REDO") || StartsWith(e, vmName + ".tqdk-delta.REDO");
      }
      if (hit) {
         list.push_back({dir + "/" + e, 0, ""});
      }
      free(entries[i]);
   }
   free(entries);

   size_t before = list.size();
   AddCfgStateFile(ctx, dir, "nvramFileName", &list);
   if (list.size() > before) {
      list.push_back({list.back().path + ".sav", 0, ""});
   }

   std::string snapBase = cfgPath;
   if (info != nullptr) {
      char *wd = Undopoint_GetWorkingDir(info);
      std::string w = wd != nullptr ? wd : "";
      free(wd);
      if (!w.empty()) {
         snapBase = w[0] == '/' ? w + "/" + base : dir + "/" + w + "/" + base;
      }
   }
   std::string png = ReplaceExtension(snapBase, "png");
   list.push_back({png, 0, ""});
   list.push_back({png + ".sav", 0, ""});
   for (const char *ext : {"tqsn", "tqss", "tqsd"}) {
      list.push_back({ReplaceExtension(snapBase, ext), 0, ""});
   }
   AddCfgStateFile(ctx, dir, "migrateHostlog", &list);
   for (const char *g : {"gmon.kstats", "gmon.kstats32", "gmon.kstats64", "gmon.perf",
                         "gmon.monitor", "gmon.monitor32", "gmon.monitor32.1", "gmon.monitor64",
                         "gmon.monitor64.1", "gmon.monitor32.0", "gmon.monitor64.0",
                         "gmon.perf_kstats"}) {
      list.push_back({dir + "/" + g, 0, ""});
   }

   for (const DeleteEntry &e : list) {
      if ((e.flags & 0x2) == 0) {
         CastwellLegacyVMDeleteFile(e.path.c_str(), nullptr);
      }
   }
   list.clear();

   (void)FileDir_RemoveTreePath((dir + "/stats").c_str());
   entries = nullptr;
   n = File_ListDirectory(dir.c_str(), &entries);
   for (int i = 0; i < n; i++) {
      int number = 0;
      char rest = '\0';
      if (sscanf(entries[i], "stats-%d%c", &number, &rest) == 1) {
         (void)FileDir_RemoveTreePath((dir + "/" + entries[i]).c_str());
      }
      free(entries[i]);
   }
   free(entries);

   CastwellLegacyVMDeleteFile(cfgPath.c_str(), nullptr);
   if (File_DeleteEmptyDirectory(dir.c_str())) {
      Log("Deleted directory: '%s'\n", dir.c_str());
   } else if (!OnlyLockLeft(dir, base)) {
      Warning("Failed to delete Virtual Machine directory '%s'\n", dir.c_str());
   }
   UndopointInfoFree(info);
   Vmdb_SetCurrentPath(ctx, saved);
   return 0;
}

}  // extern "C"
