/*
 * Deleting snapshots: the node leaves the database, then its state, memory
 * and manifest files go, then the disk deltas nothing needs any more.  Each
 * node's database write comes before any of its files is removed, so a kill
 * leaves at worst an unreferenced file, never a node naming a missing one.
 * Deltas go leaf first, so no file on disk ever names a missing parent.
 *
 * Nothing outside the VM's directory or its working directory is ever
 * removed (symbolic links resolved): a database can name any path, and a
 * delete must not reach files the VM does not own.
 */
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "disklib/maint/diskLibChainModify.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "file/fileDir.h"
#include "file/file.h"
#include "log/log.h"
#include "core/panic.h"
#include "snapshot/snapshot.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"

using snapshotint::kOk;
using snapshotint::Err;
using snapshotint::RealDirectory;
using snapshotint::RealPath;
using snapshotint::Str;

namespace {

// Tells whether dir is root itself or lies somewhere below it. Both must already be resolved
// paths, since this is a plain text comparison. An empty string on either side means no, so a path
// that could not be resolved grants nothing.
bool Under(const std::string &dir, const std::string &root)
{
   if (dir.empty() || root.empty()) {
      return false;
   }
   if (dir == root) {
      return true;
   }
   // The added slash makes the match end at a path component: with root "/vm/a" the prefix is
   // "/vm/a/", so "/vm/a/x" matches and "/vm/ab" does not. Root "/" already ends in one, and "//"
   // would match no resolved path.
   std::string prefix = root == "/" ? root : root + "/";
   return dir.compare(0, prefix.size(), prefix) == 0;
}

// State shared by the DeleteNode calls of one SnapshotDeleteWork run. tree starts null, is loaded
// by the first node whose disks are wanted and is then reused, because owners cleared and disks
// detached for one node decide what the next may remove.
struct DeleteData {
   SnapshotConfigInfo *info;
   SnapshotDiskTreeNode *tree;
   bool deleteDisks;
   bool poweredOn;
};

/* The directory rule of redoNotWithParent: the delta must lie directly in
 * the VM's or the working directory. */
bool DirectoryRuleAllows(SnapshotConfigInfo *info, const char *fileName)
{
   // Without redoNotWithParent the location does not matter here. DeleteNode still applies the
   // containment check before it unlinks the disk.
   if (!info->redoNotWithParent) {
      return true;
   }
   // Equality, not Under: with vmPath "/vm", a delta in "/vm" passes and one in "/vm/sub" is
   // refused, although SnapshotPathIsContained would accept both.
   std::string dir = RealDirectory(fileName);
   if (dir == RealPath(info->vmPath)) {
      return true;
   }
   if (info->workingDir != nullptr && info->workingDir[0] != '\0') {
      char *workingDir = SnapshotConfigGetWorkingDir(info);
      bool same = dir == RealPath(workingDir);
      free(workingDir);
      return same;
   }
   return false;
}

void KeepLogged(const char *fn, const char *fileName)
{
   Log("SNAPSHOT: %s: Not deleting disk '%s' because it's outside vmPath or workingDir.\n", fn,
       fileName);
}

/* Deletes a file the database named, inside the VM's directories only. */
bool UnlinkContainedFile(SnapshotConfigInfo *info, const char *fn, const char *path)
{
   // A path outside counts as success, so that callers do not log a failure for a file that was
   // skipped on purpose. False therefore means that a removal was tried and failed.
   if (!SnapshotPathIsContained(info, path)) {
      Log("SNAPSHOT: %s: Not deleting file '%s' because it's outside vmPath or workingDir.\n", fn,
          path);
      return true;
   }
   return FileDir_UnlinkPathIfExists(path) == FILEIO_SUCCESS;
}

/* A delta whose parent hint no longer names its parent (the tree found the
 * parent by name and content id along the search path) gets the parent's
 * real path written back, before a delete can make the stale name point
 * nowhere or at another file. */
SnapshotError RepairHint(SnapshotDiskTreeNode *node, void *data)
{
   static const char fn[] = "SnapshotRepairHint";
   SnapshotConfigInfo *info = static_cast<SnapshotConfigInfo *>(data);
   SnapshotDiskTreeNode *parent = node->parent;
   // Nothing to repair without two named files, and a delta outside the VM's directories may
   // belong to another VM, so its header is left alone. The tree's top node has no parent and
   // drops out here too.
   if (node->fileName == nullptr || parent == nullptr || parent->fileName == nullptr ||
       !node->exists || !SnapshotPathIsContained(info, node->fileName)) {
      return kOk;
   }
   SnapshotError err = kOk;
   char *hint = nullptr;
   if (node->parentHintKnown) {
      /* The tree was read from the links under the database lock (or is
       * the cached one, which every change made here invalidates). */
      hint = node->parentHint != nullptr ? strdup(node->parentHint) : nullptr;
   } else {
      // No hint came with the tree, so it is read from the disk itself. Of the results just hint
      // is used; fcdSnapId is freed at once and hint at the end of the function.
      SnapshotDiskTreeOptions options = {};
      options.tolerateErrors = true;
      bool deletable = false;
      bool isNative = false;
      char *fcdSnapId = nullptr;
      uint32_t parentCID = 0;
      uint64_t figure1 = 0;
      uint64_t figure2 = 0;
      uint32_t createType = 0;
      uint32_t objectType = 0;
      err = SnapshotDiskGetMetaData(info, &options, node->fileName, false, false, &deletable,
                                    &isNative, &fcdSnapId, &hint, &parentCID, &figure1,
                                    &figure2, &createType, &objectType);
      free(fcdSnapId);
   }
   if (SnapshotIsSuccess(err) && hint != nullptr && hint[0] != '\0') {
      std::string resolved = hint;
      // A relative hint is taken from the child's directory, not the process's: child "/vm/d2"
      // with hint "d1" gives "/vm/d1". A child name without a slash gives "./d1".
      if (!File_IsFullPath(hint)) {
         std::string child = node->fileName;
         size_t slash = child.rfind('/');
         resolved = (slash == std::string::npos ? std::string(".") : child.substr(0, slash)) +
                    "/" + hint;
      }
      // Files are compared rather than names, so a hint that reaches the right parent by another
      // spelling or through a link is left as it is.
      if (!File_Exists(resolved.c_str()) || !File_IsSameFile(resolved.c_str(), parent->fileName)) {
         Log("SNAPSHOT: %s: repairing the parent hint '%s' of '%s' to '%s'.\n", fn, hint,
             node->fileName, parent->fileName);
         DiskLibError derr =
            DiskLib_ReparentChild(node->fileName, parent->fileName, info->allDataKeys, false);
         if (DISKLIB_ERROR_CODE(derr) != DISKLIBERR_SUCCESS) {
            Log("SNAPSHOT: %s: Failed to repair '%s': %s (%u)\n", fn, node->fileName,
                DiskLib_Err2String(derr), derr);
            // After a failed rewrite the remembered hint is no longer relied on; a later pass over
            // this node reads it from the disk again. On success the remembered copy is replaced
            // to match the file.
            node->parentHintKnown = false;
         } else if (node->parentHintKnown) {
            free(node->parentHint);
            node->parentHint = strdup(parent->fileName);
         }
      }
   }
   free(hint);
   // Success even when the repair failed: one bad hint is logged and neither stops the walk over
   // the other disks nor fails the delete.
   return kOk;
}

// Works in three stages: find the files and take the memory lock, remove the node and write the
// database, then unlink. An error in the first two returns before any file is removed. In the
// last, failures leave err untouched, so the node still counts as deleted.
SnapshotError DeleteNode(SnapshotTreeNode *node, void *data)
{
   static const char fn[] = "SnapshotDeleteNode";
   DeleteData *d = static_cast<DeleteData *>(data);
   SnapshotConfigInfo *info = d->info;
   // Built now because node must not be used once it has left the tree. Without a recorded name it
   // comes from the configuration's base name and the uid: "/vm/a.cfg" and uid 7 give
   // "a.cfg-vss_manifests7.zip".
   std::string manifest = node->backupManifest != nullptr
                             ? node->backupManifest
                             : std::string(Str(strrchr(Str(info->cfgPath), '/') != nullptr
                                                  ? strrchr(info->cfgPath, '/') + 1
                                                  : info->cfgPath)) +
                                  "-vss_manifests" + std::to_string(node->uid) + ".zip";
   int32_t uid = node->uid;
   Log("SNAPSHOT: %s: Starting to delete snapshot node: %d, displayName: %s.\n", fn, uid,
       Str(node->displayName));
   if (node->clones != nullptr) {
      Log("SNAPSHOT: %s: Deleting a snapshot with these depending clones:\n", fn);
      for (SnapshotStringList *l = node->clones; l != nullptr; l = l->next) {
         Log("SNAPSHOT: %s: '%s'\n", fn, Str(l->str));
      }
   }
   char *statePath = nullptr;
   char *memPath = nullptr;
   FileLockToken *memLock = nullptr;
   bool clearReadOnly = false;
   SnapshotStringList *disks = nullptr;
   SnapshotError err = kOk;
   // A snapshot without a state file, or whose file cannot be found, is still deleted; both paths
   // then stay null and their unlinks are skipped.
   if (node->fileName != nullptr && SnapshotFindFile(info, node->fileName, &statePath)) {
      // The VM is off and will resume from this very file, so the file must outlive the snapshot.
      // Clearing statePath keeps it, and its memory file, out of the unlinks below; the read-only
      // mark is dropped because no snapshot needs the file any more.
      if (!d->poweredOn && info->vmState != nullptr && info->vmState[0] != '\0' &&
          File_IsSameFile(info->vmState, statePath)) {
         clearReadOnly = true;
         free(statePath);
         statePath = nullptr;
      } else {
         memPath = SnapshotMainMemFileName(statePath);
         if (memPath != nullptr && File_Exists(memPath)) {
            // Taken before anything changes, so a memory file in use elsewhere fails the delete
            // with the node still in place. The lock is held until after the unlink.
            err = SnapshotLockFile(memPath, false, &memLock);
            if (!SnapshotIsSuccess(err)) {
               Log("SNAPSHOT: %s failed: %s (%u)\n", fn, Snapshot_Err2String(err), err.code);
            }
         }
      }
   }
   if (SnapshotIsSuccess(err) && d->deleteDisks) {
      // Must run while the node is still in the tree, since it reads the node's disk records and
      // clone list. It picks the disks and detaches them in memory; the unlinking waits for the
      // database write.
      err = SnapshotGenerateDeleteDisks(info, node, &d->tree, &disks);
   }
   if (SnapshotIsSuccess(err)) {
      // The current position moves up to the parent first, otherwise the database would be written
      // with current pointing at a removed node.
      if (info->current == node) {
         info->current = node->parent;
      }
      if (clearReadOnly) {
         info->vmStateReadOnly = false;
      }
      SnapshotDiskTreeCacheInvalidate();
      SnapshotTreeRemoveNode(node);
      node = nullptr;
      /* The database (with the node gone) is written before the
       * configuration's readOnly flag is cleared, so no kill leaves a
       * snapshot whose state file a power-off may discard. */
      bool configPending = clearReadOnly;
      err = SnapshotConfigInfoWriteToDict(info, &info->config, &info->database);
      if (SnapshotIsSuccess(err) && configPending) {
         // Lowering the modified flag holds the configuration back, so the first write carries the
         // database alone. The saved value is put back even if that write fails, and the second
         // write then takes the configuration.
         bool savedModified = info->config.modified;
         info->config.modified = false;
         err = SnapshotConfigWrite(info, false);
         info->config.modified = savedModified;
      }
      if (SnapshotIsSuccess(err)) {
         err = SnapshotConfigWrite(info, false);
      }
   }
   if (SnapshotIsSuccess(err)) {
      if (statePath != nullptr && !UnlinkContainedFile(info, fn, statePath)) {
         Log("SNAPSHOT: %s: Failed to delete file '%s'\n", fn, statePath);
      }
      if (memPath != nullptr) {
         if (!SnapshotPathIsContained(info, memPath)) {
            Log("SNAPSHOT: %s: Not deleting file '%s' because it's outside vmPath or "
                "workingDir.\n",
                fn, memPath);
         } else if (!Snapshot_UnlinkMainMemFile(memPath)) {
            Log("SNAPSHOT: %s: Failed to delete mainMem file '%s'\n", fn, memPath);
         }
      }
      /* The list is newest first: leaves before their parents. */
      for (SnapshotStringList *l = disks; l != nullptr; l = l->next) {
         // Checked again for each disk because DirectoryRuleAllows passes any location when
         // redoNotWithParent is off.
         if (!SnapshotPathIsContained(info, l->str)) {
            KeepLogged(fn, l->str);
            continue;
         }
         Log("SNAPSHOT: %s: Deleting '%s'.\n", fn, l->str);
         (void)DiskLib_Unlink(l->str, info->allDataKeys);
      }
      char *manifestPath = nullptr;
      // Many snapshots may have no manifest, so one that is not found is no error, and neither is
      // a failed unlink.
      if (SnapshotFindFile(info, manifest.c_str(), &manifestPath)) {
         UnlinkContainedFile(info, fn, manifestPath);
      }
      free(manifestPath);
   }
   Log("SNAPSHOT: %s: Complete deleting snapshot node: %d.\n", fn, uid);
   SnapshotUnlockFile(memLock);
   free(statePath);
   free(memPath);
   SnapshotStrListFree(disks);
   return err;
}

// Lists the uids of all descendants, without the node itself. Uids rather than pointers are stored
// because deleting one node changes the tree; the caller looks each one up again.
void Collect(SnapshotTreeNode *node, std::vector<int32_t> *uids)
{
   std::vector<SnapshotTreeNode *> stack;
   for (SnapshotTreeNode *c = node->child; c != nullptr; c = c->sibling) {
      stack.push_back(c);
   }
   /* Pre-order, children in their order. */
   std::vector<SnapshotTreeNode *> work(stack.rbegin(), stack.rend());
   while (!work.empty()) {
      SnapshotTreeNode *n = work.back();
      work.pop_back();
      uids->push_back(n->uid);
      std::vector<SnapshotTreeNode *> kids;
      for (SnapshotTreeNode *c = n->child; c != nullptr; c = c->sibling) {
         kids.push_back(c);
      }
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
         work.push_back(*it);
      }
   }
}

