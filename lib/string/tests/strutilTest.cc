/*
 * String utilities: tokens, lists, strict number parsing, capacities and
 * sizes, text helpers, printf into a DynBuf, file-name expansion and IP
 * address literals.
 */
#include "string/strutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

TEST(StrUtil, Tokens)
{
   // The index is the scan position shared by successive calls on the same text, so the calls
   // depend on their order.
   unsigned int i = 0;
   char *t = StrUtil_GetNextToken(&i, ",,a,,b", ",");
   EXPECT_STREQ(t, "a");
   // The two leading commas are skipped without giving empty tokens, "a" sits at offset 2, and the
   // index stops just after it.
   EXPECT_EQ(i, 3u);
   free(t);
   t = StrUtil_GetNextToken(&i, ",,a,,b", ",");
   EXPECT_STREQ(t, "b");
   EXPECT_EQ(i, 6u);
   free(t);
   // When nothing but the end is left the result is null and the index does not move.
   EXPECT_EQ(StrUtil_GetNextToken(&i, ",,a,,b", ","), nullptr);
   EXPECT_EQ(i, 6u);

   i = 0;
   int32_t v;
   uint32_t u;
   int64_t w;
   EXPECT_TRUE(StrUtil_GetNextIntToken(&v, &i, " 12 -3 x 0x10 99999999999", " "));
   EXPECT_EQ(v, 12);
   EXPECT_TRUE(StrUtil_GetNextIntToken(&v, &i, " 12 -3 x 0x10 99999999999", " "));
   EXPECT_EQ(v, -3);
   // The bad token "x" is consumed although the call fails, which is why the next call reads 0x10.
   EXPECT_FALSE(StrUtil_GetNextIntToken(&v, &i, " 12 -3 x 0x10 99999999999", " "));
   EXPECT_TRUE(StrUtil_GetNextUintToken(&u, &i, " 12 -3 x 0x10 99999999999", " "));
   EXPECT_EQ(u, 16u);
   EXPECT_TRUE(StrUtil_GetNextInt64Token(&w, &i, " 12 -3 x 0x10 99999999999", " "));
   EXPECT_EQ(w, 99999999999LL);
   EXPECT_FALSE(StrUtil_GetNextInt64Token(&w, &i, " 12 -3 x 0x10 99999999999", " "));
}

