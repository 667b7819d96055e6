/*
 * Consolidation of a powered-off VM: deleting snapshots leaves runs of
 * delta links that no snapshot and no running state owns; each run is
 * combined into its top link (the one nearest the base disk), which keeps
 * its file and takes over the run's bottom, its children and its disk
 * record, and the folded links are deleted.
 *
 * Order and crash safety: the disk library writes resume markers while it
 * combines, so a cancelled or interrupted combine continues where it
 * stopped; each run's fix-up writes the database before the folded links
 * are deleted, and "snapshot.needConsolidate" is cleared only after every
 * run is done.  A run found again by a later call is therefore either
 * still whole or already consolidated.
 *
 * Callers: the offline object model's Consolidate and space query.
 */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "disklib/diskLib.h"
#include "disklib/maint/diskLibChainModify.h"
#include "disklib/handle/diskLibSize.h"
#include "featureState/featureState.h"
#include "file/file.h"
#include "log/log.h"
#include "snapshot/snapshot.h"
#include "snapshot/ops/snapshotConsolidateInt.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"
#include "objlib/objlib.h"
#include "snapshot/ops/snapshotObjectSnap.h"

using snapshotint::Err;
using snapshotint::kOk;
using snapshotint::Str;

namespace {

/* The open flag member after the flags that a consolidating open sets. */
constexpr uint64_t kConsolidateOpenOption = 1;

void LogFailed(const char *fn, SnapshotError err)
{
   Log("SNAPSHOT: %s failed: %s (%u)\n", fn, Snapshot_Err2String(err), err.code);
}

/* X cannot be merged with its only child. */
bool IsBreak(const SnapshotDiskTreeNode *x)
{
   // A link that a snapshot owns has to keep its own content, so it cannot take in its child. It
   // can still be the bottom of a run that began above it.
   if (x->fileName == nullptr || x->owner != nullptr || x->isFcdSnapshot || !x->isDeletable) {
      return true;
   }
   const SnapshotDiskTreeNode *c = x->firstChild;
   // With no child there is nothing to fold in. With two or more, the link would take on one
   // branch's writes and change what the other branches read through it.
   if (c == nullptr || c->nextSibling != nullptr) {
      return true;
   }
   // Folding ends the child as a link of its own, so a child that is not deletable, or whose
   // owning snapshot has clones, keeps its parent from merging. A run open above that parent then
   // ends with the parent as its bottom.
   if (c->owner != nullptr && c->owner->clones != nullptr) {
      return true;
   }
   return !c->isDeletable;
}

void CloseAll(DiskHandle handle, const char *fn, SnapshotError *result)
{
   // A null handle means nothing was opened. A close failure replaces *result only while that
   // still holds success, so the first error of an operation is the one reported.
   if (handle == nullptr) {
      return;
   }
   DiskLibError derr = DiskLib_Close(handle);
   if (DISKLIB_FAILED(derr)) {
      Log("SNAPSHOT: %s: Failed to close: %s (%u).\n", fn, DiskLib_Err2String(derr),
          (unsigned)derr);
      if (SnapshotIsSuccess(*result)) {
         *result = SnapshotMakeDiskLibError(derr);
      }
   }
}

/* Opens the links from top down to bottom (top first), each attached as
 * the child of the chain opened so far; *count is the links opened. */
SnapshotError OpenRun(const char *fn, KeySafeUserRing *ring, SnapshotDiskTreeNode *bottom,
                      SnapshotDiskTreeNode *top, uint32_t flags, uint64_t options,
                      bool estimate, MsgList **messages, DiskHandle *out,
                      uint32_t *count)
{
   *out = nullptr;
   *count = 0;
   DiskHandle chain = nullptr;
   // First children are enough to follow, because a link of a run above its bottom has exactly one
   // child. A run L2, L3, L4 is opened in that order and gives a count of 3. On success the one
   // handle in *out stands for the whole chain and is the caller's to close; on failure *out stays
   // null.
   for (SnapshotDiskTreeNode *n = top; n != nullptr; n = n->firstChild) {
      DiskLibOpenParams params;
      memset(&params, 0, sizeof params);
      params.path = n->fileName;
      params.openFlags = flags;
      params.openOptions = options;
      params.keyRing = ring;
      params.msgList = messages != nullptr ? *messages : nullptr;
      DiskHandle h = nullptr;
      DiskLibError derr = DiskLib_OpenWithParams(&params, &h, nullptr);
      if (DISKLIB_FAILED(derr)) {
         Log("SNAPSHOT: %s: Failed to open disk '%s': %s (%u).\n", fn, Str(n->fileName),
             DiskLib_Err2String(derr), (unsigned)derr);
         SnapshotError err = SnapshotOpenError(derr);
         SnapshotError ignored = kOk;
         CloseAll(chain, fn, &ignored);
         return err;
      }
      if (!estimate && n->objectType == OBJLIB_TYPE_KOVAS) {
         /* A split of an earlier consolidate may have left this link's old
          * state aside; it goes before the link is combined. */
         SnapshotError err = SnapshotKovasFixConsolidatedDisk(ring, h, n->fileName);
         // The link is not attached yet, so it and the chain above it are two handles to close.
         if (!SnapshotIsSuccess(err)) {
            DiskLib_Close(h);
            SnapshotError ignored = kOk;
            CloseAll(chain, fn, &ignored);
            return err;
         }
      }
      if (chain != nullptr) {
         derr = DiskLib_Attach(chain, h);
         if (DISKLIB_FAILED(derr)) {
            /* The attach closed the chain opened so far. */
            if (estimate) {
               Log("SNAPSHOT: %s: Failed to attach disks: %s (%u).\n", fn,
                   DiskLib_Err2String(derr), (unsigned)derr);
            } else {
               Log("SNAPSHOT: %s: Failed to attach disk cur=%s: %s (%u).\n", fn,
                   Str(n->fileName), DiskLib_Err2String(derr), (unsigned)derr);
            }
            DiskLib_Close(h);
            return SnapshotMakeDiskLibError(derr);
         }
      }
      chain = h;
      (*count)++;
      if (n == bottom) {
         break;
      }
   }
   *out = chain;
   return kOk;
}

/* The bytes of every link from bottom up to, not including, top, in
 * 512-byte units; 0 when the storage merges the run itself. */
uint64_t ChainWeight(const SnapshotConsolidateChain &c)
{
   // The top's size is left out, but its isNative still counts: one link that is not native is
   // enough for the sum to be used. Links of 1000 and 100 bytes below the top give (1100 + 511) /
   // 512 = 3 units, a part unit counting as a whole one.
   uint64_t bytes = 0;
   bool allNative = c.top->isNative;
   for (SnapshotDiskTreeNode *n = c.bottom; n != nullptr && n != c.top; n = n->parent) {
      bytes += n->spaceFigure2;
      allNative = allNative && n->isNative;
   }
   return allNative ? 0 : (bytes + 511) / 512;
}

SnapshotConsolidateSpaceEntry *EntryFor(SnapshotConsolidateInfoArray *array, const char *id)
{
   for (uint32_t i = 0; i < array->count; i++) {
      if (strcmp(array->entries[i].fileSystemId, id) == 0) {
         return &array->entries[i];
      }
   }
   // Growing may move the entries, so a pointer returned by an earlier call must not be used after
   // this one. If realloc fails, the old block still belongs to the array.
   SnapshotConsolidateSpaceEntry *grown = static_cast<SnapshotConsolidateSpaceEntry *>(
      realloc(array->entries, (array->count + 1) * sizeof *array->entries));
   if (grown == nullptr) {
      return nullptr;
   }
   array->entries = grown;
   SnapshotConsolidateSpaceEntry *e = &array->entries[array->count];
   e->fileSystemId = strdup(id);
   // The count has not been raised yet, so the half-made entry stays outside the range that
   // Snapshot_FreeConsolidateInfoArray walks.
   if (e->fileSystemId == nullptr) {
      return nullptr;
   }
   e->bytesNeeded = 0;
   e->bytesFreed = 0;
   array->count++;
   return e;
}

/* The runs of the VM's disk tree, split where the storage merges a part
 * itself. */
SnapshotError FindChains(SnapshotConfigInfo *info, SnapshotDiskTreeNode *root, bool split,
                         SnapshotConsolidateChainArray *chains)
{
   SnapshotError err = SnapshotConsolidateFillArray(info, root, nullptr, chains);
   // The size is read again on each pass, so a remaining piece appended below is split in its
   // turn. For links that are not Kovas objects this ends, because a piece with a native bottom
   // comes back whole as remaining.
   for (size_t i = 0; split && SnapshotIsSuccess(err) && i < chains->size(); i++) {
      SnapshotConsolidateChain preferred = {nullptr, nullptr, 0};
      SnapshotConsolidateChain remaining = {nullptr, nullptr, 0};
      SnapshotConsolidateChain c = (*chains)[i];
      err = SnapshotSplitConsolidateData(info, &c, false, &preferred, &remaining);
      if (!SnapshotIsSuccess(err)) {
         break;
      }
      // The preferred piece takes the run's slot and the remaining one goes to the end, so
      // preferred is combined first. In the plain split the two share a link, which has to come
      // out of the first fix-up as the survivor before it serves as the bottom of the second
      // piece.
      if (preferred.bottom != nullptr && remaining.bottom != nullptr) {
         (*chains)[i] = preferred;
         chains->push_back(remaining);
      } else {
         (*chains)[i] = preferred.bottom != nullptr ? preferred : remaining;
      }
   }
   return err;
}

}  // namespace

