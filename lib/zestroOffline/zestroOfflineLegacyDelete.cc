/*
 * Deleting a VM older than the snapshot database (configuration version
 * below 8): its disks with the redo logs the undo-point state names (the
 * first disk that cannot be deleted stops everything before any other file
 * is touched), then the files such a VM leaves beside its configuration,
 * the configuration, and the directory when it is empty.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "keySafe/keySafe.h"
#include "disklib/diskLib.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "file/fileDir.h"
#include "file/file.h"
#include "log/log.h"
#include "undopoint/undopoint.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOffline/zestroOfflineInt.h"

namespace {

std::string Take(char *s)
{
   std::string out = s != nullptr ? s : "";
   free(s);
   return out;
}

bool StartsWith(const std::string &s, const char *prefix)
{
   return s.compare(0, strlen(prefix), prefix) == 0;
}

bool EndsWith(const std::string &s, const std::string &suffix)
{
   return s.size() >= suffix.size() &&
          s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

/* The path with its extension replaced (ext with its leading "."). */
std::string WithExtension(const std::string &path, const char *ext)
{
   size_t dot = path.rfind('.');
   size_t slash = path.rfind('/');
   if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
      return path + ext;
   }
   return path.substr(0, dot) + ext;
}

/* "<prefix><decimal number>" at the start of name. */
bool NumberAfter(const std::string &name, const char *prefix)
{
   size_t n = strlen(prefix);
   return name.compare(0, n, prefix) == 0 && name.size() > n && name[n] >= '0' && name[n] <= '9';
}

bool DeleteFile(const std::string &path, ZestroResult *result)
{
   if (FileDir_UnlinkPathIfExists(path.c_str()) == FILEIO_SUCCESS) {
      return true;
   }
   int err = errno;
   if (result != nullptr) {
      Zestro_SetErrorMsg(result, MSGID(zestro.offline.deleteVM.file)
                         "Failed to delete file, '%s': %s.", path.c_str(), strerror(err));
   }
   Log("%s: Failed to delete, '%s': %s (%d)\n", "ZestroLegacyVMDeleteFile", path.c_str(),
       strerror(err), err);
   return false;
}

bool DeleteDisk(ZestroOffline *handle, const std::string &path, ZestroResult *result)
{
   KeySafeUserRing *ring = nullptr;
   MsgList *messages = nullptr;
   if (!ZestroOfflineGetDataFileRing(handle, &messages, &ring)) {
      Log("%s: Failed to derive data key for, '%s'.\n", "ZestroLegacyVMDeleteDisk",
          path.c_str());
      ring = nullptr;
   }
   MsgList_Free(messages);
   DiskLibError err = DiskLib_Unlink(path.c_str(), ring);
   KeySafeUserRing_Destroy(ring);
   uint32_t code = DISKLIB_ERROR_CODE(err);
   if (code == DISKLIBERR_SUCCESS || code == DISKLIBERR_FILENOTFOUND ||
       (code == DISKLIBERR_SYSTEM && (err >> 8) == 2)) {
      return true;
   }
   if (result != nullptr) {
      Zestro_SetErrorMsg(result, MSGID(zestro.offline.deleteVM.disk)
                         "Failed to delete virtual disk, '%s': %s.", path.c_str(),
                         DiskLibErrToMsg(err));
   }
   Log("%s: Failed to delete, '%s': %s (%x)\n", "ZestroLegacyVMDeleteDisk", path.c_str(),
       DiskLib_Err2String(err), (unsigned)err);
   return false;
}

bool DeleteDisks(ZestroOffline *handle, UndopointInfo *info, ZestroResult *result)
{
   DiskFieldsShared disks = {};
   MsgList *messages = nullptr;
   if (ZestroOfflineImplDisk.Query == nullptr) {
      Zestro_SetErrorMsg(result, MSGID(zestro.offline.deleteVM.noDisks)
                         "Unable to read the disks of the virtual machine.");
      return false;
   }
   ZestroOfflineImplDisk.Query(handle, &messages, &disks);
   if (messages != nullptr) {
      MsgList_AppendMsgList(&result->msgList, messages);
      Zestro_NormalizeError(result);
      ZestroFieldsFreeMembers_DiskFieldsShared(&disks);
      return false;
   }
   bool ok = true;
   for (uint64_t i = 0; ok && i < disks.perDiskCount; i++) {
      const Disk_DiskInfo &d = disks.perDisk[i];
      if (d.backingPathName == nullptr || d.backingPathName[0] == '\0') {
         continue;
      }
      char *data = nullptr;
      char *redo = nullptr;
      if (d.label != nullptr &&
          UndopointGetDataFileKey(info, d.label, &data, &redo, nullptr, nullptr)) {
         /* The running point first, then what it stands on. */
         if (redo != nullptr) {
            ok = DeleteDisk(handle, redo, result);
         }
         if (ok && data != nullptr && strcmp(data, d.backingPathName) != 0) {
            ok = DeleteDisk(handle, data, result);
         }
      }
      free(data);
      free(redo);
      ok = ok && DeleteDisk(handle, d.backingPathName, result);
   }
   ZestroFieldsFreeMembers_DiskFieldsShared(&disks);
   return ok;
}

}  // namespace

