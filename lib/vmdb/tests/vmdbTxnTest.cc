/*
 * Transactions: a random model test against std::map, two contexts
 * (isolation, read-your-writes, repeatable reads, stale commits), and
 * threads adding to shared counters.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vmdb/tests/vmdbTestUtil.h"
#include "vmdb/vmdb.h"

namespace {

class VmdbTxnTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(VmdbDb_Alloc(&db_), 0);
      ASSERT_EQ(vmdbtest::DeclareTestTree(db_), 0);
      // Both contexts start at "/vm/" on one database, so the same relative path names the same
      // node in each.
      ASSERT_EQ(Vmdb_AllocCtxAt(db_, "/vm/", &a_), 0);
      ASSERT_EQ(Vmdb_AllocCtxAt(db_, "/vm/", &b_), 0);
   }
   void TearDown() override
   {
      Vmdb_FreeCtx(a_);
      Vmdb_FreeCtx(b_);
      VmdbDb_Release(db_);
   }

   static std::string Get(VmdbCtx *ctx, const std::string &path)
   {
      char buf[VMDB_PATH_SIZE];
      int ret = Vmdb_Get(ctx, path.c_str(), buf, sizeof buf);
      return ret < 0 ? "<" + std::to_string(ret) + ">" : buf;
   }

   VmdbDb *db_ = nullptr;
   VmdbCtx *a_ = nullptr;
   VmdbCtx *b_ = nullptr;
};

/* The elements of /vm/ in creation order, each with its set leaves. */
struct Model {
   std::vector<std::string> order;
   // Holds the same elements as order; Touch and Remove keep the two in step. An element with an
   // empty inner map exists but has no leaf set.
   std::map<std::string, std::map<std::string, std::string>> leaves;

   void Touch(const std::string &e)
   {
      // A known element keeps its place; only a new one goes to the end.
      if (leaves.find(e) == leaves.end()) {
         order.push_back(e);
         leaves[e];
      }
   }
   void Remove(const std::string &e)
   {
      leaves.erase(e);
      order.erase(std::remove(order.begin(), order.end(), e), order.end());
   }
};

// Walk callback that keeps the elements and skips what lies below them. In "/vm/#e1/" the first
// slash after the "#" is the last character, so "#e1" is kept; in "/vm/#e1/name/" it is not.
// Returning 0 lets the walk go on.
int CollectElements(VmdbCtx *, const char *path, void *data)
{
   std::string p = path;
   // "/vm/#x/" exactly.
   if (p.compare(0, 5, "/vm/#") == 0 && p.find('/', 5) == p.size() - 1) {
      static_cast<std::vector<std::string> *>(data)->push_back(p.substr(4, p.size() - 5));
   }
   return 0;
}

// Checks one context's view in three ways: stepping from sibling to sibling, walking the tree, and
// reading the leaves of the pool's names.
void CheckAgainst(VmdbCtx *ctx, const Model &m, const std::vector<std::string> &pool)
{
   std::vector<std::string> seen;
   // A bare "#" asks for the first element; each result then becomes the next starting point.
   char path[VMDB_PATH_SIZE] = "#";
   while (Vmdb_GetNextSibling(ctx, path, path) == 0) {
      std::string p = path;
      seen.push_back(p.substr(0, p.size() - 1));
   }
   ASSERT_EQ(seen, m.order);
   std::vector<std::string> walked;
   ASSERT_EQ(Vmdb_Walk(ctx, "/vm/", CollectElements, &walked), 0);
   ASSERT_EQ(walked, m.order);
   for (const std::string &e : pool) {
      auto it = m.leaves.find(e);
      // Exists answers 0 for a present node and 1 for an absent one.
      ASSERT_EQ(Vmdb_Exists(ctx, e.c_str()), it == m.leaves.end() ? 1 : 0) << e;
      for (const char *leaf : {"name", "count"}) {
         std::string want;
         if (it == m.leaves.end()) {
            want = "<-19>";
         } else {
            auto v = it->second.find(leaf);
            // An unset leaf of an existing element gives its declared default, "-1" for count and
            // empty text for name.
            want = v != it->second.end() ? v->second : strcmp(leaf, "count") == 0 ? "-1" : "";
         }
         char buf[64];
         int ret = Vmdb_Get(ctx, (e + "/" + leaf).c_str(), buf, sizeof buf);
         ASSERT_EQ(ret < 0 ? "<" + std::to_string(ret) + ">" : std::string(buf), want)
            << e << "/" << leaf;
      }
   }
}

