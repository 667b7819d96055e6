/*
 * Change callbacks: watches matched at commit, deliveries outside every
 * lock.
 *
 * A commit matches its changes against the watches while it holds the
 * database lock, so every context's queue fills in commit order; it then
 * names the contexts that got something, and the last release of the lock
 * on the committing thread (DbLock's destructor) starts their deliveries.
 * A delivery drains one context's queue on one thread at a time: a commit
 * that lands while a callback runs only queues, and the thread already
 * delivering picks it up when the callback returns, so callbacks of one
 * context never overlap or nest.  With poll operations the drain runs on
 * the poll loop instead of the committing thread.
 */
#include <string.h>

#include <algorithm>
#include <new>

#include "log/log.h"
#include "vmdb/vmdbCbInt.h"
#include "vmdb/vmdbCtxInt.h"

namespace vmdb {

namespace {

// A "#" or "##" in the pattern stands for indexed names and is compared with the name's schema
// form; any other name must be equal to the letter.
bool NameMatches(std::string_view pattern, std::string_view name)
{
   if (pattern == "#" || pattern == "##") {
      return SchemaName(name) == pattern;
   }
   return pattern == name;
}

/* The next name of a path from pos (after a "/"), or an empty view. */
std::string_view NextName(std::string_view path, size_t &pos)
{
   // From position 1, "/a/b/" gives "a" (pos 3), "b" (pos 5), then an empty view, so the "/" at
   // the end adds no name. Callers take an empty view as the end of the path.
   if (pos >= path.size()) {
      return {};
   }
   size_t end = path.find('/', pos);
   if (end == std::string_view::npos) {
      end = path.size();
   }
   std::string_view n = path.substr(pos, end - pos);
   pos = end + 1;
   return n;
}

/* How the names of pattern and path line up: -1 apart, 0 the same length,
 * 1 the pattern is a leading part of the path, 2 the path a leading part of
 * the pattern. */
int Align(std::string_view pattern, std::string_view path)
{
   // Both walks skip the leading "/". With pattern "/a/b/", the path "/a/b/c/" gives 1, "/a/"
   // gives 2 and "/a/c/" gives -1.
   size_t a = 1;
   size_t b = 1;
   for (;;) {
      std::string_view p = NextName(pattern, a);
      std::string_view d = NextName(path, b);
      if (p.empty() && d.empty()) {
         return 0;
      }
      if (p.empty()) {
         return 1;
      }
      if (d.empty()) {
         return 2;
      }
      if (!NameMatches(p, d)) {
         return -1;
      }
   }
}

bool HasWildcard(std::string_view pattern)
{
   size_t pos = 1;
   for (std::string_view n = NextName(pattern, pos); !n.empty(); n = NextName(pattern, pos)) {
      if (n == "#" || n == "##") {
         return true;
      }
   }
   return false;
}

// The poll loop carries only a plain pointer, so a reference of its own on the heap keeps the
// target alive until PollDrain runs. NULL when memory is out.
std::shared_ptr<CbTarget> *NewHolder(const std::shared_ptr<CbTarget> &t)
{
   return new (std::nothrow) std::shared_ptr<CbTarget>(t);
}

void Drain(const std::shared_ptr<CbTarget> &t);

// Takes over the holder StartDelivery queued and frees it before anything is delivered.
void PollDrain(void *data)
{
   std::shared_ptr<CbTarget> t = std::move(*static_cast<std::shared_ptr<CbTarget> *>(data));
   delete static_cast<std::shared_ptr<CbTarget> *>(data);
   {
      std::lock_guard<std::mutex> l(t->mu);
      // Cleared before the drain, not after: a commit that queues just after Drain's last look
      // must be able to post again, or its entry would wait with nobody to deliver it.
      t->posted = false;
   }
   Drain(t);
}

void Drain(const std::shared_ptr<CbTarget> &t)
{
   std::unique_lock<std::mutex> l(t->mu);
   // The thread already delivering, which may be this one further up its stack, looks at the queue
   // again under mu before it stops, so leaving the work to it loses nothing.
   if (t->delivering || t->dead) {
      return;
   }
   t->delivering = true;
   for (;;) {
      // Searched from the front each time, because the queue may have changed while mu was free.
      // Held entries are passed over, not waited for: with hold at 1, a queue of held A and plain
      // B delivers B and keeps A.
      auto it = std::find_if(t->queue.begin(), t->queue.end(),
                             [&](const Pending &p) { return !(p.held && t->hold > 0); });
      if (it == t->queue.end() || t->dead) {
         break;
      }
      // Moved out so that the texts the callback reads belong to this frame; clearing the queue
      // meanwhile cannot touch them, nor can it recall this delivery.
      Pending p = std::move(*it);
      t->queue.erase(it);
      // fn and fnData are read under mu, afresh for each entry.
      VmdbCallbackReg reg = {p.pattern.c_str(), p.clientData, t->fn, t->fnData};
      l.unlock();
      // Made at its full size at once: the next pointers point into the list, and growing it would
      // leave them dangling.
      std::vector<VmdbChange> list(p.changes.size());
      for (size_t i = 0; i < p.changes.size(); i++) {
         const Change &c = p.changes[i];
         list[i].next = i + 1 < list.size() ? &list[i + 1] : nullptr;
         list[i].kind = c.kind;
         list[i].path = c.path.c_str();
         // NULL tells a missing value from an empty text.
         list[i].value = c.hasValue ? c.value.c_str() : nullptr;
      }
      // The hook gets 2 before and 3 after the callback, even when no function is set and nothing
      // is called between them.
      if (p.hook != nullptr) {
         p.hook(p.hookData, 2, &reg);
      }
      if (reg.fn != nullptr && !list.empty()) {
         reg.fn(reg.fnData, p.clientData, list.data());
      }
      if (p.hook != nullptr) {
         p.hook(p.hookData, 3, &reg);
      }
      l.lock();
   }
   // Still under the mu of the last look at the queue, so an entry is either seen by that look or
   // queued when a new Drain can start.
   t->delivering = false;
}

/* Starts a target's delivery (no database lock held). */
void StartDelivery(const std::shared_ptr<CbTarget> &t)
{
   VmdbPollOps *ops;
   VmdbDb *db;
   {
      std::lock_guard<std::mutex> l(t->mu);
      if (t->dead || t->queue.empty()) {
         return;
      }
      ops = t->ops;
      db = t->db;
      if (ops != nullptr) {
         if (t->posted) {
            // The drain already posted will take whatever is in the queue when it runs, so one
            // post serves several commits.
            return;
         }
         t->posted = true;
         // Retained under mu, since Vmdb_AttachOps may swap and release the context's own
         // reference as soon as mu is free.
         ops->Retain(ops);
      }
   }
   if (ops == nullptr) {
      Drain(t);
      return;
   }
   std::shared_ptr<CbTarget> *holder = NewHolder(t);
   bool queued = false;
   if (holder != nullptr) {
      // Once Queue or AddTimer accepts it, the holder belongs to PollDrain. The timer, with no
      // delay, is tried only when Queue is absent or refuses.
      queued = ops->Queue != nullptr && ops->Queue(ops, PollDrain, holder, db);
      if (!queued && ops->AddTimer != nullptr) {
         queued = ops->AddTimer(ops, PollDrain, holder, 0) >= 0;
      }
   }
   ops->Release(ops);
   if (!queued) {
      // Neither took the holder, so it is still owned here; it is NULL when its allocation failed.
      delete holder;
      Log("Vmdb: could not queue a callback delivery, delivering in place\n");
      {
         std::lock_guard<std::mutex> l(t->mu);
         // Nothing is on the poll loop after all; left set, this would stop every later post.
         t->posted = false;
      }
      Drain(t);
   }
}

/* Delivery now, or once this thread releases the database lock. */
void Kick(VmdbDb *db, const std::shared_ptr<CbTarget> &t)
{
   // Delivering here would run callbacks under the database lock, so the target is only listed for
   // FlushCallbacks.
   if (db != nullptr && MXUser_IsCurThreadHoldingRecLock(db->lock)) {
      std::lock_guard<std::mutex> l(db->kickMu);
      db->kick.push_back(t);
      db->kickPending.store(true, std::memory_order_release);
      return;
   }
   StartDelivery(t);
}

}  // namespace

bool WatchOverlaps(std::string_view pattern, std::string_view path)
{
   // True for a path at, above or below the pattern: "/a/b/" overlaps "/a/" and "/a/b/c/", but not
   // "/a/c/".
   return Align(pattern, path) != -1;
}

bool PatternMatches(std::string_view pattern, std::string_view path, bool below)
{
   // A path above the pattern (2) is no match, whatever below says; Unset treats that case itself.
   int a = Align(pattern, path);
   return a == 0 || (below && a == 1);
}

void CommitNotes::Add(const Watch &w, int kind, std::string_view path, const DataNode *valueOf)
{
   // One entry per watch gathers all its changes of the commit in order, so its callback runs once
   // with the whole list. The key is the watch's address: the watch list must not change before
   // Finish.
   auto it = std::find_if(pending_.begin(), pending_.end(),
                          [&](const auto &p) { return p.first == &w; });
   if (it == pending_.end()) {
      Pending p;
      p.held = (w.flags & VMDB_CB_HELD) != 0;
      p.clientData = w.clientData;
      // A copy, as the delivery may come after the watch is gone.
      p.pattern = w.pattern;
      p.hook = db_->hook;
      p.hookData = db_->hookData;
      pending_.emplace_back(&w, std::move(p));
      it = pending_.end() - 1;
   }
   Change c{kind, std::string(path), false, {}};
   // The text is copied now; after an unset its node is about to be removed.
   if (valueOf != nullptr && valueOf->hasValue) {
      c.hasValue = true;
      c.value = valueOf->value;
   }
   it->second.changes.push_back(std::move(c));
}

void CommitNotes::Set(std::string_view path, bool hasValue, const std::string &value)
{
   if (!active_) {
      return;
   }
   for (const Watch &w : db_->watches) {
      if (PatternMatches(w.pattern, path, (w.flags & VMDB_CB_BELOW) != 0)) {
         // A stand-alone node, only to hand the value to Add in the form it reads.
         DataNode n;
         n.hasValue = hasValue;
         n.value = value;
         Add(w, kSet, path, &n);
      }
   }
}

// Must run before the nodes are removed, since it reads their last values. A watch gets one change
// for the whole subtree, not one per node.
void CommitNotes::Unset(std::string_view path)
{
   if (!active_) {
      return;
   }
   for (const Watch &w : db_->watches) {
      int a = Align(w.pattern, path);
      // Unsetting "/a/" reaches a watch on "/a/b/" as a change with path "/a/" and the old value
      // of "/a/b/".
      if (a == 0 || a == 2) {
         // At or above the watch: the watched node's text goes with it.
         const DataNode *held = nullptr;
         if (!HasWildcard(w.pattern)) {
            held = FindData(db_, w.pattern);
         } else {
            // The map is in path order, so the subtree is one run starting at path. Several nodes
            // may match a wildcard; the first one's value is reported.
            for (auto it = db_->nodes.lower_bound(path);
                 it != db_->nodes.end() && it->first.compare(0, path.size(), path) == 0; ++it) {
               if (PatternMatches(w.pattern, it->first, false)) {
                  held = it->second.get();
                  break;
               }
            }
         }
         Add(w, kUnset, path, held);
      } else if (a == 1 && (w.flags & VMDB_CB_BELOW) != 0) {
         Add(w, kUnset, path, FindData(db_, path));
      }
   }
}

void CommitNotes::Finish()
{
   // Needs the database lock, which keeps the queues in commit order and the watches in place. The
   // mu of the target is released before kickMu is taken, so the two never nest here.
   for (auto &entry : pending_) {
      const std::shared_ptr<CbTarget> &t = entry.first->target;
      {
         std::lock_guard<std::mutex> l(t->mu);
         if (t->dead) {
            continue;
         }
         t->queue.push_back(std::move(entry.second));
      }
      std::lock_guard<std::mutex> l(db_->kickMu);
      // A context with several watches is listed once for each; FlushCallbacks drops the repeats.
      db_->kick.push_back(t);
      db_->kickPending.store(true, std::memory_order_release);
   }
   pending_.clear();
}

void DropWatches(VmdbDb *db, const std::shared_ptr<CbTarget> &t, bool dead)
{
   for (auto it = db->watches.begin(); it != db->watches.end();) {
      if (it->target != t) {
         ++it;
         continue;
      }
      if (db->hook != nullptr) {
         VmdbCallbackReg reg = {it->pattern.c_str(), it->clientData, nullptr, nullptr};
         // Told before the erase, because reg points into the watch's own pattern.
         db->hook(db->hookData, 1, &reg);
      }
      it = db->watches.erase(it);
   }
   std::lock_guard<std::mutex> l(t->mu);
   // What was queued for these watches goes with them; a delivery Drain has already taken out
   // still completes.
   t->queue.clear();
   if (dead) {
      // A Drain in progress sees this when its callback returns, and stops.
      t->dead = true;
      t->db = nullptr;
   }
}

void FlushCallbacks(VmdbDb *db)
{
   // Only an inner release of the recursive lock: the targets stay listed for the outer one.
   if (MXUser_IsCurThreadHoldingRecLock(db->lock)) {
      return;
   }
   std::vector<std::shared_ptr<CbTarget>> targets;
   {
      std::lock_guard<std::mutex> l(db->kickMu);
      // Swapped out so that no lock is held during the callbacks, whose own commits can list new
      // targets.
      targets.swap(db->kick);
      db->kickPending.store(false, std::memory_order_release);
   }
   for (size_t i = 0; i < targets.size(); i++) {
      // Starts a target at its first place only: A, B, A starts A, then B.
      if (std::find(targets.begin(), targets.begin() + i, targets[i]) == targets.begin() + i) {
         StartDelivery(targets[i]);
      }
   }
}

}  // namespace vmdb

