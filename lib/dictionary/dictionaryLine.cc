/*
 * The configuration text format: splitting a line into name and value,
 * escaping, rendering an entry line, and classifying each line of a load
 * into the dictionary (entry, comment, blank, duplicate, encoding line).
 *
 * Every line a load keeps is stored with its exact text, so that an entry
 * nobody changed is written back as it was read (indentation, quoting,
 * trailing comment and all).  The format itself is described in dictionaryLine.h.
 */
#include "dictionary/dictionaryLine.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <ctype.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include "log/log.h"
#include "text/codeset.h"
#include "core/escape.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "system/posix.h"
#include "string/strutil.h"
#include "unicode/unicodeBase.h"
#include "dictionary/dictionaryInt.h"

namespace {

const char kFn[] = "DictionaryParseReadLine";

bool IsWhite(char c)
{
   return c == ' ' || c == '\t';
}

constexpr bool IsUnquotedValueByte(char c)
{
   return c != '\0' && c != '\t' && c != ' ' && c != '#';
}

/* The classes of the line scanner, one look-up per byte. */
/* Built by the compiler: a table made at load would be written, and so
 * cost a fresh page, in every process. */
constexpr struct ByteClasses {
   bool unquoted[256] = {};
   constexpr ByteClasses()
   {
      for (int b = 0; b < 256; b++) {
         unquoted[b] = IsUnquotedValueByte((char)b);
      }
   }
} kClasses;

/* The bytes written as "|" and two hex digits, as a table and as a set
 * for strcspn (which finds the next one far faster than a loop). */
constexpr struct EscapeTable {
   int bytes[256] = {};
   char set[40] = {};
   constexpr EscapeTable()
   {
      size_t n = 0;
      for (int b = 0; b < 256; b++) {
         bytes[b] = (b >= 0x01 && b <= 0x08) || (b >= 0x0A && b <= 0x1F) || b == '"' ||
                    b == '|' || b == 0x7F;
         if (bytes[b] != 0) {
            set[n++] = (char)b;
         }
      }
      set[n] = '\0';
   }
} kEscapes;

/* The length of the buffer's first line (its LF and a CR before the LF not
 * counted, nor anything from a NUL on) and where the next line begins. */
const char *LineBounds(const char *buffer, size_t length, size_t *lineLength)
{
   const char *lf = (const char *)memchr(buffer, '\n', length);
   size_t n = lf != NULL ? (size_t)(lf - buffer) : length;
   if (lf != NULL && n > 0 && buffer[n - 1] == '\r') {
      n--;
   }
   *lineLength = strnlen(buffer, n);
   return lf != NULL ? lf + 1 : buffer + length;
}

/* TRUE when the bytes are all US-ASCII (always valid UTF-8). */
bool IsAsciiSpan(const char *text, size_t length)
{
   uint64_t high = 0;
   size_t i = 0;
   for (; i + 8 <= length; i += 8) {
      uint64_t word;
      memcpy(&word, text + i, sizeof word);
      high |= word;
   }
   for (; i < length; i++) {
      high |= (unsigned char)text[i];
   }
   return (high & 0x8080808080808080ull) == 0;
}

/* Where the name and the value of an entry line lie; name NULL for any
 * other line. */
void SplitSpans(const char *line, DictLLSplit *split)
{
   memset(split, 0, sizeof *split);

   const char *p = line;
   while (IsWhite(*p)) {
      p++;
   }
   const char *nameStart = p;
   /* The name bytes are all but these (and the NUL that ends the line). */
   p += strcspn(p, " \t#=");
   const char *nameEnd = p;
   if (nameEnd == nameStart) {
      return;
   }
   while (IsWhite(*p)) {
      p++;
   }
   if (*p != '=') {
      return;
   }
   p++;
   while (IsWhite(*p)) {
      p++;
   }
   const char *valueStart;
   const char *valueEnd;
   if (*p == '"') {
      valueStart = p + 1;
      valueEnd = strchr(valueStart, '"');
      if (valueEnd == NULL) {
         return;
      }
      p = valueEnd + 1;
   } else {
      valueStart = p;
      while (kClasses.unquoted[(unsigned char)*p]) {
         p++;
      }
      valueEnd = p;
   }
   while (IsWhite(*p)) {
      p++;
   }
   if (*p != '\0' && *p != '#') {
      return;
   }
   split->name = nameStart;
   split->nameLength = (size_t)(nameEnd - nameStart);
   split->value = valueStart;
   split->valueLength = (size_t)(valueEnd - valueStart);
   split->escaped = memchr(valueStart, '|', split->valueLength) != NULL;
   split->asciiName = IsAsciiSpan(nameStart, split->nameLength);
}

/* A new text of the split's unescaped value. */
char *SplitValue(const DictLLSplit *split)
{
   if (split->value == NULL) {
      return NULL;
   }
   if (!split->escaped) {
      return Util_SafeStrndup(split->value, split->valueLength);
   }
   char *value = Escape_Undo('|', split->value, split->valueLength, NULL);
   VERIFY_MEM_ALLOC(value != NULL);
   return value;
}

/* Name and unescaped value of an entry line; both NULL for any other line. */
void SplitLine(const char *line, char **name, char **value)
{
   DictLLSplit split;
   SplitSpans(line, &split);
   *name = NULL;
   *value = NULL;
   if (split.name != NULL) {
      *name = Util_SafeStrndup(split.name, split.nameLength);
      *value = SplitValue(&split);
   }
}

/* Only a name ending so can name the file's encoding. */
bool MayNameEncoding(const char *name, size_t length)
{
   static const char kSuffix[] = ".encoding";
   const size_t n = sizeof kSuffix - 1;
   /* The last byte first: it rules out nearly every name at once. */
   return length >= n && (name[length - 1] | 0x20) == 'g' &&
          strncasecmp(name + length - n, kSuffix, n) == 0;
}

bool IsEncodingName(const char *name)
{
   static const char *const kNames[] = {"config.encoding", "preferences.encoding",
                                        "vmlist.encoding", "snapshot.encoding",
                                        ".encoding"};
   if (!StrUtil_CaselessEndsWith(name, ".encoding")) {
      return false;   /* the common case, decided at once */
   }
   for (const char *n : kNames) {
      if (strcasecmp(name, n) == 0) {
         return true;
      }
   }
   return false;
}

/* Encodings whose code units are wider than a byte cannot be split into
 * lines at a line-feed byte, so no configuration file can be in one. */
bool IsByteEncoding(StringEncoding encoding)
{
   return encoding < STRING_ENCODING_UTF16_LE || encoding > STRING_ENCODING_UTF32;
}

const char *PathOf(const Dictionary *dict)
{
   return dict->filePath != NULL ? dict->filePath : "";
}

bool IsValidIn(const char *value, StringEncoding encoding)
{
   size_t length = strlen(value);
   if (encoding == STRING_ENCODING_UTF8) {
      return CodeSet_IsValidUtf8(value, length);
   }
   return Unicode_IsBufferValid(value, (ssize_t)length, encoding);
}

/* A new UTF-8 copy of a value valid in encoding. */
char *ToUtf8(const char *value, StringEncoding encoding)
{
   if (encoding == STRING_ENCODING_UTF8) {
      return Util_SafeStrdup(value);
   }
   char *utf8 = Unicode_AllocWithLength(value, (ssize_t)strlen(value), encoding);
   VERIFY_MEM_ALLOC(utf8 != NULL);
   return utf8;
}

void AppendBadInput(Dictionary *dict, const char *name, bool encrypted, const char *value,
                    StringEncoding encoding, MsgList **messages)
{
   char *quoted = DictionaryQuoteValue(dict, name, encrypted, value);
   const char *encName = Unicode_EncodingEnumToName(encoding);
   if (dict->filePath == NULL) {
      MsgList_Append(messages,
                     MSGID(dictionary.badEncodedInputNoFile)
                     "Value \"%s\" for variable \"%s\" is not valid in encoding \"%s\".\n",
                     quoted, name, encName);
   } else if (dict->lineNumber <= 0) {
      MsgList_Append(messages,
                     MSGID(dictionary.badEncodedInputNoLine)
                     "File \"%s\": Value \"%s\" for variable \"%s\" is not valid in "
                     "encoding \"%s\".\n", dict->filePath, quoted, name, encName);
   } else {
      MsgList_Append(messages,
                     MSGID(dictionary.badEncodedInput)
                     "File \"%s\" line %d: Value \"%s\" for variable \"%s\" is not valid "
                     "in encoding \"%s\".\n", dict->filePath, dict->lineNumber, quoted,
                     name, encName);
   }
   DictionaryWipeFree(quoted);
}

void AppendAlreadyDefined(const Dictionary *dict, const char *name, MsgList **messages)
{
   if (dict->filePath == NULL) {
      MsgList_Append(messages,
                     MSGID(dictionary.alreadyDefinedNoFile)
                     "Variable \"%s\" is already defined.\n", name);
   } else if (dict->lineNumber <= 0) {
      MsgList_Append(messages,
                     MSGID(dictionary.alreadyDefinedNoLine)
                     "File \"%s\": Variable \"%s\" is already defined.\n",
                     dict->filePath, name);
   } else {
      MsgList_Append(messages,
                     MSGID(dictionary.alreadyDefined)
                     "File \"%s\" line %d: Variable \"%s\" is already defined.\n",
                     dict->filePath, dict->lineNumber, name);
   }
}

/* Ends the record's text with its line feed and links it at the end or the
 * front of the line list. */
void AttachLine(Dictionary *dict, DictionaryLine *line, DictionaryEntry *entry, bool atEnd)
{
   size_t n = line->length;
   char *text = DictLineText(line);
   text[n] = '\n';
   text[n + 1] = '\0';
   line->length = (uint32_t)(n + 1);
   /* A span may end where the line feed now stands. */
   if (line->nameCut != 0) {
      text[line->nameCut] = '\0';
   }
   if (line->valueCut != 0) {
      text[line->valueCut] = '\0';
   }
   dict->sizeHint += line->length;
   /* An entry's line is the one in its block; a line made from a text
    * alone is a plain line. */
   VERIFY(entry != NULL ? DictEntryLine(entry) == line : !line->embedded);
   DictLinks *at = atEnd ? &dict->lines : dict->lines.next;
   line->links.next = at;
   line->links.prev = at->prev;
   at->prev->next = &line->links;
   at->prev = &line->links;
}

void WipeFreeAll(char *name, char *value)
{
   DictionaryWipeFree(name);
   DictionaryWipeFree(value);
}

}  // namespace

