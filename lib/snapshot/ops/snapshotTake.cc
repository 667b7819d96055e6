/*
 * Taking a snapshot of a VM that is not running: admission, the uid, the
 * node, its state file and the branch of the disks, then the write of the
 * configuration and the database.
 *
 * Commit order: the children and the state file are made first (nothing
 * names them yet); the configuration, written next, is the disks' commit
 * point (from then on the VM writes the children); the database, written
 * last, makes the node a snapshot.  A kill between the two leaves the
 * children current and an unreferenced state file, never a snapshot whose
 * disk the VM writes.  A suspended VM's state files are linked under the
 * snapshot's names first and the old names removed only after both writes,
 * so "checkpoint.vmState" names a whole file at every instant.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "disklib/unlink/diskLibUnlink.h"
#include "file/fileDir.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "core/panic.h"
#include "system/hostinfo.h"
#include "text/msgList.h"
#include "objlib/objlib.h"
#include "snapshot/snapshot.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"

using snapshotint::kOk;
using snapshotint::Err;
using snapshotint::Str;

// Carries a two-phase take from Snapshot_BeginTake to Snapshot_EndTake. The context holds the info
// until the take ends; node points into that info's tree and must not be used once the info is
// freed. The options are kept because the disks are branched only at the end.
struct SnapshotTakeContext {
   SnapshotConfigInfo *info;
   SnapshotTreeNode *node;
   uint32_t options;
};

namespace {

// Runs as the last admission check, after the disks have passed, and changes nothing. Both limits
// are optional: a minFreeSpace of zero skips the space check, and a negative maxSnapshots skips
// the count check.
SnapshotError CheckSpaceAndSnapshotNum(SnapshotConfigInfo *info)
{
   static const char fn[] = "SnapshotCheckSpaceAndSnapshotNum";
   if (info->minFreeSpace != 0) {
      char *workingDir = SnapshotConfigGetWorkingDir(info);
      // Joining "." to the working directory resolves it the same way Create resolves the state
      // file's name, so the space measured is that of the place the state file will go.
      char *probe = Snapshot_MakeFullPath(workingDir, info->vmPath, ".");
      free(workingDir);
      errno = 0;
      uint64_t free_ = probe != nullptr ? File_GetFreeSpace(probe, false) : (uint64_t)-1;
      free(probe);
      // A probe path that could not be built and a failed query both arrive here as all ones. The
      // test has to come before the comparison below, where that value would pass as a huge amount
      // of free space.
      if (free_ == (uint64_t)-1) {
         Log("SNAPSHOT: %s: Error getting the free space on the storage disk\n", fn);
         return SnapshotMakeFileIOError(FILEIO_GENERIC);
      }
      if (free_ < (uint64_t)info->minFreeSpace) {
         Log("SNAPSHOT: %s: Available free space = %lu bytes is less than the minimum free "
             "space required = %lu bytes\n",
             fn, (unsigned long)free_, (unsigned long)info->minFreeSpace);
         return Err(SNAPSHOT_MINFREESPACE);
      }
      Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 10),
                "SNAPSHOT: %s: Available free space: %lu >= Minimum free space: %lu. Snapshot "
                "_almost_ permitted.\n",
                fn, (unsigned long)free_, (unsigned long)info->minFreeSpace);
   }
   int32_t count = SnapshotCountNodes(info->root, false);
   // The count is taken before the new node is added, so reaching the limit already refuses: with
   // maxSnapshots 3, a tree of 2 is admitted and a tree of 3 is not. A limit of 0 refuses each
   // take.
   if (info->maxSnapshots >= 0 && count >= info->maxSnapshots) {
      Log("SNAPSHOT: %s: Total snapshots = %d > Maximum permitted snapshots = %d\n", fn, count,
          info->maxSnapshots);
      return Err(SNAPSHOT_MAXSNAPSHOTS);
   }
   Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 10),
             "SNAPSHOT: %s: Total snapshots: %d < Maximum permitted snapshots: %d. Snapshot "
             "permitted.\n",
             fn, count, info->maxSnapshots);
   return kOk;
}

// Walks the current state's disks, the ones the take would branch, and stops at the first that
// rules it out. Without a current state the loop is skipped and only the space and count checks
// decide. It runs before a uid is allocated, so a refusal leaves nothing to undo.
SnapshotError AllowTakeCheckDisks(SnapshotConfigInfo *info, int32_t type)
{
   static const char fn[] = "SnapshotAllowTakeCheckDisks";
   bool stateful = type == 1 || type == 2;
   std::set<std::string> names;
   bool nvdimmSeen = false;
   SnapshotTreeNode *cs = info->currentState;
   for (int32_t i = 0; cs != nullptr && i < cs->numDisks; i++) {
      SnapshotDiskInfo *disk = &cs->disks[i];
      if (disk->mode == 0 && SnapshotDiskIsShared(disk)) {
         Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 2), "SNAPSHOT: %s: Cannot snapshot shared persistent disk (%s)\n", fn,
              Str(disk->fileName));
         return Err(SNAPSHOT_SHAREDDISK);
      }
      bool checkDuplicate = false;
      // NVDIMMs are judged by the VM-wide nvdimmMode rather than by the mode of the disk, so the
      // first one answers for the rest and later ones are skipped. They also bypass the duplicate
      // check below.
      if (SnapshotDiskIsNvdimm(disk)) {
         if (nvdimmSeen) {
            continue;
         }
         nvdimmSeen = true;
         Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 6), "SNAPSHOT: %s: Checking snapshot allowed for nvdimm %s mode=%u stateful=%u\n",
              fn, Str(disk->node), (unsigned)info->nvdimmMode, (unsigned)stateful);
         if (info->nvdimmMode == 0) {
            Log("SNAPSHOT: %s: Snapshots with NVDIMMs not allowed in this configuration\n", fn);
            return Err(SNAPSHOT_NOTSUPPORTED);
         }
         if (info->nvdimmMode != 1 && info->nvdimmMode != 2) {
            Panic_Fatal("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
         }
         if (stateful) {
            Log("SNAPSHOT: %s: Stateful snapshot with independent nvdimm (%s)\n", fn,
                Str(disk->node));
         }
         continue;
      }
      Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 6), "SNAPSHOT: %s: Checking snapshot allowed for disk %s mode=%u stateful=%u\n", fn,
           Str(disk->node), (unsigned)disk->mode, (unsigned)stateful);
      // Disks in these two modes do not block a take, not even a stateful one, which is merely
      // logged. They skip the duplicate check, so two of them may name the same backing file.
      if (disk->mode == 1 || disk->mode == 2) {
         if (stateful) {
            Log("SNAPSHOT: %s: Stateful snapshot with independent disk (%s)\n", fn,
                Str(disk->node));
         }
         continue;
      }
      if (disk->mode != 0) {
         Panic_Fatal("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
      }
      checkDuplicate = true;
      if (checkDuplicate && disk->fileName != nullptr) {
         // The insert reports false when the name is already in the set. Names are compared as
         // text: two mode 0 disks both set to "a" are refused, while two different spellings of
         // one path count as different files.
         if (!names.insert(disk->fileName).second) {
            Log("SNAPSHOT: %s: Snapshot not allowed since backing '%s' is used by more than one "
                "persistent disk.\n",
                fn, disk->fileName);
            return Err(SNAPSHOT_DUPLICATEDISK);
         }
      }
   }
   return CheckSpaceAndSnapshotNum(info);
}

// Builds names such as "web-Snapshot7.tqsn" from vmName "web", kind "Snapshot", uid 7 and
// extension "tqsn". AllocUID probes for the same name that BeginCreate later stores in the node,
// so both must keep building it here.
std::string NameFor(SnapshotConfigInfo *info, const char *kind, int32_t uid, const char *ext)
{
   return std::string(Str(info->vmName)) + "-" + kind + std::to_string(uid) + "." + ext;
}

SnapshotError AllocUID(SnapshotConfigInfo *info, int32_t type, int32_t *uid)
{
   static const char fn[] = "SnapshotAllocUID";
   // The counter is 64 bits wide so that adding one to a lastUID at the top of the 32-bit range
   // cannot overflow. With lastUID 2147483647 the first candidate is already past the bound, the
   // loop body never runs and SNAPSHOT_EXISTS is returned.
   for (int64_t candidate = (int64_t)info->lastUID + 1; candidate <= 0x7ffffffd; candidate++) {
      int32_t c = (int32_t)candidate;
      std::string snapshot = NameFor(info, "Snapshot", c, "tqsn");
      std::string screenshot = NameFor(info, "Screenshot", c, "png");
      const std::string &name = type == 3 ? screenshot : snapshot;
      Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 9), "SNAPSHOT: %s: trying %s\n", fn, name.c_str());
      /* A uid the tree already holds is taken as well as one whose file
       * exists: a node whose state file went missing keeps its uid. */
      if (SnapshotFindFile(info, name.c_str(), nullptr) ||
          SnapshotTreeFindUID(info->root, c) != nullptr) {
         continue;
      }
      // Skipped candidates are passed for good: with lastUID 4 and uid 5 taken, 6 is handed out
      // and lastUID becomes 6, so the next search starts at 7. This changes the info in memory;
      // the caller's later commit is what stores it.
      info->lastUID = c;
      *uid = c;
      return kOk;
   }
   Log("SNAPSHOT: %s: Couldn't get a non-clashing filename for checkpoint file.\n", fn);
   return Err(SNAPSHOT_EXISTS);
}

