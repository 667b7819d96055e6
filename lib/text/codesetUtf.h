/*
 * The UTF converters other than UTF-32 to UTF-8 (misc/utf.h), the
 * well-formedness test of one UTF-8 sequence and the simple case folding of
 * 16-bit units.  Same shape and results as misc/utf.h: cursors are advanced
 * over what was converted, and a character that does not fit is not written.
 *
 *   Utf_Utf32ToUtf16  strict: a surrogate value stops (SOURCE_ILLEGAL), a
 *                     value above U+10FFFF is skipped with SOURCE_ILLEGAL;
 *                     lenient: both become U+FFFD.
 *   Utf_Utf16ToUtf32  strict: an unpaired surrogate stops; lenient: copied.
 *   Utf_Utf16ToUtf8   strict: an unpaired surrogate stops; lenient: encoded
 *                     as its three-byte sequence.
 *   Utf_Utf8ToUtf16,  ill-formed UTF-8 (Utf_IsLegalUtf8) stops in both modes.
 *   Utf_Utf8ToUtf32
 */
#ifndef MISC_CODESETUTF_H
#define MISC_CODESETUTF_H

#include <stdbool.h>
#include <stdint.h>

#include "core/utf.h"

#ifdef __cplusplus
extern "C" {
#endif

UtfConversionResult Utf_Utf32ToUtf16(const Utf32 **sourceStart, const Utf32 *sourceEnd,
                                     Utf16 **targetStart, Utf16 *targetEnd,
                                     UtfConversionFlags flags);
UtfConversionResult Utf_Utf16ToUtf32(const Utf16 **sourceStart, const Utf16 *sourceEnd,
                                     Utf32 **targetStart, Utf32 *targetEnd,
                                     UtfConversionFlags flags);
UtfConversionResult Utf_Utf16ToUtf8(const Utf16 **sourceStart, const Utf16 *sourceEnd,
                                    Utf8 **targetStart, Utf8 *targetEnd,
                                    UtfConversionFlags flags);
UtfConversionResult Utf_Utf8ToUtf16(const Utf8 **sourceStart, const Utf8 *sourceEnd,
                                    Utf16 **targetStart, Utf16 *targetEnd,
                                    UtfConversionFlags flags);
UtfConversionResult Utf_Utf8ToUtf32(const Utf8 **sourceStart, const Utf8 *sourceEnd,
                                    Utf32 **targetStart, Utf32 *targetEnd,
                                    UtfConversionFlags flags);

/* One sequence of length 1-4 (0 or more than 4 is never legal). */
bool Utf_IsLegalUtf8(const Utf8 *source, int length);
/* The sequence starting at source, its length taken from the lead byte;
 * false when it would reach past end. */
bool Utf_IsLegalUtf8Sequence(const Utf8 *source, const Utf8 *sourceEnd);

/* Unicode's simple case folding of one 16-bit unit. */
Utf16 Utf_FoldCase16(Utf16 unit);

#ifdef __cplusplus
}
#endif

#endif
