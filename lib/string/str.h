/*
 * Strings: bounded copies and concatenations that end the process rather than
 * overflow, and the formatted-output family behind every formatted text of the
 * system (log lines, messages, configuration keys, paths).
 *
 * Formatting goes through our own printf engine, not the C library's, so it
 * behaves the same everywhere: it knows the Windows-style length modifiers
 * ("I", "I32", "I64"), prints "%p" as bare upper-case hex, takes 32-bit wide
 * strings ("%ls", "%S") and turns them into UTF-8, never cuts a UTF-8
 * character in half when a precision or a buffer limit truncates text, and can
 * allocate its own output buffer.  "%n" is not supported: like any unknown
 * conversion it prints its own letter and stores nothing.
 *
 * Text is UTF-8 in NUL-terminated byte strings.  Heap results belong to the
 * caller, who frees them with free().
 */
#ifndef STRING_STR_H
#define STRING_STR_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define STR_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define STR_PRINTF(fmt, args)
#endif

/*
 * Bounded formatting.  Returns the length of the output (without the NUL)
 * when it fits in size - 1 bytes.  Otherwise -1: the buffer then holds as much
 * as fits, cut back to a whole UTF-8 character, NUL-terminated (nothing at
 * all is written when size is 0).  Also -1, with unspecified but terminated
 * content, when formatting itself fails (a wide character the locale cannot
 * represent, memory exhaustion, output longer than INT_MAX).  Never panics.
 */
int Str_Vsnprintf(char *buffer, size_t size, const char *format, va_list args);
int Str_Snprintf(char *buffer, size_t size, const char *format, ...) STR_PRINTF(3, 4);

/* As Str_Snprintf, but output that does not fit panics ("Buffer too small"). */
int Str_Sprintf(char *buffer, size_t size, const char *format, ...) STR_PRINTF(3, 4);
/* As Str_Sprintf with the classic numeric conventions: decimal point ".",
 * no thousands grouping whatever the locale. */
int Str_SprintfClassic(char *buffer, size_t size, const char *format, ...) STR_PRINTF(3, 4);

/*
 * Allocating formatting: a new heap string, its length stored through
 * length when that is not NULL.  NULL when formatting fails or memory runs
 * out (length is then left alone).  The Safe forms panic instead.
 */
char *Str_Vasprintf(size_t *length, const char *format, va_list args);
char *Str_Asprintf(size_t *length, const char *format, ...) STR_PRINTF(2, 3);
char *Str_SafeVasprintf(size_t *length, const char *format, va_list args);
char *Str_SafeAsprintf(size_t *length, const char *format, ...) STR_PRINTF(2, 3);

/*
 * Bounded copies.  Each panics ("Buffer too small") before writing anything
 * when the result would not fit with its NUL in the destination.
 */
char *Str_Strcpy(char *destination, const char *source, size_t size);
/* Copies Str_Strlen(source, n) bytes and a NUL. */
char *Str_Strncpy(char *destination, size_t size, const char *source, size_t n);
char *Str_Strcat(char *destination, const char *source, size_t size);
/* Appends at most n bytes of source, as strncat. */
char *Str_Strncat(char *destination, size_t size, const char *source, size_t n);

/* Bytes before the first NUL within the first maximum bytes. */
size_t Str_Strlen(const char *string, size_t maximum);
/*
 * First occurrence of needle in the buffer, which ends at its first NUL or
 * after length bytes.  The buffer itself for an empty needle; NULL when
 * absent.
 */
char *Str_Strnstr(const char *buffer, const char *needle, size_t length);

/* ASCII case change in place; other bytes stay.  Return the string. */
char *Str_ToLower(char *string);
char *Str_ToUpper(char *string);

#ifdef __cplusplus
}
#endif

#endif
