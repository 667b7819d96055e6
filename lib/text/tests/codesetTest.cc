/*
 * Tests of the code-set layer: the UTF-8 validators against an independent
 * strict decoder, the code-point helpers, the UTF converters and case
 * folding, and the generic and named conversions under both back ends.
 */
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/codeset.h"
#include "text/codesetInt.h"
#include "text/codesetUtf.h"

namespace {

/*
 * Well-formed UTF-8 decided by value: decode each sequence by its lead byte
 * and refuse truncation, bad trailing bytes, overlong forms, surrogates and
 * values past U+10FFFF.
 */
bool StrictDecoderAccepts(const unsigned char *b, size_t n)
{
   // Smallest value that needs a sequence of each length, indexed by that length. Slots 0 and 1
   // are never used, since single bytes take the short path below. C0 80 decodes to 0, which is
   // less than 0x80, so it is refused as overlong.
   static const uint32_t minValue[5] = { 0, 0, 0x80, 0x800, 0x10000 };
   size_t i = 0;
   while (i < n) {
      unsigned c = b[i];
      size_t len;
      uint32_t v;
      if (c < 0x80) {
         i++;
         continue;
      } else if ((c & 0xE0) == 0xC0) {
         len = 2, v = c & 0x1F;
      } else if ((c & 0xF0) == 0xE0) {
         len = 3, v = c & 0x0F;
      } else if ((c & 0xF8) == 0xF0) {
         len = 4, v = c & 0x07;
      } else {
         // Trailing bytes 0x80 to 0xBF standing alone and leads 0xF8 to 0xFF end here. Leads 0xF5
         // to 0xF7 pass the mask test above and are refused later by value: F5 80 80 80 gives
         // 0x140000.
         return false;
      }
      // This has to come before the trailing bytes are read, as it keeps b[i + k] inside the
      // buffer. E2 82 alone gives 0 + 3 > 2.
      if (i + len > n) {
         return false;
      }
      for (size_t k = 1; k < len; k++) {
         if ((b[i + k] & 0xC0) != 0x80) {
            return false;
         }
         v = (v << 6) | (b[i + k] & 0x3F);
      }
      // The value is judged only once all its bits are in. ED A0 80 gives 0xD000 + 0x800 = 0xD800,
      // long enough for three bytes but a surrogate.
      if (v < minValue[len] || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) {
         return false;
      }
      i += len;
   }
   return true;
}

/* Sequence length announced by a lead byte (1 for anything else). */
size_t TrailingLength(unsigned char lead)
{
   // The length counts the lead byte itself. The ranges mirror the mask tests of
   // StrictDecoderAccepts, so C0, C1 and F5 to F7 announce a length although no valid text starts
   // with them.
   return lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 && lead < 0xF0 ? 3
        : lead >= 0xC0 && lead < 0xE0 ? 2 : 1;
}

// The unsigned loop variable matters: a negative char would be sign-extended and print as eight
// digits. The buffer holds two digits, a space and the NUL.
std::string Hex(const std::string &s)
{
   std::string out;
   char buf[4];
   for (unsigned char c : s) {
      snprintf(buf, sizeof buf, "%02X ", c);
      out += buf;
   }
   return out;
}

struct Result {
   bool ok;
   std::string bytes;
};

// Runs one conversion and checks the output contract on the way, so each test that calls it covers
// the terminator and the null result on failure too. The checks are EXPECT because gtest's ASSERT
// macros cannot be used in a function that returns a value.
Result Convert(const char *from, const std::string &in, const char *to, unsigned mode)
{
   char *out = nullptr;
   size_t len = 0;
   bool ok = CodeSet_GenericToGeneric(from, in.data(), in.size(), to, mode, &out, &len);
   Result r{ ok, ok ? std::string(out, len) : std::string() };
   if (ok) {
      /* Four zero bytes follow the text. */
      EXPECT_EQ(std::string(out + len, 4), std::string(4, '\0'));
   } else {
      EXPECT_EQ(out, nullptr);
   }
   // The bytes were copied into r above, so the buffer can go. After a failure out is expected to
   // be null, and free accepts that.
   free(out);
   return r;
}

} // namespace

