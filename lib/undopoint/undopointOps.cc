/*
 * Making, committing, reverting and listing undo points, and settling the
 * undo points of legacy configurations.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "keySafe/keySafe.h"
#include "disklib/diskLib.h"
#include "disklib/maint/diskLibChainModify.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "file/fileDir.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "text/msgList.h"
#include "core/panic.h"
#include "undopoint/undopointInt.h"
#include "dictionary/dictionary.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "msg/msg.h"

using namespace undopoint;

namespace {

// Carries an undo point through its life by moving data between three places: the redo logs of the
// undoable disks, the backup copies of configuration, NVRAM and screenshot, and the state files
// ".tqsn" (the undo point's) and ".tqss" (the VM's own suspend state). Creating commits any
// existing undo point, then marks the disks undoable and copies the backups. Committing folds the
// redo logs into the disks and drops the backups; reverting does the opposite, restoring the
// backups and unlinking the logs. The functions share one UndopointInfo, whose disk entries are
// updated as logs disappear.
#define UNDO_MSG(id, text) "@&!*@*@(msg.undopoint." id ")" text

bool Delete(const std::string &path)
{
   return FileDir_UnlinkPathIfExists(path.c_str()) == FILEIO_SUCCESS;
}

bool Move(const std::string &from, const std::string &to)
{
   return File_MoveDurable(from.c_str(), to.c_str());
}

// Run before a combine touches anything, so that a permission problem shows up while all redo logs
// are still whole. It goes on after a failure in order to collect a message for each obstacle.
bool VerifyWritable(UndopointInfo *info)
{
   bool ok = true;
   const struct {
      std::string path;
      const char *msg;
   } backups[] = {
      {ConfigBackup(info),
       UNDO_MSG("verifyConfig", "You do not have permission to write to the file \"%s\". ")},
      {NvramBackup(info),
       UNDO_MSG("verifyNvram", "You do not have permission to write to the file \"%s\". ")},
      {ScreenshotBackup(info),
       UNDO_MSG("verifyScreenshot", "You do not have permission to write to the file \"%s\". ")},
   };
   for (const auto &b : backups) {
      // A backup that does not exist is no obstacle.
      if (Exists(b.path) && FileIO_Access(b.path.c_str(), FILEIO_ACCESS_WRITE) != FILEIO_SUCCESS) {
         Msg_Append(b.msg, b.path.c_str());
         ok = false;
      }
   }
   for (int i = 0; i < info->numDisks; i++) {
      const UndopointDisk &d = info->disks[i];
      // Only undoable disks are written by a combine, so the others need not be writable.
      if (d.mode != UNDOPOINT_DISK_UNDOABLE) {
         continue;
      }
      DiskHandle h = nullptr;
      // Opened without the read-only flag, and closed again at once: this only tests the access,
      // and CombineDisk opens the disk anew.
      DiskLibError err = DiskLib_Open(d.fullPath.c_str(), DISKLIB_OPEN_NOIO, d.keyRing, &h);
      if (DISKLIB_FAILED(err)) {
         Msg_Append(UNDO_MSG("verifyDisk", "Unable to open disk \"%s\" for writing: %s.\n"),
                    d.fullPath.c_str(), DiskLib_Err2String(err));
         ok = false;
      } else {
         DiskLib_Close(h);
      }
   }
   return ok;
}

// Maps the progress of one disk onto its share, start to end, of the whole operation's percentage.
struct CombineProgress {
   UndopointProgressFn fn;
   void *context;
   int start;
   int end;
};

// Returns true in every case, so it never asks for the combine to stop. Without a callback the
// progress goes to the log.
bool UndopointCombineProgress(void *data, uint64_t done, uint64_t total)
{
   CombineProgress *p = static_cast<CombineProgress *>(data);
   if (p == nullptr || p->fn == nullptr) {
      Warning("\rCombineProgress : %10d of %10d.\n", (int)done, (int)total);
      return true;
   }
   // A total of zero counts as finished, which also avoids the division by zero.
   uint64_t percent = total != 0 ? done * 100 / total : 100;
   // With a share of 33 to 66 and the disk half done, 33 * 50 / 100 gives 16 and the caller sees
   // 49.
   p->fn(p->context, p->start + (int)((percent * (uint64_t)(p->end - p->start)) / 100));
   return true;
}

/* Commits one redo log into its disk and deletes it. */
bool CombineDisk(const UndopointDisk &d, CombineProgress *progress)
{
   static const char kFn[] = "UndopointCombineUndopoints";
   const uint32_t flags = DISKLIB_OPEN_LOCK | DISKLIB_OPEN_BUFFERED;
   DiskHandle disk = nullptr;
   DiskHandle redo = nullptr;
   DiskLibError err = DiskLib_Open(d.fullPath.c_str(), flags, d.keyRing, &disk);
   if (DISKLIB_FAILED(err)) {
      Log("Undo: %s open '%s' : %s (%d).\n", kFn, d.fullPath.c_str(), DiskLib_Err2String(err),
          (int)err);
   } else {
      err = DiskLib_Open(d.redoPath.c_str(), flags, d.keyRing, &redo);
      if (DISKLIB_FAILED(err)) {
         Log("Undo: %s failed to open '%s' : %s (%d).\n", kFn, d.redoPath.c_str(),
             DiskLib_Err2String(err), (int)err);
         // Only the disk is open at this point, so it alone is closed; after the attach step
         // closing the redo handle does for both.
         DiskLib_Close(disk);
      } else {
         /* The redo handle covers both links from here on. */
         err = DiskLib_Attach(disk, redo);
         if (DISKLIB_FAILED(err)) {
            Log("Undo: %s failed to attach disks : %s (%d).\n", kFn, DiskLib_Err2String(err),
                (int)err);
         } else {
            err = DiskLib_Combine(redo, 0, 2, UndopointCombineProgress, progress);
            if (DISKLIB_FAILED(err)) {
               Log("Undo: %s failed to combine disks : %s (%d).\n", kFn,
                   DiskLib_Err2String(err), (int)err);
            }
         }
         // Closed even if the attach or the combine failed. A close error counts only when nothing
         // failed before it, so the message below names the first cause.
         DiskLibError closeErr = DiskLib_Close(redo);
         if (DISKLIB_SUCCEEDED(err)) {
            err = closeErr;
         }
         // The log is deleted only after the combine and the close both succeeded; until then it
         // may hold the only copy of the VM's changes.
         if (DISKLIB_SUCCEEDED(err)) {
            err = DiskLib_Unlink(d.redoPath.c_str(), d.keyRing);
         }
      }
   }
   if (DISKLIB_FAILED(err)) {
      Msg_Append(UNDO_MSG("combineDisksFailed", "Failed to commit changes from the redo log "
                                                "\"%s\" to virtual disk \"%s\"\n : %s.\n"),
                 d.redoPath.c_str(), d.fullPath.c_str(), DiskLib_Err2String(err));
      return false;
   }
   return true;
}