char *Dup(const char *s)
{
   return s != nullptr ? strdup(s) : nullptr;
}

// Adds the new node to the tree in memory and makes it current, leaving its state file to Create
// or to the VM process. *out stays null on failure, which tells Snapshot_Take that there is no
// node to undo.
SnapshotError BeginCreate(SnapshotConfigInfo *info, const char *displayName,
                          const char *description, int32_t type, uint32_t clientFlags,
                          bool uncommitted, SnapshotTreeNode **out)
{
   static const char fn[] = "SnapshotBeginCreate";
   *out = nullptr;
   int32_t uid = 0;
   SnapshotError err = AllocUID(info, type, &uid);
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   // An uncommitted take records its uid in the process and in the database before a node, a state
   // file or a disk child exists. A take cut short later can then be recognised by that uid. For
   // other takes nothing is written here.
   if (uncommitted) {
      info->uncommittedUID = uid;
      SnapshotSetPendingUncommittedUID(uid);
      err = SnapshotConfigInfoCommit(info);
      if (!SnapshotIsSuccess(err)) {
         return err;
      }
   }
   // The new node goes under the current snapshot, or directly under the root when there is none
   // yet.
   SnapshotTreeNode *node = SnapshotTreeAddChild(info->current != nullptr ? info->current
                                                                          : info->root);
   node->uid = uid;
   SnapshotTreeNode *cs = info->currentState;
   int32_t n = cs != nullptr ? cs->numDisks : 0;
   if (n > 0) {
      node->disks = static_cast<SnapshotDiskInfo *>(calloc((size_t)n, sizeof *node->disks));
      node->numDisks = n;
      // The node records the disks as they are before the branch, so its file names are the
      // parents of the children to come. UndoBranch and the failure path of FinishCreate restore
      // the current state from these names. The strings are copied because those paths free the
      // current state's own.
      for (int32_t i = 0; i < n; i++) {
         node->disks[i].node = Dup(cs->disks[i].node);
         node->disks[i].fileName = Dup(cs->disks[i].fileName);
         node->disks[i].mode = cs->disks[i].mode;
         Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 9), "SNAPSHOT: %s : Disk %d: '%s' '%s'\n", fn, i,
                   Str(node->disks[i].node), Str(node->disks[i].fileName));
      }
   }
   node->fileName = strdup(NameFor(info, "Snapshot", uid, "tqsn").c_str());
   node->displayName = Dup(displayName);
   node->description = Dup(description);
   Hostinfo_GetTimeOfDay(&node->createTime);
   node->type = type;
   node->clientFlags = (int32_t)clientFlags;
   info->current = node;
   *out = node;
   return kOk;
}

