/*
 * Operations on one disk chain: branching one disk, reverting a chain to a
 * first-class-disk snapshot (a link carrying "fcd.snap.Id", kept in the
 * chain rather than in the snapshot database), and the check that a
 * revert of the VM crosses no such snapshot.
 *
 * A chain revert deletes the links above the snapshot only after the new
 * running point exists and the configuration names it, so a failure leaves
 * the disk as it was and a kill at worst leaves stale links.  Links outside
 * the VM's directories are kept.
 */
#include <stdlib.h>
#include <string.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/maint/diskLibChainModify.h"
#include "disklib/handle/diskLibObject.h"
#include "disklib/create/diskLibRevert.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "file/file.h"
#include "log/log.h"
#include "text/msgList.h"
#include "snapshot/snapshot.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"
#include "core/scopeGuard.h"

using snapshotint::kOk;
using snapshotint::Err;
using snapshotint::Str;

namespace {

// Upper bound on the links one walk visits, so a chain whose parent links form a loop ends in an
// error instead of running forever. A chain of exactly 256 links still passes, because its last
// link has no parent and the walk returns before the count is tested again; a 257th link gives
// DISKLIBERR_INVALIDDISK.
const uint32_t kMaxLinks = 256;

/* Revert of one chain: the links between the running point and the
 * wanted snapshot, and the snapshot's path. */
struct ChainRevert {
   // Links are inserted at the front as the walk goes down, so the one nearest the snapshot comes
   // first. For a running point R over A over B over snapshot S, the list ends up as B, A.
   std::vector<std::string> deleteList;   /* front first */
   // True until the walk has passed the running point, which is the start of the chain and is
   // neither matched against the snapshot id nor put on the delete list here.
   bool skipFirst = true;
   MsgList **msgs = nullptr;
   // Stays empty when the walk reaches the base disk without meeting the id;
   // Snapshot_RevertDiskChain reads that as "not found", since the walk itself then reports
   // success.
   std::string foundPath;
   std::string snapshotId;
};

// Walk callback of Snapshot_RevertDiskChain. Each link between the running point and the wanted
// snapshot has to be an FCD snapshot itself. The first one that is not ends the walk with
// SNAPSHOT_NOTREVERTABLE, even if the wanted snapshot lies further down. The strings in the link
// are copied, because they are gone once the callback returns.
SnapshotError IsFCDLinkRevertable(void *context, const SnapshotDiskLink *link, bool *stop)
{
   static const char fn[] = "SnapshotIsFCDLinkRevertable";
   ChainRevert *c = static_cast<ChainRevert *>(context);
   if (c->skipFirst) {
      c->skipFirst = false;
      return kOk;
   }
   if (!link->isFcdSnapshot) {
      Log("SNAPSHOT: %s: Encountered a link that is not FCD snapshot, pathName=%s\n", fn,
          Str(link->path));
      MsgList_Append(c->msgs,
                     "@&!*@*@(msg.disk.zestro.revert.notSnap)Disk chain contains link that is "
                     "not FCD snapshot, path='%s'.",
                     Str(link->path));
      *stop = true;
      return Err(SNAPSHOT_NOTREVERTABLE);
   }
   // The wanted snapshot ends the walk before it can reach the delete list, so the list holds only
   // links strictly above it.
   if (c->snapshotId == Str(link->fcdSnapId)) {
      c->foundPath = Str(link->path);
      *stop = true;
      return kOk;
   }
   // An FCD snapshot newer than the wanted one: reverting past it makes it a candidate for
   // deletion, subject to KeepNeededLinks.
   c->deleteList.insert(c->deleteList.begin(), Str(link->path));
   return kOk;
}

/* Drops from the delete list the links the VM still needs: a link that one
 * of its snapshots (or another of its disks) holds, or that has a child
 * other than the link above it in the chain, stays, and so does every link
 * below it down to the snapshot reverted to, which it hangs from.  The tree
 * is the VM's as it was before the revert. */
SnapshotError KeepNeededLinks(SnapshotConfigInfo *info, const std::string &runningPoint,
                              ChainRevert *chain)
{
   static const char fn[] = "Snapshot_RevertDiskChain";
   SnapshotDiskTreeNode *tree = nullptr;
   SnapshotError err = SnapshotConfigInfoExpandDisks(info, true, false);
   if (SnapshotIsSuccess(err)) {
      err = SnapshotDiskTreeGet(info, &tree);
   }
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: Failed to build the disk tree: %s (%u)\n", fn, Snapshot_Err2String(err),
          err.code);
      return err;
   }
   /* The walk met the links from the running point down; the list holds
    * them the other way round. */
   std::vector<std::string> walk(chain->deleteList.rbegin(), chain->deleteList.rend());
   // Starting from the running point's node lets the first link be judged by the same rule as the
   // rest: its child in this chain does not count against it. If the running point is not in the
   // tree, this is null and any child at all makes the link stay.
   SnapshotDiskTreeNode *above = SnapshotDiskTreeFind(tree, runningPoint.c_str(), nullptr);
   // Once set, it is not cleared again: a kept link still reads through its parents, so the links
   // below it must stay too.
   bool keep = false;
   std::vector<std::string> kept;
   for (const std::string &path : walk) {
      SnapshotDiskTreeNode *n = SnapshotDiskTreeFind(tree, path.c_str(), nullptr);
      if (!keep && n != nullptr) {
         // An owner means that a snapshot or another disk of the VM names this link directly, so
         // it stays even without a further child.
         keep = n->owner != nullptr;
         for (SnapshotDiskTreeNode *c = n->firstChild; !keep && c != nullptr;
              c = c->nextSibling) {
            // A child other than the link just walked is a second branch. With R over A over B
            // over S and a further child X of B, A has only R and may go, while B has both A and X
            // and stays; the delete list shrinks from B, A to A.
            keep = c != above;
         }
      }
      if (keep) {
         Log("SNAPSHOT: %s: Keeping '%s': the VM still needs it.\n", fn, path.c_str());
         kept.push_back(path);
      }
      // Moves on also when the path was not in the tree; the next link is then compared with null,
      // so having any child keeps it.
      above = n;
   }
   SnapshotDiskTreeFree(tree, true);
   /* The records must not point into the freed tree. */
   auto forget = [](SnapshotTreeNode *node, void *) -> SnapshotError {
      for (int32_t k = 0; k < node->numDisks; k++) {
         node->disks[k].treeNode = nullptr;
      }
      return kOk;
   };
   (void)SnapshotTreeIntIterate(info->root, forget, nullptr);
   (void)forget(info->currentState, nullptr);
   // The kept paths were collected apart from the list because the walk ran over a reversed copy;
   // erasing by value leaves the order of the remaining links unchanged.
   for (const std::string &path : kept) {
      for (auto it = chain->deleteList.begin(); it != chain->deleteList.end(); ++it) {
         if (*it == path) {
            chain->deleteList.erase(it);
            break;
         }
      }
   }
   return kOk;
}

