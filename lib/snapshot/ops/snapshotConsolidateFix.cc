/*
 * The fix-up after a run of links was combined: which link survives, the
 * links above the run re-pointed at it, the disk record (and with it the
 * owning snapshot's reference) moved to it, the folded links deleted, the
 * database written and their tree nodes freed.
 *
 * Order: the descriptors are re-pointed first, then the database is
 * written, and only then are the folded links deleted, so that a crash
 * leaves at worst an orphaned link, never a database naming a deleted one.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/maint/diskLibChainModify.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "file/file.h"
#include "log/log.h"
#include "snapshot/ops/snapshotConsolidateInt.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"
#include "objlib/objlib.h"
#include "snapshot/ops/snapshotObjectSnap.h"

using snapshotint::kOk;
using snapshotint::Str;

namespace {

SnapshotDiskTreeNode *RootOf(SnapshotDiskTreeNode *n)
{
   while (n != nullptr && n->parent != nullptr) {
      n = n->parent;
   }
   return n;
}

void SetName(char **slot, const char *name)
{
   // The copy is made before the old string is freed, so name may point into the slot itself, and
   // a failed copy leaves the slot as it was.
   char *copy = strdup(name);
   if (copy != nullptr) {
      free(*slot);
      *slot = copy;
   }
}

/* The store object a link lives on; "" when it has none. */
std::string ObjectOf(SnapshotConfigInfo *info, const SnapshotDiskTreeNode *n)
{
   char *id = nullptr;
   std::string out;
   if (SnapshotIsSuccess(
          SnapshotKovasGetDiskIDInfo(n->fileName, info->allDataKeys, nullptr, &id, nullptr)) &&
       id != nullptr) {
      out = id;
   }
   free(id);
   return out;
}

/* The store objects the links from first on (siblings) live on. */
std::vector<std::string> ObjectsOf(SnapshotConfigInfo *info, SnapshotDiskTreeNode *first)
{
   std::vector<std::string> ids;
   for (SnapshotDiskTreeNode *n = first; n != nullptr; n = n->nextSibling) {
      std::string id = ObjectOf(info, n);
      // Links without an object are left out, so an empty id cannot make two unrelated links look
      // shared.
      if (!id.empty()) {
         ids.push_back(id);
      }
   }
   return ids;
}

/* Deletes the line from first down through first children to last.  A
 * link on an object one of the kept links lives on loses its descriptor
 * only: deleting the disk would delete that object, and the kept link's
 * data with it. */
void UnlinkLine(SnapshotConfigInfo *info, SnapshotDiskTreeNode *first, SnapshotDiskTreeNode *last,
                SnapshotDiskTreeNode *top, SnapshotDiskTreeNode *bottom, const char *keepFiles,
                const char *fn, const std::vector<std::string> &kept = {})
{
   for (SnapshotDiskTreeNode *n = first; n != nullptr; n = n->firstChild) {
      Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 10), "SNAPSHOT: %s top %s bottom %s Unlinking %s\n",
                fn, Str(top->fileName), Str(bottom->fileName), Str(n->fileName));
      // A non-empty keepFiles turns the walk into logging alone. Results of the deletes are
      // ignored because FixRedoLog has written the database by then: a link that cannot be deleted
      // stays behind as a file that the database no longer uses.
      if (keepFiles == nullptr || keepFiles[0] == '\0') {
         // The object is looked up only when there are kept links to compare it with.
         std::string own = kept.empty() ? std::string() : ObjectOf(info, n);
         bool shared = !own.empty() && std::find(kept.begin(), kept.end(), own) != kept.end();
         if (shared) {
            Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 3),
                      "SNAPSHOT: %s: '%s' shares its object with a link that stays; only its "
                      "descriptor goes.\n",
                      fn, Str(n->fileName));
            (void)File_UnlinkNoFollow(n->fileName);
         } else {
            (void)DiskLib_Unlink(n->fileName, info->allDataKeys);
         }
      }
      if (n == last) {
         break;
      }
   }
}

/* Moves a disk record (and the snapshot that owns it) from a folded link
 * to the link that survives. */
