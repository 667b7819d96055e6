/*
 * Bounded copies and concatenations, the panicking formatters, and the small
 * string helpers of the string module.
 */
#include "string/str.h"

#include "core/utf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// EXPECT_EXIT runs its statement in a child process, so a panic there ends the child and the rest
// of the test carries on with its own buffers unchanged.
constexpr int kPanicStatus = 255;

TEST(Str, StrcpyFitsOrPanics)
{
   char buf[10];
   EXPECT_EQ(Str_Strcpy(buf, "123456789", sizeof buf), buf);
   EXPECT_STREQ(buf, "123456789");
   // Nine digits plus the NUL need ten bytes, so a stated size of 9 is one short even though the
   // real array is large enough.
   EXPECT_EXIT(Str_Strcpy(buf, "123456789", 9), ::testing::ExitedWithCode(kPanicStatus),
               "lib/string/str:[0-9]+ Buffer too small");
}

TEST(Str, StrncpyCopiesAtMostNBytes)
{
   char buf[4];
   Str_Strncpy(buf, sizeof buf, "abcdef", 3);
   EXPECT_STREQ(buf, "abc");
   // A count of 10 exceeds the source, so copying ends at the source's NUL.
   Str_Strncpy(buf, sizeof buf, "ab", 10);
   EXPECT_STREQ(buf, "ab");
   // Four characters plus the NUL need five bytes. The call panics instead of cutting the text to
   // fit.
   EXPECT_EXIT(Str_Strncpy(buf, sizeof buf, "abcdef", 4), ::testing::ExitedWithCode(kPanicStatus),
               "Buffer too small");
}

TEST(Str, StrcatAndStrncat)
{
   char buf[8] = "abc";
   EXPECT_EQ(Str_Strcat(buf, "defg", sizeof buf), buf);
   EXPECT_STREQ(buf, "abcdefg");
   // "abcdefg" and its NUL already fill all eight bytes, so a single extra character must fail.
   EXPECT_EXIT(Str_Strcat(buf, "h", sizeof buf), ::testing::ExitedWithCode(kPanicStatus),
               "Buffer too small");

   char b2[8] = "abc";
   // The count limits the appended text, not the total: 3 old characters, 4 new ones and the NUL
   // make exactly 8.
   Str_Strncat(b2, sizeof b2, "defghijk", 4);
   EXPECT_STREQ(b2, "abcdefg");
   char b3[8] = "abc";
   /* n is large but the source itself fits. */
   Str_Strncat(b3, sizeof b3, "de", 100);
   EXPECT_STREQ(b3, "abcde");
   EXPECT_EXIT(Str_Strncat(b3, sizeof b3, "fghij", 5), ::testing::ExitedWithCode(kPanicStatus),
               "Buffer too small");
   /* An unterminated destination is refused, not read past. */
   char raw[4] = {'a', 'b', 'c', 'd'};
   EXPECT_EXIT(Str_Strncat(raw, sizeof raw, "", 0), ::testing::ExitedWithCode(kPanicStatus),
               "Buffer too small");
}

TEST(Str, SprintfPanicsWhenTheOutputDoesNotFit)
{
   char buf[6];
   // The result counts the characters written without the NUL, so five digits fill the six-byte
   // buffer.
   EXPECT_EQ(Str_Sprintf(buf, sizeof buf, "%d", 12345), 5);
   EXPECT_STREQ(buf, "12345");
   EXPECT_EXIT(Str_Sprintf(buf, sizeof buf, "%d", 123456), ::testing::ExitedWithCode(kPanicStatus),
               "Buffer too small");
   EXPECT_EXIT(Str_SprintfClassic(buf, sizeof buf, "%s", "toolong"),
               ::testing::ExitedWithCode(kPanicStatus), "Buffer too small");
   // 0xD800 is a surrogate and has no valid encoding, so formatting itself fails. That is reported
   // as a VERIFY, not as a lack of room.
   EXPECT_EXIT(Str_SafeAsprintf(nullptr, "%lc", 0xD800), ::testing::ExitedWithCode(kPanicStatus),
               "VERIFY lib/string/str");
}