/* The revert check: the target's own disks, then (once an FCD snapshot is
 * met) the first FCD snapshot below each of them. */
struct RevertCheck {
   SnapshotTreeNode *target = nullptr;
   // Paths at which a walk from a current disk may end well. It begins with the target's own disk
   // files; the FCD snapshots below them are added later, and only if needed.
   std::unordered_set<std::string> revertPoints;
   SnapshotConfigInfo *info = nullptr;
   MsgList **msgs = nullptr;
   // Set once the FCD snapshots below the target's disks have been added, so that the extra walks
   // are made at most once to completion for the whole check.
   bool filled = false;
};

// Walk callback that records the first FCD snapshot at or below a target disk and stops there.
// Meeting the same path twice is only worth a warning, as the set already holds what the check
// needs.
SnapshotError AddFcdLinkToHashTable(void *context, const SnapshotDiskLink *link, bool *stop)
{
   static const char fn[] = "SnapshotAddFcdLinkToHashTable";
   RevertCheck *c = static_cast<RevertCheck *>(context);
   if (!link->isFcdSnapshot) {
      return kOk;
   }
   *stop = true;
   if (!c->revertPoints.insert(Str(link->path)).second) {
      Warning("SNAPSHOT: %s: Revert point table already contains path '%s'.\n", fn,
              Str(link->path));
   }
   return kOk;
}