TEST_F(VmdbTxnTest, RandomOperationsAgainstAModel)
{
   // A fixed seed keeps the sequence of operations the same from run to run.
   std::mt19937 rng(21);
   Model committed;
   Model work;
   bool inTxn = false;
   std::vector<std::string> pool;
   for (int i = 0; i < 6; i++) {
      pool.push_back("#e" + std::to_string(i));
   }
   for (int step = 0; step < 500; step++) {
      // The operations go to the state that a_ sees: the working copy inside a transaction, the
      // committed one outside.
      Model &m = inTxn ? work : committed;
      unsigned r = rng() % 100;
      std::string e = pool[rng() % pool.size()];
      // Of 100 draws, 40 set a leaf, 12 unset a leaf, 12 unset an element and 6 make a new one.
      // Draws 70 to 84 begin a transaction when none is open, and 70 to 94 end an open one. The
      // rest only run the checks.
      if (r < 40) {
         const char *leaf = rng() % 2 ? "name" : "count";
         std::string v = std::to_string(rng() % 1000);
         ASSERT_EQ(Vmdb_Set(a_, (e + "/" + leaf).c_str(), v.c_str()), 0);
         m.Touch(e);
         m.leaves[e][leaf] = v;
      } else if (r < 52) {
         const char *leaf = rng() % 2 ? "name" : "count";
         ASSERT_EQ(Vmdb_Unset(a_, (e + "/" + leaf).c_str()), 0);
         // Indexing the map would create the element, whereas unsetting a leaf of a missing
         // element must not.
         if (m.leaves.count(e)) {
            m.leaves[e].erase(leaf);
         }
      } else if (r < 64) {
         ASSERT_EQ(Vmdb_Unset(a_, e.c_str()), 0);
         m.Remove(e);
      } else if (r < 70) {
         char out[VMDB_PATH_SIZE];
         ASSERT_EQ(Vmdb_NewArrayIndex(a_, "#", out), 0);
         // The database picks the name, so the model takes it from the result, without the
         // trailing slash.
         std::string name(out, strlen(out) - 1);
         pool.push_back(name);
         m.Touch(name);
      } else if (!inTxn && r < 85) {
         ASSERT_EQ(Vmdb_BeginTransaction(a_), 0);
         // The working copy starts from the committed state, so dropping the transaction needs no
         // undo.
         work = committed;
         inTxn = true;
      } else if (inTxn && r < 95) {
         // About two of three transactions are committed.
         bool commit = rng() % 3 != 0;
         ASSERT_EQ(Vmdb_EndTransaction(a_, commit), 0);
         if (commit) {
            committed = work;
         }
         inTxn = false;
      }
      if (pool.size() > 12) {
         // Drops the oldest generated name and keeps the six starting ones. The model still holds
         // the dropped element, so the order checks continue to cover it.
         pool.erase(pool.begin() + 6);   // keep the checks short
      }
      SCOPED_TRACE("step " + std::to_string(step));
      CheckAgainst(a_, inTxn ? work : committed, pool);
      CheckAgainst(b_, committed, pool);   // nothing before the commit
      // A fatal assertion inside the helper returns only from the helper, so the test has to stop
      // itself.
      if (HasFatalFailure()) {
         return;
      }
   }
}

/* A walk that writes as it goes sees the same elements inside a
 * transaction as outside one: each one's own writes, an element made on
 * the way (it comes last) and not one unset on the way. */
