/*
 * The schema store and the declaration steps: result texts, the rules of a
 * declaration sequence, each kind's value test, flags, cross references,
 * schema copies and concurrent declarations.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "log/tests/logCapture.h"
#include "vmdb/vmdb.h"

namespace {

// Each test gets a fresh database and a declaration context that stands at the root. The helpers
// hand back the step's result instead of asserting on it, so a test can follow a sequence through
// its failures. Push and Pop report fixed line numbers, 2 and 3, and a test that reads the log
// tells the failing step by them.
class VmdbSchemaTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(VmdbDb_Alloc(&db_), 0);
      // Zeroing leaves depth 0, no last name and status 0. The status must start clean, because
      // once it is negative the later steps hand it back instead of declaring.
      memset(&ctx_, 0, sizeof ctx_);
      strcpy(ctx_.path, "/");
      ctx_.db = db_;
      // Flags are kept per level, and a node takes those at the current depth. Push carries them
      // down, so this single 1 also reaches nodes several levels below unless a test changes a
      // level in between.
      ctx_.flags[0] = 1;
   }
   // The context only borrows the database, so there is nothing else to release. One test calls
   // this and SetUp by hand to start over between its cases.
   void TearDown() override { VmdbDb_Release(db_); }

   // The type argument has two forms: a kind number, or the address of a null-terminated array of
   // value names, which declares an enum with those values.
   int Node(const char *name, uintptr_t type, const char *dflt = nullptr, int line = 1)
   {
      return VmdbDecl_Node(&ctx_, name, type, dflt, "lib/vmdbschema/vmSchema", line);
   }
   int Push() { return VmdbDecl_Push(&ctx_, "lib/vmdbschema/vmSchema", 2); }
   int Pop() { return VmdbDecl_Pop(&ctx_, "lib/vmdbschema/vmSchema", 3); }

   /* kind, flags and default of a declared path; kind -1 when absent. */
   struct Info {
      int kind;
      uint32_t flags;
      std::string dflt;
      std::string target;
   };
   Info Get(const char *path)
   {
      VmdbSchemaInfo info;
      // A failed lookup, whatever its error code, comes back as kind -1, and nothing is freed on
      // that path.
      if (VmdbDb_GetSchemaInfo(db_, path, &info) != 0) {
         return {-1, 0, "", ""};
      }
      Info r{info.kind, info.flags, info.defaultValue ? info.defaultValue : "<none>",
             info.target ? info.target : "<none>"};
      VmdbDb_FreeSchemaInfo(db_, &info);
      return r;
   }

   VmdbDb *db_ = nullptr;
   VmdbDeclCtx ctx_;
};

// The negative codes have gaps. The last four rows take codes from the gaps, one below the lowest
// known code and a positive one other than 1; they share the fallback text.
TEST(VmdbErrTest, EveryText)
{
   const std::pair<int, const char *> texts[] = {
      {1, "False"},
      {-1, "VMDB failure"},
      {-2, "Schema path not found"},
      {-3, "Not implemented"},
      {-5, "File or directory already exists"},
      {-6, "Invalid argument"},
      {-7, "Not enough memory"},
      {-10, "Invalid type"},
      {-11, "Type mismatch"},
      {-13, "Schema mismatch"},
      {-14, "Pipe connection has been broken"},
      {-16, "Invalid path"},
      {-20, "Stale data"},
      {-21, "Transaction is already in progress"},
      {-23, "The supplied buffer is too small"},
      {-31, "Pipe: Write failed"},
      {-32, "Pipe: Read failed"},
      {-33, "Pipe: Read error"},
      {-37, "No permission to perform this operation"},
      {-38, "Invalid subject SID"},
      {-39, "Invalid object SID"},
      {-41, "The operation has timed out"},
      {-44, "Message"},
      {-45, "Failed to connect to peer process"},
      {-46, "Failed to launch peer process"},
      {-48, "Operation canceled"},
      {-51, "Cannot find a valid peer process to connect to"},
      {-54, "A needed key was not supplied"},
      {-55, "File not found"},
      {-57, "Message has already been displayed"},
      {-58, "TQX file is corrupt"},
      {-60, "The virtual machine appears to be in use"},
      {-61, "The virtual machine path is too long."},
      {-62, "Peer launch failed due to host resource limits."},
      {-19, "Unrecognized VMDB error code"},
      {-24, "Unrecognized VMDB error code"},
      {-63, "Unrecognized VMDB error code"},
      {2, "Unrecognized VMDB error code"},
   };
   for (const auto &t : texts) {
      EXPECT_STREQ(Vmdb_Err2String(t.first), t.second) << t.first;
   }
}

// The second round declares the same subtree again. A step answers 1 for a node that already
// exists alike; that is not a failure, so Push still descends into it and the sequence runs to its
// end.
TEST_F(VmdbSchemaTest, RepeatedSubtreeAnswersFalseAndKeepsFirstFlags)
{
   static const char *states[] = {"off", "on", nullptr};
   for (int round = 0; round < 2; round++) {
      int expect = round == 0 ? 0 : 1;
      // Flags take no part in the comparison of old and new: round two offers 7, still gets 1 as
      // its answer, and the stored value remains 1.
      ctx_.flags[0] = round == 0 ? 1 : 7;
      EXPECT_EQ(Node("vm", VMDB_KIND_NODE), expect);
      EXPECT_EQ(Push(), 0);
      EXPECT_EQ(Node("#", VMDB_KIND_NODE), expect);
      EXPECT_EQ(Push(), 0);
      EXPECT_EQ(Node("state", reinterpret_cast<uintptr_t>(states), "off"), expect);
      EXPECT_EQ(Node("count", VMDB_KIND_INT, "-1"), expect);
      EXPECT_EQ(Pop(), 0);
      EXPECT_EQ(Pop(), 0);
      EXPECT_EQ(ctx_.depth, 0);
      EXPECT_STREQ(ctx_.path, "/");
   }
   EXPECT_EQ(ctx_.status, 0);
   Info state = Get("/vm/#/state/");
   EXPECT_EQ(state.kind, VMDB_KIND_ENUM);
   EXPECT_EQ(state.flags, 1u);
   EXPECT_EQ(state.dflt, "off");

   VmdbSchemaInfo info;
   // The instance name "#a1" resolves to the declared node "#", so a data path finds the
   // attributes of its schema node.
   ASSERT_EQ(VmdbDb_GetSchemaInfo(db_, "/vm/#a1/state/", &info), 0);   // a data path
   ASSERT_EQ(info.numValues, 2);
   EXPECT_STREQ(info.values[0], "off");
   EXPECT_STREQ(info.values[1], "on");
   // The returned array has a null after its last value, which numValues does not count.
   EXPECT_EQ(info.values[2], nullptr);
   VmdbDb_FreeSchemaInfo(db_, &info);
   EXPECT_EQ(VmdbDb_GetSchemaInfo(db_, "/vm/#a1/nothing/", &info), VMDB_E_NOTFOUND);
}