// Walk callback of Snapshot_IsRevertAllowed, run from each current disk downwards. Reaching a
// revert point first means nothing is crossed; reaching any other FCD snapshot first blocks the
// revert. If the current disk C and the target's disk T both hang from FCD snapshot F, F is a
// revert point and the walk succeeds. If F lies between C and T, F is not in the set and the
// result is SNAPSHOT_NOTREVERTABLE.
SnapshotError IsFCDSnapBlockingRevert(void *context, const SnapshotDiskLink *link, bool *stop)
{
   static const char fn[] = "SnapshotIsFCDSnapBlockingRevert";
   RevertCheck *c = static_cast<RevertCheck *>(context);
   *stop = link->isFcdSnapshot;
   // Done on the first FCD snapshot met, so a VM without any never pays for walking the target's
   // chains. It has to come before the lookup below, or an FCD snapshot shared by both chains
   // would be taken for one being crossed.
   if (link->isFcdSnapshot && !c->filled) {
      for (int32_t k = 0; k < c->target->numDisks; k++) {
         const char *path = c->target->disks[k].fileName;
         if (path == nullptr) {
            continue;
         }
         // A second walk nested in the running one; it uses its own callback and keeps its own
         // link count, sharing only the set of revert points.
         SnapshotError err = SnapshotTraverseDiskChain(path, c->info, AddFcdLinkToHashTable, c);
         if (!SnapshotIsSuccess(err)) {
            *stop = true;
            return err;
         }
      }
      c->filled = true;
   }
   // Tested before the FCD case, because a revert point may itself be an FCD snapshot and is then
   // allowed.
   if (c->revertPoints.count(Str(link->path)) != 0) {
      *stop = true;
      return kOk;
   }
   if (link->isFcdSnapshot) {
      MsgList_Append(c->msgs,
                     "@&!*@*@(msg.snapshot.zestro.revert.errorFcd)The virtual machine cannot be "
                     "reverted when crossing an Ovrelin snapshot.");
      Log("SNAPSHOT: %s: Encountered FCD snapshot %s\n", fn, Str(link->path));
      return Err(SNAPSHOT_NOTREVERTABLE);
   }
   return kOk;
}

// Wraps an error code in the general revert message for the caller's list. Cases with a more exact
// message, such as a link that is no FCD snapshot or an id that is not found, append their own
// instead.
void AppendRevertError(MsgList **msgs, SnapshotError err)
{
   MsgList_Append(msgs,
                  "@&!*@*@(msg.disk.zestro.revert.error)An error occurred while reverting disk "
                  "chain: %s.",
                  Snapshot_ErrToMsg(err));
}

/* Test seam: a native parent for the running point, as a back end with
 * native snapshots would report it. */
bool gNativeParentOverridden = false;
// Used only while gNativeParentOverridden is set. The separate flag lets an empty string stand for
// "no native parent" and still replace what the disk library reports.
std::string gNativeParentOverride;

}  // namespace

