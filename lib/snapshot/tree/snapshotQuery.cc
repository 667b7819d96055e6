/*
 * Read-mostly operations on a VM's snapshot information: one snapshot's
 * names and flags and their change, whether the VM has snapshots, the
 * helper snapshot, the disks of a snapshot or of the running state, a dump
 * for the log, and the whole tree as a flat array in pre-order.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "file/file.h"
#include "log/log.h"
#include "snapshot/tree/snapshotInt.h"

using snapshotint::kOk;

namespace {

// Used for bad arguments; the second value, the sub-error, is 0 because no lower-level failure
// lies behind it.
SnapshotError Inval()
{
   return SnapshotMakeError(SNAPSHOT_INVAL, 0);
}

// Hands err back unchanged, so a caller can wrap its return statement in it. A success passes
// through silently; only failures reach the log, under the caller's name.
SnapshotError Logged(const char *fn, SnapshotError err)
{
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s failed: %s (%u)\n", fn, Snapshot_Err2String(err), err.code);
   }
   return err;
}

// Keeps null as null, since strdup must not be given a null pointer. The caller owns the copy.
char *Dup(const char *s)
{
   return s != nullptr ? strdup(s) : nullptr;
}

/* ---- Tree export ---- */

struct Flattener {
   // The parsed snapshot information. It is not const because FillEntry takes the clone lists out
   // of its nodes.
   SnapshotConfigInfo *info;
   SnapshotTreeInfo *tree;
   // Index of the next unused slot in tree->entries. It only grows, so entry indices follow the
   // order of the visit.
   int32_t next = 0;
};

// Fills one zeroed entry from its node. Strings and tiers are copied, but the clone list is moved,
// so the entry stays valid after the SnapshotConfigInfo is freed. The sibling and child links
// start as -1 and are set later by Flatten, once those nodes have been given an index.
void FillEntry(Flattener *f, SnapshotTreeNode *node, SnapshotTreeEntry *e, int32_t parent)
{
   e->uid = node->uid;
   e->fileName = Dup(node->fileName);
   e->displayName = Dup(node->displayName);
   e->description = Dup(node->description);
   e->backupManifest = Dup(node->backupManifest);
   e->clones = node->clones;
   // The list now belongs to the entry. Without this reset both the node and the entry would point
   // at it, and FreeTreeInfo frees the entry's one.
   node->clones = nullptr;
   e->type = node->type;
   e->clientFlags = node->clientFlags;
   if (node->tiers != nullptr) {
      // The tier array has no stored length; a 0 ends it. For {4, 9, 0} n becomes 2, three slots
      // are allocated, two are copied, and calloc supplies the final 0.
      size_t n = 0;
      while (node->tiers[n] != 0) {
         n++;
      }
      e->tiers = (uint32_t *)calloc(n + 1, sizeof *e->tiers);
      memcpy(e->tiers, node->tiers, n * sizeof *e->tiers);
   }
   e->createTime = node->createTime;
   // Prepending at the address of the last next pointer is in effect an append without walking the
   // list. Disks a, b, c therefore come out in that order, matching the node's disk array. It
   // relies on diskFiles starting as null, which the zeroed entry gives.
   SnapshotStringList **tail = &e->diskFiles;
   for (int32_t k = 0; k < node->numDisks; k++) {
      if (node->disks[k].mode != 0) {
         e->hasIndependentDisks = true;
      }
      SnapshotStrListPrepend(tail, node->disks[k].fileName);
      tail = &(*tail)->next;
   }
   e->parent = parent;
   e->nextSibling = -1;
   e->firstChild = -1;
   // Compares node addresses, not uids. If the current node has no state-file name it never gets
   // here, and currentIndex keeps the -1 set in SnapshotDoGetTree.
   if (node == f->info->current) {
      f->tree->currentIndex = (int32_t)(e - f->tree->entries);
   }
}

/* Pre-order: a node, its children, then its next sibling.  Nodes without
 * a state-file name (the root) get no entry; their children are flattened
 * with the same parent.  Iterative, so a long chain is no deep recursion. */