uint64_t NowNs()
{
   // The monotonic clock is unaffected by changes to the wall clock, so the difference of two
   // readings is a true duration.
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

uint64_t gLatencyTotal = 0;
uint64_t gLatencyCount = 0;

}  // namespace

extern "C" {

// Judges the directory that holds the path, with links resolved, against the VM's directory and
// then the working directory, subdirectories included. A directory that does not resolve counts as
// outside, so the file is kept.
bool SnapshotPathIsContained(SnapshotConfigInfo *info, const char *path)
{
   std::string dir = RealDirectory(path);
   if (dir.empty()) {
      return false;
   }
   if (Under(dir, RealPath(info->vmPath))) {
      return true;
   }
   char *workingDir = SnapshotConfigGetWorkingDir(info);
   bool inside = Under(dir, RealPath(workingDir));
   free(workingDir);
   return inside;
}

// False means that a removal was tried and failed. A null or empty path, a missing file and a file
// outside the VM's directories all give true, since there is nothing for the caller to do about
// them.
bool SnapshotUnlinkContained(SnapshotConfigInfo *info, const char *fn, const char *path,
                             bool memory)
{
   if (path == nullptr || path[0] == '\0' || !File_Exists(path)) {
      return true;
   }
   if (!SnapshotPathIsContained(info, path)) {
      Log("SNAPSHOT: %s: Not deleting file '%s' because it's outside vmPath or workingDir.\n", fn,
          path);
      return true;
   }
   return memory ? Snapshot_UnlinkMainMemFile(path)
                 : FileDir_UnlinkPathIfExists(path) == FILEIO_SUCCESS;
}

namespace {

/* A linked clone runs on deltas over this snapshot's disks, and the clone
 * list goes with the snapshot's node: once the node is gone nothing else
 * tells this VM that another one depends on those disks. Each disk is
 * marked in its own database as not to be deleted, which keeps it from this
 * delete, from a later consolidation merging its child into it, and from a
 * delete of the VM. */
SnapshotError KeepForClones(SnapshotConfigInfo *info, SnapshotTreeNode *node)
{
   static const char fn[] = "SnapshotKeepDisksForClones";
   for (int32_t k = 0; k < node->numDisks; k++) {
      SnapshotDiskTreeNode *x = node->disks[k].treeNode;
      // Disks already marked are skipped, so a second delete attempt after a failure does not open
      // them again.
      if (x == nullptr || x->fileName == nullptr || !x->isDeletable) {
         continue;
      }
      DiskHandle h = nullptr;
      DiskLibError derr =
         DiskLib_Open(x->fileName, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_LOCK, info->allDataKeys, &h);
      if (DISKLIB_SUCCEEDED(derr)) {
         // The handle is closed whether or not the set worked, and a close error counts as well,
         // because the mark may then not have reached the disk. The first error is the one
         // reported.
         derr = DiskLib_DBSet(h, "deletable", "false");
         DiskLibError cerr = DiskLib_Close(h);
         if (DISKLIB_SUCCEEDED(derr)) {
            derr = cerr;
         }
      }
      if (DISKLIB_FAILED(derr)) {
         Log("SNAPSHOT: %s: Failed to keep disk '%s' for its clones: %s (%d)\n", fn, x->fileName,
             DiskLib_Err2String(derr), (int)derr);
         // Failing here stops the delete before the node, and with it the clone list, is gone.
         // Disks marked earlier in the loop keep their mark.
         return SnapshotMakeError(SNAPSHOT_DISKLIB, derr);
      }
      Log("SNAPSHOT: %s: Keeping disk '%s' for the clones of snapshot %d.\n", fn, x->fileName,
          node->uid);
      // Set after the disk itself is marked. SnapshotGenerateDeleteDisks tests this flag both for
      // the snapshot's own disks and on its way up through the ancestors.
      x->isDeletable = false;
   }
   return kOk;
}

}  // namespace

// Adds to list the disks that nothing needs once node is gone, and detaches them from the tree.
// With a slot the tree is taken from it, or loaded into it, and stays with the caller; without one
// it is loaded and freed here.
SnapshotError SnapshotGenerateDeleteDisks(SnapshotConfigInfo *info, SnapshotTreeNode *node,
                                          SnapshotDiskTreeNode **slot, SnapshotStringList **list)
{
   static const char fn[] = "SnapshotGenerateDeleteDisks";
   SnapshotDiskTreeNode *tree = slot != nullptr ? *slot : nullptr;
   if (tree == nullptr) {
      SnapshotError err = SnapshotDiskTreeGet(info, &tree);
      if (!SnapshotIsSuccess(err)) {
         Log("SNAPSHOT: %s Failed to fetch disk tree: %s (%u)\n", fn, Snapshot_Err2String(err),
             err.code);
         return err;
      }
      (void)SnapshotDiskTreeIterate(tree, RepairHint, info);
   }
   if (node->clones != nullptr) {
      SnapshotError err = KeepForClones(info, node);
      if (!SnapshotIsSuccess(err)) {
         if (slot != nullptr) {
            *slot = tree;
         } else {
            SnapshotDiskTreeFree(tree, false);
         }
         return err;
      }
   }
   for (int32_t k = 0; k < node->numDisks; k++) {
      SnapshotDiskInfo *r = &node->disks[k];
      SnapshotDiskTreeNode *x = r->treeNode;
      if (x == nullptr) {
         continue;
      }
      // A tree disk and its snapshot record must point at each other. A mismatch means the
      // bookkeeping is broken, and going on could delete another snapshot's disk, so the process
      // stops.
      if (x->owner != node) {
         Panic_Fatal("VERIFY %s:%d\n", "lib/snapshot/snapshot", __LINE__);
      }
      // The owner is cleared even if the disk stays for now. That is what lets the delete of a
      // later descendant collect it on the way up.
      x->owner = nullptr;
      x->diskInfo = nullptr;
      r->treeNode = nullptr;
      // A disk with children is still needed by them, and one whose parent has no file is a base
      // disk, not a delta; both stay.
      if (!x->isDeletable || ((r->nativeKind == 1 || r->nativeKind == 2) && r->nativeSameObject) ||
          x->firstChild != nullptr || x->parent == nullptr || x->parent->fileName == nullptr) {
         continue;
      }
      if (!DirectoryRuleAllows(info, x->fileName)) {
         KeepLogged(fn, Str(x->fileName));
         continue;
      }
      // Saved before the detach, which cuts x off from its parent and may leave that parent
      // without children, ready for the loop below.
      SnapshotDiskTreeNode *p = x->parent;
      SnapshotStrListPrepend(list, x->fileName);
      SnapshotDiskTreeDetach(x);
      // Climbs while the ancestor is an unowned, childless, deletable delta. For base - d1 - d2
      // with d1's snapshot already deleted, removing d2's lists d2, then d1, and stops at base,
      // whose parent has no file.
      while (p != nullptr && p->isDeletable && p->fileName != nullptr && p->owner == nullptr &&
             p->firstChild == nullptr && p->parent != nullptr && p->parent->fileName != nullptr) {
         if (!DirectoryRuleAllows(info, p->fileName)) {
            KeepLogged(fn, p->fileName);
            // Ancestors above a kept delta must stay too, so the climb ends instead of skipping
            // one.
            break;
         }
         SnapshotDiskTreeNode *up = p->parent;
         SnapshotStrListAppend(list, p->fileName);
         // The parent is read just before, for the same reason as with x. Appending keeps children
         // ahead of parents in the list.
         SnapshotDiskTreeDetach(p);
         p = up;
      }
   }
   if (slot != nullptr) {
      *slot = tree;
   } else {
      SnapshotDiskTreeFree(tree, false);
   }
   return kOk;
}

SnapshotError SnapshotDeleteWork(SnapshotConfigInfo *info, const int32_t *uids, uint32_t count,
                                 bool deleteDisks, bool deleteChildren, bool poweredOn)
{
   static const char fn[] = "SnapshotDeleteWork";
   if (info->templateVM) {
      return Err(SNAPSHOT_TEMPLATE);
   }
   if (count == 0) {
      info->needConsolidate = true;
      return kOk;
   }
   // All uids are checked before the first delete, so a zero or unknown one anywhere in the array
   // leaves the VM unchanged.
   for (uint32_t i = 0; i < count; i++) {
      Log("SNAPSHOT: %s '%s': %d\n", fn, Str(info->cfgPath), uids[i]);
      if (uids[i] == 0) {
         return Err(SNAPSHOT_INVAL);
      }
      if (SnapshotTreeFindUID(info->root, uids[i]) == nullptr) {
         return Err(SNAPSHOT_UNKNOWNUID);
      }
   }
   DeleteData data = {info, nullptr, deleteDisks, poweredOn};
   SnapshotError err = kOk;
   for (uint32_t i = 0; i < count && SnapshotIsSuccess(err); i++) {
      // Looked up again because an earlier round may have removed it, as a descendant or as a
      // duplicate: for uids 5, 5 the second round finds nothing and is skipped without error.
      SnapshotTreeNode *node = SnapshotTreeFindUID(info->root, uids[i]);
      if (node != nullptr && node->type < 3) {
         std::vector<int32_t> order;
         if (deleteChildren) {
            Collect(node, &order);
         }
         // For S with child A and grandchild A1 the order is A, A1, S. A's delta is still in use
         // by A1's and just loses its owner; deleting A1 then takes both, and S's own delta
         // follows as a leaf.
         order.push_back(uids[i]);
         /* Each node before its children: the descendants first in
          * pre-order, then the node itself (its place is kept by its
          * children only while it stays). */
         for (int32_t uid : order) {
            SnapshotTreeNode *n = SnapshotTreeFindUID(info->root, uid);
            if (n == nullptr) {
               continue;
            }
            err = DeleteNode(n, &data);
            if (!SnapshotIsSuccess(err)) {
               break;
            }
         }
      } else if (node != nullptr) {
         char *image = nullptr;
         if (SnapshotFindFile(info, node->fileName, &image)) {
            SnapshotTreeRemoveNode(node);
            if (!UnlinkContainedFile(info, "SnapshotDeleteScreenshot", image)) {
               Log("SNAPSHOT: %s Failed to delete file '%s'\n", "SnapshotDeleteScreenshot", image);
            }
         }
         free(image);
      }
      if (uids[i] == info->helperUID) {
         info->helperUID = 0;
      }
   }
   if (SnapshotIsSuccess(err)) {
      info->needConsolidate = true;
   }
   // The tree served all the nodes of this run and is released once, on failure as well.
   if (data.tree != nullptr) {
      SnapshotDiskTreeFree(data.tree, true);
   }
   return err;
}

SnapshotError Snapshot_Delete(const char *cfgPath, KeyLocatorState *klState, KeySafeUserRing *ring,
                              const int32_t *uids, uint32_t count, bool deleteChildren,
                              bool poweredOn)
{
   static const char fn[] = "Snapshot_Delete";
   uint64_t start = NowNs();
   Log("SNAPSHOT: %s: Deleting %d snapshot(s) with deleteChildren flag: %d, poweredOn: %d\n", fn,
       (int)count, deleteChildren, poweredOn);
   // An uncommitted snapshot still pending in this process blocks deletes, and does so before the
   // arguments are looked at.
   if (SnapshotPendingUncommittedUID() != 0) {
      return Err(SNAPSHOT_UNCOMMITTED);
   }
   // An empty list is an error here, though SnapshotDeleteWork accepts count 0 as a request to set
   // needConsolidate.
   if (cfgPath == nullptr || uids == nullptr || count == 0) {
      return Err(SNAPSHOT_INVAL);
   }
   Log("SNAPSHOT: %s: Getting config info.\n", fn);
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoGetEx(cfgPath, klState, ring, SnapshotConfigMode(), false,
                                               2, false, &info);
   if (SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: Starting Delete work.\n", fn);
      err = SnapshotDeleteWork(info, uids, count, true, deleteChildren, poweredOn);
   }
   if (SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: Starting to save config info.\n", fn);
      // DeleteNode has already written the database for its nodes. This commit saves what changed
      // after those writes, such as needConsolidate and helperUID.
      err = SnapshotConfigInfoCommit(info);
   }
   SnapshotConfigInfoFree(info);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s failed: %s (%u)\n", fn, Snapshot_Err2String(err), err.code);
      return err;
   }
   // Both readings are cut to microseconds before subtracting: 1999 ns to 3000 ns gives 3 - 1 = 2.
   // Failed deletes return earlier and do not enter the totals.
   uint64_t latency = NowNs() / 1000 - start / 1000;
   gLatencyTotal += latency;
   gLatencyCount++;
   Log("SNAPSHOT: %s: Completed Delete operation with latencyUS %lu.\n", fn,
       (unsigned long)latency);
   return kOk;
}

