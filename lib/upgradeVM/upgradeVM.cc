/*
 * The configuration side of the VM upgrade: the check that refuses or
 * warns before a hardware-version change, and the rewrite of the devices
 * and keys for the new hardware and configuration versions.
 *
 * Old configurations (version 7 and below) are first staged on disk, to 7
 * and then to 8, as the legacy tools did; everything after that works on
 * the caller's dictionary only.  The namespace database named by the
 * configuration is deleted only when it is a regular file of the VM's own
 * directory, never through a link.
 */
#include "upgradeVM/upgradeVM.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "featureState/featureState.h"
#include "file/file.h"
#include "guestOS/guestOS.h"
#include "hwversion/hwversion.h"
#include "log/log.h"
#include "util/url.h"
#include "productState/productState.h"
#include "undopoint/undopoint.h"
#include "upgradeVM/upgradeVMInt.h"

using upgradevm::WorkingDir;

/* The knowledge-base article on network settings after an upgrade. */
#define UPGRADEVM_KB_NETWORK URL_HELP_ENDPOINT "/kb/1010675"

namespace {

// Decides whether a VM may change its hardware version and carries the change out in its
// configuration. UpgradeVM_Check goes through its refusals one after another, returns false at the
// first that applies and leaves the reason in the message list; after them come warnings that do
// not stop the upgrade. UpgradeVMAddRemoveDevice does not repeat these tests, so a caller that
// wants them runs the check first. The rewrite remembers the old hardware and configuration
// versions before it changes anything, since its later steps depend on which boundaries are
// crossed. What it does after the staging is left in the dictionary for the caller to save.
constexpr uint32_t kMaxHwVersion = 21;
constexpr uint32_t kHelpToolsUpdate = 98;
// Tools below this version count as old for Windows 9x guests and stop the upgrade; the next limit
// applies to NT guests and only leads to a warning.
constexpr uint32_t kOldToolsWin9x = 7392;
constexpr uint32_t kOldToolsNT = 8192;
// Lies above both limits, so a plain comparison would take an unknown version for a recent one.
// OldTools therefore tests for it by name.
constexpr uint32_t kToolsUnknown = 0x7fffffff;

// Holds a heap string and frees it at the end of the scope, so that early returns need no cleanup.
// Copying is disabled because two owners would free the same string. The pointer may be null when
// a key is missing and no default was given; Is then answers false, but code that reads s directly
// needs a default or a test.
struct CStr {
   char *s;
   explicit CStr(char *p) : s(p) {}
   ~CStr() { free(s); }
   CStr(const CStr &) = delete;
   CStr &operator=(const CStr &) = delete;
   bool Is(const char *text) const { return s != nullptr && strcmp(s, text) == 0; }
};

const char *ReasonName(uint32_t reason)
{
   switch (reason) {
   case HWVERSION_REASON_ADAPTER:
      return "ADAPTER";
   case HWVERSION_REASON_DEVICE_BACKEND:
      return "DEVICE_BACKEND";
   case HWVERSION_REASON_PCI_SLOTS:
      return "PCI_SLOTS";
   default:
      return "UNKNOWN";
   }
}

// Callback of the disk walk that accepts or rejects one disk. Only a disk on a physically shared
// SCSI bus can be rejected, unless it is one of the two raw-mapped types. For scsi1:3 the bus is
// 1, so scsi1.sharedBus is read; if it is "physical" and the disk has no deviceType, the answer is
// false.
bool ClusterDiskOk(const char *dev, void *data)
{
   Dictionary *dict = static_cast<Dictionary *>(data);
   int bus = -1;
   if (sscanf(dev, "scsi%d:", &bus) != 1) {
      return true;
   }
   CStr shared(Dictionary_GetString(dict, nullptr, "scsi%d.sharedBus", bus));
   if (!shared.Is("physical")) {
      return true;
   }
   CStr type(Dictionary_GetString(dict, nullptr, "%s.deviceType", dev));
   return type.Is("scsi-passThru-rdm") || type.Is("scsi-nonpassThru-rdm");
}

// The limit itself is not old: with 7392, version 7300 is old and 7392 is not. An unknown version
// counts as old.
bool OldTools(uint32_t tools, uint32_t limit)
{
   return tools < limit || tools == kToolsUnknown;
}

// Turns the options that the lower version lacks into messages for the user: devices that go away,
// devices that change, and a general warning.
void DowngradeLists(Dictionary *dict, uint32_t from, uint32_t to, MsgList **msgs)
{
   HWVersionUnsupportedOption *list = nullptr;
   uint32_t count = HWVersion_GetUnsupportedOptions(dict, from, to, HWVERSION_MASK_SCAN, &list);
   std::string removed, modified;
   for (uint32_t i = 0; i < count; i++) {
      // Hidden options are left out of the lists but still counted, so the general warning can
      // appear without any device being named.
      if (!list[i].userVisible) {
         continue;
      }
      std::string key = list[i].key;
      // The device is the part before the first dot. "serial4.present" puts serial4 in the removed
      // group, while any other suffix, or a key without a dot, goes to the modified group.
      size_t dot = key.find('.');
      std::string dev = key.substr(0, dot);
      bool remove = dot != std::string::npos && key.substr(dot) == ".present";
      std::string &group = remove ? removed : modified;
      // The line break goes before each entry except the first, so the list has none at its end;
      // the message text adds its own.
      group += group.empty() ? " * " + dev : "\n * " + dev;
   }
   HWVersion_FreeUnsupportedOptions(list, count);
   if (!removed.empty()) {
      MsgList_Append(msgs, MSGID(upgradeVM.downgrade.removeDev)
                     "The following devices will be removed:\n\n%s\n\n", removed.c_str());
   }
   if (!modified.empty()) {
      MsgList_Append(msgs, MSGID(upgradeVM.downgrade.modifyDev)
                     "The configuration of the following devices will be modified:\n\n%s\n\n",
                     modified.c_str());
   }
   if (count > 0) {
      MsgList_Append(msgs, MSGID(upgradeVM.downgrade.unsupportedDev)
                     "Downgrading this virtual machine will restrict functionality.\n\n");
   }
}

}  // namespace

