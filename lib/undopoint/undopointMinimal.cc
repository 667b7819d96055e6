/*
 * Minimal undo-point library.  The process-wide mode is set once at
 * start-up by the first offline handle; nothing in this build reads it yet.
 * The undo-point state is what the configuration file says, with the disk
 * modes the legacy library knows.  Nothing here reverts or commits a redo
 * log, so settling answers FALSE whenever one would be needed.
 */
#include "undopoint/undopoint.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "file/file.h"
#include "log/log.h"
#include "misc/safeAlloc.h"
#include "user/dictionary.h"

namespace {

// Answers questions about a VM's undo point from its configuration file and from which files exist
// beside it, without altering any of them. Undopoint_InitInfo loads the configuration into an
// info, the queries resolve names against its directory, and UndopointInfoFree releases it.
// Undopoint_SettleLegacy and Undopoint_Cleanup open and free an info of their own around those
// queries, and only report whether something is left over.
bool gConfigMode = false;

}  // namespace

extern "C" void Undopoint_SetMode(bool mode)
{
   gConfigMode = mode;
}

// Owns the dictionary; made by Undopoint_InitInfo and released by UndopointInfoFree, which accepts
// null.
struct UndopointInfo {
   Dictionary *dict;
   std::string configPath;
   std::string dir;
};

namespace {

// Compared without regard to case; a disk whose mode is not listed here is refused.
const char *const kModes[] = {"persistent", "nonpersistent", "undoable", "independent-persistent",
                              "independent-nonpersistent"};

using filepath::ResolveIn;

// Strips a known extension: "/vm/a.cfg" gives "/vm/a", while "/vm/a.txt" comes back whole. The
// comparison is case-sensitive.
std::string BaseOf(const std::string &configPath)
{
   for (const char *ext : {".tqx", ".cfg"}) {
      size_t n = strlen(ext);
      if (configPath.size() > n && configPath.compare(configPath.size() - n, n, ext) == 0) {
         return configPath.substr(0, configPath.size() - n);
      }
   }
   return configPath;
}

// Returns an allocated copy that the caller frees, or null when the file is absent.
char *IfExists(const std::string &path)
{
   return File_Exists(path.c_str()) ? Util_SafeStrdup(path.c_str()) : nullptr;
}

}  // namespace

UndopointInfo *Undopoint_InitInfo(const char *configPath, void *)
{
   if (configPath == nullptr) {
      return nullptr;
   }
   Dictionary *dict = Dictionary_Create();
   // A configuration that cannot be loaded yields no info at all, so the other functions can rely
   // on dict.
   if (!Dictionary_LoadNoMsgs(dict, configPath)) {
      Dictionary_Free(dict);
      return nullptr;
   }
   return new UndopointInfo{dict, configPath, filepath::DirectoryOf(configPath)};
}

void UndopointInfoFree(UndopointInfo *info)
{
   if (info == nullptr) {
      return;
   }
   Dictionary_Free(info->dict);
   delete info;
}

// Both paths are required outputs and are cleared first, so a caller may free them whatever the
// result. The redo path is the name the log would have; whether it exists is for the caller to
// test.
bool UndopointGetDataFileKey(UndopointInfo *info, const char *device, char **dataFile,
                             char **redoFile, void *, KeySafeUserRing **ring)
{
   *dataFile = nullptr;
   *redoFile = nullptr;
   if (ring != nullptr) {
      *ring = nullptr;
   }
   char *file = Dictionary_GetString(info->dict, nullptr, "%s.fileName", device);
   // A missing and an empty file name both mean that the device has no disk.
   if (file == nullptr || file[0] == '\0') {
      free(file);
      return false;
   }
   char *mode = Dictionary_GetString(info->dict, "persistent", "%s.mode", device);
   bool known = false;
   for (const char *m : kModes) {
      known = known || strcasecmp(mode, m) == 0;
   }
   if (!known) {
      Log("Undo: Got invalid disk mode '%s' for '%s'\n", mode, device);
   }
   free(mode);
   std::string key = std::string(device) + ".dataFileKey";
   // A disk with a data file key is refused here, since the key cannot be imported.
   bool keyed = Dictionary_IsDefined(info->dict, key.c_str());
   if (keyed) {
      Log("Undo: Cannot import the data file key of '%s'\n", device);
   }
   if (!known || keyed) {
      free(file);
      return false;
   }
   char *redo = Dictionary_GetString(info->dict, nullptr, "%s.redo", device);
   std::string data = ResolveIn(info->dir, file);
   // An explicit redo name is resolved against the configuration's directory; without one,
   // "/vm/a.tqd" gives "/vm/a.tqd.REDO".
   std::string redoPath = redo != nullptr && redo[0] != '\0' ? ResolveIn(info->dir, redo)
                                                             : data + ".REDO";
   free(file);
   free(redo);
   *dataFile = Util_SafeStrdup(data.c_str());
   *redoFile = Util_SafeStrdup(redoPath.c_str());
   return true;
}

