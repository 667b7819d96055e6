/*
 * String utilities: tokens and delimited lists, whole-string number parsing
 * with strict rules, disk capacities and human-readable sizes, prefix and
 * suffix tests, trimming, replacement, printf into a DynBuf, expansion of
 * "~" and "$NAME" in file names, and IP address literal tests.
 *
 * Text is UTF-8 in NUL-terminated strings.  New strings belong to the caller
 * (free()).  Parsers report failure as false and never log.
 */
#ifndef STRING_STRUTIL_H
#define STRING_STRUTIL_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "core/dynbuf.h"
#include "string/str.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Tokens.  From *index, skips delimiter characters and returns a new copy of
 * the following run of non-delimiters, leaving *index on the character after
 * it; NULL (index at the NUL) when only delimiters remain.
 */
char *StrUtil_GetNextToken(unsigned int *index, const char *string, const char *delimiters);
/* The next token parsed by StrUtil_StrToInt/Uint/Int64; false when there is
 * none or it does not parse. */
bool StrUtil_GetNextIntToken(int32_t *out, unsigned int *index, const char *string,
                             const char *delimiters);
bool StrUtil_GetNextUintToken(uint32_t *out, unsigned int *index, const char *string,
                              const char *delimiters);
bool StrUtil_GetNextInt64Token(int64_t *out, unsigned int *index, const char *string,
                               const char *delimiters);

/*
 * Delimited lists (items separated by one delimiter character).  GetNextItem
 * returns the current item in place, overwriting the next delimiter with a
 * NUL and moving *list after it (NULL when there is none).  GetLastItem cuts
 * the list at its last delimiter and returns the part after it (the whole
 * list, *list set to NULL, when there is no delimiter).  Both return NULL
 * for a NULL list.
 */
char *StrUtil_GetNextItem(char **list, char delimiter);
char *StrUtil_GetLastItem(char **list, char delimiter);
bool StrUtil_HasListItem(const char *list, char delimiter, const char *item);
bool StrUtil_HasListItemCase(const char *list, char delimiter, const char *item);
/* New "list<delimiter>item", or a copy of item for a NULL list; NULL when
 * memory runs out. */
char *StrUtil_AppendListItem(const char *list, char delimiter, const char *item);
/* Removes the first equal item in place; nothing changes without one. */
void StrUtil_RemoveListItem(char *list, char delimiter, const char *item);
void StrUtil_RemoveListItemCase(char *list, char delimiter, const char *item);

/*
 * Whole-string numbers (base 0: decimal, 0x hexadecimal, 0 octal): what the
 * C library's strto* accept in front of the number (white space, a sign) is
 * accepted, anything after it is not.
 * StrToInt accepts -2147483648..4294967295 and stores the low 32 bits as a
 * signed value ("4294967295" gives -1); StrToUint accepts 0..4294967295 and
 * negated values down to -2147483648, storing the low 32 bits ("-1" gives
 * 4294967295).  Both store the value even when they return false.
 */
bool StrUtil_StrToInt(int32_t *out, const char *string);
bool StrUtil_StrToUint(uint32_t *out, const char *string);
bool StrUtil_StrToInt64(int64_t *out, const char *string);
/* A leading minus wraps as strtoull defines. */
bool StrUtil_StrToUint64(uint64_t *out, const char *string);
bool StrUtil_StrToSize(size_t *out, const char *string);
/* Overflow and underflow are refused. */
bool StrUtil_StrToDouble(double *out, const char *string);
/* A decimal number at *string, at most 4294967295; characters may follow.
 * On success *string moves past it; on failure nothing changes. */
bool StrUtil_DecimalStrToUint(unsigned int *out, const char **string);

/*
 * Disk capacities: a number, optional blanks, then nothing (times unit),
 * "B" (bytes), "S" (512-byte sectors) or "K", "M", "G", "T" (powers of 1024)
 * with an optional "B", in either case ("1.5K", "1.5 kb", "7" with unit 512).
 * Negative, non-finite and out-of-range amounts are refused.
 */
bool StrUtil_CapacityToBytes(uint64_t *bytes, const char *text, unsigned int unit);
/* The nearest 512-byte sector, a half sector counting up. */
bool StrUtil_CapacityToSectors(uint64_t *sectors, const char *text, unsigned int unit);
/* "1.5 GB", "1 KB", "1000 bytes", "1 byte" (units of 1024); NULL when
 * memory runs out. */
char *StrUtil_FormatSizeInBytes(uint64_t size);

bool StrUtil_StartsWith(const char *string, const char *prefix);
bool StrUtil_CaselessStartsWith(const char *string, const char *prefix);
bool StrUtil_EndsWith(const char *string, const char *suffix);
bool StrUtil_CaselessEndsWith(const char *string, const char *suffix);
/* First caseless match; text itself for a NULL or empty pattern or a NULL
 * text; NULL for an empty text or no match. */
const char *StrUtil_CaselessStrstr(const char *text, const char *pattern);
bool StrUtil_IsASCII(const char *string);
/* Longest newline-terminated line (newline included; a final run without
 * one counts its own length). */
size_t StrUtil_LongestLineLength(const char *buffer, size_t length);
char *StrUtil_TrimWhitespace(const char *string);
/* Every non-overlapping occurrence, left to right; pattern must not be empty. */
char *StrUtil_ReplaceAll(const char *text, const char *pattern, const char *replacement);
/* Undoes in place the escapes the kernel writes in /proc texts: a backslash
 * followed by "n" (a line feed), by a backslash, or by three octal digits (that
 * byte; a NUL or a value above 0377 stays escaped).  Other backslashes stay. */
void StrUtil_UnescapeProc(char *text);

/* Appends to a heap string (*string NULL starts empty); panics when memory
 * runs out. */
void StrUtil_SafeStrcat(char **string, const char *text);
void StrUtil_SafeStrcatF(char **string, const char *format, ...) STR_PRINTF(2, 3);
void StrUtil_SafeStrcatFV(char **string, const char *format, va_list args);

/* Appends formatted text to a DynBuf (no terminator counted); false when the
 * buffer cannot grow or the text cannot be formatted. */
bool StrUtil_DynBufPrintf(DynBuf *buffer, const char *format, ...) STR_PRINTF(2, 3);
bool StrUtil_VDynBufPrintf(DynBuf *buffer, const char *format, va_list args);
/* The same; failure panics. */
void StrUtil_SafeDynBufPrintf(DynBuf *buffer, const char *format, ...) STR_PRINTF(2, 3);

/*
 * Expands a leading "~" or "~user" and every "$NAME" of a file name taken
 * from preferences or configuration: the home directory override, the
 * user's home, HOME; environment variables, else the built-in PID and USER.
 * Problems are logged; an undefined variable expands to nothing.  NULL when
 * the name has more than 100 chunks or memory runs out.
 */
char *Util_ExpandString(const char *fileName);
/* From now on every leading "~" or "~user" expands to directory. */
void Util_SetHomeDirectoryOverride(const char *directory);

bool Util_IsIPv4Address(const char *text);
/* A scope suffix ("%eth0") is ignored. */
bool Util_IsIPv6Address(const char *text);
bool Util_IsIPAddress(const char *text);

#ifdef __cplusplus
}
#endif

#endif