extern "C" {

/* ---- Lines ---- */

const char *DictLLUnmarshalLine(const char *buffer, size_t length, char **line,
                                char **name, char **value)
{
   *line = *name = *value = NULL;
   if (length == 0) {
      return NULL;
   }
   size_t n;
   const char *next = LineBounds(buffer, length, &n);
   *line = Util_SafeStrndup(buffer, n);
   SplitLine(*line, name, value);
   return next;
}

const char *DictLLUnmarshalLineInto(const char *buffer, size_t length, DynBuf *scratch,
                                    size_t *lineLength, DictLLSplit *split)
{
   memset(split, 0, sizeof *split);
   *lineLength = 0;
   if (length == 0) {
      return NULL;
   }
   size_t n;
   const char *next = LineBounds(buffer, length, &n);
   DynBuf_SetSize(scratch, 0);
   VERIFY_MEM_ALLOC(DynBuf_Append(scratch, buffer, n) && DynBuf_Append(scratch, "", 1));
   *lineLength = n;
   SplitSpans((const char *)scratch->data, split);
   return next;
}

DictLLReadResult DictLLReadLine(FILE *stream, char **line, char **name, char **value)
{
   *line = *name = *value = NULL;
   size_t length = 0;
   char *text = NULL;
   switch (StdIO_ReadNextLine(stream, &text, DICTLL_MAX_LINE, &length)) {
   case STDIO_READ_EOF:
      return DICTLL_READ_EOF;
   case STDIO_READ_LINE:
      break;
   default:
      return DICTLL_READ_ERROR;
   }
   if (text == NULL) {
      text = Util_SafeStrdup("");
   }
   if (strlen(text) != length) {
      /* A NUL byte: no line of the format holds one, and keeping the text
       * would cut it there. */
      DictionaryWipeFree(text);
      errno = EINVAL;
      return DICTLL_READ_ERROR;
   }
   *line = text;
   SplitLine(text, name, value);
   return DICTLL_READ_LINE;
}

bool DictLLMarshalLine(DynBuf *output, const char *name, const char *value)
{
   if (name == NULL) {
      if (value != NULL && value[0] != '\0' && !DynBuf_Append(output, value, strlen(value))) {
         return false;
      }
      return DynBuf_Append(output, "\n", 1);
   }
   if (value == NULL) {
      value = "";
   }
   size_t valueLength = strlen(value);
   bool needsEscape = strcspn(value, kEscapes.set) < valueLength;
   char *escaped = NULL;
   if (needsEscape) {
      escaped = Escape_Do('|', kEscapes.bytes, value, valueLength, &valueLength);
      if (escaped == NULL) {
         return false;
      }
      value = escaped;
   }
   bool ok = DynBuf_Append(output, name, strlen(name)) &&
             DynBuf_Append(output, " = \"", 4) &&
             DynBuf_Append(output, value, valueLength) &&
             DynBuf_Append(output, "\"\n", 2);
   DictionaryWipeFree(escaped);
   return ok;
}

size_t DictLLMarshaledLength(const char *name, const char *value)
{
   size_t length = strlen(name) + 6;   /* ' = "', '"' and the line feed */
   if (value == NULL) {
      return length;
   }
   for (const char *p = value; *p != '\0';) {
      size_t plain = strcspn(p, kEscapes.set);
      length += plain;
      p += plain;
      if (*p != '\0') {
         length += 3;   /* "|" and two hex digits */
         p++;
      }
   }
   return length;
}

bool DictLLWriteLine(FILE *stream, const char *name, const char *value)
{
   DynBuf buf;
   DynBuf_Init(&buf);
   if (!DictLLMarshalLine(&buf, name, value)) {
      DynBuf_Destroy(&buf);
      errno = ENOMEM;
      return false;
   }
   bool ok = fwrite(buf.data, 1, buf.length, stream) == buf.length;
   int saved = errno;
   explicit_bzero(buf.data, buf.length);
   DynBuf_Destroy(&buf);
   errno = saved;
   return ok;
}

bool DictLLSkipByteOrderMark(FILE *stream)
{
   if (stream == stdin) {
      return false;
   }
   /* One byte decides nearly always; handing it back spares a rewind,
    * which would read the start of the file again. */
   int first = getc(stream);
   if (first != EOF && first != 0xEF && ungetc(first, stream) == first) {
      return false;
   }
   unsigned char mark[2];
   if (first == 0xEF && fread(mark, 1, sizeof mark, stream) == sizeof mark &&
       mark[0] == 0xBB && mark[1] == 0xBF) {
      return true;
   }
   rewind(stream);
   return false;
}

/* ---- Lines into the dictionary ---- */

void DictionaryAddLine(Dictionary *dict, const char *text, DictionaryEntry *entry, bool atEnd)
{
   AttachLine(dict, DictionaryNewLine(text, strlen(text)), entry, atEnd);
}

int DictionaryParseReadLine(Dictionary *dict, const char *line, const char *name,
                            const char *value, MsgList **messages)
{
   /* The texts are already split and unescaped: they stand for themselves. */
   DictLLSplit split;
   memset(&split, 0, sizeof split);
   if (name != NULL) {
      split.name = name;
      split.nameLength = strlen(name);
      split.value = value;
      split.valueLength = value != NULL ? strlen(value) : 0;
      split.asciiName = StrUtil_IsASCII(name);
   }
   return DictionaryParseLineText(dict, line, strlen(line), &split, messages);
}

int DictionaryParseLineText(Dictionary *dict, const char *text, size_t length,
                            const DictLLSplit *split, MsgList **messages)
{
   dict->lineNumber++;

   if (split->name == NULL) {
      const char *p = text;
      while (IsWhite(*p)) {
         p++;
      }
      if (*p == '\0' || *p == '#') {
         AttachLine(dict, DictionaryNewLine(text, length), NULL, true);
         return DICT_PARSE_OK;
      }
      char *shown = DictionaryEscapeForDisplay(dict->parsingSealed ? "" : text);
      Log("%s: syntax error with line, \"%s\".\n", kFn, shown);
      DictionaryWipeFree(shown);
      if (dict->filePath == NULL) {
         MsgList_Append(messages, MSGID(dictionary.read.syntaxErrorNoFile) "Syntax error.\n");
      } else {
         MsgList_Append(messages,
                        MSGID(dictionary.read.syntaxError) "File \"%s\" line %d: Syntax error.\n",
                        dict->filePath, dict->lineNumber);
      }
      return DICT_PARSE_ERROR;
   }

   /* Metavariables are rare: they get texts of their own. */
   if (split->name[0] == '.' || MayNameEncoding(split->name, split->nameLength)) {
      char *name = Util_SafeStrndup(split->name, split->nameLength);
      if (IsEncodingName(name)) {
         char *value = SplitValue(split);
         bool ok = DictionarySetEncoding(dict, value, STRING_ENCODING_UNKNOWN, messages);
         WipeFreeAll(name, value);
         return ok ? DICT_PARSE_OK : DICT_PARSE_ERROR;
      }
      if (name[0] == '.') {
         char *shown = DictionaryEscapeForDisplay(name);
         Log("%s: \"%s\" line %d: unrecognized metavariable \"%s\"\n", kFn, PathOf(dict),
             dict->lineNumber, shown);
         DictionaryWipeFree(shown);
         WipeFreeAll(name, NULL);
         return DICT_PARSE_OK;
      }
      DictionaryWipeFree(name);
   }

   /* The line, the name and the value go into the entry's own block. */
   char *unescaped = split->escaped ? SplitValue(split) : NULL;
   const char *value = unescaped != NULL ? unescaped : split->value;
   size_t valueLength = unescaped != NULL ? strlen(unescaped) : split->valueLength;
   /* A value of NULL (from a caller's split) stays NULL. */
   DictionaryEntry *entry = DictionaryAddEntryWithLine(dict, split, value, valueLength, text,
                                                       length);
   DictionaryWipeFree(unescaped);
   if (entry == NULL) {
      char *name = Util_SafeStrndup(split->name, split->nameLength);
      AppendAlreadyDefined(dict, name, messages);
      AttachLine(dict, DictionaryNewLine(text, length), NULL, true);
      DictionaryWipeFree(name);
      return DICT_PARSE_DUPLICATE;
   }
   if (!split->asciiName) {
      /* Every byte above 7F shown as an escape: the name's raw bytes. */
      char *raw = Unicode_EscapeBuffer(entry->name, -1, STRING_ENCODING_US_ASCII);
      VERIFY_MEM_ALLOC(raw != NULL);
      MsgList_Append(messages,
                     MSGID(dictionary.nameNotASCII)
                     "File \"%s\" line %d: Variable \"%s\" is not valid ASCII.\n",
                     PathOf(dict), dict->lineNumber, raw);
      free(raw);
      DictionaryRemoveEntry(dict, entry);
      return DICT_PARSE_ERROR;
   }

   if (dict->encoding != STRING_ENCODING_UNKNOWN && entry->value.text != NULL) {
      const char *value = entry->value.text;
      bool plainUtf8 = dict->encoding == STRING_ENCODING_UTF8 && IsAsciiSpan(value, valueLength);
      if (!plainUtf8 && !IsValidIn(value, dict->encoding)) {
         AppendBadInput(dict, entry->name, false, value, dict->encoding, messages);
         DictionaryRemoveEntry(dict, entry);
         return DICT_PARSE_ERROR;
      }
      if (dict->encoding != STRING_ENCODING_UTF8) {
         char *utf8 = ToUtf8(value, dict->encoding);
         DictionaryDropText(entry, entry->value.text);
         entry->value.text = utf8;
      }
   }
   AttachLine(dict, DictEntryLine(entry), entry, true);
   return DICT_PARSE_OK;
}

/* ---- Bulk stream reading ---- */

namespace {

/* The most a stream is read at once; a line that does not fit makes the
 * buffer grow (up to DICTLL_MAX_LINE and its line feed). */
const size_t kReadBlock = DICT_POOL_BLOCK;
/* The least buffer (a stream of unknown size starts with it). */
const size_t kSmallRead = 16 * 1024;

/* The byte of a name to look for first: its rarest letter (by a rough
 * order of letter frequency), else its first byte. */
size_t AnchorOf(const char *wanted, size_t wantedLength)
{
   static const char byFrequency[] = "etaoinsrhldcumfpgwybvkxjqz";
   size_t best = 0;
   int bestRank = -1;
   for (size_t i = 0; i < wantedLength; i++) {
      const char *r = strchr(byFrequency, tolower((unsigned char)wanted[i]));
      int rank = r != NULL ? (int)(r - byFrequency) : -1;
      if (rank > bestRank) {
         best = i;
         bestRank = rank;
      }
   }
   return best;
}

/* The first byte from start on, in the rest bytes read, that is the
 * wanted name's anchor in either case; their end when none is. */
const char *NextAnchor(const DictLLStreamReader *reader, const char *start, size_t rest)
{
   unsigned char c = (unsigned char)reader->wanted[reader->wantedAnchor];
   int lower = tolower(c);
   int upper = toupper(c);
   const char *end = start + rest;
   const char *hit = (const char *)memchr(start, lower, rest);
   if (upper != lower) {
      const char *limit = hit != NULL ? hit : end;
      const char *up = (const char *)memchr(start, upper, (size_t)(limit - start));
      if (up != NULL) {
         hit = up;
      }
   }
   return hit != NULL ? hit : end;
}

/* Whether the n bytes of wanted occur in the length bytes at text, ASCII
 * case aside: memchr for the byte at anchor in either case, a compare at
 * each hit. */
bool ContainsCaselessAt(const char *text, size_t length, const char *wanted, size_t n,
                        size_t at)
{
   if (n == 0) {
      return true;
   }
   if (length < n) {
      return false;
   }
   unsigned char c = (unsigned char)wanted[at];
   int cases[2] = {tolower(c), toupper(c)};
   int count = cases[0] == cases[1] ? 1 : 2;
   /* Anchors of every start that leaves room for the whole name. */
   const char *from = text + at;
   const char *to = text + (length - n) + at + 1;
   for (int k = 0; k < count; k++) {
      const char *p = from;
      while (p < to) {
         const char *hit = (const char *)memchr(p, cases[k], (size_t)(to - p));
         if (hit == NULL) {
            break;
         }
         if (strncasecmp(hit - at, wanted, n) == 0) {
            return true;
         }
         p = hit + 1;
      }
   }
   return false;
}

/* Whether the wanted name occurs in the length bytes at text. */
bool ContainsCaseless(const char *text, size_t length, const DictLLStreamReader *reader)
{
   return ContainsCaselessAt(text, length, reader->wanted, reader->wantedLength,
                             reader->wantedAnchor);
}

void ReaderPush(DictLLStreamReader *reader, DictLLReadResult result, int error, char *text,
                size_t length)
{
   DictLLAhead *a = &reader->ahead[(reader->head + reader->count) % DICTLL_AHEAD];
   reader->count++;
   a->result = result;
   a->error = error;
   a->text = text;
   a->length = length;
   if (result != DICTLL_READ_LINE) {
      reader->done = true;
      memset(&a->split, 0, sizeof a->split);
      return;
   }
   /* A name is a span of its line as written, so a line without the
    * wanted text cannot be named by it and needs no splitting. */
   if (reader->wanted != NULL &&
       (reader->nextAnchor >= text + length || !ContainsCaseless(text, length, reader))) {
      memset(&a->split, 0, sizeof a->split);
      return;
   }
   SplitSpans(text, &a->split);
   if (reader->index != NULL && a->split.name != NULL) {
      a->split.hash = DictIndexHash(reader->index, a->split.name, a->split.nameLength);
      a->split.hashed = true;
      DictIndexPrefetch(reader->index, a->split.hash);
   }
}

/* Makes room behind the unread bytes and reads more: the bytes read (0 at
 * the end of the stream), -1 (errno set) on a read error. */
ssize_t ReaderFill(DictLLStreamReader *reader)
{
   reader->nextAnchor = NULL;  /* the bytes move */
   size_t unread = reader->filled - reader->scan;
   if (reader->scan > 0) {
      memmove(reader->buffer, reader->buffer + reader->scan, unread);
      reader->filled = unread;
      reader->scan = 0;
   }
   if (reader->filled == reader->capacity) {
      size_t grown = reader->capacity * 2;
      char *buffer = (char *)Util_SafeMalloc(grown);
      memcpy(buffer, reader->buffer, reader->filled);
      explicit_bzero(reader->buffer, reader->wiped);
      if (reader->pooled) {
         DictPoolGive(reader->buffer);
      } else {
         free(reader->buffer);
      }
      reader->buffer = buffer;
      reader->capacity = grown;
      reader->pooled = false;
      reader->wiped = reader->filled;
   }
   errno = 0;
   size_t got = fread(reader->buffer + reader->filled, 1, reader->capacity - reader->filled,
                      reader->stream);
   reader->filled += got;
   if (reader->filled > reader->wiped) {
      reader->wiped = reader->filled;
   }
   if (got == 0 && ferror(reader->stream)) {
      if (errno == 0) {
         errno = EIO;
      }
      return -1;
   }
   return (ssize_t)got;
}

/*
 * Starts the chunk at scan: the bytes up to a line feed (or the end), as
 * one getdelim call would return them.  FALSE when no whole chunk is
 * buffered and reading is not allowed (lines are still in the ring, and
 * reading may move the buffer under them); an error or the end is pushed
 * as the ring's last item.
 */
bool ReaderStartChunk(DictLLStreamReader *reader, bool mayRead)
{
   for (;;) {
      char *start = reader->buffer + reader->scan;
      size_t unread = reader->filled - reader->scan;
      char *lf = (char *)memchr(start, '\n', unread);
      bool atEnd = false;
      if (lf == NULL) {
         if (!mayRead) {
            return false;
         }
         if (unread > DICTLL_MAX_LINE) {
            ReaderPush(reader, DICTLL_READ_ERROR, E2BIG, NULL, 0);
            return true;
         }
         ssize_t got = ReaderFill(reader);
         if (got < 0) {
            ReaderPush(reader, DICTLL_READ_ERROR, errno, NULL, 0);
            return true;
         }
         if (got > 0) {
            continue;
         }
         /* The end of the stream: what is left is the last chunk. */
         if (reader->filled == reader->scan) {
            ReaderPush(reader, DICTLL_READ_EOF, 0, NULL, 0);
            return true;
         }
         start = reader->buffer + reader->scan;
         unread = reader->filled - reader->scan;
         atEnd = true;
      }
      size_t length = atEnd ? unread : (size_t)(lf - start) + 1;
      if (length > DICTLL_MAX_LINE) {
         ReaderPush(reader, DICTLL_READ_ERROR, E2BIG, NULL, 0);
         return true;
      }
      size_t next = reader->scan + length;
      if (length > 0 && start[length - 1] == '\n') {
         length--;
      }
      if (length > 0 && start[length - 1] == '\r') {
         length--;
      }
      if (memchr(start, '\0', length) != NULL) {
         /* No line of the format holds a NUL; keeping it would cut the line. */
         ReaderPush(reader, DICTLL_READ_ERROR, EINVAL, NULL, 0);
         return true;
      }
      if (atEnd) {
         /* Room for the terminator: the buffer may be full to the end. */
         if (reader->filled == reader->capacity) {
            if (ReaderFill(reader) < 0) {   /* grows it; the stream is at its end */
               ReaderPush(reader, DICTLL_READ_ERROR, errno, NULL, 0);
               return true;
            }
            start = reader->buffer + reader->scan;
            next = reader->filled;
         }
      }
      start[length] = '\0';
      reader->chunkEnd = reader->scan + length;
      reader->nextChunk = next;
      reader->inChunk = true;
      return true;
   }
}

/* Looks at the next line: into the ring, or FALSE when that needs a read
 * that is not allowed now. */
bool ReaderLookAhead(DictLLStreamReader *reader, bool mayRead)
{
   if (!reader->inChunk) {
      if (!ReaderStartChunk(reader, mayRead)) {
         return false;
      }
      if (reader->done) {
         return true;
      }
   }
   /* Inside a chunk every CR is a line end of its own. */
   char *start = reader->buffer + reader->scan;
   size_t rest = reader->chunkEnd - reader->scan;
   if (reader->wanted != NULL && reader->wantedLength > 0 &&
       (reader->nextAnchor == NULL || reader->nextAnchor < start)) {
      /* Over all the bytes read so far, not just this chunk: most lines
       * then cost no search of their own. */
      reader->nextAnchor =
         NextAnchor(reader, start, reader->filled - reader->scan);
   }
   char *cr = (char *)memchr(start, '\r', rest);
   size_t n = cr != NULL ? (size_t)(cr - start) : rest;
   if (cr != NULL) {
      *cr = '\0';   /* the line is handed out in place */
      reader->scan += n + 1;
   } else {
      reader->scan = reader->nextChunk;
      reader->inChunk = false;
   }
   ReaderPush(reader, DICTLL_READ_LINE, 0, start, n);
   return true;
}

/* The buffer: a block the pool keeps (the last load's); else, for a file
 * smaller than a block, just the file's size (a one-time load maps no more
 * than it reads); else a new block. */
void ReaderSetUp(DictLLStreamReader *reader)
{
   reader->buffer = (char *)DictPoolTakeKept();
   reader->pooled = reader->buffer != NULL;
   reader->capacity = kReadBlock;
   if (reader->pooled) {
      return;
   }
   struct stat st;
   int fd = fileno(reader->stream);
   size_t size = kSmallRead;
   if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      /* Room for the whole file, the terminator of its last line and a
       * read that finds its end. */
      size = (uint64_t)st.st_size + 2 < kReadBlock ? (size_t)st.st_size + 2 : kReadBlock;
   }
   if (size >= kReadBlock) {
      reader->buffer = (char *)DictPoolTake();
      reader->pooled = true;
      return;
   }
   reader->capacity = size < kSmallRead ? kSmallRead : size;
   reader->buffer = (char *)Util_SafeMalloc(reader->capacity);
}

}  // namespace

