/*
 * The query language against a small VM-shaped tree, and the query
 * command module that serves it through "/db/info/cmd/##".
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log/tests/logCapture.h"
#include "testsupport/eventWait.h"
#include "vmdb/tests/vmdbTestUtil.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbCmdMod.h"
#include "vmdb/vmdbQuery.h"

namespace {

/* Refuses "eve" every read under "/vm/#b/". */
struct HidingPolicy {
   VmdbSecPolicy ops;
   HidingPolicy()
   {
      // Reference counting and locking do nothing because the fixture owns the policy and keeps it
      // until after the database is released.
      ops.AddRef = [](VmdbSecPolicy *) {};
      ops.Release = [](VmdbSecPolicy *) {};
      ops.Lock = [](VmdbSecPolicy *, int) {};
      ops.GetSecAccess = [](VmdbSecPolicy *, const char *user, const char *path, int, void *,
                            uint64_t *, uint64_t *) {
         // rfind with position 0 tests for a prefix. Both conditions must hold, so other users,
         // and eve elsewhere, get 0.
         return std::string(user) == "eve" && std::string(path).rfind("/vm/#b/", 0) == 0
                   ? VMDB_E_ACCESS
                   : 0;
      };
      ops.reserved = nullptr;
   }
};

class VmdbQueryTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(VmdbDb_Alloc(&db_), 0);
      ASSERT_EQ(vmdbtest::DeclareTestTree(db_), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db_, &ctx_), 0);
      // Chosen to tell comparisons apart. Counts 10 and 9 order differently as integers and as
      // texts; "beta two" needs quotes; "#c" has a quote inside its name and neither a count nor a
      // dev element.
      struct {
         const char *path;
         const char *value;
      } values[] = {
         {"/vm/#a/name/", "alpha"},        {"/vm/#a/count/", "10"},
         {"/vm/#a/dev/#1/kind/", "disk"},  {"/vm/#a/dev/#2/kind/", "cdrom"},
         {"/vm/#b/name/", "beta two"},     {"/vm/#b/count/", "9"},
         {"/vm/#b/dev/#1/kind/", "cdrom"}, {"/vm/#c/name/", "say \"hi\""},
      };
      for (const auto &v : values) {
         ASSERT_EQ(Vmdb_Set(ctx_, v.path, v.value), 0) << v.path;
      }
   }
   void TearDown() override
   {
      Vmdb_FreeCtx(ctx_);
      VmdbDb_Release(db_);
   }

   /* The matches of a query run on ctx, joined by " ", or "<error N>". */
   std::string Matches(const std::string &text, VmdbCtx *ctx = nullptr, int *result = nullptr)
   {
      // A fresh query for each call. Parse and run errors both come back as text, so a table can
      // expect "<error -2>" in the same column as its matches.
      VmdbQuery *q = VmdbQuery_New();
      int pos = -2;
      int ret = VmdbQuery_Parse(q, text.c_str(), &pos);
      if (ret == 0) {
         // Without a context of its own the query runs on the fixture's, which has no user the
         // policy would refuse.
         ret = VmdbQuery_Run(q, ctx != nullptr ? ctx : ctx_, nullptr);
      }
      if (result != nullptr) {
         *result = ret;
      }
      std::string out;
      char m[VMDB_PATH_SIZE];
      // Skipped after any error, so matches are collected only from a run that succeeded.
      while (ret == 0 && VmdbQuery_NextMatch(q, m) == 0) {
         out += (out.empty() ? "" : " ") + std::string(m);
      }
      VmdbQuery_Free(q);
      return ret == 0 ? out : "<error " + std::to_string(ret) + ">";
   }

   HidingPolicy policy_;   // outlives the database
   VmdbDb *db_ = nullptr;
   VmdbCtx *ctx_ = nullptr;
};