extern "C" {

// NULL switches the override off; any other string, including an empty one, replaces the native
// parent in later calls of Snapshot_RevertDiskChain. The string is copied.
void SnapshotSetNativeParentOverride(const char *nativeParent)
{
   gNativeParentOverridden = nativeParent != nullptr;
   gNativeParentOverride = Str(nativeParent);
}

// Walks from startPath down to the base disk, calling callback once per link, startPath included.
// The walk ends when the callback sets stop, when a link has no parent, or on an error. The return
// value is that of the last callback, so a callback that wants its error returned must also set
// stop; otherwise the next link's result replaces it.
SnapshotError SnapshotTraverseDiskChain(const char *startPath, SnapshotConfigInfo *info,
                                        SnapshotDiskChainCallback callback, void *context)
{
   static const char fn[] = "SnapshotTraverseDiskChain";
   SnapshotDiskTreeOptions options = {};
   options.persistentOnly = true;
   options.skipSentinels = true;
   options.writableCurrent = false;
   options.tolerateErrors = true;
   std::string current = Str(startPath);
   SnapshotError result = kOk;
   for (uint32_t links = 0;; links++) {
      if (links >= kMaxLinks) {
         Log("SNAPSHOT: %s: Disk link \"%s\" in looped chain (>%u links), disk may be "
             "corrupted.\n",
             fn, current.c_str(), kMaxLinks);
         return SnapshotMakeDiskLibError(DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0));
      }
      bool deletable = false;
      bool isNative = false;
      char *fcdSnapId = nullptr;
      char *parentName = nullptr;
      uint32_t parentCID = 0;
      SnapshotError err = SnapshotDiskGetMetaData(info, &options, current.c_str(), false, false,
                                                  &deletable, &isNative, &fcdSnapId,
                                                  &parentName, &parentCID, nullptr, nullptr,
                                                  nullptr, nullptr);
      if (!SnapshotIsSuccess(err)) {
         Log("%s : Failed to get disk metadata %s: %s \n", fn, current.c_str(),
             Snapshot_Err2String(err));
         return err;
      }
      // The link only borrows its strings: path points into current and the id is freed right
      // after the callback, so a callback must copy what it wants to keep.
      SnapshotDiskLink link = {fcdSnapId != nullptr && fcdSnapId[0] != '\0', current.c_str(),
                               fcdSnapId};
      bool stop = false;
      result = callback(context, &link, &stop);
      free(fcdSnapId);
      // An absent or empty parent name marks the base of the chain, which is a normal end and not
      // an error.
      if (stop || parentName == nullptr || parentName[0] == '\0') {
         free(parentName);
         return result;
      }
      char *parentPath = nullptr;
      // The stored parent name is resolved relative to the link that holds it, with the expected
      // content ID passed along, so current must still name the child here.
      err = SnapshotFindParentDisk(parentName, current.c_str(), parentCID, info, true, nullptr,
                                   &parentPath);
      free(parentName);
      if (!SnapshotIsSuccess(err)) {
         Log("%s : Failed to find parent disk %s: %s \n", fn, current.c_str(),
             Snapshot_Err2String(err));
         free(parentPath);
         return err;
      }
      if (parentPath == nullptr) {
         return result;
      }
      // Copies the path before the buffer is freed; the next round then treats the parent as the
      // current link.
      current = parentPath;
      free(parentPath);
   }
}

