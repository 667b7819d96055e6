/*
 * Whole subtrees: walks (arrays by element, a oneof by its branch), copies
 * between contexts, and message lists read from their stored form.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "log/tests/logCapture.h"
#include "text/msgList.h"
#include "vmdb/tests/vmdbTestUtil.h"
#include "vmdb/vmdb.h"

namespace {

class VmdbTreeTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(VmdbDb_Alloc(&db_), 0);
      ASSERT_EQ(vmdbtest::DeclareTestTree(db_), 0);
      ASSERT_EQ(Vmdb_AllocCtxAt(db_, "/vm/#a/", &ctx_), 0);
      // An empty relative path names the context's current path, so this writes the element "#a"
      // itself, with no value, before any test runs.
      ASSERT_EQ(Vmdb_Set(ctx_, "", nullptr), 0);
   }
   void TearDown() override
   {
      Vmdb_FreeCtx(ctx_);
      VmdbDb_Release(db_);
   }

   // Errors come back as text such as "<-19>", so one string comparison can check either a value
   // or a failure.
   std::string Get(const char *path)
   {
      char buf[VMDB_PATH_SIZE];
      int ret = Vmdb_Get(ctx_, path, buf, sizeof buf);
      return ret < 0 ? "<" + std::to_string(ret) + ">" : buf;
   }

   // Collects the visited paths in order and, if the walk fails, adds its error as a last entry.
   // The default of -1 never equals the number of paths, so the walk runs to its end.
   static std::vector<std::string> Walk(VmdbCtx *ctx, const char *path, int stopAfter = -1)
   {
      struct State {
         std::vector<std::string> paths;
         int stopAfter;
      } st{{}, stopAfter};
      int ret = Vmdb_Walk(
         ctx, path,
         [](VmdbCtx *, const char *p, void *data) {
            State *s = static_cast<State *>(data);
            s->paths.push_back(p);
            // The path is stored before the stop is decided, so a limit of 2 yields two paths and
            // then the error.
            return (int)s->paths.size() == s->stopAfter ? -5 : 0;
         },
         &st);
      if (ret < 0) {
         st.paths.push_back("<" + std::to_string(ret) + ">");
      }
      return st.paths;
   }

   VmdbDb *db_ = nullptr;
   VmdbCtx *ctx_ = nullptr;
};

using Paths = std::vector<std::string>;

TEST_F(VmdbTreeTest, WalkFollowsElementsAndTheSelectedBranch)
{
   // Nothing has been set under status, so the walk follows the declared default branch, "done".
   EXPECT_EQ(Walk(ctx_, "status"),
             (Paths{"/vm/#a/status/", "/vm/#a/status/done/", "/vm/#a/status/done/warnings/"}));
   ASSERT_EQ(Vmdb_Set(ctx_, "status", "error"), 0);
   EXPECT_EQ(Walk(ctx_, "status"),
             (Paths{"/vm/#a/status/", "/vm/#a/status/error/", "/vm/#a/status/error/code/"}));
   // An array without elements still reports its own node.
   EXPECT_EQ(Walk(ctx_, "dev"), (Paths{"/vm/#a/dev/"}));
   // Making "#2" before "#1" shows that elements come in creation order rather than by name. Their
   // sizes are never set, yet the walk lists them.
   ASSERT_EQ(Vmdb_Set(ctx_, "dev/#2/kind", "disk"), 0);
   ASSERT_EQ(Vmdb_Set(ctx_, "dev/#1/kind", "cdrom"), 0);
   EXPECT_EQ(Walk(ctx_, "dev"),
             (Paths{"/vm/#a/dev/", "/vm/#a/dev/#2/", "/vm/#a/dev/#2/kind/", "/vm/#a/dev/#2/size/",
                    "/vm/#a/dev/#1/", "/vm/#a/dev/#1/kind/", "/vm/#a/dev/#1/size/"}));
   // The negative value returned by the callback ends the walk and becomes its result.
   EXPECT_EQ(Walk(ctx_, "dev", 2), (Paths{"/vm/#a/dev/", "/vm/#a/dev/#2/", "<-5>"}));
   EXPECT_EQ(Walk(ctx_, "nothing"), (Paths{"<-2>"}));
}

TEST_F(VmdbTreeTest, CopiesUnderTheDestinationsSchema)
{
   ASSERT_EQ(Vmdb_Set(ctx_, "name", "vm a"), 0);
   ASSERT_EQ(Vmdb_Set(ctx_, "dev/#1/kind", "disk"), 0);
   ASSERT_EQ(Vmdb_Set(ctx_, "tqx/cfgState/req/#3/val/mem", "64"), 0);
   // This reference points inside the subtree to be copied, while host points outside it. The
   // three copy functions differ in how they treat the two.
   ASSERT_EQ(Vmdb_Set(ctx_, "tqx/cfgState/new", "/vm/#a/tqx/cfgState/req/#3"), 0);
   ASSERT_EQ(Vmdb_Set(ctx_, "/host2/#h/name", "h"), 0);
   ASSERT_EQ(Vmdb_Set(ctx_, "host", "/host2/#h"), 0);

   // The reference into "#a" stays as it is with CopyTree, comes out empty with CopyTreeNoXref,
   // and is moved to the matching request under "#d" with CopyTreeXref. The outside reference to
   // "/host2/#h" survives both the first and the last.
   struct CopyCase {
      int (*copy)(VmdbCtx *, VmdbCtx *, const char *, const char *);
      const char *dst;
      const char *newValue;   // "<-19>": not copied
      const char *host;
   } cases[] = {
      {Vmdb_CopyTree, "/vm/#b/", "/vm/#a/tqx/cfgState/req/#3", "/host2/#h"},
      {Vmdb_CopyTreeNoXref, "/vm/#c/", "", ""},
      {Vmdb_CopyTreeXref, "/vm/#d/", "/vm/#d/tqx/cfgState/req/#3", "/host2/#h"},
   };
   for (const CopyCase &c : cases) {
      SCOPED_TRACE(c.dst);
      VmdbCtx *to;
      ASSERT_EQ(Vmdb_AllocCtxAt(db_, c.dst, &to), 0);
      // The copy writes through the destination context, so its transaction hides the result from
      // ctx_ until the commit.
      ASSERT_EQ(Vmdb_BeginTransaction(to), 0);
      ASSERT_EQ(c.copy(ctx_, to, "/vm/#a/", c.dst), 0);
      std::string dst = c.dst;
      EXPECT_EQ(Get((dst + "name").c_str()), "<-19>");   // in the destination's transaction
      ASSERT_EQ(Vmdb_EndTransaction(to, true), 0);
      EXPECT_EQ(Get((dst + "name").c_str()), "vm a");
      EXPECT_EQ(Get((dst + "dev/#1/kind").c_str()), "disk");
      EXPECT_EQ(Get((dst + "tqx/cfgState/req/#3/val/mem").c_str()), "64");
      EXPECT_EQ(Get((dst + "tqx/cfgState/new").c_str()), c.newValue);
      EXPECT_EQ(Get((dst + "host").c_str()), c.host);
      Vmdb_FreeCtx(to);
   }
   // The destination has no place in the declared tree, so the copy is refused.
   EXPECT_EQ(Vmdb_CopyTree(ctx_, ctx_, "/vm/#a/", "/nothing/"), VMDB_E_NOTFOUND);
}

/* One stored message: position, id, format, numArgs, then its arguments
 * (index, type, integer, string). */