extern "C" bool ZestroLegacyVMDeleteVM(ZestroOffline *handle, const SnapshotDiskList *exclude,
                                       ZestroResult *result)
{
   static const char fn[] = "ZestroLegacyVMDeleteVM";
   if (exclude != nullptr) {
      Zestro_SetErrorMsg(result, MSGID(zestro.offline.deleteVM.noRules)
                         "Unable to specify delete rules for legacy virtual machines.");
      return false;
   }
   if (!ZestroOfflineIsConfigValid(handle)) {
      Zestro_SetErrorMsg(result, MSGID(zestro.offline.corruptTqxFile)
                         "The configuration file of the virtual machine is corrupted.");
      return false;
   }
   UndopointInfo *info = Undopoint_InitInfo(handle->path, handle->keyLocatorState);
   if (info == nullptr) {
      Zestro_SetErrorMsg(result, MSGID(zestro.offline.deleteVM.noUndopoint)
                         "Unable to read legacy snapshot configuration.");
      return false;
   }
   if (!DeleteDisks(handle, info, result)) {
      UndopointInfoFree(info);
      return false;
   }
   std::string cfg = handle->path;
   const std::string configDir = ZestroOfflineConfigDir(handle);
   const std::string dir = configDir.empty() ? std::string(".") : configDir;
   std::string base = cfg.substr(cfg.rfind('/') == std::string::npos ? 0 : cfg.rfind('/') + 1);
   std::string wd = Take(Undopoint_GetWorkingDir(info));
   std::string stateBase = wd.empty()        ? cfg
                           : wd[0] == '/'    ? wd + "/" + base
                                             : dir + "/" + wd + "/" + base;
   auto inDir = [&](const std::string &name) {
      return name.empty() || name[0] == '/' ? name : dir + "/" + name;
   };

   DeleteFile(cfg + ".bak", nullptr);
   DeleteFile(cfg + ".sav", nullptr);
   std::string png = WithExtension(cfg, ".png");
   DeleteFile(png, nullptr);
   DeleteFile(png + ".sav", nullptr);
   std::string extended = Take(Dictionary_GetString(handle->dict, nullptr, "extendedConfigFile"));
   DeleteFile(extended.empty() ? WithExtension(cfg, ".tqxf") : inDir(extended), nullptr);
   std::string nvram = inDir(Take(Dictionary_GetString(handle->dict, "nvram", "nvram")));
   DeleteFile(nvram, nullptr);
   DeleteFile(nvram + ".sav", nullptr);
   for (const char *ext : {".tqss", ".tqem", ".tqsn"}) {
      DeleteFile(WithExtension(stateBase, ext), nullptr);
   }
   DeleteFile(WithExtension(cfg, ".tqsd"), nullptr);

   DeleteFile(dir + "/norvane.log", nullptr);
   char **names = nullptr;
   int n = File_ListDirectory(dir.c_str(), &names);
   std::string vmName = base.substr(0, base.rfind('.'));
   for (int i = 0; i < n; i++) {
      std::string e = names[i];
      std::string path = dir + "/" + e;
      if (NumberAfter(e, "norvane-")) {
         DeleteFile(path, nullptr);
      } else if (e == "stats" || NumberAfter(e, "stats-")) {
         (void)FileDir_RemoveTreePath(path.c_str());
      } else if (StartsWith(e, "norvane-core") || StartsWith(e, "norvane64-core") ||
                 StartsWith(e, "core.") || StartsWith(e, "vmmcores") ||
                 StartsWith(e, "tqx-zdump") || StartsWith(e, "tqx-debug-zdump") ||
                 EndsWith(e, ".dmp") || e == "core" ||
                 (StartsWith(e, vmName.c_str()) && EndsWith(e, "tqss")) ||
                 (StartsWith(e, ("tqx-" + vmName).c_str()) && EndsWith(e, "vswp")) ||
                 (StartsWith(e, vmName.c_str()) && EndsWith(e, ".hlog"))) {
         DeleteFile(path, nullptr);
      }
      free(names[i]);
   }
   free(names);

   /* The configuration's own lock would keep its directory. */
   bool hadLock = handle->fileLock != nullptr;
   if (hadLock) {
      ZestroOffline_GiveUpFileLock(handle);
   }
   bool ok = DeleteFile(cfg, result);
   if (ok) {
      if (!File_DeleteEmptyDirectory(dir.c_str())) {
         Log("%s: Failed to delete virtual machine directory: '%s'\n", fn, dir.c_str());
      }
   } else if (hadLock) {
      ZestroOfflineResult relock;
      if (!ZestroOffline_RetakeFileLock(handle, relock.get())) {
         Log("%s: could not take the configuration's lock again.\n", fn);
      }
   }
   UndopointInfoFree(info);
   return ok;
}
