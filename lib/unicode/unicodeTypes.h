/*
 * StringEncoding: the integer that names a character encoding everywhere in
 * the libraries.  Values 0..323 are the rows of the encoding table (see
 * unicodeBase.h for the name lookup); -1 stands for the encoding of the
 * current locale and is resolved at the start of every operation; -2 means an
 * unknown or unsupported encoding.
 *
 * Strings inside the system are UTF-8, NUL-terminated and on the heap; every
 * function of the unicode layer that returns a string returns a new one that
 * the caller frees with free().
 */
#ifndef UNICODE_UNICODETYPES_H
#define UNICODE_UNICODETYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t StringEncoding;

enum {
   STRING_ENCODING_UTF8 = 0,
   STRING_ENCODING_UTF16_LE = 1,
   STRING_ENCODING_UTF16_BE = 2,
   STRING_ENCODING_UTF16 = 3,          /* host byte order */
   STRING_ENCODING_UTF32_LE = 4,
   STRING_ENCODING_UTF32_BE = 5,
   STRING_ENCODING_UTF32 = 6,          /* host byte order */
   STRING_ENCODING_US_ASCII = 7,
   STRING_ENCODING_ISO_8859_1 = 8,
   STRING_ENCODING_ISO_8859_2 = 9,
   STRING_ENCODING_ISO_8859_15 = 20,
   STRING_ENCODING_GB18030 = 21,
   STRING_ENCODING_BIG5 = 22,
   STRING_ENCODING_GBK = 24,
   STRING_ENCODING_SHIFT_JIS = 27,
   STRING_ENCODING_EUC_JP = 28,
   STRING_ENCODING_WINDOWS_1250 = 33,
   STRING_ENCODING_WINDOWS_1251 = 34,
   STRING_ENCODING_WINDOWS_1252 = 35,
   STRING_ENCODING_KOI8_R = 230,

   STRING_ENCODING_FIRST = 0,
   STRING_ENCODING_MAX_SPECIFIED = 323,

   STRING_ENCODING_DEFAULT = -1,
   STRING_ENCODING_UNKNOWN = -2,
};

#ifdef __cplusplus
}
#endif

#endif
