/*
 * Change callbacks: what a watch matches, what it is told, when it is told
 * and on which thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vmdb/tests/vmdbTestUtil.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbInt.h"

namespace {

// One delivered change, copied into strings so that a test can look at it after the callback has
// returned. The clientData pointer tells which watch it came through.
struct Seen {
   int kind;
   std::string path;
   std::string value;      /* "<none>" for NULL */
   void *clientData;
};

// Serves as the callback data of the watching context. Changes from all calls are flattened into
// seen, while batches keeps the calls apart: one call with two changes gives {2}, two calls with
// one change give {1, 1}.
struct Recorder {
   std::mutex mu;
   std::vector<Seen> seen;
   std::vector<int> batches;   /* changes per call */
   // Null turns the lock check in Record off.
   VmdbDb *db = nullptr;
   // Sticky: once one call ran under the database lock it stays true, so a single check at the end
   // of a test covers every call before it.
   bool lockHeldInside = false;
   // The thread of the latest call; earlier ones are overwritten.
   std::thread::id thread;
};

// Walks the linked list to its null end and stores every change with the clientData of the call,
// since one call speaks for one watch. It must keep the (ctxData, clientData, list) signature,
// because SetUp passes it through a void pointer and the compiler cannot check it.
void Record(void *ctxData, void *clientData, const VmdbChange *list)
{
   Recorder *r = static_cast<Recorder *>(ctxData);
   std::lock_guard<std::mutex> l(r->mu);
   // Asks about the current thread only, so a lock held by some other thread does not count.
   if (r->db != nullptr && MXUser_IsCurThreadHoldingRecLock(r->db->lock)) {
      r->lockHeldInside = true;
   }
   r->thread = std::this_thread::get_id();
   int n = 0;
   for (const VmdbChange *c = list; c != nullptr; c = c->next, n++) {
      r->seen.push_back({c->kind, c->path, c->value == nullptr ? "<none>" : c->value, clientData});
   }
   r->batches.push_back(n);
}

// Writes go through ctx_ and watches sit on watcher_. The callback and its data belong to the
// context, not to the single watch, so all watches of watcher_ report to the same rec_ and a test
// tells them apart by clientData.
class VmdbCallbackTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(VmdbDb_Alloc(&db_), 0);
      ASSERT_EQ(vmdbtest::DeclareTestTree(db_), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db_, &ctx_), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db_, &watcher_), 0);
      rec_.db = db_;
      Vmdb_SetCtxParam(watcher_, VMDB_CTXPARAM_CALLBACK, reinterpret_cast<void *>(Record));
      Vmdb_SetCtxParam(watcher_, VMDB_CTXPARAM_CBDATA, &rec_);
   }
   // The contexts go first and the database reference last. The recorder is a member, so it still
   // exists while watcher_ is being freed.
   void TearDown() override
   {
      Vmdb_FreeCtx(watcher_);
      Vmdb_FreeCtx(ctx_);
      VmdbDb_Release(db_);
   }

   VmdbDb *db_ = nullptr;
   VmdbCtx *ctx_ = nullptr;
   VmdbCtx *watcher_ = nullptr;
   Recorder rec_;
};

