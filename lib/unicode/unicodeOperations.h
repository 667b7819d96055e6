/*
 * String operations of the unicode layer that count in code points rather
 * than bytes.  Indices and lengths are code points; a length of -1 means "to
 * the end".  The strings handed in must be valid UTF-8 (the layer's strings
 * are valid by construction); invalid UTF-8 is a caller's error and stops the
 * process.
 */
#ifndef UNICODE_UNICODEOPERATIONS_H
#define UNICODE_UNICODEOPERATIONS_H

#include <stdbool.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* -1 when the string is not valid UTF-8. */
ssize_t Unicode_LengthInCodePoints(const char *str);
char *Unicode_Substr(const char *str, ssize_t start, ssize_t length);
ssize_t Unicode_FindSubstrInRange(const char *str, ssize_t strStart, ssize_t strLength,
                                  const char *strToFind, ssize_t strToFindStart,
                                  ssize_t strToFindLength);
ssize_t Unicode_FindLastSubstrInRange(const char *str, ssize_t strStart, ssize_t strLength,
                                      const char *strToFind, ssize_t strToFindStart,
                                      ssize_t strToFindLength);
/* -1, 0 or 1, in UTF-16 unit order (code point order at surrogates). */
int Unicode_CompareRange(const char *str1, ssize_t str1Start, ssize_t str1Length,
                         const char *str2, ssize_t str2Start, ssize_t str2Length,
                         bool ignoreCase);
char *Unicode_ReplaceRange(const char *destination, ssize_t destinationStart,
                           ssize_t destinationLength, const char *source,
                           ssize_t sourceStart, ssize_t sourceLength);
/* "\uXXXX" and "\UXXXXXXXX" decoded when unescape is set. */
char *Unicode_FromEscapedAscii(const char *ascii, bool unescape);

static inline ssize_t Unicode_Find(const char *str, const char *strToFind)
{
   return Unicode_FindSubstrInRange(str, 0, -1, strToFind, 0, -1);
}
static inline int Unicode_Compare(const char *str1, const char *str2)
{
   return Unicode_CompareRange(str1, 0, -1, str2, 0, -1, false);
}
static inline int Unicode_CompareIgnoreCase(const char *str1, const char *str2)
{
   return Unicode_CompareRange(str1, 0, -1, str2, 0, -1, true);
}

#ifdef __cplusplus
}
#endif

#endif