TEST_F(VmdbTxnTest, WalkThatWritesAsItGoes)
{
   for (bool inTxn : {false, true}) {
      SCOPED_TRACE(inTxn ? "inside" : "outside");
      for (const char *e : {"#a", "#b", "#c", "#d"}) {
         ASSERT_EQ(Vmdb_Set(a_, (std::string(e) + "/count").c_str(), "1"), 0);
      }
      if (inTxn) {
         ASSERT_EQ(Vmdb_BeginTransaction(a_), 0);
      }
      std::vector<std::string> seen;
      char path[VMDB_PATH_SIZE];
      int ret = Vmdb_GetNextSibling(a_, "#", path);
      while (ret == 0) {
         std::string e(path, strlen(path) - 1);
         seen.push_back(e);
         ASSERT_EQ(Vmdb_Set(a_, (e + "/name").c_str(), e.c_str()), 0);
         // At the first element one is added at the end and one further ahead is removed, so the
         // rest of the walk must meet "#z" and skip "#c".
         if (e == "#a") {
            ASSERT_EQ(Vmdb_Set(a_, "#z/name", "new"), 0);
            ASSERT_EQ(Vmdb_Unset(a_, "#c"), 0);
         }
         ret = Vmdb_GetNextSibling(a_, path, path);
      }
      // The walk ends with 1 for no further sibling; a negative value would be an error.
      EXPECT_EQ(ret, 1);
      EXPECT_EQ(seen, (std::vector<std::string>{"#a", "#b", "#d", "#z"}));
      if (inTxn) {
         ASSERT_EQ(Vmdb_EndTransaction(a_, true), 0);
      }
      EXPECT_EQ(Get(b_, "#d/name"), "#d");
      EXPECT_EQ(Get(b_, "#z/name"), "#z");
      // Clears the elements so that the second round creates them in the same order. "#c" is
      // already gone, and unsetting it again still succeeds.
      for (const char *e : {"#a", "#b", "#c", "#d", "#z"}) {
         ASSERT_EQ(Vmdb_Unset(a_, e), 0);
      }
   }
}

TEST_F(VmdbTxnTest, TwoContexts)
{
   ASSERT_EQ(Vmdb_Set(a_, "#1/count", "1"), 0);
   ASSERT_EQ(Vmdb_Set(a_, "#1/name", "one"), 0);

   // Isolation and read-your-writes.
   ASSERT_EQ(Vmdb_BeginTransaction(a_), 0);
   // A second begin is refused, and the transaction already open stays usable.
   EXPECT_EQ(Vmdb_BeginTransaction(a_), VMDB_E_INTRANSACTION);
   EXPECT_EQ(Vmdb_TransactionIdle(a_), 0);
   ASSERT_EQ(Vmdb_Set(a_, "#1/count", "2"), 0);
   ASSERT_EQ(Vmdb_Set(a_, "#2/name", "two"), 0);
   EXPECT_EQ(Get(a_, "#1/count"), "2");
   EXPECT_EQ(Get(a_, "#2/name"), "two");
   EXPECT_EQ(Get(b_, "#1/count"), "1");
   EXPECT_EQ(Vmdb_Exists(b_, "#2"), 1);
   ASSERT_EQ(Vmdb_EndTransaction(a_, true), 0);
   EXPECT_EQ(Vmdb_TransactionIdle(a_), 1);
   EXPECT_EQ(Get(b_, "#1/count"), "2");
   EXPECT_EQ(Get(b_, "#2/name"), "two");
   EXPECT_EQ(Vmdb_EndTransaction(a_, true), VMDB_E_NOTRANSACTION);

   // Repeatable reads, then a stale commit applies nothing.
   ASSERT_EQ(Vmdb_BeginTransaction(a_), 0);
   // This read fixes the value for the rest of the transaction and makes the commit depend on it.
   EXPECT_EQ(Get(a_, "#1/count"), "2");
   ASSERT_EQ(Vmdb_Set(b_, "#1/count", "3"), 0);
   EXPECT_EQ(Get(a_, "#1/count"), "2");
   // Neither this write nor the unset touches the count that changed, yet both are refused with
   // the commit.
   ASSERT_EQ(Vmdb_Set(a_, "#1/name", "uno"), 0);
   ASSERT_EQ(Vmdb_Unset(a_, "#2"), 0);
   EXPECT_EQ(Vmdb_EndTransaction(a_, true), VMDB_E_STALE);
   EXPECT_EQ(Vmdb_TransactionIdle(a_), 1);   // ended either way
   EXPECT_EQ(Get(b_, "#1/name"), "one");
   EXPECT_EQ(Get(b_, "#2/name"), "two");

   // A whole subtree fixed at once.
   ASSERT_EQ(Vmdb_BeginTransaction(a_), 0);
   // Fixes every value below "#2" without reading them singly, so the name still reads "two" after
   // the other context changes it.
   ASSERT_EQ(Vmdb_ReadSubtreeInTransaction(a_, "#2"), 0);
   ASSERT_EQ(Vmdb_Set(b_, "#2/name", "deux"), 0);
   EXPECT_EQ(Get(a_, "#2/name"), "two");
   // Dropping the transaction succeeds although the values it read are out of date.
   ASSERT_EQ(Vmdb_EndTransaction(a_, false), 0);
   EXPECT_EQ(Vmdb_ReadSubtreeInTransaction(a_, "#2"), VMDB_E_NOTRANSACTION);

   // Blind writes never fail.
   ASSERT_EQ(Vmdb_BeginTransaction(a_), 0);
   // The count is written without being read, so the other context's "11" does not make the commit
   // stale, and the later commit wins with "10".
   ASSERT_EQ(Vmdb_Set(a_, "#1/count", "10"), 0);
   ASSERT_EQ(Vmdb_Set(b_, "#1/count", "11"), 0);
   EXPECT_EQ(Vmdb_EndTransaction(a_, true), 0);
   EXPECT_EQ(Get(b_, "#1/count"), "10");

   // An unset in a transaction, and the element made again after it.
   ASSERT_EQ(Vmdb_BeginTransaction(a_), 0);
   ASSERT_EQ(Vmdb_Unset(a_, "#1"), 0);
   EXPECT_EQ(Vmdb_Exists(a_, "#1"), 1);
   EXPECT_EQ(Get(a_, "#1/count"), "<-19>");
   ASSERT_EQ(Vmdb_Set(a_, "#1/name", "again"), 0);
   EXPECT_EQ(Get(a_, "#1/count"), "-1");   // the old value went with the unset
   ASSERT_EQ(Vmdb_EndTransaction(a_, true), 0);
   EXPECT_EQ(Get(b_, "#1/count"), "-1");
   EXPECT_EQ(Get(b_, "#1/name"), "again");
}