/* Whatever order declarations come in (a child after its parent, a step
 * up of several levels, a name that begins like its uncle's, a jump to an
 * unrelated subtree), each node is listed below its own parent. */
TEST_F(VmdbSchemaTest, EachNodeIsListedBelowItsOwnParent)
{
   // The remaining members stay zero: no default, target or values. A default has to be absent
   // here, since a node of this kind is refused with one.
   VmdbSchemaInfo info = {};
   info.kind = VMDB_KIND_NODE;
   info.flags = 1;
   // "/ab/" starts with the text "/a" but is a sibling of "/a/", and "/a/bc/" stands beside
   // "/a/b/", not below it. A parent found by comparing text without regard to the slash would put
   // both in the wrong list.
   for (const char *path : {"/a/", "/a/b/", "/a/b/c/", "/a/b/c/d/", "/a/e/", "/ab/", "/ab/c/",
                            "/a/b/f/", "/a/bc/", "/a/b/c/g/", "/h/", "/a/b/c/d/i/", "/a/b/j/"}) {
      ASSERT_EQ(VmdbAddSchema(db_, path, &info), 0) << path;
   }
   // Both the array and the strings in it belong to the caller and are released with free. An
   // empty list skips the loop, and free accepts the array pointer even if it is null.
   auto children = [this](const char *path) {
      char **names = nullptr;
      int count = 0;
      std::string listed;
      EXPECT_EQ(VmdbDb_GetSchemaChildren(db_, path, &names, &count), 0) << path;
      for (int i = 0; i < count; i++) {
         listed += names[i];
         listed += ' ';
         free(names[i]);
      }
      free(names);
      return listed;
   };
   // Children come in the order of their declaration: b was the second path added, e the fifth and
   // bc the ninth.
   EXPECT_EQ(children("/a/"), "b e bc ");
   EXPECT_EQ(children("/a/b/"), "c f j ");
   EXPECT_EQ(children("/a/b/c/"), "d g ");
   EXPECT_EQ(children("/a/b/c/d/"), "i ");
   EXPECT_EQ(children("/ab/"), "c ");
   EXPECT_EQ(children("/h/"), "");
   // Missing parents are not created on the way: "/a/x/" was not declared, so a node below it is
   // refused.
   EXPECT_EQ(VmdbAddSchema(db_, "/a/x/y/", &info), VMDB_E_NOTFOUND);
   EXPECT_EQ(VmdbAddSchema(db_, "/a/b/c/", &info), 1);
}

/* Names of every length around the eight-byte steps the store takes, at
 * every depth: each declared path is found with what it was declared with,
 * and a path one byte off is not. */
TEST_F(VmdbSchemaTest, NamesOfEveryLengthAreFoundAtEveryDepth)
{
   // Three values, one of them empty, plus the closing null. The empty one counts like the others,
   // which is why numValues is 3 below.
   static const char *const values[] = {"one", "", "a longer value than sixteen bytes", nullptr};
   std::vector<std::string> paths;
   std::string parent = "/";
   for (size_t len = 1; len <= 19; len++) {
      // The name is one letter repeated, with its last byte set to '9'. Length 3 gives 'a' + 3 =
      // 'd', so "dd9", and the second pass adds "dd9x", a sibling that differs from it by one
      // extra byte.
      std::string name(len, (char)('a' + len % 26));
      name.back() = '9';
      for (int below = 0; below < 2; below++) {
         std::string path = parent + name + (below ? "x" : "") + "/";
         VmdbSchemaInfo info = {};
         // Odd lengths become enums with the value list, even ones strings with a longer default.
         // The enum default "one" has to be in the list, or the declaration would be refused.
         info.kind = len % 2 ? VMDB_KIND_ENUM : VMDB_KIND_STRING;
         info.flags = (uint32_t)len;
         info.defaultValue = const_cast<char *>(len % 2 ? "one" : "a default of some length");
         info.values = len % 2 ? const_cast<char **>(values) : nullptr;
         info.numValues = len % 2 ? 3 : 0;
         ASSERT_EQ(VmdbAddSchema(db_, path.c_str(), &info), 0) << path;
         paths.push_back(path);
      }
      // The last two entries are the plain name and the one with "x". Taking the one before last
      // descends into the plain name, so depth grows by one level per length.
      parent = paths[paths.size() - 2];   // the next names go below this one
   }
   for (size_t i = 0; i < paths.size(); i++) {
      const std::string &path = paths[i];
      // Two paths were added per length, so the index gives the length back: 4 and 5 both yield 3.
      // Flags, kind and default are then worked out from it as they were when declaring.
      size_t len = i / 2 + 1;
      VmdbSchemaInfo info;
      ASSERT_EQ(VmdbDb_GetSchemaInfo(db_, path.c_str(), &info), 0) << path;
      EXPECT_EQ(info.flags, len) << path;
      EXPECT_STREQ(info.defaultValue, len % 2 ? "one" : "a default of some length") << path;
      ASSERT_EQ(info.numValues, len % 2 ? 3 : 0) << path;
      for (int v = 0; v < info.numValues; v++) {
         EXPECT_STREQ(info.values[v], values[v]) << path;
      }
      VmdbDb_FreeSchemaInfo(db_, &info);
      // The same path without its last "/" names the same node.
      EXPECT_EQ(Get(path.substr(0, path.size() - 1).c_str()).flags, len) << path;
      // The added byte is "z" and not "x", because the plain name followed by "x" is itself
      // declared.
      std::string longer = path.substr(0, path.size() - 1) + "z/";
      std::string changed = path;
      // The last byte is the closing slash, so size - 2 is the final byte of the name: ".../dd9/"
      // becomes ".../dd%/".
      changed[changed.size() - 2] = '%';
      // (One byte shorter, the second path of a length is the first.)
      std::string shorter = i % 2 ? longer : path.substr(0, path.size() - 2) + "/";
      for (const std::string &miss : {longer, changed, shorter}) {
         EXPECT_EQ(Get(miss.c_str()).kind, -1) << miss;
      }
   }
   // Declared again alike: found, not added; otherwise: refused.
   VmdbSchemaInfo same = {};
   same.kind = VMDB_KIND_STRING;
   same.flags = 2;
   same.defaultValue = const_cast<char *>("a default of some length");
   // Index 2 is the plain name of length 2: a string with flags 2. The attributes given here
   // repeat those exactly, hence 1. A different default on the same node is then a mismatch, and
   // the stored node is not overwritten by it.
   EXPECT_EQ(VmdbAddSchema(db_, paths[2].c_str(), &same), 1);
   same.defaultValue = const_cast<char *>("another");
   EXPECT_EQ(VmdbAddSchema(db_, paths[2].c_str(), &same), VMDB_E_SCHEMAMISMATCH);
}

