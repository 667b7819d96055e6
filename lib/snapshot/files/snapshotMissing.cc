/*
 * Finding the first file a VM's snapshot data names but that cannot be
 * found, and pointing the database at the file where the user moved it.
 *
 * The search runs in the order a user would fix things: a linked clone's
 * parent configuration, the disks every snapshot and the running state
 * name, the snapshots' state files, then every link of the disk chains.
 * Only a file that is really missing or unreadable comes back as a report;
 * any other failure is the caller's error without one.
 */
#include <stdlib.h>
#include <string.h>

#include "disklib/diskLib.h"
#include "file/file.h"
#include "log/log.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"

using snapshotint::Err;
using snapshotint::kOk;

namespace {

// Keeps one report at a time: the earlier path is freed before the new one is stored, so
// missing->path must be null or heap memory on entry. The path is copied because the snapshot data
// it comes from is freed before the report reaches the caller. A null path is stored as an empty
// string, since a non-null path is what marks a report as filled in.
void Report(SnapshotMissingFile *missing, int32_t type, const char *path)
{
   free(missing->path);
   missing->type = type;
   missing->path = strdup(path != nullptr ? path : "");
}

// The context handed through the tree walk's single void pointer. Both members are borrowed;
// FindMissing keeps it on its stack for the length of the walks.
struct MissingVisit {
   SnapshotConfigInfo *info;
   SnapshotMissingFile *missing;
};

// Relies on the found marks set while the snapshot data was read, so it does no file access of its
// own. The first unmarked disk is reported and ends the check with SNAPSHOT_NOTFOUND. It serves
// both as a tree callback and as a direct call for the running state, hence the void pointer.
SnapshotError CheckNodeDisks(SnapshotTreeNode *node, void *data)
{
   MissingVisit *v = static_cast<MissingVisit *>(data);
   for (int32_t i = 0; i < node->numDisks; i++) {
      const SnapshotDiskInfo *d = &node->disks[i];
      if (!d->found) {
         Report(v->missing, SNAPSHOT_MISSING_DISK, d->fileName);
         return Err(SNAPSHOT_NOTFOUND);
      }
   }
   return kOk;
}

/* SnapshotTreeIntCheckMissing: the state files of snapshots (screenshots
 * only log a missing image). */
SnapshotError CheckNodeStateFile(SnapshotTreeNode *node, void *data)
{
   MissingVisit *v = static_cast<MissingVisit *>(data);
   // The root and nodes without a file name have no state file to look for, so they pass.
   if (node == v->info->root || node->fileName == nullptr || node->fileName[0] == '\0') {
      return kOk;
   }
   if (SnapshotFindFile(v->info, node->fileName, nullptr)) {
      return kOk;
   }
   // The node type decides how serious a missing file is: type 2 is reported and fails the search,
   // while type 3 or above is logged and the node still counts as good.
   if (node->type < 3) {
      Report(v->missing, SNAPSHOT_MISSING_STATE, node->fileName);
      return Err(SNAPSHOT_NOTFOUND);
   }
   Log("SNAPSHOT: %s Cannot find screenshot image '%s'.\n", "SnapshotTreeIntCheckMissing",
       node->fileName);
   return kOk;
}

// Tells a failure that concerns a particular file from any other one. CheckMissing uses it to
// decide whether a report that was filled in may reach the caller.
bool KeepsReport(SnapshotError err)
{
   switch (err.code) {
   case SNAPSHOT_NOTFOUND:
   case SNAPSHOT_NOPERM:
   case SNAPSHOT_DUPLICATEDISK:
      return true;
   case SNAPSHOT_DISKLIB: {
      // Only the low byte of the sub-error is compared with the disk library's codes, so a value
      // such as 0x1205 is judged as 0x05 and the higher bits are ignored.
      uint32_t disk = (uint32_t)(err.subError & 0xff);
      return disk == DISKLIBERR_FILENOTFOUND || disk == DISKLIBERR_FILENOPERMISSION;
   }
   default:
      return false;
   }
}

// Runs the checks from cheap to costly, each one only if those before it succeeded, so the report
// describes the first problem met. Success means that none of the stages failed.
SnapshotError FindMissing(SnapshotConfigInfo *info, uint32_t treeOptions,
                          SnapshotMissingFile *missing)
{
   for (SnapshotStringList *c = info->cloneOf; c != nullptr; c = c->next) {
      if (c->str != nullptr && !File_Exists(c->str)) {
         Report(missing, SNAPSHOT_MISSING_CONFIG, c->str);
         return Err(SNAPSHOT_NOTFOUND);
      }
   }
   MissingVisit visit{info, missing};
   // The running state is held apart from the snapshot tree, so its disks need a call of their own
   // before the walk from the root.
   SnapshotError err = CheckNodeDisks(info->currentState, &visit);
   if (SnapshotIsSuccess(err)) {
      err = SnapshotTreeIntIterate(info->root, CheckNodeDisks, &visit);
   }
   if (SnapshotIsSuccess(err)) {
      err = SnapshotTreeIntIterate(info->root, CheckNodeStateFile, &visit);
   }
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   SnapshotDiskTreeOptions options = {};
   options.persistentOnly = (treeOptions & SNAPSHOT_DISKTREE_PERSISTENT_ONLY) != 0;
   options.skipSentinels = (treeOptions & SNAPSHOT_DISKTREE_SKIP_SENTINELS) != 0;
   options.writableCurrent = (treeOptions & SNAPSHOT_DISKTREE_WRITABLE) != 0;
   options.tolerateErrors = (treeOptions & SNAPSHOT_DISKTREE_TOLERATE) != 0;
   // The chain builder gets the same report, so a broken link deeper in a disk chain can be named
   // just like a disk listed directly in a node.
   options.missingFile = missing;
   SnapshotDiskTreeNode *tree = nullptr;
   err = SnapshotDiskTreeGetEx(info, &options, &tree);
   if (SnapshotIsSuccess(err)) {
      // The tree is built only to learn whether it can be built; nothing reads it, so it is
      // released at once.
      SnapshotDiskTreeFree(tree, false);
   }
   return err;
}

// The common part of the two public searches. On return found->path is non-null only when a file
// is being reported, and the caller then owns that string. Whatever found held before is
// overwritten without being freed, so it must not own a path on entry.
SnapshotError CheckMissing(const char *cfgPath, KeyLocatorState *klState, KeySafeUserRing *ring,
                           uint32_t treeOptions, SnapshotMissingFile *found)
{
   static const char fn[] = "Snapshot_FindMissingFile";
   if (cfgPath == nullptr || found == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   // Cleared before anything can fail, so a failure to read the snapshot data leaves an empty
   // report behind.
   found->type = 0;
   found->path = nullptr;
   SnapshotConfigInfo *info = nullptr;
   /* Find-only: a disk that is not there is marked, not an error. */
   SnapshotError err = SnapshotConfigInfoGetEx(cfgPath, klState, ring, SnapshotConfigMode(), true,
                                               1, false, &info);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: Failed to read the snapshot data of '%s': %s\n", fn, cfgPath,
          Snapshot_Err2String(err));
      return err;
   }
   // The search fills a local report, so the caller's one stays empty until the error has been
   // judged.
   SnapshotMissingFile report = {};
   err = FindMissing(info, treeOptions, &report);
   SnapshotConfigInfoFree(info);
   // All three conditions matter: a stage may record a path and then fail for an unrelated reason,
   // or fail with a matching code without naming a file. In both cases the caller gets the bare
   // error.
   if (!SnapshotIsSuccess(err) && KeepsReport(err) && report.path != nullptr) {
      Log("SNAPSHOT: %s: '%s' (kind %d) is missing: %s\n", fn, report.path, report.type,
          Snapshot_Err2String(err));
      *found = report;
      return err;
   }
   // Drops a path that was recorded but does not belong to the final result; freeing null is
   // harmless when nothing was recorded.
   free(report.path);
   return err;
}

}  // namespace