/* A second name for a file: a hard link, or a copy across file systems. */
bool LinkOrCopy(const char *from, const char *to)
{
   // An existing target makes link fail with EEXIST, which is not among the errors accepted below,
   // so a file already at the new name is not replaced. The copy is tried just where the file
   // system cannot link: across devices, or where hard links are refused or unsupported.
   if (link(from, to) == 0) {
      return true;
   }
   if (errno != EXDEV && errno != EPERM && errno != ENOTSUP) {
      return false;
   }
   return FileDir_CopyFilePath(from, to, false) == FILEIO_SUCCESS;
}

// Tracks the two names of a suspended VM's state file and of its memory file while a take is under
// way. Until Undo or Finish runs, both the old and the new name exist. Each flag is set only after
// its link or copy succeeded, so neither method deletes a name for a step that did not happen.
struct SuspendMove {
   std::string oldState;
   std::string newState;
   std::string oldMem;
   std::string newMem;
   bool memLinked = false;
   bool stateLinked = false;

   // Drops the new names and leaves the old ones, which were never touched. Clearing the flags
   // makes a second call harmless: Create calls this when the memory file fails, and Snapshot_Take
   // calls it again on its own failure path.
   void Undo()
   {
      if (memLinked) {
         (void)FileDir_UnlinkPathIfExists(newMem.c_str());
      }
      if (stateLinked) {
         (void)FileDir_UnlinkPathIfExists(newState.c_str());
      }
      memLinked = stateLinked = false;
   }
   // Drops the old names, after which the take can no longer be undone. It may run only once the
   // configuration and database writes have succeeded, since until then a stored configuration may
   // still name the old files.
   void Finish()
   {
      if (stateLinked) {
         (void)FileDir_UnlinkPathIfExists(oldState.c_str());
      }
      if (memLinked) {
         (void)FileDir_UnlinkPathIfExists(oldMem.c_str());
      }
   }
};