// Failures are only logged: the callers have finished their commit by then, and a leftover backup
// does not undo it.
void DeleteBackupFiles(UndopointInfo *info)
{
   for (const std::string &f : {ConfigBackup(info), NvramBackup(info), ScreenshotBackup(info)}) {
      if (Exists(f) && !Delete(f)) {
         Log("Undo: %s: failed to delete %s\n", "UndopointDeleteBackupFiles", f.c_str());
      }
   }
}

// Only one undo point is kept, so an existing one is committed before the new one is prepared. If
// that commit fails, nothing of the new undo point has been set up.
bool CreateUndopoint(UndopointInfo *info, bool checkpointed, UndopointProgressFn progress,
                     void *context)
{
   // With a checkpoint the state files are left alone by the commit, as they belong to the new
   // undo point.
   if (UndopointHasUndopoint(info) &&
       !CombineUndopoints(info, checkpointed, progress, context)) {
      Msg_Post(MSG_ERROR, UNDO_MSG("deleteUndopointFailed",
                                   "An error occurred while combining the previous snapshot. "
                                   "Correct the problem and try again.\n"));
      return false;
   }
   if (!Prepare(info, checkpointed, false)) {
      Msg_Post(MSG_ERROR, UNDO_MSG("createUndopointFailed",
                                   "An error occurred while creating the snapshot. Correct the "
                                   "problem and try again.\n"));
      return false;
   }
   return Undopoint_CreateBackupFiles(info);
}