void DictLLStreamReaderInit(DictLLStreamReader *reader, FILE *stream, const DictIndex *index)
{
   memset(reader, 0, sizeof *reader);
   reader->stream = stream;
   reader->index = index;
}

void DictLLStreamReaderWant(DictLLStreamReader *reader, const char *name)
{
   reader->wanted = name;
   reader->wantedLength = strlen(name);
   reader->wantedAnchor = AnchorOf(name, reader->wantedLength);
}

bool DictLLContainsName(const char *text, size_t length, const char *name)
{
   size_t n = strlen(name);
   return ContainsCaselessAt(text, length, name, n, AnchorOf(name, n));
}

void DictLLStreamReaderDestroy(DictLLStreamReader *reader)
{
   if (reader->buffer != NULL) {
      explicit_bzero(reader->buffer, reader->wiped);
      if (reader->pooled) {
         DictPoolGive(reader->buffer);
      } else {
         free(reader->buffer);
      }
   }
   memset(reader, 0, sizeof *reader);
}

DictLLReadResult DictLLStreamReaderNext(DictLLStreamReader *reader, const char **text,
                                        size_t *lineLength, DictLLSplit *split)
{
   *text = NULL;
   *lineLength = 0;
   memset(split, 0, sizeof *split);
   if (reader->buffer == NULL) {
      ReaderSetUp(reader);
   }
   /* Reading may move the buffer: only with nothing left in the ring. */
   while (reader->count < DICTLL_AHEAD && !reader->done &&
          ReaderLookAhead(reader, reader->count == 0)) {
   }
   DictLLAhead *a = &reader->ahead[reader->head];
   if (a->result != DICTLL_READ_LINE) {
      /* The end or an error stays for every later call. */
      errno = a->error;
      return a->result;
   }
   reader->head = (reader->head + 1) % DICTLL_AHEAD;
   reader->count--;
   *text = a->text;
   *lineLength = a->length;
   *split = a->split;
   return DICTLL_READ_LINE;
}