using namespace vmdb;

extern "C" {

int Vmdb_AttachOps(VmdbCtx *ctx, VmdbPollOps *ops)
{
   if (ctx == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   // The new reference is taken before the old is dropped, so attaching the same operations again
   // cannot free them in between.
   if (ops != nullptr) {
      ops->Retain(ops);
   }
   VmdbPollOps *old;
   {
      std::lock_guard<std::mutex> l(ctx->cb->mu);
      old = ctx->cb->ops;
      ctx->cb->ops = ops;
   }
   if (old != nullptr) {
      old->Release(old);
   }
   return VMDB_S_OK;
}

VmdbPollOps *Vmdb_GetOps(VmdbCtx *ctx)
{
   if (ctx == nullptr) {
      return nullptr;
   }
   std::lock_guard<std::mutex> l(ctx->cb->mu);
   return ctx->cb->ops;
}

int Vmdb_AddCallback(VmdbCtx *ctx, const char *path, uint32_t flags, void *clientData)
{
   if (ctx == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   int ret;
   {
      DbLock lock(ctx->db);
      Resolved r;
      ret = Resolve(ctx, path, &r);
      if (ret == VMDB_E_NOVALUE) {
         // A watch through an unset cross reference watches the path as written.
         ret = FindSchemaOfPath(ctx->db, r.lexical) != nullptr ? VMDB_S_OK : VMDB_E_NOTFOUND;
         memcpy(r.real, r.lexical, sizeof r.real);
      }
      if (ret >= 0) {
         try {
            Watch w{ctx->db->nextWatch++, r.real, flags, clientData, ctx->cb};
            // The hook gets 0 for a new watch, and 1 when it is removed.
            if (ctx->db->hook != nullptr) {
               VmdbCallbackReg reg = {w.pattern.c_str(), clientData, nullptr, nullptr};
               ctx->db->hook(ctx->db->hookData, 0, &reg);
            }
            // A watch hears only of what comes after it.
            if (ctx->db->lazy != nullptr) {
               FillLazyForWatch(ctx->db, w.pattern);
            }
            ctx->db->watches.push_back(std::move(w));
         } catch (const std::bad_alloc &) {
            ret = VMDB_E_NOMEM;
         }
      }
   }
   if (ret < 0) {
      Log("Vmdb_RegisterCallback failed: %s (%s)\n", path == nullptr ? "(null)" : path,
          Vmdb_Err2String(ret));
   }
   return ret < 0 ? ret : VMDB_S_OK;
}

int Vmdb_RemoveCallback(VmdbCtx *ctx, const char *path, void *clientData)
{
   if (ctx == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   DbLock lock(ctx->db);
   Resolved r;
   int ret = Resolve(ctx, path, &r);
   if (ret == VMDB_E_NOVALUE) {
      // Falls back to the path as written, as Vmdb_AddCallback does, so the same path finds its
      // watch again.
      memcpy(r.real, r.lexical, sizeof r.real);
   } else if (ret < 0) {
      return ret;
   }
   VmdbDb *db = ctx->db;
   for (auto it = db->watches.begin(); it != db->watches.end(); ++it) {
      // Context, client data and path must all agree; flags are not compared. Only the first such
      // watch is removed, so registering twice takes two removals.
      if (it->target != ctx->cb || it->clientData != clientData || it->pattern != r.real) {
         continue;
      }
      if (db->hook != nullptr) {
         VmdbCallbackReg reg = {it->pattern.c_str(), it->clientData, nullptr, nullptr};
         db->hook(db->hookData, 1, &reg);
      }
      // Kept past the erase, to pick the watch's undelivered entries out of the queue below.
      std::string pattern = std::move(it->pattern);
      db->watches.erase(it);
      std::lock_guard<std::mutex> l(ctx->cb->mu);
      auto &q = ctx->cb->queue;
      q.erase(std::remove_if(q.begin(), q.end(),
                             [&](const Pending &p) {
                                return p.clientData == clientData && p.pattern == pattern;
                             }),
              q.end());
      return VMDB_S_OK;
   }
   return VMDB_E_NOTFOUND;
}

int Vmdb_FreeCtxCallbacks(VmdbCtx *ctx)
{
   if (ctx == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   DbLock lock(ctx->db);
   // Not marked dead: the context can register new watches afterwards.
   DropWatches(ctx->db, ctx->cb, false);
   return VMDB_S_OK;
}

int Vmdb_HoldCallbacks(VmdbCtx *ctx, int hold)
{
   if (ctx == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   {
      std::lock_guard<std::mutex> l(ctx->cb->mu);
      if (hold) {
         ctx->cb->hold++;
         return VMDB_S_OK;
      }
      // Holds are counted: two holds need two releases, and a release without a hold is an error.
      // Only the last one starts the delivery of what was held back.
      if (ctx->cb->hold == 0) {
         return VMDB_E_BADSTATE;
      }
      if (--ctx->cb->hold > 0) {
         return VMDB_S_OK;
      }
   }
   // Keeps the target alive through Kick, which may run a callback that frees the context.
   std::shared_ptr<CbTarget> t = ctx->cb;
   Kick(ctx->db, t);
   return VMDB_S_OK;
}

int Vmdb_DispatchCallbacks(VmdbCtx *ctx)
{
   if (ctx == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   // A copy: a callback may free the context.
   std::shared_ptr<CbTarget> t = ctx->cb;
   if (MXUser_IsCurThreadHoldingRecLock(ctx->db->lock)) {
      Kick(ctx->db, t);
      return VMDB_S_OK;
   }
   // Drains on the calling thread even when poll operations are attached. Held entries stay queued
   // while a hold is in force.
   Drain(t);
   return VMDB_S_OK;
}

int VmdbDb_SetCallbackHook(VmdbDb *db, VmdbCallbackHookFn hook, void *data)
{
   if (db == nullptr || hook == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   DbLock lock(db);
   // The first hook stays: a second is refused, and NULL was refused above. Entries queued before
   // it was set carry no hook and are delivered without its calls.
   if (db->hook != nullptr) {
      return VMDB_E_BADSTATE;
   }
   db->hook = hook;
   db->hookData = data;
   return VMDB_S_OK;
}

}  // extern "C"
