/*
 * Whether a disk file may be changed in place (grown, shrunk, defragmented,
 * written by a tool): it must not be a read-only member of some VM's
 * snapshot chain and, when asked, must not belong to a suspended VM.
 *
 * The VMs looked at are those whose configuration lies in the disk's own
 * directory, because that is where the VMs using a disk normally live.  The
 * answer is TRUE (safe) or FALSE; the reasons go to the log and, for the
 * user, out as warnings.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "file/file.h"
#include "log/log.h"
#include "snapshot/snapshot.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/files/snapshotModifySafe.h"
#include "dictionary/dictionary.h"
#include "text/msgList.h"
#include "core/scopeGuard.h"

namespace {

// Fills the bracketed fields of the scan's log lines, giving [X] for true and [ ] for false.
const char *Mark(bool set)
{
   return set ? "X" : " ";
}

// The length test comes first because the pointer arithmetic would otherwise start before the
// name. For "a.cfg" and ".cfg" the lengths are 5 and 4, so the comparison starts at index 1. Case
// matters.
bool EndsWith(const char *name, const char *suffix)
{
   size_t n = strlen(name);
   size_t s = strlen(suffix);
   return n >= s && strcmp(name + n - s, suffix) == 0;
}

/* The configurations the scan reads: "*.tqx" and "*.cfg", in lower case. */
bool IsConfigName(const char *name)
{
   return strlen(name) >= 4 && (EndsWith(name, ".tqx") || EndsWith(name, ".cfg"));
}

/* One device of a configuration: is it the disk? */
bool DeviceIsDisk(Dictionary *dict, const char *device, const char *cfgPath,
                  const char *diskPath, const char *diskBase)
{
   SnapshotConfigDict c = {dict, false};
   // A device without a "present" entry counts as absent, so a leftover file name for it is not
   // considered.
   if (!SnapshotConfigGetBool(&c, false, "%s.present", device)) {
      return false;
   }
   char *file = SnapshotConfigGetString(&c, nullptr, "%s.fileName", device);
   if (file == nullptr) {
      // A present device without a file name is logged and treated as not being the disk, so the
      // scan goes on to the next device.
      Log("fileName for %s is missing in the config file %s.\nThis probably means that either "
          "the config file was wrongly modified or the device has a physical cdrom backend.\n",
          device, cfgPath);
      return false;
   }
   // A configuration may name the disk by its full path or by its bare name. For "/vm/a/disk1"
   // both "/vm/a/disk1" and "disk1" match, in any letter case.
   bool same = strcasecmp(file, diskPath) == 0 || strcasecmp(file, diskBase) == 0;
   free(file);
   return same;
}

/* The disks of the running state, which the user may still modify. */
void WarnModifiable(const char *cfgPath)
{
   SnapshotStringList *devices = nullptr;
   SnapshotStringList *files = nullptr;
   int32_t count = 0;
   SnapshotError err =
      Snapshot_GetDiskInfo(cfgPath, nullptr, nullptr, -1, true, &devices, &files, &count);
   // This list only adds help to a warning already given, so a failed query prints nothing and
   // does not affect the answer.
   if (err.code == SNAPSHOT_SUCCESS && files != nullptr) {
      Warning("In this chain you may only modify the following disk(s):\n");
      for (SnapshotStringList *f = files; f != nullptr; f = f->next) {
         Warning("   - %s\n", f->str);
      }
   }
   // Both lists are freed whatever the result was; the devices are fetched along with the file
   // names but not printed.
   SnapshotStrListFree(devices);
   SnapshotStrListFree(files);
}

}  // namespace

