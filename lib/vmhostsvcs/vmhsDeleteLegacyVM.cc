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

#include "keySafe/keySafe.h"
#include "disklib/diskLib.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "file/fileDir.h"
#include "file/file.h"
#include "log/log.h"
#include "core/panic.h"
#include "undopoint/undopoint.h"
#include "vmhostsvcs/vmhsInt.h"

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
   if (FileDir_UnlinkPath(path) != FILEIO_SUCCESS) {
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
   std::string cfgPath = vmhs::Read(ctx, "cfgPath");
   if (cfgPath.empty()) {
      return done(VMDB_E_INVALIDARG);
   }
   std::string dir = vmhs::FileDir(cfgPath);
   std::string base = vmhs::FileBase(cfgPath);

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
         std::string cls = vmhs::Read(ctx, e + "class");
         if (Vmdb_GetBool(ctx, (e + "present").c_str(), &present) >= 0 && present &&
             (cls == "ideDev" || cls == "scsiDev") &&
             vmhs::Read(ctx, e + "class/" + cls + "/subclass") == "disk") {
            std::string file = vmhs::Read(ctx, e + "class/" + cls + "/subclass/disk/file");
            if (file.find(':') == std::string::npos && (file.empty() || file[0] != '/')) {
               file = dir + "/" + file;
            }
            std::string key = vmhs::Read(ctx, e + "key");
            char *redo = nullptr;
            if (info != nullptr && !key.empty() &&
                UndopointGetDataFileKey(info, key.c_str(), nullptr, &redo, nullptr, nullptr) &&
                redo != nullptr) {
               Log("Deleting disk file: %s\n", redo);
               VMHS_DeleteDisk(redo, ring, nullptr);
            }
            free(redo);
            std::fill(key.begin(), key.end(), '\0');
            char *tqss = VMHSReplaceExtension(file.c_str(), "tqss");
            VMHSDeleteFile(tqss, nullptr);
            free(tqss);
            Log("Deleting disk file: %s\n", file.c_str());
            if (VMHS_DeleteDisk(file.c_str(), ring, nullptr) < 0) {
               KeySafeUserRing_Destroy(ring);
               UndopointInfoFree(info);
               return done(VMDB_E_FAIL);
            }
         }
         walk = Vmdb_GetNextSibling(ctx, e.c_str(), element);
      }
   }
   KeySafeUserRing_Destroy(ring);

   VMHSFileList *list = VMHSFileListCreate();
   VMHSFileListAddFile(list, (cfgPath + ".bak").c_str());
   VMHSFileListAddFile(list, (cfgPath + ".sav").c_str());
   VMHSFileListAddLogFiles(ctx, dir.c_str(), list);
   char *tqem = VMHSReplaceExtension(cfgPath.c_str(), "tqem");
   VMHSFileListAddFile(list, tqem);
   free(tqem);
   VMHSFileListAddCoreFiles(dir.c_str(), list);
   VMHSFileListAddNvram(ctx, dir.c_str(), list);
   VMHSFileListAddCfgFile(ctx, dir.c_str(), "extendedConfigFile", list);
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
      VMHSFileListAddFile(list, p);
      if (strcmp(ext, "png") == 0) {
         VMHSFileListAddFile(list, (std::string(p) + ".sav").c_str());
      }
      free(p);
   }
   VMHSFileListAddGmonFiles(dir.c_str(), list);
   VMHSDeleteFileList(list, nullptr);
   VMHSFileListDestroy(list);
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
