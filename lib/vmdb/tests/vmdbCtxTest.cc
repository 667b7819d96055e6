/*
 * Contexts on a declared tree: paths, each kind's values and defaults,
 * cross references, arrays, binary values, and the commit guard.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "log/tests/logCapture.h"
#include "vmdb/tests/vmdbTestUtil.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbInt.h"

namespace {

// Each test starts with /vm/#a/ as the current path and as an existing element, so short relative
// paths such as "count" work at once.
class VmdbCtxTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(VmdbDb_Alloc(&db_), 0);
      ASSERT_EQ(vmdbtest::DeclareTestTree(db_), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db_, &ctx_), 0);
      // From here on db_ is a borrowed pointer, good for as long as ctx_ lives; that is why
      // TearDown frees only the context.
      VmdbDb_Release(db_);   // the context holds it now
      ASSERT_EQ(Vmdb_SetCurrentPath(ctx_, "/vm/#a/"), 0);
      // An empty path means the current node, and a null value makes it exist without a text.
      // Without this element, reads below it would fail instead of giving defaults.
      ASSERT_EQ(Vmdb_Set(ctx_, "", nullptr), 0);   // the element
   }
   void TearDown() override { Vmdb_FreeCtx(ctx_); }

   // Turns a failure into text such as "<-19>", so that one string comparison covers both values
   // and errors. Only negative returns count as errors.
   std::string Get(const char *path)
   {
      char buf[VMDB_PATH_SIZE];
      int ret = Vmdb_Get(ctx_, path, buf, sizeof buf);
      return ret < 0 ? "<" + std::to_string(ret) + ">" : buf;
   }

   VmdbDb *db_ = nullptr;
   VmdbCtx *ctx_ = nullptr;
};

// One write and its expected result; path is relative to /vm/#a/.
struct ValueCase {
   const char *path;
   const char *value;
   int ret;
};

TEST_F(VmdbCtxTest, EachKindTakesAndRefusesValues)
{
   // An integer node keeps the text as given, so "+12" and "-7x" read back unchanged: digits must
   // come first, and what follows them is tolerated. The upper limit is that of 64 unsigned bits:
   // 18446744073709551615 passes and one more is refused. The last path climbs three levels from a
   // node only two deep.
   const ValueCase cases[] = {
      {"name", "any text", 0},
      {"count", "12", 0},
      {"count", "-7x", 0},
      {"count", "twelve", VMDB_E_TYPEMISMATCH},
      {"count", "99999999999999999999", VMDB_E_TYPEMISMATCH},
      {"count", "-99999999999999999999", VMDB_E_TYPEMISMATCH},
      {"count", "+12", 0},
      {"count", "-", VMDB_E_TYPEMISMATCH},
      {"count", "18446744073709551615", 0},
      {"count", "18446744073709551616", VMDB_E_TYPEMISMATCH},
      {"flag", "1", 0},
      {"flag", "true", VMDB_E_TYPEMISMATCH},
      {"mode", "b", 0},
      {"mode", "c", VMDB_E_TYPEMISMATCH},
      {"key", "AP8Q", 0},
      {"key", "AP*Q", VMDB_E_TYPEMISMATCH},
      {"empty", "x", VMDB_E_TYPEMISMATCH},
      {"status", "error", 0},
      {"status", "inProgress", VMDB_E_TYPEMISMATCH},
      {"nothing", "x", VMDB_E_NOTFOUND},
      {"name//x", "x", VMDB_E_BADPATH},
      {"../../../x", "x", VMDB_E_BADPATH},
   };
   for (const ValueCase &c : cases) {
      SCOPED_TRACE(std::string(c.path) + " = " + c.value);
      // Read before the write, because a refused value must leave the old one in place. After
      // "-7x" is stored, "twelve" is refused and count still reads "-7x". For paths that cannot be
      // read, the error text must stay the same.
      std::string before = Get(c.path);
      EXPECT_EQ(Vmdb_Set(ctx_, c.path, c.value), c.ret);
      EXPECT_EQ(Get(c.path), c.ret == 0 ? std::string(c.value) : before);
   }
}

// Tells three states apart: absent, present without a text, and set. The getters differ in how
// they treat the first two.
TEST_F(VmdbCtxTest, DefaultsThroughEveryGetter)
{
   EXPECT_EQ(Get("count"), "-1");
   EXPECT_EQ(Get("name"), "");
   EXPECT_EQ(Get("mode"), "a");
   int32_t i = 0;
   int64_t i64 = 0;
   bool b = true;
   EXPECT_EQ(Vmdb_GetInt(ctx_, "count", &i), 0);
   EXPECT_EQ(i, -1);
   EXPECT_EQ(Vmdb_GetInt64(ctx_, "tqx/cfgState/val/mem", &i64), 0);
   EXPECT_EQ(i64, 256);
   EXPECT_EQ(Vmdb_GetBool(ctx_, "flag", &b), 0);
   EXPECT_FALSE(b);
   char *text = nullptr;
   // A return of 1 says the node is absent and the caller's default was used, here "mine" and not
   // the declared "-1". The caller owns the text and frees it.
   EXPECT_EQ(Vmdb_AllocGet(ctx_, "mine", "count", &text), 1);
   EXPECT_STREQ(text, "mine");
   free(text);
   EXPECT_EQ(Vmdb_AllocGet(ctx_, nullptr, "count", &text), 1);
   EXPECT_EQ(text, nullptr);
   // Here 1 means absent and 0 present, the reverse of a boolean. Vmdb_TestEqual below likewise
   // returns 0 for equal.
   EXPECT_EQ(Vmdb_Exists(ctx_, "count"), 1);
   EXPECT_EQ(Vmdb_TestEqual(ctx_, "count", "-1"), 0);
   EXPECT_EQ(Vmdb_TestEqual(ctx_, "name", nullptr), 0);   // absent without default is ""
   EXPECT_EQ(Vmdb_TestEqual(ctx_, "name", "x"), 1);

   // Present without a text, and set.
   EXPECT_EQ(Vmdb_Set(ctx_, "count", nullptr), 0);
   EXPECT_EQ(Vmdb_Exists(ctx_, "count"), 0);
   // A present node without a text gives a null pointer and 0, so the caller's default is not
   // used. Get still falls back to the declared "-1".
   EXPECT_EQ(Vmdb_AllocGet(ctx_, "mine", "count", &text), 0);
   EXPECT_EQ(text, nullptr);
   EXPECT_EQ(Get("count"), "-1");
   EXPECT_EQ(Vmdb_SetInt(ctx_, "count", INT32_MIN), 0);
   EXPECT_EQ(Vmdb_AllocGet(ctx_, "mine", "count", &text), 0);
   EXPECT_STREQ(text, "-2147483648");
   free(text);

   // Errors: undeclared, invalid, too small.
   char small[3];
   // The text "-2147483648" needs 12 bytes with its terminator and the buffer has 3.
   EXPECT_EQ(Vmdb_Get(ctx_, "count", small, sizeof small), VMDB_E_BUFTOOSMALL);
   EXPECT_EQ(Vmdb_Get(ctx_, "nothing", small, sizeof small), VMDB_E_NOTFOUND);
   // A malformed path is reported as such, not as an undeclared one.
   EXPECT_EQ(Vmdb_GetInt(ctx_, "a//b", &i), VMDB_E_BADPATH);
   EXPECT_EQ(Vmdb_Exists(ctx_, "nothing"), VMDB_E_NOTFOUND);
   EXPECT_EQ(Vmdb_NotInSchema(ctx_, "nothing"), 1);
   EXPECT_EQ(Vmdb_NotInSchema(ctx_, "count"), 0);

   // A missing element reads -19; the element's own nodes read defaults.
   EXPECT_EQ(Get("dev/#9/size"), "<-19>");
   // Where a read fails on the missing element, the existence test simply answers absent.
   EXPECT_EQ(Vmdb_Exists(ctx_, "dev/#9/size"), 1);
}

// The same stored text read through both getters, with the result and value expected from each.
struct IntCase {
   const char *text;
   int ret32;
   int32_t v32;
   int ret64;
   int64_t v64;
};

TEST_F(VmdbCtxTest, IntegersAreRangeChecked)
{
   // The 32-bit getter takes everything from INT32_MIN up to UINT32_MAX, so 4294967295 comes back
   // as -1 while 4294967296 is refused. The 64-bit getter stops at INT64_MAX: the last row can be
   // stored, since the node accepts unsigned 64-bit numbers, but not read.
   const IntCase cases[] = {
      {"-2147483648", 0, INT32_MIN, 0, INT32_MIN},
      {"-2147483649", VMDB_E_TYPEMISMATCH, 0, 0, -2147483649LL},
      {"4294967295", 0, -1, 0, 4294967295LL},
      {"4294967296", VMDB_E_TYPEMISMATCH, 0, 0, 4294967296LL},
      {"9223372036854775807", VMDB_E_TYPEMISMATCH, 0, 0, INT64_MAX},
      {"12abc", 0, 12, 0, 12},
      {"+7", 0, 7, 0, 7},
      {"-0", 0, 0, 0, 0},
      {" 7", 0, 7, 0, 7},
      {"123456789012345678", VMDB_E_TYPEMISMATCH, 0, 0, 123456789012345678LL},
      {"1234567890123456789", VMDB_E_TYPEMISMATCH, 0, 0, 1234567890123456789LL},
      {"-9223372036854775808", VMDB_E_TYPEMISMATCH, 0, 0, INT64_MIN},
      {"9223372036854775808", VMDB_E_TYPEMISMATCH, 0, VMDB_E_TYPEMISMATCH, 0},
   };
   for (const IntCase &c : cases) {
      SCOPED_TRACE(c.text);
      ASSERT_EQ(Vmdb_Set(ctx_, "count", c.text), 0);
      int32_t v32 = 0;
      int64_t v64 = 0;
      EXPECT_EQ(Vmdb_GetInt(ctx_, "count", &v32), c.ret32);
      // On failure the 32-bit output is not compared.
      if (c.ret32 == 0) {
         EXPECT_EQ(v32, c.v32);
      }
      EXPECT_EQ(Vmdb_GetInt64(ctx_, "count", &v64), c.ret64);
      // Compared on failure too: in the last row v64 must still hold the 0 it started with.
      EXPECT_EQ(v64, c.v64);
   }
   // A text node accepts anything, so the mismatch shows up in the getter and not in the write.
   ASSERT_EQ(Vmdb_Set(ctx_, "name", "x1"), 0);
   int64_t v;
   EXPECT_EQ(Vmdb_GetInt64(ctx_, "name", &v), VMDB_E_TYPEMISMATCH);
   // The setters store decimal text, and a limit value of each type must survive without a changed
   // sign or a lost digit.
   EXPECT_EQ(Vmdb_SetUint64(ctx_, "count", UINT64_MAX), 0);
   EXPECT_EQ(Get("count"), "18446744073709551615");
   EXPECT_EQ(Vmdb_SetUint(ctx_, "count", UINT32_MAX), 0);
   EXPECT_EQ(Get("count"), "4294967295");
   EXPECT_EQ(Vmdb_SetInt64(ctx_, "count", INT64_MIN), 0);
   EXPECT_EQ(Get("count"), "-9223372036854775808");
   EXPECT_EQ(Vmdb_SetInt(ctx_, "count", -42), 0);
   EXPECT_EQ(Get("count"), "-42");
   EXPECT_EQ(Vmdb_SetUint(ctx_, "count", 0), 0);
   EXPECT_EQ(Get("count"), "0");
   bool changed = true;
   // The count is "0" at this point, so the first call writes and the second finds "-1" already
   // there.
   EXPECT_EQ(Vmdb_SetIntIfModified(ctx_, "count", -1, &changed), 0);
   EXPECT_TRUE(changed);
   EXPECT_EQ(Vmdb_SetIntIfModified(ctx_, "count", -1, &changed), 0);
   EXPECT_FALSE(changed);
   EXPECT_EQ(Vmdb_SetIfModified(ctx_, "name", "x1", &changed), 0);
   EXPECT_FALSE(changed);
   // The flag was never set. The comparison uses its default, so writing false changes nothing.
   EXPECT_EQ(Vmdb_SetBoolIfModified(ctx_, "flag", false, &changed), 0);
   EXPECT_FALSE(changed);   // the default is "0"
}

TEST_F(VmdbCtxTest, PathsAndOneofBranches)
{
   char out[VMDB_PATH_SIZE];
   EXPECT_EQ(Vmdb_GetCurrentPath(ctx_, out), 0);
   EXPECT_STREQ(out, "/vm/#a/");
   EXPECT_EQ(Vmdb_SetCurrentPath(ctx_, "tqx/cfgState/"), 0);
   // Two levels up from tqx/cfgState/ lead back to the element; a missing final slash makes no
   // difference.
   EXPECT_EQ(Vmdb_SetCurrentPath(ctx_, "../.."), 0);
   EXPECT_EQ(Vmdb_GetCurrentPath(ctx_, out), 0);
   EXPECT_STREQ(out, "/vm/#a/");
   EXPECT_EQ(Vmdb_SetCurrentPath(ctx_, "nothing"), VMDB_E_NOTFOUND);
   // Four levels up from a node two deep would pass the root. Neither failed call moves the
   // current path, as the relative path below is still counted from /vm/#a/.
   EXPECT_EQ(Vmdb_SetCurrentPath(ctx_, "../../../.."), VMDB_E_BADPATH);
   EXPECT_EQ(Vmdb_GetRelPath(ctx_, "/vm/#b/name/", out), 0);
   EXPECT_STREQ(out, "../#b/name/");

   // The default branch is selected; data under another one is absent.
   EXPECT_EQ(Vmdb_SetBool(ctx_, "status/error/code", true), 0);
   EXPECT_EQ(Vmdb_Exists(ctx_, "status/error/code"), 1);
   EXPECT_EQ(Get("status/error/code"), "-1");
   EXPECT_EQ(Vmdb_Set(ctx_, "status", "error"), 0);
   EXPECT_EQ(Vmdb_Exists(ctx_, "status/error/code"), 0);
   EXPECT_EQ(Get("status/error/code"), "1");

   // Unset removes the subtree.
   EXPECT_EQ(Vmdb_Unset(ctx_, "status"), 0);
   // Selecting the branch again shows that the unset took the code below it as well; otherwise it
   // would still read "1".
   EXPECT_EQ(Vmdb_Set(ctx_, "status", "error"), 0);
   EXPECT_EQ(Get("status/error/code"), "-1");
   // Removes the element the context stands on. The current path stays, and reads through it fail
   // until the element is made again.
   EXPECT_EQ(Vmdb_Unset(ctx_, "/vm/#a/"), 0);
   EXPECT_EQ(Vmdb_Exists(ctx_, ""), 1);
   EXPECT_EQ(Get("count"), "<-19>");   // through the missing element
}

TEST_F(VmdbCtxTest, CrossReferences)
{
   char out[VMDB_PATH_SIZE];
   // Creates the request element #3 that the reference will point to.
   ASSERT_EQ(Vmdb_Set(ctx_, "tqx/cfgState/req/#3/val/mem", "512"), 0);
   EXPECT_EQ(Get("tqx/cfgState/new/val/mem"), "<-19>");   // unset xref
   // The target has to fit the declared type; the node that holds req/ is not one of its elements.
   EXPECT_EQ(Vmdb_Set(ctx_, "tqx/cfgState/new", "/vm/#a/tqx/cfgState/"), VMDB_E_TYPEMISMATCH);
   // A relative target is counted from the reference node itself: from new/, one step up and down
   // again gives cfgState/req/#3/.
   ASSERT_EQ(Vmdb_Set(ctx_, "tqx/cfgState/new", "../req/#3"), 0);
   EXPECT_EQ(Get("tqx/cfgState/new/val/mem"), "512");
   EXPECT_EQ(Vmdb_GetRealPath(ctx_, "tqx/cfgState/new/val", out), 0);
   EXPECT_STREQ(out, "/vm/#a/tqx/cfgState/req/#3/val/");
   // Input and output share one buffer here, so the path must be fully read before the result is
   // written over it.
   strcpy(out, "tqx/cfgState/new/val/mem");
   EXPECT_EQ(Vmdb_GetRealPath(ctx_, out, out), 0);   // one buffer twice
   EXPECT_STREQ(out, "/vm/#a/tqx/cfgState/req/#3/val/mem/");
   // The current path is kept in its resolved form. The write to "mem" that follows therefore
   // lands in req/#3, as the last read confirms.
   EXPECT_EQ(Vmdb_SetCurrentPath(ctx_, "tqx/cfgState/new/val"), 0);
   EXPECT_EQ(Vmdb_GetCurrentPath(ctx_, out), 0);
   EXPECT_STREQ(out, "/vm/#a/tqx/cfgState/req/#3/val/");
   EXPECT_EQ(Vmdb_SetInt(ctx_, "mem", 1024), 0);
   EXPECT_EQ(Vmdb_SetCurrentPath(ctx_, "/vm/#a/"), 0);
   EXPECT_EQ(Get("tqx/cfgState/req/#3/val/mem"), "1024");

   // An absolute one, stored relative to the node.
   ASSERT_EQ(Vmdb_Set(ctx_, "/host2/#h/name", "blue"), 0);
   ASSERT_EQ(Vmdb_Set(ctx_, "host", "/host2/#h"), 0);
   EXPECT_EQ(Get("host/name"), "blue");
   // The same rule holds for an absolute target: an element of the wrong array is refused.
   EXPECT_EQ(Vmdb_Set(ctx_, "host", "/vm/#a"), VMDB_E_TYPEMISMATCH);
}

TEST_F(VmdbCtxTest, ArrayElements)
{
   char out[VMDB_PATH_SIZE];
   ASSERT_EQ(Vmdb_NewArrayIndex(ctx_, "cmd/##", out), 0);
   // The result has the form of the input, relative in and relative out, with the new number
   // filled in.
   EXPECT_STREQ(out, "cmd/##1/");
   ASSERT_EQ(Vmdb_NewArrayIndex(ctx_, "dev/#", out), 0);
   // Both arrays draw from one counter: cmd took 1, so dev begins at 2.
   EXPECT_STREQ(out, "dev/#2/");
   ASSERT_EQ(Vmdb_Set(ctx_, "dev/#3/kind", "disk"), 0);   // taken: skipped
   ASSERT_EQ(Vmdb_NewArrayIndex(ctx_, "dev/#", out), 0);
   EXPECT_STREQ(out, "dev/#4/");
   // Numbers are hexadecimal. Eleven more elements run from #5 to #f, and the next one is #10,
   // which is 16.
   for (int i = 0; i < 11; i++) {
      ASSERT_EQ(Vmdb_NewArrayIndex(ctx_, "dev/#", out), 0);
   }
   EXPECT_STREQ(out, "dev/#f/");
   ASSERT_EQ(Vmdb_NewArrayIndex(ctx_, "dev/#", out), 0);
   EXPECT_STREQ(out, "dev/#10/");
   // The path has to end in an array placeholder; a plain node or the root will not do.
   EXPECT_EQ(Vmdb_NewArrayIndex(ctx_, "dev", out), VMDB_E_BADPATH);
   EXPECT_EQ(Vmdb_NewArrayIndex(ctx_, "/", out), VMDB_E_BADPATH);
   EXPECT_EQ(Vmdb_GetNextSibling(ctx_, "/", out), 1);

   uint32_t n = 0;
   EXPECT_EQ(Vmdb_GetNumChildren(ctx_, "dev/#", &n), 0);
   // The 15 are #2, #3 and #4, then #5 to #f, and #10. Asking for an index already creates the
   // element.
   EXPECT_EQ(n, 15u);
   EXPECT_EQ(Vmdb_GetNumChildren(ctx_, "dev", &n), VMDB_E_INVALIDARG);
   EXPECT_EQ(Vmdb_GetNumChildren(ctx_, "/", &n), VMDB_E_INVALIDARG);

   // Creation order: #2, #3, #4, ...
   strcpy(out, "dev/#");
   std::vector<std::string> seen;
   // Each result is fed back as the next starting point. The walk begins at the placeholder dev/#
   // and ends at the first nonzero return.
   while (Vmdb_GetNextSibling(ctx_, out, out) == 0) {
      seen.push_back(out);
   }
   ASSERT_EQ(seen.size(), 15u);
   EXPECT_EQ(seen[0], "dev/#2/");
   EXPECT_EQ(seen[1], "dev/#3/");
   EXPECT_EQ(seen[14], "dev/#10/");
   // From an element that is not there: the end.  A transaction sees the
   // same walk.
   EXPECT_EQ(Vmdb_GetNextSibling(ctx_, "dev/#zz", out), 1);
   ASSERT_EQ(Vmdb_BeginTransaction(ctx_), 0);
   strcpy(out, "dev/#");
   std::vector<std::string> inTxn;
   while (Vmdb_GetNextSibling(ctx_, out, out) == 0) {
      inTxn.push_back(out);
   }
   EXPECT_EQ(inTxn, seen);
   EXPECT_GE(Vmdb_EndTransaction(ctx_, false), 0);

   // Plain nodes: the next declared sibling; the first declared child.
   EXPECT_EQ(Vmdb_GetNextSibling(ctx_, "count", out), 0);
   EXPECT_STREQ(out, "flag/");
   EXPECT_EQ(Vmdb_GetNextSibling(ctx_, "tqx", out), 0);
   EXPECT_STREQ(out, "host/");
   // The last declared sibling answers 1, the same end mark as in an array walk. A node without
   // children answers 1 to the child call as well.
   EXPECT_EQ(Vmdb_GetNextSibling(ctx_, "host", out), 1);
   EXPECT_EQ(Vmdb_GetNextChild(ctx_, "tqx/cfgState", out), 0);
   EXPECT_STREQ(out, "tqx/cfgState/val/");
   EXPECT_EQ(Vmdb_GetNextChild(ctx_, "count", out), 1);

   // Local removal: command elements, others only when forced.
   EXPECT_EQ(Vmdb_LocalArrayUnset(ctx_, "cmd/##1", false), 0);
   EXPECT_EQ(Vmdb_Exists(ctx_, "cmd/##1"), 1);
   // An ordinary array element is refused without the force argument and stays as it was.
   EXPECT_EQ(Vmdb_LocalArrayUnset(ctx_, "dev/#2", false), VMDB_E_BADPATH);
   EXPECT_EQ(Vmdb_LocalArrayUnset(ctx_, "dev/#2", true), 0);
   EXPECT_EQ(Vmdb_Exists(ctx_, "dev/#2"), 1);
   ASSERT_EQ(Vmdb_NewArrayIndex(ctx_, "cmd/##", out), 0);
   // The counter stood at hexadecimal 10, so 11 comes next. The failed calls in between used up no
   // number, and removing elements gave none back.
   EXPECT_STREQ(out, "cmd/##11/");   // numbers are never reused
}

struct BinaryCase {
   std::string bytes;
   const char *text;   // Python's base64.b64encode
};

TEST_F(VmdbCtxTest, BinaryValues)
{
   // The lengths are given explicitly because these bytes include zeros, where a string built from
   // the bare literal would end. One, two and three bytes cover the padding forms "==", "=" and
   // none.
   const BinaryCase cases[] = {
      {std::string("\x00", 1), "AA=="},
      {std::string("\x00\xff", 2), "AP8="},
      {std::string("\x00\xff\x10", 3), "AP8Q"},
      {"hello, world\n", "aGVsbG8sIHdvcmxkCg=="},
   };
   for (const BinaryCase &c : cases) {
      ASSERT_EQ(Vmdb_SetBinary(ctx_, "key", c.bytes.data(), (uint32_t)c.bytes.size()), 0);
      EXPECT_EQ(Get("key"), c.text);
      char buf[32];
      // A known filler makes any unwanted write into the buffer visible.
      memset(buf, '!', sizeof buf);
      // One byte too few. The call must fail, report the full size in len and leave the buffer
      // alone, so that a caller can allocate and ask again.
      uint32_t len = (uint32_t)c.bytes.size() - 1;
      EXPECT_EQ(Vmdb_GetBinary(ctx_, "key", buf, &len), VMDB_E_BUFTOOSMALL);
      EXPECT_EQ(len, c.bytes.size());
      EXPECT_EQ(buf[0], '!');
      len = (uint32_t)c.bytes.size();
      EXPECT_EQ(Vmdb_GetBinary(ctx_, "key", buf, &len), 0);
      EXPECT_EQ(std::string(buf, len), c.bytes);
      EXPECT_EQ(buf[len], '!');   // nothing past the length given
   }
   ASSERT_EQ(Vmdb_SetBinary(ctx_, "key", "", 0), 0);
   uint32_t len = 5;
   // An empty value needs no buffer, so null is accepted, and len goes from 5 to 0.
   EXPECT_EQ(Vmdb_GetBinary(ctx_, "key", nullptr, &len), 0);
   EXPECT_EQ(len, 0u);
   ASSERT_EQ(Vmdb_Set(ctx_, "key", "A"), 0);   // base64 characters, but no bytes
   char buf[8];
   len = sizeof buf;
   EXPECT_EQ(Vmdb_GetBinary(ctx_, "key", buf, &len), VMDB_E_FAIL);
}

TEST_F(VmdbCtxTest, PubUpdatesFindTheirFlags)
{
   ASSERT_EQ(Vmdb_Set(ctx_, "tqx/cfgState/req/#1/val/mem", "1"), 0);   // flags 3
   ASSERT_EQ(Vmdb_Set(ctx_, "cmd/##1/op", "x"), 0);                     // flags 7
   logtest::Capture out("vmdb");
   // Drops messages queued earlier, so that the count of one message below belongs to this test.
   Log_DiscardPending();
   ASSERT_TRUE(Log_AddOutput(&out.base));
   using vmdb::Update;
   // Keeps hasValue apart from value, as an empty text and no text are different things in an
   // update.
   auto update = [](int action, const char *path, const char *value) {
      Update u;
      u.action = action;
      u.path = path;
      u.hasValue = value != nullptr;
      u.value = value == nullptr ? "" : value;
      return u;
   };
   // The first update is allowed and the second is not, so the result shows whether part of a list
   // can get through.
   std::vector<Update> list = {update(1, "/vm/#a/cmd/##1/op/", "y"),
                               update(2, "/vm/#a/tqx/cfgState/req/#1/val/mem/", nullptr)};
   std::vector<vmdb::Change> changes;
   // The third argument turns the flag check on. A refusal applies nothing and leaves changes
   // empty; checking while writing would have left "y" in the first node.
   EXPECT_EQ(vmdb::VmdbDbCommitUpdates(db_, list, true, &changes), VMDB_E_ACCESS);
   EXPECT_TRUE(changes.empty());
   EXPECT_EQ(Get("cmd/##1/op"), "x");   // refused whole
   EXPECT_EQ(Get("tqx/cfgState/req/#1/val/mem"), "1");
   ASSERT_EQ(out.Texts().size(), 1u);
   EXPECT_NE(out.Texts()[0].find("Attempt to violate field protection bit: "
                                 "/vm/#a/tqx/cfgState/req/#1/val/mem/\n"),
             std::string::npos);

   // Action 3 is refused even on the node that accepts action 1 just below.
   list = {update(3, "/vm/#a/cmd/##1/op/", "y")};
   EXPECT_EQ(vmdb::VmdbDbCommitUpdates(db_, list, true, &changes), VMDB_E_ACCESS);
   list = {update(1, "/vm/#a/cmd/##1/op/", "y"),
           update(1, "/vm/#a/tqx/cfgState/req/#1/val/mem/", "2")};
   // With action 1 on both nodes the list passes, and changes follows the order of the updates.
   EXPECT_EQ(vmdb::VmdbDbCommitUpdates(db_, list, true, &changes), 0);
   ASSERT_EQ(changes.size(), 2u);
   EXPECT_EQ(changes[0].kind, 1);
   EXPECT_EQ(changes[0].path, "/vm/#a/cmd/##1/op/");
   EXPECT_EQ(changes[0].value, "y");
   EXPECT_EQ(Get("tqx/cfgState/req/#1/val/mem"), "2");
   // The same list from this process passes without flags.
   list = {update(2, "/vm/#a/tqx/cfgState/req/#1/val/mem/", nullptr)};
   // The unset refused above goes through with the check off. A null list says the caller does not
   // want the changes.
   EXPECT_EQ(vmdb::VmdbDbCommitUpdates(db_, list, false, nullptr), 0);
}

TEST_F(VmdbCtxTest, ContextsAndParameters)
{
   int tag = 0;
   // The parameter is stored as a plain pointer, so the address of an int is enough to recognize
   // it later.
   EXPECT_EQ(Vmdb_SetCtxParam(ctx_, VMDB_CTXPARAM_CALLBACK, &tag), 0);
   EXPECT_EQ(Vmdb_SetCtxParam(ctx_, VMDB_CTXPARAM_WORD, &tag), 0);
   EXPECT_EQ(Vmdb_SetCtxParam(ctx_, 9, &tag), VMDB_E_INVALIDARG);
   // Which clone flags carry what: 1 and 4 each bring the current path, 8 brings the callback, and
   // 2 alone brings neither. Without the path the clone starts at the root; without the callback
   // it has a null one.
   struct CloneCase {
      uint32_t flags;
      const char *path;
      bool callback;
   } cases[] = {{0, "/", false}, {1, "/vm/#a/", false}, {4, "/vm/#a/", false},
                {8, "/", true},  {2, "/", false},      {15, "/vm/#a/", true}};
   for (const CloneCase &c : cases) {
      VmdbCtx *clone;
      ASSERT_EQ(Vmdb_CloneCtx(ctx_, c.flags, &clone), 0);
      char out[VMDB_PATH_SIZE];
      Vmdb_GetCurrentPath(clone, out);
      EXPECT_STREQ(out, c.path) << c.flags;
      void *v = nullptr;
      EXPECT_EQ(Vmdb_GetCtxParam(clone, VMDB_CTXPARAM_CALLBACK, &v), 0);
      EXPECT_EQ(v, c.callback ? &tag : nullptr);
      // Whatever the flags, the clone works on the same database.
      EXPECT_EQ(Vmdb_GetCtxDb(clone), db_);
      Vmdb_FreeCtx(clone);
   }
   VmdbCtx *at;
   // A context may start at an element that does not exist yet.
   ASSERT_EQ(Vmdb_AllocCtxAt(db_, "/vm/#z/", &at), 0);
   char out[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(at, out);
   EXPECT_STREQ(out, "/vm/#z/");
   EXPECT_EQ(Vmdb_LockDb(at), 0);
   // The lock does not nest: a second request from the same context is an error, not a deeper
   // hold. One unlock is therefore enough, and a second reports that nothing is held.
   EXPECT_EQ(Vmdb_LockDb(at), VMDB_E_LOCKHELD);
   EXPECT_FALSE(Vmdb_IsDbUnlocked(at));
   EXPECT_EQ(Vmdb_UnlockDb(at), 0);
   EXPECT_EQ(Vmdb_UnlockDb(at), VMDB_E_LOCKNOTHELD);
   EXPECT_EQ(Vmdb_LockDb(at), 0);
   Vmdb_FreeCtx(at);   // drops the lock with it
   // Freeing null is allowed and does nothing.
   Vmdb_FreeCtx(nullptr);
   // The other context can still write after the one that held the lock is gone.
   EXPECT_EQ(Vmdb_Set(ctx_, "name", "still usable"), 0);
}

}  // namespace
