/*
 * Inside the tree database: a context's delivery state, shared between the
 * context, the watches that point at it and deliveries queued on a poll
 * loop, so that whichever of them goes last frees it.
 */
#ifndef VMDB_VMDBCBINT_H
#define VMDB_VMDBCBINT_H

#include <deque>
#include <mutex>

#include "vmdb/vmdbInt.h"

namespace vmdb {

/* One watch's share of one commit. */
struct Pending {
   bool held;                            /* flag 4: waits while held */
   void *clientData;
   std::string pattern;
   std::vector<Change> changes;          /* value: the text (hasValue) */
   VmdbCallbackHookFn hook;
   void *hookData;
};

struct CbTarget {
   std::mutex mu;                        /* guards everything below; never held
                                          * while a callback runs */
   VmdbDb *db = nullptr;                 /* valid while not dead */
   VmdbCallbackFn fn = nullptr;
   void *fnData = nullptr;
   VmdbPollOps *ops = nullptr;           /* referenced */
   std::deque<Pending> queue;
   int hold = 0;
   bool delivering = false;
   bool posted = false;
   bool dead = false;
};

/* What one commit changed, matched against the watches (lock held). */
class CommitNotes {
public:
   explicit CommitNotes(VmdbDb *db) : db_(db), active_(!db->watches.empty()) {}
   /* Inactive for a commit no watch can hear of. */
   CommitNotes(VmdbDb *db, bool active) : db_(db), active_(active && !db->watches.empty()) {}
   /* After a set was applied. */
   void Set(std::string_view path, bool hasValue, const std::string &value);
   /* Before an unset is applied. */
   void Unset(std::string_view path);
   /* Queues the deliveries. */
   void Finish();

private:
   void Add(const Watch &w, int kind, std::string_view path, const DataNode *valueOf);

   VmdbDb *db_;
   bool active_;
   std::vector<std::pair<const Watch *, Pending>> pending_;
};

/* Removes the watches of a target, and what waits (lock held). */
void DropWatches(VmdbDb *db, const std::shared_ptr<CbTarget> &t, bool dead);

}  // namespace vmdb

#endif
