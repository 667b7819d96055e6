/*
 * UTF-32 to UTF-8 conversion for the printf engine's wide strings.  The
 * target bound is checked before a character is written, so the output never
 * holds part of a character.
 */
#include "core/utf.h"

#include <stddef.h>

extern "C" UtfConversionResult
Utf_Utf32ToUtf8(const Utf32 **sourceStart, const Utf32 *sourceEnd, Utf8 **targetStart,
                Utf8 *targetEnd, UtfConversionFlags flags)
{
   UtfConversionResult result = UTF_CONVERSION_OK;
   const Utf32 *src = *sourceStart;
   Utf8 *dst = *targetStart;

   while (src < sourceEnd) {
      Utf32 ch = *src;
      if (ch >= 0xD800 && ch <= 0xDFFF && flags == UTF_STRICT) {
         result = UTF_SOURCE_ILLEGAL;
         break;
      }
      bool replaced = false;
      if (ch > UTF_MAX_LEGAL_UTF32) {
         ch = UTF_REPLACEMENT_CHAR;
         replaced = true;
      }
      int n = Utf_Utf32Utf8Length(ch);
      if (targetEnd - dst < n) {
         result = UTF_TARGET_EXHAUSTED;
         break;
      }
      switch (n) {
      case 1:
         dst[0] = (Utf8)ch;
         break;
      case 2:
         dst[0] = (Utf8)(0xC0 | (ch >> 6));
         dst[1] = (Utf8)(0x80 | (ch & 0x3F));
         break;
      case 3:
         dst[0] = (Utf8)(0xE0 | (ch >> 12));
         dst[1] = (Utf8)(0x80 | ((ch >> 6) & 0x3F));
         dst[2] = (Utf8)(0x80 | (ch & 0x3F));
         break;
      default:
         dst[0] = (Utf8)(0xF0 | (ch >> 18));
         dst[1] = (Utf8)(0x80 | ((ch >> 12) & 0x3F));
         dst[2] = (Utf8)(0x80 | ((ch >> 6) & 0x3F));
         dst[3] = (Utf8)(0x80 | (ch & 0x3F));
         break;
      }
      dst += n;
      src++;
      if (replaced) {
         result = UTF_SOURCE_ILLEGAL;
      }
   }
   *sourceStart = src;
   *targetStart = dst;
   return result;
}
