/*
 * The configuration text format, one line at a time.
 *
 * A file is a sequence of lines.  Read from a stream a line ends at LF,
 * CR LF or a lone CR; parsed from a buffer it ends at LF (a CR right before
 * that LF is dropped, any other CR is an ordinary byte).  The terminator is
 * not part of the line.
 *
 * Byte classes:
 *   white space         20 and 09 only
 *   name byte           all but 00, 09, 20, "#" (23), "=" (3D)
 *   unquoted value byte all but 00, 09, 20, "#"
 *   quoted value byte   all but 00 and the double quote (22)
 *   escaped on output   01-08, 0A-1F, 22, "|" (7C), 7F  (09 and 80-FF are not)
 *
 * Entry line:   [ws] name [ws] "=" [ws] value [ws] [ "#" comment ]
 *   value:      '"' quoted-bytes '"'  or  unquoted-bytes (possibly none)
 * Comment line: [ws] "#" anything.     Blank line: [ws].
 * Anything else is a syntax error.
 *
 * Escapes: on output every escaped byte becomes "|" and two upper-case hex
 * digits; on input "|" and two hex digits (either case) become that byte, and
 * a "|" not followed by two hex digits stays as it is.  Values are unescaped
 * whether quoted or not; names are never escaped.
 *
 * Rendered entry line (what the writer produces for a changed entry):
 *   name " = " '"' escaped-value '"' LF
 *
 * Names starting with "." are metavariables: ".encoding" (and the older
 * "config.encoding", "preferences.encoding", "vmlist.encoding",
 * "snapshot.encoding") names the file's encoding; any other is dropped.
 */
#ifndef USER_DICTLINE_H
#define USER_DICTLINE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>

#include "text/msgList.h"
#include "core/dynbuf.h"
#include "unicode/unicodeTypes.h"
#include "dictionary/dictionary.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest line a stream read accepts; a longer one is a read error. */
#define DICTLL_MAX_LINE (64u * 1024u * 1024u)

typedef enum DictLLReadResult {
   DICTLL_READ_ERROR = 0,
   DICTLL_READ_EOF = 1,
   DICTLL_READ_LINE = 2,
} DictLLReadResult;

/*
 * One line from a stream: three new texts, the line, the name and the
 * unescaped value (name and value NULL when it is no entry line).
 */
DictLLReadResult DictLLReadLine(FILE *stream, char **line, char **name, char **value);
/*
 * One line from a buffer of length bytes: where the next line begins (NULL
 * when length is 0, in which case no texts are made).
 */
const char *DictLLUnmarshalLine(const char *buffer, size_t length, char **line,
                                char **name, char **value);
/* Appends a rendered entry line, or (name NULL) value and a line feed. */
bool DictLLMarshalLine(DynBuf *output, const char *name, const char *value);
/* The length of the entry line DictLLMarshalLine renders (its line feed
 * counted), without rendering it. */
size_t DictLLMarshaledLength(const char *name, const char *value);
bool DictLLWriteLine(FILE *stream, const char *name, const char *value);
/* TRUE when the stream began with a UTF-8 byte-order mark (now skipped);
 * otherwise the stream is rewound.  Standard input is never examined. */
bool DictLLSkipByteOrderMark(FILE *stream);

/* Result of DictionaryParseReadLine. */
#define DICT_PARSE_OK        0
#define DICT_PARSE_DUPLICATE 1
#define DICT_PARSE_ERROR     2

/* Classifies one parsed line and stores it in the dictionary. */
int DictionaryParseReadLine(Dictionary *dict, const char *line, const char *name,
                            const char *value, MsgList **messages);
/* A plain line (text and a line feed), at the end or front.  entry must be
 * NULL: the line of an entry is made with the entry, in its block. */
void DictionaryAddLine(Dictionary *dict, const char *text, DictionaryEntry *entry,
                       bool atEnd);
bool DictionarySetEncoding(Dictionary *dict, const char *encodingName,
                           StringEncoding encoding, MsgList **messages);

#ifdef __cplusplus
}
#endif

#endif