// Kind -1 stands for the enum case, which is passed as the address of a value list instead of a
// kind number.
struct BadDecl {
   const char *what;
   int kind;
   const char *dflt;
};

TEST_F(VmdbSchemaTest, DefaultThatFailsItsKindStopsTheSequence)
{
   static const char *states[] = {"off", "on", nullptr};
   const BadDecl cases[] = {
      {"int without default", VMDB_KIND_INT, nullptr},
      {"bool without default", VMDB_KIND_BOOL, nullptr},
      {"enum without default", -1, nullptr},
      {"enum default not listed", -1, "sleeping"},
      {"node with default", VMDB_KIND_NODE, "x"},
   };
   for (const BadDecl &c : cases) {
      SCOPED_TRACE(c.what);
      // A failure stays in the context's status, so without a new database and context the second
      // case would get the first one's error back before its own default was tested.
      TearDown();
      SetUp();
      logtest::Capture out("vmdb");
      Log_DiscardPending();
      ASSERT_TRUE(Log_AddOutput(&out.base));
      uintptr_t type = c.kind < 0 ? reinterpret_cast<uintptr_t>(states) : (uintptr_t)c.kind;
      // The line number 42 comes back in the report checked below, which shows that the message
      // names the declaration's own position.
      EXPECT_EQ(Node("bad", type, c.dflt, 42), VMDB_E_TYPEMISMATCH);
      // From here on the steps answer with the stored error. They declare nothing, as the lookup
      // of "/after/" shows, and add no further report.
      EXPECT_EQ(Node("after", VMDB_KIND_STRING), VMDB_E_TYPEMISMATCH);
      EXPECT_EQ(Push(), VMDB_E_TYPEMISMATCH);
      EXPECT_EQ(Pop(), VMDB_E_TYPEMISMATCH);
      EXPECT_EQ(Get("/bad/").kind, -1);
      EXPECT_EQ(Get("/after/").kind, -1);
      int declLines = 0;
      for (const std::string &t : out.Texts()) {
         if (t.find("Schema declaration error") != std::string::npos) {
            declLines++;
            EXPECT_NE(t.find("lib/vmdbschema/vmSchema:42: Schema declaration error: -11, "
                             "Type mismatch\n"),
                      std::string::npos);
         }
      }
      EXPECT_EQ(declLines, 1);
      // The database's own lines come first, the step's last; nothing after.
      ASSERT_EQ(out.Texts().size(), 3u);
      EXPECT_NE(out.Texts()[0].find("VmdbDbCheckDataType failed for path=/bad/ and value="),
                std::string::npos);
      EXPECT_NE(out.Texts()[1].find("VmdbAddSchema failed: path: /bad/\n"), std::string::npos);
   }
}

