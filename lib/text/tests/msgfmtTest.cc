/*
 * Message format arguments: collecting, copying, flattening and formatting
 * over typed argument arrays.
 */
#include "text/msgfmt.h"

#include "core/err.h"
#include "string/str.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Follows message arguments from collection to output: a variadic call becomes an array of typed
// MsgFmtArg, which is then copied, flattened to offsets, restored or formatted. Variadic helpers
// wrap the va_list entry points, while small builders make arguments by hand so that formatting
// can be checked without collecting first. Arrays collected on the heap are given back with
// MsgFmt_ReleaseArgs; those collected into a caller's buffer keep their strings in that buffer and
// are not. The last tests drive the parser alone, first on one conversion and then over whole
// formats through callbacks.
bool Get(MsgFmtArg **array, int *count, char **error, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   bool ok = MsgFmt_GetArgs(format, args, array, count, error);
   va_end(args);
   return ok;
}

// The size is read and written: it holds the capacity of buf on entry and the bytes used after
// success.
bool GetInBuffer(void *buf, size_t *size, MsgFmtArg **array, int *count, char **error,
                 const char *format, ...)
{
   va_list args;
   va_start(args, format);
   bool ok = MsgFmt_GetArgsInBuffer(format, args, array, count, error, buf, size);
   va_end(args);
   return ok;
}

/* The error text of a failing collection. */
std::string Failure(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   // Starting from a bogus non-null pointer makes the null check below prove that a failed call
   // clears the array.
   MsgFmtArg *array = reinterpret_cast<MsgFmtArg *>(1);
   int count = 99;
   char *error = nullptr;
   bool ok = MsgFmt_GetArgs(format, args, &array, &count, &error);
   va_end(args);
   EXPECT_FALSE(ok) << format;
   EXPECT_EQ(array, nullptr);
   std::string s = error != nullptr ? error : "<none>";
   // In heap mode the error text belongs to the caller.
   free(error);
   return s;
}

// A null result becomes "<fail>", so a refused call can be compared like any other output. On
// success the string is built from the reported length, which checks that length too.
std::string Format(const char *format, const std::vector<MsgFmtArg> &args)
{
   size_t len = 0;
   char *s = MsgFmt_Asprintf(&len, format, args.data(), (int)args.size());
   if (s == nullptr) {
      return "<fail>";
   }
   std::string r(s, len);
   free(s);
   return r;
}

MsgFmtArg Int32(int32_t v)
{
   MsgFmtArg a = {};
   a.type = MSGFMT_ARG_INT32;
   a.v.signed32 = v;
   return a;
}

MsgFmtArg Int64(int64_t v)
{
   MsgFmtArg a = {};
   a.type = MSGFMT_ARG_INT64;
   a.v.signed64 = v;
   return a;
}

MsgFmtArg Float(double v)
{
   MsgFmtArg a = {};
   a.type = MSGFMT_ARG_FLOAT64;
   a.v.float64 = v;
   return a;
}

// The pointer is borrowed, so the string must outlive the argument, and an array built this way is
// not for MsgFmt_ReleaseArgs. Zeroing leaves p.localString null; if set, it would be printed in
// place of the string.
MsgFmtArg Str8(const char *s)
{
   MsgFmtArg a = {};
   a.type = MSGFMT_ARG_STRING8;
   a.v.string8 = const_cast<char *>(s);
   return a;
}

// The type is a parameter because 32-bit and 64-bit pointers are both stored through the same
// 64-bit field.
MsgFmtArg Ptr(int type, uint64_t v)
{
   MsgFmtArg a = {};
   a.type = type;
   a.v.unsigned64 = v;
   return a;
}

// One code point per unit, ended by a zero unit. 0xE9 lies outside ASCII and becomes the two bytes
// C3 A9 in UTF-8 output.
const uint32_t kWide[] = {'w', 0xE9, 0};

MsgFmtArg Str32(const uint32_t *s)
{
   MsgFmtArg a = {};
   a.type = MSGFMT_ARG_STRING32;
   a.v.string32 = const_cast<uint32_t *>(s);
   return a;
}