TEST(StrUtil, Lists)
{
   // The list functions cut their text in place, so they need a writable array and not a string
   // literal.
   char buf[] = "a,bc,d";
   char *list = buf;
   EXPECT_STREQ(StrUtil_GetNextItem(&list, ','), "a");
   EXPECT_STREQ(list, "bc,d");
   EXPECT_STREQ(StrUtil_GetNextItem(&list, ','), "bc");
   EXPECT_STREQ(StrUtil_GetNextItem(&list, ','), "d");
   // A null list marks the end after the last item, and calling again on it gives null.
   EXPECT_EQ(list, nullptr);
   EXPECT_EQ(StrUtil_GetNextItem(&list, ','), nullptr);

   char buf2[] = "x/y/z";
   list = buf2;
   // Items are taken from the back here: the last slash is cut, leaving "x/y". Without a separator
   // the whole text is the item and the list becomes null.
   EXPECT_STREQ(StrUtil_GetLastItem(&list, '/'), "z");
   EXPECT_STREQ(list, "x/y");
   char buf3[] = "solo";
   list = buf3;
   EXPECT_STREQ(StrUtil_GetLastItem(&list, '/'), "solo");
   EXPECT_EQ(list, nullptr);
   EXPECT_EQ(StrUtil_GetLastItem(&list, '/'), nullptr);

   // Matching is by whole item, so "b" does not match the start of "bc".
   EXPECT_FALSE(StrUtil_HasListItem("a,bc,d", ',', "b"));
   EXPECT_TRUE(StrUtil_HasListItem("a,bc,d", ',', "bc"));
   EXPECT_TRUE(StrUtil_HasListItem("a,bc,d", ',', "d"));
   EXPECT_FALSE(StrUtil_HasListItem("a,bc,d", ',', "BC"));
   EXPECT_TRUE(StrUtil_HasListItemCase("a,bc,d", ',', "BC"));
   EXPECT_FALSE(StrUtil_HasListItem(nullptr, ',', "a"));
   // The gap between two adjacent separators counts as an empty item.
   EXPECT_TRUE(StrUtil_HasListItem("a,,b", ',', ""));

   char *s = StrUtil_AppendListItem(nullptr, ',', "a");
   EXPECT_STREQ(s, "a");
   // Appending returns a new string and leaves the old one to the caller, so s and s2 are both
   // freed.
   char *s2 = StrUtil_AppendListItem(s, ';', "b");
   EXPECT_STREQ(s2, "a;b");
   free(s);
   free(s2);

   // Removing an item takes one neighbouring separator with it: the following one for a first
   // item, the preceding one for a last item. "ab,b" checks that the tail of "ab" is not mistaken
   // for the item.
   struct {
      const char *list, *item, *expect;
      bool caseless;
   } removes[] = {
      {"a,b,c", "b", "a,c", false}, {"a,b", "b", "a", false}, {"b", "b", "", false},
      {"b,a", "b", "a", false},     {"a,b", "x", "a,b", false}, {"ab,b", "b", "ab", false},
      {"a,B,c", "b", "a,B,c", false}, {"a,B,c", "b", "a,c", true},
   };
   for (const auto &r : removes) {
      // The copy gives the call writable text. The std::string keeps its old size after the edit,
      // so the comparison goes through c_str().
      std::string l = r.list;
      if (r.caseless) {
         StrUtil_RemoveListItemCase(l.data(), ',', r.item);
      } else {
         StrUtil_RemoveListItem(l.data(), ',', r.item);
      }
      EXPECT_STREQ(l.c_str(), r.expect) << r.list << " - " << r.item;
   }
}

TEST(StrUtil, WholeStringNumbers)
{
   // The base follows the prefix, so "010" is 8. Values up to 4294967295 are accepted by their
   // 32-bit pattern, which turns that maximum into -1.
   struct {
      const char *text;
      bool ok;
      int32_t value;
   } ints[] = {
      {" 12", true, 12}, {"0x1F", true, 31}, {"010", true, 8}, {"4294967295", true, -1},
      {"-2147483648", true, INT32_MIN}, {"12 ", false, 12}, {"", false, 0}, {"0x", false, 0},
      {"4294967296", false, 0}, {"-2147483649", false, 0x7fffffff}, {"+7", true, 7}, {"-", false, 0},
   };
   for (const auto &c : ints) {
      int32_t v = 99;
      EXPECT_EQ(StrUtil_StrToInt(&v, c.text), c.ok) << c.text;
      // Some failing calls still store a value: "12 " leaves 12, and "-2147483649" leaves its low
      // 32 bits, 0x7fffffff. A failing row with 0 skips the check.
      if (c.ok || c.value != 0) {
         EXPECT_EQ(v, c.value) << c.text;
      }
   }

   uint32_t u;
   // Negative input wraps, so the accepted range runs from -2147483648 to 4294967295.
   EXPECT_TRUE(StrUtil_StrToUint(&u, "-1"));
   EXPECT_EQ(u, 4294967295u);
   EXPECT_TRUE(StrUtil_StrToUint(&u, "-2147483648"));
   EXPECT_EQ(u, 2147483648u);
   EXPECT_FALSE(StrUtil_StrToUint(&u, "-2147483649"));
   EXPECT_TRUE(StrUtil_StrToUint(&u, "4294967295"));
   EXPECT_FALSE(StrUtil_StrToUint(&u, "4294967296"));
   // All 64 bits are set here, so a range check on a signed 64-bit value would mistake it for -1.
   EXPECT_FALSE(StrUtil_StrToUint(&u, "18446744073709551615"));
   EXPECT_FALSE(StrUtil_StrToUint(&u, "7x"));

   int64_t i64;
   EXPECT_TRUE(StrUtil_StrToInt64(&i64, "-9223372036854775808"));
   EXPECT_EQ(i64, INT64_MIN);
   EXPECT_FALSE(StrUtil_StrToInt64(&i64, "9223372036854775808"));
   EXPECT_FALSE(StrUtil_StrToInt64(&i64, "1 "));
   uint64_t u64;
   EXPECT_TRUE(StrUtil_StrToUint64(&u64, "18446744073709551615"));
   EXPECT_EQ(u64, UINT64_MAX);
   EXPECT_TRUE(StrUtil_StrToUint64(&u64, "-1"));
   EXPECT_EQ(u64, UINT64_MAX);
   EXPECT_FALSE(StrUtil_StrToUint64(&u64, "18446744073709551616"));
   size_t sz;
   EXPECT_TRUE(StrUtil_StrToSize(&sz, "0x100"));
   EXPECT_EQ(sz, 256u);
   EXPECT_FALSE(StrUtil_StrToSize(&sz, "abc"));
   double d;
   EXPECT_TRUE(StrUtil_StrToDouble(&d, " 2.5e3"));
   EXPECT_EQ(d, 2500.0);
   EXPECT_FALSE(StrUtil_StrToDouble(&d, "1e999"));
   // Underflow is refused just like overflow, not rounded to zero.
   EXPECT_FALSE(StrUtil_StrToDouble(&d, "1e-999"));
   EXPECT_FALSE(StrUtil_StrToDouble(&d, "2.5 "));
   EXPECT_FALSE(StrUtil_StrToDouble(&d, ""));

   // This parser reads a leading run of digits and moves the pointer past it. If there is no
   // digit, both the pointer and the number keep their values.
   const char *p = "42abc";
   unsigned int n = 0;
   EXPECT_TRUE(StrUtil_DecimalStrToUint(&n, &p));
   EXPECT_EQ(n, 42u);
   EXPECT_STREQ(p, "abc");
   EXPECT_FALSE(StrUtil_DecimalStrToUint(&n, &p));
   EXPECT_STREQ(p, "abc");
   EXPECT_EQ(n, 42u);
   p = "4294967296";
   EXPECT_FALSE(StrUtil_DecimalStrToUint(&n, &p));
}