// A revert replaces the configuration with its backup, which would also bring back old values of
// these settings. Writing the present values into the backup first lets them survive. Errors are
// only logged, and the revert then goes on with the backup as it is.
void CopySettingsToBackup(UndopointInfo *info)
{
   std::string backup = ConfigBackup(info);
   Dictionary *dict = Dictionary_Create();
   MsgList *msgs = nullptr;
   // The key locator decides the way of loading: with one the backup is loaded and unlocked,
   // without one it is read as plain text.
   bool loaded = info->keyLocator != nullptr
                    ? Dictionary_LoadAndUnlock(dict, backup.c_str(), info->keyLocator, nullptr,
                                               &msgs)
                    : Dictionary_Load(dict, backup.c_str(), &msgs);
   if (!loaded) {
      char *text = MsgList_ToString(msgs);
      Log("Undo: Could not open config file %s: %s\n", backup.c_str(), text != nullptr ? text : "");
      free(text);
   } else {
      bool defined = false;
      std::string action = GetString(info, nullptr, "undopoint.action", &defined);
      // An action that is undefined or "default" is not copied, so the backup keeps the one it
      // has.
      if (defined && strcasecmp(action.c_str(), "default") != 0) {
         Dictionary_SetString(dict, action.c_str(), "undopoint.action");
      }
      // These two are written in either case; a setting the VM does not define goes in as false.
      Dictionary_SetBool(dict, GetBool(info, false, "undopoint.protected"), "undopoint.protected");
      Dictionary_SetBool(dict, GetBool(info, false, "gui.restricted"), "gui.restricted");
      if (Dictionary_IsModified(dict) && !Dictionary_Write(dict, backup.c_str())) {
         Log("Undo: Could not write config file %s\n", backup.c_str());
      }
   }
   MsgList_Free(msgs);
   Dictionary_Free(dict);
}

/* FALSE when the configuration could not be put back: the suspend state
 * and the redo logs are then kept, since without the configuration of the
 * undo point they are the VM's present state. */
bool CleanCurrentUndopoint(UndopointInfo *info)
{
   std::string backup = ConfigBackup(info);
   // The configuration comes first because the steps after it discard data. A missing backup does
   // not stop the revert: the present configuration then stays.
   if (Exists(backup)) {
      bool ok = FileDir_CopyFilePath(backup.c_str(), info->fullConfigPath.c_str(), true) ==
                FILEIO_SUCCESS;
      Log("Undo: Copy %s -> %s %s.\n", backup.c_str(), info->fullConfigPath.c_str(),
          ok ? "succeeded" : "failed");
      if (!ok) {
         return false;
      }
   } else if (!IsLegacy(info)) {
      Log("Undo: Missing %s\n", backup.c_str());
   }
   // The VM's suspend state was saved after the undo point and does not match the disks once their
   // logs are gone.
   Delete(VMFileName(info, ".tqss"));
   std::string nvram = NvramFile(info);
   std::string nvramBackup = NvramBackup(info);
   // Without a backup, or when the copy fails, the present NVRAM stays in use.
   if (Exists(nvramBackup) &&
       FileDir_CopyFilePath(nvramBackup.c_str(), nvram.c_str(), true) != FILEIO_SUCCESS) {
      Warning("Undo: %s: failed to copy from  %s to %s\n", "UndopointCleanCurrentUndopoint",
              nvramBackup.c_str(), nvram.c_str());
   }
   std::string shot = ScreenshotFile(info);
   std::string shotBackup = ScreenshotBackup(info);
   if (Exists(shotBackup)) {
      if (FileDir_CopyFilePath(shotBackup.c_str(), shot.c_str(), true) != FILEIO_SUCCESS) {
         Warning("Undo: %s: failed to copy from %s to %s: %d\n", "UndopointCleanCurrentUndopoint",
                 shotBackup.c_str(), shot.c_str(), errno);
      }
   } else {
      // With no backup the undo point had no screenshot, so the present one would show a state
      // that has been left.
      Delete(shot);
   }
   for (int i = 0; i < info->numDisks; i++) {
      UndopointDisk &d = info->disks[i];
      if (d.redoPath.empty()) {
         continue;
      }
      // Dropping the redo log is what takes the disk back, as the writes since the undo point are
      // in it.
      if (DISKLIB_FAILED(DiskLib_Unlink(d.redoPath.c_str(), d.keyRing))) {
         Warning("Undopoint delete file: '%s' failed.\n", d.redoPath.c_str());
         break;
      }
      d.redoPath.clear();
   }
   return true;
}