DictLoadable DictionaryCheckLoadable(const Dictionary *dict, const char *name,
                                     const char *value)
{
   if (name == NULL || name[0] == '\0' || name[0] == '.') {
      /* A load never makes an entry of a metavariable; ".encoding" is the
       * writer's own line. */
      return DICT_LOADABLE_BAD_NAME;
   }
   /* A load splits a name at a blank, "#" or "=", a line at a line feed or
    * a carriage return, and refuses a name that is not US-ASCII; any other
    * byte, a control byte too, reads back as part of the name (and files
    * may hold such names, so they stay settable). */
   for (const unsigned char *p = (const unsigned char *)name; *p != '\0'; p++) {
      if (*p >= 0x80 || *p == ' ' || *p == '\t' || *p == '#' || *p == '=' || *p == '\n' ||
          *p == '\r') {
         return DICT_LOADABLE_BAD_NAME;
      }
   }
   if (value == NULL) {
      return DictLLMarshaledLength(name, NULL) > DICTLL_MAX_LINE ? DICT_LOADABLE_TOO_LONG
                                                               : DICT_LOADABLE_OK;
   }
   if (IsEncodingName(name)) {
      /* Read back, the line names the file's encoding: harmless only when it
       * names the one the ".encoding" line above it gives. */
      StringEncoding inForce = dict->encoding != STRING_ENCODING_UNKNOWN
                                  ? dict->encoding
                                  : Unicode_ResolveEncoding(STRING_ENCODING_DEFAULT);
      if (Unicode_EncodingNameToEnum(value) != inForce) {
         return DICT_LOADABLE_BAD_NAME;
      }
   }
   /* Held texts are UTF-8, and the writer converts them from it: other
    * bytes would make a file no encoding reads back. */
   size_t valueLength = strlen(value);
   if (!CodeSet_IsValidUtf8(value, valueLength)) {
      return DICT_LOADABLE_BAD_VALUE;
   }
   /* A load refuses a longer line, and with it the whole file.  The length
    * is the UTF-8 line's; the writer checks the line it really renders. */
   if (strlen(name) + 6 + 3 * valueLength > DICTLL_MAX_LINE &&
       DictLLMarshaledLength(name, value) > DICTLL_MAX_LINE) {
      return DICT_LOADABLE_TOO_LONG;
   }
   return DICT_LOADABLE_OK;
}

