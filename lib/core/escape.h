/*
 * Reversible escaping of byte strings: chosen bytes written as an escape
 * string and two upper-case hexadecimal digits (Escape_Do/Escape_Undo), and a
 * few single-purpose escapers (shell quoting, basic-regular-expression
 * quoting, comma quoting, octal decoding, line-end conversion).
 *
 * Every function returning a new string builds it in a DynBuf, terminates it
 * with a NUL and hands it to the caller (free with free()); where a length out
 * is given it receives the length without the NUL.  NULL means memory ran out.
 */
#ifndef MISC_ESCAPE_H
#define MISC_ESCAPE_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* bytesToEsc has 256 entries; a non-zero entry marks a byte to escape. */
char *Escape_DoString(const char *escStr, const int *bytesToEsc, const void *bufIn,
                      size_t sizeIn, size_t *sizeOut);
char *Escape_Do(char escByte, const int *bytesToEsc, const void *bufIn, size_t sizeIn,
                size_t *sizeOut);
/* An escape byte and two hex digits (either case) become one byte; a broken or
 * unfinished sequence is copied as it stands. */
char *Escape_Undo(char escByte, const void *bufIn, size_t sizeIn, size_t *sizeOut);
/* TRUE when the result and its NUL fit into bufOut (and were copied there). */
bool Escape_UndoToBuffer(char escByte, const void *bufIn, size_t sizeIn, void *bufOut,
                         size_t sizeBufOut);
/* The first occurrence of c that is not escaped; NULL when there is none. */
const char *Escape_Strchr(char escByte, const char *string, char c);
/* Every unescaped escape byte removed, the byte after it kept. */
char *Escape_Unescape(char escByte, const char *bufIn);
/* Single-quoted for a POSIX shell. */
char *Escape_Sh(const void *bufIn, size_t sizeIn, size_t *sizeOut);
/* $ * . [ \ ] ^ preceded by a backslash. */
char *Escape_BRE(const void *bufIn, size_t sizeIn, size_t *sizeOut);
/* "," and "\" preceded by a backslash; NULL for NULL. */
char *Escape_Comma(const char *string);
/* In place: \n, \\ and \ooo decoded; returns the new length. */
size_t Escape_UndoOctal(char *bufIn);
/* Every CR directly followed by LF dropped. */
char *Escape_CRLFToLF(const void *bufIn, size_t sizeIn, size_t *sizeOut);

#ifdef __cplusplus
}
#endif

#endif