TEST_F(VmdbQueryTest, ConditionsSelectElementsInOrder)
{
   // Every condition that holds for all elements must give them in this order.
   const std::string all = "/vm/#a/ /vm/#b/ /vm/#c/";
   // Only the condition is given; the loop puts "SELECT FROM $/vm WHERE " before it. As texts "10"
   // sorts before "9", so $count > 9 finds "#a" only because integers are compared. $count = 010
   // finds nothing, because "=" compares the texts.
   struct Case {
      const char *where;
      std::string expect;
   } cases[] = {
      {"$/ = $/", all},
      {"$name = alpha", "/vm/#a/"},
      {"$name=alpha", "/vm/#a/"},
      {"$name = \"beta two\"", "/vm/#b/"},
      {"$name = \"say \\\"hi\\\"\"", "/vm/#c/"},
      {"$name = \"alpha\\q and more\"", "/vm/#a/"},   // an unknown escape ends the text
      {"$name != alpha", "/vm/#b/ /vm/#c/"},
      {"$name = $name", all},
      {"$name = \"$name\"", ""},                        // quoted: a literal
      {"$count > 9", "/vm/#a/"},                        // integers
      {"$count < 10", "/vm/#b/ /vm/#c/"},               // absent: "" is 0
      {"$count = 010", ""},                             // texts
      {"$count = 10", "/vm/#a/"},
      {"$nothing/there = \"\"", "<error -2>"},          // undeclared: a read failure
      {"$name = alpha or $name = \"beta two\"", "/vm/#a/ /vm/#b/"},
      // From the right, no precedence: 10 OR (beta AND 0).
      {"$count = 10 or $name = \"beta two\" and $count = 0", "/vm/#a/"},
      {"($count = 10 or $name = \"beta two\") and $count = 0", ""},
      // The negation covers the rest, not one term.
      {"not $name = alpha and $count = 9", all},
      {"(not $name = alpha) and $count = 9", "/vm/#b/"},
      {"NOT $name = alpha", "/vm/#b/ /vm/#c/"},
      {"not not $name = alpha", "/vm/#a/"},
      {"EXISTS $dev WHERE $kind = disk", "/vm/#a/"},
      {"exists $dev where $kind = cdrom", "/vm/#a/ /vm/#b/"},
      {"not EXISTS $dev WHERE $kind = disk", "/vm/#b/ /vm/#c/"},
      {"(EXISTS $dev WHERE $kind = cdrom) AND $count < 10", "/vm/#b/"},
      {"$name = alpha) and anything at all (", "/vm/#a/"},   // an unopened ")" ends it
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Matches(std::string("SELECT FROM $/vm WHERE ") + c.where), c.expect) << c.where;
   }
   // Relative to the context's current path, which the run leaves as it was.
   ASSERT_EQ(Vmdb_SetCurrentPath(ctx_, "/vm/#a/"), 0);
   EXPECT_EQ(Matches("select from $dev where $kind = cdrom"), "/vm/#a/dev/#2/");
   // Read back after the run, since conditions are evaluated relative to each element in turn and
   // that must not show in the context.
   char cur[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(ctx_, cur);
   EXPECT_STREQ(cur, "/vm/#a/");
   // An empty array: no matches, success.
   EXPECT_EQ(Matches("SELECT FROM $/host2 WHERE $/ = $/"), "");
}