void Flatten(Flattener *f, SnapshotTreeNode *start, int32_t parent)
{
   struct Frame {
      SnapshotTreeNode *node;
      int32_t parent;
   };
   // Pending nodes, each with the entry index its parent received, or -1 at the top level.
   std::vector<Frame> stack;
   /* Last entry index given under each parent, to link siblings. */
   std::vector<int32_t> lastChildOf((size_t)f->tree->count + 1, -1);
   // The same role as lastChildOf for entries whose parent is -1, which have no slot in that
   // vector.
   int32_t lastTop = -1;
   stack.push_back({start, parent});
   while (!stack.empty()) {
      Frame fr = stack.back();
      stack.pop_back();
      SnapshotTreeNode *node = fr.node;
      // The sibling goes on the stack before the child, so the child is popped first and its whole
      // subtree gets indices before the sibling does. Swapping the two pushes would break the
      // pre-order.
      if (node->sibling != nullptr) {
         stack.push_back({node->sibling, fr.parent});
      }
      // Stays the node's own parent unless the node gets an entry, which is how the children of an
      // unnamed node move up one level.
      int32_t childParent = fr.parent;
      // entries was sized by SnapshotCountNodes with screenshots included, which uses the same
      // file-name test. The two conditions must stay in step; the bound keeps writes inside the
      // array.
      if (node->fileName != nullptr && f->next < f->tree->count) {
         int32_t index = f->next++;
         SnapshotTreeEntry *e = &f->tree->entries[index];
         FillEntry(f, node, e, fr.parent);
         int32_t *last = fr.parent >= 0 ? &lastChildOf[(size_t)fr.parent] : &lastTop;
         // A parent's index is assigned before its children are visited, so the first child to
         // arrive finds -1 here and later ones leave the link alone.
         if (fr.parent >= 0 && f->tree->entries[fr.parent].firstChild == -1) {
            f->tree->entries[fr.parent].firstChild = index;
         }
         // Example: an unnamed root has children A and D, and A has children B and C. The indices
         // are A 0, B 1, C 2, D 3. A gets firstChild 1 and nextSibling 3, B gets nextSibling 2,
         // and A and D both have parent -1.
         if (*last >= 0) {
            f->tree->entries[*last].nextSibling = index;
         }
         *last = index;
         childParent = index;
      }
      if (node->child != nullptr) {
         // Without an entry of its own, a node passes its parent's index on here.
         stack.push_back({node->child, childParent});
      }
   }
}

// Copies the recently used uids that are still in the tree, closing the gaps. mruCount keeps the
// source length, so dropped uids show up as zeros at the end: {5, 8, 7} with 8 deleted becomes {5,
// 7, 0} with a count of 3. Readers have to skip zeros.
void PruneMRU(SnapshotConfigInfo *info, SnapshotTreeInfo *tree)
{
   tree->mruCount = info->mruCount;
   if (info->mruCount <= 0) {
      return;
   }
   tree->mru = (int32_t *)calloc((size_t)info->mruCount, sizeof *tree->mru);
   int32_t n = 0;
   for (int32_t i = 0; i < info->mruCount; i++) {
      int32_t uid = info->mru[i];
      if (uid != 0 && SnapshotTreeFindUID(info->root, uid) != nullptr) {
         tree->mru[n++] = uid;
      }
   }
}

// Releases everything SnapshotDoGetTree put into the tree, including the clone lists and cloneOf
// that were moved out of the SnapshotConfigInfo. A new owned field in an entry or in the tree has
// to be freed here too.
void FreeTreeInfo(SnapshotTreeInfo *tree)
{
   if (tree == nullptr) {
      return;
   }
   for (int32_t i = 0; i < tree->count; i++) {
      SnapshotTreeEntry *e = &tree->entries[i];
      free(e->fileName);
      free(e->displayName);
      free(e->description);
      free(e->backupManifest);
      free(e->tiers);
      SnapshotStrListFree(e->clones);
      SnapshotStrListFree(e->diskFiles);
   }
   free(tree->entries);
   SnapshotStrListFree(tree->cloneOf);
   free(tree->mru);
   free(tree->databasePath);
   free(tree);
}

/* ---- Disks ---- */

void AppendList(SnapshotStringList **list, const char *str)
{
   SnapshotStrListAppend(list, str);
}

// Every mode other than 0 and 1 is printed as "ind-nonpersistent", unknown values included.
const char *ModeName(int32_t mode)
{
   return mode == 0 ? "persistent" : mode == 1 ? "ind-persistent" : "ind-nonpersistent";
}

}  // namespace

