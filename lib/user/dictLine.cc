/*
 * The configuration text format: splitting a line into name and value,
 * escaping, rendering an entry line, and classifying each line of a load
 * into the dictionary (entry, comment, blank, duplicate, encoding line).
 *
 * Every line a load keeps is stored with its exact text, so that an entry
 * nobody changed is written back as it was read (indentation, quoting,
 * trailing comment and all).  The format itself is described in dictLine.h.
 */
#include "user/dictLine.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "log/log.h"
#include "misc/codeset.h"
#include "misc/escape.h"
#include "misc/panic.h"
#include "misc/safeAlloc.h"
#include "misc/posix.h"
#include "string/strutil.h"
#include "unicode/unicodeBase.h"
#include "user/dictionaryInt.h"

namespace {

const char kFn[] = "DictionaryParseReadLine";

bool IsWhite(char c)
{
   return c == ' ' || c == '\t';
}

bool IsNameByte(char c)
{
   return c != '\0' && c != '\t' && c != ' ' && c != '#' && c != '=';
}

bool IsUnquotedValueByte(char c)
{
   return c != '\0' && c != '\t' && c != ' ' && c != '#';
}

/* The bytes written as "|" and two hex digits. */
const struct EscapeTable {
   int bytes[256];
   EscapeTable()
   {
      for (int b = 0; b < 256; b++) {
         bytes[b] = (b >= 0x01 && b <= 0x08) || (b >= 0x0A && b <= 0x1F) || b == '"' ||
                    b == '|' || b == 0x7F;
      }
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

/* Name and unescaped value of an entry line; both NULL for any other line. */
void SplitLine(const char *line, char **name, char **value)
{
   *name = NULL;
   *value = NULL;

   const char *p = line;
   while (IsWhite(*p)) {
      p++;
   }
   const char *nameStart = p;
   while (IsNameByte(*p)) {
      p++;
   }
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
      while (IsUnquotedValueByte(*p)) {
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
   size_t valueLength = (size_t)(valueEnd - valueStart);
   *name = Util_SafeStrndup(nameStart, (size_t)(nameEnd - nameStart));
   if (memchr(valueStart, '|', valueLength) == NULL) {
      *value = Util_SafeStrndup(valueStart, valueLength);
   } else {
      *value = Escape_Undo('|', valueStart, valueLength, NULL);
      VERIFY_MEM_ALLOC(*value != NULL);
   }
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
   size_t n = strlen(line->text);
   line->text[n] = '\n';
   line->text[n + 1] = '\0';
   line->entry = entry;
   if (entry != NULL) {
      entry->line = line;
   }
   DictLinks *at = atEnd ? &dict->lines : dict->lines.next;
   line->links.next = at;
   line->links.prev = at->prev;
   at->prev->next = &line->links;
   at->prev = &line->links;
}

void WipeFreeAll(DictionaryLine *line, char *name, char *value)
{
   if (line != NULL) {
      DictionaryFreeLine(line);
   }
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

const char *DictLLUnmarshalLineRecord(const char *buffer, size_t length,
                                      DictionaryLine **line, char **name, char **value)
{
   *line = NULL;
   *name = *value = NULL;
   if (length == 0) {
      return NULL;
   }
   size_t n;
   const char *next = LineBounds(buffer, length, &n);
   *line = DictionaryNewLine(buffer, n);
   SplitLine((*line)->text, name, value);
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
   bool needsEscape = false;
   for (size_t i = 0; i < valueLength && !needsEscape; i++) {
      needsEscape = kEscapes.bytes[(unsigned char)value[i]] != 0;
   }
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
   unsigned char mark[3];
   if (fread(mark, 1, sizeof mark, stream) == sizeof mark && mark[0] == 0xEF &&
       mark[1] == 0xBB && mark[2] == 0xBF) {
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
   return DictionaryParseReadLineTake(dict, DictionaryNewLine(line, strlen(line)),
                                      name != NULL ? Util_SafeStrdup(name) : NULL,
                                      value != NULL ? Util_SafeStrdup(value) : NULL, messages);
}

int DictionaryParseReadLineTake(Dictionary *dict, DictionaryLine *line, char *name,
                                char *value, MsgList **messages)
{
   dict->lineNumber++;

   if (name == NULL) {
      DictionaryWipeFree(value);
      const char *p = line->text;
      while (IsWhite(*p)) {
         p++;
      }
      if (*p == '\0' || *p == '#') {
         AttachLine(dict, line, NULL, true);
         return DICT_PARSE_OK;
      }
      char *shown = DictionaryEscapeForDisplay(dict->parsingSealed ? "" : line->text);
      Log("%s: syntax error with line, \"%s\".\n", kFn, shown);
      DictionaryWipeFree(shown);
      DictionaryFreeLine(line);
      if (dict->filePath == NULL) {
         MsgList_Append(messages, MSGID(dictionary.read.syntaxErrorNoFile) "Syntax error.\n");
      } else {
         MsgList_Append(messages,
                        MSGID(dictionary.read.syntaxError) "File \"%s\" line %d: Syntax error.\n",
                        dict->filePath, dict->lineNumber);
      }
      return DICT_PARSE_ERROR;
   }

   if (IsEncodingName(name)) {
      bool ok = DictionarySetEncoding(dict, value, STRING_ENCODING_UNKNOWN, messages);
      WipeFreeAll(line, name, value);
      return ok ? DICT_PARSE_OK : DICT_PARSE_ERROR;
   }
   if (name[0] == '.') {
      char *shown = DictionaryEscapeForDisplay(name);
      Log("%s: \"%s\" line %d: unrecognized metavariable \"%s\"\n", kFn, PathOf(dict),
          dict->lineNumber, shown);
      DictionaryWipeFree(shown);
      WipeFreeAll(line, name, value);
      return DICT_PARSE_OK;
   }

   DictionaryEntry *entry = DictionaryTryNewEntry(dict, name, DICT_RAW, false);
   if (entry == NULL) {
      AppendAlreadyDefined(dict, name, messages);
      AttachLine(dict, line, NULL, true);
      WipeFreeAll(NULL, name, value);
      return DICT_PARSE_DUPLICATE;
   }
   /* The entry owns the name now. */
   if (!StrUtil_IsASCII(name)) {
      /* Every byte above 7F shown as an escape: the name's raw bytes. */
      char *raw = Unicode_EscapeBuffer(name, -1, STRING_ENCODING_US_ASCII);
      VERIFY_MEM_ALLOC(raw != NULL);
      MsgList_Append(messages,
                     MSGID(dictionary.nameNotASCII)
                     "File \"%s\" line %d: Variable \"%s\" is not valid ASCII.\n",
                     PathOf(dict), dict->lineNumber, raw);
      free(raw);
      DictionaryRemoveEntry(dict, entry);
      WipeFreeAll(line, NULL, value);
      return DICT_PARSE_ERROR;
   }

   if (dict->encoding != STRING_ENCODING_UNKNOWN) {
      if (!IsValidIn(value, dict->encoding)) {
         AppendBadInput(dict, name, false, value, dict->encoding, messages);
         DictionaryRemoveEntry(dict, entry);
         WipeFreeAll(line, NULL, value);
         return DICT_PARSE_ERROR;
      }
      if (dict->encoding != STRING_ENCODING_UTF8) {
         char *utf8 = ToUtf8(value, dict->encoding);
         DictionaryWipeFree(value);
         value = utf8;
      }
   }
   entry->value.text = value;
   AttachLine(dict, line, entry, true);
   return DICT_PARSE_OK;
}

/* ---- Bulk stream reading ---- */

void DictLLStreamReaderInit(DictLLStreamReader *reader, FILE *stream)
{
   memset(reader, 0, sizeof *reader);
   reader->stream = stream;
}

void DictLLStreamReaderDestroy(DictLLStreamReader *reader)
{
   if (reader->chunk != NULL) {
      explicit_bzero(reader->chunk, reader->capacity);
      free(reader->chunk);
   }
   memset(reader, 0, sizeof *reader);
}

DictLLReadResult DictLLStreamReaderNext(DictLLStreamReader *reader, DictionaryLine **line,
                                        char **name, char **value)
{
   *line = NULL;
   *name = *value = NULL;
   if (!reader->pending) {
      /* A chunk runs to a line feed (or the end); inside it every CR is a
       * line end of its own, and one right before the line feed belongs to
       * it.  The stdio buffer is searched in bulk, not read byte by byte. */
      errno = 0;
      ssize_t n = getdelim(&reader->chunk, &reader->capacity, '\n', reader->stream);
      if (n < 0) {
         if (ferror(reader->stream)) {
            if (errno == 0) {
               errno = EIO;
            }
            return DICTLL_READ_ERROR;
         }
         return DICTLL_READ_EOF;
      }
      size_t length = (size_t)n;
      if (length > DICTLL_MAX_LINE) {
         errno = E2BIG;
         return DICTLL_READ_ERROR;
      }
      if (length > 0 && reader->chunk[length - 1] == '\n') {
         length--;
      }
      if (length > 0 && reader->chunk[length - 1] == '\r') {
         length--;
      }
      if (memchr(reader->chunk, '\0', length) != NULL) {
         /* No line of the format holds a NUL; keeping it would cut the line. */
         errno = EINVAL;
         return DICTLL_READ_ERROR;
      }
      reader->length = length;
      reader->position = 0;
      reader->pending = true;
   }
   const char *start = reader->chunk + reader->position;
   size_t rest = reader->length - reader->position;
   const char *cr = (const char *)memchr(start, '\r', rest);
   size_t n = cr != NULL ? (size_t)(cr - start) : rest;
   if (cr != NULL) {
      reader->position += n + 1;
   } else {
      reader->pending = false;
   }
   *line = DictionaryNewLine(start, n);
   SplitLine((*line)->text, name, value);
   return DICTLL_READ_LINE;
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
            DictionaryWipeFree(e->value.text);
            e->value.text = utf8;
         }
      }
   }
   dict->encoding = encoding;
   return true;
}

}  // extern "C"