TEST(StrUtil, Capacities)
{
   // The unit applies only to a bare number: "7" with 512 gives 3584, while "3B" stays 3.
   // Fractions of a byte are dropped, so "1.9B" gives 1. "20000000T" is about 2.2e19 bytes, more
   // than 64 bits hold.
   struct {
      const char *text;
      unsigned int unit;
      bool ok;
      uint64_t bytes;
   } cases[] = {
      {"1.5K", 1, true, 1536}, {"1.5 kb", 1, true, 1536}, {"1.5KB", 1, true, 1536},
      {"1.5KiB", 1, false, 0}, {"10 BB", 1, false, 0}, {"3 X", 1, false, 0},
      {"7", 512, true, 3584}, {"2S", 1, true, 1024}, {"2s", 1, true, 1024}, {"3B", 512, true, 3},
      {"1M", 1, true, 1u << 20}, {"1g", 1, true, 1u << 30}, {"2T", 1, true, 2ULL << 40},
      {"1\tG", 1, true, 1u << 30}, {"", 512, true, 0}, {"1.9B", 1, true, 1},
      {"-1K", 1, false, 0}, {"nanK", 1, false, 0}, {"infB", 1, false, 0},
      {"20000000T", 1, false, 0}, {"1e999", 1, false, 0}, {"1K ", 1, false, 0},
   };
   for (const auto &c : cases) {
      uint64_t b = 12345;
      EXPECT_EQ(StrUtil_CapacityToBytes(&b, c.text, c.unit), c.ok) << c.text;
      if (c.ok) {
         EXPECT_EQ(b, c.bytes) << c.text;
      }
   }
   uint64_t s;
   // Sectors are rounded to the nearest: 256 bytes is half a sector and goes up to 1, 255 goes
   // down to 0.
   EXPECT_TRUE(StrUtil_CapacityToSectors(&s, "256B", 512));
   EXPECT_EQ(s, 1u);
   EXPECT_TRUE(StrUtil_CapacityToSectors(&s, "255B", 512));
   EXPECT_EQ(s, 0u);
   EXPECT_TRUE(StrUtil_CapacityToSectors(&s, "1K", 512));
   EXPECT_EQ(s, 2u);
}