void SnapshotCleanupUncommitted(const char *cfgPath, KeyLocatorState *klState,
                                KeySafeUserRing *ring)
{
   static const char fn[] = "SnapshotCleanupUncommitted";
   /* Without a mirror there is nothing to clean up, and opening one would
    * create it. */
   char *full = File_FullPath(cfgPath);
   char *dir = nullptr;
   char *base = nullptr;
   File_GetPathName(full != nullptr ? full : cfgPath, &dir, &base);
   char *name = SnapshotStripConfigExtension(base != nullptr ? base : "");
   // The mirror's path is worked out by hand so that it can be tested without opening anything:
   // directory "/vm" and stripped name "a" give "/vm/a.tqsd.usd".
   std::string expected = std::string(Str(dir)) + "/" + Str(name) + ".tqsd.usd";
   free(full);
   free(dir);
   free(base);
   free(name);
   if (!File_Exists(expected.c_str())) {
      return;
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err =
      SnapshotConfigInfoGetEx(cfgPath, klState, ring, SnapshotConfigMode(), false, 2, true, &info);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: cannot open uncommitted database: %s.\n", fn, Snapshot_Err2String(err));
      return;
   }
   bool removed = true;
   if (info->uncommittedUID != 0) {
      int32_t uid = info->uncommittedUID;
      Log("SNAPSHOT: %s: trying to remove uncommitted snapshot %u.\n", fn, (unsigned)uid);
      // A uid that is not in the tree means there is no snapshot to remove. It counts as success,
      // so the mirror can go.
      err = SnapshotTreeFindUID(info->root, uid) != nullptr
               ? SnapshotDeleteWork(info, &uid, 1, true, false, false)
               : kOk;
      if (!SnapshotIsSuccess(err)) {
         removed = false;
         Log("SNAPSHOT: %s: error removing uncommitted snapshot %u: %s.\n", fn, (unsigned)uid,
             Snapshot_Err2String(err));
      } else {
         Log("SNAPSHOT: %s: removed uncommitted snapshot.\n", fn);
      }
   }
   // Copied because the path belongs to info, which is freed before the mirror is unlinked.
   std::string mirror = Str(info->tqsdPath);
   SnapshotConfigInfoFree(info);
   /* A mirror whose snapshot could not be deleted stays for the next
    * cleanup to retry. */
   if (removed && !mirror.empty() && FileDir_UnlinkPathIfExists(mirror.c_str()) != FILEIO_SUCCESS) {
      Log("SNAPSHOT: %s: unable to remove mirror snapshot database '%s'.\n", fn, mirror.c_str());
   }
}

}  // extern "C"
