/*
 * The unicode layer's encodings and conversions: encoding names to
 * StringEncoding and back, text in any encoding to UTF-8 and back (through
 * the code-set layer, misc/codeset.h), validity and size helpers.
 *
 * Conventions: a NULL string converts to NULL; lengths are in bytes, -1
 * meaning "up to the terminator" (a zero unit of the encoding's width);
 * results are new heap blocks the caller frees with free().  Conversions into
 * UTF-8 never fail on bad input (bad sequences become U+FFFD); conversions out
 * of UTF-8 are strict and give NULL or false when the text cannot be
 * represented.
 */
#ifndef UNICODE_UNICODEBASE_H
#define UNICODE_UNICODEBASE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "unicode/unicodeTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Encodings. */
StringEncoding Unicode_EncodingNameToEnum(const char *encodingName);
const char *Unicode_EncodingEnumToName(StringEncoding encoding);
StringEncoding Unicode_GetCurrentEncoding(void);
StringEncoding Unicode_ResolveEncoding(StringEncoding encoding);
bool Unicode_IsEncodingValid(StringEncoding encoding);

/* Into UTF-8. */
char *Unicode_AllocWithLength(const void *buffer, ssize_t lengthInBytes,
                              StringEncoding encoding);
static inline char *Unicode_Alloc(const void *buffer, StringEncoding encoding)
{
   return Unicode_AllocWithLength(buffer, -1, encoding);
}
/* length -1: srcList is NULL-terminated and so is the result. */
char **Unicode_AllocList(char *const *srcList, ssize_t length, StringEncoding encoding);
char *Unicode_Duplicate(const char *str);
char *Unicode_Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Concatenation of a NULL-terminated list; NULL when the first is NULL. */
char *Unicode_Join(const char *first, ...) __attribute__((sentinel));

/* Out of UTF-8 (strict). */
void *Unicode_GetAllocBytes(const char *str, StringEncoding encoding);
void *Unicode_GetAllocBytesN(const char *str, StringEncoding encoding, size_t lengthInBytes);
/* All or nothing: NULL when any string cannot be converted. */
char **Unicode_GetAllocList(char *const *srcList, ssize_t length, StringEncoding encoding);
bool Unicode_CopyBytes(void *destBuffer, const char *srcBuffer, size_t maxLengthInBytes,
                       size_t *retLength, StringEncoding encoding);
bool Unicode_CanGetBytesWithEncoding(const char *str, StringEncoding encoding);
/* An upper bound of the bytes Unicode_GetAllocBytes needs, terminator included. */
size_t Unicode_BytesNeeded(const char *str, StringEncoding encoding);

/* Validity and sizes. */
bool Unicode_IsBufferValid(const void *buffer, ssize_t lengthInBytes, StringEncoding encoding);
bool Unicode_IsValidUtf8(const char *str);
size_t Unicode_LengthInBytes(const void *buffer, StringEncoding encoding);
size_t Unicode_ByteLength(const char *str);
size_t Unicode_Utf16Length(const uint16_t *utf16);
uint16_t *Unicode_Utf16Duplicate(const uint16_t *utf16);
/* Text for logs: bytes 0x00-0x1F, '\' and 0x7F-0xFF written as "\xHH". */
char *Unicode_EscapeBuffer(const void *buffer, ssize_t lengthInBytes, StringEncoding encoding);

#ifdef __cplusplus
}
#endif

#endif
