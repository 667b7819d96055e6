/*
 * The reference-style UTF converters (all but UTF-32 to UTF-8, which lives in
 * utf.cc beside the printf engine that needs it), the well-formedness test of
 * one UTF-8 sequence and the simple case folding of 16-bit units.
 *
 * Invariant of every converter: the cursors only ever move over whole
 * characters, so on any result other than UTF_CONVERSION_OK the source cursor
 * points at the character that stopped the conversion.
 */
#include "text/codesetUtf.h"

#include "unicode/unicodeTables.h"

namespace {

const Utf32 surHighStart = 0xD800;
const Utf32 surHighEnd = 0xDBFF;
const Utf32 surLowStart = 0xDC00;
const Utf32 surLowEnd = 0xDFFF;

inline bool IsSurrogate(Utf32 ch) { return ch >= surHighStart && ch <= surLowEnd; }
inline bool IsHighSurrogate(Utf32 ch) { return ch >= surHighStart && ch <= surHighEnd; }
inline bool IsLowSurrogate(Utf32 ch) { return ch >= surLowStart && ch <= surLowEnd; }

inline Utf32 CombineSurrogates(Utf32 high, Utf32 low)
{
   return ((high - surHighStart) << 10) + (low - surLowStart) + 0x10000;
}

/* Number of bytes after the lead byte, by the lead byte alone. */
inline int TrailingBytes(Utf8 lead)
{
   return lead < 0xC0 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : lead < 0xF8 ? 3
        : lead < 0xFC ? 4 : 5;
}

/* Writes ch (at most U+10FFFF, surrogates allowed) as UTF-8; false when it
 * does not fit. */
bool PutUtf8(Utf32 ch, Utf8 **target, Utf8 *targetEnd)
{
   const Utf32 *src = &ch;
   return Utf_Utf32ToUtf8(&src, &ch + 1, target, targetEnd, UTF_LENIENT) ==
          UTF_CONVERSION_OK;
}

bool PutUtf16(Utf32 ch, Utf16 **target, Utf16 *targetEnd)
{
   Utf16 *dst = *target;
   if (ch <= 0xFFFF) {
      if (dst >= targetEnd) {
         return false;
      }
      *dst++ = (Utf16)ch;
   } else {
      if (targetEnd - dst < 2) {
         return false;
      }
      ch -= 0x10000;
      *dst++ = (Utf16)((ch >> 10) + surHighStart);
      *dst++ = (Utf16)((ch & 0x3FF) + surLowStart);
   }
   *target = dst;
   return true;
}

bool PutUtf32(Utf32 ch, Utf32 **target, Utf32 *targetEnd)
{
   if (*target >= targetEnd) {
      return false;
   }
   *(*target)++ = ch;
   return true;
}

/* Reads one UTF-16 character (a pair, or an unpaired surrogate as itself). */
UtfConversionResult GetUtf16(const Utf16 **source, const Utf16 *sourceEnd,
                             UtfConversionFlags flags, Utf32 *out)
{
   const Utf16 *src = *source;
   Utf32 ch = *src++;
   if (IsHighSurrogate(ch)) {
      if (src >= sourceEnd) {
         return UTF_SOURCE_EXHAUSTED;
      }
      if (IsLowSurrogate(*src)) {
         ch = CombineSurrogates(ch, *src++);
      } else if (flags == UTF_STRICT) {
         return UTF_SOURCE_ILLEGAL;
      }
   } else if (IsLowSurrogate(ch) && flags == UTF_STRICT) {
      return UTF_SOURCE_ILLEGAL;
   }
   *source = src;
   *out = ch;
   return UTF_CONVERSION_OK;
}

/* Reads one well-formed UTF-8 sequence. */
UtfConversionResult GetUtf8(const Utf8 **source, const Utf8 *sourceEnd, Utf32 *out)
{
   const Utf8 *src = *source;
   int extra = TrailingBytes(*src);
   if (extra >= sourceEnd - src) {
      return UTF_SOURCE_EXHAUSTED;
   }
   if (!Utf_IsLegalUtf8(src, extra + 1)) {
      return UTF_SOURCE_ILLEGAL;
   }
   static const Utf8 leadMask[4] = { 0x7F, 0x1F, 0x0F, 0x07 };
   Utf32 ch = *src++ & leadMask[extra];
   for (int i = 0; i < extra; i++) {
      ch = (ch << 6) | (*src++ & 0x3F);
   }
   *source = src;
   *out = ch;
   return UTF_CONVERSION_OK;
}

/*
 * The loop shared by the converters: read one character, write it, and only
 * then move the source cursor, so a character that stops the conversion
 * stays unconsumed.
 */
template <typename Src, typename Dst, typename Read, typename Write>
UtfConversionResult Convert(const Src **sourceStart, const Src *sourceEnd, Dst **targetStart,
                            Dst *targetEnd, Read read, Write write)
{
   UtfConversionResult result = UTF_CONVERSION_OK;
   const Src *src = *sourceStart;
   Dst *dst = *targetStart;
   while (src < sourceEnd) {
      const Src *next = src;
      Utf32 ch;
      result = read(&next, sourceEnd, &ch);
      if (result != UTF_CONVERSION_OK) {
         break;
      }
      if (!write(ch, &dst, targetEnd)) {
         result = UTF_TARGET_EXHAUSTED;
         break;
      }
      src = next;
   }
   *sourceStart = src;
   *targetStart = dst;
   return result;
}

} // namespace