// Reverts the running point in place, so its file name does not change and the configuration needs
// no rewrite. It first makes snapshotPath the parent, if it is not already, then opens both disks
// and has the disk library revert the child to it.
SnapshotError SnapshotRevertNativeRunningPoint(const char *runningPoint, const char *snapshotPath,
                                               const char *nativeParentHint)
{
   static const char fn[] = "SnapshotRevertNativeRunningPoint";
   char *parent = nullptr;
   DiskLibError derr = DiskLib_GetParentFullPath(runningPoint, nativeParentHint, &parent);
   // The paths are compared as plain text, so the parent is left alone only when it is spelled
   // exactly like snapshotPath. Re-parenting works on paths and comes before either disk is opened
   // with a lock.
   if (DISKLIB_SUCCEEDED(derr) && (parent == nullptr || strcmp(parent, snapshotPath) != 0)) {
      derr = DiskLib_ReparentChild(runningPoint, snapshotPath, nullptr, false);
      if (DISKLIB_FAILED(derr)) {
         Log("SNAPSHOT: %s: Failed to re-parent running point: rpPathName='%s', "
             "snapPathName='%s',errMsg='%s',errCode=%u\n",
             fn, runningPoint, snapshotPath, DiskLib_Err2String(derr), derr);
         free(parent);
         return SnapshotMakeDiskLibError(derr);
      }
      Log("SNAPSHOT: %s: Re-parented running point: rpPathName='%s', snapPathName='%s'\n", fn,
          runningPoint, snapshotPath);
   }
   free(parent);
   DiskHandle rp = nullptr;
   derr = DiskLib_Open(runningPoint, DISKLIB_OPEN_LOCK, nullptr, &rp);
   if (DISKLIB_FAILED(derr)) {
      Log("SNAPSHOT: %s: Failed to open running point: pathName='%s', errMsg='%s', "
          "errCode=%u.\n",
          fn, runningPoint, DiskLib_Err2String(derr), derr);
      return SnapshotMakeDiskLibError(derr);
   }
   DiskHandle snap = nullptr;
   derr = DiskLib_Open(snapshotPath, DISKLIB_OPEN_LOCK, nullptr, &snap);
   if (DISKLIB_FAILED(derr)) {
      Log("SNAPSHOT: %s: Failed to open snapshot: pathName='%s', errMsg='%s', errCode=%u.\n", fn,
          snapshotPath, DiskLib_Err2String(derr), derr);
      // The running point is already open at this stage and has to be closed on this way out as
      // well.
      DiskLib_Close(rp);
      return SnapshotMakeDiskLibError(derr);
   }
   derr = DiskLib_RevertChild(rp, snap, nullptr, nullptr, 0);
   if (DISKLIB_FAILED(derr)) {
      Log("SNAPSHOT: %s: Failed to revert running point: rpPathName='%s', snapPathName='%s', "
          "errMsg='%s', errCode=%u.\n",
          fn, runningPoint, snapshotPath, DiskLib_Err2String(derr), derr);
   } else {
      Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 4),
                "SNAPSHOT: %s: Reverted child link: rpPathName='%s', snapPathName='%s'.\n", fn,
                runningPoint, snapshotPath);
   }
   // Both handles are closed whether or not the revert worked. A failed close is only logged and
   // does not touch derr, so the caller gets the result of the revert itself.
   if (DISKLIB_FAILED(DiskLib_Close(rp))) {
      Warning("SNAPSHOT: %s: Failed to close running point '%s'.\n", fn, runningPoint);
   }
   if (DISKLIB_FAILED(DiskLib_Close(snap))) {
      Warning("SNAPSHOT: %s: Failed to close snapshot '%s'.\n", fn, snapshotPath);
   }
   return SnapshotMakeDiskLibError(derr);
}

// Checks whether the VM can go back to snapshot uid without crossing an FCD snapshot. It reads the
// configuration, takes the target's disks as revert points and walks down from each disk of the
// current state. Nothing is changed on disk by the check; success means that no walk was blocked.
SnapshotError Snapshot_IsRevertAllowed(const char *cfgPath, KeyLocatorState *klState,
                                       KeySafeUserRing *ring, int32_t uid, MsgList **messages)
{
   static const char fn[] = "Snapshot_IsRevertAllowed";
   if (cfgPath == nullptr || uid == 0) {
      return Err(SNAPSHOT_INVAL);
   }
   norvane::OwnedSnapshotInfo info;
   SnapshotError err =
      SnapshotConfigInfoRead(cfgPath, klState, ring, SnapshotConfigMode(), 1, norvane::Out(info));
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: Failed to read snapshot config info for '%s', %s ", fn, cfgPath,
          Snapshot_Err2String(err));
      return err;
   }
   RevertCheck check;
   check.target = SnapshotTreeFindUID(info->root, uid);
   check.info = info.get();
   check.msgs = messages;
   // The root of the tree is not a snapshot one can revert to, so it is refused like an uid that
   // does not exist.
   if (check.target == nullptr || check.target == info->root) {
      err = Err(SNAPSHOT_UNKNOWNUID);
   } else {
      err = SnapshotConfigInfoExpandDisks(info.get(), true, false);
   }
   // The error is tested before target is used, which matters because target is null when the uid
   // was not found.
   for (int32_t k = 0; SnapshotIsSuccess(err) && k < check.target->numDisks; k++) {
      const char *path = check.target->disks[k].fileName;
      if (path != nullptr && !check.revertPoints.insert(path).second) {
         Warning("SNAPSHOT: %s: Duplicate disk names detected, '%s'.\n", fn, path);
      }
   }
   SnapshotTreeNode *cs = info->currentState;
   // Stops at the first disk that is blocked, so messages gets at most one crossing error per
   // call.
   for (int32_t k = 0; SnapshotIsSuccess(err) && k < cs->numDisks; k++) {
      if (cs->disks[k].fileName == nullptr) {
         continue;
      }
      err = SnapshotTraverseDiskChain(cs->disks[k].fileName, info.get(), IsFCDSnapBlockingRevert,
                                      &check);
   }
   return err;
}