TEST(Str, StrlenAndStrnstr)
{
   EXPECT_EQ(Str_Strlen("abc", 10), 3u);
   EXPECT_EQ(Str_Strlen("abc", 2), 2u);
   const char text[] = {'a', 'b', 'c', 'd', 'e'};   /* no NUL */
   EXPECT_EQ(Str_Strnstr(text, "cd", sizeof text), text + 2);
   // "de" starts at offset 3 and would end at 5, past the bound of 4, so a partial match does not
   // count.
   EXPECT_EQ(Str_Strnstr(text, "de", 4), nullptr);
   EXPECT_EQ(Str_Strnstr(text, "", sizeof text), text);
   // The NUL ends the search even though the bound of 5 covers the "cd" behind it.
   EXPECT_EQ(Str_Strnstr("ab\0cd", "cd", 5), nullptr);
   EXPECT_EQ(Str_Strnstr("ab", "abc", 10), nullptr);
}

TEST(Str, CaseChangeTouchesOnlyAsciiLetters)
{
   // The bytes c3 a9 encode one non-ASCII letter and must come through both conversions unchanged.
   char s[] = "aZ\xc3\xa9-q";
   EXPECT_STREQ(Str_ToUpper(s), "AZ\xc3\xa9-Q");
   EXPECT_STREQ(Str_ToLower(s), "az\xc3\xa9-q");
}

TEST(Utf, Utf32ToUtf8)
{
   struct Case {
      std::u32string in;
      UtfConversionFlags flags;
      size_t room;
      // An out-of-range value such as 0x110000 is reported as illegal, yet it is replaced by ef bf
      // bd and conversion goes on. A lone surrogate stops a strict conversion, while a lenient one
      // encodes it as three bytes.
      UtfConversionResult result;
      std::string out;
      // Source units read by the time the call returns. With room for 3 bytes, "a" takes one and
      // the three-byte euro sign no longer fits, so the source stays at 1.
      size_t consumed;
   } cases[] = {
      {U"a\u00e9\u20ac\U0001F600", UTF_STRICT, 16, UTF_CONVERSION_OK,
       "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 4},
      {U"\u20ac", UTF_STRICT, 2, UTF_TARGET_EXHAUSTED, "", 0},
      {U"a\u20ac", UTF_LENIENT, 3, UTF_TARGET_EXHAUSTED, "a", 1},
      {std::u32string{0x110000}, UTF_LENIENT, 8, UTF_SOURCE_ILLEGAL, "\xef\xbf\xbd", 1},
      {std::u32string{0x110000, 'x'}, UTF_STRICT, 8, UTF_SOURCE_ILLEGAL, "\xef\xbf\xbd" "x", 2},
      {std::u32string{'a', 0xD800, 'b'}, UTF_STRICT, 8, UTF_SOURCE_ILLEGAL, "a", 1},
      {std::u32string{'a', 0xD800, 'b'}, UTF_LENIENT, 8, UTF_CONVERSION_OK, "a\xed\xa0\x80" "b", 3},
      {std::u32string{0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF}, UTF_STRICT, 32,
       UTF_CONVERSION_OK,
       "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", 7},
   };
   for (const Case &c : cases) {
      const Utf32 *src = reinterpret_cast<const Utf32 *>(c.in.data());
      Utf8 buf[32];
      Utf8 *dst = buf;
      // The end pointer, not the array size, sets the limit, so each row's room must stay within
      // the 32 bytes of buf.
      UtfConversionResult r = Utf_Utf32ToUtf8(&src, src + c.in.size(), &dst, buf + c.room, c.flags);
      EXPECT_EQ(r, c.result);
      EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), (size_t)(dst - buf)), c.out);
      EXPECT_EQ((size_t)(src - reinterpret_cast<const Utf32 *>(c.in.data())), c.consumed);
   }
}

} // namespace