TEST(MsgFmt, CollectsTypedArgumentsByPosition)
{
   MsgFmtArg *a;
   int n;
   // A non-null start shows that success resets the error pointer.
   char *err = reinterpret_cast<char *>(1);
   // Array order follows the position numbers, not the text: 7 lands in a[0] although "%1$d" is
   // written last.
   ASSERT_TRUE(Get(&a, &n, &err, "%2$s %1$d", 7, "x"));
   EXPECT_EQ(err, nullptr);
   ASSERT_EQ(n, 2);
   EXPECT_EQ(a[0].type, MSGFMT_ARG_INT32);
   EXPECT_EQ(a[0].v.signed32, 7);
   EXPECT_EQ(a[1].type, MSGFMT_ARG_STRING8);
   EXPECT_STREQ(a[1].v.string8, "x");
   EXPECT_EQ(a[1].p.localString, nullptr);
   MsgFmt_ReleaseArgs(a, n);

   int64_t big = -(1LL << 40);
   const char *nul = nullptr;
   ASSERT_TRUE(Get(&a, &n, &err, "%hhd %lld %p %f %zu %.3s %ls %s %c %I64x %Id", 1, big,
                   (void *)0x1234, 2.5, (size_t)9, "abcdef", kWide, nul, 'q', 5LL, (size_t)6));
   ASSERT_EQ(n, 11);
   // The stored type follows what a variadic call passes: %hhd and %c arrive as int and share the
   // 32-bit type, while %lld, %zu, %I64x and %Id share the 64-bit one.
   int types[] = {1, 2, 4, 5, 2, 6, 8, 6, 1, 2, 2};
   for (int i = 0; i < n; i++) {
      EXPECT_EQ(a[i].type, types[i]) << i;
   }
   EXPECT_EQ(a[1].v.signed64, big);
   EXPECT_EQ(a[2].v.unsigned64, 0x1234u);
   EXPECT_EQ(a[3].v.float64, 2.5);
   // The precision already applies while collecting, so just three bytes of "abcdef" are stored.
   EXPECT_STREQ(a[5].v.string8, "abc");
   EXPECT_EQ(memcmp(a[6].v.string32, kWide, sizeof kWide), 0);
   EXPECT_NE(a[6].v.string32, kWide);
   // A null string stays null in the array and turns into "(null)" only when formatted.
   EXPECT_EQ(a[7].v.string8, nullptr);
   MsgFmt_ReleaseArgs(a, n);

   /* The array may be left out; so may the count. */
   ASSERT_TRUE(Get(nullptr, nullptr, &err, "%s", "dropped"));
   ASSERT_TRUE(Get(&a, &n, &err, "no conversions %%"));
   // Without conversions there is no array, hence nothing to release; "%%" takes no argument.
   EXPECT_EQ(a, nullptr);
   EXPECT_EQ(n, 0);
}

TEST(MsgFmt, ErrorTextsOfRefusedFormats)
{
   EXPECT_EQ(Failure("%1$s %3$s", "a", "b", "c"), "MsgFmt_GetArgs: gap in arguments at position 2");
   // One argument cannot be read both as an int and as a string, so the second use of position 1
   // is refused.
   EXPECT_EQ(Failure("%1$d %1$s", 1),
             "MsgFmtGetArg1: incompatible specifiers for argument 1, old type 1, new type 6, "
             "pos \"1\", type \"s\"");
   // Collecting refuses a mix of plain and numbered conversions, and on the next line a width
   // taken from an argument. Formatting over a ready array accepts both, as
   // FormatsLikeTheStrFamily shows.
   EXPECT_EQ(Failure("%s %1$s", "a"), "MsgFmt_GetArgs: error in format string");
   EXPECT_EQ(Failure("%*d", 1, 2), "MsgFmt_GetArgs: error in format string");
   EXPECT_EQ(Failure("abc%"), "MsgFmt_GetArgs: error in format string");
   EXPECT_EQ(Failure("%n", nullptr), "MsgFmtGetArg1: %n not supported, pos \"1\", type \"n\"");
   EXPECT_EQ(Failure("%d %Lf", 1, 1.0L), "MsgFmtGetArg1: %Lf not supported, pos \"2\", type \"Lf\"");
   EXPECT_EQ(Failure("%jg", 1.0), "MsgFmtGetArg1: %jg not supported, pos \"1\", type \"jg\"");
   EXPECT_EQ(Failure("%-5-d", 1),
             "MsgFmtGetArg1: bad specifier, status -2, pos \"1\", type \"-5-d\"");
   // The position does not fit an int, so the error quotes its digits as written.
   EXPECT_EQ(Failure("%99999999999$d", 1),
             "MsgFmtGetArg1: bad specifier, status -2, pos \"99999999999\", type \"d\"");
}