SnapshotError SnapshotOpenError(DiskLibError err)
{
   // A failed lock arrives as a file I/O error with the lock result in bits 12 to 15. It gets a
   // code of its own, so that callers can tell a locked disk from other disk library failures.
   if (DISKLIB_ERROR_CODE(err) == DISKLIBERR_FILEIO && ((err >> 12) & 0xfu) == FILEIO_LOCK) {
      return Err(SNAPSHOT_DISKLOCKED);
   }
   return SnapshotMakeDiskLibError(err);
}

SnapshotError SnapshotConfigAndDiskTreeGet(const char *cfgPath, KeyLocatorState *klState,
                                           KeySafeUserRing *ring, int32_t lockMode,
                                           SnapshotConfigInfo **info,
                                           SnapshotDiskTreeNode **root)
{
   SnapshotError err = SnapshotConfigInfoGetEx(cfgPath, klState, ring, SnapshotConfigMode(), false,
                                               lockMode, false, info);
   if (SnapshotIsSuccess(err)) {
      // Nothing is released here: if the tree cannot be built, the loaded *info is still the
      // caller's to free.
      err = SnapshotDiskTreeGet(*info, root);
   }
   return err;
}

// The open argument is the top of the run in progress, or null. A link that can merge starts a run
// or carries it on; a break closes the run with itself as the bottom. Take L1 owned by a snapshot,
// L2 and L3 unowned with one child each, and L4 a leaf: L1 is a break with nothing open, L2
// starts, L3 continues, and L4 closes the run with bottom L4 and top L2. A leaf is a break, so no
// run stays open, and a run has at least two links, as SnapshotFixDisksAfterCombine requires.
SnapshotError SnapshotConsolidateFillArray(SnapshotConfigInfo *info, SnapshotDiskTreeNode *node,
                                           SnapshotDiskTreeNode *open,
                                           SnapshotConsolidateChainArray *chains)
{
   /* Siblings iteratively, children recursively: a tree is as deep as its
    * longest chain (bounded by the tree's build) but may be very wide. */
   for (SnapshotDiskTreeNode *x = node; x != nullptr; x = x->nextSibling) {
      // An open run comes from a parent with exactly one child, so it can belong only to the first
      // node of a sibling list.
      SnapshotDiskTreeNode *start = x == node ? open : nullptr;
      SnapshotError err = kOk;
      if (IsBreak(x)) {
         if (start != nullptr) {
            chains->push_back(SnapshotConsolidateChain{x, start, 0});
         }
         err = SnapshotConsolidateFillArray(info, x->firstChild, nullptr, chains);
      } else {
         err = SnapshotConsolidateFillArray(info, x->firstChild, start != nullptr ? start : x,
                                            chains);
      }
      if (!SnapshotIsSuccess(err)) {
         LogFailed("SnapshotConsolidateFillArray", err);
         return err;
      }
   }
   return kOk;
}

