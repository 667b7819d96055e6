/*
 * The disk side of the VM upgrade: walking a configuration's hard disks,
 * reading their tools versions, stamping their hardware version, migrating
 * legacy plain disks, and telling a real CD-ROM drive from a file.
 *
 * A CD-ROM path comes from a configuration, so it is opened with the
 * caller's own rights, and the drive ioctl is issued only on a block device.
 */
#include "upgradeVM/upgradeVM.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "keySafe/keySafe.h"
#include "disklib/convert/diskLibConvert.h"
#include "file/file.h"
#include "log/log.h"
#include "system/hostPath.h"
#include "core/panic.h"
#include "productState/productState.h"
#include "string/strutil.h"
#include "undopoint/undopoint.h"
#include "upgradeVM/upgradeVMInt.h"


namespace upgradevm {

// Each disk's file is found and then opened through DiskLib to be read, stamped or migrated.
// UpgradeVMForEachHardDisk drives the tools version reader and the migration through a callback
// plus a state struct, while the stamping code runs its own loops with a narrower rule on device
// types. Reading and stamping build a path with WorkingDir and then DiskFile; migration takes its
// files and key ring from the undopoint data instead. The two callbacks answer true even for a
// disk that fails, so their results travel in the state struct. CDROM_RawVerify is independent of
// the rest.
std::string WorkingDir(const char *configPath, Dictionary *dict)
{
   std::string configDir = filepath::DirectoryOf(configPath);
   std::string dir = ".";
   for (const char *key : {"workingDir", "redoLogDir"}) {
      char *value = Dictionary_GetString(dict, nullptr, "%s", key);
      // The directory test needs the resolved path, but the raw value is what gets kept. An entry
      // that is unset, empty or no directory falls through to the next key: with workingDir "gone"
      // missing on disk and redoLogDir "redo" present, "redo" wins.
      bool ok = value != nullptr && value[0] != '\0' &&
                File_IsDirectory(filepath::ResolveIn(configDir, value).c_str());
      if (ok) {
         dir = value;
      }
      free(value);
      if (ok) {
         break;
      }
   }
   // With no usable entry the configuration's directory is returned as it is, without a "." joined
   // to it.
   return dir == "." ? configDir : filepath::ResolveIn(configDir, dir);
}

// An empty result means that no file name is set. It is kept unjoined so that
// UpgradeVM_SetDisksHWVersion can tell it from a real path and skip the disk.
std::string DiskFile(const std::string &workDir, Dictionary *dict, const char *dev)
{
   char *name = Dictionary_GetString(dict, "", "%s.fileName", dev);
   std::string out = name[0] != '\0' ? filepath::ResolveIn(workDir, name) : std::string();
   free(name);
   return out;
}

}  // namespace upgradevm

using upgradevm::DiskFile;
using upgradevm::WorkingDir;