/* The configuration and database written after it are synced: so is the
 * state file they name, or a power loss could leave a snapshot whose state
 * is a short file. */
SnapshotError SyncStateFile(const char *path)
{
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   FileIOResult r = FileIO_Open(&fd, path, FILEIO_ACCESS_READ, FILEIO_ACTION_OPEN_EXISTING);
   if (r == FILEIO_SUCCESS) {
      // The sync goes through a descriptor opened here for reading, as the dumper has finished
      // with the file by now. Its result is checked before the configuration is written, so a
      // failure still leaves the take fully reversible.
      r = FileIO_Sync(&fd);
      FileIO_Close(&fd);
   }
   if (r != FILEIO_SUCCESS) {
      Log("SNAPSHOT: SnapshotCreate: Failed to commit state file '%s': %s\n", path,
          FileIO_MsgError(r));
      return SnapshotMakeFileIOError(r);
   }
   return kOk;
}

// Gives the node its state file in one of two ways. Types other than 2 have it dumped from the
// configuration data; type 2 gives the existing suspend file a second name. What was made is
// reported through stateWritten or move, which the caller needs to undo the take if a later step
// fails.
SnapshotError Create(SnapshotConfigInfo *info, SnapshotTreeNode *node, SuspendMove *move,
                     bool *stateWritten)
{
   static const char fn[] = "SnapshotCreate";
   Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 10), "SNAPSHOT: %s: start.\n", fn);
   char *workingDir = SnapshotConfigGetWorkingDir(info);
   char *path = Snapshot_MakeFullPath(workingDir, info->vmPath, node->fileName);
   free(workingDir);
   SnapshotError err = kOk;
   if (path == nullptr) {
      err = SnapshotMakeFileIOError(FILEIO_GENERIC);
   } else if (node->type != 2) {
      SnapshotConfigData *data = nullptr;
      err = SnapshotConfigDataGet(info, &data);
      // Set before the dump rather than after it, because a dump that fails midway may already
      // have created the file. It goes back to false only once the file has been unlinked below.
      if (SnapshotIsSuccess(err)) {
         *stateWritten = true;
         err = SnapshotDumperData(info, path, nullptr, data, true, false, false);
         SnapshotConfigDataFree(data);
      }
      if (SnapshotIsSuccess(err)) {
         err = SyncStateFile(path);
      }
      if (!SnapshotIsSuccess(err)) {
         (void)FileDir_UnlinkPathIfExists(path);
         *stateWritten = false;
      }
   } else if (info->vmStateReadOnly) {
      err = Err(SNAPSHOT_NOCHANGE);
   } else {
      // The old path is copied into the string here because info->vmState is freed further down,
      // while Finish still needs the path after the writes.
      move->oldState = Str(info->vmState);
      move->newState = path;
      char *oldMem = SnapshotMainMemFileName(move->oldState.c_str());
      char *newMem = SnapshotMainMemFileName(path);
      move->oldMem = Str(oldMem);
      move->newMem = Str(newMem);
      free(oldMem);
      free(newMem);
      if (!LinkOrCopy(move->oldState.c_str(), move->newState.c_str())) {
         Log("SNAPSHOT: %s: Failed to rename suspend file '%s' to '%s'.\n", fn,
             move->oldState.c_str(), move->newState.c_str());
         err = Err(SNAPSHOT_NOTFOUND);
      } else {
         move->stateLinked = true;
         // A missing memory file is not an error: memLinked stays false and the take goes on with
         // the state file alone. If the file exists but cannot be given its new name, the state
         // file's new name is removed too, so the pair is never half moved.
         if (!move->oldMem.empty() && File_Exists(move->oldMem.c_str())) {
            if (!LinkOrCopy(move->oldMem.c_str(), move->newMem.c_str())) {
               Log("SNAPSHOT: %s: Failed to rename MainMem file '%s' to '%s'.\n", fn,
                   move->oldMem.c_str(), move->newMem.c_str());
               move->Undo();
               err = Err(SNAPSHOT_NOPERM);
            } else {
               move->memLinked = true;
            }
         }
      }
      // The info is pointed at the new name only after each needed link exists, so the
      // configuration written later names a file that is there.
      if (SnapshotIsSuccess(err)) {
         free(info->vmState);
         info->vmState = strdup(path);
         info->vmStateReadOnly = true;
      }
   }
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s failed: %s (%u)\n", fn, Snapshot_Err2String(err), err.code);
   }
   free(path);
   Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 10), "SNAPSHOT: %s: finish\n", fn);
   return err;
}