extern "C" {

// The return value says only whether the configuration could be loaded; whether it uses the disk
// is in *found. A loaded file without the disk therefore gives true with *found false, and the
// other outputs keep their cleared values. When mode is not null, the string stored there belongs
// to the caller.
bool FindDiskInConfig(const char *cfgPath, const char *diskPath, bool *found, bool *hasRedo,
                      char **mode, bool *suspended)
{
   *found = false;
   *hasRedo = false;
   *suspended = false;
   if (mode != nullptr) {
      *mode = nullptr;
   }
   // The dictionary and the messages are held by owners, so the early return on a failed load
   // releases them too.
   norvane::OwnedDictionary held(Dictionary_Create());
   Dictionary *dict = held.get();
   norvane::OwnedMsgList messages;
   if (!Dictionary_Load(dict, cfgPath, norvane::Out(messages))) {
      Log("SNAPSHOT: %s: Could not load the dictionary file '%s'.\n", "FindDiskInConfig",
          cfgPath);
      MsgList_Log(messages.get());
      return false;
   }
   messages.reset();
   const char *slash = strrchr(diskPath, '/');
   const char *diskBase = slash != nullptr ? slash + 1 : diskPath;
   SnapshotConfigDict c = {dict, false};
   std::string match;
   char device[32];
   // IDE positions are tried before SCSI ones, and the first match ends every loop through the
   // match.empty() tests. If a configuration names the disk twice, the mode and redo entries of
   // the first position are the ones used.
   for (int ctl = 0; ctl < 2 && match.empty(); ctl++) {
      for (int unit = 0; unit < 2 && match.empty(); unit++) {
         snprintf(device, sizeof device, "ide%d:%d", ctl, unit);
         if (DeviceIsDisk(dict, device, cfgPath, diskPath, diskBase)) {
            match = device;
         }
      }
   }
   for (int ctl = 0; ctl < 4 && match.empty(); ctl++) {
      // The number of targets is asked for each controller, so the inner loop's limit can differ
      // from one to the next.
      int32_t units = SnapshotMaxSCSITargets(&c, ctl);
      for (int unit = 0; unit < units && match.empty(); unit++) {
         snprintf(device, sizeof device, "scsi%d:%d", ctl, unit);
         if (DeviceIsDisk(dict, device, cfgPath, diskPath, diskBase)) {
            match = device;
         }
      }
   }
   if (!match.empty()) {
      *found = true;
      char *m = SnapshotConfigGetString(&c, "persistent", "%s.mode", match.c_str());
      char *redo = SnapshotConfigGetString(&c, nullptr, "%s.redo", match.c_str());
      // A redo entry counts only in a mode that uses one. With mode "persistent" and an old redo
      // entry still in the file, *hasRedo stays false; with "undoable" and the same entry it
      // becomes true.
      bool nonPersistent = m != nullptr && (strcasecmp(m, "undoable") == 0 ||
                                            strcasecmp(m, "independent-nonpersistent") == 0 ||
                                            strcasecmp(m, "dependent-nonpersistent") == 0);
      *hasRedo = nonPersistent && redo != nullptr;
      free(redo);
      // Suspension belongs to the whole VM, not to the device: a non-empty checkpoint.vmState
      // marks it, while an empty entry means the same as none.
      char *state = SnapshotConfigGetString(&c, nullptr, "checkpoint.vmState");
      *suspended = state != nullptr && state[0] != '\0';
      free(state);
      if (mode != nullptr) {
         *mode = m;
      } else {
         free(m);
      }
   }
   return true;
}

// Looks at each configuration in the disk's directory twice: FindDiskInConfig reads the plain
// device entries, then Snapshot_FindDiskInTree looks in the snapshot data. With baseDiskOnly the
// disk must have no snapshots at all; otherwise being part of the running state is enough.
// checkSuspended also refuses disks of suspended VMs.
bool IsDiskModifySafe(const char *diskPath, bool baseDiskOnly, bool checkSuspended)
{
   static const char fn[] = "IsDiskModifySafe";
   char *full = File_FullPath(diskPath);
   if (full == nullptr) {
      Log("SNAPSHOT: %s: File_FullPath failed on %s\n", fn, diskPath);
      return false;
   }
   std::string fullPath = full;
   free(full);
   // For a disk directly under the root, such as "/disk1", this gives an empty string. The listing
   // then uses "/", while joining the empty string with "/" and a name still yields a correct
   // path.
   std::string dir = fullPath.substr(0, fullPath.rfind('/'));
   Log("SNAPSHOT: %s: Scanning directory of file %s for tqx files.\n", fn, fullPath.c_str());
   char **names = nullptr;
   int n = File_ListDirectory(dir.empty() ? "/" : dir.c_str(), &names);
   if (n < 0) {
      Log("SNAPSHOT: %s: Could not read the directory '%s'.\n", fn, dir.c_str());
      return true;
   }
   // Goes only from true to false. The loop does not stop at the first problem, so the user gets
   // the warnings for each configuration.
   bool safe = true;
   int inTrees = 0;
   for (int i = 0; i < n; i++) {
      const char *name = names[i];
      if (!IsConfigName(name)) {
         continue;
      }
      std::string cfg = dir + "/" + name;
      Log("baseDir = '%s', tqx file = '%s'\n", dir.c_str(), cfg.c_str());
      bool found = false;
      bool hasRedo = false;
      bool suspended = false;
      char *mode = nullptr;
      bool loaded = FindDiskInConfig(cfg.c_str(), fullPath.c_str(), &found, &hasRedo, &mode,
                                     &suspended);
      if (checkSuspended && loaded && found && suspended) {
         Warning("The disk %s is attached to a suspended virtual machine.\n", fullPath.c_str());
         safe = false;
      }
      // An independent disk is left out of snapshots, so finding it in the tree outside the
      // current state does not count against it further down. This has to be worked out before
      // mode is freed.
      bool independent = loaded && found && mode != nullptr &&
                         (strcasecmp(mode, "independent-nonpersistent") == 0 ||
                          strcasecmp(mode, "independent-persistent") == 0);
      free(mode);

      Log("SNAPSHOT: %s: Search start:      '%s', baseDiskOnly [%s]\n", fn, cfg.c_str(),
          Mark(baseDiskOnly));
      bool inTree = false;
      bool isCurrent = false;
      int32_t states = 0;
      SnapshotError err = Snapshot_FindDiskInTree(cfg.c_str(), nullptr, nullptr,
                                                  fullPath.c_str(), &inTree, &isCurrent,
                                                  &states);
      bool legacy = false;
      // A version error points to a configuration whose snapshot data the tree search cannot read,
      // so the answer is built from the device entries. A disk without a redo file counts as
      // current with 1 state; one with a redo file counts as 2 states and not current, since
      // writes go to the redo file.
      if (err.code == SNAPSHOT_VERSION) {
         Log("Search note:       potential legacy tqx file detected.\n");
         legacy = loaded;
         inTree = found;
         isCurrent = found && !hasRedo;
         states = !found ? 0 : hasRedo ? 2 : 1;
      }
      // Doubt counts as unsafe. A configuration that cannot be loaded or analyzed clears the
      // answer even if it may not use this disk, and so does the contradiction of a disk in the
      // tree with no state naming it.
      if (!loaded || (err.code != SNAPSHOT_SUCCESS && !legacy) || (inTree && states == 0)) {
         Warning("Failed to analyze snapshot chain '%s'. \nWill not be able to make an "
                 "informed decision based on partial information.\n",
                 cfg.c_str());
         Log("Error analyzing '%s'. Snapshot error: %d, legacySuccess: %d, numStates: %d\n",
             cfg.c_str(), (int)err.code, (int)legacy, (int)states);
         safe = false;
         continue;
      }
      Log("Search result:     inTree [%s], isCurrent [%s], isLegacy [%s], states: %d\n",
          Mark(inTree), Mark(isCurrent), Mark(legacy), (int)states);
      if (inTree) {
         inTrees++;
      }
      // A current disk named by 3 states passes an ordinary check but fails with baseDiskOnly,
      // because snapshots also depend on it; with exactly 1 state it passes both. A current disk
      // that fails here falls to the next branch and is refused there unless it is independent.
      if (isCurrent && (!baseDiskOnly || states == 1)) {
         Log("Search analysis:   disk file found as part of current state.\n");
      } else if (inTree) {
         Log("Search analysis:   disk file found in snapshot tree, not current state.\n");
         if (!independent) {
            safe = false;
            if (baseDiskOnly) {
               Warning("This disk is part of a snapshot chain in '%s'.\nThe selected operation "
                       "can only be executed on a disk with no snapshots.\n",
                       cfg.c_str());
            } else {
               Warning("This disk is read-only in the snapshot chain in '%s'.\n", cfg.c_str());
               WarnModifiable(cfg.c_str());
            }
         }
      } else {
         Log("Search analysis:   disk file not part of snapshot tree.\n");
      }
   }
   for (int i = 0; i < n; i++) {
      free(names[i]);
   }
   free(names);
   // Use by several configurations only causes a warning; it does not change the answer.
   if (inTrees > 1) {
      Warning("It appears that the disk '%s' may be shared by more than \none VM with different "
              "snapshot information.\n",
              fullPath.c_str());
   }
   return safe;
}

// The strictest of the ordinary checks: the disk must be writable in its chain and its VM must not
// be suspended.
bool Snapshot_IsDiskModifySafe(const char *diskPath)
{
   return IsDiskModifySafe(diskPath, false, true);
}

bool Snapshot_IsDiskModifySafeIgnoreSuspend(const char *diskPath)
{
   return IsDiskModifySafe(diskPath, false, false);
}

// Requires a disk without snapshots but does not look at suspension, so a caller that cares about
// suspended VMs has to check that separately.
bool Snapshot_IsBaseDiskModifySafe(const char *diskPath)
{
   return IsDiskModifySafe(diskPath, true, false);
}

// Shrinking rewrites the disk file itself, so it takes the base disk rule: being current is not
// enough while a snapshot also names the disk.
bool Snapshot_IsDiskShrinkSafe(const char *diskPath)
{
   return Snapshot_IsBaseDiskModifySafe(diskPath);
}

bool Snapshot_IsDiskDefragmentSafe(const char *diskPath)
{
   return Snapshot_IsBaseDiskModifySafe(diskPath);
}

}  // extern "C"