namespace {

// IsHardDisk compares these without case. StampType accepts fewer of them and heeds case, so a
// disk of type "rawDisk" is visited by the walk but not stamped.
const char *const kHardDiskTypes[] = {"disk", "rawDisk", "plainDisk", "ata-hardDisk",
                                      "scsi-hardDisk"};

bool IsHardDisk(Dictionary *dict, const char *dev)
{
   if (!Dictionary_GetBool(dict, false, "%s.present", dev)) {
      return false;
   }
   char *type = Dictionary_GetString(dict, nullptr, "%s.deviceType", dev);
   // A device with no type counts as a hard disk. Starting from true also keeps the strcasecmp
   // below from running on a null type.
   bool disk = type == nullptr;
   for (const char *t : kHardDiskTypes) {
      disk = disk || strcasecmp(type, t) == 0;
   }
   free(type);
   return disk;
}

// The number of units to probe on one SCSI bus, with unit numbers running from 0 to one less than
// the result. Only a pvscsi controller can have more than 16.
uint32_t ScsiUnits(Dictionary *dict, int bus)
{
   char *dev = Dictionary_GetString(dict, "", "scsi%d.virtualDev", bus);
   bool pv = strcasecmp(dev, "pvscsi") == 0;
   free(dev);
   if (!pv) {
      return 16;
   }
   int32_t targets = Dictionary_GetInt(dict, 16, "scsi%d.maxTargets", bus);
   // A maxTargets of 64 gives units 0 to 63, 8 is raised to 16, and 1000 is cut to 255. Clamping
   // while still signed turns a negative entry into 16 and not into a huge unsigned count.
   return static_cast<uint32_t>(std::clamp<int32_t>(targets, 16, 255));
}

/* A type in the stamping rules, compared with case; unset counts. */
bool StampType(Dictionary *dict, const char *dev, const char *other)
{
   char *type = Dictionary_GetString(dict, nullptr, "%s.deviceType", dev);
   bool ok = type == nullptr || strcmp(type, "disk") == 0 || strcmp(type, other) == 0;
   free(type);
   return ok;
}

// The callback handed to DiskLib_Migrate. It ignores its arguments and gives the same answer each
// time.
bool AlwaysContinue(void *, uint64_t, uint64_t)
{
   return true;
}

void DestroyRing(KeySafeUserRing *ring)
{
   if (ring != nullptr) {
      KeySafeUserRing_Destroy(ring);
   }
}

/* The bytes a legacy plain disk at path needs to migrate; 0 when it is not
 * one or cannot be opened. */
uint64_t MigrationNeed(const char *path, KeySafeUserRing *ring)
{
   if (!File_Exists(path)) {
      return 0;
   }
   DiskHandle disk = nullptr;
   DiskLibInfo *info = nullptr;
   // The disk is only measured here, so it is opened read-only; the writing is left to
   // DiskLib_Migrate.
   DiskLibError err = DiskLib_OpenWithInfo(
      path, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY, ring, &disk, &info);
   if (err != 0) {
      Log(" Failed to open and get info for disk: '%s' : %s (%d)\n", path, DiskLib_Err2String(err),
          (int)err);
      return 0;
   }
   uint64_t need = 0;
   DiskLibCreateType type = info->createType;
   // A legacy type alone is not enough: raw devices and the two Dunfs kinds are left out, and
   // their need stays 0.
   if (DiskLib_CreateTypeIsLegacy(type) && !DiskLib_CreateTypeIsRawDevice(type) &&
       !DiskLib_CreateTypeIsDunfsFile(type) && !DiskLib_CreateTypeIsDunfsNative(type)) {
      uint64_t used = 0;
      err = DiskLib_BottomLinkSpaceUsed(disk, 1, &used);
      if (err != 0) {
         Log(" Failed to get disk space used '%s' : %s (%d)\n", path, DiskLib_Err2String(err),
             (int)err);
      }
      // When the space used cannot be read, used is still 0 and the need comes down to the reserve
      // alone.
      need = used + DiskLibSpaceReserve;
   }
   DiskLib_FreeInfo(info);
   DiskLib_Close(disk);
   return need;
}

/* TRUE when the file system of path has fewer free bytes than need (free
 * space that cannot be read counts as enough). */
bool Short(const char *path, uint64_t need)
{
   // A need of 0 also stands for a file that is missing or could not be opened, so the file system
   // is not asked about such a path.
   if (need == 0) {
      return false;
   }
   uint64_t avail = File_GetFreeSpace(path, false);
   return avail != UINT64_MAX && avail < need;
}

// Carries the arguments of UpgradeVM_MigrateDisks through the walk. The pointers are borrowed for
// its duration, and once failed is set no later disk clears it.
struct MigrateState {
   const char *configPath;
   Dictionary *dict;
   UndopointInfo *info;
   MsgList **msgs;
   bool failed;
};

// Handles one disk: it gets the data file, redo log and key ring, checks the space for both files,
// and only then migrates. It returns true on every path, so a disk short of space is reported
// through failed and the messages.
bool MigrateOne(const char *dev, void *data)
{
   MigrateState *st = static_cast<MigrateState *>(data);
   char *file = nullptr, *redo = nullptr;
   KeySafeUserRing *ring = nullptr;
   // A device for which the undopoint data gives no file is passed over and does not count as a
   // failure.
   if (!UndopointGetDataFileKey(st->info, dev, &file, &redo, nullptr, &ring)) {
      return true;
   }
   uint64_t fileNeed = MigrationNeed(file, ring);
   uint64_t redoNeed = MigrationNeed(redo, ring);
   // Each file is checked against the free space at its own path, since the redo log may lie on
   // another file system.
   bool shortFile = Short(file, fileNeed), shortRedo = Short(redo, redoNeed);
   if (shortFile || shortRedo) {
      // One message covers both files and names the one with the larger need. With 50 MB for the
      // disk and 80 MB for the redo log it names the redo log, and 83886080 >> 20 prints 80.
      bool redoLarger = redoNeed > fileNeed;
      uint64_t need = std::max(fileNeed, redoNeed);
      MsgList_Append(st->msgs, MSGID(disk.migrateDiskLib.failedMigrateNoSpace)
                     "%s could not start upgrading the virtual disk because the host's hard disk "
                     "does not have enough free space for \"%s\". The virtual machine can run but "
                     "to take advantage of all the features of %s %s, %ld MB of free space is "
                     "needed. Free space on the host's hard disk, then upgrade the virtual "
                     "hardware again.\n",
                     ProductState_GetName(), redoLarger ? redo : file, ProductState_GetName(),
                     ProductState_GetVersion(), (long)(need >> 20));
      st->failed = true;
   } else {
      char *search = Dictionary_GetString(st->dict, ".", "fileSearchPath");
      char *workDir = Dictionary_GetString(st->dict, "", "workingDir");
      // The two entries are joined with ";": an unset fileSearchPath and a workingDir of
      // "/vm/work" give ".;/vm/work".
      std::string path = std::string(search) + ";" + workDir;
      char *base = nullptr;
      File_GetPathName(file, nullptr, &base);
      char *found = nullptr;
      std::string dir = filepath::DirectoryOf(st->configPath);
      // The path from the undopoint data is the fallback when the search finds nothing. Otherwise
      // target points into found, which must therefore live until the migration is over.
      const char *target = file;
      if (base != nullptr && File_FindFileInSearchPath(base, path.c_str(), dir.c_str(), &found)) {
         target = found;
      }
      // The redo log is migrated only after its base disk has succeeded, and only when it exists
      // as a file.
      if (DiskLib_Migrate(target, 0, ring, AlwaysContinue, nullptr) == 0 && redo != nullptr &&
          File_IsFile(redo)) {
         DiskLib_Migrate(redo, 0, ring, AlwaysContinue, nullptr);
      }
      free(found);
      free(base);
      free(search);
      free(workDir);
   }
   DestroyRing(ring);
   free(file);
   free(redo);
   return true;
}

// State of the tools version walk. The found flag is kept apart from best because 0 is also a
// version a disk could record.
struct VersionState {
   std::string workDir;
   Dictionary *dict;
   KeySafeUserRing *ring;
   bool found;
   uint32_t best;
};

bool ReadToolsVersion(const char *dev, void *data)
{
   // The log lines carry the name of the public function, not that of this callback.
   static const char kFn[] = "UpgradeVMGetDiskVersion";
   VersionState *st = static_cast<VersionState *>(data);
   std::string path = DiskFile(st->workDir, st->dict, dev);
   DiskHandle disk = nullptr;
   DiskLibError err = DiskLib_Open(
      path.c_str(), DISKLIB_OPEN_NOIO | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY, st->ring,
      &disk);
   // A disk that cannot be opened is logged and skipped, so the others can still supply a version.
   if (err != 0) {
      Log("%s: failed to open disk '%s' : %s (%d).\n", kFn, path.c_str(), DiskLib_Err2String(err),
          (int)err);
      return true;
   }
   char *value = nullptr;
   err = DiskLib_DBGet(disk, "toolsVersion", &value);
   uint32_t v;
   if (err != 0) {
      Log("%s: failed to get DDB entry: %s\n", kFn, DiskLib_Err2String(err));
   } else if (value != nullptr) {
      const char *p = value;
      // The whole text has to be a number: "10" leaves p at the terminator and is taken, while
      // "10a" leaves it on the "a" and is logged as invalid.
      if (StrUtil_DecimalStrToUint(&v, &p) && *p == '\0') {
         // The first version found replaces the initial value and later ones only raise it: 8, 10
         // and 9 end as 10.
         st->best = st->found ? std::max(st->best, v) : v;
         st->found = true;
      } else {
         Log("%s: invalid value for DDB entry\n", kFn);
      }
   }
   free(value);
   DiskLib_Close(disk);
   return true;
}

}  // namespace