TEST_F(VmdbCallbackTest, WhatAWatchMatches)
{
   // With flags 0 the watched path must match the written one in full; with flag 1 anything below
   // it matches too. A bare # or ## stands for any element at that level. Matching goes by whole
   // path components, so /vm/#a/ with flag 1 does not take in /vm/#ab/name/ although the text
   // begins alike.
   struct Case {
      const char *watch;
      uint32_t flags;
      const char *write;
      bool delivered;
   } cases[] = {
      {"/vm/#a/name/", 0, "/vm/#a/name/", true},
      {"/vm/#a/name/", 0, "/vm/#b/name/", false},
      {"/vm/#/name/", 0, "/vm/#b/name/", true},
      {"/vm/#/name/", 0, "/vm/#b/dev/#1/kind/", false},
      {"/vm/#a/", 0, "/vm/#a/name/", false},
      {"/vm/#a/", 1, "/vm/#a/name/", true},
      {"/vm/#/cmd/##/", 1, "/vm/#a/cmd/##1/op/", true},
      {"/vm/#/dev/#/", 1, "/vm/#a/cmd/##1/op/", false},
      {"/vm/#a/", 1, "/vm/#ab/name/", false},
   };
   // Each row adds its watch and removes it again. A watch left over from an earlier row would add
   // deliveries to later ones and spoil the count of exactly one or none.
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.watch) + " " + c.write);
      rec_.seen.clear();
      ASSERT_EQ(Vmdb_AddCallback(watcher_, c.watch, c.flags, nullptr), 0);
      ASSERT_EQ(Vmdb_Set(ctx_, c.write, "x"), 0);
      EXPECT_EQ(rec_.seen.size(), c.delivered ? 1u : 0u);
      if (c.delivered && !rec_.seen.empty()) {
         EXPECT_EQ(rec_.seen[0].kind, 1);
         EXPECT_EQ(rec_.seen[0].path, c.write);
         EXPECT_EQ(rec_.seen[0].value, "x");
      }
      ASSERT_EQ(Vmdb_RemoveCallback(watcher_, c.watch, nullptr), 0);
   }
   // The loop has already removed this watch, so a second removal finds none.
   EXPECT_EQ(Vmdb_RemoveCallback(watcher_, "/vm/#a/name/", nullptr), VMDB_E_NOTFOUND);
   // A watch needs a declared path; an undeclared one is refused when it is added.
   EXPECT_EQ(Vmdb_AddCallback(watcher_, "/nowhere/", 0, nullptr), VMDB_E_NOTFOUND);
}

TEST_F(VmdbCallbackTest, UnsetsTellWhatTheWatchedNodeHeld)
{
   ASSERT_EQ(Vmdb_Set(ctx_, "/vm/#a/name/", "old"), 0);
   ASSERT_EQ(Vmdb_Set(ctx_, "/vm/#a/dev/#1/kind/", "disk"), 0);
   // Only the addresses matter here: they serve as the clientData that names each watch.
   int tagName = 0, tagBelow = 0, tagAny = 0;
   ASSERT_EQ(Vmdb_AddCallback(watcher_, "/vm/#a/name/", 0, &tagName), 0);
   ASSERT_EQ(Vmdb_AddCallback(watcher_, "/vm/#a/dev/", 1, &tagBelow), 0);
   ASSERT_EQ(Vmdb_AddCallback(watcher_, "/vm/#/dev/#/kind/", 0, &tagAny), 0);

   // Below a flag 1 watch: the unset node's own text.
   ASSERT_EQ(Vmdb_Unset(ctx_, "/vm/#a/dev/#1/kind/"), 0);
   // Two watches cover this node: the flag 1 watch on dev/ above it and the wildcard watch that
   // matches it exactly. The name watch is not touched.
   ASSERT_EQ(rec_.seen.size(), 2u);
   for (const Seen &s : rec_.seen) {
      EXPECT_EQ(s.kind, 2);
      EXPECT_EQ(s.path, "/vm/#a/dev/#1/kind/");
      EXPECT_EQ(s.value, "disk");
   }
   // Above the watches: the unset's path, each watched node's text.
   rec_.seen.clear();
   // Puts the node back for the next part. This write is delivered as well, hence the second
   // clear.
   ASSERT_EQ(Vmdb_Set(ctx_, "/vm/#a/dev/#1/kind/", "cd"), 0);
   rec_.seen.clear();
   // One unset above three watches gives three deliveries with the same path. Only the value
   // differs: "old" for the name watch, "cd" for the wildcard watch, which matches dev/#1/kind/,
   // and no value for the watch on dev/, which holds no text of its own.
   ASSERT_EQ(Vmdb_Unset(ctx_, "/vm/#a/"), 0);
   ASSERT_EQ(rec_.seen.size(), 3u);
   for (const Seen &s : rec_.seen) {
      EXPECT_EQ(s.kind, 2);
      EXPECT_EQ(s.path, "/vm/#a/");
      EXPECT_EQ(s.value, s.clientData == &tagName ? "old" : s.clientData == &tagAny ? "cd" : "<none>");
   }
   // Nothing to unset: no change.
   rec_.seen.clear();
   // The subtree is already gone. That counts as success, but there is no change to tell.
   ASSERT_EQ(Vmdb_Unset(ctx_, "/vm/#a/"), 0);
   EXPECT_TRUE(rec_.seen.empty());
}