TEST(MsgFmt, ErrnoTextsAreRecognisedByAddress)
{
   const char *text = Err_Errno2String(ENOENT);
   // Same characters at another address: the copy has to be collected as an ordinary string, while
   // the original pointer is recognised as an errno text.
   std::string copy = text;
   MsgFmtArg *a;
   int n;
   char *err;
   ASSERT_TRUE(Get(&a, &n, &err, "%s / %s", text, copy.c_str()));
   ASSERT_EQ(n, 2);
   EXPECT_EQ(a[0].type, MSGFMT_ARG_ERRNO);
   EXPECT_EQ(a[0].e.platform, MSGFMT_PLATFORM_POSIX);
   EXPECT_EQ(a[0].e.number, ENOENT);
   EXPECT_STREQ(a[0].v.string8, text);
   // Even a recognised errno text is duplicated, so the array does not depend on the original
   // string.
   EXPECT_NE(a[0].v.string8, text);
   EXPECT_EQ(a[1].type, MSGFMT_ARG_STRING8);
   EXPECT_EQ(Format("%s / %s", std::vector<MsgFmtArg>(a, a + n)), copy + " / " + copy);
   MsgFmt_ReleaseArgs(a, n);
}

TEST(MsgFmt, StringUsedTwiceKeepsTheWidestCopy)
{
   MsgFmtArg *a;
   int n;
   char *err;
   // Both conversions read one stored copy. The first needs 2 bytes, the second has no limit, so
   // the whole string must be kept; with limits of 2 and 4 further down, 4 bytes are enough.
   ASSERT_TRUE(Get(&a, &n, &err, "%1$.2s %1$s", "abcdef"));
   EXPECT_STREQ(a[0].v.string8, "abcdef");
   EXPECT_EQ(Format("%1$.2s %1$s", std::vector<MsgFmtArg>(a, a + n)), "ab abcdef");
   MsgFmt_ReleaseArgs(a, n);
   ASSERT_TRUE(Get(&a, &n, &err, "%1$.2s %1$.4s", "abcdef"));
   EXPECT_STREQ(a[0].v.string8, "abcd");
   MsgFmt_ReleaseArgs(a, n);
}

TEST(MsgFmt, FormatsLikeTheStrFamily)
{
   std::vector<MsgFmtArg> args = {Int32(-42), Float(3.14159), Int32(255), Str8("str"),
                                  Int32('c'), Ptr(MSGFMT_ARG_PTR64, 0x1f), Int64(-(1LL << 40)),
                                  Str32(kWide), Float(1e-5), Int32(70000)};
   const char *format = "[%5d|%-8.3f|%#x|%5s|%c|%p|%lld|%ls|%g|%hd]";
   char expect[256];
   // The expected text comes from the Str formatter on the same values, so this checks that the
   // two agree. For %hd, 70000 wraps to 70000 - 65536 = 4464 in both.
   Str_Snprintf(expect, sizeof expect, format, -42, 3.14159, 255, "str", 'c', (void *)0x1f,
                -(1LL << 40), (const wchar_t *)kWide, 1e-5, 70000);
   EXPECT_EQ(Format(format, args), expect);

   EXPECT_EQ(Format("%2$s %1$d", {Int32(7), Str8("x")}), "x 7");
   // Argument 2 supplies the width: 7 in a field of 5 gives four spaces and the digit.
   EXPECT_EQ(Format("%1$*2$d|", {Int32(7), Int32(5)}), "    7|");
   // A negative width from an argument means left alignment, so -4 pads "7" to four columns on the
   // right.
   EXPECT_EQ(Format("%*d|", {Int32(-4), Int32(7)}), "7   |");
   // A plain conversion goes on after the last numbered one, so position 2 is followed by 3.
   EXPECT_EQ(Format("%2$d %d", {Int32(1), Int32(2), Int32(3)}), "2 3");
   EXPECT_EQ(Format("%ld", {Int32(-5)}), "-5");
   // The value is taken as 32 bits wide, so -1 prints as 2^32 - 1 and is not extended to 64 bits.
   EXPECT_EQ(Format("%lu", {Int32(-1)}), "4294967295");
   EXPECT_EQ(Format("%zd", {Int64(-5)}), "-5");
   // Only the low byte counts: 300 - 256 = 44.
   EXPECT_EQ(Format("%hhd", {Int32(300)}), "44");
   EXPECT_EQ(Format("%p", {Ptr(MSGFMT_ARG_PTR32, 0xabc)}), "ABC");
   // A message id at the start of a string argument is dropped up to its closing parenthesis.
   // Without that parenthesis, as in the next case, the string is printed whole.
   EXPECT_EQ(Format("%s", {Str8("@&!*@*@(msg.a.b)Hello")}), "Hello");
   EXPECT_EQ(Format("%s", {Str8("@&!*@*@(no close")}), "@&!*@*@(no close");
   EXPECT_EQ(Format("%s", {Str8(nullptr)}), "(null)");
   // String precision counts bytes, not characters, so the limit of 2 splits the two-byte letter
   // after C3.
   EXPECT_EQ(Format("%.2s", {Str8("a\xc3\xa9")}), "a\xc3");
   EXPECT_EQ(Format("%f %E %G", {Float(INFINITY), Float(-INFINITY), Float(NAN)}), "inf -INF NAN");
   EXPECT_EQ(Format("100%% %a", {}), "100% a");

   MsgFmtArg local = Str8("original");
   // The localised text wins over v.string8, and its own id prefix is removed as well.
   local.p.localString = const_cast<char *>("@&!*@*@(id)localised");
   EXPECT_EQ(Format("<%s>", {local}), "<localised>");
}

