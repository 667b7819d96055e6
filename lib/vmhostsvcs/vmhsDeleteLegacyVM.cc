/*
 * Deleting a VM older than the snapshot database (configuration version 7
 * or less) from a picture of its configuration in a tree: its disks with
 * their redo logs first (a disk that cannot be deleted stops everything
 * before any other file is touched), then the files such a VM leaves
 * beside its configuration, the configuration, and the directory when it
 * is empty.  Redo logs and the state files' directory come from the
 * undo-point library.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "crypto/keySafe.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibUnlink.h"
#include "file/file.h"
#include "log/log.h"
#include "misc/panic.h"
#include "undopoint/undopoint.h"
#include "vmhostsvcs/vmhsInt.h"

namespace {

struct FileEntry {
   std::string path;
   uint32_t flags;        /* 0x2: not the VM's, never deleted */
   std::string text;      /* the tree value or key that named the file */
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

std::string Get(VmdbCtx *ctx, const std::string &path)
{
   char *text = nullptr;
   std::string out;
   if (Vmdb_AllocGet(ctx, "", path.c_str(), &text) >= 0 && text != nullptr) {
      out = text;
   }
   free(text);
   return out;
}

/* "*" matches the rest of the name, "?" any one character. */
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

std::vector<std::string> ListDir(const std::string &dir)
{
   std::vector<std::string> out;
   char **names = nullptr;
   int n = File_ListDirectory(dir.c_str(), &names);
   for (int i = 0; i < n; i++) {
      out.push_back(names[i]);
      free(names[i]);
   }
   free(names);
   return out;
}

/* name followed by "-" and a decimal number, then suffix. */
bool IsNumbered(const std::string &entry, const std::string &name, const std::string &suffix)
{
   std::string prefix = name + "-";
   if (entry.size() <= prefix.size() + suffix.size() || entry.compare(0, prefix.size(), prefix) != 0 ||
       entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return false;
   }
   std::string number = entry.substr(prefix.size(), entry.size() - prefix.size() - suffix.size());
   return number.find_first_not_of("0123456789") == std::string::npos;
}

void AddLogFiles(VmdbCtx *ctx, const std::string &dir, std::vector<FileEntry> *list)
{
   std::string log = Get(ctx, "tqx/cfgState/val/logFileName");
   if (log.empty()) {
      log = "norvane.log";
   }
   if (log[0] != '/') {
      log = dir + "/" + log;
   }
   list->push_back({log, 0, "logFileName"});
   std::string base = Base(log);
   size_t dot = base.rfind('.');
   std::string stem = base.substr(0, dot);
   std::string ext = dot == std::string::npos ? "" : base.substr(dot);
   for (const std::string &e : ListDir(Dir(log))) {
      if (IsNumbered(e, stem, ext)) {
         list->push_back({Dir(log) + "/" + e, 0, ""});
      }
   }
}

bool AddCfgFile(VmdbCtx *ctx, const std::string &dir, const char *key,
                std::vector<FileEntry> *list)
{
   std::string value = Get(ctx, std::string("tqx/cfgState/val/") + key);
   if (value.empty()) {
      return false;
   }
   list->push_back({value[0] == '/' ? value : dir + "/" + value, 0, key});
   return true;
}

void AddCoreFiles(const std::string &dir, std::vector<FileEntry> *list)
{
   for (const std::string &e : ListDir(dir)) {
      for (const char *p : {"core", "core.*", "vmmcores*"}) {
         if (Matches(p, e.c_str())) {
            list->push_back({dir + "/" + e, 0, ""});
            break;
         }
      }
   }
}

int DeleteDisk(const std::string &path, KeySafeUserRing *ring)
{
   DiskLibError err = DiskLib_Unlink(path.c_str(), ring);
   uint32_t code = DISKLIB_ERROR_CODE(err);
   if (code == DISKLIBERR_SUCCESS || code == DISKLIBERR_FILENOTFOUND) {
      return 0;
   }
   Log("VMHS: Failed to delete disk '%s': %s\n", path.c_str(), DiskLib_Err2String(err));
   return -1;
}

}  // namespace

extern "C" {

char *VMHSReplaceExtension(const char *path, const char *extension)
{
   std::string p = path;
   size_t dot = p.rfind('.');
   size_t slash = p.rfind('/');
   if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
      p.resize(dot);
   }
   p += extension[0] == '.' ? "" : ".";
   p += extension;
   return strdup(p.c_str());
}

int VMHSDeleteFile(const char *path, char **errText)
{
   if (!File_Exists(path) || File_IsDirectory(path)) {
      return 0;
   }
   Log("VMHS: Deleting file: %s\n", path);
   if (File_Unlink(path) != 0) {
      Warning("VMHS: Could not delete file: %s\n", path);
      if (errText != nullptr) {
         size_t n = strlen(path) + 32;
         *errText = static_cast<char *>(malloc(n));
         VERIFY(*errText != nullptr);
         snprintf(*errText, n, "Could not delete file '%s'", path);
      }
      return -1;
   }
   return 0;
}