TEST_F(VmdbCallbackTest, OneCallPerCommitSameTextCountsTestsDoNot)
{
   ASSERT_EQ(Vmdb_AddCallback(watcher_, "/vm/#a/", 1, nullptr), 0);
   ASSERT_EQ(Vmdb_Set(ctx_, "/vm/#a/name/", "n"), 0);
   ASSERT_EQ(Vmdb_Set(ctx_, "/vm/#a/name/", "n"), 0);
   // The second write stored the same text and was still delivered: a set is a change even when
   // the value stays the same.
   EXPECT_EQ(rec_.seen.size(), 2u);

   rec_.seen.clear();
   rec_.batches.clear();
   ASSERT_EQ(Vmdb_BeginTransaction(ctx_), 0);
   char buf[64];
   ASSERT_EQ(Vmdb_Get(ctx_, "/vm/#a/count/", buf, sizeof buf), 0);   // a test
   ASSERT_EQ(Vmdb_Set(ctx_, "/vm/#a/name/", "m"), 0);
   ASSERT_EQ(Vmdb_Set(ctx_, "/vm/#a/flag/", "1"), 0);
   // Writes inside a transaction stay silent until it is committed.
   EXPECT_TRUE(rec_.seen.empty());
   ASSERT_EQ(Vmdb_EndTransaction(ctx_, true), 0);
   // The commit makes one call that carries both writes. The read of count also belongs to the
   // transaction, but the batch holds 2 changes, not 3.
   ASSERT_EQ(rec_.batches.size(), 1u);
   EXPECT_EQ(rec_.batches[0], 2);
   EXPECT_FALSE(rec_.lockHeldInside);
   // With no poll operations attached, the callback runs on the committing thread, before the
   // commit returns.
   EXPECT_EQ(rec_.thread, std::this_thread::get_id());
}

TEST_F(VmdbCallbackTest, RemovalAndFreeingEndDelivery)
{
   VmdbCtx *other;
   // The clone takes over the callback and its data, so both contexts report to rec_. It still
   // needs a watch of its own, added next.
   ASSERT_EQ(Vmdb_CloneCtx(watcher_, VMDB_CLONE_CALLBACKS, &other), 0);
   ASSERT_EQ(Vmdb_AddCallback(other, "/vm/#a/name/", 0, nullptr), 0);
   ASSERT_EQ(Vmdb_AddCallback(watcher_, "/vm/#a/name/", 0, nullptr), 0);
   ASSERT_EQ(Vmdb_Set(ctx_, "/vm/#a/name/", "1"), 0);
   // One write, two watches on two contexts: the running count goes to 2. Dropping the watches of
   // watcher_ leaves one delivery per write (3), and freeing the clone leaves none (still 3).
   EXPECT_EQ(rec_.seen.size(), 2u);
   // Removes the watches but keeps the context, which TearDown still has to free.
   ASSERT_EQ(Vmdb_FreeCtxCallbacks(watcher_), 0);
   ASSERT_EQ(Vmdb_Set(ctx_, "/vm/#a/name/", "2"), 0);
   EXPECT_EQ(rec_.seen.size(), 3u);
   Vmdb_FreeCtx(other);
   ASSERT_EQ(Vmdb_Set(ctx_, "/vm/#a/name/", "3"), 0);
   EXPECT_EQ(rec_.seen.size(), 3u);
}