/* A format read from a file or a peer cannot make the output grow by its
 * numbers: widths and numeric precisions stop at 4096 bytes. */
TEST(MsgFmt, WidthsAndPrecisionsFromOutsideAreBounded)
{
   std::string big(5000, 'w');
   struct Case {
      const char *format;
      std::vector<MsgFmtArg> args;
      size_t length;
   } cases[] = {
      {"%1111111110m", {}, 4096},
      {"%1111111110d", {Int32(7)}, 4096},
      {"%-2000000000s|", {Str8("x")}, 4097},
      {"%.2000000000d", {Int32(7)}, 4096},
      {"%.2000000000f", {Float(1.5)}, 4098},
      {"%.2000000000e", {Float(1.5)}, 4096 + 6},
      {"%*d", {Int32(INT32_MAX), Int32(1)}, 4096},
      {"%.*f", {Int32(INT32_MAX), Float(0.25)}, 4098},
      {"%5000s", {Str8(big.c_str())}, 5000},
      {"%.4500s", {Str8(big.c_str())}, 4500},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.format);
      // The limit covers padding and numeric digits, not the rest of the output. "%.2000000000f"
      // of 1.5 gives "1." and 4096 digits, 4098 in all; the %e case adds "e+00" for 4102. Strings
      // are not cut by it: 5000 bytes stay 5000, and a string precision of 4500 holds.
      EXPECT_EQ(Format(c.format, c.args).size(), c.length);
   }
   // Widths and precisions below the limit work as usual.
   EXPECT_EQ(Format("%10d|%.3f", {Int32(7), Float(1.0)}), "         7|1.000");
}

TEST(MsgFmt, MismatchedOrMissingArgumentsFailTheCall)
{
   struct Case {
      const char *format;
      std::vector<MsgFmtArg> args;
   } cases[] = {
      {"%d", {Int64(1)}},
      {"%lld", {Int32(1)}},
      {"%jd", {Int32(1)}},
      {"%d", {}},
      {"%d %d", {Int32(1)}},
      {"%s", {Int32(1)}},
      {"%ls", {Str8("a")}},
      {"%S", {Str8("a")}},
      {"%f", {Int32(1)}},
      {"%Lf", {Float(1)}},
      {"%p", {Int64(1)}},
      {"%c", {Int64(1)}},
      {"%*d", {Int64(1), Int32(1)}},
      {"%n", {Int32(1)}},
      {"%3$d", {Int32(1)}},
      {"%d", {Str8("x")}},
      {"%2147483647$*d", {Int32(1)}},
   };
   for (const Case &c : cases) {
      // One bad conversion fails the whole call, and no partial text is returned. Integer sizes
      // must match the stored type: "%lld" does not widen a 32-bit argument, nor does "%d" narrow
      // a 64-bit one. Positions beyond the array, up to INT_MAX, fail the same way.
      EXPECT_EQ(Format(c.format, c.args), "<fail>") << c.format;
   }
}