TEST(StrUtil, FormatSizeInBytes)
{
   // The unit is chosen before rounding, so 1048575 shows as "1024 KB" and not "1 MB". TB is the
   // largest unit reached, so the 64-bit maximum becomes 2^64 / 2^40 = 16777216 TB.
   struct {
      uint64_t size;
      const char *text;
   } cases[] = {
      {0, "0 bytes"}, {1, "1 byte"}, {2, "2 bytes"}, {1000, "1000 bytes"}, {1023, "1023 bytes"},
      {1024, "1 KB"}, {1536, "1.5 KB"}, {1048575, "1024 KB"}, {1048576, "1 MB"},
      {(3ULL << 30) / 2, "1.5 GB"}, {1ULL << 40, "1 TB"}, {(1ULL << 40) * 5 / 4, "1.2 TB"},
      {UINT64_MAX, "16777216 TB"},
   };
   for (const auto &c : cases) {
      char *s = StrUtil_FormatSizeInBytes(c.size);
      EXPECT_STREQ(s, c.text) << c.size;
      free(s);
   }
}

TEST(StrUtil, TextHelpers)
{
   EXPECT_TRUE(StrUtil_StartsWith("abc", "ab"));
   EXPECT_TRUE(StrUtil_StartsWith("abc", ""));
   EXPECT_FALSE(StrUtil_StartsWith("abc", "Ab"));
   EXPECT_TRUE(StrUtil_CaselessStartsWith("abc", "AB"));
   EXPECT_FALSE(StrUtil_CaselessStartsWith("a", "ab"));
   EXPECT_TRUE(StrUtil_EndsWith("file.tqx", ".tqx"));
   // A suffix longer than the text must be rejected before comparing, or the comparison would
   // start ahead of the text.
   EXPECT_FALSE(StrUtil_EndsWith("x", ".tqx"));
   EXPECT_FALSE(StrUtil_EndsWith("file.TQX", ".tqx"));
   EXPECT_TRUE(StrUtil_CaselessEndsWith("file.TQX", ".tqx"));

   const char *text = "Hello World";
   // The result points into the searched text itself, not into a copy.
   EXPECT_EQ(StrUtil_CaselessStrstr(text, "WORLD"), text + 6);
   EXPECT_EQ(StrUtil_CaselessStrstr(text, "xyz"), nullptr);
   EXPECT_EQ(StrUtil_CaselessStrstr(text, ""), text);
   // A null pattern behaves like an empty one and matches at the start, while a null text gives
   // null.
   EXPECT_EQ(StrUtil_CaselessStrstr(text, nullptr), text);
   EXPECT_EQ(StrUtil_CaselessStrstr(nullptr, "a"), nullptr);
   EXPECT_EQ(StrUtil_CaselessStrstr("", "a"), nullptr);

   EXPECT_TRUE(StrUtil_IsASCII("plain text~"));
   EXPECT_FALSE(StrUtil_IsASCII("caf\xc3\xa9"));

   EXPECT_EQ(StrUtil_LongestLineLength("", 0), 0u);
   // The newline counts towards its line: "cdef" plus its newline gives 5. The last line in the
   // next case has none and counts 11.
   EXPECT_EQ(StrUtil_LongestLineLength("ab\ncdef\ng", 9), 5u);
   EXPECT_EQ(StrUtil_LongestLineLength("ab\ncd\nlonger tail", 17), 11u);

   char *t = StrUtil_TrimWhitespace(" \t x y \n");
   EXPECT_STREQ(t, "x y");
   free(t);
   // Text made up of blanks still yields an allocated empty string that has to be freed.
   t = StrUtil_TrimWhitespace("   ");
   EXPECT_STREQ(t, "");
   free(t);

   // Matches are taken from left to right without overlap, so "aaa" becomes "ba".
   t = StrUtil_ReplaceAll("aaa-aa", "aa", "b");
   EXPECT_STREQ(t, "ba-b");
   free(t);
   t = StrUtil_ReplaceAll("x.y.z", ".", "::");
   EXPECT_STREQ(t, "x::y::z");
   free(t);
   t = StrUtil_ReplaceAll("none", "q", "zz");
   EXPECT_STREQ(t, "none");
   free(t);

   // Starting from null acts like an empty string, and both calls update the caller's pointer,
   // leaving one string to free.
   char *s = nullptr;
   StrUtil_SafeStrcat(&s, "ab");
   StrUtil_SafeStrcatF(&s, "-%d-%s", 7, "x");
   EXPECT_STREQ(s, "ab-7-x");
   free(s);
}