bool Dictionary_IsLoadableEntry(const Dictionary *dict, const char *name, const char *value)
{
   return DictionaryCheckLoadable(dict, name, value) == DICT_LOADABLE_OK;
}

bool DictionarySetEncoding(Dictionary *dict, const char *encodingName,
                           StringEncoding encoding, MsgList **messages)
{
   if (encodingName != NULL) {
      encoding = Unicode_EncodingNameToEnum(encodingName);
      if (encoding == STRING_ENCODING_UNKNOWN || !Unicode_IsEncodingValid(encoding) ||
          !IsByteEncoding(encoding)) {
         char *shown = DictionaryEscapeForDisplay(encodingName);
         if (dict->filePath == NULL) {
            MsgList_Append(messages,
                           MSGID(dictionary.unknownEncodingNoFile)
                           "Character encoding \"%s\" is not supported.\n", shown);
         } else if (dict->lineNumber <= 0) {
            MsgList_Append(messages,
                           MSGID(dictionary.unknownEncodingNoLine)
                           "File \"%s\": Character encoding \"%s\" is not supported.\n",
                           dict->filePath, shown);
         } else {
            MsgList_Append(messages,
                           MSGID(dictionary.unknownEncoding)
                           "File \"%s\" (line %d) specifies a character encoding (%s) "
                           "that is not supported.\n", dict->filePath, dict->lineNumber,
                           shown);
         }
         DictionaryWipeFree(shown);
         return false;
      }
   } else {
      encoding = Unicode_ResolveEncoding(encoding);
   }

   if (dict->encoding != STRING_ENCODING_UNKNOWN) {
      if (dict->encoding == encoding) {
         return true;
      }
      const char *inForce = Unicode_EncodingEnumToName(dict->encoding);
      if (dict->filePath == NULL) {
         MsgList_Append(messages,
                        MSGID(dictionary.hasEncodingNoFile)
                        "The dictionary already has encoding \"%s\".\n", inForce);
      } else if (dict->lineNumber <= 0) {
         MsgList_Append(messages,
                        MSGID(dictionary.hasEncodingNoLine)
                        "File \"%s\" already has encoding \"%s\".\n", dict->filePath,
                        inForce);
      } else {
         MsgList_Append(messages,
                        MSGID(dictionary.hasEncoding)
                        "File \"%s\" (line %d) already has encoding \"%s\".\n",
                        dict->filePath, dict->lineNumber, inForce);
      }
      return false;
   }

   for (DictLinks *l = dict->entries.next; l != &dict->entries; l = l->next) {
      DictionaryEntry *e = DictEntryOf(l);
      if ((e->type == DICT_RAW || e->type == DICT_STRING) && e->value.text != NULL &&
          !IsValidIn(e->value.text, encoding)) {
         AppendBadInput(dict, e->name, e->encrypt, e->value.text, encoding, messages);
         return false;
      }
   }
   if (encoding != STRING_ENCODING_UTF8) {
      for (DictLinks *l = dict->entries.next; l != &dict->entries; l = l->next) {
         DictionaryEntry *e = DictEntryOf(l);
         if ((e->type == DICT_RAW || e->type == DICT_STRING) && e->value.text != NULL) {
            char *utf8 = ToUtf8(e->value.text, encoding);
            DictionaryDropText(e, e->value.text);
            e->value.text = utf8;
         }
      }
   }
   dict->encoding = encoding;
   return true;
}

}  // extern "C"
