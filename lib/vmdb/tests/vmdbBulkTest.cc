/*
 * A subtree written anew in one commit, against the transaction of its
 * unset and sets that it stands for: the same tree, generations, callbacks
 * and refusals.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "vmdb/tests/vmdbTestUtil.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbInt.h"

namespace {

struct Seen {
   std::vector<std::string> lines;   /* "<kind> <path> <value>", one per change */
   std::vector<int> batches;
};

void Record(void *ctxData, void *clientData, const VmdbChange *list)
{
   Seen *s = static_cast<Seen *>(ctxData);
   int n = 0;
   for (const VmdbChange *c = list; c != nullptr; c = c->next, n++) {
      s->lines.push_back(std::to_string(c->kind) + " " + c->path + " " +
                         (c->value == nullptr ? "<none>" : c->value) +
                         (clientData != nullptr ? " (leaf)" : ""));
   }
   s->batches.push_back(n);
}

/* A database with the test tree, an old subtree below /vm/#a/dev/ and two
 * watches: one below the element, one on a leaf the rewrite replaces. */
struct Db {
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   VmdbCtx *watcher = nullptr;
   Seen seen;
   int leafTag = 0;

   Db()
   {
      EXPECT_EQ(VmdbDb_Alloc(&db), 0);
      EXPECT_EQ(vmdbtest::DeclareTestTree(db), 0);
      EXPECT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
      EXPECT_EQ(Vmdb_AllocCtx(db, &watcher), 0);
      EXPECT_EQ(Vmdb_Set(ctx, "/vm/#a/name/", "n"), 0);
      EXPECT_EQ(Vmdb_Set(ctx, "/vm/#a/dev/#1/kind/", "old"), 0);
      EXPECT_EQ(Vmdb_Set(ctx, "/vm/#a/dev/#2/kind/", "gone"), 0);
      Vmdb_SetCtxParam(watcher, VMDB_CTXPARAM_CALLBACK, reinterpret_cast<void *>(Record));
      Vmdb_SetCtxParam(watcher, VMDB_CTXPARAM_CBDATA, &seen);
      EXPECT_EQ(Vmdb_AddCallback(watcher, "/vm/#a/", 1, nullptr), 0);
      EXPECT_EQ(Vmdb_AddCallback(watcher, "/vm/#/dev/#/kind/", 0, &leafTag), 0);
   }
   ~Db()
   {
      Vmdb_FreeCtx(watcher);
      Vmdb_FreeCtx(ctx);
      VmdbDb_Release(db);
   }

   /* Every data node below path in tree order: path, value, generation
    * counted back from the database's. */
   std::string Dump(const vmdb::DataNode *n = nullptr)
   {
      if (n == nullptr) {
         n = &db->data;
         for (const char *step : {"/vm/", "/vm/#a/"}) {
            for (n = n->first; n != nullptr && n->path != step;) {
               n = n->next;
            }
         }
      }
      std::string out = n->path + "=" + (n->hasValue ? n->value : "<none>") + "@" +
                        std::to_string(db->gen - n->gen) + "\n";
      for (const vmdb::DataNode *c = n->first; c != nullptr; c = c->next) {
         out += Dump(c);
      }
      return out;
   }
};

const VmdbSubtreeValue kValues[] = {
   {"#1/kind/", "disk"}, {"#1/size", "10"}, {"#3/kind", nullptr},
   {"#1/kind", "cd"},    {"#0/size/", "0"},
};

TEST(VmdbBulkTest, ReplacingASubtreeIsTheTransactionOfItsUnsetAndSets)
{
   Db byTxn;
   Db bulk;
   const uint64_t genTxn = byTxn.db->gen;
   const uint64_t genBulk = bulk.db->gen;

   ASSERT_EQ(Vmdb_SetCurrentPath(byTxn.ctx, "/vm/#a/"), 0);
   ASSERT_EQ(Vmdb_BeginTransaction(byTxn.ctx), 0);
   ASSERT_EQ(Vmdb_Unset(byTxn.ctx, "dev"), 0);
   for (const VmdbSubtreeValue &v : kValues) {
      ASSERT_EQ(Vmdb_Set(byTxn.ctx, (std::string("dev/") + v.path).c_str(), v.text), 0);
   }
   ASSERT_EQ(Vmdb_EndTransaction(byTxn.ctx, true), 0);

   ASSERT_EQ(Vmdb_SetCurrentPath(bulk.ctx, "/vm/#a/"), 0);
   ASSERT_EQ(Vmdb_ReplaceSubtree(bulk.ctx, "dev", kValues, std::size(kValues)), 0);

   EXPECT_EQ(bulk.db->gen - genBulk, byTxn.db->gen - genTxn);
   EXPECT_EQ(bulk.Dump(), byTxn.Dump());
   EXPECT_EQ(bulk.seen.lines, byTxn.seen.lines);
   EXPECT_EQ(bulk.seen.batches, byTxn.seen.batches);
   EXPECT_EQ(bulk.seen.batches.size(), 2u);   // one call per watch: one commit
   char text[64];
   ASSERT_EQ(Vmdb_Get(bulk.ctx, "dev/#1/kind", text, sizeof text), 0);
   EXPECT_STREQ(text, "cd");
   EXPECT_EQ(Vmdb_Exists(bulk.ctx, "dev/#2/"), 1);

   // Where nothing stood: the same, without an unset.
   ASSERT_EQ(Vmdb_ReplaceSubtree(bulk.ctx, "/vm/#b/dev/", kValues, 1), 0);
   ASSERT_EQ(Vmdb_Get(bulk.ctx, "/vm/#b/dev/#1/kind", text, sizeof text), 0);
   EXPECT_STREQ(text, "disk");
}