TEST_F(VmdbSchemaTest, StepFailures)
{
   logtest::Capture out("vmdb");
   Log_DiscardPending();
   ASSERT_TRUE(Log_AddOutput(&out.base));
   // At depth 0 there is no level to leave. The failure is stored in the context, and the
   // following Node returns it without logging, so one text is all that is captured.
   EXPECT_EQ(Pop(), VMDB_E_FAIL);
   EXPECT_EQ(ctx_.status, VMDB_E_FAIL);
   EXPECT_EQ(Node("x", VMDB_KIND_STRING), VMDB_E_FAIL);
   ASSERT_EQ(out.Texts().size(), 1u);
   EXPECT_NE(out.Texts()[0].find("vmSchema:3: Schema declaration error: -1, VMDB failure\n"),
             std::string::npos);

   // The members in order are kind, flags, default, target, values and number of values. The calls
   // below go straight to the database and do not pass through the context, so its failed status
   // has no effect on them.
   VmdbSchemaInfo str = {VMDB_KIND_STRING, 1, nullptr, nullptr, nullptr, 0};
   EXPECT_EQ(VmdbAddSchema(db_, "/a/", &str), 0);
   EXPECT_EQ(VmdbAddSchema(db_, "/x/y/", &str), VMDB_E_NOTFOUND);
   // A path must start and end with a slash and must not contain an empty name. These three break
   // one of those rules each.
   EXPECT_EQ(VmdbAddSchema(db_, "a/", &str), VMDB_E_INVALIDARG);
   EXPECT_EQ(VmdbAddSchema(db_, "/a", &str), VMDB_E_INVALIDARG);
   EXPECT_EQ(VmdbAddSchema(db_, "/a//b/", &str), VMDB_E_INVALIDARG);
   // A bad last name below a declared parent, and bad names above a
   // missing one, both fail as bad paths, not as missing parents.
   for (const char *bad : {"/a/../", "/a/b//", "//", "/", "/../x/", "/x//y/", "/x/../y/"}) {
      EXPECT_EQ(VmdbAddSchema(db_, bad, &str), VMDB_E_INVALIDARG) << bad;
   }
   // One slash, VMDB_PATH_MAX - 2 letters and one slash make exactly VMDB_PATH_MAX characters, the
   // terminator not counted. That length must still be accepted.
   const std::string longest = "/" + std::string(VMDB_PATH_MAX - 2, 'n') + "/";
   EXPECT_EQ(VmdbAddSchema(db_, ("/" + std::string(300, 'n') + "/").c_str(), &str),
             VMDB_E_INVALIDARG);
   EXPECT_EQ(VmdbAddSchema(db_, longest.c_str(), &str), 0);
   VmdbSchemaInfo other = {VMDB_KIND_STRING, 1, (char *)"d", nullptr, nullptr, 0};
   // "/a/" exists as a string without a default, so the same kind with a default is a mismatch and
   // does not get the 1 of a repeated declaration.
   EXPECT_EQ(VmdbAddSchema(db_, "/a/", &other), VMDB_E_SCHEMAMISMATCH);
   // An unknown kind has its own error, distinct from the mismatch given when a value does not
   // suit a known kind.
   VmdbSchemaInfo kind8 = {8, 1, nullptr, nullptr, nullptr, 0};
   EXPECT_EQ(VmdbAddSchema(db_, "/b/", &kind8), VMDB_E_BADTYPE);

   // A push past the last level fails, and writes nothing past the flags.
   VmdbDeclCtx deep;
   memset(&deep, 0, sizeof deep);
   strcpy(deep.path, "/");
   deep.db = db_;
   // The context is placed on the last valid level by hand instead of by many pushes. The refused
   // push must leave both depth and path as they were.
   deep.depth = VMDB_DECL_LEVELS - 1;
   // Push has no name argument: it descends into the node named by lastName, so a context filled
   // in by hand has to supply it.
   deep.lastName = "a";
   EXPECT_EQ(VmdbDecl_Push(&deep, "f", 1), VMDB_E_FAIL);
   EXPECT_EQ(deep.depth, VMDB_DECL_LEVELS - 1);
   EXPECT_STREQ(deep.path, "/");
}

struct KindCase {
   int kind;
   const char *value;   // nullptr: none
   int ret;
};