TEST(StrUtil, DynBufPrintf)
{
   DynBuf b;
   DynBuf_Init(&b);
   EXPECT_TRUE(StrUtil_DynBufPrintf(&b, "%s=%d;", "a", 1));
   EXPECT_EQ(b.capacity, 128u);
   // A thousand characters exceed the capacity of 128, so this call has to grow the buffer and
   // keep the text already in it.
   std::string big(1000, 'q');
   EXPECT_TRUE(StrUtil_DynBufPrintf(&b, "%s", big.c_str()));
   EXPECT_EQ(std::string(b.data, b.length), "a=1;" + big);
   /* A text that cannot be formatted fails instead of growing forever. */
   uint64_t before = b.length;
   EXPECT_FALSE(StrUtil_DynBufPrintf(&b, "%lc", 0xD800));
   EXPECT_EQ(b.length, before);
   StrUtil_SafeDynBufPrintf(&b, "!");
   EXPECT_EQ(b.data[b.length - 1], '!');
   DynBuf_Destroy(&b);

   // The block builds its own buffer because it runs in the child process, where the Safe variant
   // panics instead of returning false.
   EXPECT_EXIT(
      {
         DynBuf d;
         DynBuf_Init(&d);
         StrUtil_SafeDynBufPrintf(&d, "%lc", 0xD800);
      },
      ::testing::ExitedWithCode(255), "VERIFY lib/string/strutil:[0-9]+");
}

// Fixes HOME to "/h" for each test so that tilde results are predictable, and puts the previous
// environment back afterwards.
class ExpandString : public ::testing::Test {
protected:
   void SetUp() override
   {
      const char *home = getenv("HOME");
      // The value is copied because the pointer from getenv may become invalid once setenv changes
      // the variable.
      savedHome_ = home != nullptr ? home : "";
      // Keeps an unset HOME apart from an empty one, so TearDown can remove the variable instead
      // of setting it to "".
      hadHome_ = home != nullptr;
      setenv("HOME", "/h", 1);
      unsetenv("NORVANE_UNDEFINED_TEST_VAR");
   }
   void TearDown() override
   {
      if (hadHome_) {
         setenv("HOME", savedHome_.c_str(), 1);
      } else {
         unsetenv("HOME");
      }
   }

   static std::string Expand(const char *name)
   {
      char *s = Util_ExpandString(name);
      // A failed expansion becomes a visible marker, since a std::string cannot be built from
      // null. Freeing a null pointer afterwards is harmless.
      std::string r = s != nullptr ? s : "<null>";
      free(s);
      return r;
   }

private:
   std::string savedHome_;
   bool hadHome_ = false;
};