TEST_F(VmdbQueryTest, SyntaxErrorsAndHostileText)
{
   // Five thousand open parentheses must end in an ordinary parse error, not in an exhausted
   // stack.
   const std::string deep(5000, '(');
   // Names of 400 characters are longer than any path may be. The grammar accepts them, so the
   // error shows up only when the run resolves them.
   std::string longPath = "SELECT FROM $/vm WHERE $" + std::string(400, 'x') + " = 1";
   std::string longSearch = "SELECT FROM $/" + std::string(400, 'y') + " WHERE $/ = $/";
   std::string manyAnds = "SELECT FROM $/vm WHERE $name = a";
   std::string nots;
   // The two texts built here are well formed but very long, with 1001 terms and 1000 negations.
   // Both are expected to be refused, so the parser has a limit on how far a condition may go.
   for (int i = 0; i < 1000; i++) {
      manyAnds += " and $name = a";
      nots += "not ";
   }
   // The position is an offset into the text, at the token that could not be accepted. "SELECT
   // FROM $/vm WHERE" is 22 characters long, so an absent condition is reported at 22, or at 25
   // after three spaces. For "<=" it is 30, the "=" after an accepted "<". An unclosed text is
   // reported at its opening quote, 31.
   struct Case {
      std::string text;
      int pos;   // -1: not checked
   } cases[] = {
      {"SELECT FROM $/vm WHERE", 22},
      {"SELECT FROM $/vm WHERE   ", 25},
      {"SELECT FROM $/vm WHERE and $name = a", 23},
      {"SELECT FROM $/vm WHERE $name = a or", -1},
      {"SELECT FROM $/vm WHERE $name = a not $count = 1", 33},
      {"SELECT FROM $/vm WHERE $name = a $count = 1", 33},
      {"SELECT FROM $/vm WHERE name = a", 23},
      {"SELECT FROM $/vm WHERE $name a", 29},
      {"SELECT FROM $/vm WHERE $name <= 1", 30},
      {"SELECT FROM $/vm WHERE $name =", -1},
      {"SELECT FROM $/vm WHERE ($name = a", -1},
      {"SELECT FROM $/vm WHERE ()", 24},
      {"SELECT FROM $/vm WHERE )", 23},
      {"SELECT FROM $/vm WHERE $name = \"open", 31},
      {"SELECT FROM $/vm WHERE $name = \"ends in \\", 31},
      {"SELECT FROM $/vm WHERE FROM = a", 23},
      {"SELECT FROM $/vm WHERE EXISTS dev WHERE $kind = a", 30},
      {"SELECT FROM $/vm WHERE EXISTS $dev $kind = a", -1},
      {"SELECT FROM $/vm WHERE not", -1},
      {"SELECT $/vm WHERE $name = a", -1},
      {"SELECT FROM /vm WHERE $name = a", -1},
      {"FROM $/vm WHERE $name = a", 0},
      {"", 0},
      {"SELECT FROM $/vm WHERE " + deep, -1},
      {"SELECT FROM $/vm WHERE " + nots + "$name = a", -1},
      {manyAnds, -1},
   };
   for (const Case &c : cases) {
      VmdbQuery *q = VmdbQuery_New();
      // No position can be -2, so the check below proves that the parse wrote one.
      int pos = -2;
      // The message is cut to 80 characters because some of these texts run to thousands.
      EXPECT_EQ(VmdbQuery_Parse(q, c.text.c_str(), &pos), VMDB_E_FAIL) << c.text.substr(0, 80);
      EXPECT_GE(pos, 0) << c.text.substr(0, 80);
      if (c.pos >= 0) {
         EXPECT_EQ(pos, c.pos) << c.text;
      }
      // Nothing to run after a failed parse.
      EXPECT_EQ(VmdbQuery_Run(q, ctx_, nullptr), VMDB_E_INVALIDARG);
      VmdbQuery_Free(q);
   }
   // Paths too long to resolve are errors of the run, not of the parse.
   int ret = 0;
   EXPECT_EQ(Matches(longPath, nullptr, &ret), "<error -16>");
   EXPECT_EQ(Matches(longSearch, nullptr, &ret), "<error -16>");
   EXPECT_EQ(Matches("SELECT FROM $/nowhere WHERE $/ = $/", nullptr, &ret), "<error -2>");
}

TEST_F(VmdbQueryTest, RunsReplaceMatchesAndSeeOnlyWhatTheIdentityReads)
{
   VmdbQuery *q = VmdbQuery_New();
   ASSERT_EQ(VmdbQuery_Parse(q, "SELECT FROM $/vm WHERE $count > 0", nullptr), 0);
   ASSERT_EQ(VmdbQuery_Run(q, ctx_, nullptr), 0);
   // The second run must start its matches afresh; if it appended, "#a" would come again after
   // "#b" instead of the end.
   ASSERT_EQ(VmdbQuery_Run(q, ctx_, nullptr), 0);
   char m[VMDB_PATH_SIZE];
   ASSERT_EQ(VmdbQuery_NextMatch(q, m), 0);
   EXPECT_STREQ(m, "/vm/#a/");
   ASSERT_EQ(VmdbQuery_NextMatch(q, m), 0);
   EXPECT_STREQ(m, "/vm/#b/");
   // The end is reported by a positive code, not an error, and the buffer is set to an empty text
   // rather than keeping the last match.
   EXPECT_EQ(VmdbQuery_NextMatch(q, m), VMDB_S_FALSE);
   EXPECT_STREQ(m, "");
   VmdbQuery_Free(q);
   // Freeing a null query is allowed.
   VmdbQuery_Free(nullptr);

   // Set only after the tree is written. The context made next carries the name the policy looks
   // for.
   ASSERT_EQ(VmdbDb_SetSecPolicy(db_, &policy_.ops), 0);
   VmdbCtx *eve = nullptr;
   ASSERT_EQ(Vmdb_AllocCtxEx(db_, 0, "eve", &eve), 0);
   // The condition is true for every element, so "#b" can be missing only through the policy. It
   // is left out quietly and the query still succeeds.
   EXPECT_EQ(Matches("SELECT FROM $/vm WHERE $/ = $/", eve), "/vm/#a/ /vm/#c/");
   EXPECT_EQ(Matches("SELECT FROM $/vm WHERE $name != x", eve), "/vm/#a/ /vm/#c/");
   // The same query through the fixture's context still finds all three, so the refusal goes with
   // the user and not with the database.
   EXPECT_EQ(Matches("SELECT FROM $/vm WHERE $/ = $/"), "/vm/#a/ /vm/#b/ /vm/#c/");
   Vmdb_FreeCtx(eve);
}