TEST(MsgFmt, FormatIntoCountsAndCutsBytes)
{
   std::vector<MsgFmtArg> args = {Str8("a\xc3\xa9z")};
   char buf[3];
   // The result is the full length, as with snprintf: the text has 4 bytes, of which 2 fit beside
   // the terminator. The cut falls between bytes, so it may split a character.
   EXPECT_EQ(MsgFmt_FormatInto(buf, sizeof buf, "%s", args.data(), 1), 4);
   EXPECT_EQ(std::string(buf), "a\xc3");
   // A type mismatch gives -1, which cannot be confused with a length.
   EXPECT_EQ(MsgFmt_FormatInto(buf, sizeof buf, "%d", args.data(), 1), -1);
}

TEST(MsgFmt, CopyAndRelease)
{
   MsgFmtArg *a;
   int n;
   char *err;
   const char *text = Err_Errno2String(EACCES);
   ASSERT_TRUE(Get(&a, &n, &err, "%d %s %s %ls", 1, "two", text, kWide));
   MsgFmtArg *c = MsgFmt_CopyArgs(a, n);
   ASSERT_NE(c, nullptr);
   // Starts at 1 because argument 0 is an integer and has no pointer to compare.
   for (int i = 1; i < n; i++) {
      EXPECT_NE(c[i].v.string8, a[i].v.string8) << i;
   }
   EXPECT_EQ(c[0].v.signed32, 1);
   EXPECT_STREQ(c[1].v.string8, "two");
   EXPECT_EQ(c[2].type, MSGFMT_ARG_ERRNO);
   EXPECT_STREQ(c[2].v.string8, text);
   EXPECT_EQ(memcmp(c[3].v.string32, kWide, sizeof kWide), 0);
   // With the original gone, formatting the copy below shows that it owns its strings.
   MsgFmt_ReleaseArgs(a, n);
   EXPECT_EQ(Format("%d %s %s %ls", std::vector<MsgFmtArg>(c, c + n)),
             std::string("1 two ") + text + " w\xc3\xa9");
   MsgFmt_ReleaseArgs(c, n);
   MsgFmt_ReleaseArgs(nullptr, 0);
}