TEST_F(ExpandString, HomeVariablesAndBuiltIns)
{
   EXPECT_EQ(Expand("plain/name"), "plain/name");
   // The variable name ends at the dot, so ".log" stays as literal text.
   EXPECT_EQ(Expand("~/x/$PID.log"), "/h/x/" + std::to_string(getpid()) + ".log");
   EXPECT_EQ(Expand("~"), "/h");
   // An undefined variable expands to nothing, whereas a dollar sign with no name after it is kept
   // as it stands.
   EXPECT_EQ(Expand("$NORVANE_UNDEFINED_TEST_VAR/x"), "/x");
   EXPECT_EQ(Expand("a$"), "a$");
   EXPECT_EQ(Expand("a$/b"), "a$/b");
   // The tilde has meaning only at the start of the name, and an unknown user name leaves the text
   // as it was.
   EXPECT_EQ(Expand("x~/y"), "x~/y");
   EXPECT_EQ(Expand("~nosuchuser_norvane/f"), "~nosuchuser_norvane/f");
   setenv("NORVANE_TEST_DIR", "/d", 1);
   EXPECT_EQ(Expand("$NORVANE_TEST_DIR/$HOME"), "/d//h");
   /* An environment variable wins over the built-in values. */
   setenv("PID", "override", 1);
   // Lookup in the environment is case-sensitive, so "$pid" still gives the process id while
   // "$PID" takes the overriding value.
   EXPECT_EQ(Expand("$pid"), std::to_string(getpid()));
   EXPECT_EQ(Expand("$PID"), "override");
   unsetenv("PID");
   unsetenv("NORVANE_TEST_DIR");
   EXPECT_NE(Expand("$user"), "");

   std::string many;
   // Each round adds two pieces, a variable and a slash. These 100 pieces expand, but one more
   // variable makes the whole expansion return null instead of a shortened name.
   for (int i = 0; i < 50; i++) {
      many += "$A/";
   }
   EXPECT_EQ(Expand(many.c_str()), std::string(50, '/'));
   many += "$A";
   EXPECT_EQ(Expand(many.c_str()), "<null>");
}

TEST_F(ExpandString, HomeOverride)
{
   // The override replaces both HOME and the lookup of a named user. TearDown restores only HOME,
   // so tests that rely on HOME for the tilde need to run before this one.
   Util_SetHomeDirectoryOverride("/over");
   EXPECT_EQ(Expand("~/a"), "/over/a");
   EXPECT_EQ(Expand("~someone/a"), "/over/a");
}

TEST(StrUtil, IPAddresses)
{
   EXPECT_TRUE(Util_IsIPv4Address("192.168.0.1"));
   // All four parts are required, although some older address parsers accept shorter forms.
   EXPECT_FALSE(Util_IsIPv4Address("1.2.3"));
   EXPECT_FALSE(Util_IsIPv4Address("::1"));
   // A zone suffix after the percent sign is allowed.
   EXPECT_TRUE(Util_IsIPv6Address("fe80::1%eth0"));
   EXPECT_TRUE(Util_IsIPv6Address("::1"));
   EXPECT_FALSE(Util_IsIPv6Address("1.2.3.4"));
   // This text has 46 characters, one more than the longest valid form. Cutting it to 45 would
   // drop the final 1 and leave a valid address, so the excess must cause a refusal.
   EXPECT_FALSE(Util_IsIPv6Address("0000:0000:0000:0000:0000:0000:255.255.255.2551"));
   EXPECT_TRUE(Util_IsIPAddress("10.0.0.1"));
   EXPECT_TRUE(Util_IsIPAddress("::ffff:10.0.0.1"));
   EXPECT_FALSE(Util_IsIPAddress("1.2.3"));
}

} // namespace

TEST(StrUtil, UnescapeProcUndoesTheKernelsEscapes)
{
   // An octal escape needs three digits and a value that fits in a byte: \040 is 32, a space,
   // while \777 is 511 and stays as written. Incomplete or unknown escapes are kept too, including
   // a lone backslash at the end.
   struct {
      const char *in;
      const char *out;
   } cases[] = {
      {"plain", "plain"},
      {"a\\nb", "a\nb"},
      {"back\\\\slash", "back\\slash"},
      {"sp\\040ace", "sp ace"},
      {"\\101\\102", "AB"},
      {"keep\\000nul", "keep\\000nul"},   // a NUL would cut the name short
      {"big\\777", "big\\777"},
      {"odd\\x", "odd\\x"},
      {"short\\04", "short\\04"},
      {"end\\", "end\\"},
   };
   for (const auto &c : cases) {
      std::string text = c.in;
      // Unescaping works in place, so each row gets a writable copy. The iterators leave out the
      // terminator, which is why a NUL is added by hand.
      std::vector<char> buf(text.begin(), text.end());
      buf.push_back('\0');
      StrUtil_UnescapeProc(buf.data());
      EXPECT_STREQ(buf.data(), c.out) << c.in;
   }
}