SnapshotError SnapshotSplitConsolidateData(SnapshotConfigInfo *info,
                                           const SnapshotConsolidateChain *chain,
                                           bool fromWorkItems, SnapshotConsolidateChain *preferred,
                                           SnapshotConsolidateChain *remaining)
{
   static const char fn[] = "SnapshotSplitConsolidateData";
   *preferred = SnapshotConsolidateChain{nullptr, nullptr, 0};
   *remaining = SnapshotConsolidateChain{nullptr, nullptr, 0};
   if (chain->bottom != nullptr && chain->bottom->objectType == OBJLIB_TYPE_KOVAS) {
      return SnapshotKovasSplitDiskChain(info, chain, fromWorkItems, preferred, remaining);
   }
   SnapshotDiskTreeNode *b = chain->bottom;
   SnapshotDiskTreeNode *t = chain->top;
   // Walks up from the bottom to the top or the first native link, whichever comes first. With
   // bottom L5, then L4, a native L3 and top L2, preferred becomes L5 to L3 and remaining L3 to
   // L2. A native bottom has nothing beneath it to combine, so the run comes back as remaining
   // alone.
   for (SnapshotDiskTreeNode *n = b; n != nullptr; n = n->parent) {
      // The top is tested before isNative, so a native top does not split the run, which comes
      // back whole as preferred.
      if (n == t) {
         *preferred = SnapshotConsolidateChain{b, t, chain->native};
         break;
      }
      if (n->isNative) {
         *remaining = SnapshotConsolidateChain{n, t, chain->native};
         if (n != b) {
            *preferred = SnapshotConsolidateChain{b, n, chain->native};
         }
         break;
      }
   }
   if (preferred->bottom != nullptr) {
      Log("SNAPSHOT: %s: preferredChainPtr->bottom set to %s disk path, preferredChainPtr->top "
          "set to %s disk path.\n",
          fn, Str(preferred->bottom->fileName), Str(preferred->top->fileName));
   }
   if (remaining->bottom != nullptr) {
      Log("SNAPSHOT: %s: remainingChainPtr->bottom set to %s disk path, remainingChainPtr->top "
          "set to %s disk path.\n",
          fn, Str(remaining->bottom->fileName), Str(remaining->top->fileName));
   }
   return kOk;
}