TEST_F(VmdbSchemaTest, EachKindTestsItsValues)
{
   // "/vm/#/tqx/cfgState/" with its request array, a oneof and an xref.
   VmdbSchemaInfo node = {VMDB_KIND_NODE, 1, nullptr, nullptr, nullptr, 0};
   // Parents come before children, since a node is refused when its parent is missing. The oneof
   // and xref cases depend on these nodes; the other kinds are judged from the info and the value.
   for (const char *p : {"/vm/", "/vm/#/", "/vm/#/tqx/", "/vm/#/tqx/cfgState/",
                         "/vm/#/tqx/cfgState/req/", "/vm/#/tqx/cfgState/req/#/", "/vm/#/st/",
                         "/vm/#/st/done/"}) {
      ASSERT_EQ(VmdbAddSchema(db_, p, &node), 0) << p;
   }
   static const char *values[] = {"a", "b", nullptr};
   // An int needs leading digits and must fit 64 bits: "12abc" passes, as does the smallest value,
   // while twenty nines overflow. A bool is exactly "0" or "1", so "10" fails. Node, string and
   // base64 accept a missing value; int, bool and enum do not. An empty text is still a value,
   // which a node refuses and base64 takes.
   const KindCase cases[] = {
      {VMDB_KIND_NODE, nullptr, 0},
      {VMDB_KIND_NODE, "", VMDB_E_TYPEMISMATCH},
      {VMDB_KIND_STRING, nullptr, 0},
      {VMDB_KIND_STRING, "any text", 0},
      {VMDB_KIND_INT, "12abc", 0},
      {VMDB_KIND_INT, "-9223372036854775808", 0},
      {VMDB_KIND_INT, "99999999999999999999", VMDB_E_TYPEMISMATCH},
      {VMDB_KIND_INT, "abc", VMDB_E_TYPEMISMATCH},
      {VMDB_KIND_INT, nullptr, VMDB_E_TYPEMISMATCH},
      {VMDB_KIND_BOOL, "0", 0},
      {VMDB_KIND_BOOL, "1", 0},
      {VMDB_KIND_BOOL, "2", VMDB_E_TYPEMISMATCH},
      {VMDB_KIND_BOOL, "10", VMDB_E_TYPEMISMATCH},
      {VMDB_KIND_BOOL, nullptr, VMDB_E_TYPEMISMATCH},
      {VMDB_KIND_ENUM, "b", 0},
      {VMDB_KIND_ENUM, "c", VMDB_E_TYPEMISMATCH},
      {VMDB_KIND_ENUM, nullptr, VMDB_E_TYPEMISMATCH},
      {VMDB_KIND_BASE64, "", 0},
      {VMDB_KIND_BASE64, "ab+/=", 0},
      {VMDB_KIND_BASE64, nullptr, 0},
      {VMDB_KIND_BASE64, "a*b", VMDB_E_TYPEMISMATCH},
      {VMDB_KIND_ONEOF, "done", 0},
      {VMDB_KIND_ONEOF, "error", VMDB_E_TYPEMISMATCH},
      {VMDB_KIND_ONEOF, "done/x", VMDB_E_TYPEMISMATCH},
      {VMDB_KIND_XREF, "/vm/#TQX/tqx/cfgState/req/#1", 0},
      {VMDB_KIND_XREF, "../req/#2/", 0},
      {VMDB_KIND_XREF, "/vm/#TQX/tqx/cfgState/", VMDB_E_TYPEMISMATCH},
      {8, "x", VMDB_E_BADTYPE},
   };
   for (const KindCase &c : cases) {
      SCOPED_TRACE(std::to_string(c.kind) + " " + (c.value ? c.value : "<none>"));
      // The value list is present for the other kinds too, but only restricts the enum: a string
      // accepts "any text" although it is not listed.
      VmdbSchemaInfo info = {c.kind, 1, nullptr, nullptr, (char **)values, 2};
      // No node is declared at this path; the kinds tested with it do not need one.
      const char *path = "/vm/#TQX/tqx/x/";
      if (c.kind == VMDB_KIND_ONEOF) {
         // A oneof takes the names of its declared children as values. "/vm/#/st/" has the child
         // "done", so "done" passes, "error" fails, and "done/x" fails because it is not a single
         // child name.
         path = "/vm/#TQX/st/";
      } else if (c.kind == VMDB_KIND_XREF) {
         path = "/vm/#/tqx/cfgState/new/";
         // From the node "new", ".." leads to "cfgState", so the target is
         // "/vm/#/tqx/cfgState/req/#". The absolute value ending in "req/#1" and the relative
         // "../req/#2/" both lead to instances of it. The path that stops at "cfgState/" names
         // another node and is refused.
         info.target = (char *)"../req/#";
      }
      EXPECT_EQ(VmdbDbCheckDataType(db_, &info, path, c.value), c.ret);
   }

   // The refusal's log line; a long value is cut to 64 characters.
   logtest::Capture out("vmdb");
   Log_DiscardPending();
   ASSERT_TRUE(Log_AddOutput(&out.base));
   VmdbSchemaInfo b64 = {VMDB_KIND_BASE64, 1, nullptr, nullptr, nullptr, 0};
   // The value has 71 characters and its only bad one comes last, so the value is tested to its
   // end although the log shows just the first 64 and "...".
   std::string longValue = std::string(70, 'a') + "*";
   EXPECT_EQ(VmdbDbCheckDataType(db_, &b64, "/vm/#1/key/", "a*b"), VMDB_E_TYPEMISMATCH);
   EXPECT_EQ(VmdbDbCheckDataType(db_, &b64, "/vm/#1/key/", longValue.c_str()),
             VMDB_E_TYPEMISMATCH);
   ASSERT_EQ(out.Texts().size(), 2u);
   EXPECT_NE(out.Texts()[0].find("VmdbDbCheckDataType failed for path=/vm/#1/key/ and "
                                 "value=a*b: (-11) Type mismatch\n"),
             std::string::npos);
   EXPECT_NE(out.Texts()[1].find("value=" + std::string(64, 'a') + "...: (-11)"),
             std::string::npos);
}

TEST_F(VmdbSchemaTest, FlagsAndCrossReferences)
{
   Node("vm", VMDB_KIND_NODE);
   Push();
   Node("#", VMDB_KIND_NODE);
   Push();
   // A one-off override: saved, set, one node, restored.
   uint32_t saved = ctx_.flags[ctx_.depth];
   ctx_.flags[ctx_.depth] = 0;
   Node("keyLocatorCache", VMDB_KIND_STRING);
   ctx_.flags[ctx_.depth] = saved;
   Node("cfgPath", VMDB_KIND_STRING);
   // From here down.
   Node("cmd", VMDB_KIND_NODE);
   Push();
   // Set after the Push, this applies to the children of "cmd" and not to "cmd" itself, which was
   // declared with 1. The next Push hands the 7 on to "op". No restore is needed: the two Pops
   // return to a level that still holds 1.
   ctx_.flags[ctx_.depth] = 7;
   Node("##", VMDB_KIND_NODE);
   Push();
   Node("op", VMDB_KIND_ONEOF);
   Pop();
   Pop();
   // The parts of a declaration step done by hand for a cross reference: name the node, declare it
   // with the level's flags, and pass the result through the error report into the status.
   ctx_.lastName = "host";
   ctx_.status = VmdbDecl_ReportError(
      "f", 1, VmdbDb_DeclXref(db_, ctx_.path, "host", ctx_.flags[ctx_.depth], "/host2/#"));
   // These two calls bypass the context, so the refusal of the null target does not reach the
   // status, which is still 0 at the end.
   EXPECT_EQ(VmdbDb_DeclXref(db_, ctx_.path, "up", 1, "../cfgPath/"), 0);
   EXPECT_EQ(VmdbDb_DeclXref(db_, ctx_.path, "none", 1, nullptr), VMDB_E_INVALIDARG);
   Pop();
   Pop();
   EXPECT_EQ(ctx_.status, 0);
   EXPECT_EQ(ctx_.depth, 0);

   EXPECT_EQ(Get("/vm/#/keyLocatorCache/").flags, 0u);
   EXPECT_EQ(Get("/vm/#/cfgPath/").flags, 1u);
   EXPECT_EQ(Get("/vm/#/cmd/").flags, 1u);
   EXPECT_EQ(Get("/vm/#/cmd/##/").flags, 7u);
   EXPECT_EQ(Get("/vm/#/cmd/##1f/op/").flags, 7u);
   Info host = Get("/vm/#/host/");
   EXPECT_EQ(host.kind, VMDB_KIND_XREF);
   // An absolute target is stored relative to the node. From "/vm/#/host/" three steps up reach
   // the root, and "host2/#" follows. The target does not have to be declared: "/host2/" does not
   // exist in this database.
   EXPECT_EQ(host.target, "../../../host2/#");
   EXPECT_EQ(host.flags, 1u);
   // The closing slash of a relative target is dropped when it is stored.
   EXPECT_EQ(Get("/vm/#/up/").target, "../cfgPath");
}

