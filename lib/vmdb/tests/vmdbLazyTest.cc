/*
 * A subtree written on its first observation, against the same subtree
 * written at once: whatever a client does first, it sees the same nodes,
 * values, order, generations and change callbacks; and what nobody looks
 * at is never written.
 */
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "vmdb/tests/vmdbTestUtil.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbInt.h"
#include "vmdb/vmdbQuery.h"

namespace {

// The trailing slash matters: Dump compares it as a prefix, so "/vm/#a/dev/#1/" counts as below
// while "/vm/#a/dev/" itself does not.
const char kTop[] = "/vm/#a/dev/";

// Paths are relative to the top, with and without the closing slash. "#1/kind" comes twice with
// different values, "#3/kind" has no value, and "#0" follows "#3", so both ways of writing must
// agree on duplicates, missing values and element order.
const VmdbSubtreeValue kValues[] = {
   {"#1/kind/", "disk"}, {"#1/size", "10"}, {"#3/kind", nullptr},
   {"#1/kind", "cd"},    {"#0/size/", "0"},
};

// Counts the calls to FillValues and Done. A lazy subtree may be filled at most once, and Done
// must come exactly once whether it was filled, dropped or refused.
struct Fill {
   int fills = 0;
   int dones = 0;
};

// Hands out the constant table by pointer, so nothing has to be freed and Done only needs to
// count.
int FillValues(void *data, const VmdbSubtreeValue **values, size_t *count)
{
   static_cast<Fill *>(data)->fills++;
   *values = kValues;
   *count = std::size(kValues);
   return 0;
}

void Done(void *data)
{
   static_cast<Fill *>(data)->dones++;
}

// Flattens each change to "kind path value" in list order, so that comparing two vectors also
// compares the order in which changes were heard.
void Record(void *ctxData, void *, const VmdbChange *list)
{
   auto *lines = static_cast<std::vector<std::string> *>(ctxData);
   for (const VmdbChange *c = list; c != nullptr; c = c->next) {
      lines->push_back(std::to_string(c->kind) + " " + c->path + " " +
                       (c->value == nullptr ? "<none>" : c->value));
   }
}

/* The test tree with the subtree at kTop written at once or lazily among
 * other commits, and a watch elsewhere. */
struct Db {
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   VmdbCtx *watcher = nullptr;
   std::vector<std::string> heard;
   Fill fill;

   // Both variants make the same commits in the same order, which is what lets the test compare
   // generations number for number.
   explicit Db(bool lazy)
   {
      EXPECT_EQ(VmdbDb_Alloc(&db), 0);
      EXPECT_EQ(vmdbtest::DeclareTestTree(db), 0);
      EXPECT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
      EXPECT_EQ(Vmdb_AllocCtx(db, &watcher), 0);
      Vmdb_SetCtxParam(watcher, VMDB_CTXPARAM_CALLBACK, reinterpret_cast<void *>(Record));
      Vmdb_SetCtxParam(watcher, VMDB_CTXPARAM_CBDATA, &heard);
      // The watch must stay away from "/vm/#a/": a watch above the top makes the lazy call write
      // at once, and nothing would be left pending to test.
      EXPECT_EQ(Vmdb_AddCallback(watcher, "/vm/#b/", VMDB_CB_BELOW, nullptr), 0);
      EXPECT_EQ(Vmdb_Set(ctx, "/vm/#b/name/", "b"), 0);
      if (lazy) {
         EXPECT_EQ(Vmdb_ReplaceSubtreeLazy(ctx, kTop, FillValues, Done, &fill), 0);
      } else {
         EXPECT_EQ(Vmdb_ReplaceSubtree(ctx, kTop, kValues, std::size(kValues)), 0);
      }
      // Commits beside it: a sibling made after the subtree's top, a new
      // element, and reads there, none of which sees into the subtree.
      EXPECT_EQ(Vmdb_Set(ctx, "/vm/#a/name/", "a"), 0);
      EXPECT_EQ(Vmdb_Set(ctx, "/vm/#c/count/", "3"), 0);
      EXPECT_EQ(Vmdb_Set(ctx, "/vm/#b/count/", "4"), 0);
      // The top itself exists as soon as the lazy commit returns. Asking for it does not fill the
      // subtree, as the zero fill count checked after construction shows.
      EXPECT_EQ(Vmdb_Exists(ctx, kTop), 0);
      char text[64];
      EXPECT_EQ(Vmdb_Get(ctx, "/vm/#a/name", text, sizeof text), 0);
   }
   ~Db()
   {
      // The contexts go before the database. Releasing the database may still call Done for a
      // pending subtree; fill is a member, so it is alive until this body has ended.
      Vmdb_FreeCtx(watcher);
      Vmdb_FreeCtx(ctx);
      VmdbDb_Release(db);
   }