/* An extra redo log puts a second child under the first: between names
 * the first ones, which an undo of the take removes as well. */
SnapshotError FinishCreate(SnapshotConfigInfo *info, SnapshotTreeNode *node, uint32_t options,
                           const char **childNames, uint64_t notifyValue,
                           SnapshotProgressFn progress, void *progressData,
                           std::vector<std::string> *between)
{
   static const char fn[] = "SnapshotFinishCreate";
   Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 10), "SNAPSHOT: %s: start\n", fn);
   // Branches the current disks, once or twice, after an optional notification. On success the
   // current state names the newest children while the node keeps the parents. Nothing is written
   // to the configuration or the database here; that is left to the caller.
   uint32_t flags = SnapshotBranchFlags(options);
   SnapshotExtraRedo extra = {nullptr, false, node};
   std::string marks;
   int32_t n = info->currentState != nullptr ? info->currentState->numDisks : 0;
   if (options & SNAPSHOT_TAKE_EXTRA_REDO) {
      flags |= SNAPSHOT_BRANCH_BUMP_EPOCH;
      // One zeroed byte per disk and one spare, so that taking the address of the first is valid
      // even with no disks: 3 disks give 4 bytes. Both passes share this buffer through extra, so
      // marks must not be resized or go out of scope before the second pass ends.
      marks.assign((size_t)n + 1, '\0');
      extra.marks = reinterpret_cast<uint8_t *>(&marks[0]);
   }
   SnapshotBranchProgress record = {progress, progressData, n, 0};
   // The notification precedes the branch, so when it fails no child has been made and the caller
   // has only the state file and the node to undo.
   if (options & SNAPSHOT_TAKE_NOTIFY_OBJLIB) {
      ObjLibError oerr = ObjLib_NotifySnapshot(notifyValue);
      if (OBJLIB_ERROR_CLASS(oerr) != OBJLIB_SUCCESS) {
         Log("SNAPSHOT::%s: ObjLib_NotifySnapshot failed: %s", fn, ObjLib_Err2String(oerr));
         return SnapshotMakeObjLibError(oerr);
      }
   }
   SnapshotError err = SnapshotBranch(info, nullptr, flags, childNames,
                                      progress != nullptr ? &record : nullptr, notifyValue,
                                      extra.marks != nullptr ? &extra : nullptr);
   if (SnapshotIsSuccess(err) && extra.marks != nullptr) {
      // The first children's names are saved before the second pass, which replaces them in the
      // current state. After that pass this list is the only place that still holds them.
      std::vector<std::string> first;
      for (int32_t i = 0; i < n; i++) {
         first.push_back(Str(info->currentState->disks[i].fileName));
      }
      extra.secondPass = true;
      // The second pass gets no child names, since the caller's names went to the first children,
      // and no progress record, so progress is reported for the first pass alone. Masking the
      // flags also drops the epoch bump, which was already asked for in the first pass.
      err = SnapshotBranch(info, nullptr, flags & SNAPSHOT_BRANCH_NO_PREPARE, nullptr, nullptr,
                           notifyValue, &extra);
      if (!SnapshotIsSuccess(err)) {
         for (int32_t i = 0; i < n; i++) {
            SnapshotDiskInfo *disk = &info->currentState->disks[i];
            // Disks in other modes are left alone, and so is an index beyond the node's list,
            // which has no parent name to restore.
            if (disk->mode != 0 || i >= node->numDisks) {
               continue;
            }
            Log("SNAPSHOT: %s: Unlinking previous redo log '%s' and restoring it to '%s' due to "
                "failure to create extra redo log(s).\n",
                fn, Str(disk->fileName), Str(node->disks[i].fileName));
            // A disk that still names its parent got no child. Unlinking that name would destroy
            // the snapshot's own disk, hence the comparison before the delete.
            if (disk->fileName != nullptr &&
                strcmp(disk->fileName, Str(node->disks[i].fileName)) != 0) {
               DiskLib_Unlink(disk->fileName, info->allDataKeys);
            }
            free(disk->fileName);
            disk->fileName = Dup(node->disks[i].fileName);
         }
      } else {
         between->swap(first);
      }
   }
   Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 10), "SNAPSHOT: %s: finish\n", fn);
   return err;
}

