/*
 * Tests of the unicode layer: the encoding table and name lookup, the
 * conversions into and out of UTF-8, sizes and escapes, the code-point
 * operations, and process set-up.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "text/codeset.h"
#include "text/codesetInt.h"
#include "unicode/unicode.h"
#include "unicode/unicodeTables.h"

namespace {

// Copies exactly n bytes, embedded zeros included. The UTF-16 checks compare through it because a
// C string comparison would stop at the zero high byte of the first ASCII character.
std::string Bytes(const void *p, size_t n)
{
   return std::string((const char *)p, n);
}

} // namespace

TEST(UnicodeTable, EveryValueHasOneRow)
{
   // A multiset keeps repeats, so count() shows both a missing and a doubled value. Values 0 to
   // 323, with 13 present twice, account for the 325 rows.
   std::multiset<int32_t> values;
   for (int i = 0; i < UnicodeEncodingTableRows; i++) {
      const UnicodeEncodingRow &row = UnicodeEncodingTable[i];
      values.insert(row.encoding);
      int count = row.nameCount;
      ASSERT_GE(count, 1);
      EXPECT_LE(count, 20);
      // preferredName is a zero-based index into the row's names, so it has to stay below the
      // count.
      EXPECT_LT(row.preferredName, count);
      for (int j = 0; j < count; j++) {
         EXPECT_NE(UnicodeEncodingRow_Name(&row, j)[0], '\0') << i << " " << j;
      }
   }
   EXPECT_EQ(UnicodeEncodingTableRows, 325);
   for (int32_t v = 0; v <= STRING_ENCODING_MAX_SPECIFIED; v++) {
      EXPECT_EQ(values.count(v), v == 13 ? 2u : 1u) << v;
   }
}

TEST(UnicodeTable, PreferredNamesAndSupport)
{
   struct Case {
      StringEncoding value;
      const char *name;
   } names[] = {
      { 0, "UTF-8" }, { 1, "UTF-16LE" }, { 3, "UTF-16" }, { 7, "ASCII" },
      { 8, "ISO-8859-1" }, { 21, "GB18030" }, { 35, "windows-1252" }, { 230, "KOI8-R" },
      { 294, "ISO-2022-JP" }, { 314, "Windows-57011" }, { 323, "ibm-874" },
   };
   for (const Case &c : names) {
      EXPECT_STREQ(Unicode_EncodingEnumToName(c.value), c.name);
   }
   /* Every supported value is found by its preferred name, but for the code
    * pages named like an earlier registry set (292-294). */
   for (int32_t v = 0; v <= STRING_ENCODING_MAX_SPECIFIED; v++) {
      // The round trip may end in STRING_ENCODING_UNKNOWN, since the table also names encodings
      // that lookup rejects, such as KOI8-R at 230. Value 294 shows why the skipped range exists:
      // its name is ISO-2022-JP, which looks up as 29.
      StringEncoding found = Unicode_EncodingNameToEnum(Unicode_EncodingEnumToName(v));
      if (found != STRING_ENCODING_UNKNOWN && (v < 292 || v > 294)) {
         EXPECT_EQ(found, v) << Unicode_EncodingEnumToName(v);
      }
   }
   // The default stands for whatever encoding the process runs in, so the test compares two names
   // instead of fixing one, and holds in any locale.
   EXPECT_STREQ(Unicode_EncodingEnumToName(STRING_ENCODING_DEFAULT),
                Unicode_EncodingEnumToName(Unicode_GetCurrentEncoding()));
}