// Reverts one disk to the FCD snapshot with the given id. All checks come first: the walk collects
// the links above the snapshot, then KeepNeededLinks takes out those still in use. Next the
// running point is either reverted in place or replaced by a new child of the snapshot, and only
// then are the old links removed. Up to that last step an error is returned; after it, failures
// are only logged.
SnapshotError Snapshot_RevertDiskChain(const char *cfgPath, KeyLocatorState *klState,
                                       KeySafeUserRing *ring, const char *runningPoint,
                                       const char *deviceName, const char *snapshotId,
                                       MsgList **messages)
{
   static const char fn[] = "Snapshot_RevertDiskChain";
   if (runningPoint == nullptr || snapshotId == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   norvane::OwnedSnapshotInfo info;
   SnapshotDiskInfo *disk = nullptr;
   SnapshotError err =
      SnapshotGetCurrentDiskState(cfgPath, klState, ring, deviceName, 2, norvane::Out(info),
                                  &disk);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: Failed to get a disk configuration: label='%s', errMsg='%s'", fn,
          Str(deviceName), Snapshot_Err2String(err));
      AppendRevertError(messages, err);
      return err;
   }
   ChainRevert chain;
   chain.msgs = messages;
   chain.snapshotId = snapshotId;
   err = SnapshotTraverseDiskChain(runningPoint, info.get(), IsFCDLinkRevertable, &chain);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: Found a link that is not revertale: label='%s', errMsg='%s'", fn,
          Str(deviceName), Snapshot_Err2String(err));
      return err;
   }
   // The walk came to the base disk through FCD snapshots only, but none carried the wanted id.
   if (chain.foundPath.empty()) {
      MsgList_Append(messages,
                     "@&!*@*@(msg.disk.zestro.revert.notFound)Disk chain does not contain "
                     "snapshot uuid=%s.",
                     snapshotId);
      return Err(SNAPSHOT_NOTFOUND);
   }
   // Has to run before the branch below, while info still describes the disks as they were;
   // afterwards the old running point would no longer be the current disk.
   err = KeepNeededLinks(info.get(), runningPoint, &chain);
   if (!SnapshotIsSuccess(err)) {
      AppendRevertError(messages, err);
      return err;
   }
   char *nativeParent = nullptr;
   DiskLibError derr = DiskLib_GetNativeParent(runningPoint, info->allDataKeys, &nativeParent);
   if (DISKLIB_FAILED(derr)) {
      err = SnapshotMakeDiskLibError(derr);
      AppendRevertError(messages, err);
      return err;
   }
   if (gNativeParentOverridden) {
      free(nativeParent);
      nativeParent = strdup(gNativeParentOverride.c_str());
   }
   // A native parent selects the in-place revert; with none, a new child disk is created on top of
   // the snapshot.
   if (nativeParent != nullptr && nativeParent[0] != '\0') {
      /* The running point is reverted in place and stays. */
      err = SnapshotRevertNativeRunningPoint(runningPoint, chain.foundPath.c_str(), nativeParent);
      free(nativeParent);
      if (!SnapshotIsSuccess(err)) {
         AppendRevertError(messages, err);
         return err;
      }
   } else {
      free(nativeParent);
      free(disk->fileName);
      // SnapshotBranchDisk makes a child of the disk that the record names, so the record is
      // pointed at the snapshot first. After the branch, the same field names the new child.
      disk->fileName = strdup(chain.foundPath.c_str());
      disk->nativeKind = 0;
      err = SnapshotBranchDisk(info.get(), disk, 0, nullptr, nullptr);
      if (!SnapshotIsSuccess(err)) {
         Log("SNAPSHOT: %s: Failed to branch a disk: label='%s', errMsg='%s'\n", fn,
             Str(deviceName), Snapshot_Err2String(err));
         return err;
      }
      // From here on the configuration names the new child, and only this makes it possible to
      // delete the old running point.
      err = SnapshotConfigInfoWrite(info.get(), false);
      if (!SnapshotIsSuccess(err)) {
         Log("SNAPSHOT: %s: Failed to write a disk configuration: label='%s', errMsg='%s'\n", fn,
             Str(deviceName), Snapshot_Err2String(err));
         AppendRevertError(messages, err);
         /* The configuration still names the old running point. */
         (void)DiskLib_Unlink(disk->fileName, info->allDataKeys);
         return err;
      }
      // Only the branching way gives up the old running point. For R over A over B over S the list
      // becomes R, B, A.
      chain.deleteList.insert(chain.deleteList.begin(), runningPoint);
   }
   // The revert has already taken effect, so a link that cannot be removed is logged and the loop
   // goes on; the call still succeeds and the file is left behind.
   for (const std::string &path : chain.deleteList) {
      if (!SnapshotPathIsContained(info.get(), path.c_str())) {
         Log("SNAPSHOT: %s: Not deleting disk '%s' because it's outside vmPath or workingDir.\n",
             fn, path.c_str());
         continue;
      }
      Log("SNAPSHOT: %s: Unlinking '%s'.\n", fn, path.c_str());
      derr = DiskLib_Unlink(path.c_str(), nullptr);
      if (DISKLIB_FAILED(derr)) {
         Warning("SNAPSHOT: %s: Failed to unlink disk: pathName='%s', errMsg='%s', "
                 "errCode=%u.\n",
                 fn, path.c_str(), DiskLib_Err2String(derr), derr);
      }
   }
   // The chain has changed, so a disk tree cached earlier could still name links that were just
   // deleted.
   SnapshotDiskTreeCacheInvalidate();
   return kOk;
}