/* Puts the current disks back on the node's (the take's parents) and
 * deletes the children the take made, newest first. */
void UndoBranch(SnapshotConfigInfo *info, SnapshotTreeNode *node,
                const std::vector<std::string> &between)
{
   SnapshotTreeNode *cs = info->currentState;
   for (int32_t i = 0; cs != nullptr && i < cs->numDisks && i < node->numDisks; i++) {
      SnapshotDiskInfo *disk = &cs->disks[i];
      const char *parent = node->disks[i].fileName;
      // Equal names mean this disk was not branched, and its file is the parent that must survive.
      // A missing name on either side leaves nothing to compare or restore.
      if (disk->fileName == nullptr || parent == nullptr || strcmp(disk->fileName, parent) == 0) {
         continue;
      }
      Log("SNAPSHOT: %s: Unlinking '%s'.\n", "SnapshotTake", disk->fileName);
      DiskLib_Unlink(disk->fileName, info->allDataKeys);
      const std::string first = (size_t)i < between.size() ? between[(size_t)i] : "";
      // With parent "base", first child "c1" and current "c2", this deletes "c2" above, then "c1"
      // here, and puts "base" back. Without an extra redo log the list is empty and so is first.
      // The comparisons keep the parent from being deleted and the current child from being
      // deleted twice.
      if (!first.empty() && first != parent && first != disk->fileName) {
         Log("SNAPSHOT: %s: Unlinking '%s'.\n", "SnapshotTake", first.c_str());
         DiskLib_Unlink(first.c_str(), info->allDataKeys);
      }
      free(disk->fileName);
      disk->fileName = strdup(parent);
   }
   // The cached disk tree may still hold the children just deleted, so it is discarded once the
   // names are back.
   SnapshotDiskTreeCacheInvalidate();
}

// Resolves the node's file name against the working directory exactly as Create does, so it
// removes the file that the take made. A file that does not exist is not an error, and the result
// of the unlink is ignored.
void RemoveStateFile(SnapshotConfigInfo *info, SnapshotTreeNode *node)
{
   char *workingDir = SnapshotConfigGetWorkingDir(info);
   char *path = Snapshot_MakeFullPath(workingDir, info->vmPath, node->fileName);
   free(workingDir);
   if (path != nullptr) {
      (void)FileDir_UnlinkPathIfExists(path);
   }
   free(path);
}

}  // namespace