void MoveRecord(SnapshotDiskTreeNode *from, SnapshotDiskTreeNode *to)
{
   SnapshotDiskInfo *record = from->diskInfo;
   // The record's treeNode has to follow, because the node it came from is freed at the end of the
   // fix-up. A link without a record passes on a null one, together with its owner.
   if (record != nullptr) {
      SetName(&record->fileName, to->fileName);
      record->treeNode = to;
   }
   to->diskInfo = record;
   to->owner = from->owner;
   from->owner = nullptr;
   from->diskInfo = nullptr;
}

bool IsKovasObject(const SnapshotDiskTreeNode *n)
{
   // Clearing bit 0x10 lets the createType values 11 and 27 (11 + 16) both pass.
   return (n->createType & ~0x10u) == 11 && n->objectType == OBJLIB_TYPE_KOVAS;
}

// Here the top survives. The tree is relinked in memory first, then the children's descriptors are
// re-pointed, the database is written, the folded files are deleted and their nodes freed. With
// top L2, then L3 and bottom L4 with children L5 and L6, L2 adopts L5 and L6, and the line L3 to
// L4 goes.
SnapshotError FixRedoLog(SnapshotConfigInfo *info, SnapshotDiskTreeNode *bottom,
                         SnapshotDiskTreeNode *top, const char *keepFiles)
{
   static const char fn[] = "SnapshotFixDisksAfterCombineRedoLog";
   SnapshotDiskTreeNode *root = RootOf(top);
   /* The link whose children the top adopts; the folded line ends there. */
   SnapshotDiskTreeNode *source = bottom;
   bool kovas = false;
   bool removeNativeParent = false;
   SnapshotDiskTreeNode *only = nullptr;
   if ((bottom->createType == DISKLIB_CREATETYPE_DUNFS ||
        bottom->createType == DISKLIB_CREATETYPE_KOVAS_SPARSE) &&
       bottom->objectType == OBJLIB_TYPE_KOVAS && bottom->firstChild != nullptr &&
       SnapshotKovasIsInNativeChain(info, bottom->firstChild)) {
      /* The bottom's object goes on in its native child.  A bottom that
       * no snapshot holds, with that one child, is folded too and the
       * child re-pointed at the top; otherwise the folded range stops
       * above the bottom, which keeps its object. */
      if (bottom->owner == nullptr && bottom->firstChild->nextSibling == nullptr) {
         only = bottom->firstChild;
         removeNativeParent = only->isNative;
      } else {
         // The bottom stays as a link of its own and becomes the child of the top, so the folded
         // line ends at its parent. If that parent is the top itself, nothing lies between them
         // and the tree, the files and the database are left as they are.
         source = bottom->parent;
         if (source == nullptr || source == top) {
            return kOk;
         }
         if (source->owner != nullptr || source->diskInfo != nullptr) {
            MoveRecord(source, top);
         }
      }
      kovas = true;
   } else if (bottom->owner != nullptr) {
      MoveRecord(bottom, top);
   }
   // The start of the folded line has to be read before the top's child pointer is overwritten;
   // after that no tree link leads to it from above.
   SnapshotDiskTreeNode *line = top->firstChild;
   top->firstChild = only != nullptr ? only : source->firstChild;
   if (only != nullptr) {
      only->nextSibling = nullptr;
   }
   // This cut separates the folded line from the adopted children. Without it, freeing the line
   // would reach nodes that now belong to the top.
   source->firstChild = nullptr;
   for (SnapshotDiskTreeNode *c = top->firstChild; c != nullptr; c = c->nextSibling) {
      c->parent = top;
   }
   line->parent = nullptr;
   line->nextSibling = nullptr;
   // Re-pointing comes before the commit and the deletes, so a failure here returns with the
   // folded files still in place. The detached line is freed on that path as well, since it no
   // longer hangs in the tree.
   for (SnapshotDiskTreeNode *c = top->firstChild; c != nullptr; c = c->nextSibling) {
      if (kovas && IsKovasObject(top)) {
         SnapshotError e = SnapshotKovasReparentDisks(info, c, top, removeNativeParent);
         if (!SnapshotIsSuccess(e)) {
            SnapshotDiskTreeFreeDetached(root, line);
            return e;
         }
         continue;
      }
      DiskLibError derr = DiskLib_ReparentChild(c->fileName, top->fileName, info->allDataKeys,
                                                false);
      if (DISKLIB_FAILED(derr)) {
         Log("SNAPSHOT:%s: Failed to reparent '%s' with '%s': %s (%u)", fn, Str(c->fileName),
             Str(top->fileName), DiskLib_Err2String(derr), (unsigned)derr);
         SnapshotDiskTreeFreeDetached(root, line);
         return SnapshotMakeDiskLibError(derr);
      }
   }
   // The top now stands for the source link, so it takes over that link's mark while the source
   // node still exists.
   top->isFcdSnapshot = source->isFcdSnapshot;
   SnapshotError err = SnapshotConfigInfoCommit(info);
   if (SnapshotIsSuccess(err)) {
      // The kept objects are gathered only in the Kovas case. Otherwise the list is empty and
      // UnlinkLine deletes the disks without looking up their objects.
      UnlinkLine(info, line, source, top, bottom, keepFiles, fn,
                 kovas ? ObjectsOf(info, top->firstChild) : std::vector<std::string>());
      if (IsKovasObject(top)) {
         // The database is already written and the data combined, so a failure here is a warning
         // and does not change the result. OpenRun makes the same call on Kovas links before a
         // later combine.
         SnapshotError fix =
            SnapshotKovasFixConsolidatedDisk(info->allDataKeys, nullptr, top->fileName);
         if (!SnapshotIsSuccess(fix)) {
            Warning("SNAPSHOT: %s: Failed to fix the disk '%s' after CombineRedoLog: %s'.\n", fn,
                    Str(top->fileName), Snapshot_Err2String(fix));
         }
      }
   }
   SnapshotDiskTreeFreeDetached(root, line);
   return err;
}