extern "C" {

// Frees the structure as well as its path, so it fits the heap report from
// Snapshot_FindMissingFile. A report filled by Snapshot_CheckMissingFiles lives in the caller's
// own storage, and there only the path is to be freed.
void Snapshot_FreeMissingFile(SnapshotMissingFile *missing)
{
   if (missing != nullptr) {
      free(missing->path);
      free(missing);
   }
}

// Searches with a fixed set of tree options, of which the caller chooses only the writable one,
// and fills a structure the caller provides.
SnapshotError Snapshot_CheckMissingFiles(const char *cfgPath, KeyLocatorState *klState,
                                         KeySafeUserRing *ring, bool writable,
                                         SnapshotMissingFile *found)
{
   return CheckMissing(cfgPath, klState, ring,
                       SNAPSHOT_DISKTREE_PERSISTENT_ONLY | SNAPSHOT_DISKTREE_SKIP_SENTINELS |
                          (writable ? SNAPSHOT_DISKTREE_WRITABLE : 0u),
                       found);
}

SnapshotError Snapshot_FindMissingFile(const char *cfgPath, KeyLocatorState *klState,
                                       KeySafeUserRing *ring, uint32_t treeOptions,
                                       SnapshotMissingFile **missing)
{
   if (cfgPath == nullptr || missing == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   *missing = nullptr;
   SnapshotMissingFile found = {};
   SnapshotError err = CheckMissing(cfgPath, klState, ring, treeOptions, &found);
   // The path tells whether there is a report, not the error code: a failure without a named file
   // leaves *missing null. The structure copy hands the string over to the heap report, so it must
   // not be freed here.
   if (found.path != nullptr) {
      *missing = (SnapshotMissingFile *)calloc(1, sizeof **missing);
      **missing = found;
   }
   return err;
}

// Changes the names in memory first and writes them back with one commit at the end, so a failure
// before that leaves the stored data as it was. Names are compared exactly, so missing->path must
// be spelled as in the snapshot data, which is how the search reports it.
SnapshotError Snapshot_ReplaceMissingFile(const char *cfgPath, KeyLocatorState *klState,
                                          KeySafeUserRing *ring,
                                          const SnapshotMissingFile *missing,
                                          const char *newPath)
{
   static const char fn[] = "Snapshot_ReplaceMissingFile";
   if (SnapshotPendingUncommittedUID() != 0) {
      return Err(SNAPSHOT_UNCOMMITTED);
   }
   if (cfgPath == nullptr || missing == nullptr || missing->path == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   // The new name goes into the data as given, so it must be a full path to a file that exists
   // now.
   if (newPath == nullptr || !File_IsFullPath(newPath) || !File_IsFile(newPath)) {
      return Err(SNAPSHOT_NOTPATH);
   }
   SnapshotConfigInfo *info = nullptr;
   /* Not expanded: the file being replaced is the one that cannot be found. */
   SnapshotError err =
      SnapshotConfigInfoRead(cfgPath, klState, ring, SnapshotConfigMode(), 2, &info);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s failed: %s (%u)\n", fn, Snapshot_Err2String(err), err.code);
      return err;
   }
   int32_t replaced = 0;
   if (missing->type == SNAPSHOT_MISSING_CONFIG) {
      for (SnapshotStringList *c = info->cloneOf; c != nullptr; c = c->next) {
         if (c->str != nullptr && strcmp(c->str, missing->path) == 0) {
            free(c->str);
            c->str = strdup(newPath);
            replaced++;
         }
      }
   } else {
      // The tree walk takes a plain function and a void pointer, so the old name, the new name and
      // the counter travel in this local structure. For a state file the walk still compares disk
      // names only; such a file is recovered through the search path set further down.
      struct Rename {
         const char *from;
         const char *to;
         int32_t *count;
         static SnapshotError Node(SnapshotTreeNode *node, void *data)
         {
            Rename *r = static_cast<Rename *>(data);
            for (int32_t i = 0; i < node->numDisks; i++) {
               SnapshotDiskInfo *d = &node->disks[i];
               if (d->fileName != nullptr && strcmp(d->fileName, r->from) == 0) {
                  free(d->fileName);
                  d->fileName = strdup(r->to);
                  (*r->count)++;
               }
            }
            return kOk;
         }
      } rename{missing->path, newPath, &replaced};
      SnapshotTreeIntIterate(info->root, Rename::Node, &rename);
      // The running state is renamed separately, mirroring the search, or it would go on naming
      // the old disk.
      Rename::Node(info->currentState, &rename);
   }
   Log("SNAPSHOT: %s: '%s' replaced by '%s' in %d place(s).\n", fn, missing->path, newPath,
       replaced);
   /* A state file is found by search: its new directory goes first. */
   char *dir = File_DirectoryOf(newPath);
   // The old search path is an input to the new one, so it can be freed only after this call.
   char *path = File_PrependToPath(info->fileSearchPath, dir);
   free(dir);
   free(info->fileSearchPath);
   info->fileSearchPath = path;
   // Commits even when no name was replaced, because the changed search path alone can make a
   // state file findable.
   err = SnapshotConfigInfoCommit(info);
   SnapshotConfigInfoFree(info);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s failed: %s (%u)\n", fn, Snapshot_Err2String(err), err.code);
   }
   return err;
}

SnapshotError Snapshot_SupplyMissingFile(const char *cfgPath, KeyLocatorState *klState,
                                         KeySafeUserRing *ring,
                                         const SnapshotMissingFile *missing,
                                         const char *newPath)
{
   return Snapshot_ReplaceMissingFile(cfgPath, klState, ring, missing, newPath);
}

// Returns constant strings that the caller must not free; an unlisted type gives "unknown" rather
// than null.
const char *Snapshot_MissingTypeName(int32_t type)
{
   switch (type) {
   case SNAPSHOT_MISSING_DISK:
      return "disk";
   case SNAPSHOT_MISSING_STATE:
      return "snapshot";
   case SNAPSHOT_MISSING_CONFIG:
      return "config";
   default:
      return "unknown";
   }
}

}  // extern "C"
