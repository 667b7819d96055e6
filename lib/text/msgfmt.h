/*
 * Message format arguments.  A localisable message is kept as an id, a
 * printf-style format and an array of self-contained typed arguments
 * (MsgFmtArg) holding owned copies of every string, so that it can be
 * stored, passed between processes, localised and only then rendered.  The
 * rendering is our printf engine fed from the array instead of a variable
 * argument list; every conversion is checked against its argument's type, so
 * a format from a catalogue can never read an argument the message lacks.
 *
 * Record layout (32 bytes, also the flat form):
 *    0  type (32-bit)          4  zero
 *    8  value: 32- or 64-bit integer, double, or a string pointer; in the
 *       flat form a 32-bit byte offset from the start of the array (0: NULL)
 *   16  platform (errno records; 1 = POSIX errno)   20  error number
 *   24  while collecting: a string conversion's precision; afterwards a
 *       localised replacement text for string arguments, or NULL
 * In the flat form the strings follow the array in the same buffer.
 */
#ifndef MISC_MSGFMT_H
#define MISC_MSGFMT_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum MsgFmtArgType {
   MSGFMT_ARG_INVALID = 0,   /* a gap */
   MSGFMT_ARG_INT32 = 1,
   MSGFMT_ARG_INT64 = 2,
   MSGFMT_ARG_PTR32 = 3,
   MSGFMT_ARG_PTR64 = 4,
   MSGFMT_ARG_FLOAT64 = 5,
   MSGFMT_ARG_STRING8 = 6,
   MSGFMT_ARG_STRING16 = 7,
   MSGFMT_ARG_STRING32 = 8,
   MSGFMT_ARG_ERRNO = 9,     /* string8 that is an error number's text */
} MsgFmtArgType;

#define MSGFMT_PLATFORM_UNKNOWN 0
#define MSGFMT_PLATFORM_POSIX 1

typedef struct MsgFmtArg {
   int32_t type;
   int32_t reserved;
   union {
      int32_t signed32;
      uint32_t unsigned32;
      int64_t signed64;
      uint64_t unsigned64;
      double float64;
      char *string8;
      uint16_t *string16;
      uint32_t *string32;
      uint32_t offset;
      uint64_t raw;
   } v;
   struct {
      int32_t platform;
      int32_t number;
   } e;
   union {
      int32_t precision;
      char *localString;
      uint64_t raw;
   } p;
} MsgFmtArg;

/* Flags of MsgFmt_ReadSpec. */
#define MSGFMT_FLAG_ALT   0x01   /* '#' */
#define MSGFMT_FLAG_ZERO  0x02   /* '0' */
#define MSGFMT_FLAG_MINUS 0x04   /* '-' */
#define MSGFMT_FLAG_SPACE 0x08   /* ' ' */
#define MSGFMT_FLAG_PLUS  0x10   /* '+' */
#define MSGFMT_FLAG_QUOTE 0x20   /* '\'' */

/*
 * Collects the arguments of format from args.  On success *array (which may
 * be NULL: the array is then freed at once) and *count (may be NULL) are set
 * and *error is NULL.  On failure everything collected is freed, *array is
 * NULL and *error a new heap text naming the problem (the caller frees it).
 */
bool MsgFmt_GetArgs(const char *format, va_list args, MsgFmtArg **array, int *count,
                    char **error);
/*
 * The same inside the caller's buffer: the array at its (8-byte aligned)
 * start, then the strings; *size is the buffer size on entry and the bytes
 * used on return.  An error text is placed in the buffer too.  Nothing of
 * the result is freed separately.
 */
bool MsgFmt_GetArgsInBuffer(const char *format, va_list args, MsgFmtArg **array, int *count,
                            char **error, void *buffer, size_t *size);

/* A new array with new copies of the strings; NULL when memory runs out. */
MsgFmtArg *MsgFmt_CopyArgs(const MsgFmtArg *array, int count);
/* Frees the strings and the array (not for arrays built in a buffer). */
void MsgFmt_ReleaseArgs(MsgFmtArg *array, int count);

/* String pointers to offsets from the array start, and back.  Back checks
 * that each string lies after the array, before bufferEnd, and ends there
 * (a whole zero unit for wide strings); a string that does not becomes NULL
 * and the result is -1.  Localised texts do not survive the flat form. */
void MsgFmt_ArgsToOffsets(MsgFmtArg *array, int count);
int MsgFmt_ArgsFromOffsets(MsgFmtArg *array, int count, const void *bufferEnd);

/*
 * Walks a printf format.  Literal text goes to litFunc (when not NULL), "%%"
 * as a literal "%"; each conversion directive goes to directiveFunc with its
 * position text ("n$" digits, or the sequential number in decimal) and the
 * directive from the first flag to the conversion character inclusive.
 * Returns 0, the first negative callback result, or -2 for a malformed
 * format (a '*', a character outside the directive syntax, a trailing
 * '%', positional and sequential conversions mixed).
 */
typedef int MsgFmt_LitFunc(void *clientData, const char *text, int length);
typedef int MsgFmt_DirectiveFunc(void *clientData, const char *pos, unsigned int posLength,
                            const char *text, unsigned int textLength);
int MsgFmt_Walk(const char *format, MsgFmt_LitFunc *litFunc, MsgFmt_DirectiveFunc *directiveFunc,
                void *clientData);
/*
 * Walks a "%N!fmt!" format ("%N" alone means "%N!s!"; '%' before any other
 * character prints that character).  -2 for "%0", "%n", an unterminated
 * "!fmt" or a trailing '%'.
 */
int MsgFmt_WalkNumbered(const char *format, MsgFmt_LitFunc *litFunc,
                        MsgFmt_DirectiveFunc *directiveFunc,
                        void *clientData);

/*
 * Parses one directive: 0, or -2 when malformed.  width and precision are
 * -1 when absent; lengthMod is 'H' (hh), 'h', 'l', 'L' (ll, L, q, I64), 'j',
 * 't', 'z' (z, Z, I) or '\0' (none, I32).
 */
int MsgFmt_ReadSpec(const char *pos, unsigned int posLength, const char *text,
                    unsigned int textLength, int *position, int *flags, int *width,
                    int *precision, char *lengthMod, char *conversion);

/*
 * Formats over an argument array.  A conversion whose argument is missing or
 * of another type fails the call (-1, NULL).  String arguments print their
 * localised text when they have one, and a message id prefix
 * "@&!*@*@(...)" is left out.
 */
int MsgFmt_FormatWithArgs(char **outbuf, size_t size, const char *format,
                          const MsgFmtArg *array, int count);
char *MsgFmt_Asprintf(size_t *length, const char *format, const MsgFmtArg *array, int count);
/* The complete length (size or more when cut to size - 1 bytes), or -1. */
int MsgFmt_FormatInto(char *buffer, size_t size, const char *format, const MsgFmtArg *array,
                      int count);

#ifdef __cplusplus
}
#endif

#endif