// Returns false to refuse the upgrade, with the reason appended to msgs. True may still come with
// warnings. The force flag suppresses the warnings and downgrade lists, but none of the refusals.
bool UpgradeVM_Check(const char *configPath, Dictionary *dict, uint32_t targetVersion,
                     uint32_t, KeySafeUserRing *keyRing, void *undoContext, bool force,
                     MsgList **msgs)
{
   FeatureState_Init();
   CStr guestKey(Dictionary_GetString(dict, nullptr, "guestOS"));
   GuestOSType guest = GuestOS_GetId(guestKey.s);
   // A missing version key reads as 1 and is thus treated as the oldest kind of machine, to which
   // the cluster and snapshot tests below apply.
   uint32_t hw = static_cast<uint32_t>(Dictionary_GetInt(dict, 1, "virtualHW.version"));
   uint32_t cfg = static_cast<uint32_t>(Dictionary_GetInt(dict, 1, "config.version"));
   std::string workDir = WorkingDir(configPath, dict);

   if (targetVersion < 4) {
      MsgList_Append(msgs, MSGID(upgrade.oldTargetHW)
                     "Requested hardware version %u is not supported by %s.\n", targetVersion,
                     ProductState_GetName());
      return false;
   }
   // 21 is accepted and 22 refused, unless the feature switch for future versions is on.
   if (targetVersion > kMaxHwVersion && !FeatureState_IsOn(FEATURE_HwVersionFuture)) {
      MsgList_Append(msgs, MSGID(upgrade.unknownTargetHW)
                     "Requested hardware version %u is not supported by %s.\n", targetVersion,
                     ProductState_GetName());
      return false;
   }
   // Looks only at SCSI disks, and only for machines at version 3 or below. One rejected disk
   // makes the whole walk return false.
   if (hw <= 3 && !UpgradeVMForEachHardDisk(dict, true, false, ClusterDiskOk, dict)) {
      MsgList_Append(msgs, MSGID(upgradeDisk.unsupportedClusterOption)
                     "Cannot upgrade this virtual machine. See the \"Upgrading Clusters\" section "
                     "of the \"Setup for Microsoft Cluster Service\" guide in the product "
                     "documentation.\n");
      return false;
   }
   UndopointInfo *info = Undopoint_InitInfo(configPath, static_cast<KeyLocatorState *>(undoContext));
   if (info == nullptr) {
      MsgList_Append(msgs, MSGID(upgrade.initUndopointInfoFailed)
                     "Cannot upgrade the virtual machine. Cannot obtain sufficient "
                     "information.\n");
      return false;
   }
   // The empty default guarantees a string, so the first character can be read without a null
   // test.
   CStr vmState(Dictionary_GetString(dict, "", "checkpoint.vmState"));
   // The key alone does not mean suspended: the state file it names must also exist under the
   // working directory. A leftover name whose file is gone does not block the upgrade.
   bool suspended = vmState.s[0] != '\0' && File_Exists(filepath::ResolveIn(workDir, vmState.s).c_str());
   bool dataLoss = false;
   // Skipped for a suspended VM, which is refused with its own message anyway. Only configuration
   // versions up to 7 are concerned, and a running snapshot counts as a loss only if a state file
   // is reported for it.
   if (!suspended && cfg <= 7 && UndopointHasRunningState(info)) {
      char *stateFile = nullptr;
      UndopointGetStateFiles(info, &stateFile, nullptr, nullptr, nullptr);
      dataLoss = stateFile != nullptr;
      free(stateFile);
   }
   // Freed before either of the two refusals below can return, so the information is released on
   // each of those paths.
   UndopointInfoFree(info);
   if (suspended) {
      MsgList_Append(msgs, MSGID(upgrade.suspendedVM)
                     "The virtual machine cannot be upgraded while it is suspended.\n");
      return false;
   }
   if (dataLoss) {
      MsgList_Append(msgs, MSGID(upgrade.snapshotDataLoss)
                     "This virtual machine could not be upgraded because upgrading a virtual "
                     "machine with a powered on or suspended snapshot would result in data "
                     "loss.\n");
      return false;
   }

   uint32_t tools = 0;
   bool found = UpgradeVMGetDiskVersion(configPath, dict, keyRing, &tools);
   // The tools tests need a version read from a disk and can be switched off by
   // upgrade.noToolsVersion. Machines at version 2 or below are passed over unless the
   // configuration allows very old versions.
   if ((Dictionary_GetBool(dict, false, "virtualHW.allowVeryOldVersion") || hw > 2) && found &&
       !Dictionary_GetBool(dict, false, "upgrade.noToolsVersion")) {
      // Stands before the force test, so force cannot get past this refusal.
      if (GuestOS_IsWin9x(guest) && OldTools(tools, kOldToolsWin9x)) {
         char *link = URL_Get(kHelpToolsUpdate, true);
         MsgList_Append(msgs, MSGID(upgrade.forceToolsUpdate)
                        "This virtual machine is not running the latest version of %s. You need "
                        "to update %s before you can upgrade the virtual machine. For details on "
                        "upgrading, see \"%s\".\n",
                        UPGRADEVM_TOOLS_NAME, UPGRADEVM_TOOLS_NAME, link != nullptr ? link : "");
         free(link);
         return false;
      }
      if (force) {
         return true;
      }
      // Warns when exactly one of the two versions offers the PCI bridge, whether the change goes
      // up or down. With tools 8000 and an NT guest other than NT 4, a move from 4 to 7 warns,
      // while 4 to 5 does not, as neither offers it.
      if (HWVersion_OptionSupported(hw, "pciBridge.available") !=
             HWVersion_OptionSupported(targetVersion, "pciBridge.available") &&
          GuestOS_IsWinNT(guest) && !GuestOS_IsNT4(guest) && OldTools(tools, kOldToolsNT)) {
         MsgList_Append(msgs, MSGID(upgradeVM.askToolsUpgrade)
                        "This virtual machine is not running the latest version of %s. If this "
                        "virtual machine is upgraded before upgrading %s, the guest OS network "
                        "settings will revert to the default settings. See %s KB article 1010675 "
                        "at " UPGRADEVM_KB_NETWORK " for details.",
                        UPGRADEVM_TOOLS_NAME, UPGRADEVM_TOOLS_NAME, "Norvane");
      }
   } else if (force) {
      return true;
   }
   if (targetVersion < hw) {
      DowngradeLists(dict, hw, targetVersion, msgs);
   }
   return true;
}