TEST_F(VmdbSchemaTest, CopyDeclaresTheSubtreeWithNewFlags)
{
   static const char *states[] = {"off", "on", nullptr};
   Node("s", VMDB_KIND_NODE);
   Push();
   Node("val", VMDB_KIND_NODE);
   Push();
   Node("mode", reinterpret_cast<uintptr_t>(states), "on");
   Node("n", VMDB_KIND_INT, "3");
   // Makes "key" the one node below "val" with flags 0, so that the copy has a node to treat
   // differently. The level is set back to 1 right after it.
   ctx_.flags[ctx_.depth] = 0;
   Node("key", VMDB_KIND_STRING);
   ctx_.flags[ctx_.depth] = 1;
   Pop();
   Node("req", VMDB_KIND_NODE);
   Push();
   Node("#", VMDB_KIND_NODE);
   Pop();
   Pop();
   // The parent "/s/req/#/" exists and the copy adds "val" with its children below it. Running the
   // same copy again finds everything in place and answers 1, as a repeated declaration does.
   EXPECT_EQ(VmdbDb_CopySchema(db_, "/s/val/", "/s/req/#/val/", 7), 0);
   EXPECT_EQ(VmdbDb_CopySchema(db_, "/s/val/", "/s/req/#/val/", 7), 1);
   EXPECT_EQ(VmdbDb_CopySchema(db_, "/s/nothing/", "/s/req/#/x/", 7), VMDB_E_NOTFOUND);
   Info mode = Get("/s/req/#/val/mode/");
   EXPECT_EQ(mode.kind, VMDB_KIND_ENUM);
   EXPECT_EQ(mode.dflt, "on");
   EXPECT_EQ(mode.flags, 7u);
   EXPECT_EQ(Get("/s/req/#/val/").flags, 7u);
   EXPECT_EQ(Get("/s/req/#/val/n/").dflt, "3");
   EXPECT_EQ(Get("/s/val/n/").flags, 1u);
   // A local node is writable in the copy but still never sent on.
   EXPECT_EQ(Get("/s/val/key/").flags, 0u);
   // The copy is asked for 7, but a node whose source flags are 0 gets 7 without the bit of value
   // 1, which is 6. Nodes declared with 1 get the full 7.
   EXPECT_EQ(Get("/s/req/#/val/key/").flags, 6u);
}

/* Eight threads declare overlapping subtrees: every node exists once, and
 * carries the attributes all of them give it. */
TEST_F(VmdbSchemaTest, ConcurrentDeclarations)
{
   std::vector<std::thread> threads;
   // One element per thread, created before the threads start. Each thread writes its own element
   // and the results are read after the joins, so no lock is needed.
   std::vector<int> failures(8, 0);
   for (int t = 0; t < 8; t++) {
      threads.emplace_back([this, t, &failures]() {
         // The context holds the position within a sequence, so each thread has its own. The
         // database is the only thing they declare into together.
         VmdbDeclCtx ctx;
         memset(&ctx, 0, sizeof ctx);
         strcpy(ctx.path, "/");
         ctx.db = db_;
         ctx.flags[0] = (uint32_t)t;   // flags are not compared: first one wins
         for (int round = 0; round < 20; round++) {
            VmdbDecl_Node(&ctx, "shared", VMDB_KIND_NODE, nullptr, "t", 1);
            VmdbDecl_Push(&ctx, "t", 2);
            for (int i = 0; i < 30; i++) {
               // Thread t covers 30 consecutive numbers from 3t, modulo 40. Thread 0 declares n0
               // to n29, thread 7 n21 to n39 and then n0 to n10. Neighbours overlap widely, and
               // together they cover all 40 names.
               std::string name = "n" + std::to_string((i + t * 3) % 40);
               VmdbDecl_Node(&ctx, name.c_str(), VMDB_KIND_INT, "5", "t", 3);
               VmdbDecl_Push(&ctx, "t", 4);
               VmdbDecl_Node(&ctx, "leaf", VMDB_KIND_BOOL, "0", "t", 5);
               VmdbDecl_Pop(&ctx, "t", 6);
            }
            VmdbDecl_Pop(&ctx, "t", 7);
            // A status of 1 would only mean that another thread declared the node first, so just
            // negative values count. The depth must be back at 0, or the next round would start
            // below the wrong parent.
            failures[(size_t)t] += ctx.status < 0 || ctx.depth != 0;
         }
      });
   }
   for (std::thread &th : threads) {
      th.join();
   }
   for (int f : failures) {
      EXPECT_EQ(f, 0);
   }
   uint32_t flags = Get("/shared/").flags;
   for (int i = 0; i < 40; i++) {
      std::string p = "/shared/n" + std::to_string(i) + "/";
      Info n = Get(p.c_str());
      EXPECT_EQ(n.kind, VMDB_KIND_INT) << p;
      EXPECT_EQ(n.dflt, "5");
      EXPECT_EQ(Get((p + "leaf/").c_str()).kind, VMDB_KIND_BOOL);
   }
   // Which thread came first is not fixed, but the stored value must be one of the thread numbers
   // 0 to 7.
   EXPECT_LT(flags, 8u);
   // Children are listed once each: a copy of the subtree has 81 nodes.
   EXPECT_EQ(VmdbDb_CopySchema(db_, "/shared/", "/copy/", 0), 0);
   int count = 0;
   for (int i = 0; i < 40; i++) {
      std::string p = "/copy/n" + std::to_string(i) + "/";
      count += Get(p.c_str()).kind == VMDB_KIND_INT;
      count += Get((p + "leaf/").c_str()).kind == VMDB_KIND_BOOL;
   }
   // The 40 nodes and their 40 leaves; "/copy/" itself is the 81st and is not counted here.
   EXPECT_EQ(count, 80);
}

}  // namespace