// Turns the position within one combine into a position over the whole consolidation and passes it
// to the caller's callback, whose answer goes back to the disk library. With no callback to ask,
// the answer is true.
bool SnapshotProgress(void *data, uint64_t position, uint64_t end)
{
   static const char fn[] = "SnapshotProgress";
   SnapshotProgressData *p = static_cast<SnapshotProgressData *>(data);
   if (p == nullptr || p->itemCount == 0 || p->fn == nullptr) {
      return true;
   }
   uint64_t current = 0;
   uint64_t maximum = 0;
   // An end of 0 is read as position 0 of 1, which keeps the divisions below defined.
   uint64_t fraction = end == 0 ? 0 : position;
   uint64_t whole = end == 0 ? 1 : end;
   if (!p->weights.empty()) {
      uint64_t w = p->currentItem >= 0 && (size_t)p->currentItem < p->weights.size()
                      ? p->weights[(size_t)p->currentItem]
                      : 0;
      // Multiplying first keeps the steps within a run. With 100 units done, a run of weight 50
      // and position 1 of 4, current is 100 + 1 * 50 / 4 = 112; dividing first would give 100.
      current = p->weightDone + fraction * w / whole;
      maximum = p->totalWeight;
      Log("SNAPSHOT: %s: curDisk %u, workCurDisk %lu, tsCur %lu, tsMax %lu, pos %lu, end %lu, "
          "cur %lu, max %lu.\n",
          fn, (unsigned)p->currentItem, (unsigned long)w, (unsigned long)p->weightDone,
          (unsigned long)p->totalWeight, (unsigned long)position, (unsigned long)end,
          (unsigned long)current, (unsigned long)maximum);
   } else {
      // Without weights the runs count alike, at 512 steps apiece: halfway through the second of
      // four runs, current is 512 + 256 = 768 of 2048.
      current = (uint64_t)p->currentItem * 512 + fraction * 512 / whole;
      maximum = (uint64_t)p->itemCount * 512;
   }
   return p->fn(p->data, current, maximum);
}