TEST_F(VmdbQueryTest, PrintsTheCondition)
{
   // The condition is printed to the log, so the test adds its own output and searches the lines
   // it caught.
   logtest::Capture capture("query-print");
   Log_DiscardPending();
   ASSERT_TRUE(Log_AddOutput(&capture.base));
   VmdbQuery *q = VmdbQuery_New();
   ASSERT_EQ(VmdbQuery_Parse(q,
                             "SELECT FROM $/vm WHERE not $name = alpha and "
                             "EXISTS $dev WHERE $size != 3",
                             nullptr),
             0);
   // The expected text shows the grouping: the negation wraps the whole AND, and the condition of
   // the EXISTS sits in parentheses of its own. Its spacing, double blanks included, must match
   // exactly.
   VmdbQueryPrintExpr(VmdbQueryGetCond(q));
   VmdbQuery_Free(q);
   bool found = false;
   for (const logtest::Line &l : capture.Lines()) {
      // Searched for within each line, so anything the log puts around the text does not matter.
      found = found || l.text.find("NOT ( ( name  = alpha ) AND ( EXISTS dev  WHERE "
                                   "( size  != 3 ) ) ) ") != std::string::npos;
   }
   EXPECT_TRUE(found);
}

/* ---- The command module ---- */

class VmdbCmdModTest : public VmdbQueryTest {
protected:
   void SetUp() override
   {
      // The tree must exist first, because the module is started on the context that the base
      // class sets up.
      VmdbQueryTest::SetUp();
      ASSERT_EQ(VmdbCmdMod_Init(ctx_, nullptr, &module_), 0);
   }
   void TearDown() override
   {
      // The module goes before the context and the database it was started on.
      VmdbCmdMod_Exit(module_);
      VmdbQueryTest::TearDown();
   }

   /* Writes a command entry as a client would; its path. */
   std::string Command(VmdbCtx *ctx, const std::string &op, const std::string &searchPath,
                       const std::string &filter, const std::vector<std::string> &tuples = {})
   {
      // One transaction makes the entry appear whole. Written in separate commits, the operation
      // could be picked up before its search path and filter are there.
      EXPECT_EQ(Vmdb_BeginTransaction(ctx), 0);
      char rel[VMDB_PATH_SIZE];
      EXPECT_EQ(Vmdb_SetCurrentPath(ctx, "/db/info/cmd/"), 0);
      // The index comes back relative to the current path, so the full path is put together below
      // and closed with a slash if it lacks one.
      EXPECT_EQ(Vmdb_NewArrayIndex(ctx, "##", rel), 0);
      std::string entry = "/db/info/cmd/" + std::string(rel);
      if (entry.back() != '/') {
         entry += "/";
      }
      std::string in = entry + "op/query/in/";
      EXPECT_EQ(Vmdb_Set(ctx, (entry + "op").c_str(), op.c_str()), 0);
      EXPECT_EQ(Vmdb_Set(ctx, (in + "searchPath").c_str(), searchPath.c_str()), 0);
      // An empty filter is not written at all, so such a command has no filter node rather than an
      // empty condition.
      if (!filter.empty()) {
         EXPECT_EQ(Vmdb_Set(ctx, (in + "filter").c_str(), filter.c_str()), 0);
      }
      // The index given to a tuple path comes back on its value: "tuplePath/#t1" is answered in
      // "tupleValue/#t1" of each match.
      for (size_t k = 0; k < tuples.size(); k++) {
         std::string at = in + "tuplePath/#t" + std::to_string(k);
         EXPECT_EQ(Vmdb_Set(ctx, at.c_str(), tuples[k].c_str()), 0);
      }
      EXPECT_EQ(Vmdb_EndTransaction(ctx, true), 0);
      // Undoes the change of current path made for the new index, as the context is used again by
      // the tests.
      Vmdb_SetCurrentPath(ctx, "/");
      return entry;
   }