extern "C" {

// Runs the whole take in one call. Each stage starts only if err is still a success, so the first
// failure falls through to the single undo section at the end, where node, move, stateWritten,
// branched and configWritten tell how far the take got. A new stage must keep that pattern and
// record what it leaves behind.
SnapshotError Snapshot_Take(const char *cfgPath, KeyLocatorState *klState, KeySafeUserRing *ring,
                            const char *displayName, const char *description,
                            uint32_t clientFlags, uint32_t options, const char **childNames,
                            uint64_t notifyValue, SnapshotProgressFn progress,
                            void *progressData, int32_t *uid, MsgList **messages)
{
   static const char fn[] = "Snapshot_Take";
   (void)messages;
   /* A take renames no folder, and resolves every link of every disk again. */
   struct MemoHold {
      // Tying the hold to a local object releases it on each return path. As the first local
      // declared it is also destroyed last, after the others.
      MemoHold() { SnapshotFolderMemoHold(); }
      ~MemoHold() { SnapshotFolderMemoRelease(); }
   } memo;
   // BeginCreate sets this uid for an uncommitted take, and the success path below leaves it set.
   // Until it is cleared, this process can start no further take.
   if (SnapshotPendingUncommittedUID() != 0) {
      return Err(SNAPSHOT_UNCOMMITTED);
   }
   if (cfgPath == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   SnapshotCleanupUncommitted(cfgPath, klState, ring);
   /* That clean-up may have removed disks it had found. */
   SnapshotFolderMemoForgetDisks();

   SnapshotConfigInfo *info = nullptr;
   SnapshotTreeNode *node = nullptr;
   SuspendMove move;
   bool stateWritten = false;
   bool branched = false;
   std::vector<std::string> between;
   bool uncommitted = (options & SNAPSHOT_TAKE_UNCOMMITTED) != 0;
   int32_t type = 0;
   SnapshotError err = SnapshotConfigInfoGetEx(cfgPath, klState, ring, SnapshotConfigMode(), true,
                                               2, false, &info);
   if (SnapshotIsSuccess(err)) {
      SnapshotRemoveStrays(info);
      info->uncommittedUID = 0;
      // The info has room for a single helper uid, and a second helper snapshot would overwrite
      // it. The check comes before anything is created.
      if ((options & SNAPSHOT_TAKE_HELPER) && info->helperUID != 0) {
         Log("SNAPSHOT: %s: Cannot take multiple helper snapshots\n", fn);
         err = Err(SNAPSHOT_INVAL);
      }
   }
   if (SnapshotIsSuccess(err)) {
      // A non-empty vmState means the VM is suspended, so the take is of type 2 and captures that
      // state, unless the caller asked for no memory. Otherwise it is type 0.
      type = info->vmState != nullptr && info->vmState[0] != '\0' &&
                   !(options & SNAPSHOT_TAKE_NO_MEMORY)
                ? 2
                : 0;
      err = AllowTakeCheckDisks(info, type);
   }
   if (SnapshotIsSuccess(err)) {
      // The disk chains are checked while there is still nothing to undo: no uid has been
      // allocated and no file made.
      err = SnapshotCheckChainsOpen(info);
   }
   if (SnapshotIsSuccess(err)) {
      err = BeginCreate(info, displayName, description, type, clientFlags, uncommitted, &node);
   }
   if (SnapshotIsSuccess(err)) {
      err = Create(info, node, &move, &stateWritten);
   }
   if (SnapshotIsSuccess(err)) {
      err = FinishCreate(info, node, options, childNames, notifyValue, progress, progressData,
                         &between);
      // Stays false when FinishCreate fails, because after a failed second pass it has already put
      // the parents back itself. UndoBranch is meant for failures that come after a complete
      // branch.
      branched = SnapshotIsSuccess(err);
   }
   bool configWritten = false;
   if (SnapshotIsSuccess(err)) {
      if (options & SNAPSHOT_TAKE_HELPER) {
         info->helperUID = node->uid;
      }
      err = SnapshotConfigInfoWriteToDict(info, &info->config, &info->database);
      if (SnapshotIsSuccess(err)) {
         // The write can fail before or after the configuration is stored, and the modified flag
         // tells which. If it was set and is now clear, the configuration is on disk and the
         // database write is what failed. If it is still set, the configuration was not stored and
         // the children can be removed. A configuration with nothing to store counts as written.
         bool configPending = info->config.modified;
         err = SnapshotConfigWrite(info, uncommitted);
         configWritten = !configPending || !info->config.modified;
      }
   }
   if (SnapshotIsSuccess(err)) {
      move.Finish();
      if (uid != nullptr) {
         *uid = node->uid;
      }
      SnapshotConfigInfoFree(info);
      return kOk;
   }

   SnapshotSetPendingUncommittedUID(0);
   Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 10), "SNAPSHOT: %s: failed: %s\n", fn,
             Snapshot_Err2String(err));
   // A null node means the take failed before Create ran, so there is no state file and no child
   // to remove.
   if (node != nullptr) {
      if (configWritten) {
         /* The configuration names the children: they stay the VM's disks
          * and the node is dropped, as a kill at this point would leave it.
          * A suspended VM keeps its state under the snapshot's name. */
         if (type != 2) {
            RemoveStateFile(info, node);
         }
      } else {
         // Disks come first, then the state. A type 2 take removes just the new names it added;
         // other types remove the dumped file, if one was written.
         if (branched) {
            UndoBranch(info, node, between);
         }
         if (type == 2) {
            move.Undo();
         } else if (stateWritten) {
            RemoveStateFile(info, node);
         }
         if (uncommitted) {
            /* Only the database named the uid; it is cleared again. */
            SnapshotTreeNode *parent = node->parent;
            // The current pointer is moved to the parent before the node is removed, or it would
            // be left pointing at a node no longer in the tree. The parent must be read first for
            // the same reason.
            info->current = parent;
            SnapshotTreeRemoveNode(node);
            node = nullptr;
            info->uncommittedUID = 0;
            // A failure here is only logged, so the caller still receives the error that stopped
            // the take.
            SnapshotError cleanup = SnapshotConfigInfoCommit(info);
            if (!SnapshotIsSuccess(cleanup)) {
               Log("SNAPSHOT: Could not clean up snapshot %d: %s\n", info->lastUID,
                   Snapshot_Err2String(cleanup));
            }
         }
      }
   }
   SnapshotConfigInfoFree(info);
   return err;
}