/* The parent the storage's top link names, for the native form. */
SnapshotError NativeParentOf(SnapshotConfigInfo *info, SnapshotDiskTreeNode *top,
                             std::string *parent, bool *linkedClone)
{
   static const char fn[] = "SnapshotDiskGetNativeParentName";
   *linkedClone = false;
   parent->clear();
   // An empty parent name tells FixNative to detach the bottom from its parent instead of
   // re-pointing it. A parent found in the tree is used without opening the disk; the descriptor
   // is read only when the top has no named parent there, and linkedClone can become true only in
   // that case.
   if (!top->isNative) {
      return kOk;
   }
   if (top->parent != nullptr && top->parent->fileName != nullptr) {
      *parent = top->parent->fileName;
      return kOk;
   }
   DiskHandle h = nullptr;
   DiskLibInfo *di = nullptr;
   // Just the descriptor's information is wanted, so the disk is opened read-only and without I/O.
   DiskLibError derr = DiskLib_OpenWithInfo(top->fileName, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY,
                                            info->allDataKeys, &h, &di);
   if (DISKLIB_FAILED(derr)) {
      Log("SNAPSHOT: %s: Failed to open '%s': %s (%u)\n", fn, Str(top->fileName),
          DiskLib_Err2String(derr), (unsigned)derr);
      return SnapshotMakeDiskLibError(derr);
   }
   if (di->nativeParentHint != nullptr && di->nativeParentHint[0] != '\0') {
      *parent = di->nativeParentHint;
   } else {
      Warning("SNAPSHOT: %s: Native snapshot without parent hint, '%s'.\n", fn,
              Str(top->fileName));
   }
   DiskLib_FreeInfo(di);
   char *flag = nullptr;
   derr = DiskLib_DBGet(h, "isNativeLinkedClone", &flag);
   if (DISKLIB_FAILED(derr)) {
      Log("SNAPSHOT: %s: Failed to get DDB entry DDB_NATIVE_LINKED_CLONE_FLAG '%s': %s (%u)\n", fn,
          Str(top->fileName), DiskLib_Err2String(derr), (unsigned)derr);
      DiskLib_Close(h);
      return SnapshotMakeDiskLibError(derr);
   }
   *linkedClone = flag != nullptr && strcasecmp(flag, "true") == 0;
   // A null flag, like a value other than "true" in whatever case, has been read as not a linked
   // clone.
   free(flag);
   derr = DiskLib_Close(h);
   if (DISKLIB_FAILED(derr)) {
      Log("SNAPSHOT: %s: Failed to close '%s': %s (%u).\n", fn, Str(top->fileName),
          DiskLib_Err2String(derr), (unsigned)derr);
      return SnapshotMakeDiskLibError(derr);
   }
   return kOk;
}