/* ---- Rewriting the configuration ---- */

namespace {

/* No host of this program runs the hypervisor kernel. */
constexpr bool kHypervisorKernel = false;

// Replaces the two disk modes of older configurations. A nonpersistent disk becomes
// independent-nonpersistent; an undoable one becomes persistent on top of its redo log. Names are
// compared without regard to case, and other modes, including a missing one, are left alone.
void ConvertDiskMode(const char *configPath, Dictionary *dict, const char *dev, uint32_t cfg)
{
   CStr mode(Dictionary_GetString(dict, "persistent", "%s.mode", dev));
   if (strcasecmp(mode.s, "nonPersistent") == 0) {
      Dictionary_SetString(dict, "independent-nonpersistent", "%s.mode", dev);
      return;
   }
   if (strcasecmp(mode.s, "undoable") != 0) {
      return;
   }
   // False as long as kHypervisorKernel is false, so the redo name comes only from the
   // configuration and the result goes to the fileName key.
   bool legacyName = kHypervisorKernel && cfg <= 6;
   CStr redo(Dictionary_GetString(dict, nullptr, "%s.redo", dev));
   std::string redoName = redo.s != nullptr ? redo.s : "";
   if (redo.s == nullptr && legacyName) {
      CStr name(Dictionary_GetString(dict, "", "%s.name", dev));
      redoName = std::string(name.s) + ".REDO";
      Dictionary_SetString(dict, redoName.c_str(), "%s.redo", dev);
   }
   if (!redoName.empty()) {
      std::string redoPath = filepath::ResolveIn(filepath::DirectoryOf(configPath), redoName);
      // The redo log takes the place of the disk file only if it exists; otherwise the disk keeps
      // its old file name. The full path is stored, resolved against the directory of the
      // configuration.
      if (File_Exists(redoPath.c_str())) {
         Dictionary_SetString(dict, redoPath.c_str(), legacyName ? "%s.name" : "%s.fileName", dev);
      }
   }
   // Done whether or not a redo log was found, so no undoable mode or redo key survives the
   // conversion.
   Dictionary_SetString(dict, "persistent", "%s.mode", dev);
   std::string key = std::string(dev) + ".redo";
   Dictionary_Unset(dict, key.c_str());
}

// Carries the arguments of ConvertDiskMode through the untyped data pointer of the disk walk. The
// version in it is the one from before the staging, even when the dictionary already says 7.
struct ModeState {
   const char *configPath;
   Dictionary *dict;
   uint32_t cfg;
};

bool ConvertModeCb(const char *dev, void *data)
{
   ModeState *st = static_cast<ModeState *>(data);
   ConvertDiskMode(st->configPath, st->dict, dev, st->cfg);
   return true;
}

// Tries each possible slot, 2 x 2 on IDE and 4 x 16 on SCSI. A CD-ROM changes to the raw type only
// when the file it names passes CDROM_RawVerify; one backed by an image file keeps its type.
void RawCdroms(Dictionary *dict)
{
   char dev[32];
   for (const char *bus : {"ide", "scsi"}) {
      int buses = strcmp(bus, "ide") == 0 ? 2 : 4;
      int units = strcmp(bus, "ide") == 0 ? 2 : 16;
      for (int b = 0; b < buses; b++) {
         for (int u = 0; u < units; u++) {
            snprintf(dev, sizeof dev, "%s%d:%d", bus, b, u);
            CStr type(Dictionary_GetString(dict, nullptr, "%s.deviceType", dev));
            if (!type.Is("atapi-cdrom")) {
               continue;
            }
            CStr file(Dictionary_GetString(dict, nullptr, "%s.fileName", dev));
            if (file.s != nullptr && CDROM_RawVerify(file.s)) {
               Log("Migrated %s to cdrom-raw\n", dev);
               Dictionary_SetString(dict, "cdrom-raw", "%s.deviceType", dev);
            }
         }
      }
   }
}

/* Stages a configuration of version 7 or less on disk (to 7, then to 8). */
bool Stage(const char *configPath, Dictionary *dict, uint32_t cfg)
{
   // cfg is not updated in here, so a version 6 configuration passes through both blocks and is
   // written twice, as 7 and as 8. Version 7 takes only the second block, and 8 or above takes
   // neither and succeeds.
   if (cfg < 7) {
      bool reverted = false;
      // Comes before anything is written, so a failure leaves the file as it was.
      if (!Undopoint_SettleLegacy(configPath, nullptr, &reverted)) {
         Log("UpgradeVMAddRemoveDevice: cannot settle the legacy undo points of '%s'\n",
             configPath);
         return false;
      }
      RawCdroms(dict);
      Dictionary_SetInt(dict, 7, "config.version");
      if (!Dictionary_Write(dict, configPath)) {
         return false;
      }
      // Cleans up only once the version 7 configuration is on disk; a failed write returns before
      // this point.
      if (reverted) {
         Undopoint_Cleanup(configPath);
      }
   }
   if (cfg <= 7) {
      ModeState st{configPath, dict, cfg};
      // Covers the IDE and SCSI disks. The callback cannot fail, so the result of the walk is not
      // looked at.
      UpgradeVMForEachHardDisk(dict, false, true, ConvertModeCb, &st);
      Dictionary_SetInt(dict, 8, "config.version");
      if (!Dictionary_Write(dict, configPath)) {
         return false;
      }
   }
   return true;
}

/* A regular file directly inside dir, reached without a link. */
bool OwnRegularFile(const std::string &dir, const std::string &path)
{
   // Both directories are resolved before they are compared, so different spellings of the same
   // directory match. If either cannot be resolved the answer is false.
   char *realDir = realpath(dir.c_str(), nullptr);
   char *parent = nullptr;
   char *base = nullptr;
   File_GetPathName(path.c_str(), &parent, &base);
   // An empty parent means that the path has no directory part, which stands for the current
   // directory.
   char *realParent = parent != nullptr ? realpath(parent[0] != '\0' ? parent : ".", nullptr)
                                        : nullptr;
   struct stat st;
   // lstat describes the entry itself, so a link is seen as a link even when it points to a
   // regular file. The null tests come first because strcmp needs both strings, and st is read
   // only after lstat has filled it.
   bool ok = realDir != nullptr && realParent != nullptr && strcmp(realDir, realParent) == 0 &&
             lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
   free(realDir);
   free(realParent);
   free(parent);
   free(base);
   return ok;
}

// Drops the key even when the file is kept, so the new configuration no longer refers to the
// database either way.
void RemoveNamespaceDb(const char *configPath, Dictionary *dict)
{
   CStr db(Dictionary_GetString(dict, nullptr, "namespaceMgr.dbFile"));
   if (db.s == nullptr) {
      return;
   }
   std::string dir = filepath::DirectoryOf(configPath);
   std::string path = filepath::ResolveIn(dir, db.s);
   // The journal is judged separately from the database, so one may be deleted while the other
   // stays.
   for (const std::string &file : {path, path + "-journal"}) {
      if (OwnRegularFile(dir, file)) {
         File_Unlink(file.c_str());
      } else if (File_Exists(file.c_str()) || File_IsSymLink(file.c_str())) {
         Log("UpgradeVMAddRemoveDevice: not deleting '%s': not a file of the VM's directory\n",
             file.c_str());
      }
   }
   Dictionary_Unset(dict, "namespaceMgr.dbFile");
}

// Leaves the source key in place. An undefined source changes nothing, while a defined one
// overwrites whatever the target held.
void CopyKey(Dictionary *dict, const char *from, const char *to)
{
   if (!Dictionary_IsDefined(dict, from)) {
      return;
   }
   CStr value(Dictionary_GetString(dict, nullptr, "%s", from));
   if (value.s != nullptr) {
      Dictionary_SetString(dict, value.s, "%s", to);
   }
}

/* Moving across configuration version 8 (from c to f) converts the disk
 * types and the undo-point keys; a change that stays on one side leaves
 * them, apart from the SCSI disk type of version 8 and later. */
void ConvertConfig(Dictionary *dict, uint32_t h, uint32_t c, uint32_t a, uint32_t f)
{
   bool modern = f >= 8;
   // From 6 to 8 sets up, and from 8 to 7 sets down. From 8 to 8 sets neither but is still modern,
   // so the SCSI type is converted while the IDE type is not.
   bool up = c < 8 && modern, down = c >= 8 && !modern;
   char key[64];
   for (int bus = 0; bus < 4; bus++) {
      bool busPresent = Dictionary_GetBool(dict, false, "scsi%d.present", bus);
      if (busPresent) {
         CStr dev(Dictionary_GetString(dict, nullptr, "scsi%d.virtualDev", bus));
         if (dev.Is("tqxbuslogic")) {
            Dictionary_SetString(dict, "buslogic", "scsi%d.virtualDev", bus);
         } else if (dev.Is("tqxlsilogic")) {
            Dictionary_SetString(dict, "lsilogic", "scsi%d.virtualDev", bus);
         }
      }
      for (int unit = 0; unit < 16; unit++) {
         snprintf(key, sizeof key, "scsi%d:%d.present", bus, unit);
         if (!Dictionary_IsDefined(dict, key)) {
            continue;
         }
         // A device whose controller is absent is switched off and its type left alone. The key is
         // written only if it was true, so a false one stays as it is.
         if (!busPresent) {
            if (Dictionary_GetBool(dict, false, "%s", key)) {
               Dictionary_SetBool(dict, false, "%s", key);
            }
            continue;
         }
         CStr type(Dictionary_GetString(dict, nullptr, "scsi%d:%d.deviceType", bus, unit));
         if (modern && type.Is("scsi-hardDisk")) {
            Dictionary_SetString(dict, "disk", "scsi%d:%d.deviceType", bus, unit);
         } else if (down && (type.s == nullptr || type.Is("disk"))) {
            Dictionary_SetString(dict, "scsi-hardDisk", "scsi%d:%d.deviceType", bus, unit);
         }
      }
   }
   for (int bus = 0; bus < 2; bus++) {
      for (int unit = 0; unit < 2; unit++) {
         snprintf(key, sizeof key, "ide%d:%d.present", bus, unit);
         if (!Dictionary_IsDefined(dict, key)) {
            continue;
         }
         CStr type(Dictionary_GetString(dict, nullptr, "ide%d:%d.deviceType", bus, unit));
         if (up && type.Is("ata-hardDisk")) {
            Dictionary_SetString(dict, "disk", "ide%d:%d.deviceType", bus, unit);
         } else if (down && (type.s == nullptr || type.Is("disk"))) {
            Dictionary_SetString(dict, "ata-hardDisk", "ide%d:%d.deviceType", bus, unit);
         }
      }
   }
   // Each pair holds the older name and then the newer one; the direction chooses which is the
   // source.
   static const char *const kPairs[][2] = {{"undopoint.protected", "snapshot.protected"},
                                           {"undopoint.action", "snapshot.action"},
                                           {"redoLogDir", "workingDir"}};
   if (up || down) {
      for (const auto &pair : kPairs) {
         CopyKey(dict, pair[up ? 0 : 1], pair[up ? 1 : 0]);
      }
      // A configuration that says nothing about USB gets TRUE on the way up and FALSE on the way
      // down; an explicit setting is kept.
      if (!Dictionary_IsDefined(dict, "usb.present")) {
         Dictionary_SetBool(dict, up, "usb.present");
      }
   }

   // Leaving here skips nothing that would apply, since the masks below concern only machines that
   // start under version 18.
   if (h == 19 && a > 19) {
      if (!Dictionary_IsUnset(dict, "chipset.motherboardLayout")) {
         Dictionary_SetString(dict, "i440bx", "chipset.motherboardLayout");
      }
      return;
   }
   // Applies when the change crosses into version 18, such as 17 to 18 or 17 to 21, and the
   // configuration declares complete masks. Twelve minimum values are then written over any that
   // are present.
   if (h < 18 && a >= 18 && Dictionary_GetBool(dict, false, "featureCompat.vm.completeMasks")) {
      static const char *const kMasks[][2] = {
         {"baseCapsLevel", "MinVal:7"},       {"dxMaxConstantBuffers", "MinVal:14"},
         {"lineStipple", "MinVal:1"},         {"logicOps", "MinVal:1"},
         {"maxPointSize", "MinVal:63"},       {"maxTextureAnisotropy", "MinVal:16"},
         {"maxTextureSize", "MinVal:8192"},   {"maxVolumeExtent", "MinVal:2048"},
         {"multisample2x", "MinVal:1"},       {"multisample4x", "MinVal:1"},
         {"sm41", "MinVal:1"},                {"supports3D", "MinVal:1"},
      };
      for (const auto &m : kMasks) {
         Dictionary_SetString(dict, m[1], "featMask.vm.svga.%s", m[0]);
      }
   }
}

}  // namespace