int VMHSDeleteVMFiles(VmdbCtx *ctx, const char *vmPath, bool deleteDisks, char **errText)
{
   char saved[VMDB_PATH_SIZE];
   if (Vmdb_GetCurrentPath(ctx, saved) < 0 || Vmdb_SetCurrentPath(ctx, vmPath) < 0) {
      return VMDB_E_FAIL;
   }
   auto done = [&](int ret) {
      Vmdb_SetCurrentPath(ctx, saved);
      return ret;
   };
   std::string cfgPath = Get(ctx, "cfgPath");
   if (cfgPath.empty()) {
      return done(VMDB_E_INVALIDARG);
   }
   std::string dir = Dir(cfgPath);
   std::string base = Base(cfgPath);

   UndopointInfo *info = Undopoint_InitInfo(cfgPath.c_str(), nullptr);
   if (info == nullptr) {
      Log("Unable to initialize undopoint info for %s\n", cfgPath.c_str());
   }
   KeySafeUserRing *ring = nullptr;
   if (deleteDisks && VMHSGetDataFileKey(ctx, vmPath, nullptr, &ring) >= 0) {
      char element[VMDB_PATH_SIZE];
      int walk = Vmdb_GetNextSibling(ctx, "tqx/cfgState/val/dev/#", element);
      while (walk == 0) {
         std::string e = element;
         bool present = false;
         std::string cls = Get(ctx, e + "class");
         if (Vmdb_GetBool(ctx, (e + "present").c_str(), &present) >= 0 && present &&
             (cls == "ideDev" || cls == "scsiDev") &&
             Get(ctx, e + "class/" + cls + "/subclass") == "disk") {
            std::string file = Get(ctx, e + "class/" + cls + "/subclass/disk/file");
            if (file.find(':') == std::string::npos && (file.empty() || file[0] != '/')) {
               file = dir + "/" + file;
            }
            std::string key = Get(ctx, e + "key");
            char *redo = nullptr;
            if (info != nullptr && !key.empty() &&
                UndopointGetDataFileKey(info, key.c_str(), nullptr, &redo, nullptr, nullptr) &&
                redo != nullptr) {
               Log("Deleting disk file: %s\n", redo);
               DeleteDisk(redo, ring);
            }
            free(redo);
            std::fill(key.begin(), key.end(), '\0');
            char *tqss = VMHSReplaceExtension(file.c_str(), "tqss");
            VMHSDeleteFile(tqss, nullptr);
            free(tqss);
            Log("Deleting disk file: %s\n", file.c_str());
            if (DeleteDisk(file, ring) < 0) {
               KeySafeUserRing_Destroy(ring);
               UndopointInfoFree(info);
               return done(VMDB_E_FAIL);
            }
         }
         walk = Vmdb_GetNextSibling(ctx, e.c_str(), element);
      }
   }
   KeySafeUserRing_Destroy(ring);

   std::vector<FileEntry> list;
   list.push_back({cfgPath + ".bak", 0, ""});
   list.push_back({cfgPath + ".sav", 0, ""});
   AddLogFiles(ctx, dir, &list);
   char *tqem = VMHSReplaceExtension(cfgPath.c_str(), "tqem");
   list.push_back({tqem, 0, ""});
   free(tqem);
   AddCoreFiles(dir, &list);
   if (AddCfgFile(ctx, dir, "nvramFileName", &list)) {
      list.push_back({list.back().path + ".sav", 0, ""});
   }
   AddCfgFile(ctx, dir, "extendedConfigFile", &list);
   std::string stateBase = cfgPath;
   if (info != nullptr) {
      char *wd = Undopoint_GetWorkingDir(info);
      std::string w = wd != nullptr ? wd : "";
      free(wd);
      if (!w.empty()) {
         stateBase = w[0] == '/' ? w + "/" + base : dir + "/" + w + "/" + base;
      }
   }
   UndopointInfoFree(info);
   for (const char *ext : {"png", "tqsn", "tqss"}) {
      char *p = VMHSReplaceExtension(stateBase.c_str(), ext);
      list.push_back({p, 0, ""});
      if (strcmp(ext, "png") == 0) {
         list.push_back({std::string(p) + ".sav", 0, ""});
      }
      free(p);
   }
   for (const char *g : {"gmon.kstats", "gmon.perf", "gmon.monitor", "gmon.perf_kstats"}) {
      list.push_back({dir + "/" + g, 0, ""});
   }
   for (const FileEntry &f : list) {
      if ((f.flags & 0x2) == 0) {
         VMHSDeleteFile(f.path.c_str(), nullptr);
      }
   }
   list.clear();
   if (VMHSDeleteFile(cfgPath.c_str(), errText) < 0) {
      return done(VMDB_E_FAIL);
   }
   if (File_DeleteEmptyDirectory(dir.c_str())) {
      Log("Deleted directory: '%s'\n", dir.c_str());
   } else {
      Warning("Failed to delete Virtual Machine directory '%s'\n", dir.c_str());
   }
   return done(0);
}

}  // extern "C"
