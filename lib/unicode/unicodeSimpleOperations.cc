/*
 * String operations that count in code points: sub-strings, searching,
 * comparison (optionally without case, by simple case folding of UTF-16
 * units) and replacement.
 *
 * Ranges: a start past the end is clamped to the end; a negative length, or
 * one reaching past the end, takes the rest.  Invalid UTF-8 handed to the
 * cutting and searching operations is a caller's error and stops the process.
 */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "text/codeset.h"
#include "text/codesetUtf.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "string/strChar.h"
#include "unicode/unicodeOperations.h"

namespace {

// Cuts, searches, compares and replaces text by code point. Strings are first validated and
// decoded to UTF-32, where an index is a plain array position; ranges are then clamped, and
// results that are strings are encoded back into new UTF-8 that the caller frees. Comparison goes
// one step further, to UTF-16, because its order is defined on those units. The decoder checks the
// whole string before it walks it and reports bad input as false, which comparison turns into a
// result and the other operations into a panic.
bool Decode(const char *str, std::u32string *out)
{
   if (!CodeSet_IsStringValidUtf8(str)) {
      return false;
   }
   const char *end = str + strlen(str);
   out->clear();
   for (const char *p = str; p < end;) {
      uint32_t c;
      p += CodeSet_GetUtf8(p, end, &c);
      out->push_back((char32_t)c);
   }
   return true;
}

std::u32string DecodeOrDie(const char *str, const char *function)
{
   std::u32string out;
   if (!Decode(str, &out)) {
      Panic_Fatal("%s: invalid UTF8 string @ %p\n", function, (const void *)str);
   }
   return out;
}

// Passes only a pointer, so the converter relies on the zero that c_str() puts after the text. The
// caller owns the result.
char *Encode(const std::u32string &text)
{
   char *out = nullptr;
   /* Decoded from valid UTF-8, so every value converts. */
   VERIFY(CodeSet_Utf32ToUtf8((const uint32_t *)text.c_str(), &out));
   return out;
}

// A span in code points. Once it comes from Clamp, start + length never exceeds the text's size,
// so substr and pointer arithmetic on it stay in bounds.
struct Range {
   size_t start;
   size_t length;
};

// With total 5, start 3 and length 10 give {3, 2}, and start 9 gives {5, 0}. A negative start
// counts as 0. The length is compared with what is left rather than added to start, so a huge
// value cannot overflow.
Range Clamp(size_t total, ssize_t start, ssize_t length)
{
   size_t s = start < 0 ? 0 : (size_t)start > total ? total : (size_t)start;
   size_t rest = total - s;
   size_t l = length < 0 || (size_t)length > rest ? rest : (size_t)length;
   return { s, l };
}

std::u16string ToUtf16(const std::u32string &text)
{
   std::u16string out;
   for (char32_t c : text) {
      if (c > 0xFFFF) {
         // U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, give D83D and its lower ten,
         // 0x200, give DE00.
         c -= 0x10000;
         out += (char16_t)(0xD800 + (c >> 10));
         out += (char16_t)(0xDC00 + (c & 0x3FF));
      } else {
         out += (char16_t)c;
      }
   }
   return out;
}

/* The value a differing unit compares by: a whole surrogate pair counts as
 * its code point. */
uint32_t CompareValue(const std::u16string &s, size_t i, bool ignoreCase)
{
   uint32_t u = ignoreCase ? Utf_FoldCase16(s[i]) : s[i];
   // Without this, U+1F600 would compare by its first unit, D83D, and sort below U+FF21, although
   // its code point is higher. A high surrogate without a partner compares by its own value.
   if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
       s[i + 1] <= 0xDFFF) {
      return ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00) + 0x10000;
   }
   return u;
}

ssize_t Find(const char *str, ssize_t strStart, ssize_t strLength, const char *strToFind,
             ssize_t strToFindStart, ssize_t strToFindLength, bool last, const char *function)
{
   std::u32string hay = DecodeOrDie(str, function);
   std::u32string needle = DecodeOrDie(strToFind, function);
   Range h = Clamp(hay.size(), strStart, strLength);
   Range n = Clamp(needle.size(), strToFindStart, strToFindLength);
   // An empty needle matches at the start of the range in both directions; rfind alone would
   // answer with the end.
   if (n.length == 0) {
      return (ssize_t)h.start;
   }
   std::u32string_view hv(hay.data() + h.start, h.length);
   std::u32string_view nv(needle.data() + n.start, n.length);
   size_t at = last ? hv.rfind(nv) : hv.find(nv);
   // The views begin at the range, so its start is added back. Looking for "c" in "abcabc" from 1,
   // find gives 1 and the result is 2; rfind gives 4 and the result is 5.
   return at == std::u32string_view::npos ? -1 : (ssize_t)(h.start + at);
}

} // namespace

extern "C" ssize_t
Unicode_LengthInCodePoints(const char *str)
{
   return CodeSet_LengthInCodePoints(str);
}

extern "C" char *
Unicode_Substr(const char *str, ssize_t start, ssize_t length)
{
   std::u32string text = DecodeOrDie(str, "Unicode_Substr");
   Range r = Clamp(text.size(), start, length);
   return Encode(text.substr(r.start, r.length));
}

