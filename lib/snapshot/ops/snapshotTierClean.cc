/*
 * Rolling tiers: bounded groups of automatic snapshots.
 *
 * A tier's definition lives in the VM configuration ("rollingTier%d.*");
 * membership lives on each node (its 0-terminated tier list).  Cleaning a
 * tier retires its oldest members until no more than the tier's maximum
 * remain; a retired member is deleted only once it has left every tier,
 * and its descriptive data passes to the tier's new oldest member so that
 * the name a user gave the group survives the rotation.
 *
 * Every writer refuses to run while this process holds an uncommitted
 * snapshot, and reads the database under the exclusive lock.
 */
#include <stdlib.h>
#include <string.h>

#include "log/log.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"
#include "core/scopeGuard.h"

using snapshotint::Err;
using snapshotint::kOk;

namespace {

// Hands the error back unchanged, so a caller can log and return in one statement. A success is
// passed through silently, which lets functions end with it whatever the result.
SnapshotError Logged(const char *fn, SnapshotError err)
{
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s failed: %s (%u)\n", fn, Snapshot_Err2String(err), err.code);
   }
   return err;
}

// A missing string stays null instead of reaching strdup, which does not accept null.
char *Dup(const char *s)
{
   return s != nullptr ? strdup(s) : nullptr;
}

/* The info opened for writing, or the reason it cannot be. */
SnapshotError OpenForWrite(const char *cfgPath, KeyLocatorState *klState, KeySafeUserRing *ring,
                           SnapshotConfigInfo **info)
{
   *info = nullptr;
   // A pending uncommitted snapshot is reported ahead of a bad path, and both are caught before
   // the database is opened.
   if (SnapshotPendingUncommittedUID() != 0) {
      return Err(SNAPSHOT_UNCOMMITTED);
   }
   if (cfgPath == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   return SnapshotConfigInfoGet(cfgPath, klState, ring, 2, info);
}

// Counts the entries before the terminating 0: {3, 7, 0} gives 2. A null list is a node that was
// never put in a tier and gives 0. Because 0 ends the list it can never be a tier number, which is
// why the entry points refuse tier 0.
size_t TierLength(const uint32_t *tiers)
{
   size_t n = 0;
   while (tiers != nullptr && tiers[n] != 0) {
      n++;
   }
   return n;
}

bool InTier(const SnapshotTreeNode *node, uint32_t tier)
{
   for (const uint32_t *t = node->tiers; t != nullptr && *t != 0; t++) {
      if (*t == tier) {
         return true;
      }
   }
   return false;
}

/* Takes tier out of the node's list; the entries after it move up. */
void LeaveTier(SnapshotTreeNode *node, uint32_t tier)
{
   if (node->tiers == nullptr) {
      return;
   }
   // Compacts the list in place: taking 7 out of {3, 7, 9, 0} gives {3, 9, 0}, with the old
   // terminator left unused behind it. The write index never passes the read index, so no unread
   // entry is lost. A tier that is not in the list leaves it as it was.
   size_t out = 0;
   for (size_t in = 0; node->tiers[in] != 0; in++) {
      if (node->tiers[in] != tier) {
         node->tiers[out++] = node->tiers[in];
      }
   }
   node->tiers[out] = 0;
}

SnapshotError LeaveTierVisitor(SnapshotTreeNode *node, void *data)
{
   LeaveTier(node, *static_cast<const uint32_t *>(data));
   return kOk;
}

// Walks the whole tree with a zeroed record and returns the tier's member count and oldest uid.
// The result is a snapshot of the moment and goes stale as soon as a node leaves the tier or the
// tree.
SnapshotTierVisit CountMembers(SnapshotConfigInfo *info, uint32_t tier)
{
   SnapshotTierVisit visit = {};
   visit.tier = tier;
   SnapshotTreeIntIterate(info->root, SnapshotTierVisitor, &visit);
   return visit;
}

// Null means the configuration defines no such tier, though nodes may still list it.
// Snapshot_CleanUpTier then removes nothing.
const SnapshotRollingTier *FindTier(const SnapshotConfigInfo *info, uint32_t tier)
{
   for (int32_t i = 0; i < info->numTiers; i++) {
      if ((uint32_t)info->tiers[i].uid == tier) {
         return &info->tiers[i];
      }
   }
   return nullptr;
}

/* Retires the oldest member of the tier: out of the tier, its name to the
 * next oldest.  *orphan is set when the member has left its last tier. */
SnapshotError RemoveSnapshotFromTier(SnapshotConfigInfo *info, uint32_t tier,
                                     const SnapshotTierVisit &members, SnapshotTreeNode **orphan)
{
   static const char fn[] = "SnapshotRemoveSnapshotFromTier";
   *orphan = nullptr;
   // The members record must come from the tree as it is now, since its oldest uid is looked up
   // again here. An empty tier, a uid no longer in the tree and the root are all refused.
   SnapshotTreeNode *oldest =
      members.count > 0 ? SnapshotTreeFindUID(info->root, members.oldestUID) : nullptr;
   if (oldest == nullptr || oldest == info->root) {
      return Logged(fn, Err(SNAPSHOT_INVAL));
   }
   LeaveTier(oldest, tier);
   Log("SNAPSHOT: %s: Removed UID %d from rolling snapshot tier %u.\n", fn, oldest->uid, tier);

   // The recount must follow LeaveTier, or it would find the same node again. If the tier held 5,
   // 8 and 9 from oldest to newest, 5 has left and the recount names 8, which inherits the name,
   // description and client flags of 5.
   SnapshotTierVisit rest = CountMembers(info, tier);
   if (rest.count > 0) {
      /* Copies first: the setter frees the heir's own strings. */
      char *name = Dup(oldest->displayName);
      char *desc = Dup(oldest->description);
      SnapshotError err = SnapshotSetNodeInfo(info, rest.oldestUID, name, desc,
                                              oldest->clientFlags, -1, nullptr);
      free(name);
      free(desc);
      if (!SnapshotIsSuccess(err)) {
         return Logged("SnapshotSetNodeInfo", err);
      }
   } else {
      Log("SNAPSHOT: %s: Can't find the oldest snapshot in tier %u\n", fn, tier);
   }
   // A node still listed in another tier is not reported, so the caller keeps it. The orphan is
   // still in the tree at this point; deleting it is the caller's step.
   if (TierLength(oldest->tiers) == 0) {
      *orphan = oldest;
   }
   return kOk;
}

}  // namespace