// A hold delays the watches added with VMDB_CB_HELD; other watches on the same context go on as
// before. Held changes are kept one by one, not merged into the latest.
TEST_F(VmdbCallbackTest, HeldWatchesWaitOthersDoNot)
{
   int held = 0, plain = 0;
   ASSERT_EQ(Vmdb_AddCallback(watcher_, "/vm/#a/name/", VMDB_CB_HELD, &held), 0);
   ASSERT_EQ(Vmdb_AddCallback(watcher_, "/vm/#a/name/", 2 | 8, &plain), 0);
   // Holds are counted: two of them need two releases before anything held comes out.
   ASSERT_EQ(Vmdb_HoldCallbacks(watcher_, 1), 0);
   ASSERT_EQ(Vmdb_HoldCallbacks(watcher_, 1), 0);
   ASSERT_EQ(Vmdb_Set(ctx_, "/vm/#a/name/", "1"), 0);
   ASSERT_EQ(Vmdb_Set(ctx_, "/vm/#a/name/", "2"), 0);
   // Both entries are from the plain watch; the held one has said nothing yet.
   ASSERT_EQ(rec_.seen.size(), 2u);
   EXPECT_EQ(rec_.seen[0].clientData, &plain);
   ASSERT_EQ(Vmdb_HoldCallbacks(watcher_, 0), 0);
   // The first release only lowers the count from 2 to 1.
   EXPECT_EQ(rec_.seen.size(), 2u);
   ASSERT_EQ(Vmdb_HoldCallbacks(watcher_, 0), 0);
   // The last release delivers the two waiting changes before it returns, in commit order, "1" and
   // then "2".
   ASSERT_EQ(rec_.seen.size(), 4u);
   EXPECT_EQ(rec_.seen[2].clientData, &held);
   EXPECT_EQ(rec_.seen[2].value, "1");
   EXPECT_EQ(rec_.seen[3].value, "2");
   // The count is back at zero, so one more release is an error and does not go negative.
   EXPECT_EQ(Vmdb_HoldCallbacks(watcher_, 0), VMDB_E_BADSTATE);
}

/* A poll table that keeps what is queued or timed, for the test to run. */
struct FakeOps {
   // Must stay the first member: Of() turns a pointer to it back into a pointer to the whole
   // FakeOps.
   VmdbPollOps ops;
   // Starts at 1 for the test's own reference. Release only counts down and frees nothing, as the
   // object lives on the test's stack.
   std::atomic<int> refs{1};
   std::mutex mu;
   // Filled by both Queue and AddTimer, so RunAll runs the work whichever way it came in.
   std::vector<std::pair<VmdbPollFn, void *>> queued;
   // Gets an entry from AddTimer only, which shows which of the two ways was taken.
   std::vector<int64_t> delays;
   bool canQueue = true;

   static FakeOps *Of(VmdbPollOps *o) { return reinterpret_cast<FakeOps *>(o); }
   FakeOps()
   {
      // These lambdas capture nothing, as they must to become plain function pointers; they reach
      // their state through the table pointer they are given.
      ops.Retain = [](VmdbPollOps *o) { Of(o)->refs++; };
      ops.Release = [](VmdbPollOps *o) { Of(o)->refs--; };
      // AddFd, RemoveFd and RemoveTimer stay null, so delivery in this test has to get by without
      // them.
      ops.AddFd = nullptr;
      ops.RemoveFd = nullptr;
      ops.AddTimer = [](VmdbPollOps *o, VmdbPollFn fn, void *data, int64_t delayUs) {
         std::lock_guard<std::mutex> l(Of(o)->mu);
         Of(o)->queued.emplace_back(fn, data);
         Of(o)->delays.push_back(delayUs);
         return 0;
      };
      ops.RemoveTimer = nullptr;
      ops.Queue = [](VmdbPollOps *o, VmdbPollFn fn, void *data, VmdbDb *) {
         // Plays a poll loop that cannot take queued work; the false return is what sends the
         // caller on to AddTimer.
         if (!Of(o)->canQueue) {
            return false;
         }
         std::lock_guard<std::mutex> l(Of(o)->mu);
         Of(o)->queued.emplace_back(fn, data);
         return true;
      };
   }
   // Takes the list out under the lock and runs it unlocked. A callback that queues more work
   // would otherwise lock mu a second time on the same thread and change the vector during the
   // loop. Such new work waits for the next RunAll.
   void RunAll()
   {
      std::vector<std::pair<VmdbPollFn, void *>> run;
      {
         std::lock_guard<std::mutex> l(mu);
         run.swap(queued);
      }
      for (auto &q : run) {
         q.first(q.second);
      }
   }
};