TEST(UnicodeTable, NameLookup)
{
   struct Case {
      const char *name;
      StringEncoding value;
   } cases[] = {
      { "UTF-8", 0 }, { "utf8", 0 }, { "UTF_8", 0 }, { "Utf-8", 0 }, { "latin1", 8 },
      { "Windows-1252", 35 }, { "windows-1252", 35 }, { "cp1252", 35 }, { "ASMO-708", 13 },
      { "windows-708", 13 }, { "ANSI_X3.4-1968", 7 }, { "US-ASCII", 7 }, { "Shift_JIS", 27 },
      { "windows-1252x", STRING_ENCODING_UNKNOWN }, { "EUC-JP", STRING_ENCODING_UNKNOWN },
      { "KOI8-R", STRING_ENCODING_UNKNOWN }, { "", STRING_ENCODING_UNKNOWN },
      { "windows-57011", 314 }, { "Windows-50221", 293 }, { "Windows-50222", -2 },
      { "ISO-2022-JP", 29 },
      /* Names that differ only in case can name different rows, whichever
       * is looked up first. */
      { "iso-8859-8-i", STRING_ENCODING_UNKNOWN }, { "ISO-8859-8-I", 107 },
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Unicode_EncodingNameToEnum(c.name), c.value) << c.name;
      /* A second lookup goes through the cache and agrees. */
      EXPECT_EQ(Unicode_EncodingNameToEnum(c.name), c.value) << c.name;
   }
   EXPECT_TRUE(Unicode_IsEncodingValid(0));
   EXPECT_TRUE(Unicode_IsEncodingValid(323));
   EXPECT_FALSE(Unicode_IsEncodingValid(324));
   EXPECT_FALSE(Unicode_IsEncodingValid(-1));
   EXPECT_EQ(Unicode_ResolveEncoding(STRING_ENCODING_DEFAULT), Unicode_GetCurrentEncoding());
   EXPECT_EQ(Unicode_ResolveEncoding(9), 9);
}

TEST(UnicodeTable, UnknownValueStops)
{
   // EXPECT_EXIT runs the call in a child process, so the exit does not end the test run. Both the
   // status and the text on stderr must match; 400 lies above the last valid value, 323.
   EXPECT_EXIT(Unicode_EncodingEnumToName(400), ::testing::ExitedWithCode(255),
               "NOT_REACHED");
}

TEST(UnicodeConvert, IntoUtf8)
{
   char *s = Unicode_AllocWithLength("caf\xE9", -1, STRING_ENCODING_ISO_8859_1);
   EXPECT_STREQ(s, "caf\xC3\xA9");
   free(s);
   EXPECT_EQ(Unicode_AllocWithLength(nullptr, 3, STRING_ENCODING_UTF8), nullptr);

   /* Invalid UTF-8 is never cut: each bad sequence becomes U+FFFD. */
   s = Unicode_Alloc("caf\xE9.tqx", STRING_ENCODING_UTF8);
   // E9 would open a three-byte sequence, but the dot after it is no continuation byte. The single
   // bad byte becomes EF BF BD and the suffix survives.
   EXPECT_STREQ(s, "caf\xEF\xBF\xBD.tqx");
   free(s);

   // D83D DE00 is a surrogate pair: 0x3D * 0x400 + 0x200 + 0x10000 = 0x1F600, four bytes in UTF-8.
   // The units are in host order, so reading them as UTF16_LE below suits a little-endian host.
   const uint16_t utf16[] = { 'a', 0xE9, 0xD83D, 0xDE00, 0 };
   s = Unicode_Alloc(utf16, STRING_ENCODING_UTF16_LE);
   EXPECT_STREQ(s, "a\xC3\xA9\xF0\x9F\x98\x80");
   free(s);
   s = Unicode_Alloc(utf16, STRING_ENCODING_UTF16);   /* host order, no BOM needed */
   EXPECT_STREQ(s, "a\xC3\xA9\xF0\x9F\x98\x80");
   free(s);
   const uint32_t utf32[] = { 'a', 0x1F600, 0 };
   s = Unicode_Alloc(utf32, STRING_ENCODING_UTF32);
   EXPECT_STREQ(s, "a\xF0\x9F\x98\x80");
   free(s);

   char in1[] = "one";
   char in2[] = "tw\xF6";
   char *list[] = { in1, in2, nullptr };
   char **out = Unicode_AllocList(list, -1, STRING_ENCODING_ISO_8859_1);
   ASSERT_NE(out, nullptr);
   EXPECT_STREQ(out[0], "one");
   EXPECT_STREQ(out[1], "tw\xC3\xB6");
   EXPECT_EQ(out[2], nullptr);
   // The strings and the list are separate blocks. The strings go first, because their addresses
   // are held in the list.
   free(out[0]);
   free(out[1]);
   free(out);

   s = Unicode_Join("a", "b", "\xC3\xA9", nullptr);
   EXPECT_STREQ(s, "ab\xC3\xA9");
   free(s);
   EXPECT_EQ(Unicode_Join(nullptr, "b", nullptr), nullptr);
   s = Unicode_Format("%s-%d", "x", 5);
   EXPECT_STREQ(s, "x-5");
   free(s);
}