   /* Every node in tree order with its value and generation, read from the
    * nodes themselves (past every look-up); below, when set, only nodes
    * not strictly below kTop. */
   std::string Dump(bool above = false, const vmdb::DataNode *n = nullptr)
   {
      // No node given means the start of the recursion, at the root held inside the database.
      if (n == nullptr) {
         n = &db->data;
      }
      std::string out;
      std::string_view p = n->path;
      // The length test keeps the top itself in the output: its path is as long as kTop, not
      // longer. "/vm/#a/dev/#1/" is longer and starts with kTop, so it is left out when above is
      // set.
      if (!above || !(p.size() > strlen(kTop) && p.compare(0, strlen(kTop), kTop) == 0)) {
         out = n->path + "=" + (n->hasValue ? n->value : "<none>") + "@" +
               std::to_string(n->gen) + "\n";
      }
      for (const vmdb::DataNode *c = n->first; c != nullptr; c = c->next) {
         out += Dump(above, c);
      }
      return out;
   }
};

int WalkNote(VmdbCtx *, const char *path, void *data)
{
   *static_cast<std::string *>(data) += std::string(path) + "\n";
   return 0;
}

// The code comes first, so a failed parse or run still yields a text to compare. A failed parse
// skips both the run and the match loop, and the query is freed on every path.
std::string Query(VmdbCtx *ctx, const char *text)
{
   VmdbQuery *q = VmdbQuery_New();
   std::string out;
   int ret = VmdbQuery_Parse(q, text, nullptr);
   if (ret == 0) {
      ret = VmdbQuery_Run(q, ctx, nullptr);
   }
   char m[VMDB_PATH_SIZE];
   while (ret == 0 && VmdbQuery_NextMatch(q, m) == 0) {
      out += std::string(m) + "\n";
   }
   VmdbQuery_Free(q);
   return std::to_string(ret) + "\n" + out;
}

// Each sibling found becomes the next starting point. The code that ended the loop is added too,
// so a walk that stops early with an error differs from one that reached the end.
std::string Steps(VmdbCtx *ctx, std::string path)
{
   std::string out;
   char next[VMDB_PATH_SIZE];
   int ret;
   while ((ret = Vmdb_GetNextSibling(ctx, path.c_str(), next)) == 0) {
      path = next;
      out += path + "\n";
   }
   return out + std::to_string(ret);
}

/* A first action of a client and what it returned. */
using Action = std::function<std::string(Db &)>;

// Sets the counts expected after the action: kUnseen means no fill and no Done, kSeen one of each,
// kGone no fill but one Done.
enum Outcome {
   kUnseen,                              /* still pending */
   kSeen,                                /* written for it */
   kGone,                                /* removed before anyone saw it */
};

// The action is run on an eager and on a lazy database. Whatever it returns is compared, so it
// should put every code and text it obtains into its string.
struct Case {
   const char *what;
   Action act;
   Outcome outcome;
};

std::string R(int ret)
{
   return std::to_string(ret);
}

// Every case gets a fresh pair of databases, so its action really is the first to meet the pending
// subtree.
const Case kCases[] = {
   {"a read below",
    [](Db &d) {
       char text[64] = "";
       int ret = Vmdb_Get(d.ctx, "/vm/#a/dev/#1/kind", text, sizeof text);
       return R(ret) + text;
    },
    kSeen},
   {"a read of a node it does not hold",
    [](Db &d) { return R(Vmdb_Exists(d.ctx, "/vm/#a/dev/#2/")); }, kSeen},
   {"the top's elements", [](Db &d) { return Steps(d.ctx, "/vm/#a/dev/#"); }, kSeen},
   {"the top's element count",
    [](Db &d) {
       uint32_t n = 0;
       int ret = Vmdb_GetNumChildren(d.ctx, "/vm/#a/dev/#", &n);
       return R(ret) + " " + R((int)n);
    },
    kSeen},
   {"a walk from the root",
    [](Db &d) {
       std::string out;
       // The joined string is built only after the walk has returned, so it holds all the paths
       // noted.
       return R(Vmdb_Walk(d.ctx, "/", WalkNote, &out)) + out;
    },
    kSeen},
   {"a query from above",
    [](Db &d) {
       // With the current path at the parent, $dev names the pending subtree. "#1" with size 10
       // passes the condition and "#0" with size 0 does not, so the answer depends on the filled
       // values.
       Vmdb_SetCurrentPath(d.ctx, "/vm/#a/");
       return Query(d.ctx, "SELECT FROM $dev WHERE $size > 5");
    },
    kSeen},
   {"a set below",
    [](Db &d) { return R(Vmdb_Set(d.ctx, "/vm/#a/dev/#1/size", "20")); }, kSeen},
   {"an unset above", [](Db &d) { return R(Vmdb_Unset(d.ctx, "/vm/#a/")); }, kGone},
   {"an unset of the top", [](Db &d) { return R(Vmdb_Unset(d.ctx, kTop)); }, kGone},
   {"the subtree written anew",
    [](Db &d) { return R(Vmdb_ReplaceSubtree(d.ctx, kTop, kValues, 2)); }, kGone},
   {"a transaction reading below and writing beside",
    [](Db &d) {
       // The fill happens in the middle of an open transaction. It must not count as a commit of
       // its own: the end of the transaction has to return the same code, and the generation has
       // to match the eager database.
       char text[64] = "";
       int a = Vmdb_BeginTransaction(d.ctx);
       int b = Vmdb_Get(d.ctx, "/vm/#a/dev/#0/size", text, sizeof text);
       int c = Vmdb_Set(d.ctx, "/vm/#a/count", "7");
       int e = Vmdb_EndTransaction(d.ctx, true);
       return R(a) + R(b) + text + R(c) + R(e);
    },
    kSeen},
   {"a transaction fixing the subtree's parent",
    [](Db &d) {
       // Reading the parent's subtree into the transaction already counts as looking at what is
       // below, although no single value there is asked for.
       int a = Vmdb_BeginTransaction(d.ctx);
       int b = Vmdb_ReadSubtreeInTransaction(d.ctx, "/vm/#a/");
       int c = Vmdb_Set(d.ctx, "/vm/#b/name", "c");
       int e = Vmdb_EndTransaction(d.ctx, true);
       return R(a) + R(b) + R(c) + R(e);
    },
    kSeen},
   {"a watch below, then a change there",
    [](Db &d) {
       int a = Vmdb_AddCallback(d.watcher, "/vm/#a/dev/#1/", VMDB_CB_BELOW, nullptr);
       int b = Vmdb_Set(d.ctx, "/vm/#a/dev/#1/kind", "net");
       return R(a) + R(b);
    },
    kSeen},
   {"a watch of every element's kind, then an unset above",
    [](Db &d) {
       // Compare "an unset above", where the subtree is dropped unfilled. Here the watch can hear
       // the kinds disappear, so the values must be written before the unset removes them.
       int a = Vmdb_AddCallback(d.watcher, "/vm/#/dev/#/kind/", 0, nullptr);
       int b = Vmdb_Unset(d.ctx, "/vm/");
       return R(a) + R(b);
    },
    kSeen},
   {"reads and writes beside and above",
    [](Db &d) {
       // None of these steps needs more than the top node itself: its existence, its siblings, its
       // parent's first child, or other elements. The subtree must still be pending afterwards.
       char text[64] = "";
       std::string out = R(Vmdb_Get(d.ctx, "/vm/#b/name", text, sizeof text)) + text;
       out += R(Vmdb_Exists(d.ctx, "/vm/#a/dev/"));
       out += R(Vmdb_Set(d.ctx, "/vm/#a/count", "9"));
       out += R(Vmdb_Unset(d.ctx, "/vm/#c/"));
       out += Steps(d.ctx, "/vm/#");
       char child[VMDB_PATH_SIZE];
       out += R(Vmdb_GetNextChild(d.ctx, "/vm/#a/", child)) + child;
       std::string walk;
       out += R(Vmdb_Walk(d.ctx, "/vm/#b/", WalkNote, &walk)) + walk;
       return out + R(Vmdb_AddCallback(d.watcher, "/vm/#c/", VMDB_CB_BELOW, nullptr));
    },
    kUnseen},
};

TEST(VmdbLazyTest, EveryReaderSeesWhatTheCommitAtOnceGave)
{
   for (const Case &c : kCases) {
      SCOPED_TRACE(c.what);
      Db now(false);
      Db later(true);
      // The commits in the constructor must not have filled anything, or the cases below would
      // test an ordinary subtree.
      EXPECT_EQ(later.fill.fills, 0);
      EXPECT_EQ(later.db->gen, now.db->gen);
      // Dump reads the raw nodes and so cannot trigger a fill. The lazy tree holds nothing below
      // the top yet, hence the eager one is dumped without that part.
      EXPECT_EQ(later.Dump(), now.Dump(true));

      std::string a = c.act(now);
      std::string b = c.act(later);
      EXPECT_EQ(b, a);
      EXPECT_EQ(later.fill.fills, c.outcome == kSeen ? 1 : 0);
      EXPECT_EQ(later.fill.dones, c.outcome == kUnseen ? 0 : 1);
      EXPECT_EQ(later.db->gen, now.db->gen);
      // Generations are part of the dump, so nodes written late must carry the ones they would
      // have had from the eager commit.
      EXPECT_EQ(later.Dump(), now.Dump(c.outcome == kUnseen));
      EXPECT_EQ(later.heard, now.heard);
      // Once written it is a subtree like any other.
      char text[64] = "";
      int ra = Vmdb_Get(now.ctx, "/vm/#a/dev/#1/kind", text, sizeof text);
      std::string ta = text;
      // Cleared so that the text of the first read cannot pass for the result of the second.
      text[0] = '\0';
      EXPECT_EQ(Vmdb_Get(later.ctx, "/vm/#a/dev/#1/kind", text, sizeof text), ra);
      EXPECT_EQ(std::string(text), ta);
      // The read just made fills a subtree that was still pending, so kUnseen cases now stand at
      // one as well. A removed subtree is never filled.
      EXPECT_EQ(later.fill.fills, c.outcome == kGone ? 0 : 1);
      EXPECT_EQ(later.Dump(), now.Dump());
   }
}

/* Written at once where a watch or a present top could tell; otherwise
 * never, and given back with the database. */
TEST(VmdbLazyTest, AtOnceWhereAWatchCouldHearAndNeverUnlooked)
{
   {
      Db d(true);
      // Counts apart from d.fill, which belongs to the subtree already pending at kTop. It is
      // destroyed before d, which works because none of its subtrees is left pending.
      Fill f;
      // A watch above the top hears the commit as it would at once.
      ASSERT_EQ(Vmdb_AddCallback(d.watcher, "/vm/#e/", VMDB_CB_BELOW, nullptr), 0);
      ASSERT_EQ(Vmdb_ReplaceSubtreeLazy(d.ctx, "/vm/#e/dev/", FillValues, Done, &f), 0);
      EXPECT_EQ(f.fills, 1);
      EXPECT_EQ(f.dones, 1);
      // A present top is written over at once; what was pending there is
      // never written.
      ASSERT_EQ(Vmdb_ReplaceSubtreeLazy(d.ctx, kTop, FillValues, Done, &f), 0);
      EXPECT_EQ(f.fills, 2);
      EXPECT_EQ(d.fill.fills, 0);
      EXPECT_EQ(d.fill.dones, 1);
      EXPECT_EQ(Vmdb_ReplaceSubtreeLazy(nullptr, kTop, FillValues, Done, &f),
                VMDB_E_INVALIDARG);
      EXPECT_EQ(f.dones, 3);
   }
   // Declared outside the block because releasing the database calls Done on it for the subtree
   // still pending at "/vm/#e/dev/".
   Fill f;
   {
      Db d(true);
      ASSERT_EQ(Vmdb_ReplaceSubtreeLazy(d.ctx, "/vm/#e/dev/", FillValues, Done, &f), 0);
      ASSERT_EQ(Vmdb_BeginTransaction(d.ctx), 0);
      EXPECT_EQ(Vmdb_ReplaceSubtreeLazy(d.ctx, "/vm/#f/dev/", FillValues, Done, &f),
                VMDB_E_INTRANSACTION);
      ASSERT_EQ(Vmdb_EndTransaction(d.ctx, false), 0);
      // The one Done comes from the refused call; the subtree under "#e" is still waiting. Its own
      // Done follows when the database goes, which makes the two counted at the end.
      EXPECT_EQ(f.dones, 1);
      EXPECT_EQ(d.fill.fills, 0);
   }
   EXPECT_EQ(f.fills, 0);
   EXPECT_EQ(f.dones, 2);
}

}  // namespace