// With a poll table attached, a commit only schedules a drain and the callback runs when the poll
// loop gets to it. The second round has Queue refuse, so that the same delivery must go through a
// timer.
TEST_F(VmdbCallbackTest, WithPollOperationsDeliveryIsQueued)
{
   for (bool canQueue : {true, false}) {
      SCOPED_TRACE(canQueue);
      FakeOps fake;
      fake.canQueue = canQueue;
      rec_.seen.clear();
      ASSERT_EQ(Vmdb_AttachOps(watcher_, &fake.ops), 0);
      EXPECT_EQ(Vmdb_GetOps(watcher_), &fake.ops);
      ASSERT_EQ(Vmdb_AddCallback(watcher_, "/vm/#a/name/", 0, nullptr), 0);
      ASSERT_EQ(Vmdb_Set(ctx_, "/vm/#a/name/", "1"), 0);
      ASSERT_EQ(Vmdb_Set(ctx_, "/vm/#a/name/", "2"), 0);
      EXPECT_TRUE(rec_.seen.empty());
      ASSERT_EQ(fake.queued.size(), 1u);   // one drain for both
      // A refused Queue leads to one timer with delay 0; an accepted one leads to no timer.
      EXPECT_EQ(fake.delays, canQueue ? std::vector<int64_t>{} : std::vector<int64_t>{0});
      fake.RunAll();
      // The single drain hands over both commits, oldest first.
      ASSERT_EQ(rec_.seen.size(), 2u);
      EXPECT_EQ(rec_.seen[1].value, "2");
      // The callback and its data outlive this call, so the second round only has to add its watch
      // again.
      ASSERT_EQ(Vmdb_FreeCtxCallbacks(watcher_), 0);
      // Detaching gives the table's reference back, which returns the count to 1. This matters
      // because fake goes out of scope at the end of the round.
      ASSERT_EQ(Vmdb_AttachOps(watcher_, nullptr), 0);
      EXPECT_EQ(fake.refs.load(), 1);
   }
}

/* A callback that writes, and a second thread that commits while it runs. */
struct Reentry {
   // A context of its own for the write made inside the callback.
   VmdbCtx *ctx;
   std::mutex mu;
   std::condition_variable cv;
   bool inside = false;
   bool otherDone = false;
   int depth = 0;
   // Stays at 1 as long as a write made in a callback is not delivered inside that same callback.
   int maxDepth = 0;
   std::vector<std::string> order;
};

// Looks at the first change only, which is enough because each commit in this test sets one node,
// with a text. The value "first" triggers the interesting part; "other" and "own" are just noted.
void Reenter(void *ctxData, void *, const VmdbChange *list)
{
   Reentry *r = static_cast<Reentry *>(ctxData);
   r->depth++;
   r->maxDepth = std::max(r->maxDepth, r->depth);
   std::string v = list->value;
   {
      std::unique_lock<std::mutex> l(r->mu);
      r->order.push_back(v);
      if (v == "first") {
         r->inside = true;
         r->cv.notify_all();
         // Waiting releases r->mu, which the other thread needs to set otherDone. The time limit
         // keeps a blocked commit from hanging the test.
         r->cv.wait_for(l, std::chrono::seconds(10), [&] { return r->otherDone; });
      }
   }
   if (v == "first") {
      // Done after r->mu is released: if this write were delivered at once, the nested call would
      // lock the same mutex on the same thread.
      EXPECT_EQ(Vmdb_Set(r->ctx, "/vm/#a/name/", "own"), 0);
   }
   r->depth--;
}

TEST_F(VmdbCallbackTest, OthersCommitWhileACallbackRunsOwnWritesComeNext)
{
   Reentry r;
   ASSERT_EQ(Vmdb_AllocCtx(db_, &r.ctx), 0);
   Vmdb_SetCtxParam(watcher_, VMDB_CTXPARAM_CALLBACK, reinterpret_cast<void *>(Reenter));
   Vmdb_SetCtxParam(watcher_, VMDB_CTXPARAM_CBDATA, &r);
   ASSERT_EQ(Vmdb_AddCallback(watcher_, "/vm/#a/name/", 0, nullptr), 0);
   std::thread other([&] {
      {
         // Holds the second commit back until the first callback is running, so that the two are
         // sure to overlap.
         std::unique_lock<std::mutex> l(r.mu);
         r.cv.wait_for(l, std::chrono::seconds(10), [&] { return r.inside; });
      }
      VmdbCtx *c;
      ASSERT_EQ(Vmdb_AllocCtx(db_, &c), 0);
      EXPECT_EQ(Vmdb_Set(c, "/vm/#a/name/", "other"), 0);   // does not wait for the callback
      Vmdb_FreeCtx(c);
      std::lock_guard<std::mutex> l(r.mu);
      r.otherDone = true;
      r.cv.notify_all();
   });
   ASSERT_EQ(Vmdb_Set(ctx_, "/vm/#a/name/", "first"), 0);
   other.join();
   EXPECT_EQ(r.maxDepth, 1);
   // The other thread committed while "first" was being delivered, and "own" was written after
   // that, so delivery follows commit order.
   EXPECT_EQ(r.order, (std::vector<std::string>{"first", "other", "own"}));
   Vmdb_FreeCtx(r.ctx);
}