TEST(UnicodeConvert, OutOfUtf8)
{
   EXPECT_EQ(Unicode_GetAllocBytes("\xC3\xA9", STRING_ENCODING_US_ASCII), nullptr);
   void *b = Unicode_GetAllocBytes("\xC3\xA9", STRING_ENCODING_UTF16_LE);
   // Four bytes take in the unit 00E9 and its two-byte terminator, so the width of the terminator
   // is checked too.
   EXPECT_EQ(Bytes(b, 4), std::string("\xE9\0\0\0", 4));
   free(b);
   b = Unicode_GetAllocBytes("caf\xC3\xA9", STRING_ENCODING_ISO_8859_1);
   EXPECT_STREQ((char *)b, "caf\xE9");
   free(b);
   // These three bytes are U+20AC, the euro sign, which windows-1252 keeps at 0x80. ISO 8859-1 has
   // no such character, so this tells the two code pages apart.
   b = Unicode_GetAllocBytes("\xE2\x82\xAC", STRING_ENCODING_WINDOWS_1252);
   EXPECT_STREQ((char *)b, "\x80");
   free(b);
   EXPECT_EQ(Unicode_GetAllocBytes("\xE4\xB8\xAD", STRING_ENCODING_WINDOWS_1252), nullptr);
   EXPECT_EQ(Unicode_GetAllocBytes(nullptr, STRING_ENCODING_UTF8), nullptr);
   b = Unicode_GetAllocBytesN("abc", STRING_ENCODING_UTF8, 2);
   EXPECT_STREQ((char *)b, "ab");
   free(b);

   EXPECT_TRUE(Unicode_CanGetBytesWithEncoding(nullptr, STRING_ENCODING_US_ASCII));
   EXPECT_TRUE(Unicode_CanGetBytesWithEncoding("abc", STRING_ENCODING_US_ASCII));
   EXPECT_FALSE(Unicode_CanGetBytesWithEncoding("\xC3\xA9", STRING_ENCODING_US_ASCII));

   char ok[] = "abc";
   char bad[] = "\xE4\xB8\xAD";
   char *list[] = { ok, bad, nullptr };
   EXPECT_EQ(Unicode_GetAllocList(list, -1, STRING_ENCODING_ISO_8859_1), nullptr);
   // With a length of 1 the conversion stops before the string that cannot be represented, so the
   // same list now succeeds.
   char **out = Unicode_GetAllocList(list, 1, STRING_ENCODING_ISO_8859_1);
   ASSERT_NE(out, nullptr);
   EXPECT_STREQ(out[0], "abc");
   free(out[0]);
   free(out);
}

TEST(UnicodeConvert, CopyBytes)
{
   char buf[16];
   size_t len = 99;
   // The limit includes the terminator: the text needs 1 + 2 + 1 = 4 bytes. With 3, the two-byte
   // character is left out whole rather than split; the call reports false, yet the buffer is
   // terminated and len counts what was written without the terminator.
   EXPECT_FALSE(Unicode_CopyBytes(buf, "a\xC3\xA9", 3, &len, STRING_ENCODING_UTF8));
   EXPECT_STREQ(buf, "a");
   EXPECT_EQ(len, 1u);
   EXPECT_TRUE(Unicode_CopyBytes(buf, "a\xC3\xA9", 4, &len, STRING_ENCODING_UTF8));
   EXPECT_STREQ(buf, "a\xC3\xA9");
   EXPECT_EQ(len, 3u);

   EXPECT_FALSE(Unicode_CopyBytes(buf, "\xC3\xA9", 16, &len, STRING_ENCODING_US_ASCII));
   EXPECT_EQ(len, 0u);

   /* A surrogate pair that does not fit whole is dropped whole. */
   EXPECT_FALSE(Unicode_CopyBytes(buf, "a\xF0\x9F\x98\x80", 6, &len,
                                  STRING_ENCODING_UTF16_LE));
   // Of 6 bytes, 'a' and the terminator take 2 each, leaving 2 where the pair needs 4. With 8
   // bytes everything fits and len is 2 + 4 = 6.
   EXPECT_EQ(len, 2u);
   EXPECT_EQ(Bytes(buf, 4), std::string("a\0\0\0", 4));
   EXPECT_TRUE(Unicode_CopyBytes(buf, "a\xF0\x9F\x98\x80", 8, &len,
                                 STRING_ENCODING_UTF16_LE));
   EXPECT_EQ(len, 6u);

   EXPECT_TRUE(Unicode_CopyBytes(buf, "caf\xC3\xA9", 6, &len, STRING_ENCODING_ISO_8859_1));
   EXPECT_STREQ(buf, "caf\xE9");
   EXPECT_FALSE(Unicode_CopyBytes(buf, "\xE4\xB8\xAD", 6, &len, STRING_ENCODING_ISO_8859_1));
}

