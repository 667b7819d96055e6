/*
 * The host files that make up a VM: its configuration, each disk with its
 * ancestors and extents (ancestors first, a descriptor before its
 * extents), legacy redo logs and the side files beside the configuration.
 * Best effort: what is missing or does not open is logged and skipped;
 * only a device whose disks cannot be enumerated makes the answer false.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "disklib/diskLib.h"
#include "file/file.h"
#include "log/log.h"
#include "util/util.h"
#include "dictionary/dictionary.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "vmhostsvcs/vmhsInt.h"

namespace {

const char kVmFn[] = "VMHSEnumHostFilesForVm";
const char kDeviceFn[] = "VMHSEnumHostFilesForVmDevice";
const char kDiskFn[] = "VMHSEnumHostFilesForTqdkFile";

struct DeviceState {
   Dictionary *dict;
   const char *cfgPath;
   VMHSHostFileFn callback;
   void *clientData;
};

struct ExtentState {
   VMHSHostFileFn callback;
   void *clientData;
   int isParent;
};

void VMHSEnumExtentCb(void *data, const char *fileName, int32_t numExtents, int32_t index)
{
   auto *s = static_cast<ExtentState *>(data);
   s->callback(s->clientData, fileName, s->isParent, numExtents, index);
}

bool VMHSEnumHostFilesForVmDevice(const char *device, DeviceState *state)
{
   if (state == nullptr) {
      Warning("%s got NULL state\n", kDeviceFn);
      return false;
   }
   char *redo = Dictionary_DeriveFileName(state->dict, state->cfgPath, device, "redo");
   if (redo != nullptr && File_Exists(redo)) {
      if (!VMHSEnumHostFilesForTqdkFile(redo, 0, state->callback, state->clientData)) {
         Warning("%s failed to open disk file '%s'\n", kDeviceFn, redo);
      }
      free(redo);
      return true;
   }
   free(redo);
   char *disk = Dictionary_DeriveFileName(state->dict, state->cfgPath, device, "filename");
   if (disk == nullptr) {
      Warning("%s got a NULL parent\n", kDeviceFn);
      return false;
   }
   if (!VMHSEnumHostFilesForTqdkFile(disk, 0, state->callback, state->clientData)) {
      Warning("%s failed to open disk file '%s'\n", kDeviceFn, disk);
   }
   bool ok = true;
   std::string legacy = std::string(disk) + ".REDO";
   if (File_Exists(legacy.c_str())) {
      if (!VMHSEnumHostFilesForTqdkFile(legacy.c_str(), 0, state->callback,
                                        state->clientData)) {
         Warning("Failed to enumerate legacy REDO disk\n");
         ok = false;
      }
   } else {
      Warning("Legacy REDO disk was not found\n");
   }
   free(disk);
   return ok;
}

bool IsDiskType(const char *type)
{
   static const char *const kTypes[] = {"disk", "rawDisk", "plainDisk", "ata-hardDisk",
                                        "scsi-hardDisk"};
   if (type == nullptr) {
      return true;
   }
   for (const char *t : kTypes) {
      if (strcasecmp(type, t) == 0) {
         return true;
      }
   }
   return false;
}

/* A present disk device is enumerated; false when that fails. */
bool Device(DeviceState *state, const std::string &device)
{
   if (!Dictionary_GetBool(state->dict, false, "%s.present", device.c_str())) {
      return true;
   }
   char *type = Dictionary_GetString(state->dict, nullptr, "%s.deviceType", device.c_str());
   bool disk = IsDiskType(type);
   free(type);
   return !disk || VMHSEnumHostFilesForVmDevice(device.c_str(), state);
}

}  // namespace