/* Siblings whose names sort on both sides of the one before them and of
 * the "/" that ends a name, written out of order, revisited after other
 * elements and repeated: the tree and every look-up are the transaction's,
 * and so is a second rewrite over the first. */
TEST(VmdbBulkTest, SiblingsInAnyOrderKeepTheirPlacesAndLookUps)
{
   const char *const names[] = {"#b", "#a0", "#a", "#a-", "#B", "#a.", "#aa", "#a#", "#10", "#9"};
   std::vector<std::string> paths;
   std::vector<std::string> texts;
   for (size_t i = 0; i < std::size(names); i++) {
      paths.push_back(std::string(names[i]) + "/kind");
      texts.push_back("k" + std::to_string(i));
      // The element before this one gets its size only now.
      if (i > 0) {
         paths.push_back(std::string(names[i - 1]) + "/size/");
         texts.push_back(std::to_string(i));
      }
   }
   paths.push_back("#a/kind/");   // again: the node keeps its place
   texts.push_back("again");
   std::vector<VmdbSubtreeValue> values;
   for (size_t i = 0; i < paths.size(); i++) {
      values.push_back({paths[i].c_str(), texts[i].c_str()});
   }
   std::vector<VmdbSubtreeValue> reversed(values.rbegin(), values.rend());

   Db byTxn;
   Db bulk;
   for (const auto *list : {&values, &reversed}) {
      ASSERT_EQ(Vmdb_SetCurrentPath(byTxn.ctx, "/vm/#a/"), 0);
      ASSERT_EQ(Vmdb_BeginTransaction(byTxn.ctx), 0);
      ASSERT_EQ(Vmdb_Unset(byTxn.ctx, "dev"), 0);
      for (const VmdbSubtreeValue &v : *list) {
         ASSERT_EQ(Vmdb_Set(byTxn.ctx, (std::string("dev/") + v.path).c_str(), v.text), 0);
      }
      ASSERT_EQ(Vmdb_EndTransaction(byTxn.ctx, true), 0);
      ASSERT_EQ(Vmdb_ReplaceSubtree(bulk.ctx, "/vm/#a/dev/", list->data(), list->size()), 0);

      EXPECT_EQ(bulk.Dump(), byTxn.Dump());
      EXPECT_EQ(bulk.seen.lines, byTxn.seen.lines);
      for (const VmdbSubtreeValue &v : *list) {
         std::string path = std::string("/vm/#a/dev/") + v.path;
         char want[64] = "";
         char got[64] = "";
         ASSERT_EQ(Vmdb_Get(byTxn.ctx, path.c_str(), want, sizeof want), 0) << path;
         ASSERT_EQ(Vmdb_Get(bulk.ctx, path.c_str(), got, sizeof got), 0) << path;
         EXPECT_STREQ(got, want) << path;
      }
      EXPECT_EQ(bulk.db->nodes.size(), byTxn.db->nodes.size());
   }
}

/* Look-ups start from the node the last one found: a rewrite that removes
 * that node leaves nothing of it behind for the next look-up. */
