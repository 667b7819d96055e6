/*
 * The printf engine against the C library's snprintf, one table of cases.
 *
 * A row without an expected text must agree with glibc byte for byte (text
 * and result).  A row with an expected text is one where our engine is
 * defined to differ: "%p" as bare upper-case hex, the '0' flag on every
 * conversion, "(null)" cut by a precision, the I/I32/I64 modifiers, unknown
 * conversions printing their letter (with padding), "%n" storing nothing,
 * precisions and buffer limits that keep whole UTF-8 characters, and
 * floating-point digits as ecvt_r/fcvt_r give them.  Those rows never call
 * glibc.
 *
 * The table runs under C.UTF-8 so that wide characters convert in both.
 */
#include "string/str.h"
#include "string/bsdfmt.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <sys/types.h>
#include <vector>

#if defined(__clang__)
#pragma GCC diagnostic ignored "-Wunknown-warning-option"
#endif
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat-truncation"
#pragma GCC diagnostic ignored "-Wformat-overflow"

namespace {

// Holds one formatting call's outcome, so that a single comparison checks the return value and the
// bytes together. The text is a std::string because it can contain NUL bytes: "%c" of 0 gives ret
// 1 and a one-byte text, which must not compare equal to an empty one.
struct Result {
   int ret;
   std::string text;
   bool operator==(const Result &o) const { return ret == o.ret && text == o.text; }
};

// gtest finds this operator through the type's namespace and prints both sides of a failed
// EXPECT_EQ with it. Bytes outside printable ASCII appear as hex, so a cut UTF-8 character stays
// visible in the message.
std::ostream &operator<<(std::ostream &os, const Result &r)
{
   os << r.ret << " \"";
   // The unsigned type matters: a signed 0xc3 would be promoted to a negative int and "%02x" would
   // print ffffffc3 instead of c3.
   for (unsigned char c : r.text) {
      if (c >= 0x20 && c < 0x7f) {
         os << c;
      } else {
         char hex[8];
         snprintf(hex, sizeof hex, "\\x%02x", c);
         os << hex;
      }
   }
   return os << "\"";
}

// Size of the stack buffer in Format, and so the upper limit for a row's size. The widest table
// output, "%f" of DBL_MAX, needs 309 digits, a point and 6 decimals: 316 bytes.
constexpr size_t kBig = 512;

// Selects the function Format calls: snprintf, Str_Snprintf or Str_Asprintf. The last one ignores
// the size.
enum How { kGlibc, kOurs, kAlloc };

// Runs one format through the chosen function and turns the outcome into a Result. The arguments
// are taken by value, so string literals and arrays decay to pointers before they reach the
// variadic call.
template <typename... A>
Result Format(How how, size_t size, const char *format, A... args)
{
   if (how == kAlloc) {
      size_t len = 0;
      char *s = Str_Asprintf(&len, format, args...);
      if (s == nullptr) {
         return {-1, ""};
      }
      // The length comes from the call and not from strlen, which would stop at a NUL printed by
      // "%c" or "%lc".
      Result r = {(int)len, std::string(s, len)};
      free(s);
      return r;
   }
   char buf[kBig];
   // The filler makes writes detectable: with size 0 the functions may not store even a
   // terminator, so the first byte must still be 'X'.
   memset(buf, 'X', sizeof buf);
   int ret = how == kGlibc ? snprintf(buf, size, format, args...)
                           : Str_Snprintf(buf, size, format, args...);
   // A zero-sized buffer holds no text to read, so a marker takes its place. The T row with size 0
   // expects "<untouched>".
   if (size == 0) {
      return {ret, buf[0] == 'X' ? "<untouched>" : "<written>"};
   }
   // The whole output fitted, so ret is its exact length and NUL bytes inside the text are kept.
   if (ret >= 0 && (size_t)ret < size) {
      return {ret, std::string(buf, (size_t)ret)};
   }
   // The output was cut or the call failed, so ret does not tell how many bytes are stored and the
   // terminator marks the end. Cutting "abc" to one byte gives ret 3 from glibc and -1 from
   // Str_Snprintf, with an empty text from both.
   return {ret, std::string(buf)};
}

// One table entry. The argument types differ from row to row, so they are hidden inside run, whose
// signature is the same for the whole table.
struct Row {
   // Source line of the entry, printed on failure because the rows are checked in a loop and gtest
   // would otherwise show just the line of the shared check.
   int line;
   const char *format;
   const char *expect;   /* nullptr: whatever glibc prints */
   size_t size;          /* buffer size; 0 means a big one unless truncated */
   bool truncated;       /* our result is -1 and the text what stayed */
   // A captureless lambda converts to this plain function pointer, so the arguments in a row must
   // be constants or namespace-scope objects, not locals.
   Result (*run)(How how, size_t size);
};

// Row whose expected result is taken from glibc. The "##" drops the comma before an empty argument
// list, which G("%%") needs. The format is stored a second time as a string for the failure
// message.
#define G(fmt, ...) \
   {__LINE__, fmt, nullptr, 0, false, [](How g, size_t n) { return Format(g, n, fmt, ##__VA_ARGS__); }}
// Row with a fixed expected text. CheckRow takes the expected return value from strlen of it, so
// the text must not contain a NUL.
#define P(expect, fmt, ...) \
   {__LINE__, fmt, expect, 0, false, [](How g, size_t n) { return Format(g, n, fmt, ##__VA_ARGS__); }}
/* Truncated into a buffer of size bytes: our result is -1. */
#define T(size, expect, fmt, ...) \
   {__LINE__, fmt, expect, size, true, [](How g, size_t n) { return Format(g, n, fmt, ##__VA_ARGS__); }}

// Characters that take 1, 2, 3 and 4 bytes in UTF-8, 10 in total. Under "%.8ls" the first three
// use 6 bytes and the fourth would reach 10, so the output stops after 6. The 32-bit elements
// match the platform's wchar_t.
const uint32_t kWide[] = {'h', 0xE9, 0x20AC, 0x1F600, 0};
// Three bytes in UTF-8. Precision and width count bytes: "%.2ls" leaves just "a", and "%05ls" adds
// two zeros.
const uint32_t kWideAE[] = {'a', 0xE9, 0};
// A lone surrogate is not a valid character, yet "%ls" is expected to write it as the three bytes
// ed a0 80, whereas "%lc" with the same value fails the call.
const uint32_t kSurrogate[] = {'a', 0xD800, 'b', 0};
// The first value above the Unicode range; the expected output is the replacement character
// U+FFFD.
const uint32_t kTooLarge[] = {0x110000, 0};
// The type lets Format deduce a character pointer; a bare NULL would be deduced as an integer.
const char *const kNullStr = nullptr;
const wchar_t *const kNullWide = nullptr;

// Grouped by conversion. Some rows worth tracing: "%hhd" of 300 keeps the low byte, 44. "%08.3d"
// of 5 pads with blanks, since a precision cancels the '0' flag for integers. In "%2$d %d" the
// unnumbered conversion continues after position 2 and takes argument 3. The "%.19Lf" row loses
// its 2^-62 part because the value passes through double. T(6, "abc", ...) has room for 5 bytes;
// "abc" uses 3 and the euro sign needs 3 more, so it is dropped whole.
const Row kRows[] = {
   /* d, i */
   G("%d", 0), G("%d", 42), G("%d", -42), G("%d", INT_MAX), G("%d", INT_MIN), G("%i", -7),
   G("[%5d|%-5d|%05d]", 42, 42, 42), G("%+d", 5), G("% d", 5), G("%+ d", 5), G("% +d", 5),
   G("%+d", -5), G("%+05d", -5), G("% 05d", 5), G("%-+5d|", 5), G("%.3d", 5), G("%.3d", -5),
   G("%.0d", 0), G("%5.0d|", 0), G("%.d", 0), G("%08.3d", 5), G("%-08d|", 5), G("%00005d", 5),
   G("%'d", 1234567), G("%20d", -1), G("%-20d|", INT_MIN),
   /* o u x X */
   G("%o", 8), G("%#o", 8), G("%#o", 0), G("%#.0o", 0), G("%.0o", 0), G("%#.5o", 8),
   G("%#5o", 8), G("%u", 4294967295U), G("%u", -1), G("%+u", 5), G("% u", 5),
   G("%x", 255), G("%X", 255), G("%#x", 255), G("%#X", 255), G("%#x", 0), G("%#.0x", 0),
   G("%#5.3x", 1), G("%-#08x|", 255), G("%#08x", 255), G("%08.4x", 255), G("%'x", 0x12345),
   /* length modifiers */
   G("%hhd", 300), G("%hhu", 300), G("%hhd", 200), G("%hhx", -1), G("%hd", 70000),
   G("%hu", 70000), G("%hd", -32769), G("%ld", LONG_MIN), G("%lu", ULONG_MAX),
   G("%lx", 0x123456789abcdefL), G("%lld", LLONG_MIN), G("%llu", ULLONG_MAX),
   G("%llo", ULLONG_MAX), G("%llX", 0xfedcba9876543210ULL), G("%qd", 1LL << 40),
   G("%Ld", -3LL), G("%jd", INTMAX_MIN), G("%ju", UINTMAX_MAX), G("%jx", (intmax_t)-1),
   G("%td", (ptrdiff_t)-5), G("%tx", (ptrdiff_t)255), G("%zu", SIZE_MAX), G("%zd", (ssize_t)-1),
   G("%zx", (size_t)0xabc), G("%Zd", (size_t)5), G("%Zu", SIZE_MAX),
   P("-1099511627776", "%I64d", -(1LL << 40)), P("18446744073709551615", "%I64u", UINT64_MAX),
   P("123456789ab", "%I64x", 0x123456789abLL), P("-5", "%I32d", -5),
   P("4294967295", "%I32u", 4294967295U), P("ff", "%I32x", 255),
   P("-7", "%Id", (ssize_t)-7), P("18446744073709551615", "%Iu", SIZE_MAX),
   P("FF", "%IX", (size_t)255), P("00042", "%05I64d", 42LL),
   P("-5", "%D", -5L), P("10", "%O", 8L), P("4294967296", "%U", 4294967296UL),
   /* p */
   P("1F", "%p", (void *)0x1f), P("0", "%p", (void *)nullptr),
   P("DEADBEEFCAFE", "%p", (void *)0xdeadbeefcafeULL), P("FFFFFFFFFFFFFFFF", "%p", (void *)-1),
   P("          1F|", "%12p|", (void *)0x1f), P("1F      |", "%-8p|", (void *)0x1f),
   P("0000001F", "%08p", (void *)0x1f), P("001F", "%.4p", (void *)0x1f),
   P("1F", "%#p", (void *)0x1f), P("1F", "%+p", (void *)0x1f), P("", "%.0p", (void *)nullptr),
   /* c, lc, C */
   G("%c", 'A'), G("%c", 0), G("[%-3c|%3c]", 'x', 'x'), G("%c", 0x141), G("%+c", 'x'),
   G("%lc", 0xE9), G("%C", 0x20AC), G("%lc", 0x1F600), G("%lc", 0), G("%5lc|", 0xE9),
   G("%lc", 0xD800),
   P("0000x", "%05c", 'x'), P("x    |", "%-05c|", 'x'),
   /* s */
   G("%s", "abc"), G("%s", ""), G("[%5s|%-5s]", "ab", "ab"), G("%.2s", "abc"),
   G("%5.1s|", "abc"), G("%.0s", "abc"), G("%.10s", "abc"), G("%s", kNullStr),
   G("%.6s", kNullStr), G("%10s|", kNullStr), G("%+s", "x"), G("% s", "x"), G("%#s", "x"),
   G("%.3s", "a\xc3\xa9"), G("%.4s", "a\xe2\x82\xac"), G("%.5s", "a\xf0\x9f\x98\x80"),
   G("%s", "h\xc3\xa9llo"),
   P("000ab", "%05s", "ab"), P("ab   |", "%-05s|", "ab"), P("(nu", "%.3s", kNullStr),
   P("", "%.0s", kNullStr), P("  (nu|", "%5.3s|", kNullStr),
   P("a", "%.2s", "a\xc3\xa9"), P("", "%.1s", "\xc3\xa9"), P("a", "%.3s", "a\xe2\x82\xac"),
   P("a", "%.2s", "a\xe2\x82\xac"), P("a", "%.4s", "a\xf0\x9f\x98\x80"),
   P("  a|", "%3.2s|", "a\xc3\xa9"), G("%.3s", "\xe2\x82\xac\xe2\x82\xac"),
   /* ls, S */
   G("%ls", (const wchar_t *)kWide), G("%S", (const wchar_t *)kWide),
   G("%.2ls", (const wchar_t *)kWideAE), G("%.3ls", (const wchar_t *)kWideAE),
   G("%.1ls", (const wchar_t *)kWideAE), G("%5ls|", (const wchar_t *)kWideAE),
   G("%-5ls|", (const wchar_t *)kWideAE), G("%ls", kNullWide), G("%.6ls", kNullWide),
   G("%ls", L""),
   P("(nu", "%.3ls", kNullWide), P("00a\xc3\xa9", "%05ls", (const wchar_t *)kWideAE),
   P("a\xed\xa0\x80" "b", "%ls", (const wchar_t *)kSurrogate),
   P("\xef\xbf\xbd", "%ls", (const wchar_t *)kTooLarge),
   G("%.8ls", (const wchar_t *)kWide),
   /* e E */
   G("%e", 0.0), G("%e", -0.0), G("%e", 1.5), G("%e", -1234.5678), G("%E", 1e-10),
   G("%.0e", 5.0), G("%#.0e", 5.0), G("%.3e", 9.9996), G("%e", 1e100), G("%e", 1e-100),
   G("%e", 5e-324), G("%e", 2.2250738585072014e-308), G("%.2e", 1e21), G("%12.3e|", -1.5),
   G("%-12.2e|", 1.5), G("%+e", 1.0), G("% e", 1.0), G("%012.3e", -1.5), G("%.10e", 1.0 / 3),
   G("%E", 123456789.0),
   /* f F */
   G("%f", 0.0), G("%f", -0.0), G("%f", 3.14159), G("%.2f", 2.675), G("%.0f", 0.5),
   G("%.0f", 1.5), G("%.0f", 2.5), G("%#.0f", 3.0), G("%.f", 2.5), G("%f", 1e20),
   G("%.3f", -0.0005), G("%F", 1.5), G("%f", 1e-10), G("%.2f", 1e-10), G("%.10f", 1.0 / 3),
   G("%010.2f", -3.14159), G("%-10.2f|", 3.14159), G("%+.1f", 2.25), G("% .1f", 2.25),
   G("%f", 123456789012345678.0), G("%.1f", 0.05), G("%.17f", 0.1), G("%f", DBL_MAX),
   G("%'.2f", 1234.5), G("%.3f", 1e-4), G("%.6f", 0.000123),
   /* g G */
   G("%g", 100000.0), G("%g", 1000000.0), G("%g", 0.0001), G("%g", 0.00001), G("%g", 0.0),
   G("%g", -0.0), G("%#g", 0.0), G("%#g", 1.0), G("%g", 123.456), G("%.3g", 1234.5),
   G("%G", 1e-20), G("%.0g", 2.5), G("%#.3g", 1.0), G("%.10g", 1.0 / 3), G("%g", 1e100),
   G("%#g", 123456789.0), G("%g", 0.1), G("%.1g", 0.05), G("%#.0g", 5.0), G("%10.4g|", 3.14159),
   G("%-10g|", 2.5), G("%+g", 7.0), G("%010g", -2.5), G("%.15g", 0.1), G("%g", 1.5e-5),
   G("%G", 1.5e300),
   /* infinities and NaNs */
   G("%f", INFINITY), G("%F", INFINITY), G("%e", -INFINITY), G("%E", INFINITY), G("%g", NAN),
   G("%G", NAN), G("%f", -NAN), G("%+f", NAN), G("% e", INFINITY), G("%05f", INFINITY),
   G("%-6f|", -INFINITY), G("%.3g", INFINITY),
   /* long double: printed through double */
   G("%Lf", 1.5L), G("%Le", -2.25L), G("%Lg", 0.1L), G("%LG", 1e30L), G("%llf", 1.5L),
   G("%qf", 1.5L), G("%lf", 1.5),
   P("1.0000000000000000000", "%.19Lf", 1.0L + 0x1p-62L),
   /* correctly rounded digits at every precision, ties to even */
   G("%.16e", 0.1), G("%.20f", 0.1), G("%.1e", 99.5), G("%.16e", DBL_MAX), G("%.17g", 0.1),
   G("%.3e", 1.9205e-05), G("%g", 10069.75), G("%.60f", 0.1), G("%.40e", 5e-324),
   G("%.0f", 0.5), G("%.0f", 1.5), G("%.0f", 2.5), G("%.1f", 0.25), G("%f", DBL_MAX),
   G("%.30g", 1.0 / 3),
   /* '*' and ".*" */
   G("%*d", 5, 42), G("%-*d|", 5, 42), G("%*d|", -5, 42), G("%.*d", 3, 5), G("%.*d", -1, 5),
   G("%*.*f", 8, 2, 3.14159), G("%.*s", 2, "abcdef"), G("%.*s", -1, "abc"), G("%*s|", 0, "ab"),
   G("%*c|", 3, 'x'), G("%-*.*e|", 12, 1, 2.5),
   /* "n$" */
   G("%2$s %1$s", "a", "b"), G("%1$d %1$d", 7), G("%3$d %1$d %2$d", 1, 2, 3), G("%3$d", 1, 2, 3),
   G("%1$*2$d|", 7, 5), G("%1$.*2$f", 3.14159, 2), G("%2$*1$d|", 5, 7), G("%*1$d|", 5),
   G("%1$-*2$d|", 7, 4), G("%.*2$d|", 7, 3), G("%1$s %2$*3$.*4$f|", "x", 2.5, 8, 2),
   G("%1$lld %2$Lf %3$ls %4$c %5$s", -1LL, 1.25L, (const wchar_t *)kWideAE, 'q', "s"),
   G("%2$f %1$d", 3, 1.5), G("%10$d %9$d %8$d %7$d %6$d %5$d %4$d %3$d %2$d %1$d",
                              1, 2, 3, 4, 5, 6, 7, 8, 9, 10),
   G("%1$hhd %2$hd %3$zd %4$jd %5$td", 300, 70000, (ssize_t)-3, (intmax_t)-4, (ptrdiff_t)-5),
   P("2 3", "%2$d %d", 1, 2, 3), P("1 2 3", "%d %2$d %d", 1, 2, 3),
   P("1F", "%1$p", (void *)0x1f), P("-9", "%1$I64d", -9LL),
   /* '%', unknown conversions, "%n", ends inside a directive */
   G("%%"), G("100%%"), G("%d%%", 5),
   P("k", "%k"), P("    k", "%5k"), P("k  |", "%-3k|"), P("    %", "%5%"), P("a", "%a"),
   P("A", "%A"), P("n", "%n"), P("    n|", "%5n|"), P("n", "%hn"), P("n", "%lln"),
   P("abc", "abc%"), P("", "%-"), P("x", "x%5"), P("", "%ll"), P("", "%.*"), P("$d", "%0$d"),
   P("y", "%y"),
   /* buffer limits keep whole UTF-8 characters */
   T(3, "h", "h\xc3\xa9llo"), T(4, "h\xc3\xa9", "h\xc3\xa9llo"), T(6, "h\xc3\xa9ll", "%s", "h\xc3\xa9llo"),
   T(1, "", "%s", "abc"), T(0, "<untouched>", "%s", "abc"), T(6, "abc", "%s", "abc\xe2\x82\xac"),
   T(3, "  ", "%5d", 42), T(4, "\xe2\x82\xac", "%s", "\xe2\x82\xac\xe2\x82\xac"),
   T(2, "a", "%s", "ab"), T(5, "\xf0\x9f\x98\x80", "%s", "\xf0\x9f\x98\x80!"),
   T(4, "", "%s", "\xf0\x9f\x98\x80"),
};

/* A fresh buffer of exactly the full length plus one fits. */
const Row kFitRows[] = {
   {__LINE__, "h\xc3\xa9llo", nullptr, 7, false, [](How g, size_t n) { return Format(g, n, "h\xc3\xa9llo"); }},
   {__LINE__, "%s", nullptr, 4, false, [](How g, size_t n) { return Format(g, n, "%s", "abc"); }},
};

// Switches the process to C.UTF-8 for one test and back again. The locale is global to the
// process, so without the restore later tests would run under it.
class StrFormat : public ::testing::Test {
protected:
   void SetUp() override
   {
      // A null locale name queries the current setting without changing it.
      const char *old = setlocale(LC_ALL, nullptr);
      // Copied into a string because the next setlocale call may overwrite the storage it
      // returned. This happens before the assertion, so TearDown has a usable name even when
      // C.UTF-8 is not installed.
      saved_ = old != nullptr ? old : "C";
      ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
   }
   // Also undoes the switch to "C" that one test makes in its own body.
   void TearDown() override { setlocale(LC_ALL, saved_.c_str()); }

private:
   std::string saved_;
};

// Checks Str_Snprintf for one row, against glibc when no text is given and against the row's text
// otherwise.
void CheckRow(const Row &row)
{
   // Size 0 has two meanings: in a G or P row it is unset and becomes kBig, in a truncated row it
   // is a real zero-byte buffer and is passed on.
   size_t size = row.size != 0 || row.truncated ? row.size : kBig;
   Result ours = row.run(kOurs, size);
   if (row.expect == nullptr) {
      Result glibc = row.run(kGlibc, size);
      // After a failure, as for "%lc" of 0xD800, the C library promises nothing about the buffer,
      // so the return values alone are compared.
      if (glibc.ret < 0) {
         EXPECT_EQ(ours.ret, glibc.ret) << "line " << row.line << ": " << row.format;
      } else {
         EXPECT_EQ(ours, glibc) << "line " << row.line << ": " << row.format;
      }
      return;
   }
   // The expected length counts bytes: "a" followed by a two-byte character gives 3.
   Result want = {row.truncated ? -1 : (int)strlen(row.expect), row.expect};
   EXPECT_EQ(ours, want) << "line " << row.line << ": " << row.format;
}

TEST_F(StrFormat, AgreesWithTheCLibraryWhereBothDefineTheResult)
{
   for (const Row &row : kRows) {
      CheckRow(row);
   }
   // These buffers are exactly large enough: 6 bytes of text and a NUL in 7. The same text with
   // size 6 is a T row that returns -1, so the pair pins down the boundary.
   for (const Row &row : kFitRows) {
      CheckRow(row);
   }
}

// Compares Str_Asprintf with Str_Snprintf instead of with the expected texts, so G and P rows are
// covered alike; CheckRow has already tied the bounded form to those.
TEST_F(StrFormat, AllocatingFormsMatchTheBoundedOnes)
{
   for (const Row &row : kRows) {
      // Rows with their own buffer size test a limit that the allocating form does not have.
      if (row.size != 0 || row.truncated) {
         continue;
      }
      Result bounded = row.run(kOurs, kBig);
      // Failed rows are left out: the bounded form may leave partial text behind, while Format
      // reports an empty text for a null pointer.
      if (bounded.ret >= 0) {
         EXPECT_EQ(row.run(kAlloc, 0), bounded) << "line " << row.line << ": " << row.format;
      }
   }
   // Starts at a value other than 0, so that the check below proves the length was stored.
   size_t len = 99;
   char *s = Str_Asprintf(&len, "");
   // An empty result is still an allocated string; a null pointer is reserved for failure.
   ASSERT_NE(s, nullptr);
   EXPECT_STREQ(s, "");
   EXPECT_EQ(len, 0u);
   free(s);

   /* Output much longer than the format grows the buffer. */
   s = Str_Asprintf(&len, "%5000d|%s|%-300.3f", 7, "tail", 2.5);
   ASSERT_NE(s, nullptr);
   // The output takes 5000 + 1 + 4 + 1 + 300 = 5306 bytes, so the reference text fits with its
   // terminator.
   char expect[6000];
   int n = snprintf(expect, sizeof expect, "%5000d|%s|%-300.3f", 7, "tail", 2.5);
   EXPECT_EQ(len, (size_t)n);
   EXPECT_STREQ(s, expect);
   free(s);

   /* Length out is optional and untouched on failure. */
   s = Str_Asprintf(nullptr, "%d-%s", 1, "x");
   ASSERT_NE(s, nullptr);
   EXPECT_STREQ(s, "1-x");
   free(s);
   // A marker value that must survive the failing call.
   len = 1234;
   EXPECT_EQ(Str_Asprintf(&len, "%lc", 0xD800), nullptr);
   EXPECT_EQ(len, 1234u);
}

TEST_F(StrFormat, ByteToWide)
{
   EXPECT_EQ(BsdFmt_ByteToWide('a'), 'a');
   EXPECT_EQ(BsdFmt_ByteToWide('\0'), -1);
   // Under UTF-8 this byte begins a two-byte sequence and is no character alone, so it yields -1,
   // as the NUL byte does.
   EXPECT_EQ(BsdFmt_ByteToWide('\xc3'), -1);
}

TEST_F(StrFormat, WideCharacterTheLocaleCannotHoldFailsTheCall)
{
   // Overrides the fixture's locale, in which 0xE9 would convert. TearDown restores the saved one.
   setlocale(LC_ALL, "C");
   char buf[16];
   EXPECT_EQ(Str_Snprintf(buf, sizeof buf, "a%lcb", 0xE9), -1);
   // Even a failed call must leave a terminated buffer. The array is not initialised, so the
   // search is bounded by its size instead of using strlen.
   EXPECT_NE(memchr(buf, '\0', sizeof buf), nullptr);
   EXPECT_EQ(Str_Snprintf(buf, sizeof buf, "%lc", 'a'), 1);
   EXPECT_STREQ(buf, "a");
   /* Wide strings are UTF-8 whatever the locale. */
   EXPECT_EQ(Str_Snprintf(buf, sizeof buf, "%ls", (const wchar_t *)kWideAE), 3);
   EXPECT_STREQ(buf, "a\xc3\xa9");
}

// Calls BsdFmt_Engine with grouping, separator and decimal point given directly, so the tests need
// no installed locale that has these conventions.
int Engine(char *buf, size_t size, const char *grouping, const char *sep, const char *point,
           const char *format, ...)
{
   va_list args;
   va_start(args, format);
   // The engine takes the address of the buffer pointer, so it gets a local variable and the
   // caller's pointer cannot change.
   char *out = buf;
   int n = BsdFmt_Engine(&out, grouping, sep, point, size, format, args);
   va_end(args);
   return n;
}

// Grouping strings follow localeconv: each byte is a group size counted from the right, the last
// one repeats, and \177 (CHAR_MAX) ends grouping. So "\3\2" turns 123456789 into 12,34,56,789.
// Zeros added by a width get no separators: "%'010d" of 1234 is "1,234" with five zeros in front.
// Hexadecimal, octal and exponent forms stay ungrouped.
TEST(StrFormatConventions, GroupingAndDecimalPoint)
{
   // A row uses either d or i, depending on its format; the other is 0 and is not passed.
   struct Case {
      const char *grouping, *sep, *point, *format;
      double d;
      long long i;
      const char *expect;
   } cases[] = {
      {"\3", ",", ".", "%'d", 0, 1234567, "1,234,567"},
      {"\3", ",", ".", "%'d", 0, -1234, "-1,234"},
      {"\3", ",", ".", "%'d", 0, 123, "123"},
      {"\3", ",", ".", "%'d", 0, 0, "0"},
      {"\3", ",", ".", "%'u", 0, 4294967295LL, "4,294,967,295"},
      {"\3", ",", ".", "%'lld", 0, LLONG_MIN, "-9,223,372,036,854,775,808"},
      {"\3", ",", ".", "%d", 0, 1234567, "1234567"},
      {"\3", ",", ".", "%'x", 0, 0x12345, "12345"},
      {"\3", ",", ".", "%'o", 0, 01234567, "1234567"},
      {"\3", ",", ".", "%'010d", 0, 1234, "000001,234"},
      {"\3", ",", ".", "%'.6d", 0, 1234, "01,234"},
      {"\3\2", ",", ".", "%'d", 0, 123456789, "12,34,56,789"},
      {"\3\177", ",", ".", "%'d", 0, 123456789, "123456,789"},
      {"\1", ".", ",", "%'d", 0, 1234, "1.2.3.4"},
      {"\3", "\xe2\x80\xaf", ",", "%'d", 0, 1234567, "1\xe2\x80\xaf" "234\xe2\x80\xaf" "567"},
      {"", ",", ".", "%'d", 0, 1234567, "1234567"},
      {"\3", "", ".", "%'d", 0, 1234567, "1234567"},
      {"\3", ",", ".", "%'.2f", 1234567.891, 0, "1,234,567.89"},
      {"\3", ",", ".", "%'.0f", 999.0, 0, "999"},
      {"\3", ",", ".", "%'.1f", 0.5, 0, "0.5"},
      {"\3", ",", ".", "%'f", 1e20, 0, "100,000,000,000,000,000,000.000000"},
      {"\3", ",", ".", "%'g", 1234567.0, 0, "1.23457e+06"},
      {"\3", ",", ".", "%'g", 123456.0, 0, "123,456"},
      {"\3", ",", ".", "%'12.1f", 12345.0, 0, "    12,345.0"},
      {"\3", ",", ".", "%'012.1f", -12345.0, 0, "-00012,345.0"},
      {"\3", ",", ",", "%.1f", 2.5, 0, "2,5"},
      {"\3", ",", ",", "%.1e", 2.5, 0, "2,5e+00"},
      {"\3", ",", ",", "%#.0f", 2.0, 0, "2,"},
      {"\3", ",", "\xd9\xab", "%.2f", 1.5, 0, "1\xd9\xab" "50"},
      {"\3", ",", "\xd9\xab", "%8.2f|", 1.5, 0, "   1\xd9\xab" "50|"},
   };
   for (const Case &c : cases) {
      char buf[128];
      int n;
      // The argument's type must match what the conversion reads from the va_list, so the format
      // decides between double, long long and int.
      if (strpbrk(c.format, "efgEFG") != nullptr) {
         n = Engine(buf, sizeof buf, c.grouping, c.sep, c.point, c.format, c.d);
      } else if (strstr(c.format, "ll") != nullptr) {
         n = Engine(buf, sizeof buf, c.grouping, c.sep, c.point, c.format, c.i);
      } else {
         // 4294967295 becomes -1 as an int, and "%'u" reads the same bits back as 4294967295.
         n = Engine(buf, sizeof buf, c.grouping, c.sep, c.point, c.format, (int)c.i);
      }
      EXPECT_STREQ(buf, c.expect) << c.format;
      // Counts bytes, so a three-byte separator adds 3 each time: 1234567 with two of them gives
      // 13.
      EXPECT_EQ(n, (int)strlen(c.expect)) << c.format;
   }
}

TEST(StrFormatConventions, ClassicIgnoresGrouping)
{
   char buf[32];
   // The apostrophe has no effect here: 7 digits, a blank and "2.5" make 11 bytes.
   EXPECT_EQ(Str_SprintfClassic(buf, sizeof buf, "%'d %.1f", 1234567, 2.5), 11);
   EXPECT_STREQ(buf, "1234567 2.5");
}

// Unlike Str_Snprintf, which returns -1 for cut output, the engine returns the full length, and -1
// when that length does not fit an int.
TEST(StrFormatEngine, CountsWhatDoesNotFitAndFailsBeyondIntMax)
{
   // Holds 7 characters and the terminator, so the 100-column number below leaves 7 blanks in it.
   char buf[8];
   EXPECT_EQ(Engine(buf, sizeof buf, "", "", ".", "%100d", 1), 100);
   EXPECT_STREQ(buf, "       ");
   EXPECT_EQ(Engine(buf, 0, "", "", ".", "%s", "abc"), 3);
   /* Padding is counted without being produced. */
   EXPECT_EQ(Engine(buf, sizeof buf, "", "", ".", "%2147483646d", 1), INT_MAX - 1);
   // The first conversion alone reaches INT_MAX, and the single digit after it pushes the total
   // over. The next check reaches the limit through precision instead of width.
   EXPECT_EQ(Engine(buf, sizeof buf, "", "", ".", "%2147483647d%d", 1, 2), -1);
   EXPECT_EQ(Engine(buf, sizeof buf, "", "", ".", "%.2147483647d%d", 1, 2), -1);
   /* A position too large for an int is refused. */
   EXPECT_EQ(Engine(buf, sizeof buf, "", "", ".", "%99999999999$d", 1), -1);
}

TEST(StrFormatEngine, AllocatesItsBuffer)
{
   char *out = nullptr;
   // Resets out to null before the call, since a null buffer pointer is what asks
   // BsdFmt_LocaleVsnprintf to allocate. Whoever calls run frees the result, so out must be freed
   // before the next run or its buffer is lost.
   auto run = [&](const char *format, ...) {
      va_list args;
      va_start(args, format);
      out = nullptr;
      int n = BsdFmt_LocaleVsnprintf(&out, 0, format, args);
      va_end(args);
      return n;
   };
   EXPECT_EQ(run("%s-%d", "abc", 5), 5);
   ASSERT_NE(out, nullptr);
   EXPECT_STREQ(out, "abc-5");
   free(out);
   std::string big(10000, 'z');
   // 10000 characters and the two brackets, enough to make the buffer grow.
   EXPECT_EQ(run("<%s>", big.c_str()), 10002);
   ASSERT_NE(out, nullptr);
   EXPECT_EQ(std::string(out), "<" + big + ">");
   free(out);
   /* A failure frees the buffer and stores nothing. */
   out = nullptr;
   // The long string comes first, so a good deal of output has been produced by the time the
   // surrogate makes the call fail.
   EXPECT_EQ(run("%s%lc", big.c_str(), 0xD800), -1);
   EXPECT_EQ(out, nullptr);
}

TEST(StrFormatEngine, ArgumentKinds)
{
   char kinds[8];
   // The seven plain conversions take one argument apiece and "%*.*d" takes three, 10 in total,
   // which exceeds the 8 places given.
   EXPECT_EQ(BsdFmt_ArgumentKinds("%d %s %f %lld %p %ls %Lf %*.*d", kinds, 8), -1);
   EXPECT_EQ(BsdFmt_ArgumentKinds("%d %s %f %lld %p %ls %Lf", kinds, 8), 7);
   // One letter per argument: "d" stands for a double here and "D" for a long double. The string
   // is built from the count, so no terminator is assumed.
   EXPECT_EQ(std::string(kinds, 7), "isdlpwD");
   EXPECT_EQ(BsdFmt_ArgumentKinds("%3$s %1$*2$d %%", kinds, 8), 3);
   // The letters follow argument order, not the order in the format: argument 1 is the number, 2
   // its width and 3 the string.
   EXPECT_EQ(std::string(kinds, 3), "iis");
   // Argument 1 would have to be both a string and an int, so the format is refused.
   EXPECT_EQ(BsdFmt_ArgumentKinds("%1$s %1$*1$d", kinds, 8), -1);
   // Unknown conversions, "%n" and "%a" print their letter and consume no argument.
   EXPECT_EQ(BsdFmt_ArgumentKinds("plain %k %n %a", kinds, 8), 0);
}

} // namespace

namespace {

/*
 * Every floating-point conversion against the C library's snprintf on a
 * large seeded table: random bit patterns, short decimals, ties and values
 * near powers of two, under every conversion with the flags and precisions
 * that change the digits.
 */
TEST(StrFormatDigits, SameBytesAsTheCLibraryOnASeededTable)
{
   // Hand-picked edge cases: signed zeros, exact ties, subnormals, the ends of the range,
   // infinities and NaNs. The loop below adds 10000 generated values.
   std::vector<double> values = {0.0, -0.0, 0.5, 1.5, 2.5, 0.125, 0.05, 99.5, 1e22, 1e23,
                                 DBL_MAX, DBL_MIN, 5e-324, 1e-310, 1e-307, 0.1, 1.0 / 3,
                                 123456789012345678.0, 9.9999999, 1e-5, 1e15, 1e16, 1e17,
                                 4503599627370496.5, 10069.75, 1.9205e-05, 0.3, 2.675,
                                 INFINITY, -INFINITY, NAN, -NAN};
   // The fixed seed makes a failure repeatable.
   std::mt19937_64 rng(20240601);
   for (int i = 0; i < 2500; i++) {
      uint64_t bits = rng();
      double v;
      // Random bits reinterpreted as a double spread over the whole exponent range and both signs.
      memcpy(&v, &bits, sizeof v);
      values.push_back(v);
      // Dividing by a power of two up to 2048 gives exact binary fractions, which often are true
      // ties: 5/4 = 1.25 under "%.1f" must round to the even digit, 1.2.
      values.push_back((double)(int64_t)(rng() % 2000001) / (double)(1 << (rng() % 12)));
      values.push_back(std::ldexp((double)(rng() % 1000000), (int)(rng() % 200) - 100));
      // Values close to halfway between two decimals. Most are not exact in binary, so the correct
      // direction depends on digits far beyond the requested ones.
      values.push_back((double)(rng() % 100000) / 100.0 + 0.005);
   }
   static const char *const kFormats[] = {
      "%e",   "%.0e", "%.1e", "%.3e",  "%.9e",  "%.16e", "%.17e", "%.25e", "%#.0e", "%E",
      "%f",   "%.0f", "%.1f", "%.2f",  "%.5f",  "%.17f", "%.20f", "%#.0f", "%g",    "%.0g",
      "%.1g", "%.3g", "%.6g", "%.10g", "%.15g", "%.16g", "%.17g", "%.18g", "%.25g", "%#g",
      "%#.3g", "%#.1g", "%G",  "%+.4e", "% .3f", "%-12.4g|", "%015.6e", "%'.2f", "%.1100f",
      "%.800e"};
   int mismatches = 0;
   // The longest output is "%.1100f" of -DBL_MAX: a sign, 309 digits, a point and 1100 decimals,
   // 1411 bytes.
   char want[2048];
   char got[2048];
   for (size_t i = 0; i < values.size(); i++) {
      double v = values[i];
      for (const char *format : kFormats) {
         // Among these formats "00" occurs just in "%.1100f" and "%.800e".
         bool longForm = strstr(format, "00") != nullptr;
         if (longForm && i % 20 != 0) {
            continue;   /* a sample is enough for the full expansions */
         }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
         int wn = snprintf(want, sizeof want, format, v);
         int gn = Str_Snprintf(got, sizeof got, format, v);
         if (strncmp(format, "%#", 2) == 0 && format[strlen(format) - 1] == 'g') {
            /*
             * The C library's "%#g" keeps one digit too few when rounding
             * carries into the next power of ten ("1.e+03" for "%#.3g" of
             * 999.7); the C standard's answer is built from its own "%e" and
             * "%f", which are right.
             */
            int p = format[2] == '.' ? atoi(format + 3) : 6;
            // The C standard treats a "%g" precision of 0 as 1.
            p = p == 0 ? 1 : p;
            char e[64];
            // Formatting with "%e" first yields the exponent after rounding, which is the one "%g"
            // has to use: 999.7 with p = 3 gives "1.00e+03", so exp is 3 and not 2.
            snprintf(e, sizeof e, "%.*e", p - 1, v);
            const char *x = strchr(e, 'e');
            // Infinities and NaNs print without an 'e'. Exponent 0 then selects the "%f" form,
            // which prints them the same way.
            int exp = x != nullptr ? atoi(x + 1) : 0;
            // The standard's choice between the two styles. For 2.5 with p = 3 the exponent is 0
            // and "%#.2f" gives "2.50"; for 999.7 the test 3 > 3 fails and "%#.2e" gives
            // "1.00e+03".
            wn = p > exp && exp >= -4 ? snprintf(want, sizeof want, "%#.*f", p - 1 - exp, v)
                                      : snprintf(want, sizeof want, "%#.*e", p - 1, v);
         }
#pragma GCC diagnostic pop
         if (wn != gn || strcmp(want, got) != 0) {
            // Hexfloat shows the exact value, so a failing case can be reproduced without decimal
            // rounding.
            ADD_FAILURE() << format << " of " << std::hexfloat << v << ": \"" << got
                          << "\", the C library \"" << want << "\"";
            // Ends the test at the tenth mismatch, so one broken conversion does not flood the
            // log.
            ASSERT_LT(++mismatches, 10);
         }
      }
   }
}

} // namespace