SnapshotError SnapshotCombineDisks(KeySafeUserRing *ring, SnapshotDiskTreeNode *bottom,
                                   SnapshotDiskTreeNode *top, SnapshotProgressData *adapter,
                                   MsgList **messages)
{
   static const char fn[] = "SnapshotCombineDisks";
   Log("SNAPSHOT: %s: Consolidating from '%s' to '%s'.\n", fn, Str(bottom->fileName),
       Str(top->fileName));
   // No data is moved here for a native run; FixNative later gives the bottom a new parent and
   // name and takes out the links above it.
   if (bottom->isNative) {
      return kOk;
   }
   DiskHandle chain = nullptr;
   uint32_t links = 0;
   SnapshotError err =
      OpenRun(fn, ring, bottom, top, DISKLIB_OPEN_LOCK, kConsolidateOpenOption,
              false, messages, &chain, &links);
   if (SnapshotIsSuccess(err)) {
      DiskLibError derr =
         DiskLib_Combine(chain, 0, links, adapter != nullptr ? SnapshotProgress : nullptr, adapter);
      if (DISKLIB_FAILED(derr)) {
         Log("SNAPSHOT: %s: Failed to combine: %s (%u).\n", fn, DiskLib_Err2String(derr),
             (unsigned)derr);
         err = SnapshotMakeDiskLibError(derr);
      }
   }
   // The chain is closed after a failed combine too. After a good one, a failed close becomes the
   // result, so the caller does not go on to the fix-up that deletes links.
   CloseAll(chain, fn, &err);
   if (!SnapshotIsSuccess(err) && err.code != SNAPSHOT_DISKLIB) {
      LogFailed(fn, err);
   }
   return err;
}