// Here the bottom survives, the reverse of FixRedoLog: it is re-pointed at the top's parent, takes
// the top's place in the tree and then its file name. The folded files go before the commit,
// because the rename needs the top's name to be free.
SnapshotError FixNative(SnapshotConfigInfo *info, SnapshotDiskTreeNode *bottom,
                        SnapshotDiskTreeNode *top, const char *keepFiles)
{
   static const char fn[] = "SnapshotFixDisksAfterCombineNative";
   // Taken before the relinking, since a walk up from the top would stop at the top once its
   // parent is cleared.
   SnapshotDiskTreeNode *root = RootOf(top);
   std::string parent;
   bool linkedClone = false;
   SnapshotError err = NativeParentOf(info, top, &parent, &linkedClone);
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   DiskLibError derr = DISKLIBERR_SUCCESS;
   // The bottom's descriptor is changed before the links above it are deleted, so that it no
   // longer names one of them as its parent.
   if (!parent.empty()) {
      Log("SNAPSHOT: %s: reparent '%s' to '%s'\n", fn, Str(bottom->fileName), parent.c_str());
      derr = DiskLib_ReparentChild(bottom->fileName, parent.c_str(), info->allDataKeys,
                                   linkedClone);
      if (DISKLIB_FAILED(derr)) {
         Log("SNAPSHOT: %s: Failed to reparent '%s' with '%s': %s (%u)\n", fn,
             Str(bottom->fileName), parent.c_str(), DiskLib_Err2String(derr), (unsigned)derr);
         return SnapshotMakeDiskLibError(derr);
      }
   } else {
      Log("SNAPSHOT: %s: remove parent from '%s'\n", fn, Str(bottom->fileName));
      derr = DiskLib_RemoveNativeParent(bottom->fileName, info->allDataKeys, true);
      if (DISKLIB_FAILED(derr)) {
         Log("SNAPSHOT: %s: Failed to remove parent for '%s': %s (%u)\n", fn,
             Str(bottom->fileName), DiskLib_Err2String(derr), (unsigned)derr);
         return SnapshotMakeDiskLibError(derr);
      }
   }
   /* bottom takes top's place; the line from top down to bottom's old
    * parent leaves the tree. */
   SnapshotDiskTreeNode *oldParent = bottom->parent;
   SnapshotDiskTreeNode *tp = top->parent;
   if (tp != nullptr) {
      // Walking the address of each link pointer lets the top be taken out in the same way whether
      // it is the first child or a later one. The bottom then goes in at the front, so the order
      // of siblings can change.
      for (SnapshotDiskTreeNode **p = &tp->firstChild; *p != nullptr; p = &(*p)->nextSibling) {
         if (*p == top) {
            *p = top->nextSibling;
            break;
         }
      }
      bottom->nextSibling = tp->firstChild;
      tp->firstChild = bottom;
   }
   bottom->parent = tp;
   top->parent = nullptr;
   top->nextSibling = nullptr;
   // In a run of two links the old parent is the top itself. Without this cut the loop below would
   // go on into the bottom and delete the link that is meant to survive.
   if (oldParent != nullptr) {
      oldParent->firstChild = nullptr;
   }
   for (SnapshotDiskTreeNode *n = top; n != nullptr; n = n->firstChild) {
      Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 10), "SNAPSHOT: %s top %s bottom %s Unlinking %s\n",
                fn, Str(top->fileName), Str(bottom->fileName), Str(n->fileName));
      if (keepFiles == nullptr || keepFiles[0] == '\0') {
         derr = DiskLib_Unlink(n->fileName, info->allDataKeys);
         // Unlike in UnlinkLine, a failed delete ends the fix-up, because the rename below depends
         // on the top's file being gone.
         if (DISKLIB_FAILED(derr)) {
            Log("SNAPSHOT: %s %s unlink fails with %s (%u)\n", fn, Str(n->fileName),
                DiskLib_Err2String(derr), (unsigned)derr);
            SnapshotDiskTreeFreeDetached(root, top);
            return SnapshotMakeDiskLibError(derr);
         }
      }
   }
   // Both names are copied because SetName frees the strings they come from, and the old name is
   // needed again if the rename has to be undone.
   std::string oldName = Str(bottom->fileName);
   std::string newName = Str(top->fileName);
   Log("SNAPSHOT: %s Rename %s to %s\n", fn, oldName.c_str(), newName.c_str());
   derr = DiskLib_Rename(oldName.c_str(), newName.c_str(), info->allDataKeys);
   if (DISKLIB_FAILED(derr)) {
      Log("SNAPSHOT: %s failed to rename %s to %s with error %s (%u)\n", fn, oldName.c_str(),
          newName.c_str(), DiskLib_Err2String(derr), (unsigned)derr);
      SnapshotDiskTreeFreeDetached(root, top);
      return SnapshotMakeDiskLibError(derr);
   }
   SetName(&bottom->fileName, newName.c_str());
   if (bottom->owner != nullptr && bottom->diskInfo != nullptr) {
      SetName(&bottom->diskInfo->fileName, newName.c_str());
   }
   // The children still name the bottom's old file, so each is re-pointed at the new one. If one
   // fails, the rename is undone and the loop ends.
   for (SnapshotDiskTreeNode *c = bottom->firstChild; c != nullptr; c = c->nextSibling) {
      derr = DiskLib_ReparentChild(c->fileName, newName.c_str(), info->allDataKeys, false);
      if (DISKLIB_SUCCEEDED(derr)) {
         continue;
      }
      Log("SNAPSHOT:%s: Failed to reparent '%s' with '%s': %s (%u)", fn, Str(c->fileName),
          newName.c_str(), DiskLib_Err2String(derr), (unsigned)derr);
      SetName(&bottom->fileName, oldName.c_str());
      if (DISKLIB_FAILED(DiskLib_Rename(newName.c_str(), oldName.c_str(), info->allDataKeys))) {
         Log("SNAPSHOT: %s : error handler failed to rename '%s' to '%s'.  The chain may be "
             "inconsistent.\n",
             fn, newName.c_str(), oldName.c_str());
      } else {
         if (bottom->owner != nullptr && bottom->diskInfo != nullptr) {
            SetName(&bottom->diskInfo->fileName, oldName.c_str());
         }
         // Goes over all the children, those already moved to the new name and those not reached
         // yet, so that they end up naming the restored file. Failures here are only logged, and
         // derr keeps the error that started the undoing.
         for (SnapshotDiskTreeNode *b = bottom->firstChild; b != nullptr; b = b->nextSibling) {
            if (DISKLIB_FAILED(DiskLib_ReparentChild(b->fileName, oldName.c_str(),
                                                     info->allDataKeys, false))) {
               Log("SNAPSHOT: %s : error handler failed to reparent '%s' to '%s'.  The chain "
                   "may be inconsistent.\n",
                   fn, Str(b->fileName), oldName.c_str());
            }
         }
      }
      SnapshotDiskTreeFreeDetached(root, top);
      return SnapshotMakeDiskLibError(derr);
   }
   bottom->isFcdSnapshot = top->isFcdSnapshot;
   err = SnapshotConfigInfoCommit(info);
   // Accepts createType 11 and 27, as IsKovasObject does. The top's isNative has to be copied
   // before the next step frees its node.
   if ((bottom->createType & ~0x10u) == 11 && bottom->objectType == 3) {
      bottom->isNative = top->isNative;
   }
   SnapshotDiskTreeFreeDetached(root, top);
   if (err.code == SNAPSHOT_CONFIGWRITE) {
      err = SnapshotMakeError(SNAPSHOT_DICTIONARY, 0);
   }
   return err;
}

}  // namespace

extern "C" SnapshotError SnapshotFixDisksAfterCombine(SnapshotConfigInfo *info,
                                                      SnapshotDiskTreeNode *bottom,
                                                      SnapshotDiskTreeNode *top, SnapshotProgressFn,
                                                      void *, const char *keepFiles)
{
   // A run of one link has nothing to fold, and both forms rely on the bottom lying below the top.
   if (info == nullptr || bottom == nullptr || top == nullptr || bottom == top) {
      return SnapshotMakeError(SNAPSHOT_INVAL, 0);
   }
   // The choice also decides which node outlives the call: FixNative keeps the bottom and frees
   // the top, while FixRedoLog keeps the top and in the usual case frees the bottom. A caller must
   // not go on using both pointers.
   return bottom->isNative ? FixNative(info, bottom, top, keepFiles)
                           : FixRedoLog(info, bottom, top, keepFiles);
}