extern "C" {

// Counts named nodes, including the siblings of the start node. Siblings are walked in the inner
// loop and children wait on the stack, so neither long chains nor wide levels recurse. The
// visiting order differs from Flatten, which does not matter for a total.
int32_t SnapshotCountNodes(SnapshotTreeNode *node, bool includeScreenshots)
{
   int32_t count = 0;
   std::vector<SnapshotTreeNode *> stack;
   if (node != nullptr) {
      stack.push_back(node);
   }
   while (!stack.empty()) {
      SnapshotTreeNode *n = stack.back();
      stack.pop_back();
      for (; n != nullptr; n = n->sibling) {
         // Types 3 and up are left out unless includeScreenshots is set. SnapshotDoGetTree passes
         // true, because Flatten gives those nodes entries as well.
         if (n->fileName != nullptr && (includeScreenshots || n->type < 3)) {
            count++;
         }
         if (n->child != nullptr) {
            stack.push_back(n->child);
         }
      }
   }
   return count;
}

// Appends a drawing of the tree to *buffer, which may be null at the start and is replaced by a
// new string the caller frees. node must not be null. A first child continues its parent's row;
// each further sibling starts a new row. With 1 as the root, 2 and 4 as its children and 3 below
// 2, the first row reads 1 2 3 and the second "+------>4".
void SnapshotPrintTree(SnapshotTreeNode *node, char **buffer, int32_t depth)
{
   std::string text = *buffer != nullptr ? *buffer : "";
   struct Frame {
      SnapshotTreeNode *node;
      int32_t depth;
      bool sibling;
   };
   std::vector<Frame> stack;
   stack.push_back({node, depth, false});
   while (!stack.empty()) {
      Frame fr = stack.back();
      stack.pop_back();
      // Only siblings need an indent, as a first child already stands right of its parent. Each
      // level is 8 characters wide, the same as a uid cell and the arrow, so at depth 2 one block
      // of spaces and the arrow put the uid in the third column.
      if (fr.sibling && fr.depth > 0) {
         for (int32_t i = 0; i < fr.depth - 1; i++) {
            text += "        ";
         }
         text += "+------>";
      }
      char cell[16];
      // Pads and cuts the uid to exactly 8 characters to keep the columns aligned.
      snprintf(cell, sizeof cell, "%-8.8s", std::to_string(fr.node->uid).c_str());
      text += cell;
      // Pushed below the child, so the child's subtree is printed in full before the sibling's row
      // begins.
      if (fr.node->sibling != nullptr) {
         stack.push_back({fr.node->sibling, fr.depth, true});
      }
      if (fr.node->child != nullptr) {
         stack.push_back({fr.node->child, fr.depth + 1, false});
      } else {
         // A leaf ends the row; whatever is popped next is a sibling that draws its own indent.
         text += "\n";
      }
   }
   free(*buffer);
   *buffer = strdup(text.c_str());
}

// Replaces a node's names, flags and tiers in memory only; Snapshot_SetInfo does the commit. A
// null name or description clears the stored one rather than keeping it.
SnapshotError SnapshotSetNodeInfo(SnapshotConfigInfo *info, int32_t uid, const char *displayName,
                                  const char *description, int32_t clientFlags, int32_t tierCount,
                                  const uint32_t *tiers)
{
   SnapshotTreeNode *node = SnapshotTreeFindUID(info->root, uid);
   if (node == nullptr || uid == 0) {
      return SnapshotMakeError(SNAPSHOT_UNKNOWNUID, 0);
   }
   // Both copies are made before the old strings are freed, so a caller may pass the node's own
   // displayName or description back in.
   char *name = Dup(displayName);
   char *desc = Dup(description);
   free(node->displayName);
   free(node->description);
   node->displayName = name;
   node->description = desc;
   node->clientFlags = clientFlags;
   // A negative count leaves the tiers alone, while 0 stores an empty list. The extra slot holds
   // the ending 0, so {7, 9} is stored as {7, 9, 0}. A 0 among the values would end the list early
   // for readers such as SnapshotTierVisitor.
   if (tierCount >= 0) {
      uint32_t *copy = (uint32_t *)calloc((size_t)tierCount + 1, sizeof *copy);
      for (int32_t i = 0; i < tierCount && tiers != nullptr; i++) {
         copy[i] = tiers[i];
      }
      free(node->tiers);
      node->tiers = copy;
   }
   return kOk;
}

// Each output pointer may be null if the caller does not want that value. On failure the outputs
// are not written. Returned strings are copies, because info is freed before the return, and the
// caller frees them.
SnapshotError Snapshot_GetInfo(const char *cfgPath, KeyLocatorState *klState,
                               KeySafeUserRing *ring, int32_t uid, char **displayName,
                               char **description, int32_t *clientFlags)
{
   static const char fn[] = "Snapshot_GetInfo";
   // Names and flags can be neither read nor changed while a snapshot is pending; Snapshot_SetInfo
   // refuses in the same way. Snapshot_GetDisks instead carries on with a mirror read.
   if (SnapshotPendingUncommittedUID() != 0) {
      return Logged(fn, SnapshotMakeError(SNAPSHOT_UNCOMMITTED, 0));
   }
   if (cfgPath == nullptr || uid == 0) {
      return Logged(fn, Inval());
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoGet(cfgPath, klState, ring, 2, &info);
   if (!SnapshotIsSuccess(err)) {
      return Logged(fn, err);
   }
   SnapshotTreeNode *node = SnapshotTreeFindUID(info->root, uid);
   if (node == nullptr) {
      err = SnapshotMakeError(SNAPSHOT_UNKNOWNUID, 0);
   } else {
      if (displayName != nullptr) {
         *displayName = Dup(node->displayName);
      }
      if (description != nullptr) {
         *description = Dup(node->description);
      }
      if (clientFlags != nullptr) {
         *clientFlags = node->clientFlags;
      }
   }
   SnapshotConfigInfoFree(info);
   return Logged(fn, err);
}

// Reads the configuration, changes the node through SnapshotSetNodeInfo and commits. The name,
// description and flags are all overwritten, so a caller changing one of them must pass the
// current values of the others; only the tiers can be left out, with a negative tierCount.
SnapshotError Snapshot_SetInfo(const char *cfgPath, KeyLocatorState *klState,
                               KeySafeUserRing *ring, int32_t uid, const char *displayName,
                               const char *description, int32_t clientFlags, int32_t tierCount,
                               const uint32_t *tiers)
{
   static const char fn[] = "Snapshot_SetInfo";
   if (SnapshotPendingUncommittedUID() != 0) {
      return Logged(fn, SnapshotMakeError(SNAPSHOT_UNCOMMITTED, 0));
   }
   if (cfgPath == nullptr || uid == 0) {
      return Logged(fn, Inval());
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoGet(cfgPath, klState, ring, 2, &info);
   if (!SnapshotIsSuccess(err)) {
      return Logged(fn, err);
   }
   err = SnapshotSetNodeInfo(info, uid, displayName, description, clientFlags, tierCount, tiers);
   // An unknown uid skips the commit, so nothing is written.
   if (SnapshotIsSuccess(err)) {
      err = SnapshotConfigInfoCommit(info);
   }
   SnapshotConfigInfoFree(info);
   return Logged(fn, err);
}

// True if the tree iteration counts any file nodes or if the VM needs consolidation, so it can be
// true with no snapshot left in the tree. The output is set to false before the read and stays so
// if the read fails.
SnapshotError Snapshot_HasRedoLogs(const char *cfgPath, KeyLocatorState *klState,
                                   KeySafeUserRing *ring, bool *hasRedoLogs)
{
   static const char fn[] = "Snapshot_HasRedoLogs";
   Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 8), "SNAPSHOT: %s '%s'\n", fn,
             cfgPath != nullptr ? cfgPath : "");
   if (cfgPath == nullptr || hasRedoLogs == nullptr) {
      return Inval();
   }
   *hasRedoLogs = false;
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoRead(cfgPath, klState, ring, SnapshotConfigMode(), 1,
                                              &info);
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   int32_t files = 0;
   SnapshotTreeIntIterate(info->root, SnapshotCountFileNodes, &files);
   *hasRedoLogs = files > 0 || info->needConsolidate;
   SnapshotConfigInfoFree(info);
   return kOk;
}

// Returns 0 when there is no helper snapshot. Despite being a query it can write: a helper uid
// that is no longer in the tree is reset and the change committed.
SnapshotError Snapshot_GetHelperUID(const char *cfgPath, KeyLocatorState *klState,
                                    KeySafeUserRing *ring, int32_t *uid)
{
   static const char fn[] = "Snapshot_GetHelperUID";
   if (cfgPath == nullptr || uid == nullptr) {
      return Inval();
   }
   *uid = 0;
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoRead(cfgPath, klState, ring, SnapshotConfigMode(), 2,
                                              &info);
   if (!SnapshotIsSuccess(err)) {
      return Logged(fn, err);
   }
   // If this commit fails, the caller gets the error and a uid of 0, as helperUID has already been
   // cleared in memory.
   if (info->helperUID != 0 && SnapshotTreeFindUID(info->root, info->helperUID) == nullptr) {
      info->helperUID = 0;
      err = SnapshotConfigInfoCommit(info);
   }
   *uid = info->helperUID;
   SnapshotConfigInfoFree(info);
   return Logged(fn, err);
}

// Collects the disks of one snapshot, or of the running state for uid -1. names, paths and epochs
// are parallel: position i describes the same disk in each. With compatibilityCheck the files are
// only looked up, so the lists stay empty and count stays 0, while total still tells how many
// disks were examined.
SnapshotError SnapshotGetDisksWork(SnapshotConfigInfo *info, int32_t uid, bool includeIndependent,
                                   bool compatibilityCheck, bool includeNvdimm,
                                   SnapshotStringList **names, SnapshotStringList **paths,
                                   int64_t **epochs, int32_t *count, int32_t *total)
{
   *names = nullptr;
   *paths = nullptr;
   if (epochs != nullptr) {
      *epochs = nullptr;
   }
   *count = 0;
   if (total != nullptr) {
      *total = 0;
   }
   SnapshotTreeNode *node =
      uid == -1 ? info->currentState : SnapshotTreeFindUID(info->root, uid);
   // The root is refused when asked for by uid.
   if (node == nullptr || (uid != -1 && node == info->root)) {
      return Inval();
   }
   int64_t *slots = nullptr;
   if (epochs != nullptr && node->numDisks > 0) {
      // Sized for all disks of the node, although filtered ones leave unused slots at the end.
      slots = (int64_t *)calloc((size_t)node->numDisks, sizeof *slots);
   }
   int32_t collected = 0;
   int32_t considered = 0;
   SnapshotError err = kOk;
   for (int32_t k = 0; k < node->numDisks; k++) {
      SnapshotDiskInfo *disk = &node->disks[k];
      if (disk->mode != 0 && !includeIndependent) {
         continue;
      }
      if (SnapshotDiskIsNvdimm(disk) && !includeNvdimm) {
         continue;
      }
      // Counts disks that pass both filters. With modes 0, 1, 0, no NVDIMMs and includeIndependent
      // false, the second disk is skipped and total is 2.
      considered++;
      char *full = nullptr;
      // A single disk whose file is missing fails the whole call, also in a compatibility check.
      if (disk->fileName == nullptr || !SnapshotFindFile(info, disk->fileName, &full)) {
         err = SnapshotMakeError(SNAPSHOT_NOTFOUND, 0);
         break;
      }
      if (!compatibilityCheck) {
         AppendList(names, disk->node);
         AppendList(paths, full != nullptr ? full : disk->fileName);
         if (slots != nullptr) {
            // Indexed by collected, not k, so that skipped disks leave no gap and epochs stay
            // aligned with the lists.
            slots[collected] = disk->epoch;
         }
         collected++;
      }
      free(full);
   }
   // No partial result gets out: the lists are freed and reset, and count, total and epochs still
   // hold the empty values set at the top.
   if (!SnapshotIsSuccess(err)) {
      SnapshotStrListFree(*names);
      SnapshotStrListFree(*paths);
      *names = nullptr;
      *paths = nullptr;
      free(slots);
      return err;
   }
   if (epochs != nullptr) {
      *epochs = slots;
   } else {
      free(slots);
   }
   *count = collected;
   if (total != nullptr) {
      *total = considered;
   }
   return kOk;
}

// Reads the configuration and leaves the selection to SnapshotGetDisksWork. epochs and total may
// be null; the other outputs are required. count, total and epochs are first written by that
// helper, so they mean something only once the read has succeeded.
SnapshotError Snapshot_GetDisks(const char *cfgPath, KeyLocatorState *klState,
                                KeySafeUserRing *ring, int32_t uid, bool includeIndependent,
                                bool compatibilityCheck, bool includeNvdimm,
                                SnapshotStringList **names, SnapshotStringList **paths,
                                int64_t **epochs, int32_t *count, int32_t *total)
{
   static const char fn[] = "Snapshot_GetDisks";
   if (names == nullptr || paths == nullptr || cfgPath == nullptr || count == nullptr) {
      return Inval();
   }
   *names = nullptr;
   *paths = nullptr;
   // While a snapshot is pending, the first read already asks for the mirror.
   bool mirror = SnapshotPendingUncommittedUID() != 0;
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoReadEx(cfgPath, klState, ring, SnapshotConfigMode(), 1,
                                                mirror, false, &info);
   if (!SnapshotIsSuccess(err)) {
      return Logged(fn, err);
   }
   // The requested snapshot may be the uncommitted one recorded in the configuration with nothing
   // pending according to SnapshotPendingUncommittedUID. That is known only after a read, hence
   // the second one with the mirror flag set.
   if (uid > 0 && !mirror && uid == info->uncommittedUID) {
      SnapshotConfigInfoFree(info);
      // Cleared so that no pointer to the freed information remains if the second read fails.
      info = nullptr;
      err = SnapshotConfigInfoReadEx(cfgPath, klState, ring, SnapshotConfigMode(), 1, true,
                                     false, &info);
      if (!SnapshotIsSuccess(err)) {
         return Logged(fn, err);
      }
   }
   err = SnapshotGetDisksWork(info, uid, includeIndependent, compatibilityCheck, includeNvdimm,
                              names, paths, epochs, count, total);
   SnapshotConfigInfoFree(info);
   return Logged(fn, err);
}

// Success means that every disk considered has its file; independent disks and NVDIMMs are not
// considered. names and paths must still be valid pointers, though they come back empty, and the
// result is in total, not count.
SnapshotError Snapshot_CheckDisksCompatible(const char *cfgPath, KeyLocatorState *klState,
                                            KeySafeUserRing *ring, int32_t uid,
                                            SnapshotStringList **names,
                                            SnapshotStringList **paths, int32_t *count,
                                            int32_t *total)
{
   return Snapshot_GetDisks(cfgPath, klState, ring, uid, false, true, false, names, paths,
                            nullptr, count, total);
}

SnapshotError Snapshot_GetDiskInfo(const char *cfgPath, KeyLocatorState *klState,
                                   KeySafeUserRing *ring, int32_t uid, bool includeIndependent,
                                   SnapshotStringList **deviceNames,
                                   SnapshotStringList **fileNames, int32_t *count)
{
   return Snapshot_GetDisks(cfgPath, klState, ring, uid, includeIndependent, false, false,
                            deviceNames, fileNames, nullptr, count, nullptr);
}

SnapshotError Snapshot_GetDiskInfoEx(const char *cfgPath, KeyLocatorState *klState,
                                     KeySafeUserRing *ring, int32_t uid, bool includeIndependent,
                                     SnapshotStringList **deviceNames,
                                     SnapshotStringList **fileNames, int64_t **epochs,
                                     int32_t *count, int32_t *total)
{
   return Snapshot_GetDisks(cfgPath, klState, ring, uid, includeIndependent, false, false,
                            deviceNames, fileNames, epochs, count, total);
}

// Differs from Snapshot_GetDiskInfo only in letting NVDIMM disks through the filter.
SnapshotError Snapshot_GetDiskInfoWithNvdimm(const char *cfgPath, KeyLocatorState *klState,
                                             KeySafeUserRing *ring, int32_t uid,
                                             bool includeIndependent,
                                             SnapshotStringList **deviceNames,
                                             SnapshotStringList **fileNames, int32_t *count)
{
   return Snapshot_GetDisks(cfgPath, klState, ring, uid, includeIndependent, false, true,
                            deviceNames, fileNames, nullptr, count, nullptr);
}

// Dumps the parsed information to the log. Only a failed read is returned as an error.
SnapshotError Snapshot_PrintInfo(const char *cfgPath, KeyLocatorState *klState,
                                 KeySafeUserRing *ring)
{
   static const char fn[] = "Snapshot_PrintInfo";
   if (cfgPath == nullptr) {
      return Inval();
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoGetEx(cfgPath, klState, ring, false, true, 1, false,
                                               &info);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: %s (%u)\n", fn, Snapshot_Err2String(err), err.code);
      return err;
   }
   // Replaces null by a visible text, as passing null to a %s format is undefined.
   auto s = [](const char *v) { return v != nullptr ? v : "(null)"; };
   Warning("%s: # snapshot info\n", cfgPath);
   Warning("   cfgFilename      = '%s'\n", s(info->cfgPath));
   Warning("   vmName           = '%s'\n", s(info->vmName));
   Warning("   vmPath           = '%s'\n", s(info->vmPath));
   Warning("   nvramFile        = '%s'\n", s(info->nvramPath));
   Warning("   currentSnapshot  = '%s'\n", s(info->current->fileName));
   Warning("   fileSearchPath   = '%s'\n", s(info->fileSearchPath));
   Warning("   workingDir       = '%s'\n", s(info->workingDir));
   Warning("   vmState          = %s\n", s(info->vmState));
   Warning("   vmState.readOnly = %d\n", info->vmStateReadOnly);
   Warning("   needConsolidate  = %d\n", info->needConsolidate);
   Warning("   cfgDict          = %p\n", (void *)info->config.dict);
   Warning("   tqsdDict         = %p\n", (void *)info->database.dict);
   Warning("   numDisks         = %d\n", info->currentState->numDisks);
   Warning("   dataSetsFile     = '%s'\n", s(info->diskStorePath));
   for (int32_t k = 0; k < info->currentState->numDisks; k++) {
      SnapshotDiskInfo *disk = &info->currentState->disks[k];
      Warning("   Disk_No_%d\n", k);
      Warning("          node     = %s\n", s(disk->node));
      Warning("          filename = '%s'\n", s(disk->fileName));
      Warning("          mode     = %s\n", ModeName(disk->mode));
   }
   // Must start as null, because SnapshotPrintTree appends to existing text and frees it.
   char *text = nullptr;
   SnapshotPrintTree(info->root, &text, 0);
   Warning("   Snapshot_Tree:\n%s\n", text);
   free(text);
   SnapshotDiskTreeNode *disks = nullptr;
   err = SnapshotDiskTreeGet(info, &disks);
   if (SnapshotIsSuccess(err)) {
      SnapshotDiskTreeDump(disks);
      SnapshotDiskTreeFree(disks, false);
   } else {
      // A disk tree that cannot be built is noted in the dump but does not fail the call, since
      // the rest has already been printed.
      Warning("   Disk tree: %s (%u)\n", Snapshot_Err2String(err), err.code);
   }
   Warning("\n");
   SnapshotConfigInfoFree(info);
   return kOk;
}

// Turns info into a flat tree for the caller, who releases it with Snapshot_FreeTree. It moves
// cloneOf and the nodes' clone lists out of info, so a second call on the same info would return a
// tree without them.
SnapshotError SnapshotDoGetTree(SnapshotConfigInfo *info, SnapshotTreeInfo **out)
{
   static const char fn[] = "SnapshotDoGetTree";
   *out = nullptr;
   SnapshotError err = SnapshotConfigInfoExpandVM(info);
   if (!SnapshotIsSuccess(err)) {
      return Logged(fn, err);
   }
   SnapshotTreeInfo *tree = (SnapshotTreeInfo *)calloc(1, sizeof *tree);
   // Has to come before Flatten, which uses count both as the bound for entries and to size its
   // sibling table.
   tree->count = SnapshotCountNodes(info->root, true);
   if (tree->count > 0) {
      tree->entries = (SnapshotTreeEntry *)calloc((size_t)tree->count, sizeof *tree->entries);
   }
   // 0 is a valid entry index, so "no current entry" needs its own value.
   tree->currentIndex = -1;
   tree->suspended = info->vmState != nullptr;
   for (int32_t k = 0; k < info->currentState->numDisks; k++) {
      if (info->currentState->disks[k].mode != 0) {
         tree->hasIndependentDisks = true;
      }
   }
   tree->needConsolidate = info->needConsolidate;
   tree->helperUID = info->helperUID;
   tree->cloneOf = info->cloneOf;
   // Ownership has passed to the tree; info must not keep a second pointer to the list.
   info->cloneOf = nullptr;
   tree->databasePath = Dup(info->tqsdPath);
   PruneMRU(info, tree);
   Flattener f;
   f.info = info;
   f.tree = tree;
   // Parent -1 marks top-level entries, here the children of an unnamed root.
   Flatten(&f, info->root, -1);
   *out = tree;
   return kOk;
}

SnapshotError Snapshot_GetTree(const char *cfgPath, KeyLocatorState *klState,
                               KeySafeUserRing *ring, SnapshotTreeInfo **tree)
{
   if (cfgPath == nullptr || tree == nullptr) {
      return Inval();
   }
   *tree = nullptr;
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoRead(cfgPath, klState, ring, SnapshotConfigMode(), 1,
                                              &info);
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   err = SnapshotDoGetTree(info, tree);
   SnapshotConfigInfoFree(info);
   return err;
}

// Builds the tree from a configuration dictionary the caller already holds, which remains the
// caller's.
SnapshotError Snapshot_GetTreeFromDict(const char *cfgPath, Dictionary *dict,
                                       SnapshotTreeInfo **tree)
{
   if (cfgPath == nullptr || dict == nullptr || tree == nullptr) {
      return Inval();
   }
   *tree = nullptr;
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoReadFromCfgDict(cfgPath, dict, 1, &info);
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   err = SnapshotDoGetTree(info, tree);
   // Detaches the caller's dictionary before info is freed. This has to happen whether or not
   // SnapshotDoGetTree succeeded.
   info->config.dict = nullptr;
   SnapshotConfigInfoFree(info);
   return err;
}

void Snapshot_FreeTree(SnapshotTreeInfo *tree)
{
   FreeTreeInfo(tree);
}

}  // extern "C"