extern "C" UtfConversionResult
Utf_Utf32ToUtf16(const Utf32 **sourceStart, const Utf32 *sourceEnd, Utf16 **targetStart,
                 Utf16 *targetEnd, UtfConversionFlags flags)
{
   UtfConversionResult result = UTF_CONVERSION_OK;
   const Utf32 *src = *sourceStart;
   Utf16 *dst = *targetStart;

   while (src < sourceEnd) {
      if (dst >= targetEnd) {
         result = UTF_TARGET_EXHAUSTED;
         break;
      }
      Utf32 ch = *src;
      if (ch <= 0xFFFF) {
         if (IsSurrogate(ch)) {
            if (flags == UTF_STRICT) {
               result = UTF_SOURCE_ILLEGAL;
               break;
            }
            ch = UTF_REPLACEMENT_CHAR;
         }
         *dst++ = (Utf16)ch;
      } else if (ch > UTF_MAX_LEGAL_UTF32) {
         if (flags == UTF_STRICT) {
            result = UTF_SOURCE_ILLEGAL;   /* skipped; the conversion goes on */
         } else {
            *dst++ = (Utf16)UTF_REPLACEMENT_CHAR;
         }
      } else if (!PutUtf16(ch, &dst, targetEnd)) {
         result = UTF_TARGET_EXHAUSTED;
         break;
      }
      src++;
   }
   *sourceStart = src;
   *targetStart = dst;
   return result;
}

extern "C" UtfConversionResult
Utf_Utf16ToUtf32(const Utf16 **sourceStart, const Utf16 *sourceEnd, Utf32 **targetStart,
                 Utf32 *targetEnd, UtfConversionFlags flags)
{
   auto read = [flags](const Utf16 **s, const Utf16 *e, Utf32 *ch) {
      return GetUtf16(s, e, flags, ch);
   };
   return Convert(sourceStart, sourceEnd, targetStart, targetEnd, read, PutUtf32);
}

extern "C" UtfConversionResult
Utf_Utf16ToUtf8(const Utf16 **sourceStart, const Utf16 *sourceEnd, Utf8 **targetStart,
                Utf8 *targetEnd, UtfConversionFlags flags)
{
   auto read = [flags](const Utf16 **s, const Utf16 *e, Utf32 *ch) {
      return GetUtf16(s, e, flags, ch);
   };
   return Convert(sourceStart, sourceEnd, targetStart, targetEnd, read, PutUtf8);
}

extern "C" UtfConversionResult
Utf_Utf8ToUtf16(const Utf8 **sourceStart, const Utf8 *sourceEnd, Utf16 **targetStart,
                Utf16 *targetEnd, UtfConversionFlags flags)
{
   (void)flags;   /* ill-formed UTF-8 is refused in both modes */
   return Convert(sourceStart, sourceEnd, targetStart, targetEnd, GetUtf8, PutUtf16);
}

extern "C" UtfConversionResult
Utf_Utf8ToUtf32(const Utf8 **sourceStart, const Utf8 *sourceEnd, Utf32 **targetStart,
                Utf32 *targetEnd, UtfConversionFlags flags)
{
   (void)flags;
   return Convert(sourceStart, sourceEnd, targetStart, targetEnd, GetUtf8, PutUtf32);
}

extern "C" bool
Utf_IsLegalUtf8(const Utf8 *source, int length)
{
   if (length < 1 || length > 4 || TrailingBytes(source[0]) != length - 1) {
      return false;
   }
   Utf8 lead = source[0];
   if (length == 1) {
      return lead < 0x80;
   }
   if (lead < 0xC2 || lead > 0xF4) {
      return false;
   }
   /* The second byte carries the range limits of the lead. */
   Utf8 lo = 0x80, hi = 0xBF;
   switch (lead) {
   case 0xE0: lo = 0xA0; break;
   case 0xED: hi = 0x9F; break;
   case 0xF0: lo = 0x90; break;
   case 0xF4: hi = 0x8F; break;
   default: break;
   }
   if (source[1] < lo || source[1] > hi) {
      return false;
   }
   for (int i = 2; i < length; i++) {
      if ((source[i] & 0xC0) != 0x80) {
         return false;
      }
   }
   return true;
}

extern "C" bool
Utf_IsLegalUtf8Sequence(const Utf8 *source, const Utf8 *sourceEnd)
{
   if (source >= sourceEnd) {
      return false;
   }
   int length = TrailingBytes(*source) + 1;
   if (length > sourceEnd - source) {
      return false;
   }
   return Utf_IsLegalUtf8(source, length);
}

extern "C" Utf16
Utf_FoldCase16(Utf16 unit)
{
   const uint16_t *page = UnicodeCaseFoldPages[unit >> 8];
   return page == nullptr ? unit : page[unit & 0xFF];
}