namespace {

/* Every declared node below path, one line each: path, kind, flags, default. */
void DumpSchema(VmdbDb *db, const std::string &path, std::string &out)
{
   char **names = nullptr;
   int count = 0;
   // A node without children is not an error: it gives a count of 0 and ends the recursion there.
   if (VmdbDb_GetSchemaChildren(db, path.c_str(), &names, &count) != 0) {
      return;
   }
   for (int i = 0; i < count; i++) {
      std::string child = path + names[i] + "/";
      VmdbSchemaInfo info;
      if (VmdbDb_GetSchemaInfo(db, child.c_str(), &info) == 0) {
         out += child + " " + std::to_string(info.kind) + " " + std::to_string(info.flags) + " " +
                (info.defaultValue != nullptr ? info.defaultValue : "<none>") + " " +
                std::to_string(info.numValues) + "\n";
         VmdbDb_FreeSchemaInfo(db, &info);
      }
      DumpSchema(db, child, out);
      free(names[i]);
   }
   free(names);
}

const char *const kModes[] = {"a", "b", nullptr};

/* The steps of the list below, one by one. */
int LeafSteps(VmdbDeclCtx *ctx)
{
   VmdbDecl_Node(ctx, "leafA", VMDB_KIND_STRING, nullptr, "t", 50);
   ctx->flags[ctx->depth] = 4;     // left so for the caller's later nodes
   return VmdbDecl_Node(ctx, "leafB", VMDB_KIND_INT, "7", "t", 51);
}

// All that the two ways of declaring are compared by. Texts are held as copies, so they outlive
// the database and the context, and lastName is compared by content.
struct ListState {
   std::string schema;
   std::string log;
   int ret;
   int status;
   std::string lastName;
   std::string path;
   int depth;
   uint32_t flags;
};

/* Declares, on a fresh database below "/top/" (after pre, when given), a
 * list of nodes, marks, level flags and a call, either one step at a time
 * or as one list. */
ListState DeclareList(bool asList, const char *topName, const char *pre, const char *badName)
{
   // The number after the line is the level relative to the context's depth, and the last one the
   // flags, -1 meaning those of the level. An entry without a name sets the level's flags or, when
   // it has a function, calls it. The resulting flags are a 1, b 1, c 7, d 7 from its parent's
   // mark, e 2, leafA 1, leafB 4, f 4, g 1 and h 0.
   static const VmdbDeclEntry kEntries[] = {
      {"a", VMDB_KIND_NODE, nullptr, nullptr, nullptr, "t", 10, 0, -1},
      {"b", VMDB_KIND_STRING, nullptr, nullptr, nullptr, "t", 11, 1, -1},
      {"c", VMDB_KIND_NODE, nullptr, nullptr, nullptr, "t", 12, 1, 7},
      {"d", VMDB_KIND_ENUM, kModes, "b", nullptr, "t", 13, 2, -1},
      {nullptr, 0, nullptr, nullptr, nullptr, "t", 14, 2, 2},
      {"e", VMDB_KIND_BOOL, nullptr, "1", nullptr, "t", 15, 2, -1},
      {nullptr, 0, nullptr, nullptr, LeafSteps, "t", 16, 1, -1},
      {"f", VMDB_KIND_INT, nullptr, "-1", nullptr, "t", 17, 1, -1},
      {"g", VMDB_KIND_NODE, nullptr, nullptr, nullptr, "t", 18, 0, -1},
      {"h", VMDB_KIND_BASE64, nullptr, nullptr, nullptr, "t", 19, 1, 0},
   };
   VmdbDeclEntry entries[sizeof kEntries / sizeof kEntries[0]];
   memcpy(entries, kEntries, sizeof entries);
   if (badName != nullptr) {
      // Index 5 is the node "e"; the entry before it only sets flags. Inserting a row above it
      // means changing this index.
      entries[5].name = badName;
   }
   VmdbDb *db = nullptr;
   EXPECT_EQ(VmdbDb_Alloc(&db), 0);
   VmdbSchemaInfo node = {VMDB_KIND_NODE, 1, nullptr, nullptr, nullptr, 0};
   std::string top = std::string("/") + topName + "/";
   EXPECT_EQ(VmdbAddSchema(db, top.c_str(), &node), 0);
   // "alike" declares "a" and "a/b" with the attributes the list gives them, so the list meets
   // nodes that already exist and must go on past them.
   if (pre != nullptr && strcmp(pre, "alike") == 0) {
      VmdbSchemaInfo b = {VMDB_KIND_STRING, 1, nullptr, nullptr, nullptr, 0};
      EXPECT_EQ(VmdbAddSchema(db, (top + "a/").c_str(), &node), 0);
      EXPECT_EQ(VmdbAddSchema(db, (top + "a/b/").c_str(), &b), 0);
   } else if (pre != nullptr) {
      VmdbSchemaInfo other = {VMDB_KIND_STRING, 1, (char *)"x", nullptr, nullptr, 0};
      // The parents have to exist before the conflicting node. They match the list, so the clash
      // comes at pre itself: for "a/c/d/", a string with default "x" where the list declares an
      // enum.
      EXPECT_EQ(VmdbAddSchema(db, (top + "a/").c_str(), &node), 0);
      EXPECT_EQ(VmdbAddSchema(db, (top + "a/c/").c_str(), &node), 0);
      EXPECT_EQ(VmdbAddSchema(db, (top + pre).c_str(), &other), 0);
   }
   VmdbDeclCtx c;
   memset(&c, 0, sizeof c);
   strcpy(c.path, top.c_str());
   c.db = db;
   // Starts at depth 1 with flags set at that level alone, so the list's levels have to be counted
   // from the context's depth and not from the root.
   c.depth = 1;
   c.flags[1] = 1;
   ListState s;
   // The capture starts after the preparing declarations, so the log holds what the list or the
   // steps themselves report.
   logtest::Capture out("vmdb");
   Log_DiscardPending();
   EXPECT_TRUE(Log_AddOutput(&out.base));
   if (asList) {
      s.ret = VmdbDecl_Nodes(&c, entries, sizeof entries / sizeof entries[0]);
   } else {
      // What the generator writes for the same list.
      auto N = [&](const VmdbDeclEntry &e) {
         uintptr_t type = e.values != nullptr ? reinterpret_cast<uintptr_t>(e.values)
                                              : (uintptr_t)e.kind;
         if (e.flags < 0) {
            return VmdbDecl_Node(&c, e.name, type, e.dflt, e.file, e.line);
         }
         const uint32_t saved = c.flags[c.depth];
         c.flags[c.depth] = (uint32_t)e.flags;
         int r = VmdbDecl_Node(&c, e.name, type, e.dflt, e.file, e.line);
         c.flags[c.depth] = saved;
         return r;
      };
      N(entries[0]);
      VmdbDecl_Push(&c, "t", 10);
      N(entries[1]);
      {
         const uint32_t saved = c.flags[c.depth];
         c.flags[c.depth] = 7;
         // Passed with -1 because its mark is set around the whole block instead: the 7 must still
         // be in force at the Push, so that "d" below it gets it as well.
         N({entries[2].name, entries[2].kind, nullptr, nullptr, nullptr, "t", 12, 1, -1});
         VmdbDecl_Push(&c, "t", 12);
         N(entries[3]);
         // Changes the inner level only, so "e" gets 2. The Pop leaves that level, and the line
         // after it puts back the outer flags that the mark on "c" had replaced.
         c.flags[c.depth] = 2;
         N(entries[5]);
         VmdbDecl_Pop(&c, "t", 12);
         c.flags[c.depth] = saved;
      }
      LeafSteps(&c);
      N(entries[7]);
      VmdbDecl_Pop(&c, "t", 10);
      N(entries[8]);
      VmdbDecl_Push(&c, "t", 18);
      N(entries[9]);
      // The last step returns the stored error if an earlier one failed, so this result stands for
      // the whole sequence, as the list's single return value does.
      s.ret = VmdbDecl_Pop(&c, "t", 18);
   }
   for (const std::string &t : out.Texts()) {
      s.log += t;
   }
   DumpSchema(db, "/", s.schema);
   s.status = c.status;
   s.lastName = c.lastName != nullptr ? c.lastName : "<none>";
   s.path = c.path;
   s.depth = c.depth;
   s.flags = c.flags[c.depth];
   VmdbDb_Release(db);
   return s;
}

}  // namespace