// Calls the callback with names such as "ide0:1" or "scsi2:5". With continueOnFailure the whole
// walk is done and the result is false if some callback failed; without it the first failure ends
// the walk. A configuration without hard disks gives true.
bool UpgradeVMForEachHardDisk(Dictionary *dict, bool scsiOnly, bool continueOnFailure,
                              UpgradeVMDiskFn callback, void *clientData)
{
   bool all = true;
   char dev[32];
   // Tells the loops whether to go on, which differs from whether the disk succeeded; that part is
   // gathered in all. Devices that are not hard disks let the walk continue.
   auto visit = [&]() {
      if (!IsHardDisk(dict, dev)) {
         return true;
      }
      bool ok = callback(dev, clientData);
      all = all && ok;
      return ok || continueOnFailure;
   };
   if (!scsiOnly) {
      for (int bus = 0; bus < 2; bus++) {
         for (int unit = 0; unit < 2; unit++) {
            snprintf(dev, sizeof dev, "ide%d:%d", bus, unit);
            if (!visit()) {
               return false;
            }
         }
      }
   }
   for (int bus = 0; bus < 4; bus++) {
      uint32_t units = ScsiUnits(dict, bus);
      for (uint32_t unit = 0; unit < units; unit++) {
         snprintf(dev, sizeof dev, "scsi%d:%u", bus, unit);
         if (!visit()) {
            return false;
         }
      }
   }
   return all;
}