TEST(UnicodeConvert, SizesAndValidity)
{
   // These are upper bounds, not real sizes: this text takes 6 bytes in UTF-16 with its
   // terminator, against 24 here. The test fixes the exact figures, so changing how the bound is
   // computed means changing them as well.
   EXPECT_EQ(Unicode_BytesNeeded("a\xC3\xA9", STRING_ENCODING_UTF16_LE), 24u);
   EXPECT_EQ(Unicode_BytesNeeded("a\xC3\xA9", STRING_ENCODING_UTF8), 4u);
   EXPECT_EQ(Unicode_BytesNeeded("ab", STRING_ENCODING_UTF32_LE), 48u);
   EXPECT_EQ(Unicode_BytesNeeded("ab", STRING_ENCODING_WINDOWS_1252), 12u);
   EXPECT_EQ(Unicode_BytesNeeded("ab", STRING_ENCODING_SHIFT_JIS), 84u);

   const uint16_t utf16[] = { 'a', 'b', 0, 'c' };
   // The 'c' behind the zero unit must not be counted: two units make 4 bytes, while
   // Unicode_Utf16Length gives units.
   EXPECT_EQ(Unicode_LengthInBytes(utf16, STRING_ENCODING_UTF16_LE), 4u);
   EXPECT_EQ(Unicode_Utf16Length(utf16), 2u);
   uint16_t *dup = Unicode_Utf16Duplicate(utf16);
   EXPECT_EQ(Bytes(dup, 6), Bytes(utf16, 6));
   free(dup);
   EXPECT_EQ(Unicode_Utf16Duplicate(nullptr), nullptr);
   // In little-endian order 0x100 begins with a zero byte, so a scan for the terminator has to
   // test whole four-byte units; a byte scan would return 0.
   const uint32_t utf32[] = { 0x100, 0 };
   EXPECT_EQ(Unicode_LengthInBytes(utf32, STRING_ENCODING_UTF32_LE), 4u);
   EXPECT_EQ(Unicode_ByteLength("a\xC3\xA9"), 3u);

   EXPECT_TRUE(Unicode_IsBufferValid(nullptr, 5, STRING_ENCODING_UTF8));
   EXPECT_TRUE(Unicode_IsBufferValid("a\xC3\xA9", -1, STRING_ENCODING_UTF8));
   EXPECT_FALSE(Unicode_IsBufferValid("a\xC3", -1, STRING_ENCODING_UTF8));
   EXPECT_FALSE(Unicode_IsBufferValid("a\x80", 2, STRING_ENCODING_US_ASCII));
   // 0x82 is a lead byte in Shift_JIS, valid with a trail byte after it and cut short when alone.
   EXPECT_TRUE(Unicode_IsBufferValid("\x82\xA0", 2, STRING_ENCODING_SHIFT_JIS));
   EXPECT_FALSE(Unicode_IsBufferValid("\x82", 1, STRING_ENCODING_SHIFT_JIS));
   EXPECT_TRUE(Unicode_IsValidUtf8("\xC3\xA9"));
   // ED A0 80 has the shape of a three-byte sequence but would decode to the surrogate U+D800,
   // which UTF-8 forbids.
   EXPECT_FALSE(Unicode_IsValidUtf8("\xED\xA0\x80"));

   char *e = Unicode_EscapeBuffer("a\tb\\", -1, STRING_ENCODING_UTF8);
   // The backslash is escaped too, so a literal one in the text cannot be mistaken for the start
   // of an escape.
   EXPECT_STREQ(e, "a\\x09b\\x5C");
   free(e);
   e = Unicode_EscapeBuffer("\xC3\xA9\x7F", 3, STRING_ENCODING_UTF8);
   EXPECT_STREQ(e, "\\xC3\\xA9\\x7F");
   free(e);
}

