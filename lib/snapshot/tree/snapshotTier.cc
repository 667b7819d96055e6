/*
 * The most-recently-used list of the snapshot database and the tree read
 * from the two texts a running VM process hands out.
 *
 * The MRU list is "snapshot.mru.maxNum" entries of "snapshot.mru%d.uid".
 * Both writers pass it through one filter: the uids that name a node of
 * the tree move to the front in order, the rest of the array becomes 0
 * (uid 0 names the root and is kept).  Every writer refuses to run while
 * this process holds an uncommitted snapshot.
 */
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "log/log.h"
#include "snapshot/tree/snapshotInt.h"

using snapshotint::kOk;

namespace {

SnapshotError Logged(const char *fn, SnapshotError err)
{
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s failed: %s (%u)\n", fn, Snapshot_Err2String(err), err.code);
   }
   return err;
}

void FilterMRU(SnapshotConfigInfo *info, int32_t *uids, int32_t count)
{
   int32_t kept = 0;
   for (int32_t i = 0; i < count; i++) {
      int32_t uid = uids[i];
      if (uid == 0 || SnapshotTreeFindUID(info->root, uid) != nullptr) {
         uids[kept++] = uid;
      }
   }
   for (int32_t i = kept; i < count; i++) {
      uids[i] = 0;
   }
}

/* Opens the database for writing, lets change replace the list, writes. */
template <typename Change>
SnapshotError RewriteMRU(const char *fn, const char *cfgPath, KeyLocatorState *klState,
                         KeySafeUserRing *ring, Change change)
{
   if (SnapshotPendingUncommittedUID() != 0) {
      return Logged(fn, SnapshotMakeError(SNAPSHOT_UNCOMMITTED, 0));
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoGet(cfgPath, klState, ring, 2, &info);
   if (!SnapshotIsSuccess(err)) {
      return Logged(fn, err);
   }
   std::vector<int32_t> list = change(info);
   free(info->mru);
   info->mru = nullptr;
   info->mruCount = (int32_t)list.size();
   if (!list.empty()) {
      FilterMRU(info, list.data(), (int32_t)list.size());
      info->mru = (int32_t *)calloc(list.size(), sizeof *info->mru);
      memcpy(info->mru, list.data(), list.size() * sizeof *info->mru);
   }
   err = SnapshotConfigInfoCommit(info);
   SnapshotConfigInfoFree(info);
   return Logged(fn, err);
}

}  // namespace

extern "C" {

SnapshotError Snapshot_SetMRU(const char *cfgPath, KeyLocatorState *klState,
                              KeySafeUserRing *ring, int32_t count, int32_t *uids)
{
   static const char fn[] = "Snapshot_SetMRU";
   if (cfgPath == nullptr || count < 0 || count > SNAPSHOT_MAX_MRU ||
       (count > 0 && uids == nullptr)) {
      return Logged(fn, SnapshotMakeError(SNAPSHOT_INVAL, 0));
   }
   return RewriteMRU(fn, cfgPath, klState, ring, [&](SnapshotConfigInfo *info) {
      std::vector<int32_t> list(uids, uids + count);
      /* The caller's array is filtered as the stored one. */
      if (count > 0) {
         FilterMRU(info, uids, count);
      }
      return list;
   });
}

SnapshotError Snapshot_PushMRU(const char *cfgPath, KeyLocatorState *klState,
                               KeySafeUserRing *ring, int32_t uid, int32_t maximum)
{
   static const char fn[] = "Snapshot_PushMRU";
   if (cfgPath == nullptr || uid <= 0 || maximum <= 0 || maximum > SNAPSHOT_MAX_MRU) {
      return Logged(fn, SnapshotMakeError(SNAPSHOT_INVAL, 0));
   }
   return RewriteMRU(fn, cfgPath, klState, ring, [&](SnapshotConfigInfo *info) {
      std::vector<int32_t> list;
      list.push_back(uid);
      for (int32_t i = 0; i < info->mruCount && (int32_t)list.size() < maximum; i++) {
         if (info->mru[i] != uid) {
            list.push_back(info->mru[i]);
         }
      }
      list.resize((size_t)maximum, 0);
      return list;
   });
}

SnapshotError Snapshot_GetTreeFromBuffers(const char *configText, const char *databaseText,
                                          SnapshotTreeInfo **tree)
{
   static const char fn[] = "Snapshot_GetTreeFromBuffers";
   if (configText == nullptr || databaseText == nullptr || tree == nullptr) {
      return Logged(fn, SnapshotMakeError(SNAPSHOT_INVAL, 0));
   }
   *tree = nullptr;
   SnapshotConfigInfo *info = SnapshotConfigInfoReadFromBuffers(configText, databaseText);
   if (info == nullptr) {
      return Logged(fn, SnapshotMakeError(SNAPSHOT_CONFIG, 0));
   }
   SnapshotError err = SnapshotDoGetTree(info, tree);
   SnapshotConfigInfoFree(info);
   return Logged(fn, err);
}

SnapshotError Snapshot_GetDisksFromBuffers(const char *configText, const char *databaseText,
                                           int32_t uid, SnapshotStringList **deviceNames,
                                           SnapshotStringList **fileNames, int32_t *count)
{
   static const char fn[] = "Snapshot_GetDisksFromBuffers";
   if (configText == nullptr || databaseText == nullptr || uid == 0 || deviceNames == nullptr ||
       fileNames == nullptr || count == nullptr) {
      return Logged(fn, SnapshotMakeError(SNAPSHOT_INVAL, 0));
   }
   SnapshotConfigInfo *info = SnapshotConfigInfoReadFromBuffers(configText, databaseText);
   if (info == nullptr) {
      return Logged(fn, SnapshotMakeError(SNAPSHOT_CONFIG, 0));
   }
   int32_t total = 0;
   SnapshotError err = SnapshotGetDisksWork(info, uid, true, false, false, deviceNames,
                                            fileNames, nullptr, count, &total);
   SnapshotConfigInfoFree(info);
   return Logged(fn, err);
}

char *Snapshot_GetMainMemFileName(const char *stateFile)
{
   return stateFile != nullptr ? SnapshotMainMemFileName(stateFile) : nullptr;
}

}  // extern "C"
