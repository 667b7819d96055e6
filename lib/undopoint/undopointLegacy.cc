/*
 * Disk parameters for the undo points (file, mode, data-file key, redo
 * log), the redo logs of legacy VMs, and the legacy disk modes: how a VM's
 * disks classify and what they become in a newer configuration.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "crypto/crypto.h"
#include "keySafe/keySafe.h"
#include "disklib/diskLib.h"
#include "file/file.h"
#include "log/log.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "undopoint/undopointInt.h"
#include "dictionary/dictionary.h"
#include "msg/msg.h"

using namespace undopoint;

namespace {

/* The VM's data-file key in a ring of its own, NULL when there is none or
 * it cannot be used (logged, not an error). */
KeySafeUserRing *DataFileKeyRing(UndopointInfo *info)
{
   // The key is read from the dictionary itself, so an info without one must not get here, nor to
   // UndopointGetDataFileKey, which calls this for each disk it looks up.
   if (info->config == nullptr) {
      NOT_REACHED();
   }
   char *text = Dictionary_GetStringEncrypted(info->config, nullptr, "dataFileKey");
   if (text == nullptr) {
      return nullptr;
   }
   static const char kFn[] = "UndopointGetDataFileKey";
   CryptoKey *key = nullptr;
   KeySafeUserRing *ring = nullptr;
   // Each step runs only if the one before it succeeded, and a failed step leaves ring null, so
   // the caller sees either a ring that holds the key or none.
   if (CryptoKey_Import(text, strlen(text), nullptr, &key) != CRYPTO_ERROR_SUCCESS) {
      Log("%s: Could not import key.\n", kFn);
   } else if (KeySafeUserRing_Create(&ring) != KEYSAFE_ERROR_SUCCESS) {
      Log("%s: Could not create key ring.\n", kFn);
      ring = nullptr;
   } else if (KeySafeUserRing_AddKey(ring, key) != KEYSAFE_ERROR_SUCCESS) {
      Log("%s: Could not add key to ring.\n", kFn);
      KeySafeUserRing_Destroy(ring);
      ring = nullptr;
   }
   // Reached on every path once the text was read, also after the key was added to the ring.
   CryptoKey_Free(key);
   memset(text, 0, strlen(text));
   free(text);
   return ring;
}

// Passed through IterateDisks to the callback: target goes in, needsUndopoint comes back.
struct MigrateState {
   // How the VM's disks classified as a whole; it decides what a single disk's mode turns into.
   UndopointLegacyMode target;
   // Set as soon as one undoable disk is met and not reset by later disks.
   bool needsUndopoint;
};

// Rewrites one disk's mode. In a mixed VM with a persistent and an undoable disk, the first
// becomes "independent-persistent", the second "persistent", and needsUndopoint is set. The
// independent modes matter because Prepare turns the other disks undoable when an undo point is
// made. Returns false only when the disk's parameters cannot be read.
bool MigrateDiskOnIterateDisk(UndopointInfo *info, const std::string &device, const std::string &,
                              void *context)
{
   MigrateState *st = static_cast<MigrateState *>(context);
   UndopointDiskMode mode = UNDOPOINT_DISK_PERSISTENT;
   // Only the mode is asked for; with a null redoPath the search for a redo log is skipped.
   if (!UndopointGetDataFileKey(info, device.c_str(), nullptr, nullptr, &mode, nullptr)) {
      Warning("Undo: %s: GetDiskParameters failed.\n", "UndopointMigrateDiskOnIterateDisk");
      return false;
   }
   std::string key = Key("%s.mode", device);
   switch (mode) {
   // The undo point that is asked for here takes over the role of the undoable mode, so the disk
   // itself becomes plain persistent.
   case UNDOPOINT_DISK_UNDOABLE:
      SetString(info, "persistent", key);
      st->needsUndopoint = true;
      break;
   case UNDOPOINT_DISK_NONPERSISTENT:
      // When all disks are nonpersistent they become persistent, and Undopoint_MigrateLegacyModes
      // sets the autoRevert action to discard their writes instead.
      SetString(info,
                st->target == UNDOPOINT_LEGACY_MIXED ? "independent-nonpersistent" : "persistent",
                key);
      break;
   case UNDOPOINT_DISK_PERSISTENT:
      SetString(info,
                st->target == UNDOPOINT_LEGACY_MIXED ? "independent-persistent" : "persistent",
                key);
      break;
   // The disk keeps its mode and the iteration goes on, since true is still returned.
   default:
      Warning("Undo: Cannot migrate disk %s with unexpected mode %d.  Ignoring it and "
              "continuing on with life.\n",
              device.c_str(), (int)mode);
      break;
   }
   return true;
}

}  // namespace