// Compares both validators with the reference decoder over generated buffers. Mismatches are
// counted and only the first is kept as hex, so a broken validator yields one readable failure
// instead of millions.
TEST(CodeSetUtf8, ValidatorAgreesWithStrictDecoder)
{
   size_t checked = 0;
   size_t mismatches = 0;
   std::string firstMismatch;
   auto check = [&](const unsigned char *buf, size_t n) {
      checked++;
      bool expected = StrictDecoderAccepts(buf, n);
      // Utf_IsLegalUtf8Sequence judges a single sequence, so it is compared only when the buffer
      // is exactly as long as its lead announces. 41 41 is valid text of two characters, but its
      // lead announces 1, so only the whole-buffer validator is asked.
      bool oneSequence = n == TrailingLength(buf[0]);
      if (CodeSet_IsValidUtf8((const char *)buf, n) != expected ||
          (oneSequence && Utf_IsLegalUtf8Sequence(buf, buf + n) != expected)) {
         if (mismatches++ == 0) {
            firstMismatch = Hex(std::string((const char *)buf, n));
         }
      }
   };

   /* Every lead byte followed by up to three bytes from a set that covers
    * each boundary of the trailing-byte ranges; the shorter buffers are the
    * truncated sequences. */
   const unsigned char edges[] = { 0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                   0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4,
                                   0xF5, 0xFF };
   // 256 leads, 20 edge bytes in each of three positions and four lengths make 8,192,000 checks.
   // Bytes past n still vary, so a validator that looked beyond its length would be likely to
   // disagree.
   for (unsigned lead = 0; lead < 256; lead++) {
      unsigned char buf[4] = { (unsigned char)lead };
      for (unsigned char b1 : edges) {
         buf[1] = b1;
         for (unsigned char b2 : edges) {
            buf[2] = b2;
            for (unsigned char b3 : edges) {
               buf[3] = b3;
               for (size_t n = 1; n <= 4; n++) {
                  check(buf, n);
               }
            }
         }
      }
   }
   /* Every two- and three-byte sequence with a multi-byte lead. */
   for (unsigned lead = 0xC0; lead < 0xF0; lead++) {
      for (unsigned b1 = 0; b1 < 256; b1++) {
         for (unsigned b2 = 0; b2 < 256; b2++) {
            unsigned char buf[3] = { (unsigned char)lead, (unsigned char)b1,
                                     (unsigned char)b2 };
            check(buf, lead < 0xE0 ? 2 : 3);
            // A two-byte lead has no use for b2, so one pass is enough. This leaves 32 * 256 =
            // 8,192 two-byte checks beside 16 * 65,536 = 1,048,576 three-byte ones.
            if (lead < 0xE0) {
               break;
            }
         }
      }
   }
   EXPECT_EQ(mismatches, 0u) << "first: " << firstMismatch;
   // Zero mismatches would also be the result of loops that checked nothing; this rules that out.
   EXPECT_GT(checked, 1000000u);
}

TEST(CodeSetUtf8, NamedBoundaryCases)
{
   struct Case {
      const char *bytes;
      bool valid;
   } cases[] = {
      { "\xC0\x80", false },                 /* overlong NUL */
      { "\xC1\xBF", false },                 /* overlong */
      { "\xE0\x9F\xBF", false },             /* overlong three-byte */
      { "\xF0\x8F\xBF\xBF", false },         /* overlong four-byte */
      { "\xED\x9F\xBF", true },              /* U+D7FF */
      { "\xED\xA0\x80", false },             /* U+D800 */
      { "\xED\xBF\xBF", false },             /* U+DFFF */
      { "\xEE\x80\x80", true },              /* U+E000 */
      { "\xF4\x8F\xBF\xBF", true },          /* U+10FFFF */
      { "\xF4\x90\x80\x80", false },         /* U+110000 */
      { "\xF5\x80\x80\x80", false },
      { "\xE2\x82", false },                 /* truncated */
      { "\xF0\x9F\x98", false },             /* truncated */
      { "a\xC3\xA9" "b", true },
   };
   for (const Case &c : cases) {
      // Rows are measured with strlen, so none may hold a zero byte. Text with an embedded NUL is
      // tested after the loop with explicit lengths.
      size_t n = strlen(c.bytes);
      EXPECT_EQ(CodeSet_IsValidUtf8(c.bytes, n), c.valid) << Hex(c.bytes);
      EXPECT_EQ(CodeSet_IsStringValidUtf8(c.bytes), c.valid) << Hex(c.bytes);
      // The reference decoder is held to the same hand-written verdicts, because the generated
      // comparisons are only as good as it is.
      EXPECT_EQ(StrictDecoderAccepts((const unsigned char *)c.bytes, n), c.valid);
   }
   EXPECT_TRUE(CodeSet_IsValidUtf8("", 0));
   EXPECT_TRUE(CodeSet_IsValidUtf8String("", 0));
   // An embedded NUL is valid UTF-8 for the counted check, while the String variant refuses it.
   EXPECT_TRUE(CodeSet_IsValidUtf8("a\0b", 3));
   EXPECT_FALSE(CodeSet_IsValidUtf8String("a\0b", 3));
}