extern "C" {

bool VMHSEnumHostFilesForTqdkFile(const char *diskPath, int isParent, VMHSHostFileFn callback,
                                  void *clientData)
{
   if (diskPath == nullptr) {
      return false;
   }
   bool ok = true;
   DiskHandle handle = nullptr;
   DiskLibInfo *info = nullptr;
   DiskLibError err = DiskLib_OpenWithInfo(diskPath, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY,
                                           nullptr, &handle, &info);
   if (err != 0) {
      Warning("%s failed to open and get info from disk '%s': 0x%08x %s.\n", kDiskFn,
              diskPath, (unsigned)err, DiskLib_Err2String(err));
      ok = false;
   } else {
      // The parent: named by a partial chain's hint, else the next link.
      const char *parent = info->parentFileNameHint;
      if ((parent == nullptr || parent[0] == '\0') && info->numLinks > 1 &&
          info->linkNames != nullptr) {
         parent = info->linkNames[1];
      }
      if (parent != nullptr && parent[0] != '\0') {
         char *path = Util_SiblingPath(diskPath, parent, nullptr);
         if (path == nullptr) {
            Warning("ProcessDeviceTQDKFiles couldn't get filename\n");
            ok = false;
         } else if (!VMHSEnumHostFilesForTqdkFile(path, 1, callback, clientData)) {
            Warning("couldn't process parent filename: %s\n", path);
            ok = false;
         }
         free(path);
      }
   }
   if (handle != nullptr) {
      DiskLib_Close(handle);
   }
   DiskLib_FreeInfo(info);
   callback(clientData, diskPath, isParent, 1, 0);
   ExtentState extents{callback, clientData, isParent};
   err = DiskLib_EnumFileBackedExtents(diskPath, nullptr, VMHSEnumExtentCb, &extents);
   if (err != 0) {
      Warning("%s failed to enum file: 0x%08x %s.\n", kDiskFn, (unsigned)err,
              DiskLib_Err2String(err));
      return false;
   }
   return ok;
}

bool VMHSEnumHostFilesForVm(const char *cfgPath, KeyLocatorState *klState,
                            KeySafeUserRing *ring, VMHSHostFileFn callback, void *clientData)
{
   if (cfgPath == nullptr || callback == nullptr) {
      Warning("%s got NULL configFile and/or callback\n", kVmFn);
      return true;
   }
   if (!File_Exists(cfgPath)) {
      Warning("%s: config file '%s' is not present\n", kVmFn, cfgPath);
      return true;
   }
   callback(clientData, cfgPath, 0, 1, 0);
   Dictionary *dict = Dictionary_Create();
   MsgList *messages = nullptr;
   if (dict == nullptr || !Dictionary_LoadAndUnlock(dict, cfgPath, klState, ring, &messages)) {
      MsgList_Free(messages);
      Warning("%s failed to load dictionary\n", kVmFn);
      Dictionary_Free(dict);
      return true;
   }
   MsgList_Free(messages);
   DeviceState state{dict, cfgPath, callback, clientData};
   bool ok = true;
   for (int bus = 0; bus < 2 && ok; bus++) {
      for (int unit = 0; unit < 2 && ok; unit++) {
         ok = Device(&state, "IDE" + std::to_string(bus) + ":" + std::to_string(unit));
      }
   }
   for (int ctlr = 0; ctlr < 4 && ok; ctlr++) {
      char *dev = Dictionary_GetString(dict, "buslogic", "scsi%d.virtualDev", ctlr);
      int targets = 16;
      if (dev != nullptr && strcmp(dev, "pvscsi") == 0) {
         targets = Dictionary_GetInt(dict, 16, "scsi%d.maxTargets", ctlr);
         targets = targets <= 15 ? 16 : targets >= 256 ? 255 : targets;
      }
      free(dev);
      for (int target = 0; target < targets && ok; target++) {
         ok = Device(&state, "SCSI" + std::to_string(ctlr) + ":" + std::to_string(target));
      }
   }
   if (!ok) {
      Log("%s failed to iterate disks\n", kVmFn);
   }
   struct Side {
      const char *name;
      const char *extension;
   };
   static const Side kSide[] = {{"nvram", nullptr},   {"nvram", "sav"},   {"norvane", "log"},
                                {nullptr, "png"},     {nullptr, "png.sav"}, {nullptr, "tqx.sav"},
                                {nullptr, "tqss"},    {nullptr, "tqsn"}};
   for (const Side &s : kSide) {
      char *path = Util_SiblingPath(cfgPath, s.name, s.extension);
      if (path != nullptr && File_Exists(path)) {
         callback(clientData, path, 0, 1, 0);
      } else if (path != nullptr) {
         Log("%s: file '%s' is not present\n", kVmFn, path);
      }
      free(path);
   }
   Dictionary_Free(dict);
   return ok;
}

}  // extern "C"