TEST(VmdbBulkTest, ALookUpAfterARewriteFindsOnlyTheNewSubtree)
{
   Db d;
   char text[64];
   ASSERT_EQ(Vmdb_Get(d.ctx, "/vm/#a/dev/#2/kind", text, sizeof text), 0);
   EXPECT_STREQ(text, "gone");
   ASSERT_EQ(Vmdb_ReplaceSubtree(d.ctx, "/vm/#a/dev/", kValues, 2), 0);
   EXPECT_LT(Vmdb_Get(d.ctx, "/vm/#a/dev/#2/kind", text, sizeof text), 0);
   ASSERT_EQ(Vmdb_Get(d.ctx, "/vm/#a/dev/#1/size", text, sizeof text), 0);
   EXPECT_STREQ(text, "10");
   ASSERT_EQ(Vmdb_Get(d.ctx, "/vm/#a/name", text, sizeof text), 0);
   EXPECT_STREQ(text, "n");
}

/* Refuses every write of "carol". */
struct NoWrites {
   VmdbSecPolicy ops{};
   NoWrites()
   {
      ops.Lock = [](VmdbSecPolicy *, int) {};
      ops.GetSecAccess = [](VmdbSecPolicy *, const char *user, const char *, int access, void *,
                            uint64_t *, uint64_t *) {
         return std::string(user) == "carol" && access != VMDB_ACCESS_READ ? VMDB_E_ACCESS : 0;
      };
   }
};

TEST(VmdbBulkTest, ARefusedRewriteLeavesTreeAndWatchersAsTheyWere)
{
   Db d;
   NoWrites policy;
   ASSERT_EQ(VmdbDb_SetSecPolicy(d.db, &policy.ops), 0);
   VmdbCtx *carol = nullptr;
   ASSERT_EQ(Vmdb_AllocCtxEx(d.db, 0, "carol", &carol), 0);
   ASSERT_EQ(Vmdb_Set(d.ctx, "/vm/#a/tqx/cfgState/new", "../req/#3"), 0);
   d.seen.lines.clear();
   const std::string before = d.Dump();
   const uint64_t gen = d.db->gen;

   const VmdbSubtreeValue badInt[] = {{"#1/kind", "disk"}, {"#1/size", "ten"}};
   const VmdbSubtreeValue undeclared[] = {{"#1/colour", "red"}};
   const VmdbSubtreeValue absolute[] = {{"/vm/#a/name", "m"}};
   const VmdbSubtreeValue throughXref[] = {{"new/val/mem", "512"}};
   struct {
      VmdbCtx *ctx;
      const char *top;
      const VmdbSubtreeValue *values;
      size_t count;
      int expected;
   } cases[] = {
      {carol, "/vm/#a/dev/", kValues, std::size(kValues), VMDB_E_ACCESS},
      {d.ctx, "/vm/#a/dev/", badInt, 2, VMDB_E_TYPEMISMATCH},
      {d.ctx, "/vm/#a/dev/", undeclared, 1, VMDB_E_NOTFOUND},
      {d.ctx, "/vm/#a/dev/", absolute, 1, VMDB_E_INVALIDARG},
      {d.ctx, "/vm/#a/tqx/cfgState/", throughXref, 1, VMDB_E_INVALIDARG},
      {d.ctx, "/vm/#a/nothing/", kValues, 1, VMDB_E_NOTFOUND},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.top + std::string(" ") + c.values[0].path);
      EXPECT_EQ(Vmdb_ReplaceSubtree(c.ctx, c.top, c.values, c.count), c.expected);
   }
   ASSERT_EQ(Vmdb_BeginTransaction(d.ctx), 0);
   EXPECT_EQ(Vmdb_ReplaceSubtree(d.ctx, "/vm/#a/dev/", kValues, 1), VMDB_E_INTRANSACTION);
   ASSERT_EQ(Vmdb_EndTransaction(d.ctx, false), 0);

   EXPECT_EQ(d.db->gen, gen);
   EXPECT_EQ(d.Dump(), before);
   EXPECT_TRUE(d.seen.lines.empty());
   Vmdb_FreeCtx(carol);
}

}  // namespace

/* A freed node's slot serves the next node of its size, except under
 * AddressSanitizer, where every node is the heap's own so that a use of a
 * freed one is caught. */
TEST(VmdbBulkTest, ANodePoolReusesSlotsOnlyOutsideAddressSanitizer)
{
   vmdb::SlotPool pool;
   void *first = pool.allocate(sizeof(vmdb::DataNode), alignof(vmdb::DataNode));
   pool.deallocate(first, sizeof(vmdb::DataNode), alignof(vmdb::DataNode));
   void *second = pool.allocate(sizeof(vmdb::DataNode), alignof(vmdb::DataNode));
#if VMDB_POOL_SLOTS
   EXPECT_EQ(first, second);
#else
   EXPECT_NE(first, second);
#endif
   pool.deallocate(second, sizeof(vmdb::DataNode), alignof(vmdb::DataNode));
}