TEST(MsgFmt, BufferModeAndFlatForm)
{
   // The argument array is placed at the very start of the buffer, so the buffer needs the
   // alignment of its 64-bit members.
   alignas(8) char buf[512];
   size_t size = sizeof buf;
   MsgFmtArg *a;
   int n;
   char *err;
   const char *text = Err_Errno2String(ENOENT);
   ASSERT_TRUE(GetInBuffer(buf, &size, &a, &n, &err, "%s|%d|%ls|%s|%s", "hello", 5, kWide, text,
                           (const char *)nullptr));
   ASSERT_EQ(n, 5);
   EXPECT_EQ(reinterpret_cast<char *>(a), buf);
   // The used size covers the array and the strings stored behind it.
   EXPECT_GT(size, 5 * sizeof(MsgFmtArg));
   EXPECT_LE(size, sizeof buf);
   // These are the non-null strings; argument 1 is an integer and argument 4 is null.
   for (int i : {0, 2, 3}) {
      EXPECT_GE(a[i].v.string8, buf + 5 * sizeof(MsgFmtArg));
      EXPECT_LT(a[i].v.string8, buf + size);
   }
   std::string before = Format("%s|%d|%ls|%s|%s", std::vector<MsgFmtArg>(a, a + n));

   // Each string pointer becomes a distance from the start of the array. Distance 0 can stand for
   // null, since the array itself lies there and no string can.
   MsgFmt_ArgsToOffsets(a, n);
   EXPECT_EQ(a[4].v.offset, 0u);
   /* The flat form moves as bytes. */
   alignas(8) char moved[512];
   memcpy(moved, buf, size);
   MsgFmtArg *m = reinterpret_cast<MsgFmtArg *>(moved);
   // Offsets are resolved against the new array address, and the end pointer bounds every string.
   EXPECT_EQ(MsgFmt_ArgsFromOffsets(m, n, moved + size), 0);
   EXPECT_EQ(Format("%s|%d|%ls|%s|%s", std::vector<MsgFmtArg>(m, m + n)), before);
   EXPECT_EQ(before, std::string("hello|5|w\xc3\xa9|") + text + "|(null)");

   /* Offsets into the array itself, past the end, unaligned or without a
    * terminator inside the buffer are refused one by one. */
   memcpy(moved, buf, size);
   // Offset 8 falls inside the array, the next one is 1 past a 4-byte boundary, and 4096 lies
   // beyond the 512-byte buffer.
   m[0].v.raw = 8;
   m[2].v.raw = 5 * sizeof(MsgFmtArg) + 1;
   m[3].v.raw = 4096;
   m[1].p.localString = reinterpret_cast<char *>(0x1234);
   // A pointer carried along in the flat bytes means nothing at the new place, so restoring has to
   // clear it.
   m[0].p.localString = reinterpret_cast<char *>(0x1234);
   // The call reports failure but still goes through the whole array: refused strings become null,
   // and the integer at m[1] keeps its value.
   EXPECT_EQ(MsgFmt_ArgsFromOffsets(m, n, moved + size), -1);
   EXPECT_EQ(m[0].v.string8, nullptr);
   EXPECT_EQ(m[0].p.localString, nullptr);
   EXPECT_EQ(m[2].v.string32, nullptr);
   EXPECT_EQ(m[3].v.string8, nullptr);
   EXPECT_EQ(m[1].v.signed32, 5);

   memcpy(moved, buf, size);
   MsgFmtArg *w = reinterpret_cast<MsgFmtArg *>(moved);
   size_t wideAt = w[2].v.offset;
   /* A 32-bit string cut inside its last unit has no whole zero unit. */
   EXPECT_EQ(MsgFmt_ArgsFromOffsets(w, n, moved + wideAt + 2 * 4 + 1), -1);
   EXPECT_EQ(w[2].v.string32, nullptr);

   /* A buffer too small for the array fails with the text in the buffer. */
   alignas(8) char small[48];
   size = sizeof small;
   EXPECT_FALSE(GetInBuffer(small, &size, &a, &n, &err, "%d %d", 1, 2));
   ASSERT_NE(err, nullptr);
   // In buffer mode the error text lies inside the caller's buffer, so it must not be passed to
   // free.
   EXPECT_GE(err, small);
   EXPECT_LT(err, small + sizeof small);
   // The little room left may cut the message, so it is compared with an equally long start of the
   // full text.
   EXPECT_EQ(std::string(err), std::string("MsgFmtGetArg1: out of memory at arg 2").substr(0, strlen(err)));
}

TEST(MsgFmt, ReadsOneConversion)
{
   // Rows that fail give the result alone; the other fields keep their defaults and are not
   // compared. In the rows that succeed, a width or precision of -1 means absent, unlike 0:
   // "-10.s" has a dot without digits and so a precision of 0. Different spellings of a size share
   // one letter, for example ll, q and I64 all give 'L'.
   struct Case {
      const char *pos, *text;
      int result, position = 0, flags = 0, width = 0, precision = 0;
      char mod = 0, conv = 0;
   } cases[] = {
      {"1", "d", 0, 1, 0, -1, -1, 0, 'd'},
      {"12", "#0- +'5.3lld", 0, 12, 0x3f, 5, 3, 'L', 'd'},
      {"3", "-10.s", 0, 3, MSGFMT_FLAG_MINUS, 10, 0, 0, 's'},
      {"1", "hhx", 0, 1, 0, -1, -1, 'H', 'x'},
      {"1", "hu", 0, 1, 0, -1, -1, 'h', 'u'},
      {"1", "lf", 0, 1, 0, -1, -1, 'l', 'f'},
      {"1", "qd", 0, 1, 0, -1, -1, 'L', 'd'},
      {"1", "Lg", 0, 1, 0, -1, -1, 'L', 'g'},
      {"1", "I64u", 0, 1, 0, -1, -1, 'L', 'u'},
      {"1", "I32u", 0, 1, 0, -1, -1, 0, 'u'},
      {"1", "Ix", 0, 1, 0, -1, -1, 'z', 'x'},
      {"1", "Zd", 0, 1, 0, -1, -1, 'z', 'd'},
      {"1", "jd", 0, 1, 0, -1, -1, 'j', 'd'},
      {"1", "td", 0, 1, 0, -1, -1, 't', 'd'},
      {"0", "d", -2},
      {"2147483647", "d", 0, 2147483647, 0, -1, -1, 0, 'd'},
      {"2147483648", "d", -2},
      {"1", "2147483648d", -2},
      {"1", ".2147483648d", -2},
      {"1", "dd", -2},
      {"1", "k", -2},
      {"1", "", -2},
      {"", "d", -2},
   };
   for (const Case &c : cases) {
      // Preset to values no successful row expects, so an output left unwritten shows up as a
      // mismatch.
      int position = -9, flags = -9, width = -9, precision = -9;
      char mod = 'X', conv = 'X';
      // Both pieces are passed with their lengths, so a caller can point into a longer format
      // without cutting it up.
      int r = MsgFmt_ReadSpec(c.pos, (unsigned)strlen(c.pos), c.text, (unsigned)strlen(c.text),
                              &position, &flags, &width, &precision, &mod, &conv);
      EXPECT_EQ(r, c.result) << c.pos << " " << c.text;
      if (r == 0) {
         EXPECT_EQ(position, c.position) << c.text;
         EXPECT_EQ(flags, c.flags) << c.text;
         EXPECT_EQ(width, c.width) << c.text;
         EXPECT_EQ(precision, c.precision) << c.text;
         EXPECT_EQ(mod, c.mod) << c.text;
         EXPECT_EQ(conv, c.conv) << c.text;
      }
   }
}