bool UpgradeVMGetDiskVersion(const char *configPath, Dictionary *dict, KeySafeUserRing *keyRing,
                             uint32_t *toolsVersion)
{
   VersionState st{WorkingDir(configPath, dict), dict, keyRing, false, 0};
   // The walk's own result says nothing here, since the callback returns true for unreadable disks
   // too; found is what counts.
   UpgradeVMForEachHardDisk(dict, false, true, ReadToolsVersion, &st);
   *toolsVersion = st.best;
   return st.found;
}

// Opens the disk for writing and stores the version as decimal text. On success with a non-null
// handle the open disk passes to the caller, who must close it; in the other cases it is closed
// here.
DiskLibError UpgradeVM_SetDiskHWVersion(const char *diskPath, KeySafeUserRing *keyRing,
                                        uint32_t diskVersion, DiskHandle *handle)
{
   // Cleared before anything can fail, so the caller sees null after an error.
   if (handle != nullptr) {
      *handle = nullptr;
   }
   DiskHandle disk = nullptr;
   DiskLibError err = DiskLib_Open(diskPath, DISKLIB_OPEN_NOIO, keyRing, &disk);
   if (err != 0) {
      Log("VMHS: failed to open disk '%s' : %s (%d).\n", diskPath, DiskLib_Err2String(err),
          (int)err);
      return err;
   }
   char text[16];
   int n = snprintf(text, sizeof text, "%u", diskVersion);
   // The largest 32-bit value, 4294967295, takes ten digits and a terminator, which fits the 16
   // bytes.
   VERIFY(n > 0 && (size_t)n < sizeof text);
   err = DiskLib_DBSet(disk, "virtualHWVersion", text);
   if (err != 0) {
      Log("VMHS: failed to set DDB entry '%s' : %s (%d).\n", "virtualHWVersion",
          DiskLib_Err2String(err), (int)err);
   }
   if (handle != nullptr && err == 0) {
      *handle = disk;
   } else {
      DiskLib_Close(disk);
   }
   return err;
}