// Keeps a balance for each file system as if the runs were combined in call order. If a first run
// needs 10 bytes and frees 30 on one file system, bytesNeeded is 10 and bytesFreed 30; a second
// run needing 50 uses up the 30 and raises bytesNeeded by 20, to 30. Calls must therefore follow
// the order of the consolidation.
SnapshotError SnapshotFillConsolidateInfoArray(DiskHandle handle, const char *destinationPath,
                                               uint32_t offset, uint32_t count,
                                               SnapshotConsolidateInfoArray *array)
{
   static const char fn[] = "SnapshotFillConsolidateInfoArray";
   uint64_t need = 0;
   DiskLibError derr =
      DiskLib_SpaceNeededForCombine(handle, offset, count, false, nullptr, nullptr, &need);
   if (DISKLIB_FAILED(derr)) {
      Log("SNAPSHOT: %s: Failed to get the space requirements: %s (%u).\n", fn,
          DiskLib_Err2String(derr), (unsigned)derr);
      SnapshotError err = SnapshotMakeDiskLibError(derr);
      LogFailed(fn, err);
      return err;
   }
   char *id = File_GetUniqueFileSystemID(destinationPath);
   if (id == nullptr) {
      Log("SNAPSHOT:%s: Failed to get the file system unique id.\n", fn);
      LogFailed(fn, Err(SNAPSHOT_INVAL));
      return Err(SNAPSHOT_INVAL);
   }
   SnapshotConsolidateSpaceEntry *e = EntryFor(array, id);
   free(id);
   if (e == nullptr) {
      LogFailed(fn, Err(SNAPSHOT_MEM));
      return Err(SNAPSHOT_MEM);
   }
   // The need is booked before the bytes this run frees, because the links it folds are deleted
   // only once their data has been combined.
   if (e->bytesFreed >= need) {
      e->bytesFreed -= need;
   } else {
      e->bytesNeeded += need - e->bytesFreed;
      e->bytesFreed = 0;
   }
   // A single link folds nothing away and so frees nothing.
   if (count < 2) {
      return kOk;
   }
   DiskLibSpaceList *used = nullptr;
   derr = DiskLib_LinksSpaceUsed(handle, offset, count - 1, false, &used);
   if (DISKLIB_FAILED(derr)) {
      Log("SNAPSHOT: %s: Failed to get the space used: %s (%u).\n", fn, DiskLib_Err2String(derr),
          (unsigned)derr);
      SnapshotError err = SnapshotMakeDiskLibError(derr);
      LogFailed(fn, err);
      return err;
   }
   SnapshotError err = kOk;
   // The links may lie on other file systems than the destination, so each is credited to its own.
   // The pointer e must not be used from here on, since EntryFor may move the entries.
   for (uint32_t i = 0; used != nullptr && i < used->count && SnapshotIsSuccess(err); i++) {
      char *fs = File_GetUniqueFileSystemID(used->entries[i].path);
      SnapshotConsolidateSpaceEntry *f = fs != nullptr ? EntryFor(array, fs) : nullptr;
      free(fs);
      if (f == nullptr) {
         err = Err(SNAPSHOT_MEM);
         break;
      }
      f->bytesFreed += used->entries[i].bytes;
   }
   DiskLib_FreeSpaceList(used);
   if (!SnapshotIsSuccess(err)) {
      LogFailed(fn, err);
   }
   return err;
}

