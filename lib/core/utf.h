/*
 * UTF conversions on pointer ranges, in the shape of the Unicode
 * Consortium's reference converters: each takes the source cursor and end,
 * the target cursor and end, and a strictness flag; it advances both cursors
 * over what it converted and reports how it stopped.  A character that does
 * not fit in the target is not written at all, so output always ends on a
 * whole character.
 */
#ifndef MISC_UTF_H
#define MISC_UTF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t Utf32;
typedef uint16_t Utf16;
typedef uint8_t Utf8;

typedef enum UtfConversionResult {
   UTF_CONVERSION_OK = 0,
   UTF_SOURCE_EXHAUSTED = 1,   /* the source ends inside a sequence */
   UTF_TARGET_EXHAUSTED = 2,   /* the next character does not fit */
   UTF_SOURCE_ILLEGAL = 3,
} UtfConversionResult;

typedef enum UtfConversionFlags {
   UTF_STRICT = 0,
   UTF_LENIENT = 1,
} UtfConversionFlags;

#define UTF_REPLACEMENT_CHAR ((Utf32)0xFFFD)
#define UTF_MAX_LEGAL_UTF32  ((Utf32)0x10FFFF)

/*
 * UTF-32 to UTF-8.  Strict: a surrogate value stops the conversion with
 * UTF_SOURCE_ILLEGAL, the source cursor on it.  Lenient: a surrogate value is
 * encoded as its three-byte sequence.  In both modes a value above U+10FFFF
 * becomes U+FFFD, the conversion goes on and the result is
 * UTF_SOURCE_ILLEGAL (unless the target runs out later).
 */
UtfConversionResult Utf_Utf32ToUtf8(const Utf32 **sourceStart, const Utf32 *sourceEnd,
                                    Utf8 **targetStart, Utf8 *targetEnd,
                                    UtfConversionFlags flags);

/* Bytes the UTF-8 form of one value takes in lenient mode (1-4). */
static inline int Utf_Utf32Utf8Length(Utf32 ch)
{
   return ch < 0x80 ? 1 : ch < 0x800 ? 2 : ch < 0x10000 ? 3 : ch <= UTF_MAX_LEGAL_UTF32 ? 4 : 3;
}

#ifdef __cplusplus
}
#endif

#endif