/* Eight threads raise one counter in transactions; four contexts watch it
 * and must each see every value once, in order. */
struct CountWatch {
   std::mutex mu;
   std::vector<int> values;
};

// Appends every change of the list, so values comes out the same whether commits arrive one per
// call or several together.
void Count(void *ctxData, void *, const VmdbChange *list)
{
   CountWatch *w = static_cast<CountWatch *>(ctxData);
   std::lock_guard<std::mutex> l(w->mu);
   for (const VmdbChange *c = list; c != nullptr; c = c->next) {
      w->values.push_back(atoi(c->value));
   }
}

TEST_F(VmdbCallbackTest, ConcurrentCommitsReachEveryWatchOnceInOrder)
{
   constexpr int kThreads = 8;
   constexpr int kRaises = 40;
   CountWatch watches[4];
   VmdbCtx *ctxs[4];
   for (int i = 0; i < 4; i++) {
      ASSERT_EQ(Vmdb_AllocCtx(db_, &ctxs[i]), 0);
      Vmdb_SetCtxParam(ctxs[i], VMDB_CTXPARAM_CALLBACK, reinterpret_cast<void *>(Count));
      Vmdb_SetCtxParam(ctxs[i], VMDB_CTXPARAM_CBDATA, &watches[i]);
      // Even contexts watch the element with flag 1, odd ones watch the counter through a wildcard
      // with flags 0. Both forms match /vm/#c/count/, so all four must see the same sequence.
      ASSERT_EQ(Vmdb_AddCallback(ctxs[i], i % 2 ? "/vm/#/count/" : "/vm/#c/", i % 2 ? 0 : 1,
                                 nullptr),
                0);
   }
   // Makes the counter exist and gives each watch its first value, 0, before the threads start.
   ASSERT_EQ(Vmdb_Set(ctx_, "/vm/#c/count/", "0"), 0);
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&] {
         VmdbCtx *c;
         ASSERT_EQ(Vmdb_AllocCtx(db_, &c), 0);
         // The loop advances only on a successful commit, so each thread adds exactly 40 whatever
         // the number of retries.
         for (int n = 0; n < kRaises;) {
            Vmdb_BeginTransaction(c);
            int32_t v = 0;
            // Reading inside the transaction ties the commit to this value. If another thread has
            // raised the counter since, the commit returns VMDB_E_STALE and the round starts over
            // with a fresh read; otherwise two threads could both write the same v + 1.
            Vmdb_GetInt(c, "/vm/#c/count/", &v);
            Vmdb_SetInt(c, "/vm/#c/count/", v + 1);
            int ret = Vmdb_EndTransaction(c, true);
            ASSERT_TRUE(ret == 0 || ret == VMDB_E_STALE) << ret;
            n += ret == 0;
         }
         Vmdb_FreeCtx(c);
      });
   }
   for (auto &t : threads) {
      t.join();
   }
   for (int i = 0; i < 4; i++) {
      std::lock_guard<std::mutex> l(watches[i].mu);
      // 8 threads times 40 raises plus the initial 0 make 321 values.
      ASSERT_EQ(watches[i].values.size(), size_t(kThreads * kRaises + 1)) << i;
      for (size_t k = 0; k < watches[i].values.size(); k++) {
         // Value k at position k rules out a lost, doubled or swapped delivery in one check.
         ASSERT_EQ(watches[i].values[k], int(k)) << i;
      }
      Vmdb_FreeCtx(ctxs[i]);
   }
}