extern "C" {

SnapshotError Snapshot_Consolidate(const char *cfgPath, KeyLocatorState *klState,
                                   KeySafeUserRing *ring, SnapshotProgressFn progress,
                                   void *progressData, MsgList **messages)
{
   static const char fn[] = "Snapshot_Consolidate";
   if (SnapshotPendingUncommittedUID() != 0) {
      return Err(SNAPSHOT_UNCOMMITTED);
   }
   if (cfgPath == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   SnapshotCleanupUncommitted(cfgPath, klState, ring);
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err =
      SnapshotConfigInfoGetEx(cfgPath, klState, ring, SnapshotConfigMode(), false, 2, false, &info);
   // The helper snapshot is deleted before the tree is built, so the runs are looked for with it
   // already gone. A UID that no longer names a snapshot is cleared and saved in the same way as a
   // successful delete.
   if (SnapshotIsSuccess(err) && info->helperUID != 0) {
      int32_t helper = info->helperUID;
      err = SnapshotDeleteWork(info, &helper, 1, true, false, false);
      if (err.code == SNAPSHOT_UNKNOWNUID) {
         info->helperUID = 0;
         err = kOk;
      }
      if (SnapshotIsSuccess(err)) {
         err = SnapshotConfigInfoCommit(info);
      }
   }
   SnapshotDiskTreeNode *root = nullptr;
   if (SnapshotIsSuccess(err)) {
      err = SnapshotDiskTreeGet(info, &root);
   }
   SnapshotConsolidateChainArray chains;
   if (SnapshotIsSuccess(err)) {
      err = FindChains(info, root, true, &chains);
   }
   SnapshotProgressData adapter;
   adapter.fn = progress;
   adapter.data = progressData;
   adapter.itemCount = (int32_t)chains.size();
   adapter.currentItem = 0;
   adapter.weightDone = 0;
   adapter.totalWeight = 1;
   if (SnapshotIsSuccess(err) && progress != nullptr &&
       FeatureState_IsOn(FEATURE_ConsolidateProgress)) {
      uint64_t total = 0;
      // The weights are taken before the first run because the fix-ups free nodes that ChainWeight
      // walks. weights[i] belongs to chains[i], and a sum of 0 is raised to 1 so that the maximum
      // reported is not 0.
      for (const SnapshotConsolidateChain &c : chains) {
         adapter.weights.push_back(ChainWeight(c));
         total += adapter.weights.back();
      }
      adapter.totalWeight = total == 0 ? 1 : total;
   }
   // A run is combined and fixed up before the next one is touched. The first error ends the loop
   // and skips the step that clears needConsolidate.
   for (size_t i = 0; SnapshotIsSuccess(err) && i < chains.size(); i++) {
      SnapshotConsolidateChain c = chains[i];
      err = SnapshotCombineDisks(info->allDataKeys, c.bottom, c.top,
                                 progress != nullptr ? &adapter : nullptr, messages);
      if (SnapshotIsSuccess(err)) {
         err = SnapshotFixDisksAfterCombine(info, c.bottom, c.top, progress, progressData,
                                            nullptr);
      }
      // The fix-up may have freed one end of the run, so the accounting goes by index and does not
      // look at the nodes again.
      if (SnapshotIsSuccess(err)) {
         if (!adapter.weights.empty()) {
            adapter.weightDone += adapter.weights[i];
         }
         adapter.currentItem++;
      }
   }
   // With no runs found the loop does nothing, and the flag is still cleared and written.
   if (SnapshotIsSuccess(err)) {
      info->needConsolidate = false;
      info->uncommittedUID = 0;
      err = SnapshotConfigInfoCommit(info);
      if (err.code == SNAPSHOT_CONFIGWRITE) {
         err = SnapshotMakeError(SNAPSHOT_DICTIONARY, 0);
      }
   }
   if (root != nullptr) {
      SnapshotDiskTreeFree(root, true);
   }
   SnapshotConfigInfoFree(info);
   if (!SnapshotIsSuccess(err)) {
      LogFailed("SnapshotConsolidate", err);
      LogFailed(fn, err);
   }
   return err;
}

SnapshotError Snapshot_SpaceNeededForConsolidate(const char *cfgPath, KeyLocatorState *klState,
                                                 KeySafeUserRing *ring,
                                                 SnapshotConsolidateInfoArray **out)
{
   static const char fn[] = "Snapshot_SpaceNeededForConsolidate";
   if (cfgPath == nullptr || out == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   *out = nullptr;
   if (SnapshotConfigMode()) {
      Log("SNAPSHOT: %s: Cannot estimate the space required to consolidatedisks for a "
          "powered-on VM.\n",
          fn);
      return Err(SNAPSHOT_INVAL);
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err =
      SnapshotConfigInfoGetEx(cfgPath, klState, ring, false, false, 1, false, &info);
   SnapshotDiskTreeNode *root = nullptr;
   if (SnapshotIsSuccess(err)) {
      err = SnapshotDiskTreeGet(info, &root);
   }
   SnapshotConsolidateChainArray chains;
   if (SnapshotIsSuccess(err)) {
      err = FindChains(info, root, false, &chains);
   }
   // Zeroed memory is a valid empty array, so a VM with nothing to consolidate gets an array with
   // a count of 0, not a null pointer.
   SnapshotConsolidateInfoArray *array =
      static_cast<SnapshotConsolidateInfoArray *>(calloc(1, sizeof *array));
   if (SnapshotIsSuccess(err) && array == nullptr) {
      err = Err(SNAPSHOT_MEM);
   }
   for (size_t i = 0; SnapshotIsSuccess(err) && i < chains.size(); i++) {
      SnapshotDiskTreeNode *b = chains[i].bottom;
      SnapshotDiskTreeNode *t = chains[i].top;
      // The estimate covers the part up to the first native link. With bottom L5, then L4, a
      // native L3 and top L2, r stops at L3 and the links L3 to L5 are opened, the same piece that
      // the plain split calls preferred.
      SnapshotDiskTreeNode *r = b;
      while (r != nullptr && r != t && !r->isNative) {
         r = r->parent;
      }
      if (r == nullptr) {
         r = t;
      }
      DiskHandle chain = nullptr;
      uint32_t links = 0;
      err = OpenRun(fn, info->allDataKeys, b, r, DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK, 0,
                    true, nullptr, &chain, &links);
      if (SnapshotIsSuccess(err)) {
         err = SnapshotFillConsolidateInfoArray(chain, t->fileName, 0, links, array);
         if (!SnapshotIsSuccess(err)) {
            Log("SNAPSHOT: Failed to fill the consolidate info array %s (%u)",
                Snapshot_Err2String(err), err.code);
         }
      }
      // The figures are already taken, so a failed close is logged but does not fail the query.
      SnapshotError ignored = kOk;
      CloseAll(chain, fn, &ignored);
   }
   if (root != nullptr) {
      SnapshotDiskTreeFree(root, false);
   }
   SnapshotConfigInfoFree(info);
   if (!SnapshotIsSuccess(err)) {
      LogFailed(fn, err);
      Snapshot_FreeConsolidateInfoArray(array);
      return err;
   }
   *out = array;
   // The caller now owns the array and releases it with Snapshot_FreeConsolidateInfoArray. On the
   // failure path above it was freed and *out stayed null.
   return kOk;
}

void Snapshot_FreeConsolidateInfoArray(SnapshotConsolidateInfoArray *array)
{
   if (array == nullptr) {
      return;
   }
   for (uint32_t i = 0; i < array->count; i++) {
      free(array->entries[i].fileSystemId);
   }
   free(array->entries);
   free(array);
}

// Returns 0xFFFFFFFF on failure, to keep that apart from 0 runs. Whole runs are counted, so one
// that Snapshot_Consolidate splits in two is 1 here.
uint32_t Snapshot_NumConsolidateChains(const char *cfgPath, KeyLocatorState *klState,
                                       KeySafeUserRing *ring, Dictionary *dict)
{
   if (cfgPath == nullptr) {
      return 0xFFFFFFFFu;
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err =
      dict != nullptr
         ? SnapshotConfigInfoGetFromCfgDict(cfgPath, dict, false, 1, &info)
         : SnapshotConfigInfoGetEx(cfgPath, klState, ring, false, false, 1, false, &info);
   SnapshotDiskTreeNode *root = nullptr;
   if (SnapshotIsSuccess(err)) {
      err = SnapshotDiskTreeGet(info, &root);
   }
   SnapshotConsolidateChainArray chains;
   if (SnapshotIsSuccess(err)) {
      err = FindChains(info, root, false, &chains);
   }
   if (root != nullptr) {
      SnapshotDiskTreeFree(root, false);
   }
   SnapshotConfigInfoFree(info);
   // The nodes that the runs point to have been freed by now; only the number of runs is read.
   return SnapshotIsSuccess(err) ? (uint32_t)chains.size() : 0xFFFFFFFFu;
}

}  // extern "C"