/* A list declares what its steps declare, fails where they fail with the
 * same report, and leaves the context as they leave it. */
TEST(VmdbDeclListTest, AListIsItsSteps)
{
   // "/", the name and "/" take VMDB_PATH_MAX - 4 characters. With "a/" that is two more, "b/" or
   // "c/" below it reach the limit exactly, and "d/" would exceed it by two. The failure thus
   // comes in the middle of the list, after some nodes exist.
   const std::string longName(VMDB_PATH_MAX - 6, 'n');
   struct Case {
      const char *what;
      const char *top;
      const char *pre;      // declared before: "alike", or a path declared otherwise
      const char *badName;  // for the node "e"
      bool fails;
   } cases[] = {
      {"all new", "top", nullptr, nullptr, false},
      {"one declared otherwise", "top", "a/c/d/", nullptr, true},
      {"two already declared alike", "top", "alike", nullptr, false},
      {"a name with a slash", "top", nullptr, "e/x", true},
      {"a path too long", longName.c_str(), nullptr, nullptr, true},
   };
   for (const Case &c : cases) {
      ListState steps = DeclareList(false, c.top, c.pre, c.badName);
      ListState list = DeclareList(true, c.top, c.pre, c.badName);
      // In the failing cases this also compares what was declared before the failure: the list
      // must leave the same nodes behind as the steps, and neither roll them back nor go on past
      // the error.
      EXPECT_EQ(list.schema, steps.schema) << c.what;
      // The logs can match word for word because the steps pass the same file and line numbers as
      // the entries.
      EXPECT_EQ(list.log, steps.log) << c.what;
      EXPECT_EQ(list.ret, steps.ret) << c.what;
      EXPECT_EQ(list.status, steps.status) << c.what;
      EXPECT_EQ(list.lastName, steps.lastName) << c.what;
      EXPECT_EQ(list.path, steps.path) << c.what;
      EXPECT_EQ(list.depth, steps.depth) << c.what;
      if (!c.fails) {
         // After a failure the level flags mean nothing: no step reads them.
         EXPECT_EQ(list.flags, steps.flags) << c.what;
      }
      // Checks that the case fails or succeeds as intended. Without it, two runs that agree on an
      // unexpected result would pass.
      EXPECT_EQ(steps.status < 0, c.fails) << c.what << ": " << steps.log;
   }
   // The whole list as expected once: flags by mark, level and call.
   ListState s = DeclareList(true, "top", nullptr, nullptr);
   // The comparison above would miss an error shared by both ways, so the flags are also checked
   // against fixed values. After the path come kind, flags, default and number of values: "d" is
   // kind 4 with 7 from its parent's mark, default "b" and two values.
   EXPECT_NE(s.schema.find("/top/a/c/ 0 7 "), std::string::npos) << s.schema;
   EXPECT_NE(s.schema.find("/top/a/c/d/ 4 7 b 2"), std::string::npos) << s.schema;
   EXPECT_NE(s.schema.find("/top/a/c/e/ 3 2 1"), std::string::npos) << s.schema;
   // The 4 was set inside LeafSteps and remains in force after the call returns.
   EXPECT_NE(s.schema.find("/top/a/f/ 2 4 -1"), std::string::npos) << s.schema;
   EXPECT_NE(s.schema.find("/top/g/h/ 7 0 "), std::string::npos) << s.schema;
   // The list has returned from its inner levels to the depth and path it started from.
   EXPECT_EQ(s.depth, 1);
   EXPECT_EQ(s.path, "/top/");
}