extern "C" ssize_t
Unicode_FindSubstrInRange(const char *str, ssize_t strStart, ssize_t strLength,
                          const char *strToFind, ssize_t strToFindStart,
                          ssize_t strToFindLength)
{
   return Find(str, strStart, strLength, strToFind, strToFindStart, strToFindLength, false,
               "Unicode_FindSubstrInRange");
}

extern "C" ssize_t
Unicode_FindLastSubstrInRange(const char *str, ssize_t strStart, ssize_t strLength,
                              const char *strToFind, ssize_t strToFindStart,
                              ssize_t strToFindLength)
{
   return Find(str, strStart, strLength, strToFind, strToFindStart, strToFindLength, true,
               "Unicode_FindLastSubstrInRange");
}

extern "C" int
Unicode_CompareRange(const char *str1, ssize_t str1Start, ssize_t str1Length,
                     const char *str2, ssize_t str2Start, ssize_t str2Length,
                     bool ignoreCase)
{
   std::u32string t1, t2;
   // NULL or invalid input gives -1 whichever side it is on, even when both are NULL, and does not
   // stop the process.
   if (str1 == nullptr || str2 == nullptr || !Decode(str1, &t1) || !Decode(str2, &t2)) {
      return -1;
   }
   Range r1 = Clamp(t1.size(), str1Start, str1Length);
   Range r2 = Clamp(t2.size(), str2Start, str2Length);
   // Cut by code point before converting, so a range cannot split a surrogate pair.
   std::u16string u1 = ToUtf16(t1.substr(r1.start, r1.length));
   std::u16string u2 = ToUtf16(t2.substr(r2.start, r2.length));
   /* Compare up to and including the terminating zero unit. */
   size_t n = (u1.size() < u2.size() ? u1.size() : u2.size()) + 1;
   for (size_t i = 0; i < n; i++) {
      // Past its end a string reads as 0, so a prefix sorts first: "ab" against "abc" differs at
      // index 2, 0 against 'c', and gives -1.
      uint32_t a = i < u1.size() ? (ignoreCase ? Utf_FoldCase16(u1[i]) : u1[i]) : 0;
      uint32_t b = i < u2.size() ? (ignoreCase ? Utf_FoldCase16(u2[i]) : u2[i]) : 0;
      if (a == b) {
         continue;
      }
      a = i < u1.size() ? CompareValue(u1, i, ignoreCase) : 0;
      b = i < u2.size() ? CompareValue(u2, i, ignoreCase) : 0;
      return a < b ? -1 : 1;
   }
   return 0;
}

extern "C" char *
Unicode_ReplaceRange(const char *destination, ssize_t destinationStart,
                     ssize_t destinationLength, const char *source, ssize_t sourceStart,
                     ssize_t sourceLength)
{
   std::u32string dest = DecodeOrDie(destination, "Unicode_ReplaceRange");
   std::u32string src = DecodeOrDie(source, "Unicode_ReplaceRange");
   Range d = Clamp(dest.size(), destinationStart, destinationLength);
   Range s = Clamp(src.size(), sourceStart, sourceLength);
   // Head, replacement, tail: putting "EY" over 3 code points from 1 in "hello" gives "hEYo". A
   // destination length of 0 inserts without removing anything.
   std::u32string out = dest.substr(0, d.start);
   out += src.substr(s.start, s.length);
   out += dest.substr(d.start + d.length);
   return Encode(out);
}

extern "C" char *
Unicode_FromEscapedAscii(const char *ascii, bool unescape)
{
   // Checked before either path, so it holds for plain copies too. The casts to char32_t below
   // depend on it, since a negative char would turn into a huge value.
   for (const char *p = ascii; *p != '\0'; p++) {
      VERIFY((unsigned char)*p < 0x80);
   }
   if (!unescape) {
      return Util_SafeStrdup(ascii);
   }
   std::u32string out;
   for (const char *p = ascii; *p != '\0'; p++) {
      if (*p != '\\') {
         out += (char32_t)*p;
         continue;
      }
      p++;
      if (*p == '\0') {
         break;   /* a final backslash ends the text */
      }
      // Any other character after a backslash stands for itself: a doubled backslash gives one,
      // and \n gives the letter n, not a line break.
      int digits = *p == 'u' ? 4 : *p == 'U' ? 8 : 0;
      if (digits == 0) {
         out += (char32_t)*p;
         continue;
      }
      uint32_t value = 0;
      for (int i = 0; i < digits; i++) {
         // Looks one ahead while p rests on the last character used, so the outer loop's p++ moves
         // past the final digit. Eight digits fill the 32 bits exactly.
         int h = Str_HexDigitValue(p[1]);
         if (h < 0) {
            NOT_IMPLEMENTED();
         }
         value = (value << 4) | (uint32_t)h;
         p++;
      }
      // Surrogates are refused even as a pair, so a character above U+FFFF has to be written in
      // the eight-digit form, such as \U0001F600.
      VERIFY(value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF));
      out += (char32_t)value;
   }
   return Encode(out);
}