TEST_F(VmdbCallbackTest, AHeldDatabaseLockDefersDeliveryToItsRelease)
{
   ASSERT_EQ(Vmdb_AddCallback(watcher_, "/vm/#a/name/", 0, nullptr), 0);
   ASSERT_EQ(Vmdb_LockDb(ctx_), 0);
   // The write succeeds under the lock held by the same context, but its callback waits.
   ASSERT_EQ(Vmdb_Set(ctx_, "/vm/#a/name/", "1"), 0);
   EXPECT_TRUE(rec_.seen.empty());
   ASSERT_EQ(Vmdb_UnlockDb(ctx_), 0);
   // The unlock delivers before it returns, and by then the lock is already released, as the next
   // check shows.
   ASSERT_EQ(rec_.seen.size(), 1u);
   EXPECT_FALSE(rec_.lockHeldInside);
}

struct HookLog {
   std::vector<int> ops;
   std::vector<std::string> calls;
};

// Takes the place of Record for a delivery. Its first argument is the fnData that Hook set, not
// the context's callback data.
void Wrapped(void *fnData, void *, const VmdbChange *)
{
   static_cast<HookLog *>(fnData)->calls.push_back("wrapped");
}

void Hook(void *data, int op, VmdbCallbackReg *reg)
{
   HookLog *log = static_cast<HookLog *>(data);
   log->ops.push_back(op);
   // For op 2 the registration may be rewritten, and the delivery then uses the new function and
   // data.
   if (op == 2) {
      reg->fn = Wrapped;
      reg->fnData = log;
   }
}

TEST_F(VmdbCallbackTest, TheHookSeesRegistrationsAndWrapsDeliveries)
{
   HookLog log;
   ASSERT_EQ(VmdbDb_SetCallbackHook(db_, Hook, &log), 0);
   // A database takes one hook at a time; a second is refused, even the same one.
   EXPECT_EQ(VmdbDb_SetCallbackHook(db_, Hook, &log), VMDB_E_BADSTATE);
   ASSERT_EQ(Vmdb_AddCallback(watcher_, "/vm/#a/name/", 0, nullptr), 0);
   ASSERT_EQ(Vmdb_Set(ctx_, "/vm/#a/name/", "1"), 0);
   ASSERT_EQ(Vmdb_RemoveCallback(watcher_, "/vm/#a/name/", nullptr), 0);
   // The add gives 0, the one delivery gives 2 and then 3, and the removal gives 1.
   EXPECT_EQ(log.ops, (std::vector<int>{0, 2, 3, 1}));
   EXPECT_EQ(log.calls, std::vector<std::string>{"wrapped"});
   // Record was replaced for this delivery, so the recorder stays empty.
   EXPECT_TRUE(rec_.seen.empty());
}

TEST_F(VmdbCallbackTest, EveryDatabaseHoldsItsOwnTree)
{
   char buf[64];
   // Nothing has been written under /db/ yet; this is the declared default.
   ASSERT_EQ(Vmdb_Get(ctx_, "/db/info/cmdEnabled/", buf, sizeof buf), 0);
   EXPECT_STREQ(buf, "0");
   // Writing below a missing element creates it, so #1 needs no separate step. The value selects
   // the branch that the later type/sub/ paths go through.
   ASSERT_EQ(Vmdb_Set(ctx_, "/db/cnx/#1/type/", "sub"), 0);
   ASSERT_EQ(Vmdb_Get(ctx_, "/db/cnx/#1/lastError/", buf, sizeof buf), 0);
   EXPECT_STREQ(buf, "0");
   ASSERT_EQ(Vmdb_Set(ctx_, "/db/cnx/#1/type/sub/mountState/req/#1/val/path/#1/local/", "/vm/"), 0);
   // A cross reference to the request element. The read below goes through new/ and ends in
   // req/#1/, where the write of local created path/#1, so present has an element to give its
   // default from.
   ASSERT_EQ(Vmdb_Set(ctx_, "/db/cnx/#1/type/sub/mountState/new/",
                      "/db/cnx/#1/type/sub/mountState/req/#1/"),
             0);
   ASSERT_EQ(Vmdb_Get(ctx_, "/db/cnx/#1/type/sub/mountState/new/val/path/#1/present/", buf,
                      sizeof buf),
             0);
   EXPECT_STREQ(buf, "1");
   ASSERT_EQ(Vmdb_Set(ctx_, "/db/info/cmd/##1/op/query/in/tuplePath/#1/", "name"), 0);
}

}  // namespace