/* The numbers 1..seqNum whose configuration backup exists, in increasing
 * order.  They are read from the directory rather than probed one by one,
 * so that a damaged sequence number cannot make the walk endless. */
std::vector<uint32_t> NumberedBackups(UndopointInfo *info)
{
   std::vector<uint32_t> found;
   const std::string &cfg = info->fullConfigPath;
   size_t slash = cfg.rfind('/');
   // With a sequence number of 0 there are no numbered backups, only the current undo point.
   if (slash == std::string::npos || info->seqNum <= 0) {
      return found;
   }
   std::string dir = cfg.substr(0, slash + 1);
   std::string base = cfg.substr(slash + 1);
   char **names = nullptr;
   int n = File_ListDirectory(dir.c_str(), &names);
   // A failed listing gives a negative count, so the loop does not run and the result is empty.
   for (int i = 0; i < n; i++) {
      std::string name = names[i];
      free(names[i]);
      size_t digits = strspn(name.c_str(), "0123456789");
      // At least two digits because numbers are padded, and at most ten, which is enough for any
      // 32-bit number and cannot overflow the conversion below.
      if (digits < 2 || digits > 10 || name.compare(digits, std::string::npos, "_" + base) != 0) {
         continue;
      }
      unsigned long long v = strtoull(name.c_str(), nullptr, 10);
      /* Only the names the numbering makes ("07_", not "007_"). */
      if (v >= 1 && v <= (unsigned long long)info->seqNum &&
          BackupName(cfg, (uint32_t)v) == dir + name) {
         found.push_back((uint32_t)v);
      }
   }
   free(names);
   // A directory listing has no useful order, and Undopoint_RevertToUndopoint walks the result
   // from its highest number down.
   std::sort(found.begin(), found.end());
   return found;
}

/* The file of undo point i: the file itself for the current one. */
std::string NumberedName(const std::string &file, uint32_t i, uint32_t current)
{
   // With current 4, number 4 gives the plain file name and number 2 the name with "02_" in front.
   return BackupName(file, i == current ? 0 : i);
}

}  // namespace