TEST_F(VmdbTxnTest, ThreadsAddToSharedCounters)
{
   ASSERT_EQ(Vmdb_Set(a_, "#c0/count", "0"), 0);
   ASSERT_EQ(Vmdb_Set(a_, "#c1/count", "0"), 0);
   constexpr int kThreads = 8;
   constexpr int kAdds = 200;
   std::vector<std::thread> threads;
   // Each thread writes its own slot and the vector is never resized, so the counts need no lock.
   std::vector<int> retries(kThreads, 0);
   for (int t = 0; t < kThreads; t++) {
      // The thread number is captured by value, because the loop variable changes while the
      // threads run.
      threads.emplace_back([this, t, &retries]() {
         VmdbCtx *ctx;
         ASSERT_EQ(Vmdb_AllocCtxAt(db_, "/vm/", &ctx), 0);
         for (int i = 0; i < kAdds; i++) {
            // Neighbouring threads start on different counters and then alternate. Each adds 100
            // times to either counter, so threads meet on both.
            const char *counter = (i + t) % 2 ? "#c0/count" : "#c1/count";
            // After a stale commit the whole transaction is repeated, including the read. Writing
            // v + 1 from the old read would lose another thread's add.
            for (;;) {
               ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
               int64_t v = 0;
               ASSERT_EQ(Vmdb_GetInt64(ctx, counter, &v), 0);
               ASSERT_EQ(Vmdb_SetInt64(ctx, counter, v + 1), 0);
               int ret = Vmdb_EndTransaction(ctx, true);
               if (ret == 0) {
                  break;
               }
               ASSERT_EQ(ret, VMDB_E_STALE);
               retries[(size_t)t]++;
            }
         }
         Vmdb_FreeCtx(ctx);
      });
   }
   for (std::thread &th : threads) {
      // The totals below are complete only once all threads have finished.
      th.join();
   }
   int64_t c0 = 0;
   int64_t c1 = 0;
   ASSERT_EQ(Vmdb_GetInt64(b_, "#c0/count", &c0), 0);
   ASSERT_EQ(Vmdb_GetInt64(b_, "#c1/count", &c1), 0);
   // 8 threads times 200 adds make 1600; a lost or repeated add would change the sum.
   EXPECT_EQ(c0 + c1, kThreads * kAdds);
   // The even split gives exactly 800 for each counter, so an add to the wrong one would show even
   // if the sum were right.
   EXPECT_EQ(c0, kThreads * kAdds / 2);
}

}  // namespace