/* Long ASCII runs are stepped over in wide blocks: a character of every
 * length, valid or not, anywhere in them (at and across every block edge)
 * is judged as the strict decoder judges it. */
TEST(CodeSetUtf8, ACharacterAnywhereInALongAsciiRunIsJudgedAsAlone)
{
   const char *const inserts[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF",
                                  "\x80", "\xC3", "\xED\xA0\x80", "\xE2\x82"};
   for (const char *insert : inserts) {
      for (size_t length : {63u, 64u, 65u, 200u}) {
         // The last position puts the insert at the very end of the text. There E2 82 is cut off
         // by the end; at earlier positions it is followed by 'a', a bad trailing byte, so both
         // kinds of failure are covered.
         for (size_t at = 0; at + strlen(insert) <= length; at++) {
            std::string text(length, 'a');
            text.replace(at, strlen(insert), insert);
            bool expected = StrictDecoderAccepts((const unsigned char *)text.data(), text.size());
            ASSERT_EQ(CodeSet_IsValidUtf8(text.data(), text.size()), expected)
               << Hex(insert) << " at " << at << " of " << length;
         }
      }
   }
}

TEST(CodeSetUtf8, AStringsLengthAndValidityComeTogetherWhereverItLies)
{
   /* Each text ends at the last byte of a page whose successor is not
    * mapped, at every alignment, with what follows its NUL never read as
    * part of it. */
   const size_t page = (size_t)sysconf(_SC_PAGESIZE);
   // Two pages are mapped and the second is then made inaccessible, so a read past the first page
   // faults instead of passing unnoticed.
   void *map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
   ASSERT_NE(map, MAP_FAILED);
   ASSERT_EQ(mprotect((char *)map + page, page, PROT_NONE), 0);
   char *pageEnd = (char *)map + page;
   const char *const inserts[] = {"", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xFF", "\xE2\x82"};
   for (const char *insert : inserts) {
      for (size_t length : {0u, 1u, 31u, 32u, 33u, 64u, 65u, 130u}) {
         for (size_t at : {(size_t)0, length / 2, length}) {
            std::string text(length, 'a');
            // A non-empty insert does not fit at the end position or in texts that are too short.
            // Only the empty insert is tried with length 0.
            if (at + strlen(insert) > length) {
               continue;
            }
            text.replace(at, strlen(insert), insert);
            bool expected = CodeSet_IsValidUtf8(text.data(), text.size());
            // Each step moves the start down by one byte. Forty steps cover every alignment within
            // a 32-byte block, with 0 to 39 bytes left after the NUL.
            for (size_t tail = 1; tail <= 40; tail++) {
               /* tail bytes from the NUL to the page's end: 0xFF after it */
               char *start = pageEnd - tail - length;
               memcpy(start, text.data(), length);
               start[length] = '\0';
               // The fill ends exactly at the page's end: length + 1 + (tail - 1) = length + tail.
               // With tail 1 nothing is filled and the NUL is the last readable byte. 0xFF is
               // never valid UTF-8, so taking it for text would change the verdict.
               memset(start + length + 1, 0xFF, tail - 1);
               // A starting value that matches none of the lengths shows that the call really
               // stored one. The length is expected for invalid text as well.
               size_t got = 12345;
               ASSERT_EQ(CodeSet_IsStringValidUtf8Length(start, &got), expected)
                  << Hex(insert) << " at " << at << " of " << length << ", tail " << tail;
               ASSERT_EQ(got, length) << Hex(insert) << " at " << at << ", tail " << tail;
            }
         }
      }
   }
   munmap(map, 2 * page);
}

// CodeSet_GetUtf8 returns the number of bytes used, or 0 when it cannot decode. It refuses
// overlong forms and truncation but not surrogates or values past U+10FFFF, so a caller that needs
// valid text has to validate separately.
TEST(CodeSetUtf8, GetUtf8IsLenientAboutSurrogates)
{
   uint32_t cp = 0;
   const char overlong[] = "\xC0\x80";
   EXPECT_EQ(CodeSet_GetUtf8(overlong, overlong + 2, &cp), 0);
   const char surrogate[] = "\xED\xA0\x80";
   EXPECT_EQ(CodeSet_GetUtf8(surrogate, surrogate + 3, &cp), 3);
   EXPECT_EQ(cp, 0xD800u);
   EXPECT_FALSE(CodeSet_IsValidUtf8(surrogate, 3));
   const char high[] = "\xF4\xBF\xBF\xBF";
   // 0x100000 + 0x3F000 + 0xFC0 + 0x3F = 0x13FFFF, past the Unicode limit but still decoded.
   EXPECT_EQ(CodeSet_GetUtf8(high, high + 4, &cp), 4);
   EXPECT_EQ(cp, 0x13FFFFu);
   const char euro[] = "\xE2\x82\xAC";
   EXPECT_EQ(CodeSet_GetUtf8(euro, euro + 2, &cp), 0);   /* past the end */
   EXPECT_EQ(CodeSet_GetUtf8(euro, euro + 3, nullptr), 3);
}

TEST(CodeSetUtf8, CodePointsAndOffsets)
{
   EXPECT_EQ(CodeSet_LengthInCodePoints("a\xC3\xA9"), 2);
   EXPECT_EQ(CodeSet_LengthInCodePoints("\xFF"), -1);
   EXPECT_EQ(CodeSet_LengthInCodePoints(""), 0);
   // Two code points are 'a' with one byte and U+00E9 with two, so the offset is 3. An offset
   // equal to the length gives the end of the string; one more gives -1.
   EXPECT_EQ(CodeSet_CodePointOffsetToByteOffset("a\xC3\xA9" "b", 2), 3);
   EXPECT_EQ(CodeSet_CodePointOffsetToByteOffset("ab", 2), 2);
   EXPECT_EQ(CodeSet_CodePointOffsetToByteOffset("ab", 3), -1);

   uint32_t *utf32 = nullptr;
   ASSERT_TRUE(CodeSet_Utf8ToUtf32("a\xF0\x9F\x98\x80", &utf32));
   EXPECT_EQ(utf32[0], 0x61u);
   EXPECT_EQ(utf32[1], 0x1F600u);
   EXPECT_EQ(utf32[2], 0u);
   char *utf8 = nullptr;
   ASSERT_TRUE(CodeSet_Utf32ToUtf8(utf32, &utf8));
   EXPECT_STREQ(utf8, "a\xF0\x9F\x98\x80");
   free(utf8);
   free(utf32);

   // utf32 still holds the freed pointer here, so finding it null afterwards shows that a failed
   // call overwrites the output.
   EXPECT_FALSE(CodeSet_Utf8ToUtf32("\xED\xA0\x80", &utf32));
   EXPECT_EQ(utf32, nullptr);
   // Null input is a success with null output, unlike ill-formed input, which fails with null
   // output.
   EXPECT_TRUE(CodeSet_Utf8ToUtf32(nullptr, &utf32));
   EXPECT_EQ(utf32, nullptr);
   const uint32_t tooBig[] = { 0x61, 0x110000, 0 };
   EXPECT_FALSE(CodeSet_Utf32ToUtf8(tooBig, &utf8));
   EXPECT_EQ(utf8, nullptr);
}

TEST(CodeSetUtf, ConvertersStrictAndLenient)
{
   /* UTF-32 to UTF-16: surrogate values and values past U+10FFFF. */
   {
      const Utf32 src[] = { 0x41, 0xD800, 0x42 };
      Utf16 out[8];
      const Utf32 *s = src;
      Utf16 *t = out;
      // The converters advance both pointers as they go, which is why s and t are reset before
      // each call. A strict stop leaves s on the offending value and t after the last unit
      // written.
      EXPECT_EQ(Utf_Utf32ToUtf16(&s, src + 3, &t, out + 8, UTF_STRICT), UTF_SOURCE_ILLEGAL);
      EXPECT_EQ(s - src, 1);
      EXPECT_EQ(t - out, 1);
      s = src;
      t = out;
      EXPECT_EQ(Utf_Utf32ToUtf16(&s, src + 3, &t, out + 8, UTF_LENIENT), UTF_CONVERSION_OK);
      EXPECT_EQ(out[1], 0xFFFD);
      const Utf32 big[] = { 0x110000, 0x1F600 };
      s = big;
      t = out;
      // A value past U+10FFFF does not stop the strict conversion as a surrogate does: the rest is
      // converted and the error is still returned. 0x1F600 - 0x10000 = 0xF600, whose upper ten
      // bits 0x3D give 0xD83D and lower ten bits 0x200 give 0xDE00.
      EXPECT_EQ(Utf_Utf32ToUtf16(&s, big + 2, &t, out + 8, UTF_STRICT), UTF_SOURCE_ILLEGAL);
      ASSERT_EQ(t - out, 2);   /* the big value skipped, the pair written */
      EXPECT_EQ(out[0], 0xD83D);
      EXPECT_EQ(out[1], 0xDE00);
      s = big + 1;
      t = out;
      // There is room for one unit but the pair needs two. The source stays on the value, so a
      // caller can go on from there with more room.
      EXPECT_EQ(Utf_Utf32ToUtf16(&s, big + 2, &t, out + 1, UTF_STRICT), UTF_TARGET_EXHAUSTED);
      EXPECT_EQ(s, big + 1);
   }
   /* UTF-16 to UTF-8 and UTF-32: unpaired surrogates. */
   {
      const Utf16 src[] = { 0x61, 0xDC00, 0x62 };
      Utf8 out[16];
      const Utf16 *s = src;
      Utf8 *t = out;
      EXPECT_EQ(Utf_Utf16ToUtf8(&s, src + 3, &t, out + 16, UTF_STRICT), UTF_SOURCE_ILLEGAL);
      EXPECT_EQ(s - src, 1);
      s = src;
      t = out;
      EXPECT_EQ(Utf_Utf16ToUtf8(&s, src + 3, &t, out + 16, UTF_LENIENT), UTF_CONVERSION_OK);
      // From UTF-16, lenient mode keeps the unpaired surrogate as three bytes, 0xDC00 becoming ED
      // B0 80. From UTF-32 to UTF-16, above, it was replaced by U+FFFD.
      EXPECT_EQ(std::string((char *)out, t - out), "a\xED\xB0\x80" "b");

      Utf32 wide[4];
      s = src;
      Utf32 *w = wide;
      EXPECT_EQ(Utf_Utf16ToUtf32(&s, src + 3, &w, wide + 4, UTF_LENIENT), UTF_CONVERSION_OK);
      EXPECT_EQ(wide[1], 0xDC00u);
      const Utf16 cut[] = { 0xD83D };
      s = cut;
      w = wide;
      // A high surrogate at the end of the input counts as exhausted, not illegal, because its
      // partner may come in the next piece.
      EXPECT_EQ(Utf_Utf16ToUtf32(&s, cut + 1, &w, wide + 4, UTF_STRICT), UTF_SOURCE_EXHAUSTED);
   }
   /* UTF-8 to UTF-16 and UTF-32 refuse ill-formed input in both modes. */
   {
      const Utf8 bad[] = { 'a', 0xED, 0xA0, 0x80 };
      Utf16 out[8];
      const Utf8 *s = bad;
      Utf16 *t = out;
      EXPECT_EQ(Utf_Utf8ToUtf16(&s, bad + 4, &t, out + 8, UTF_LENIENT), UTF_SOURCE_ILLEGAL);
      EXPECT_EQ(s - bad, 1);
      const Utf8 emoji[] = { 0xF0, 0x9F, 0x98, 0x80 };
      s = emoji;
      t = out;
      EXPECT_EQ(Utf_Utf8ToUtf16(&s, emoji + 4, &t, out + 1, UTF_STRICT), UTF_TARGET_EXHAUSTED);
      // A surrogate pair is written whole or not at all.
      EXPECT_EQ(t, out);
      Utf32 wide[2];
      Utf32 *w = wide;
      s = emoji;
      EXPECT_EQ(Utf_Utf8ToUtf32(&s, emoji + 3, &w, wide + 2, UTF_STRICT), UTF_SOURCE_EXHAUSTED);
      s = emoji;
      EXPECT_EQ(Utf_Utf8ToUtf32(&s, emoji + 4, &w, wide + 2, UTF_STRICT), UTF_CONVERSION_OK);
      EXPECT_EQ(wide[0], 0x1F600u);
   }
   /* UTF-32 to UTF-8 (beside the printf engine). */
   {
      const Utf32 big[] = { 0x110000 };
      Utf8 out[4];
      const Utf32 *s = big;
      Utf8 *t = out;
      // Even lenient mode reports the value as illegal, yet U+FFFD is written for it, so the
      // output is usable despite the return code.
      EXPECT_EQ(Utf_Utf32ToUtf8(&s, big + 1, &t, out + 4, UTF_LENIENT), UTF_SOURCE_ILLEGAL);
      EXPECT_EQ(std::string((char *)out, t - out), "\xEF\xBF\xBD");
      const Utf32 euro[] = { 0x20AC };
      s = euro;
      t = out;
      EXPECT_EQ(Utf_Utf32ToUtf8(&s, euro + 1, &t, out + 2, UTF_LENIENT), UTF_TARGET_EXHAUSTED);
      EXPECT_EQ(t, out);
   }
}

TEST(CodeSetUtf, LegalSequences)
{
   const Utf8 e0[] = { 0xE0, 0xA0, 0x80 };
   // E0 9F 80 would decode to 0x7C0, below the three-byte minimum of 0x800. F4 90 80 80 below
   // would be 0x110000, one past the last code point.
   const Utf8 e0bad[] = { 0xE0, 0x9F, 0x80 };
   const Utf8 f4bad[] = { 0xF4, 0x90, 0x80, 0x80 };
   EXPECT_TRUE(Utf_IsLegalUtf8(e0, 3));
   EXPECT_FALSE(Utf_IsLegalUtf8(e0bad, 3));
   EXPECT_FALSE(Utf_IsLegalUtf8(f4bad, 4));
   EXPECT_FALSE(Utf_IsLegalUtf8(e0, 2));          /* length must match the lead */
   EXPECT_FALSE(Utf_IsLegalUtf8Sequence(e0, e0 + 2));
   EXPECT_TRUE(Utf_IsLegalUtf8Sequence(e0, e0 + 3));
}

TEST(CodeSetUtf, SimpleCaseFolding)
{
   EXPECT_EQ(Utf_FoldCase16(0x41), 0x61);
   EXPECT_EQ(Utf_FoldCase16(0x61), 0x61);
   EXPECT_EQ(Utf_FoldCase16(0xB5), 0x3BC);
   EXPECT_EQ(Utf_FoldCase16(0x345), 0x3B9);
   // The full folding of U+0130 is two code points, which a function returning one unit cannot
   // express, so the character maps to itself.
   EXPECT_EQ(Utf_FoldCase16(0x130), 0x130);      /* only full and Turkic foldings */
   EXPECT_EQ(Utf_FoldCase16(0xFF21), 0xFF41);    /* fullwidth A */
   EXPECT_EQ(Utf_FoldCase16(0x4E2D), 0x4E2D);    /* a page without foldings */
}

TEST(CodeSetCurrent, EnvironmentRules)
{
   // The environment belongs to the whole process, so it is put back at the end. The flag keeps an
   // unset variable apart from one set to an empty value.
   struct Saved {
      std::string name;
      bool set;
      std::string value;
   };
   std::vector<Saved> saved;
   for (const char *name : { "G_FILENAME_ENCODING", "G_BROKEN_FILENAMES" }) {
      const char *v = getenv(name);
      saved.push_back({ name, v != nullptr, v != nullptr ? v : "" });
   }
   // CodeSet_ComputeCurrentCodeSet works the answer out afresh on each call, so changes to the
   // environment show at once. The caller owns the returned string.
   auto current = [] {
      char *cs = CodeSet_ComputeCurrentCodeSet();
      std::string s = cs;
      free(cs);
      return s;
   };
   unsetenv("G_BROKEN_FILENAMES");
   // Of a comma-separated list, the first name is the one used.
   setenv("G_FILENAME_ENCODING", "ISO-8859-1,UTF-8", 1);
   EXPECT_EQ(current(), "ISO-8859-1");
   unsetenv("G_FILENAME_ENCODING");
   EXPECT_EQ(current(), "UTF-8");
   setenv("G_FILENAME_ENCODING", "", 1);
   EXPECT_EQ(current(), "UTF-8");
   // The locale's encoding depends on the machine, so it is only required to be non-empty. It is
   // then the expected answer for G_BROKEN_FILENAMES with no G_FILENAME_ENCODING set.
   setenv("G_FILENAME_ENCODING", "@locale", 1);
   std::string locale = current();
   EXPECT_FALSE(locale.empty());
   unsetenv("G_FILENAME_ENCODING");
   setenv("G_BROKEN_FILENAMES", "1", 1);
   EXPECT_EQ(current(), locale);
   for (const Saved &s : saved) {
      if (s.set) {
         setenv(s.name.c_str(), s.value.c_str(), 1);
      } else {
         unsetenv(s.name.c_str());
      }
   }
   /* The process keeps its first answer. */
   EXPECT_EQ(CodeSet_GetCurrentCodeSet(), CodeSet_GetCurrentCodeSet());
}

// Runs each test with the back end given by the parameter, true for ICU and false for iconv. The
// selection outlives a test, so TearDown puts ICU back for whatever runs next.
class CodeSetBackEnd : public ::testing::TestWithParam<bool> {
protected:
   void SetUp() override { CodeSet_SelectBackEnd(GetParam()); }
   void TearDown() override { CodeSet_SelectBackEnd(true); }
};

TEST_P(CodeSetBackEnd, GenericConversions)
{
   Result r = Convert("UTF-8", "abc", "UTF-16LE", CODESET_STRICT);
   ASSERT_TRUE(r.ok);
   EXPECT_EQ(r.bytes, std::string("a\0b\0c\0", 6));

   // The literal is split because a hex escape takes every hex digit after it: without the split,
   // 'b' would become part of the escape.
   EXPECT_FALSE(Convert("UTF-8", "a\xFF" "b", "UTF-16LE", CODESET_STRICT).ok);
   r = Convert("UTF-8", "a\xFF" "b", "UTF-16LE", CODESET_SUBSTITUTE);
   ASSERT_TRUE(r.ok);
   EXPECT_EQ(r.bytes, std::string("a\0\xFD\xFF" "b\0", 6));
   r = Convert("UTF-8", "a\xFF" "b", "UTF-16LE", CODESET_SKIP);
   ASSERT_TRUE(r.ok);
   EXPECT_EQ(r.bytes, std::string("a\0b\0", 4));

   EXPECT_FALSE(Convert("no-such-encoding", "abc", "UTF-8", CODESET_STRICT).ok);
   r = Convert("UTF-8", "", "UTF-16LE", CODESET_STRICT);
   EXPECT_TRUE(r.ok);
   EXPECT_EQ(r.bytes, "");

   /* A stateful target gets its closing shift sequence. */
   r = Convert("UTF-8", "\xE6\x97\xA5\xE6\x9C\xAC", "ISO-2022-JP", CODESET_STRICT);
   ASSERT_TRUE(r.ok);
   // ESC $ B switches to the two-byte Japanese set, "F|" and "K\" are the two characters, and ESC
   // ( B returns to ASCII. A converter that is not flushed at the end would lose that last escape.
   EXPECT_EQ(r.bytes, "\x1B$BF|K\\\x1B(B");

   /* Long input crosses the growth of the output buffer. */
   std::string big;
   // 5000 characters are 15,000 bytes of UTF-8 and 20,000 of UTF-32LE. The last four bytes, from
   // 19996, are checked as U+20AC to show that the end survived.
   for (int i = 0; i < 5000; i++) {
      big += "\xE2\x82\xAC";
   }
   r = Convert("UTF-8", big, "UTF-32LE", CODESET_STRICT);
   ASSERT_TRUE(r.ok);
   ASSERT_EQ(r.bytes.size(), 20000u);
   EXPECT_EQ(r.bytes.substr(19996), std::string("\xAC\x20\0\0", 4));
}

TEST_P(CodeSetBackEnd, SubstitutionNeverCutsTheText)
{
   /* A Latin-1 file name handed in as UTF-8. */
   const std::string name = "caf\xE9.tqx";
   // With the same encoding on both sides the text still has to be checked, not just copied. E9
   // announces three bytes, but '.' is no trailing byte, so only E9 is bad and the '.' is kept.
   EXPECT_FALSE(Convert("UTF-8", name, "UTF-8", CODESET_STRICT).ok);
   Result r = Convert("UTF-8", name, "UTF-8", CODESET_SUBSTITUTE);
   ASSERT_TRUE(r.ok);
   EXPECT_EQ(r.bytes, "caf\xEF\xBF\xBD.tqx");
   r = Convert("UTF-8", name, "UTF-8", CODESET_SKIP);
   ASSERT_TRUE(r.ok);
   EXPECT_EQ(r.bytes, "caf.tqx");

   /* One U+FFFD per maximal ill-formed part, as ICU does. */
   r = Convert("UTF-8", "\xE2\x82" "A\xED\xA0\x80" "B\xF0\x9F\x98", "UTF-8",
               CODESET_SUBSTITUTE);
   ASSERT_TRUE(r.ok);
   // E2 82 is a cut-off prefix and counts once. A0 cannot follow ED, so ED, A0 and 80 count
   // separately. F0 9F 98 is again one prefix, which makes five replacements in all.
   EXPECT_EQ(r.bytes, "\xEF\xBF\xBD" "A\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                      "B\xEF\xBF\xBD");
}

TEST_P(CodeSetBackEnd, ValidTextIntoUtf8IsCopiedUnderEveryName)
{
   struct Case {
      const char *codeIn;
      std::string text;
      bool copied;   /* else refused in strict mode */
   };
   // The explicit length keeps the NUL; built from the bare literal, the string would end after
   // 'a'.
   const std::string nul("a\0b", 3);
   const Case cases[] = {
      {"UTF-8", "caf\xC3\xA9 \xF0\x9F\x98\x80", true},
      {"utf8", nul, true},
      {"UTF-8", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true},
      {"UTF-8", "\xED\xA0\x80", false},
      {"UTF-8", "\xC0\xAF", false},
      {"ANSI_X3.4-1968", "plain.tqx", true},
      {"US-ASCII", nul, true},
      {"ANSI_X3.4-1968", "caf\xC3\xA9", false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.codeIn) + ": " + c.text);
      for (unsigned mode : {CODESET_STRICT, CODESET_SUBSTITUTE, CODESET_SKIP}) {
         Result r = Convert(c.codeIn, c.text, "UTF-8", mode);
         if (c.copied) {
            ASSERT_TRUE(r.ok);
            EXPECT_EQ(r.bytes, c.text);
         } else if (mode == CODESET_STRICT) {
            EXPECT_FALSE(r.ok);
         } else {
            // The lenient modes succeed on bad input but have to change it; equal bytes would mean
            // that invalid text was passed through.
            ASSERT_TRUE(r.ok);
            EXPECT_NE(r.bytes, c.text);
         }
      }
   }
}

TEST_P(CodeSetBackEnd, NamedConversions)
{
   char *out = nullptr;
   size_t len = 0;
   ASSERT_TRUE(CodeSet_Utf8ToUtf16le("\xF0\x9F\x98\x80", 4, &out, &len));
   EXPECT_EQ(std::string(out, len), std::string("\x3D\xD8\x00\xDE", 4));
   free(out);
   ASSERT_TRUE(CodeSet_Utf16leToUtf8("\x3D\xD8\x00\xDE" "a\0", 6, &out, &len));
   EXPECT_EQ(std::string(out, len), "\xF0\x9F\x98\x80" "a");
   free(out);
   // A high surrogate followed by 'a' and a low surrogate alone are both refused, as the named
   // conversions have no substituting mode.
   EXPECT_FALSE(CodeSet_Utf16leToUtf8("\x3D\xD8" "a\0", 4, &out, &len));
   EXPECT_FALSE(CodeSet_Utf16leToUtf8("\x00\xDC", 2, &out, &len));
   EXPECT_FALSE(CodeSet_Utf8ToUtf16le("\xED\xA0\x80", 3, &out, &len));
   ASSERT_TRUE(CodeSet_Utf16beToUtf8("\xD8\x3D\xDE\x00", 4, &out, &len));
   EXPECT_EQ(std::string(out, len), "\xF0\x9F\x98\x80");
   free(out);
   // One byte cannot make up a 16-bit unit, so an odd length fails.
   EXPECT_FALSE(CodeSet_Utf16beToUtf8("\x00", 1, &out, &len));

   EXPECT_TRUE(CodeSet_Validate("anything", 0, "UTF-8"));
   EXPECT_TRUE(CodeSet_Validate("a\xC3\xA9", 3, "UTF-8"));
   EXPECT_FALSE(CodeSet_Validate("a\xC3", 2, "UTF-8"));
   EXPECT_TRUE(CodeSet_Validate("a\x00", 2, "UTF-16LE"));
   EXPECT_FALSE(CodeSet_Validate("a", 1, "UTF-16LE"));
}

// The same tests run once for each back end, so an expectation in them has to hold for both ICU
// and iconv.
INSTANTIATE_TEST_SUITE_P(Icu, CodeSetBackEnd, ::testing::Values(true));
INSTANTIATE_TEST_SUITE_P(Iconv, CodeSetBackEnd, ::testing::Values(false));

TEST(CodeSetAscii, Modes)
{
   char *out = nullptr;
   size_t len = 0;
   // The modes are given as numbers here: 0 refuses, 1 substitutes and 2 skips.
   EXPECT_FALSE(CodeSet_AsciiToUtf8("a\xE9", 2, 0, &out, &len));
   ASSERT_TRUE(CodeSet_AsciiToUtf8("a\xE9" "b", 3, 1, &out, &len));
   EXPECT_EQ(std::string(out, len), "a\xEF\xBF\xBD" "b");
   free(out);
   ASSERT_TRUE(CodeSet_AsciiToUtf8("a\xE9" "b", 3, 2, &out, &len));
   EXPECT_EQ(std::string(out, len), "ab");
   free(out);
   EXPECT_FALSE(CodeSet_Utf8ToAscii("a\xC3\xA9", 3, 0, &out, &len));
   // Towards ASCII the substitute is 0x1A, one for each character and not for each byte: seven
   // bytes in, four out. Towards UTF-8, above, it is U+FFFD.
   ASSERT_TRUE(CodeSet_Utf8ToAscii("a\xC3\xA9\xE2\x82\xAC" "b", 7, 1, &out, &len));
   EXPECT_EQ(std::string(out, len), "a\x1A\x1A" "b");
   free(out);
   ASSERT_TRUE(CodeSet_Utf8ToAscii("a\xC3\xA9" "b", 4, 2, &out, &len));
   EXPECT_EQ(std::string(out, len), "ab");
   free(out);
   EXPECT_EQ(CodeSet_Utf16ToAltName((const uint16_t *)u"x"), nullptr);
}