namespace undopoint {

// Turns the VM's present state into the undo point: settles the state files, makes the disks
// undoable, then writes the configuration and its backups. With checkpointed the state files are
// left as they are. deleteUnexpected, as Undopoint_Reset passes it, drops a suspend state and
// records the redo logs that were found.
bool Prepare(UndopointInfo *info, bool checkpointed, bool deleteUnexpected)
{
   if (checkpointed) {
      SetBool(info, true, "undopoint.restoreFromCheckpoint");
      SetBool(info, true, "undopoint.checkpointedOnline");
   } else {
      std::string tqsn = VMFileName(info, ".tqsn");
      std::string tqss = VMFileName(info, ".tqss");
      // An old state file is removed first, because the suspend state may be about to take its
      // name.
      if (Exists(tqsn)) {
         Log("Undo: Deleting unexpected file : '%s'.\n", tqsn.c_str());
         Delete(tqsn);
      }
      bool moved = false;
      if (Exists(tqss)) {
         if (deleteUnexpected) {
            Log("Undo: Deleting unexpected file: '%s'\n", tqss.c_str());
            Delete(tqss);
         } else {
            // The suspend state becomes the undo point's own. If the move fails, moved is false
            // and the undo point is recorded as having no state to restore.
            moved = Move(tqss, tqsn);
         }
      }
      SetBool(info, moved, "undopoint.restoreFromCheckpoint");
      SetBool(info, false, "undopoint.checkpointedOnline");
   }
   for (int i = 0; i < info->numDisks; i++) {
      UndopointDisk &d = info->disks[i];
      // Independent disks take no part in undo points, so their mode is left as configured.
      if (!IsIndependent(d.mode)) {
         d.mode = UNDOPOINT_DISK_UNDOABLE;
         SetString(info, "undoable", Key("%s.mode", d.device));
      }
      // Names the existing log in the configuration, so that the disk goes on with it.
      if (deleteUnexpected && !d.redoPath.empty()) {
         SetString(info, d.redoPath.c_str(), Key("%s.redo", d.device));
      }
   }
   info->seqNum = 0;
   SetLong(info, 0, "undopoints.seqNum");
   // The order matters: the backup is a copy of the configuration file, so the file has to be
   // written first. The backup then already lists the disks as undoable, and a revert returns to a
   // VM that still has its undo point.
   return WriteConfig(info) && Undopoint_CreateBackupFiles(info);
}

// Commits the undo point in a fixed order: check, combine the disks, settle the state files, write
// the configuration, delete the backups. keepCheckpoint skips the state files, for a caller that
// is about to make a new undo point. The backups go last, so an earlier failure leaves them in
// place.
bool CombineUndopoints(UndopointInfo *info, bool keepCheckpoint, UndopointProgressFn progress,
                       void *context)
{
   // Numbered undo points are not handled here; only the current one, with sequence number 0, can
   // be combined.
   if (info->seqNum != 0) {
      Log("Undo: Invalid sequence number %d. An error could have occurred.\n", info->seqNum);
      return false;
   }
   if (!VerifyWritable(info)) {
      return false;
   }
   std::vector<UndopointDisk *> undoable;
   for (int i = 0; i < info->numDisks; i++) {
      if (info->disks[i].mode == UNDOPOINT_DISK_UNDOABLE) {
         undoable.push_back(&info->disks[i]);
      }
   }
   /* An undoable disk without its redo log was not written since the undo
    * point: it has nothing to combine.  The others are combined all the same,
    * since the disks become persistent below and a redo log left out would
    * take the VM's writes with it. */
   std::vector<UndopointDisk *> combine;
   for (UndopointDisk *d : undoable) {
      if (!d->redoPath.empty()) {
         combine.push_back(d);
      }
   }
   if (combine.size() != undoable.size()) {
      Log("Undo: %zu of %zu undoable disks have no redo log; combining the others.\n",
          undoable.size() - combine.size(), undoable.size());
   }
   int c = (int)combine.size();
   for (int n = 0; n < c; n++) {
      // Splits 0 to 100 evenly: three disks get 0 to 33, 33 to 66 and 66 to 100. With no disks the
      // loop does not run, so there is no division by zero.
      CombineProgress p{progress, context, n * 100 / c, (n * 100 + 100) / c};
      // Stops at the first failure. Disks already combined have lost their logs and their
      // redoPath, so a second call with the same info takes up only the remaining ones.
      if (!CombineDisk(*combine[n], &p)) {
         return false;
      }
      combine[n]->redoPath.clear();
   }
   if (!keepCheckpoint) {
      std::string tqsn = VMFileName(info, ".tqsn");
      std::string tqss = VMFileName(info, ".tqss");
      if (GetBool(info, false, "undopoint.restoreFromCheckpoint") && Exists(tqss)) {
         /* The VM was suspended again since: that state is its present
          * one, which a commit keeps; the undo point's goes. */
         Log("Undo: Keeping '%s'; deleting the undo point's state '%s'.\n", tqss.c_str(),
             tqsn.c_str());
         Delete(tqsn);
      } else if (GetBool(info, false, "undopoint.restoreFromCheckpoint")) {
         if (!Move(tqsn, tqss)) {
            Msg_Append(UNDO_MSG("renameCptFailed", "Unable to rename \"%s\" to \"%s\".\n"),
                       tqsn.c_str(), tqss.c_str());
            return false;
         }
      } else {
         // Without a checkpoint to restore, a ".tqsn" file belongs to nothing that is kept.
         Delete(tqsn);
      }
      // The undo point's state has been moved or deleted by now, so the configuration must no
      // longer point to it.
      SetBool(info, false, "undopoint.restoreFromCheckpoint");
   }
   for (int i = 0; i < info->numDisks; i++) {
      UndopointDisk &d = info->disks[i];
      if (!IsIndependent(d.mode)) {
         d.mode = UNDOPOINT_DISK_PERSISTENT;
         SetString(info, "persistent", Key("%s.mode", d.device));
      }
   }
   info->seqNum = 0;
   SetLong(info, 0, "undopoints.seqNum");
   // Returning here keeps the backups for as long as the configuration on disk still describes the
   // undo point.
   if (!WriteConfig(info)) {
      return false;
   }
   DeleteBackupFiles(info);
   return true;
}

}  // namespace undopoint