// Puts a new child disk on top of one current disk and makes the configuration name it. Until the
// configuration is written, a failure or a cancel is answered by undoing the branch, so the VM
// goes on with its previous disk.
SnapshotError Snapshot_BranchDisk(const char *cfgPath, KeyLocatorState *klState,
                                  KeySafeUserRing *ring, const char *deviceName,
                                  const char *childName, SnapshotProgressFn progress,
                                  void *progressData, MsgList **messages)
{
   static const char fn[] = "Snapshot_BranchDisk";
   (void)messages;
   norvane::OwnedSnapshotInfo info;
   SnapshotDiskInfo *disk = nullptr;
   SnapshotError err =
      SnapshotGetCurrentDiskState(cfgPath, klState, ring, deviceName, 2, norvane::Out(info),
                                  &disk);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: Failed to get a disk configuration for '%s': %s ", fn, Str(deviceName),
          Snapshot_Err2String(err));
      return err;
   }
   err = SnapshotCheckDiskStateForBranch(disk);
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   // Saved because SnapshotBranchDisk changes the record to the new child, while the undo needs
   // the name to go back to.
   std::string previous = Str(disk->fileName);
   disk->nativeKind = 0;
   SnapshotBranchProgress record = {progress, progressData, 1, 0};
   err = SnapshotBranchDisk(info.get(), disk, 0, childName,
                            progress != nullptr ? &record : nullptr);
   // The final report of 1 of 1 is also the last chance to cancel: a callback returning false here
   // undoes the finished branch. It comes before the write, so a cancelled call never changes the
   // configuration.
   if (SnapshotIsSuccess(err) && progress != nullptr && !progress(progressData, 1, 1)) {
      SnapshotUndoDiskBranch(info.get(), disk, previous.c_str());
      err = Err(SNAPSHOT_CANCELLED);
   }
   if (SnapshotIsSuccess(err)) {
      err = SnapshotConfigInfoWrite(info.get(), false);
      if (!SnapshotIsSuccess(err)) {
         // The configuration was not updated, so the new child is taken back just as after a
         // cancel.
         SnapshotUndoDiskBranch(info.get(), disk, previous.c_str());
      }
   }
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: failed: %s\n", fn, Snapshot_Err2String(err));
   }
   return err;
}

}  // extern "C"