/* ---- Tree visitors of the delete, tier and path operations ---- */

extern "C" {

// Counts the nodes that carry visit->tier and remembers the oldest. visit->count must start at 0:
// it marks the first match, which is taken whatever oldestTime holds. With equal times the node
// visited first stays.
SnapshotError SnapshotTierVisitor(SnapshotTreeNode *node, void *data)
{
   SnapshotTierVisit *visit = static_cast<SnapshotTierVisit *>(data);
   for (const uint32_t *t = node->tiers; t != nullptr && *t != 0; t++) {
      if (*t == visit->tier) {
         if (visit->count == 0 || node->createTime < visit->oldestTime) {
            visit->oldestTime = node->createTime;
            visit->oldestUID = node->uid;
         }
         visit->count++;
         // A tier listed twice on one node counts once.
         break;
      }
   }
   return kOk;
}

// Returns success on a match too, so it does not ask for the visit to end. If several nodes refer
// to the same file, the one visited last becomes the owner. owner is written only on a match, so
// the caller has to preset it.
SnapshotError SnapshotFindDiskOwner(SnapshotTreeNode *node, void *data)
{
   SnapshotDiskOwnerVisit *visit = static_cast<SnapshotDiskOwnerVisit *>(data);
   visit->visited++;
   for (int32_t k = 0; k < node->numDisks; k++) {
      if (node->disks[k].fileName != nullptr &&
          File_IsSameFile(node->disks[k].fileName, visit->path)) {
         visit->owner = node;
         break;
      }
   }
   return kOk;
}

// Gathers the nodes that have a disk on the given device, compared without regard to case. The
// array grows by one per match and holds borrowed node pointers, so it is usable only as long as
// the tree. nodes must start as null, or as a heap block, with a matching count.
SnapshotError SnapshotFindNodesWithDisk(SnapshotTreeNode *node, void *data)
{
   SnapshotNodesWithDisk *visit = static_cast<SnapshotNodesWithDisk *>(data);
   for (int32_t k = 0; k < node->numDisks; k++) {
      if (node->disks[k].node != nullptr && strcasecmp(node->disks[k].node, visit->device) == 0) {
         SnapshotTreeNode **grown = static_cast<SnapshotTreeNode **>(
            realloc(visit->nodes, ((size_t)visit->count + 1) * sizeof *visit->nodes));
         // The old array is still held in visit->nodes when realloc fails, so the caller can free
         // it as usual.
         if (grown == nullptr) {
            return SnapshotMakeError(SNAPSHOT_MEM, 0);
         }
         visit->nodes = grown;
         visit->nodes[visit->count++] = node;
         // One matching disk is enough; going on could list the same node twice.
         break;
      }
   }
   return kOk;
}

// Records a failed path with its own copy of the string. After 100 records further ones are
// dropped silently, so a count of 100 can mean that there were more.
void SnapshotPathPrefixChangeErrorAdd(SnapshotPathErrors *errors, const char *path, uint32_t code,
                                      uint64_t subError)
{
   if (errors->count >= 100) {
      return;
   }
   SnapshotPathError *e = &errors->entries[errors->count++];
   e->path = Dup(path);
   e->code = code;
   e->subError = subError;
}

}  // extern "C"