struct StoredArg {
   const char *index;
   const char *type;
   // A null integer or string means that the leaf is not written at all, and the reader then meets
   // its declared default.
   const char *integer;
   const char *string;
};

struct StoredMsg {
   const char *position;
   const char *msgid;
   const char *format;
   // Given separately from args, so that a case can claim more or fewer arguments than it stores.
   const char *numArgs;
   std::vector<StoredArg> args;
};

struct MsgListCase {
   const char *what;
   std::vector<StoredMsg> messages;
   // With 0 and a null text, the case expects an empty list. With an error and a null text, the
   // log is not checked.
   int ret;
   const char *text;   // the rendered list, or a log line that must appear
};

TEST_F(VmdbTreeTest, MessageLists)
{
   // The two-message case stores position 1 first and argument 1 before argument 0, so correct
   // output proves that the stored numbers set the order. Bounds are exclusive: with two messages
   // the valid positions are 0 and 1, hence "2 vs 2". The case with a count of 100000000 and one
   // stored argument must end in an error too.
   const MsgListCase cases[] = {
      {"none", {}, 0, nullptr},
      {"two, by position",
       {{"1", "msg.b", "second %s\n", "1", {{"0", "string8", nullptr, "x"}}},
        {"0", "msg.a", "first %d and %ld\n", "2",
         {{"1", "int64", "-9", nullptr}, {"0", "int32", "7", nullptr}}}},
       0,
       "first 7 and -9\nsecond x\n"},
      {"position out of bounds",
       {{"2", "msg.a", "a\n", "0", {}}, {"0", "msg.b", "b\n", "0", {}}},
       VMDB_E_NOTFOUND,
       "VmdbUtil_AllocGetMsgList: message index out of bounds (2 vs 2)!\n"},
      {"argument out of bounds",
       {{"0", "msg.a", "%d\n", "1", {{"3", "int32", "1", nullptr}}}},
       VMDB_E_NOTFOUND,
       "VmdbUtil_AllocGetMsgList: argument index out of bounds (3 vs 1)!\n"},
      {"argument left empty",
       {{"0", "msg.a", "%d %d\n", "2", {{"0", "int32", "1", nullptr}}}}, VMDB_E_NOTFOUND,
       nullptr},
      {"count beyond the stored arguments",
       {{"0", "msg.a", "%d\n", "100000000", {{"0", "int32", "1", nullptr}}}}, VMDB_E_NOTFOUND,
       nullptr},
      {"one position twice",
       {{"0", "msg.a", "a\n", "0", {}}, {"0", "msg.b", "b\n", "0", {}}}, VMDB_E_EXISTS,
       nullptr},
      {"one index twice",
       {{"0", "msg.a", "%d\n", "1",
         {{"0", "int32", "1", nullptr}, {"0", "int32", "2", nullptr}}}},
       VMDB_E_EXISTS, nullptr},
      {"wide strings", {{"0", "msg.a", "%s\n", "1", {{"0", "string16", "0", "x"}}}},
       VMDB_E_BADTYPE, nullptr},
      {"format that does not fit",
       {{"0", "msg.a", "%s\n", "1", {{"0", "int32", "1", nullptr}}}}, VMDB_E_BADTYPE, nullptr},
   };
   for (const MsgListCase &c : cases) {
      SCOPED_TRACE(c.what);
      // The cases share one context, so the messages of the previous case have to go first. The
      // first round also shows that unsetting a list without elements succeeds.
      ASSERT_EQ(Vmdb_Unset(ctx_, "msgList"), 0);
      for (const StoredMsg &m : c.messages) {
         char el[VMDB_PATH_SIZE];
         // The new element's path ends in a slash, so leaf names can be appended directly.
         ASSERT_EQ(Vmdb_NewArrayIndex(ctx_, "msgList/#", el), 0);
         std::string e = el;
         ASSERT_EQ(Vmdb_Set(ctx_, (e + "position").c_str(), m.position), 0);
         ASSERT_EQ(Vmdb_Set(ctx_, (e + "msgid").c_str(), m.msgid), 0);
         ASSERT_EQ(Vmdb_Set(ctx_, (e + "format").c_str(), m.format), 0);
         ASSERT_EQ(Vmdb_Set(ctx_, (e + "numArgs").c_str(), m.numArgs), 0);
         for (const StoredArg &a : m.args) {
            char ap[VMDB_PATH_SIZE];
            ASSERT_EQ(Vmdb_NewArrayIndex(ctx_, (e + "argList/#").c_str(), ap), 0);
            std::string p = ap;
            ASSERT_EQ(Vmdb_Set(ctx_, (p + "index").c_str(), a.index), 0);
            ASSERT_EQ(Vmdb_Set(ctx_, (p + "argType").c_str(), a.type), 0);
            if (a.integer != nullptr) {
               ASSERT_EQ(Vmdb_Set(ctx_, (p + "integer").c_str(), a.integer), 0);
            }
            if (a.string != nullptr) {
               ASSERT_EQ(Vmdb_Set(ctx_, (p + "string").c_str(), a.string), 0);
            }
         }
      }
      // Created after the messages are stored, and anew for each case, so the lines counted below
      // come from reading the list.
      logtest::Capture out("vmdb");
      Log_DiscardPending();
      ASSERT_TRUE(Log_AddOutput(&out.base));
      // A marker that is never dereferenced. It tells a call that left the pointer alone from one
      // that stored null, as the empty list must.
      MsgList *list = reinterpret_cast<MsgList *>(0x1);
      int ret = VmdbUtil_AllocGetMsgList(ctx_, &list);
      EXPECT_EQ(ret, c.ret);
      if (ret == 0 && c.text != nullptr) {
         char *text = MsgList_ToString(list);
         EXPECT_STREQ(text, c.text);
         free(text);
         EXPECT_STREQ(list->id, "msg.a");   // position 0 at the head
      } else if (ret == 0) {
         EXPECT_EQ(list, nullptr);
      } else {
         EXPECT_EQ(list, reinterpret_cast<MsgList *>(0x1));   // nothing stored
         if (c.text != nullptr) {
            // A bad index must produce exactly one log line.
            ASSERT_EQ(out.Texts().size(), 1u);
            EXPECT_NE(out.Texts()[0].find(c.text), std::string::npos);
         }
      }
      if (ret == 0) {
         // On failure the pointer still holds the marker, which must not be freed.
         MsgList_Free(list);
      }
      char cur[VMDB_PATH_SIZE];
      // Reading the list must leave the context's current path where it was, after failures as
      // well.
      Vmdb_GetCurrentPath(ctx_, cur);
      EXPECT_STREQ(cur, "/vm/#a/");
   }
}