// Collects the callbacks as one string, L[text] for literals and S[position:conversion] for
// conversions, so that a single comparison checks content and order.
struct Walked {
   std::string text;
};

int Lit(void *cd, const char *s, int n)
{
   static_cast<Walked *>(cd)->text += "L[" + std::string(s, (size_t)n) + "]";
   return 0;
}

int Directive(void *cd, const char *pos, unsigned int pl, const char *text, unsigned int sl)
{
   static_cast<Walked *>(cd)->text +=
      "S[" + std::string(pos, pl) + ":" + std::string(text, sl) + "]";
   return 0;
}

// Any non-zero return ends the walk and becomes its result, as the -7 in Walk shows.
int Stop(void *, const char *, unsigned int, const char *, unsigned int)
{
   return -7;
}

TEST(MsgFmt, Walk)
{
   Walked w;
   EXPECT_EQ(MsgFmt_Walk("a%d b%%c%-5.2sx%I64u", Lit, Directive, &w), 0);
   // Plain conversions are numbered 1, 2, 3 as they come. "%%" arrives as a literal of its own, so
   // the text around it is split into separate pieces.
   EXPECT_EQ(w.text, "L[a]S[1:d]L[ b]L[%]L[c]S[2:-5.2s]L[x]S[3:I64u]");
   w.text.clear();
   // Without a literal callback the text between conversions is skipped.
   EXPECT_EQ(MsgFmt_Walk("%2$s-%1$5d", nullptr, Directive, &w), 0);
   EXPECT_EQ(w.text, "S[2:s]S[1:5d]");
   EXPECT_EQ(MsgFmt_Walk("%d", nullptr, Stop, nullptr), -7);
   // Mixed numbering, a width or precision from an argument, and an unfinished conversion all give
   // -2.
   EXPECT_EQ(MsgFmt_Walk("%1$d %d", nullptr, Directive, &w), -2);
   EXPECT_EQ(MsgFmt_Walk("%.*d", nullptr, Directive, &w), -2);
   EXPECT_EQ(MsgFmt_Walk("%5", nullptr, Directive, &w), -2);

   w.text.clear();
   EXPECT_EQ(MsgFmt_WalkNumbered("x%1!d! %2 %%%q", Lit, Directive, &w), 0);
   // In this syntax the conversion stands between exclamation marks, and a bare "%2" means a
   // string. A percent sign before another character, as in "%q", yields that character as text.
   EXPECT_EQ(w.text, "L[x]S[1:d]L[ ]S[2:s]L[ ]L[%]L[q]");
   // An unclosed exclamation mark, a percent sign at the end, position 0 and "%n" are refused.
   EXPECT_EQ(MsgFmt_WalkNumbered("%1!d", Lit, Directive, &w), -2);
   EXPECT_EQ(MsgFmt_WalkNumbered("abc%", Lit, Directive, &w), -2);
   EXPECT_EQ(MsgFmt_WalkNumbered("%0", Lit, Directive, &w), -2);
   EXPECT_EQ(MsgFmt_WalkNumbered("%n", Lit, Directive, &w), -2);
}

} // namespace
