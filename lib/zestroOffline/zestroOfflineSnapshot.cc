/*
 * The Snapshot and SnapshotTree back ends of a powered-off VM: the queries
 * of the snapshot tree and of the snapshot settings, a snapshot's
 * descriptive data, and the power-off action and template flag.  Every
 * call into the snapshot library passes the handle's configuration path
 * and key-locator state; the library reads and writes the files itself, so
 * the handle reloads the configuration afterwards.
 *
 * The methods that take, revert, delete, clone or consolidate snapshots
 * keep their slots empty (the entry points answer "not implemented").
 */
#include <stdlib.h>
#include <string.h>

#include "log/log.h"
#include "snapshot/snapshot.h"
#include "user/dictionaryCrypto.h"
#include "zestro/zestroEnum.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOffline/zestroOfflineInt.h"

struct ZestroOfflineSnapshotOp {
   int32_t lastUID;
   int32_t kind;
   ZestroOffline *handle;
   ZestroCallback callback;
   void *callbackData;
   bool cancelRequested;
   Snapshot_ConsolidateSpaceInfo *consolidateSpace;
   uint64_t consolidateSpaceCount;
};

namespace {

const char kPowerOffAction[] = "snapshot.action";
const char kTemplateVM[] = "templateVM";

/* Row 0 is the default: no name, value 0 ("keep"). */
const ZestroEnumName kPowerOffActions[] = {
   {nullptr, 0}, {"autoRevert", 1}, {"autoCommit", 2}, {"prompt", 3}, {nullptr, -1},
};

ZestroOfflineSnapshotOp *Op(ZestroOffline *handle)
{
   if (handle->snapshotOp == nullptr) {
      handle->snapshotOp =
         static_cast<ZestroOfflineSnapshotOp *>(calloc(1, sizeof *handle->snapshotOp));
      handle->snapshotOp->handle = handle;
   }
   return handle->snapshotOp;
}

char *Dup(const char *s)
{
   return s != nullptr ? strdup(s) : nullptr;
}

/* The configuration as the library left it, then the hooks. */
void Refresh(ZestroOffline *handle, bool afterRevert, MsgList **messages)
{
   if (ZestroOfflineReloadEx(handle, afterRevert, messages)) {
      const ZestroOfflinePlatform *platform = &handle->platform;
      if (platform->clientData != nullptr && platform->postWriteHook != nullptr) {
         platform->postWriteHook(platform->clientData, handle->dict, handle->userRing,
                                 messages);
      }
   }
   ZestroOfflineNotifyChange(handle);
}

void SetInfo(ZestroOffline *handle, MsgList **messages, int32_t uid, const char *displayName,
             const char *description, int32_t clientFlags, bool keepTiers)
{
   SnapshotError err =
      Snapshot_SetInfo(handle->path, handle->keyLocatorState, nullptr, uid, displayName,
                       description, clientFlags, keepTiers ? -1 : 0, nullptr);
   if (err.code != SNAPSHOT_SUCCESS) {
      MsgList_Append(messages,
                     MSGID(snapshot.zestro.setinfo.error)
                     "An error occurred while setting snapshot info: %s.",
                     Snapshot_ErrToMsg(err));
   }
   Refresh(handle, false, messages);
}

void SetPowerOffAction(ZestroOffline *handle, MsgList **, int32_t action)
{
   Zestro_ConfigSetEnum(ZestroOfflineGetConfigOps(handle), nullptr, kPowerOffAction,
                        kPowerOffActions, action);
}

void SetIsTemplateVM(ZestroOffline *handle, MsgList **, bool isTemplateVM)
{
   ConfigOps_SetBoolOrRemove(ZestroOfflineGetConfigOps(handle), nullptr, kTemplateVM, false,
                             isTemplateVM);
}

void QuerySnapshot(ZestroOffline *handle, MsgList **, SnapshotFieldsShared *fields)
{
   ZestroOfflineSnapshotOp *op = Op(handle);
   ConfigOps *ops = ZestroOfflineGetConfigOps(handle);
   fields->lastUID = op->lastUID;
   fields->powerOffAction = Zestro_ConfigGetEnum(ops, kPowerOffAction, kPowerOffActions);
   fields->templateVM = ops->GetBool(ops, false, kTemplateVM);
   if (op->consolidateSpaceCount > 0) {
      fields->consolidateSpaceInfo = static_cast<Snapshot_ConsolidateSpaceInfo *>(
         calloc(op->consolidateSpaceCount, sizeof *fields->consolidateSpaceInfo));
      for (uint64_t i = 0; i < op->consolidateSpaceCount; i++) {
         fields->consolidateSpaceInfo[i] = op->consolidateSpace[i];
         fields->consolidateSpaceInfo[i].volumeName = Dup(op->consolidateSpace[i].volumeName);
      }
      fields->consolidateSpaceInfoCount = op->consolidateSpaceCount;
   }
}

/* The list as a duplicated text array. */
char **Texts(const SnapshotStringList *list, uint64_t *count)
{
   uint64_t n = 0;
   for (const SnapshotStringList *l = list; l != nullptr; l = l->next) {
      n++;
   }
   *count = n;
   if (n == 0) {
      return nullptr;
   }
   char **out = static_cast<char **>(calloc(n, sizeof *out));
   uint64_t i = 0;
   for (const SnapshotStringList *l = list; l != nullptr; l = l->next) {
      out[i++] = Dup(l->str != nullptr ? l->str : "");
   }
   return out;
}

void QuerySnapshotTree(ZestroOffline *handle, MsgList **messages, SnapshotTreeFieldsShared *out)
{
   static const char fn[] = "SnapshotTreeZestroQuery";
   Dictionary *copy = Dictionary_Copy(handle->dict, true);
   SnapshotTreeInfo *tree = nullptr;
   SnapshotError err = copy != nullptr
                          ? Snapshot_GetTreeFromDict(handle->path, copy, &tree)
                          : SnapshotError{SNAPSHOT_INVAL, 0};
   Dictionary_Free(copy);
   if (err.code != SNAPSHOT_SUCCESS) {
      Log("%s: Failed to retrieve snapshot tree: %s (%u)\n", fn, Snapshot_Err2String(err),
          err.code);
      MsgList_Append(messages,
                     MSGID(snapshotTree.zestro.query.error)
                     "Failed to retrieve the snapshot tree: %s.",
                     Snapshot_Err2String(err));
      return;
   }
   auto uidOf = [tree](int32_t index) {
      return index >= 0 && index < tree->count ? tree->entries[index].uid : 0;
   };
   if (tree->count > 0) {
      out->snapshots = static_cast<SnapshotTree_SnapshotInfo *>(
         calloc((size_t)tree->count, sizeof *out->snapshots));
      out->snapshotsCount = (uint64_t)tree->count;
   }
   for (int32_t i = 0; i < tree->count; i++) {
      const SnapshotTreeEntry &e = tree->entries[i];
      SnapshotTree_SnapshotInfo &s = out->snapshots[i];
      s.uid = e.uid;
      s.parentUID = uidOf(e.parent);
      s.firstChildUID = uidOf(e.firstChild);
      s.siblingUID = uidOf(e.nextSibling);
      s.clientFlags = e.clientFlags;
      s.type = e.type > 2 ? 3 : e.type;
      s.displayName = Dup(e.displayName);
      s.description = Dup(e.description);
      s.backupManifest = Dup(e.backupManifest);
      s.createTime = e.createTime;
      s.files = Texts(e.diskFiles, &s.filesCount);
      s.clones = Texts(e.clones, &s.clonesCount);
      uint64_t n = 0;
      while (e.tiers != nullptr && e.tiers[n] != 0) {
         n++;
      }
      s.tiers = static_cast<int32_t *>(calloc(n + 1, sizeof *s.tiers));
      for (uint64_t k = 0; k < n; k++) {
         s.tiers[k] = (int32_t)e.tiers[k];
      }
      s.tiersCount = n + 1;
      s.hasIndependentDisks = e.hasIndependentDisks;
   }
   out->currentUID = uidOf(tree->currentIndex);
   out->maxMRU = tree->mruCount;
   if (tree->mruCount > 0) {
      out->mruItems = static_cast<int32_t *>(calloc((size_t)tree->mruCount, sizeof *out->mruItems));
      memcpy(out->mruItems, tree->mru, (size_t)tree->mruCount * sizeof *out->mruItems);
      out->mruItemsCount = (uint64_t)tree->mruCount;
   }
   out->needConsolidate = tree->needConsolidate;
   out->hasIndependentDisks = tree->hasIndependentDisks;
   out->cloneOf = Texts(tree->cloneOf, &out->cloneOfCount);
   Snapshot_FreeTree(tree);
}

}  // namespace

extern "C" void ZestroOfflineSnapshotOpFree(ZestroOfflineSnapshotOp *op)
{
   if (op == nullptr) {
      return;
   }
   for (uint64_t i = 0; i < op->consolidateSpaceCount; i++) {
      free(op->consolidateSpace[i].volumeName);
   }
   free(op->consolidateSpace);
   free(op);
}

extern "C" void ZestroOfflineRegisterSnapshot(void)
{
   ZestroOfflineImplSnapshotTable &table = ZestroOfflineImplSnapshot;
   table.Query = QuerySnapshot;
   table.SetInfo = SetInfo;
   table.SetPowerOffAction = SetPowerOffAction;
   table.SetIsTemplateVM = SetIsTemplateVM;
}

extern "C" void ZestroOfflineRegisterSnapshotTree(void)
{
   ZestroOfflineImplSnapshotTree.Query = QuerySnapshotTree;
}