DiskLibError UpgradeVM_SetDisksHWVersion(const char *configPath, Dictionary *dict,
                                         KeySafeUserRing *keyRing, uint32_t diskVersion)
{
   std::string workDir = WorkingDir(configPath, dict);
   char dev[32];
   auto stamp = [&]() -> DiskLibError {
      std::string path = DiskFile(workDir, dict, dev);
      // A device without a file name has nothing to stamp and must not stop the run, so it counts
      // as success.
      if (path.empty()) {
         return 0;
      }
      return UpgradeVM_SetDiskHWVersion(path.c_str(), keyRing, diskVersion, nullptr);
   };
   for (int bus = 0; bus < 2; bus++) {
      for (int unit = 0; unit < 2; unit++) {
         snprintf(dev, sizeof dev, "ide%d:%d", bus, unit);
         if (Dictionary_GetBool(dict, false, "%s.present", dev) &&
             StampType(dict, dev, "ata-hardDisk")) {
            if (DiskLibError err = stamp()) {
               return err;
            }
         }
      }
   }
   for (int bus = 0; bus < 4; bus++) {
      // Unlike UpgradeVMForEachHardDisk, this loop skips a whole bus whose controller is not
      // marked present.
      if (!Dictionary_GetBool(dict, false, "scsi%d.present", bus)) {
         continue;
      }
      for (int unit = 0; unit < 16; unit++) {
         snprintf(dev, sizeof dev, "scsi%d:%d", bus, unit);
         if (Dictionary_GetBool(dict, false, "%s.present", dev) &&
             StampType(dict, dev, "scsi-hardDisk")) {
            if (DiskLibError err = stamp()) {
               return err;
            }
         }
      }
   }
   return 0;
}

// Does the same work as UpgradeVM_SetDisksHWVersion: it writes the version into the disks and
// leaves the deviceType entries alone.
DiskLibError UpgradeVM_FixDiskDeviceTypes(const char *configPath, Dictionary *dict,
                                          KeySafeUserRing *keyRing, uint32_t diskVersion)
{
   return UpgradeVM_SetDisksHWVersion(configPath, dict, keyRing, diskVersion);
}

// The key ring argument is ignored, because each disk's ring comes from the undopoint data.
bool UpgradeVM_MigrateDisks(const char *configPath, Dictionary *dict, KeySafeUserRing *,
                            void *undoContext, MsgList **msgs)
{
   UndopointInfo *info = Undopoint_InitInfo(configPath, static_cast<KeyLocatorState *>(undoContext));
   if (info == nullptr) {
      MsgList_Append(msgs, MSGID(upgrade.initUndopointInfoFailed)
                     "Cannot upgrade the virtual machine. Cannot obtain sufficient "
                     "information.\n");
      return false;
   }
   MigrateState st{configPath, dict, info, msgs, false};
   // Continuing after a failure gives the user one message for each disk short of space, followed
   // by the closing one below.
   UpgradeVMForEachHardDisk(dict, false, true, MigrateOne, &st);
   UndopointInfoFree(info);
   if (st.failed) {
      MsgList_Append(msgs, MSGID(upgradeDisk.diskMigrationError)
                     "Unable to upgrade the virtual machine due to a disk migration error.");
      return false;
   }
   return true;
}

bool UpgradeVM_UpgradeDisks(const char *configPath, Dictionary *dict, KeySafeUserRing *keyRing,
                            void *undoContext, MsgList **msgs)
{
   return UpgradeVM_MigrateDisks(configPath, dict, keyRing, undoContext, msgs);
}

bool CDROM_RawVerify(const char *path)
{
   if (path == nullptr) {
      return false;
   }
   bool autoDetect = strcasecmp(path, "auto detect") == 0;
   char *device = autoDetect ? HostPath_Get("/dev/cdrom") : strdup(path);
   if (device == nullptr) {
      return false;
   }
   // O_NONBLOCK lets a CD-ROM drive be opened with no disc in it.
   int fd = open(device, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
   if (fd < 0) {
      Log("CDROM_RawVerify: could not open device '%s': %s.\n", device, strerror(errno));
      free(device);
      return false;
   }
   struct stat st;
   // The order matters: the ioctl runs only after fstat has shown a block device, so an image file
   // is turned down without being sent a drive command.
   bool drive = fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && ioctl(fd, CDROMAUDIOBUFSIZ, 0) >= 0;
   close(fd);
   free(device);
   return drive;
}