extern "C" {

// Only the configuration copy decides the result, because it is what later marks the undo point as
// existing. NVRAM and screenshot are copied if present, and a failure there is only logged.
bool Undopoint_CreateBackupFiles(UndopointInfo *info)
{
   static const char kFn[] = "Undopoint_CreateBackupFiles";
   std::string backup = ConfigBackup(info);
   if (FileDir_CopyFilePath(info->fullConfigPath.c_str(), backup.c_str(), true) !=
       FILEIO_SUCCESS) {
      Warning("Undo: %s: failed to copy from %s to %s.\n", kFn, info->fullConfigPath.c_str(),
              backup.c_str());
      return false;
   }
   std::string nvram = NvramFile(info);
   if (Exists(nvram) &&
       FileDir_CopyFilePath(nvram.c_str(), NvramBackup(info).c_str(), true) != FILEIO_SUCCESS) {
      Warning("Undo: %s: failed to copy from %s to %s\n", kFn, nvram.c_str(),
              NvramBackup(info).c_str());
   }
   std::string shot = ScreenshotFile(info);
   if (Exists(shot) &&
       FileDir_CopyFilePath(shot.c_str(), ScreenshotBackup(info).c_str(), true) !=
          FILEIO_SUCCESS) {
      Warning("Undo: %s: failed to copy from %s to %s: %d\n", kFn, shot.c_str(),
              ScreenshotBackup(info).c_str(), errno);
   }
   return true;
}

// Makes an undo point without a checkpoint; a suspend state found on the way is taken over by
// Prepare.
bool Undopoint_Create(UndopointInfo *info, void *, UndopointProgressFn progress, void *context)
{
   if (IsLegacy(info) && Undopoint_HasSuspendFile(info)) {
      Warning("Snapshot failed because an unexpected suspend file is found. In legacy "
              "compatibility mode, a snapshot cannot be set when the VM is suspended. First "
              "power off the virtual machine, or remove the suspend file if you are sure the "
              "virtual machine was not previously suspended.\n");
      return false;
   }
   return CreateUndopoint(info, false, progress, context);
}

// For a caller that has already saved the VM's state, which is why the state files are not
// touched.
bool Undopoint_CreateWithCheckpoint(UndopointInfo *info, UndopointProgressFn progress,
                                    void *context)
{
   return CreateUndopoint(info, true, progress, context);
}

// count has to be 1. Deleting an undo point means committing it: the disks keep what was written
// since.
bool Undopoint_DeleteUndopoint(UndopointInfo *info, int count, UndopointProgressFn progress,
                               void *context)
{
   if (count != 1) {
      Log("Undo: Only expecting one undo point.\n");
      NOT_IMPLEMENTED();
   }
   if (!CombineUndopoints(info, false, progress, context)) {
      Msg_Post(MSG_ERROR, UNDO_MSG("deleteUndopointFailed",
                                   "An error occurred while combining the previous snapshot. "
                                   "Correct the problem and try again.\n"));
      return false;
   }
   return true;
}

// Goes back in two stages. The current undo point is restored first, which is all that is needed
// when it is the one wanted. For an older number, the files of the newer undo points are then
// deleted and the numbered copies are moved to the plain names.
bool Undopoint_RevertToUndopoint(UndopointInfo *info, uint32_t number)
{
   // Zero would make BackupName return the VM's own files instead of copies.
   VERIFY(number != 0);
   // Keeps seqNum + 1 within the range of a signed 32-bit number.
   if (info->seqNum < 0 || info->seqNum == INT32_MAX) {
      Log("Undo: Invalid sequence number %d. An error could have occurred.\n", info->seqNum);
      return false;
   }
   uint32_t current = (uint32_t)info->seqNum + 1;
   if (number > current) {
      Warning("Undopoint number out of bounds: %u\n", number);
      return false;
   }
   // Checked before anything is changed: without its configuration the undo point cannot be
   // restored.
   if (!Exists(NumberedName(info->fullConfigPath, number, current))) {
      Warning("Undopoint number %d does not exist or is incomplete.\n", (int)number);
      return false;
   }
   // Has to come before the next call, which copies the backup over the configuration.
   CopySettingsToBackup(info);
   if (!CleanCurrentUndopoint(info)) {
      return false;
   }
   if (number == current) {
      return true;
   }
   std::string tqsn = VMFileName(info, ".tqsn");
   std::string tqss = VMFileName(info, ".tqss");
   std::vector<uint32_t> newer = NumberedBackups(info);
   newer.push_back(current);
   // Runs from the highest number down and stops at the target. With current 4 and target 1, the
   // undo points 4, 3 and 2 are removed in that order and 1 is left for the moves below.
   for (auto at = newer.rbegin(); at != newer.rend() && *at > number; ++at) {
      uint32_t i = *at;
      if (!Exists(NumberedName(info->fullConfigPath, i, current))) {
         continue;
      }
      /* The VM's own configuration and state file are replaced by the move
       * below, not deleted first, so a failed move leaves them; a disk of
       * the VM is deleted only when undo point number has a copy of it to
       * take its place. */
      if (i != current) {
         Delete(NumberedName(info->fullConfigPath, i, current));
      }
      if (i != current || !Exists(BackupName(tqsn, number))) {
         Delete(NumberedName(tqsn, i, current));
      }
      Delete(NumberedName(tqss, i, current));
      // Ends at the first disk without a path.
      for (int d = 0; d < info->numDisks && !info->disks[d].fullPath.empty(); d++) {
         const std::string &f = info->disks[d].fullPath;
         if (i == current && !Exists(BackupName(f, number))) {
            Log("Undo: Keeping '%s': undo point %u has no copy of it.\n", f.c_str(), number);
            continue;
         }
         DiskLib_Unlink(NumberedName(f, i, current).c_str(), nullptr);
      }
   }
   // The copies of the wanted undo point take the plain names that were freed above. A failed move
   // is logged and the remaining files are still handled.
   for (const std::string &f : {info->fullConfigPath, tqsn}) {
      std::string from = BackupName(f, number);
      if (Exists(from) && !Move(from, f)) {
         Warning("Undo: Unable to rename %s -> %s: %s\n", from.c_str(), f.c_str(),
                 strerror(errno));
      }
   }
   // Disk copies are renamed through the disk library, not moved as plain files, and a disk
   // without a numbered copy keeps its present file.
   for (int d = 0; d < info->numDisks; d++) {
      const std::string &f = info->disks[d].fullPath;
      if (!f.empty() && Exists(BackupName(f, number))) {
         DiskLib_Rename(BackupName(f, number).c_str(), f.c_str(), nullptr);
      }
   }
   return true;
}

// Returns the numbers in increasing order in an array from malloc, which the caller frees. Numbers
// may be missing in between, since only undo points whose configuration backup exists are listed.
bool Undopoint_ListUndopoints(UndopointInfo *info, uint32_t **numbers, uint32_t *count)
{
   if (info == nullptr || !Exists(info->fullConfigPath)) {
      Warning("%s: Invalid undopoint info.\n", "Undopoint_ListUndopoints");
      return false;
   }
   if (info->seqNum < 0 || info->seqNum == INT32_MAX) {
      Log("Undo: Invalid sequence number %d. An error could have occurred.\n", info->seqNum);
      return false;
   }
   const uint32_t kMax = 1000;
   std::vector<uint32_t> found = NumberedBackups(info);
   // The limit is reached at 1000 numbered backups and fails the call; the list is not cut short.
   if (found.size() >= kMax) {
      Warning("Exceeded maximum of %d undopoints\n", (int)kMax);
      return false;
   }
   // The current undo point has no numbered backup, so it is added by hand; its number is above
   // all the others, which keeps the order.
   if (!found.empty() || UndopointHasUndopoint(info)) {
      found.push_back((uint32_t)info->seqNum + 1);
   }
   if (found.empty()) {
      *numbers = nullptr;
      return true;
   }
   uint32_t *out = static_cast<uint32_t *>(malloc(found.size() * sizeof *out));
   if (out == nullptr) {
      return false;
   }
   memcpy(out, found.data(), found.size() * sizeof *out);
   *numbers = out;
   *count = (uint32_t)found.size();
   return true;
}

// Gives an old ".cpt" state file the name ".tqsn", under which the other functions look for it.
// Having no such file is a success.
bool Undopoint_RenameOutdatedCheckpoint(UndopointInfo *info)
{
   std::string cpt = VMFileName(info, ".cpt");
   if (!Exists(cpt)) {
      return true;
   }
   std::string tqsn = VMFileName(info, ".tqsn");
   if (!Move(cpt, tqsn)) {
      Log("Undo: Failed to renamed outdated %s to %s.\n", cpt.c_str(), tqsn.c_str());
      return false;
   }
   Log("Undo: Renamed outdated %s to %s.\n", cpt.c_str(), tqsn.c_str());
   return true;
}

// Makes the VM's present disks the new undo point without committing anything: a suspend state is
// deleted, and redo logs that exist are kept and recorded.
bool Undopoint_Reset(const char *configPath)
{
   UndopointInfo *info = Undopoint_InitInfo(configPath, nullptr);
   if (info == nullptr) {
      return false;
   }
   bool ok = Prepare(info, false, true);
   UndopointInfoFree(info);
   return ok;
}

// Brings a legacy VM to a state without pending redo logs. With auto-revert and uniformly
// nonpersistent or undoable disks it reverts as a whole; otherwise it goes disk by disk. A VM with
// only persistent disks, with no disks or not legacy at all is left alone and answers true.
// reverted says whether any writes were discarded.
bool Undopoint_SettleLegacy(const char *configPath, void *, bool *reverted)
{
   *reverted = false;
   UndopointInfo *info = Undopoint_InitInfo(configPath, nullptr);
   if (info == nullptr) {
      return false;
   }
   bool ok = true;
   UndopointLegacyMode legacy = Undopoint_GetLegacyMode(info);
   bool autoRevert = (info->flags & UNDOPOINT_FLAG_AUTO_REVERT) != 0;
   if (legacy == UNDOPOINT_LEGACY_INVALID) {
      Warning("Undo: Cannot migrate: invalid legacy mode.\n");
      ok = false;
   } else if (autoRevert && (legacy == UNDOPOINT_LEGACY_NONPERSISTENT ||
                             legacy == UNDOPOINT_LEGACY_UNDOABLE)) {
      // seqNum + 1 is the current undo point, so this takes the short way out of the revert.
      ok = Undopoint_RevertToUndopoint(info, (uint32_t)info->seqNum + 1);
      *reverted = ok;
   } else if (legacy == UNDOPOINT_LEGACY_UNDOABLE || legacy == UNDOPOINT_LEGACY_NONPERSISTENT ||
              legacy == UNDOPOINT_LEGACY_MIXED) {
      /*
       * Disk by disk: what an undoable disk wrote since its undo point is
       * kept, what a nonpersistent one wrote would have gone at power-off.
       * Every commit comes first, so that a disk that cannot be committed
       * leaves every redo log where it was.
       */
      bool committed = false;
      for (int i = 0; ok && i < info->numDisks; i++) {
         UndopointDisk &d = info->disks[i];
         if (d.mode == UNDOPOINT_DISK_UNDOABLE && !d.redoPath.empty()) {
            // No progress data is passed, so the progress goes to the log.
            ok = CombineDisk(d, nullptr);
            committed = committed || ok;
            if (ok) {
               d.redoPath.clear();
            }
         }
      }
      // Entered only if every commit succeeded, since ok also guards this loop.
      for (int i = 0; ok && i < info->numDisks; i++) {
         UndopointDisk &d = info->disks[i];
         if (d.mode == UNDOPOINT_DISK_NONPERSISTENT && !d.redoPath.empty()) {
            if (DISKLIB_FAILED(DiskLib_Unlink(d.redoPath.c_str(), d.keyRing))) {
               Warning("Undopoint delete file: '%s' failed.\n", d.redoPath.c_str());
               ok = false;
            } else {
               *reverted = true;
            }
         }
      }
      // After a commit the backups describe a state that the disks no longer have. When logs were
      // only discarded, the backups still match and are kept.
      if (ok && committed) {
         DeleteBackupFiles(info);
      }
   }
   UndopointInfoFree(info);
   return ok;
}

// Deletes the undo point's state file and its backups, going on after a failure so that as much as
// possible is removed. Redo logs and the configuration are not touched, so this does not commit or
// revert anything.
bool Undopoint_Cleanup(const char *configPath)
{
   UndopointInfo *info = Undopoint_InitInfo(configPath, nullptr);
   if (info == nullptr) {
      return false;
   }
   bool ok = true;
   for (const std::string &f : {VMFileName(info, ".tqsn"), ConfigBackup(info), NvramBackup(info),
                                ScreenshotBackup(info)}) {
      if (Exists(f) && !Delete(f)) {
         Log("Undo: %s: failed to delete %s\n", "Undopoint_Cleanup", f.c_str());
         ok = false;
      }
   }
   UndopointInfoFree(info);
   return ok;
}

}  // extern "C"