extern "C" {

// Counterpart of Snapshot_ListRollingTiers: frees the two strings of each entry, then the array. A
// null array is accepted whatever the count.
void Snapshot_FreeRollingTiers(SnapshotRollingTier *tiers, int32_t count)
{
   for (int32_t i = 0; tiers != nullptr && i < count; i++) {
      free(tiers[i].displayName);
      free(tiers[i].description);
   }
   free(tiers);
}

// Gives the caller its own copy of the tier definitions, to be released with
// Snapshot_FreeRollingTiers. It only reads, so unlike the writers it is not refused while an
// uncommitted snapshot is pending. With no tiers it succeeds with a null array and a count of 0.
SnapshotError Snapshot_ListRollingTiers(const char *cfgPath, KeyLocatorState *klState,
                                        KeySafeUserRing *ring, SnapshotRollingTier **tiers,
                                        int32_t *count)
{
   static const char fn[] = "Snapshot_ListRollingTiers";
   if (cfgPath == nullptr || tiers == nullptr || count == nullptr) {
      return Logged(fn, Err(SNAPSHOT_INVAL));
   }
   *tiers = nullptr;
   *count = 0;
   norvane::OwnedSnapshotInfo info;
   SnapshotError err =
      SnapshotConfigInfoRead(cfgPath, klState, ring, SnapshotConfigMode(), 1, norvane::Out(info));
   if (!SnapshotIsSuccess(err)) {
      return Logged(fn, err);
   }
   if (info->numTiers > 0) {
      SnapshotRollingTier *copy =
         (SnapshotRollingTier *)calloc((size_t)info->numTiers, sizeof *copy);
      for (int32_t i = 0; i < info->numTiers; i++) {
         // The assignment copies the string pointers along with the numbers. They are replaced at
         // once by copies, because the originals go away with the info when this function returns.
         copy[i] = info->tiers[i];
         copy[i].displayName = Dup(info->tiers[i].displayName);
         copy[i].description = Dup(info->tiers[i].description);
      }
      *tiers = copy;
      *count = info->numTiers;
   }
   return kOk;
}

SnapshotError Snapshot_AddSnapshotToTier(const char *cfgPath, KeyLocatorState *klState,
                                         KeySafeUserRing *ring, int32_t uid, uint32_t tier)
{
   static const char fn[] = "Snapshot_AddSnapshotToTier";
   if (uid == 0 || tier == 0) {
      return Logged(fn, Err(SNAPSHOT_INVAL));
   }
   norvane::OwnedSnapshotInfo info;
   SnapshotError err = OpenForWrite(cfgPath, klState, ring, norvane::Out(info));
   if (!SnapshotIsSuccess(err)) {
      return Logged(fn, err);
   }
   SnapshotTreeNode *node = SnapshotTreeFindUID(info->root, uid);
   // The root is not a snapshot and cannot join a tier. Refusing a node already in the tier keeps
   // each number in a list once.
   if (node == nullptr || node == info->root || InTier(node, tier)) {
      return Logged(fn, Err(SNAPSHOT_INVAL));
   }
   size_t n = TierLength(node->tiers);
   // Room for the old entries, the new one and the terminator, which calloc has already zeroed:
   // {3, 7, 0} has n = 2, so 4 entries are allocated and adding 9 gives {3, 7, 9, 0}. The old list
   // is freed only after it has been copied.
   uint32_t *grown = (uint32_t *)calloc(n + 2, sizeof *grown);
   if (n > 0) {
      memcpy(grown, node->tiers, n * sizeof *grown);
   }
   grown[n] = tier;
   free(node->tiers);
   node->tiers = grown;
   err = SnapshotConfigInfoCommit(info.get());
   return Logged(fn, err);
}

// Retires one member per round until the tier fits its maximum, deleting those that have left
// their last tier. The result in *deleted counts deletions, not retirements: a member that another
// tier still holds does not raise it.
SnapshotError Snapshot_CleanUpTier(const char *cfgPath, KeyLocatorState *klState,
                                   KeySafeUserRing *ring, uint32_t tier, bool poweredOn,
                                   int32_t *deleted)
{
   static const char fn[] = "Snapshot_CleanUpTier";
   if (deleted != nullptr) {
      *deleted = 0;
   }
   if (tier == 0) {
      return Logged(fn, Err(SNAPSHOT_INVAL));
   }
   norvane::OwnedSnapshotInfo info;
   SnapshotError err = OpenForWrite(cfgPath, klState, ring, norvane::Out(info));
   if (!SnapshotIsSuccess(err)) {
      return Logged(fn, err);
   }
   Log("SNAPSHOT: %s: Cleaning up tier %u\n", fn, tier);
   int32_t attempts = 0;
   for (;;) {
      // Members and definition are looked up afresh in each round, since the deletion at the end
      // of a round changes the tree that the earlier results described.
      SnapshotTierVisit members = CountMembers(info.get(), tier);
      const SnapshotRollingTier *def = FindTier(info.get(), tier);
      int32_t overage = def != nullptr ? members.count - def->maximum : 0;
      Log("Snapshot overage %d in tier %u\n", overage, tier);
      // A maximum of 0 means no limit, not an empty tier: such a tier is never trimmed. An
      // undefined tier and one within its limit also end the loop.
      if (def == nullptr || overage <= 0 || def->maximum == 0) {
         break;
      }
      SnapshotTreeNode *orphan = nullptr;
      err = RemoveSnapshotFromTier(info.get(), tier, members, &orphan);
      if (SnapshotIsSuccess(err) && orphan != nullptr) {
         // The uid is copied to a local because the call takes its address and the node holding
         // the original is about to be deleted.
         int32_t uid = orphan->uid;
         attempts++;
         err = SnapshotDeleteWork(info.get(), &uid, 1, true, false, poweredOn);
      }
      if (!SnapshotIsSuccess(err)) {
         if (deleted != nullptr) {
            *deleted = attempts;
         }
         return Logged(fn, err);
      }
      // The member just retired was the last one too many. With 7 members and a maximum of 5, the
      // rounds see an overage of 2, then 1, and the loop stops here without another count.
      if (overage == 1) {
         break;
      }
   }
   /* The tier lists changed even when nothing was deleted; the result of
    * this write is not the caller's concern: every deletion wrote. */
   SnapshotError written = SnapshotConfigInfoCommit(info.get());
   if (!SnapshotIsSuccess(written)) {
      Log("SNAPSHOT: %s: Writing the tier lists failed: %s\n", fn, Snapshot_Err2String(written));
   }
   info.reset();
   if (deleted != nullptr) {
      *deleted = attempts;
   }
   return kOk;
}

// Dissolves a tier by taking its number out of each node's list. No snapshot is deleted and the
// tier's definition stays in place, so new members can be added later.
SnapshotError Snapshot_KillTier(const char *cfgPath, KeyLocatorState *klState,
                                KeySafeUserRing *ring, uint32_t tier)
{
   static const char fn[] = "Snapshot_KillTier";
   if (tier == 0) {
      return Logged(fn, Err(SNAPSHOT_INVAL));
   }
   norvane::OwnedSnapshotInfo info;
   SnapshotError err = OpenForWrite(cfgPath, klState, ring, norvane::Out(info));
   if (!SnapshotIsSuccess(err)) {
      return Logged(fn, err);
   }
   SnapshotTreeIntIterate(info->root, LeaveTierVisitor, &tier);
   err = SnapshotConfigInfoCommit(info.get());
   return Logged(fn, err);
}

// The three arrays run in parallel: entry j of each belongs to the tier tiers[j], so each must
// hold at least count entries.
SnapshotError Snapshot_TimeStampTiers(const char *cfgPath, KeyLocatorState *klState,
                                      KeySafeUserRing *ring, const uint32_t *tiers,
                                      const int32_t *timeSinceLast,
                                      const int32_t *baseTierSnapshotCounts, int32_t count)
{
   static const char fn[] = "Snapshot_TimeStampTiers";
   if (tiers == nullptr || timeSinceLast == nullptr || baseTierSnapshotCounts == nullptr ||
       count < 0) {
      return Logged(fn, Err(SNAPSHOT_INVAL));
   }
   norvane::OwnedSnapshotInfo info;
   SnapshotError err = OpenForWrite(cfgPath, klState, ring, norvane::Out(info));
   if (!SnapshotIsSuccess(err)) {
      return Logged(fn, err);
   }
   int32_t changes = 0;
   for (int32_t i = 0; i < info->numTiers; i++) {
      for (int32_t j = 0; j < count; j++) {
         // Numbers with no matching definition are ignored. If a tier is given twice the later
         // entry wins, and both add to changes: tiers {4, 4} with times {10, 20} leave 20 and
         // count 2.
         if ((uint32_t)info->tiers[i].uid == tiers[j]) {
            info->tiers[i].timeSincelast = timeSinceLast[j];
            info->tiers[i].baseTierSnapshotCount = baseTierSnapshotCounts[j];
            changes++;
         }
      }
   }
   // Without a match nothing in the info differs from what is stored, so the write is skipped and
   // the call still succeeds.
   if (changes == 0) {
      Log("SNAPSHOT: %s no changes to write\n", fn);
      return kOk;
   }
   Log("SNAPSHOT: %s to write %d changes\n", fn, changes);
   err = SnapshotConfigInfoCommit(info.get());
   return Logged(fn, err);
}

}  // extern "C"
