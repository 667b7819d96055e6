/*
 * Code-set conversions: byte buffers between named encodings, the UTF-8
 * code-point helpers and validators, and the choice of what "current" means
 * for the whole process.
 *
 * Two back ends: ICU (the default; ICU is linked with its data) and the C
 * library's iconv (CodeSet_DontUseIcu).  UTF-8 and UTF-16 are also coded here
 * where no back end is needed.  The back-end choice and the current code set
 * are fixed once, at start-up, and read without locks afterwards;
 * conversions share no state.
 *
 * Results: a conversion hands out a new heap buffer (free()) holding the text
 * followed by four zero bytes (a terminator for 8-, 16- and 32-bit text
 * alike); the length reported excludes them.  On failure nothing is handed
 * out.
 */
#ifndef MISC_CODESET_H
#define MISC_CODESET_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "core/dynbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Conversion modes of the generic conversions. */
#define CODESET_STRICT     0   /* an invalid or unconvertible sequence fails */
#define CODESET_SUBSTITUTE 1   /* U+FFFD for invalid input, a stand-in for the rest */
#define CODESET_SKIP       2   /* such sequences are dropped */

/* Set-up and names. */
bool CodeSet_Init(const char *icuDataDir);
void CodeSet_DontUseIcu(void);
bool CodeSet_IsUsingIcu(void);
const char *CodeSet_GetCurrentCodeSet(void);
bool CodeSet_IsEncodingSupported(const char *name);
bool CodeSet_Validate(const char *buffer, size_t size, const char *encodingName);

/* Generic conversion; a NULL buffer or size 0 converts to nothing. */
bool CodeSet_GenericToGenericDb(const char *codeIn, const char *bufIn, size_t sizeIn,
                                const char *codeOut, unsigned int mode, DynBuf *db);
bool CodeSet_GenericToGeneric(const char *codeIn, const char *bufIn, size_t sizeIn,
                              const char *codeOut, unsigned int mode, char **bufOut,
                              size_t *sizeOut);

/* Named conversions, all strict. */
bool CodeSet_CurrentToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
bool CodeSet_Utf8ToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
bool CodeSet_Utf16leToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
bool CodeSet_Utf16leToUtf8Db(const char *bufIn, size_t sizeIn, DynBuf *db);
bool CodeSet_Utf8ToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
bool CodeSet_CurrentToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut,
                              size_t *sizeOut);
bool CodeSet_Utf16leToCurrent(const char *bufIn, size_t sizeIn, char **bufOut,
                              size_t *sizeOut);
bool CodeSet_Utf16beToCurrent(const char *bufIn, size_t sizeIn, char **bufOut,
                              size_t *sizeOut);
bool CodeSet_Utf16beToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);

/* mode 0 strict; bit 0 set: substitute (U+FFFD / 0x1A); other non-zero: drop. */
bool CodeSet_AsciiToUtf8(const char *bufIn, size_t sizeIn, unsigned int mode, char **bufOut,
                         size_t *sizeOut);
bool CodeSet_Utf8ToAscii(const char *bufIn, size_t sizeIn, unsigned int mode, char **bufOut,
                         size_t *sizeOut);

/* There is no alternative form of a file name on this platform: always NULL. */
char *CodeSet_Utf16ToAltName(const uint16_t *utf16);

/* UTF-8 code points. */
/* Length (1-4) of the sequence at string, 0 when invalid or past end.  Lenient
 * about surrogates and values up to U+13FFFF; the validators are not. */
int CodeSet_GetUtf8(const char *string, const char *end, uint32_t *codePoint);
ssize_t CodeSet_LengthInCodePoints(const char *utf8);
ssize_t CodeSet_CodePointOffsetToByteOffset(const char *utf8, ssize_t codePointOffset);
bool CodeSet_Utf8ToUtf32(const char *utf8, uint32_t **utf32);
bool CodeSet_Utf32ToUtf8(const uint32_t *utf32, char **utf8);
bool CodeSet_IsStringValidUtf8(const char *string);
bool CodeSet_IsValidUtf8(const char *bufIn, size_t sizeIn);
/* CodeSet_IsStringValidUtf8 and strlen in one pass: *length is set either
 * way. */
bool CodeSet_IsStringValidUtf8Length(const char *string, size_t *length);
/* As CodeSet_IsValidUtf8, but an embedded zero byte makes the buffer invalid. */
bool CodeSet_IsValidUtf8String(const char *bufIn, size_t sizeIn);

#ifdef __cplusplus
}
#endif

#endif