TEST(UnicodeOperations, Substrings)
{
   // The literal is split because a hex escape takes in as many hex digits as follow; joined, the
   // 'b' would become part of \xA9.
   EXPECT_EQ(Unicode_LengthInCodePoints("a\xC3\xA9" "b"), 3);
   EXPECT_EQ(Unicode_LengthInCodePoints("\xFF"), -1);
   char *s = Unicode_Substr("a\xC3\xA9" "b", 1, 1);
   EXPECT_STREQ(s, "\xC3\xA9");
   free(s);
   // A start beyond the end gives an empty heap string, not NULL, and the caller still frees it.
   s = Unicode_Substr("a\xC3\xA9" "b", 5, 1);
   EXPECT_STREQ(s, "");
   free(s);
   s = Unicode_Substr("a\xC3\xA9" "b", 1, -1);
   EXPECT_STREQ(s, "\xC3\xA9" "b");
   free(s);
   s = Unicode_Substr("abc", 1, 10);
   EXPECT_STREQ(s, "bc");
   free(s);

   EXPECT_EQ(Unicode_FindSubstrInRange("abcabc", 0, -1, "bc", 0, -1), 1);
   EXPECT_EQ(Unicode_FindLastSubstrInRange("abcabc", 0, -1, "bc", 0, -1), 4);
   // Results count code points from the start of the whole string, not of the range: the search
   // begins at 2 and finds 4. In the next case the range of 3 covers "cab", so the match is cut
   // off.
   EXPECT_EQ(Unicode_FindSubstrInRange("abcabc", 2, -1, "bc", 0, -1), 4);
   EXPECT_EQ(Unicode_FindSubstrInRange("abcabc", 2, 3, "bc", 0, -1), -1);
   EXPECT_EQ(Unicode_FindSubstrInRange("abc", 1, -1, "", 0, -1), 1);
   // A length of 0 makes the search text empty, and an empty text matches at the start of the
   // range, even when searching for the last match.
   EXPECT_EQ(Unicode_FindLastSubstrInRange("abc", 2, -1, "xyz", 0, 0), 2);
   EXPECT_EQ(Unicode_FindSubstrInRange("\xC3\xA9" "x\xC3\xA9", 0, -1, "x\xC3\xA9", 0, -1), 1);
   EXPECT_EQ(Unicode_Find("hello", "lo"), 3);

   s = Unicode_ReplaceRange("hello", 1, 3, "EY", 0, -1);
   EXPECT_STREQ(s, "hEYo");
   free(s);
   // Both ranges are in code points: the one replaced is a two-byte character, and "EY" is taken
   // from the middle of "xEYz".
   s = Unicode_ReplaceRange("h\xC3\xA9llo", 1, 1, "xEYz", 1, 2);
   EXPECT_STREQ(s, "hEYllo");
   free(s);
}

TEST(UnicodeOperations, InvalidUtf8Stops)
{
   // The requested range covers just the valid 'a', so the whole string is checked before the
   // range is applied. Unicode_LengthInCodePoints returns -1 for invalid text instead of exiting.
   EXPECT_EXIT(Unicode_Substr("a\xFF", 0, 1), ::testing::ExitedWithCode(255),
               "Unicode_Substr: invalid UTF8 string @");
   EXPECT_EXIT(Unicode_FindSubstrInRange("a\xFF", 0, -1, "a", 0, -1),
               ::testing::ExitedWithCode(255), "Unicode_FindSubstrInRange: invalid UTF8");
}

