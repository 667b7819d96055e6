/*
 * The step-wise consolidation: the runs of the disk tree handed out as
 * work items that a caller combines one by one, possibly while the VM
 * runs and holds its current disks open.  An item names its links by
 * path, from the current disk whose chain holds the run (when one does)
 * up to the run's top, so that the caller can open them as one chain and
 * combine the run at its offset; the database's fix-up afterwards finds
 * the nodes again by path, so it does not depend on the tree the item was
 * made from.  Only Snapshot_OnlineConsolidateDone clears the flag.
 */
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "keySafe/keySafe.h"
#include "disklib/diskLib.h"
#include "disklib/maint/diskLibChainModify.h"
#include "log/log.h"
#include "snapshot/snapshot.h"
#include "snapshot/ops/snapshotConsolidateInt.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"

using snapshotint::Err;
using snapshotint::kOk;
using snapshotint::Str;

namespace {

void LogFailed(const char *fn, SnapshotError err)
{
   Log("SNAPSHOT: %s failed: %s (%u)\n", fn, Snapshot_Err2String(err), err.code);
}

char *Dup(const char *s)
{
   return s != nullptr ? strdup(s) : nullptr;
}

void ClearItem(SnapshotConsolidateWorkItem *item)
{
   for (uint32_t i = 0; i < item->numPaths; i++) {
      free(item->paths[i]);
   }
   free(item->paths);
   free(item->cfgPath);
   free(item->bottomPath);
   free(item->topPath);
   free(item->device);
   if (item->dataKeys != nullptr) {
      KeySafeUserRing_Destroy(item->dataKeys);
   }
   memset(item, 0, sizeof *item);
}

void FreeItems(std::vector<SnapshotConsolidateWorkItem> *items)
{
   for (SnapshotConsolidateWorkItem &i : *items) {
      ClearItem(&i);
   }
   items->clear();
}

bool Skipped(const SnapshotStringList *skip, const char *device)
{
   for (const SnapshotStringList *l = skip; device != nullptr && l != nullptr; l = l->next) {
      if (l->str != nullptr && strcmp(l->str, device) == 0) {
         return true;
      }
   }
   return false;
}

/* Fills one item of the run {b, t}; skipped: the run's device is in skip. */
SnapshotError MakeItem(SnapshotConfigInfo *info, const char *cfgPath, KeyLocatorState *klState,
                       KeySafeUserRing *ring, SnapshotDiskTreeNode *b, SnapshotDiskTreeNode *t,
                       bool native, const SnapshotStringList *skip,
                       SnapshotConsolidateWorkItem *item, bool *skipped)
{
   static const char fn[] = "SnapshotConsolidateWorkItemArrayGet";
   *skipped = false;
   memset(item, 0, sizeof *item);
   item->cfgPath = Dup(cfgPath);
   item->klState = klState;
   item->ring = ring;
   item->native = native;
   item->bottomPath = Dup(b->fileName);
   item->topPath = Dup(t->fileName);
   if (SnapshotDiskTreeCacheIsOn()) {
      item->topNode = t;
      item->bottomNode = b;
      item->diskTreeGeneration = SnapshotDiskTreeCacheGenNum();
   }
   if (info->allDataKeys != nullptr &&
       KeySafeUserRing_Clone(info->allDataKeys, &item->dataKeys) != 0) {
      Log("SNAPSHOT: %s: Failed to clone data keys: %s.\n", fn, "clone failed");
      return Err(SNAPSHOT_CRYPTO);
   }
   SnapshotDiskTreeNode *start = b;
   SnapshotTreeNode *cs = info->currentState;
   for (int32_t k = 0; cs != nullptr && k < cs->numDisks; k++) {
      SnapshotDiskInfo *d = &cs->disks[k];
      int32_t links = 0;
      SnapshotDiskTreeNode *n = d->treeNode;
      while (n != nullptr && n != b) {
         n = n->parent;
         links++;
      }
      if (n == b) {
         item->underCurrentDisk = true;
         item->linkOffset = links;
         item->device = Dup(d->node);
         if (SnapshotConfigInfoIsCached()) {
            item->currentDisk = d;
            item->databaseGeneration = SnapshotConfigInfoCacheGeneration();
         }
         start = d->treeNode;
         break;
      }
   }
   if (Skipped(skip, item->device)) {
      Log("%s: Skipping node %s.\n", fn, Str(b->fileName));
      *skipped = true;
      return kOk;
   }
   std::vector<char *> paths;
   bool reachedBottom = false;
   for (SnapshotDiskTreeNode *n = start; n != nullptr; n = n->parent) {
      if (n->fileName == nullptr) {
         for (char *p : paths) {
            free(p);
         }
         return Err(SNAPSHOT_FAILED);
      }
      paths.push_back(Dup(n->fileName));
      reachedBottom = reachedBottom || n == b;
      if (reachedBottom) {
         item->linkCount++;
      }
      if (n == t) {
         break;
      }
   }
   item->paths = static_cast<char **>(calloc(paths.size(), sizeof(char *)));
   if (item->paths == nullptr) {
      for (char *p : paths) {
         free(p);
      }
      return Err(SNAPSHOT_MEM);
   }
   for (size_t i = 0; i < paths.size(); i++) {
      item->paths[i] = paths[i];
   }
   item->numPaths = (uint32_t)paths.size();
   return kOk;
}

SnapshotError ArrayGet(const char *cfgPath, KeyLocatorState *klState, KeySafeUserRing *ring,
                       bool single, const SnapshotStringList *skip,
                       std::vector<SnapshotConsolidateWorkItem> *items)
{
   static const char fn[] = "SnapshotConsolidateWorkItemArrayGet";
   if (SnapshotPendingUncommittedUID() != 0) {
      return Err(SNAPSHOT_UNCOMMITTED);
   }
   if (cfgPath == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotDiskTreeNode *root = nullptr;
   SnapshotError err = SnapshotConfigAndDiskTreeGet(cfgPath, klState, ring, 2, &info, &root);
   SnapshotConsolidateChainArray chains;
   if (SnapshotIsSuccess(err)) {
      err = SnapshotConsolidateFillArray(info, root, nullptr, &chains);
   }
   for (size_t i = 0; SnapshotIsSuccess(err) && i < chains.size(); i++) {
      SnapshotConsolidateChain preferred, remaining;
      SnapshotConsolidateChain c = chains[i];
      err = SnapshotSplitConsolidateData(info, &c, true, &preferred, &remaining);
      if (!SnapshotIsSuccess(err)) {
         break;
      }
      bool onlyRemaining = preferred.bottom == nullptr;
      if (preferred.bottom != nullptr && remaining.bottom != nullptr) {
         chains.push_back(remaining);
      }
      const SnapshotConsolidateChain &used = onlyRemaining ? remaining : preferred;
      SnapshotConsolidateWorkItem item;
      bool skipped = false;
      err = MakeItem(info, cfgPath, klState, ring, used.bottom, used.top,
                     onlyRemaining && used.bottom->isNative, skip, &item, &skipped);
      if (!SnapshotIsSuccess(err) || skipped) {
         ClearItem(&item);
         continue;
      }
      items->push_back(item);
      if (single) {
         break;
      }
   }
   if (root != nullptr) {
      SnapshotDiskTreeFree(root, false);
   }
   SnapshotConfigInfoFree(info);
   if (!SnapshotIsSuccess(err)) {
      LogFailed(fn, err);
      FreeItems(items);
   }
   return err;
}

DiskLibError OpenDisks(SnapshotConsolidateWorkItem *item, uint32_t flags, bool fixedFlags,
                       DiskHandle *out, MsgList **messages)
{
   static const char fn[] = "SnapshotConsolidateWorkItemOpenDisks";
   if (out != nullptr) {
      *out = nullptr;
   }
   if (item == nullptr || item->cfgPath == nullptr || out == nullptr || item->native ||
       (flags & DISKLIB_OPEN_PARENT) != 0) {
      if (item != nullptr) {
         item->lastOpenResult = DISKLIBERR_INVAL;
      }
      return DISKLIBERR_INVAL;
   }
   DiskHandle chain = nullptr;
   DiskLibError derr = DISKLIBERR_SUCCESS;
   for (uint32_t i = 0; i < item->numPaths; i++) {
      Log("SNAPSHOT: %s: opening %s\n", fn, item->paths[i]);
      uint32_t f = flags;
      if (!fixedFlags) {
         f &= ~DISKLIB_OPEN_RDONLY;
         if (i + 1 == item->numPaths) {
            f |= DISKLIB_OPEN_KEEP_CID | DISKLIB_OPEN_PARENT;
         }
      }
      DiskLibOpenParams params;
      memset(&params, 0, sizeof params);
      params.path = item->paths[i];
      params.openFlags = f;
      params.keyRing = item->dataKeys;
      params.msgList = messages != nullptr ? *messages : nullptr;
      DiskHandle h = nullptr;
      derr = DiskLib_OpenWithParams(&params, &h, nullptr);
      if (DISKLIB_FAILED(derr)) {
         Log("SNAPSHOT:Failed to open disk %s: %s (%u).\n", item->paths[i],
             DiskLib_Err2String(derr), (unsigned)derr);
         break;
      }
      if (chain == nullptr) {
         chain = h;
         continue;
      }
      /* The new link is the parent: the attach leaves chain covering both. */
      derr = DiskLib_Attach(h, chain);
      if (DISKLIB_FAILED(derr)) {
         Log("SNAPSHOT:Failed  to attach disks : %s (%u).\n", DiskLib_Err2String(derr),
             (unsigned)derr);
         break;
      }
   }
   if (DISKLIB_FAILED(derr) && chain != nullptr) {
      DiskLib_Close(chain);
      chain = nullptr;
   }
   item->lastOpenResult = derr;
   *out = chain;
   return derr;
}

}  // namespace

extern "C" {

SnapshotError Snapshot_ConsolidateWorkItemArrayGet(const char *cfgPath, KeyLocatorState *klState,
                                                   KeySafeUserRing *ring,
                                                   SnapshotConsolidateWorkItemArray **out)
{
   if (out == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   *out = nullptr;
   std::vector<SnapshotConsolidateWorkItem> items;
   SnapshotError err = ArrayGet(cfgPath, klState, ring, false, nullptr, &items);
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   SnapshotConsolidateWorkItemArray *array =
      static_cast<SnapshotConsolidateWorkItemArray *>(calloc(1, sizeof *array));
   if (array != nullptr && !items.empty()) {
      array->items = static_cast<SnapshotConsolidateWorkItem *>(
         calloc(items.size(), sizeof *array->items));
   }
   if (array == nullptr || (!items.empty() && array->items == nullptr)) {
      free(array);
      FreeItems(&items);
      return Err(SNAPSHOT_MEM);
   }
   for (size_t i = 0; i < items.size(); i++) {
      array->items[i] = items[i];
   }
   array->count = (uint32_t)items.size();
   *out = array;
   return kOk;
}

SnapshotError Snapshot_ConsolidateWorkItemGet(const char *cfgPath, KeyLocatorState *klState,
                                              KeySafeUserRing *ring,
                                              const SnapshotStringList *skip,
                                              SnapshotConsolidateWorkItem **out)
{
   static const char fn[] = "Snapshot_ConsolidateWorkItemGet";
   if (out == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   *out = nullptr;
   std::vector<SnapshotConsolidateWorkItem> items;
   SnapshotError err = ArrayGet(cfgPath, klState, ring, true, skip, &items);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s failed to get work item array: %s (%u)\n", fn, Snapshot_Err2String(err),
          err.code);
      return err;
   }
   if (items.size() > 1) {
      Log("SNAPSHOT:Work item array has multiple items\n");
      FreeItems(&items);
      return Err(SNAPSHOT_INVAL);
   }
   if (items.empty()) {
      return kOk;
   }
   SnapshotConsolidateWorkItem *item =
      static_cast<SnapshotConsolidateWorkItem *>(malloc(sizeof *item));
   if (item == nullptr) {
      FreeItems(&items);
      return Err(SNAPSHOT_MEM);
   }
   *item = items[0];
   *out = item;
   return kOk;
}

void Snapshot_ConsolidateWorkItemArrayFree(SnapshotConsolidateWorkItemArray *array)
{
   if (array == nullptr) {
      return;
   }
   for (uint32_t i = 0; i < array->count; i++) {
      ClearItem(&array->items[i]);
   }
   free(array->items);
   free(array);
}

void Snapshot_ConsolidateWorkItemFree(SnapshotConsolidateWorkItem *item)
{
   if (item == nullptr) {
      return;
   }
   ClearItem(item);
   free(item);
}

uint32_t Snapshot_ConsolidateWorkItemOpenDisks(SnapshotConsolidateWorkItem *item, uint32_t flags,
                                               DiskHandleRecord **handle, MsgList **messages)
{
   return OpenDisks(item, flags, false, handle, messages);
}

SnapshotError Snapshot_EstimateWorkItemConsolidate(SnapshotConsolidateWorkItem *item,
                                                   DiskHandleRecord *handle,
                                                   SnapshotConsolidateInfoArray *array)
{
   static const char fn[] = "Snapshot_EstimateWorkItemConsolidate";
   if (item == nullptr || array == nullptr || (handle != nullptr && !item->underCurrentDisk)) {
      return Err(SNAPSHOT_INVAL);
   }
   SnapshotError err = kOk;
   if (item->native) {
      DiskHandle top = nullptr;
      DiskLibError derr = DiskLib_Open(item->topPath, DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK,
                                       nullptr, &top);
      if (DISKLIB_FAILED(derr)) {
         Log("%s : Failed to open %s %s (%u)\n", fn, Str(item->topPath), DiskLib_Err2String(derr),
             (unsigned)derr);
         return SnapshotMakeDiskLibError(derr);
      }
      err = SnapshotFillConsolidateInfoArray(top, item->topPath, 0, 1, array);
      DiskLib_Close(top);
   } else {
      DiskHandle chain = handle;
      if (chain == nullptr) {
         DiskLibError derr = OpenDisks(item, DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK, true,
                                       &chain, nullptr);
         if (DISKLIB_FAILED(derr)) {
            Log("%s : Failed to open disks: %s (%u)\n", fn, DiskLib_Err2String(derr),
                (unsigned)derr);
            return SnapshotMakeDiskLibError(derr);
         }
      }
      err = SnapshotFillConsolidateInfoArray(chain, item->topPath, (uint32_t)item->linkOffset,
                                             (uint32_t)item->linkCount, array);
      if (handle == nullptr) {
         DiskLib_Close(chain);
      }
   }
   if (!SnapshotIsSuccess(err)) {
      Log("%s : Failed to fill the consolidate info array %s (%u)\n", fn,
          Snapshot_Err2String(err), err.code);
   }
   return err;
}

SnapshotError Snapshot_ConsolidateWorkItem(const char *cfgPath, KeyLocatorState *klState,
                                           KeySafeUserRing *ring, SnapshotProgressFn progress,
                                           void *progressData, SnapshotConsolidateWorkItem *item,
                                           MsgList **messages)
{
   static const char fn[] = "Snapshot_ConsolidateWorkItem";
   if (item == nullptr || cfgPath == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   /* The nodes are the cached tree's: any change since the item was made
    * may have freed them.  Their owners and disk records point into the
    * database the tree was built from, which only the info cache keeps. */
   if (item->topNode == nullptr || item->bottomNode == nullptr || !SnapshotDiskTreeCacheIsOn() ||
       SnapshotDiskTreeCacheGenNum() != item->diskTreeGeneration ||
       !SnapshotConfigInfoIsCached()) {
      Log("SNAPSHOT: %s failed: Original snapshotDiskCacheGenNum: %lu Current "
          "snapshotDiskCacheGenNum: %lu Current State of snapshot disk cache:%s\n",
          fn, (unsigned long)item->diskTreeGeneration,
          (unsigned long)SnapshotDiskTreeCacheGenNum(),
          SnapshotDiskTreeCacheIsOn() ? "ENABLED" : "DISABLED");
      return Err(SNAPSHOT_INVAL);
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err =
      SnapshotConfigInfoGetEx(cfgPath, klState, ring, SnapshotConfigMode(), false, 2, false, &info);
   SnapshotProgressData adapter;
   adapter.fn = progress;
   adapter.data = progressData;
   adapter.itemCount = 1;
   adapter.currentItem = 0;
   adapter.weightDone = 0;
   adapter.totalWeight = 1;
   SnapshotDiskTreeNode *bottom = static_cast<SnapshotDiskTreeNode *>(item->bottomNode);
   SnapshotDiskTreeNode *top = static_cast<SnapshotDiskTreeNode *>(item->topNode);
   if (SnapshotIsSuccess(err)) {
      err = SnapshotCombineDisks(info->allDataKeys, bottom, top,
                                 progress != nullptr ? &adapter : nullptr, messages);
   }
   if (SnapshotIsSuccess(err)) {
      err = SnapshotFixDisksAfterCombine(info, bottom, top, progress, progressData, nullptr);
      /* The tree changed under every item made from it. */
      SnapshotDiskTreeCacheInvalidate();
      item->topNode = nullptr;
      item->bottomNode = nullptr;
   }
   if (SnapshotIsSuccess(err)) {
      err = SnapshotConfigInfoCommit(info);
   }
   SnapshotConfigInfoFree(info);
   if (!SnapshotIsSuccess(err)) {
      LogFailed(fn, err);
   }
   return err;
}

SnapshotError Snapshot_ConsolidateWorkItemDone(SnapshotConsolidateWorkItem *item,
                                               SnapshotProgressFn progress, void *progressData,
                                               const char *keepFiles)
{
   static const char fn[] = "Snapshot_ConsolidateWorkItemDone";
   if (SnapshotPendingUncommittedUID() != 0) {
      return Err(SNAPSHOT_UNCOMMITTED);
   }
   if (item == nullptr || item->cfgPath == nullptr || item->numPaths == 0) {
      return Err(SNAPSHOT_INVAL);
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotDiskTreeNode *root = nullptr;
   SnapshotError err = SnapshotConfigAndDiskTreeGet(item->cfgPath, item->klState, item->ring, 2,
                                                    &info, &root);
   SnapshotDiskTreeNode *top = nullptr;
   SnapshotDiskTreeNode *bottom = nullptr;
   if (SnapshotIsSuccess(err)) {
      uint32_t b = item->underCurrentDisk ? (uint32_t)item->linkOffset : 0;
      top = SnapshotDiskTreeFind(root, item->paths[item->numPaths - 1], item->device);
      bottom = b < item->numPaths ? SnapshotDiskTreeFind(root, item->paths[b], item->device)
                                  : nullptr;
      if (top == nullptr || bottom == nullptr || top == bottom) {
         err = Err(SNAPSHOT_NOTFOUND);
      }
   }
   if (SnapshotIsSuccess(err)) {
      if (!item->native) {
         bottom->isNative = false;
      }
      err = SnapshotFixDisksAfterCombine(info, bottom, top, progress, progressData, keepFiles);
   }
   if (!SnapshotIsSuccess(err)) {
      LogFailed(fn, err);
   }
   if (root != nullptr) {
      SnapshotDiskTreeFree(root, false);
   }
   SnapshotConfigInfoFree(info);
   return err;
}

SnapshotError Snapshot_OnlineConsolidateDone(const char *cfgPath, KeyLocatorState *klState,
                                             KeySafeUserRing *ring)
{
   static const char fn[] = "Snapshot_OnlineConsolidateDone";
   if (SnapshotPendingUncommittedUID() != 0) {
      return Err(SNAPSHOT_UNCOMMITTED);
   }
   if (cfgPath == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err =
      SnapshotConfigInfoGetEx(cfgPath, klState, ring, SnapshotConfigMode(), false, 2, false, &info);
   if (SnapshotIsSuccess(err)) {
      info->needConsolidate = false;
      err = SnapshotConfigInfoCommit(info);
   }
   SnapshotConfigInfoFree(info);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s Failed to reset needConsolidate flag: %s (%u)\n", fn,
          Snapshot_Err2String(err), err.code);
   }
   return err;
}

}  // extern "C"