// Each output may be null when not wanted, and is set to null when the file is absent. The names
// are built in two ways: for "a.cfg" the state file is "a.tqsn" and the screenshot copy
// "a.png.sav", but the saved state is "a.cfg.sav".
void UndopointGetStateFiles(UndopointInfo *info, char **stateFile, char **savedState,
                            char **nvramCopy, char **screenCopy)
{
   std::string base = BaseOf(info->configPath);
   if (stateFile != nullptr) {
      *stateFile = IfExists(base + ".tqsn");
   }
   if (savedState != nullptr) {
      *savedState = IfExists(info->configPath + ".sav");
   }
   if (nvramCopy != nullptr) {
      char *nvram = Dictionary_GetString(info->dict, nullptr, "nvram");
      *nvramCopy = nvram != nullptr ? IfExists(ResolveIn(info->dir, nvram) + ".sav") : nullptr;
      free(nvram);
   }
   if (screenCopy != nullptr) {
      *screenCopy = IfExists(base + ".png.sav");
   }
}

bool UndopointHasRunningState(UndopointInfo *info)
{
   return File_Exists((info->configPath + ".sav").c_str());
}

// Looks for undoable disks whose redo log still exists and answers false if there is one. Since
// nothing is reverted, reverted is always false.
bool Undopoint_SettleLegacy(const char *configPath, void *, bool *reverted)
{
   *reverted = false;
   UndopointInfo *info = Undopoint_InitInfo(configPath, nullptr);
   if (info == nullptr) {
      return false;
   }
   bool pending = false;
   // A configuration without a version counts as version 1 and is therefore examined.
   if (Dictionary_GetInt(info->dict, 1, "config.version") <= 6) {
      // The device names are probed, not listed: 2 buses of 4 by 16 give 128 names, from "ide0:0"
      // to "scsi3:15".
      for (const char *bus : {"ide%d:%d", "scsi%d:%d"}) {
         for (int b = 0; b < 4; b++) {
            for (int u = 0; u < 16; u++) {
               char dev[32];
               snprintf(dev, sizeof dev, bus, b, u);
               char *mode = Dictionary_GetString(info->dict, "persistent", "%s.mode", dev);
               char *data = nullptr, *redo = nullptr;
               // The order matters: an absent device reads as "persistent" and stops here, and
               // redo is tested only after the lookup has filled it.
               if (strcasecmp(mode, "undoable") == 0 &&
                   UndopointGetDataFileKey(info, dev, &data, &redo, nullptr, nullptr) &&
                   File_Exists(redo)) {
                  Log("Undo: Cannot settle the redo log '%s' of '%s'\n", redo, dev);
                  pending = true;
               }
               free(mode);
               free(data);
               free(redo);
            }
         }
      }
   }
   UndopointInfoFree(info);
   return !pending;
}

// Deletes nothing: true means that neither a state file nor a saved state exists, false also that
// the configuration could not be loaded.
bool Undopoint_Cleanup(const char *configPath)
{
   UndopointInfo *info = Undopoint_InitInfo(configPath, nullptr);
   if (info == nullptr) {
      return false;
   }
   char *state = nullptr, *sav = nullptr;
   UndopointGetStateFiles(info, &state, &sav, nullptr, nullptr);
   bool clean = state == nullptr && sav == nullptr;
   free(state);
   free(sav);
   UndopointInfoFree(info);
   return clean;
}