// First half of a take whose state file is written by the VM process. It admits the take, adds the
// node in memory and hands back the full path to write to. Neither the database nor the disks are
// changed yet. Each successful call must be matched by Snapshot_EndTake, which releases what the
// context holds.
SnapshotError Snapshot_BeginTake(const char *cfgPath, KeyLocatorState *klState,
                                 KeySafeUserRing *ring, const char *displayName,
                                 const char *description, int32_t type, uint32_t clientFlags,
                                 uint32_t options, char **stateFilePath,
                                 SnapshotTakeContext **context)
{
   if (SnapshotPendingUncommittedUID() != 0) {
      return Err(SNAPSHOT_UNCOMMITTED);
   }
   if (cfgPath == nullptr || stateFilePath == nullptr || context == nullptr ||
       !SnapshotConfigMode()) {
      return Err(SNAPSHOT_INVAL);
   }
   *stateFilePath = nullptr;
   *context = nullptr;
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoGet(cfgPath, klState, ring, 2, &info);
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   SnapshotTreeNode *node = nullptr;
   err = AllowTakeCheckDisks(info, type);
   if (SnapshotIsSuccess(err)) {
      err = BeginCreate(info, displayName, description, type, clientFlags, false, &node);
   }
   char *path = nullptr;
   if (SnapshotIsSuccess(err)) {
      char *workingDir = SnapshotConfigGetWorkingDir(info);
      path = Snapshot_MakeFullPath(workingDir, info->vmPath, node->fileName);
      free(workingDir);
      if (path == nullptr) {
         err = SnapshotMakeFileIOError(FILEIO_GENERIC);
      }
   }
   // Freeing the info is enough here: the path is null on each failure that reaches this point,
   // and the node existed only in memory.
   if (!SnapshotIsSuccess(err)) {
      SnapshotConfigInfoFree(info);
      return err;
   }
   // From here the info lives on in the context. The path does not: neither the context nor
   // Snapshot_EndTake keeps it, so the string is the caller's to free.
   SnapshotTakeContext *ctx = static_cast<SnapshotTakeContext *>(calloc(1, sizeof *ctx));
   ctx->info = info;
   ctx->node = node;
   ctx->options = options;
   *context = ctx;
   *stateFilePath = path;
   return kOk;
}

// Second half of the take. With success set it branches the disks and commits; without it, it
// abandons the take. The context is freed on both of those outcomes, but not when the branch or
// the commit fails: then the caller still holds it and must call again with success false, or
// retry.
SnapshotError Snapshot_EndTake(SnapshotTakeContext *ctx, bool success, const char **childNames,
                               uint64_t notifyValue, SnapshotProgressFn progress,
                               void *progressData, int32_t *uid, MsgList **messages)
{
   (void)messages;
   if (ctx == nullptr || ctx->info == nullptr || !SnapshotConfigMode()) {
      return Err(SNAPSHOT_INVAL);
   }
   SnapshotConfigInfo *info = ctx->info;
   SnapshotTreeNode *node = ctx->node;
   SnapshotError err = kOk;
   if (success) {
      std::vector<std::string> between;
      // The notification is added whatever options were given at the beginning, so ending a take
      // successfully always notifies before branching.
      err = FinishCreate(info, node, ctx->options | SNAPSHOT_TAKE_NOTIFY_OBJLIB, childNames,
                         notifyValue, progress, progressData, &between);
      if (SnapshotIsSuccess(err)) {
         if (ctx->options & SNAPSHOT_TAKE_HELPER) {
            info->helperUID = node->uid;
         }
         err = SnapshotConfigInfoCommit(info);
         if (!SnapshotIsSuccess(err)) {
            /* The process's configuration is the VM's, so only the
             * database would have named the children: with it unwritten
             * they go, and the context is as it was before this end. */
            UndoBranch(info, node, between);
         }
      }
      if (!SnapshotIsSuccess(err)) {
         /* The context stays the caller's: ending it without success
          * abandons the take. */
         return err;
      }
      if (uid != nullptr) {
         *uid = node->uid;
      }
   } else {
      /* The state file the VM process wrote is the take's own file. */
      RemoveStateFile(info, node);
      // Nothing was committed since the beginning, so removing the file and the node in memory
      // abandons the take completely. As in Snapshot_Take, current must leave the node before the
      // node is removed.
      info->current = node->parent;
      SnapshotTreeRemoveNode(node);
   }
   SnapshotConfigInfoFree(info);
   free(ctx);
   return err;
}

// Lets the caller learn the uid between the two halves of a take. Zero stands for no context or no
// node. The context must not have been ended successfully or abandoned, as either frees it.
int32_t Snapshot_GetTakeUID(const SnapshotTakeContext *ctx)
{
   return ctx != nullptr && ctx->node != nullptr ? ctx->node->uid : 0;
}

}  // extern "C"