TEST(UnicodeOperations, Compare)
{
   EXPECT_EQ(Unicode_CompareRange("abc", 0, -1, "ABC", 0, -1, true), 0);
   EXPECT_EQ(Unicode_CompareRange("abc", 0, -1, "ABC", 0, -1, false), 1);
   EXPECT_EQ(Unicode_Compare("ab", "abc"), -1);
   EXPECT_EQ(Unicode_Compare("abc", "ab"), 1);
   EXPECT_EQ(Unicode_CompareIgnoreCase("\xC2\xB5", "\xCE\xBC"), 0);   /* micro sign, mu */
   EXPECT_EQ(Unicode_CompareRange("xabc", 1, 2, "ab", 0, -1, false), 0);
   /* Above the BMP the code point decides, not the surrogate unit. */
   EXPECT_EQ(Unicode_Compare("\xF0\x9F\x98\x80", "\xEF\xBD\xA1"), 1);
   // Invalid text yields -1 here and does not exit. Plain byte order would have given 1, as FF is
   // above 'a'.
   EXPECT_EQ(Unicode_CompareRange("\xFF", 0, -1, "a", 0, -1, false), -1);
}

TEST(UnicodeOperations, FromEscapedAscii)
{
   char *s = Unicode_FromEscapedAscii("a\\u00e9\\U0001F600\\qz\\", true);
   EXPECT_STREQ(s, "a\xC3\xA9\xF0\x9F\x98\x80qz");
   free(s);
   s = Unicode_FromEscapedAscii("a\\u00e9", false);
   EXPECT_STREQ(s, "a\\u00e9");
   free(s);
   // 0x110000 is one past the last code point, 0x10FFFF.
   EXPECT_EXIT(Unicode_FromEscapedAscii("\\U00110000", true), ::testing::ExitedWithCode(255),
               "VERIFY");
   EXPECT_EXIT(Unicode_FromEscapedAscii("\\u00g0", true), ::testing::ExitedWithCode(255),
               "NOT_IMPLEMENTED");
}

TEST(UnicodeInit, ConvertsVectorsOnce)
{
   char a0[] = "prog";
   char a1[] = "arg";
   char *argvIn[] = { a0, a1, nullptr };
   char e0[] = "K=V";
   char *envIn[] = { e0, nullptr };
   char **argv = argvIn;
   char **envp = envIn;
   // Init overwrites the caller's pointers, hence their addresses. The count of 2 leaves out the
   // terminating NULL, which the new vector must have as well.
   Unicode_Init(2, &argv, &envp);
   ASSERT_NE(argv, argvIn);
   EXPECT_STREQ(argv[0], "prog");
   EXPECT_STREQ(argv[1], "arg");
   EXPECT_EQ(argv[2], nullptr);
   EXPECT_STREQ(envp[0], "K=V");
   EXPECT_EQ(envp[1], nullptr);

   /* A second call does nothing. */
   char **argv2 = argvIn;
   char **envp2 = envIn;
   Unicode_Init(2, &argv2, &envp2);
   EXPECT_EQ(argv2, argvIn);

   // A known errno is set just before the call, so a change made by the cleanup would show.
   errno = EBADF;
   // The converted vectors are passed, not argv2 and envp2: those still point at the local arrays,
   // which must not be freed.
   Unicode_Shutdown(2, argv, envp);
   EXPECT_EQ(errno, EBADF);
   /* The name cache comes back on the next lookup. */
   EXPECT_EQ(Unicode_EncodingNameToEnum("utf8"), 0);
}

TEST(UnicodeInit, WideVectors)
{
   uint16_t w0[] = { 'p', 0xE9, 0 };
   uint16_t *wargv[] = { w0, nullptr };
   uint16_t we[] = { 'X', '=', '1', 0 };
   uint16_t *wenvp[] = { we, nullptr };
   char **argv = nullptr;
   char **envp = nullptr;
   // The wide vectors stay separate from the outputs, which start as NULL; the assertion after the
   // call guards the reads of argv[0].
   Unicode_InitWide(1, wargv, wenvp, &argv, &envp);
   ASSERT_NE(argv, nullptr);
   EXPECT_STREQ(argv[0], "p\xC3\xA9");
   EXPECT_STREQ(envp[0], "X=1");
   Unicode_Shutdown(1, argv, envp);
}