// Returns false for a bad argument or when the staging fails. In the second case the guest name
// and the sound key may already have changed in the dictionary. The later steps report no failure.
bool UpgradeVMAddRemoveDevice(const char *configPath, Dictionary *dict, uint32_t a, uint32_t f,
                              uint32_t platform)
{
   static const char kFn[] = "UpgradeVMAddRemoveDevice";
   if ((platform != UPGRADEVM_PLATFORM_HOSTED && platform != UPGRADEVM_PLATFORM_BRAKK) ||
       a == 0 || f == 0) {
      return false;
   }
   uint32_t mask = platform | 0x100;
   // Both are read before the staging, which sets config.version to 8 in this same dictionary.
   // Read afterwards, an old configuration would look current and the conversion on the way up
   // would not happen.
   uint32_t h = static_cast<uint32_t>(Dictionary_GetInt(dict, 1, "virtualHW.version"));
   uint32_t c = static_cast<uint32_t>(Dictionary_GetInt(dict, 1, "config.version"));

   bool down = f < 8 && 8 <= c, up = c < 8 && 8 <= f;
   bool stage = true;
   if (down || up) {
      CStr guest(Dictionary_GetString(dict, nullptr, "guestOS"));
      // The chain applies at most one rename. As separate tests, a winvista guest would first
      // become longhorn and then other.
      if (down && guest.Is("winvista")) {
         Dictionary_SetString(dict, "longhorn", "guestOS");
      } else if (down && guest.Is("longhorn")) {
         Dictionary_SetString(dict, "other", "guestOS");
      } else if (up && guest.Is("longhorn")) {
         Dictionary_SetString(dict, "winvista", "guestOS");
      }
      // Asks about the old hardware version. Where that has no sound card by default, the key is
      // set explicitly; otherwise it is left out.
      bool defaultSound = HWVersion_OptionSupported(h, "sound.defaultPresent");
      if (!defaultSound) {
         Dictionary_SetBool(dict, true, "sound.present");
      }
      // A change downwards starts at version 8 or above, where Stage has nothing to write.
      stage = !(down && defaultSound);
   }
   if (stage && !Stage(configPath, dict, c)) {
      return false;
   }
   if (a <= 8) {
      RemoveNamespaceDb(configPath, dict);
   }
   // Receives the versions remembered above, since the dictionary may already have been staged;
   // the two final versions are stored after it.
   ConvertConfig(dict, h, c, a, f);
   Dictionary_SetInt(dict, static_cast<int32_t>(a), "virtualHW.version");
   Dictionary_SetInt(dict, static_cast<int32_t>(f), "config.version");

   HWVersionUnsupportedOption *gone = nullptr;
   // Compares the old and the new hardware version, so the same call serves both directions. The
   // options are logged before they are removed, and the list is freed after its last use.
   uint32_t numGone = HWVersion_GetUnsupportedOptions(dict, h, a, HWVERSION_MASK_SCAN, &gone);
   for (uint32_t i = 0; i < numGone; i++) {
      Log("%s: Option:[%s] removed:%s\n", kFn, gone[i].key, ReasonName(gone[i].reason));
   }
   HWVersion_RemoveUnsupportedOptions(dict, gone, numGone);
   HWVersion_FreeUnsupportedOptions(gone, numGone);

   HWVersionNewFeature *added = nullptr;
   uint32_t numAdded = HWVersion_GetNewFeatures(dict, h, a, mask, &added);
   for (uint32_t i = 0; i < numAdded; i++) {
      // A feature without a name is added like the others, but not logged.
      if (added[i].name != nullptr && added[i].name[0] != '\0') {
         Log("%s: Device:[%s] added\n", kFn, added[i].name);
      }
   }
   HWVersion_AddNewFeatures(dict, added, numAdded);
   HWVersion_FreeNewFeatures(added, numAdded);

   if (a < h) {
      int32_t vcpus = Dictionary_GetInt(dict, 1, "numvcpus");
      uint32_t maxVcpus = HWVersion_MaxVCPUs(a, mask);
      // The test for a positive count comes first because a negative one would turn into a huge
      // unsigned number: -1 would read as 4294967295 and be replaced by the maximum.
      if (vcpus > 0 && static_cast<uint32_t>(vcpus) > maxVcpus) {
         Dictionary_SetInt(dict, static_cast<int32_t>(maxVcpus), "numvcpus");
      }
   }
   if (!HWVersion_OptionSupportedEx(a, mask, "cpuid.supportsMulticore")) {
      Dictionary_Unset(dict, "cpuid.coresPerSocket");
   }
   bool vhv = Dictionary_GetBool(dict, false, "vhv.enable");
   bool vhvSupported = HWVersion_OptionSupportedEx(a, mask, "vhv.enable");
   // Marks a machine that had vhv.enable on at version 8 and moves to a higher version that
   // supports it.
   if (h == 8 && a > 8 && vhv && vhvSupported) {
      Dictionary_SetBool(dict, true, "vhv.hwv8");
   } else {
      // vhv.enable is dropped where the target does not support it, unless the machine carries the
      // vhv.hwv8 mark.
      if (!vhvSupported && !Dictionary_GetBool(dict, false, "vhv.hwv8")) {
         Dictionary_Unset(dict, "vhv.enable");
      }
      // The memory limit matters only on the way down. The branch above is taken only on the way
      // up, so this test is not missed there. A missing memsize reads as 32 MB.
      if (a < h) {
         int32_t mem = Dictionary_GetInt(dict, 32, "memsize");
         uint32_t maxMem = HWVersion_MaxMemoryMB(a, mask);
         if (mem > 0 && static_cast<uint32_t>(mem) > maxMem) {
            Dictionary_SetInt(dict, static_cast<int32_t>(maxMem), "memsize");
         }
      }
   }
   return true;
}