extern "C" {

// Looks up one disk by its device name, such as "scsi0:0". Each output may be null when it is not
// wanted; the strings are allocated for the caller to free, and a requested key ring passes to the
// caller. On false no output has been written. True with a null redoPath result means that no redo
// log was found.
bool UndopointGetDataFileKey(UndopointInfo *info, const char *device, char **fullPath,
                             char **redoPath, UndopointDiskMode *mode, KeySafeUserRing **keyRing)
{
   std::string dev = device;
   bool defined = false;
   std::string file = GetString(info, nullptr, Key("%s.filename", dev), &defined);
   // A device without a file name is not a disk of this VM, which is no reason for a message.
   if (!defined) {
      return false;
   }
   std::string full = FullPath(info, file);
   std::string modeText = GetString(info, "persistent", Key("%s.mode", dev));
   UndopointDiskMode diskMode;
   // This is the last check that can fail, and it comes before the key ring is made, so the early
   // returns have no ring to release.
   if (!ModeFromName(modeText.c_str(), &diskMode)) {
      Warning("Undo: Got invalid disk mode '%s' for '%s'\n", modeText.c_str(), device);
      return false;
   }
   KeySafeUserRing *ring = DataFileKeyRing(info);
   std::string redo;
   if (redoPath != nullptr) {
      std::string configured = GetString(info, nullptr, Key("%s.redo", dev));
      // A configured redo log counts only if the file is there; otherwise the search below gets
      // its turn.
      if (!configured.empty() && Exists(FullPath(info, configured))) {
         redo = FullPath(info, configured);
      } else {
         char *found = nullptr;
         bool exists = false;
         /* Only a legacy configuration keeps a redo log beside the disk
          * without naming it; a newer one only in its directory. */
         std::string dir = GetString(info, nullptr, "redoLogDir");
         bool bySearch = !(IsLegacy(info) && dir.empty());
         if (UndopointGetRedoLogPath(info, full.c_str(), ring, &found, &exists) && exists &&
             found != nullptr && (bySearch || IsLegacy(info))) {
            redo = found;
         }
         // Needed even when the result was not used: for a legacy VM a path is returned for a log
         // that does not exist.
         free(found);
      }
   }
   if (fullPath != nullptr) {
      *fullPath = Util_SafeStrdup(full.c_str());
   }
   if (redoPath != nullptr) {
      *redoPath = redo.empty() ? nullptr : Util_SafeStrdup(redo.c_str());
   }
   if (mode != nullptr) {
      *mode = diskMode;
   }
   if (keyRing != nullptr) {
      *keyRing = ring;
   } else {
      KeySafeUserRing_Destroy(ring);
   }
   return true;
}

// Two ways to find the log. A legacy VM without redoLogDir has it at a fixed name, the disk path
// plus ".REDO", and path is set even when exists is false. Otherwise the directory is searched and
// path is set only for a match. False means that the search itself failed, not that there is no
// log.
bool UndopointGetRedoLogPath(UndopointInfo *info, const char *diskPath, KeySafeUserRing *keyRing,
                             char **path, bool *exists)
{
   *path = nullptr;
   *exists = false;
   std::string dir;
   if (IsLegacy(info)) {
      // The directory stays empty when redoLogDir is not configured, which selects the fixed name.
      dir = GetString(info, nullptr, "redoLogDir");
      if (dir.empty()) {
         std::string redo = FullPath(info, std::string(diskPath) + ".REDO");
         *path = Util_SafeStrdup(redo.c_str());
         *exists = Exists(redo);
         return true;
      }
   } else {
      char *wd = Undopoint_GetWorkingDir(info);
      dir = wd;
      free(wd);
   }
   char *found = nullptr;
   // The directory may be relative, as redoLogDir is configured by hand, so it is made a full path
   // first.
   bool ok = UndopointFindRedoLog(diskPath, FullPath(info, dir).c_str(), keyRing, &found);
   if (found != nullptr) {
      *path = found;
      *exists = true;
   }
   return ok;
}

// Matches by content, not by name alone: a file is the disk's redo log when the parent content ID
// it records equals the disk's own content ID. A log left from another state of the disk is
// thereby passed over. True with a null path means that the directory was read and held no match.
bool UndopointFindRedoLog(const char *diskPath, const char *directory, KeySafeUserRing *keyRing,
                          char **path)
{
   *path = nullptr;
   DiskHandle disk = nullptr;
   DiskLibInfo *diskInfo = nullptr;
   DiskLibError err = DiskLib_OpenWithInfo(diskPath, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY,
                                           keyRing, &disk, &diskInfo);
   if (DISKLIB_FAILED(err)) {
      Msg_Append("@&!*@*@(msg.disk.getRedo.open)Cannot open disk \"%s\": %s\n", diskPath,
                 DiskLib_Err2String(err));
      return false;
   }
   // Copied out because diskInfo is freed on the next line, while the ID is needed throughout the
   // search.
   uint32_t cid = diskInfo->contentId;
   DiskLib_FreeInfo(diskInfo);
   DiskLib_Close(disk);

   char **names = nullptr;
   int n = File_ListDirectory(directory, &names);
   if (n < 0) {
      Msg_Append("@&!*@*@(msg.disk.badredodir)Cannot open the redo log directory \"%s\": %s.\n",
                 directory, strerror(errno));
      return false;
   }
   char *dirPart = nullptr;
   char *base = nullptr;
   File_GetPathName(diskPath, &dirPart, &base);
   // For a disk "/vm/a.tqd" this gives "a.tqd.REDO", so both "a.tqd.REDO" and "a.tqd.REDO_x" are
   // candidates.
   std::string prefix = std::string(base) + ".REDO";
   free(dirPart);
   free(base);
   for (int i = 0; i < n; i++) {
      const char *name = names[i];
      // The first match wins. The loop still runs to the end after it, since each name has to be
      // freed.
      if (*path == nullptr && strncmp(name, prefix.c_str(), prefix.size()) == 0) {
         std::string candidate = std::string(directory) + "/" + name;
         DiskHandle h = nullptr;
         DiskLibInfo *ci = nullptr;
         // A candidate that cannot be opened is skipped without a message.
         if (DISKLIB_SUCCEEDED(DiskLib_OpenWithInfo(candidate.c_str(), DISKLIB_OPEN_NOIO,
                                                    keyRing, &h, &ci))) {
            if (ci->parentContentId == cid) {
               *path = Util_SafeStrdup(candidate.c_str());
            }
            DiskLib_FreeInfo(ci);
            DiskLib_Close(h);
         }
      }
      free(names[i]);
   }
   free(names);
   return true;
}

// Reduces the modes of all disks to one value: the common mode if they agree, MIXED if they
// differ. The answer depends on the disk table in info, not on a fresh look at the configuration.
UndopointLegacyMode Undopoint_GetLegacyMode(UndopointInfo *info)
{
   if (!IsLegacy(info)) {
      return UNDOPOINT_LEGACY_NOT_LEGACY;
   }
   // Has to come before disks[0] is read, which means nothing in an empty table.
   if (info->numDisks == 0) {
      return UNDOPOINT_LEGACY_NO_DISKS;
   }
   UndopointDiskMode first = info->disks[0].mode;
   bool mixed = false;
   for (int i = 1; i < info->numDisks; i++) {
      UndopointDiskMode m = info->disks[i].mode;
      // Ends the classification at once, even if the disks before it already differ.
      if (IsIndependent(m)) {
         Warning("Undo: %s has illegal mode \"%s\" for legacy vm\n",
                 info->disks[i].device.c_str(), ModeName(m));
         return UNDOPOINT_LEGACY_INVALID;
      }
      // Stays true once set: persistent, undoable, persistent is mixed although the last disk
      // equals the first.
      mixed = mixed || m != first;
   }
   if (mixed) {
      return UNDOPOINT_LEGACY_MIXED;
   }
   switch (first) {
   case UNDOPOINT_DISK_PERSISTENT:
      return UNDOPOINT_LEGACY_PERSISTENT;
   case UNDOPOINT_DISK_NONPERSISTENT:
      return UNDOPOINT_LEGACY_NONPERSISTENT;
   case UNDOPOINT_DISK_UNDOABLE:
      return UNDOPOINT_LEGACY_UNDOABLE;
   // A single disk with a mode other than these three ends here, because the loop above starts at
   // the second disk.
   default:
      Log("Undo: %s: invalid DiskMode %d\n", "Undopoint_GetLegacyMode", (int)first);
      return UNDOPOINT_LEGACY_INVALID;
   }
}

// Classifies the VM, then rewrites each disk's mode to suit. needsUndopoint tells the caller
// whether an undo point has to be made afterwards; this function makes none. handled may be null,
// needsUndopoint may not. Having no disks is a success that reports handled as false.
bool Undopoint_MigrateLegacyModes(const char *configPath, bool *handled, bool *needsUndopoint)
{
   if (handled != nullptr) {
      *handled = false;
   }
   *needsUndopoint = false;
   UndopointInfo *info = Undopoint_InitInfo(configPath, nullptr);
   if (info == nullptr) {
      return false;
   }
   UndopointLegacyMode legacy = Undopoint_GetLegacyMode(info);
   bool result = false;
   bool isHandled = true;
   MigrateState st{legacy, false};
   switch (legacy) {
   case UNDOPOINT_LEGACY_NO_DISKS:
      result = true;
      isHandled = false;
      break;
   case UNDOPOINT_LEGACY_NONPERSISTENT:
      result = IterateDisks(info, MigrateDiskOnIterateDisk, &st);
      // The action is set only after all disks were rewritten, so a failed iteration does not turn
      // on auto-revert for disks that keep their old modes.
      if (result) {
         SetString(info, "autoRevert", "undopoint.action");
         info->flags |= UNDOPOINT_FLAG_AUTO_REVERT;
      }
      *needsUndopoint = result;
      break;
   case UNDOPOINT_LEGACY_UNDOABLE:
      result = IterateDisks(info, MigrateDiskOnIterateDisk, &st);
      *needsUndopoint = result;
      break;
   // In these two cases only an undoable disk calls for an undo point, so the answer comes from
   // what the callback saw.
   case UNDOPOINT_LEGACY_PERSISTENT:
   case UNDOPOINT_LEGACY_MIXED:
      result = IterateDisks(info, MigrateDiskOnIterateDisk, &st);
      *needsUndopoint = result && st.needsUndopoint;
      break;
   case UNDOPOINT_LEGACY_NOT_LEGACY:
      break;
   case UNDOPOINT_LEGACY_INVALID:
      Warning("Undo: Cannot migrate: invalid legacy mode.\n");
      break;
   default:
      NOT_IMPLEMENTED();
   }
   if (handled != nullptr) {
      *handled = isHandled;
   }
   UndopointInfoFree(info);
   return result;
}

}  // extern "C"