/*
 * Look-ups start from the node the last one found and follow links; after
 * any run of sets, unsets and elements made again, every read and every
 * walk of the array must still agree with a plain model, whatever the order
 * of the reads.
 */
TEST_F(VmdbTreeTest, ReadsAgreeWithAModelAfterSetsAndUnsets)
{
   struct Element {
      std::map<std::string, std::string> leaves;
   };
   // A vector rather than a map, because the walk at the end of each step is compared by order as
   // well as by content.
   std::vector<std::pair<std::string, Element>> model;   // creation order
   auto find = [&](const std::string &e) {
      for (auto it = model.begin(); it != model.end(); ++it) {
         if (it->first == e) {
            return it;
         }
      }
      return model.end();
   };
   // The fixed seed repeats the same operations on every run, so a failing step can be reached
   // again.
   std::mt19937 rng(20261230);
   const char *leaves[] = {"kind", "size"};
   for (int step = 0; step < 600; step++) {
      // With only twelve names, elements are often unset and made again, which is where a
      // remembered node could go out of date.
      std::string e = "#" + std::to_string(rng() % 12);
      std::string leaf = leaves[rng() % 2];
      std::string path = "dev/" + e + "/" + leaf;
      // Six of eight draws set a leaf and one unsets an element. The remaining one clears the
      // whole array one time in eight and otherwise changes nothing, but the reads below still
      // run.
      switch (rng() % 8) {
      case 0:
         ASSERT_EQ(Vmdb_Unset(ctx_, ("dev/" + e).c_str()), 0);
         if (auto it = find(e); it != model.end()) {
            model.erase(it);
         }
         break;
      case 1:
         if (rng() % 8 == 0) {
            ASSERT_EQ(Vmdb_Unset(ctx_, "dev"), 0);
            model.clear();
         }
         break;
      default: {
         // The step number makes each value new, so an outdated read cannot match by chance. Since
         // size is an integer node, it gets digits alone: step 17 gives "k17" or "17".
         std::string value = leaf == "kind" ? "k" + std::to_string(step) : std::to_string(step);
         ASSERT_EQ(Vmdb_Set(ctx_, path.c_str(), value.c_str()), 0) << path;
         auto it = find(e);
         if (it == model.end()) {
            // An element made again after an unset goes to the back, just as the database must
            // order it.
            model.push_back({e, {}});
            // Fetched again because push_back may have moved the storage.
            it = model.end() - 1;
         }
         it->second.leaves[leaf] = value;
      }
      }
      // Every element and leaf, in an order that changes from step to step.
      std::vector<std::string> paths;
      for (int n = 0; n < 12; n++) {
         for (const char *l : leaves) {
            paths.push_back("dev/#" + std::to_string(n) + "/" + l);
         }
      }
      // Reads run forwards, backwards and shuffled in turn, so that look-ups start from different
      // previously found nodes.
      if (step % 3 == 1) {
         std::reverse(paths.begin(), paths.end());
      } else if (step % 3 == 2) {
         std::shuffle(paths.begin(), paths.end(), rng);
      }
      for (const std::string &p : paths) {
         // For "dev/#3/size" the search from 4 finds the slash at 6, which gives the element "#3"
         // and the leaf "size".
         size_t cut = p.find('/', 4);
         auto it = find(p.substr(4, cut - 4));
         std::string l = p.substr(cut + 1);
         // A missing element is an error, but an unset leaf of an existing element reads as its
         // default: "0" for size and empty text for kind.
         std::string want = it == model.end() ? "<-19>"
                            : it->second.leaves.count(l) != 0 ? it->second.leaves[l]
                            : l == "size"                     ? "0"
                                                              : "";
         ASSERT_EQ(Get(p.c_str()), want) << p << " at step " << step;
      }
      std::vector<std::string> elements;
      char elem[VMDB_PATH_SIZE];
      int ret = Vmdb_GetNextSibling(ctx_, "dev/#", elem);
      while (ret == 0) {
         std::string full = elem;
         size_t at = full.rfind('#');
         // Cuts from the last "#" and drops the trailing slash, so "dev/#3/" becomes "#3".
         elements.push_back(full.substr(at, full.size() - at - 1));
         // The same buffer serves as starting point and result. Any nonzero return ends the loop,
         // and an early end shows up as a missing element in the comparison.
         ret = Vmdb_GetNextSibling(ctx_, elem, elem);
      }
      std::vector<std::string> wantElements;
      for (const auto &m : model) {
         wantElements.push_back(m.first);
      }
      ASSERT_EQ(elements, wantElements) << "at step " << step;
   }
}

}  // namespace