   // Negative codes become a text, so a failed read shows up in the comparison instead of passing
   // for an empty value.
   std::string Get(const std::string &path)
   {
      char buf[1024];
      int ret = Vmdb_Get(ctx_, path.c_str(), buf, sizeof buf);
      return ret < 0 ? "<error " + std::to_string(ret) + ">" : buf;
   }

   /* "done", or "error <code>", once the module answered. */
   std::string Outcome(const std::string &entry)
   {
      // The answer may come at any time after the commit, so the status is polled every
      // millisecond up to a deadline. On a timeout the last status is returned and the caller's
      // comparison fails with it. An error gets its code added, as in "error -2".
      auto deadline = std::chrono::steady_clock::now() + testsupport::kEventDeadline;
      std::string s;
      while ((s = Get(entry + "status")) != "done" && s != "error" &&
             std::chrono::steady_clock::now() < deadline) {
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return s == "error" ? s + " " + Get(entry + "status/error/errCode") : s;
   }

   uint32_t NumMatches(const std::string &entry)
   {
      uint32_t n = 0;
      EXPECT_EQ(Vmdb_GetNumChildren(ctx_, (entry + "op/query/out/match/#").c_str(), &n), 0);
      return n;
   }

   VmdbCmdMod *module_ = nullptr;
};

TEST_F(VmdbCmdModTest, AnswersQueriesWithMatchesAndTupleValues)
{
   // Tuple paths are resolved from each match: for "/vm/#a/" the second one reads
   // "/vm/#a/dev/#1/kind/".
   std::string e = Command(ctx_, "query", "/vm", "", {"name", "dev/#1/kind", "count"});
   // The results are complete only once the status says so; reading them earlier would race with
   // the module.
   ASSERT_EQ(Outcome(e), "done");
   std::string out = e + "op/query/out/match/";
   ASSERT_EQ(NumMatches(e), 3u);
   EXPECT_EQ(Get(out + "#1/path"), "/vm/#a/");
   EXPECT_EQ(Get(out + "#2/path"), "/vm/#b/");
   EXPECT_EQ(Get(out + "#3/path"), "/vm/#c/");
   EXPECT_EQ(Get(out + "#1/tupleValue/#t0"), "alpha");
   EXPECT_EQ(Get(out + "#1/tupleValue/#t1"), "disk");
   EXPECT_EQ(Get(out + "#2/tupleValue/#t0"), "beta two");
   EXPECT_EQ(Get(out + "#3/tupleValue/#t1"), "");    // no such element
   EXPECT_EQ(Get(out + "#3/tupleValue/#t2"), "-1");  // the default

   e = Command(ctx_, "query", "/vm", "(EXISTS $dev WHERE $kind = cdrom) AND $count < 10");
   ASSERT_EQ(Outcome(e), "done");
   ASSERT_EQ(NumMatches(e), 1u);
   EXPECT_EQ(Get(e + "op/query/out/match/#1/path"), "/vm/#b/");
   // Inside an exists the rest of the condition is the element's: dev has
   // no "count".
   e = Command(ctx_, "query", "/vm", "EXISTS $dev WHERE $kind = cdrom AND $count < 10");
   EXPECT_EQ(Outcome(e), "error -2");
   // Matches counted in hexadecimal.
   for (int i = 0; i < 12; i++) {
      ASSERT_EQ(Vmdb_Set(ctx_, ("/vm/#d" + std::to_string(i) + "/name").c_str(), "many"), 0);
   }
   // Twelve elements match, and the twelfth result is numbered "#c". It is "#d11", the last one
   // made, so matches follow creation order; sorted as text, "#d9" would come last.
   e = Command(ctx_, "query", "/vm", "$name = many");
   ASSERT_EQ(Outcome(e), "done");
   EXPECT_EQ(Get(e + "op/query/out/match/#c/path"), "/vm/#d11/");
}

TEST_F(VmdbCmdModTest, ErrorsEndTheCommand)
{
   // A filter that does not parse gives -1, an unknown operation -6 and an undeclared search path
   // -2. Operation names are case-sensitive, so "Query" is unknown. The last row shows that errors
   // do not stop the module from serving.
   struct Case {
      const char *op;
      const char *searchPath;
      const char *filter;
      const char *outcome;
   } cases[] = {
      {"query", "/vm", "$name = \"open", "error -1"},
      {"query", "/vm", "$name =", "error -1"},
      {"select", "/vm", "", "error -6"},
      {"Query", "/vm", "", "error -6"},
      {"query", "/nowhere", "", "error -2"},
      {"query", "/vm", "$name = alpha", "done"},
   };
   for (const Case &c : cases) {
      std::string e = Command(ctx_, c.op, c.searchPath, c.filter);
      EXPECT_EQ(Outcome(e), c.outcome) << c.op << " " << c.filter;
      // A failed command must not leave some of its matches behind.
      if (std::string(c.outcome) != "done") {
         EXPECT_EQ(NumMatches(e), 0u) << c.op << " " << c.filter;
      }
   }
   // An entry a connected peer tagged is answered and then removed here
   // (the peer keeps its copy); its removal is no new command.
   ASSERT_EQ(Vmdb_Set(ctx_, "/db/info/cmd/##7_peer/op/query/in/searchPath", "/vm"), 0);
   // The operation goes in last because these are two separate commits; the search path must be
   // there when the command is picked up.
   ASSERT_EQ(Vmdb_Set(ctx_, "/db/info/cmd/##7_peer/op", "query"), 0);
   auto deadline = std::chrono::steady_clock::now() + testsupport::kEventDeadline;
   // Waits for the entry to vanish and not for its status, which disappears along with it.
   while (Vmdb_Exists(ctx_, "/db/info/cmd/##7_peer/") == 0 &&
          std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   // Asked again after the loop, so running into the deadline fails the test.
   EXPECT_EQ(Vmdb_Exists(ctx_, "/db/info/cmd/##7_peer/"), VMDB_S_FALSE);
   // One module per database; the first keeps serving.
   VmdbCmdMod *second = nullptr;
   EXPECT_EQ(VmdbCmdMod_Init(ctx_, nullptr, &second), VMDB_E_EXISTS);
   // A refused start leaves the caller's pointer null, so there is no second module to exit.
   EXPECT_EQ(second, nullptr);
   std::string e = Command(ctx_, "query", "/vm", "$count = 9");
   EXPECT_EQ(Outcome(e), "done");
   EXPECT_EQ(NumMatches(e), 1u);
}

TEST_F(VmdbCmdModTest, QueriesRunAsTheClientThatWroteThem)
{
   ASSERT_EQ(VmdbDb_SetSecPolicy(db_, &policy_.ops), 0);
   VmdbCtx *eve = nullptr;
   ASSERT_EQ(Vmdb_AllocCtxEx(db_, 0, "eve", &eve), 0);
   // Written through eve's context, while the results are read through the fixture's, which may
   // see everything. A missing match is therefore the query's doing and not the reader's.
   std::string e = Command(eve, "query", "/vm", "", {"name"});
   ASSERT_EQ(Outcome(e), "done");
   ASSERT_EQ(NumMatches(e), 2u);
   // Matches are numbered after the unreadable ones are left out: "/vm/#c/" is the second here but
   // the third for the fixture's context.
   EXPECT_EQ(Get(e + "op/query/out/match/#2/path"), "/vm/#c/");
   // A tuple path reaching into what eve may not read fails her command.
   e = Command(eve, "query", "/vm", "$name = alpha", {"/vm/#b/name"});
   // The search finds only "#a", which she may read, but the absolute tuple path leads into "#b".
   // Unlike a hidden element in the search, this refusal ends the whole command with an error.
   EXPECT_EQ(Outcome(e), "error -37");
   // Her context has to go before TearDown releases the database.
   Vmdb_FreeCtx(eve);
}

}  // namespace
