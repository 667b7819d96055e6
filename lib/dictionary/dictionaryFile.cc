/*
 * Loading configuration text into a dictionary (from a path, standard input,
 * an open descriptor or a buffer) and writing it back.
 *
 * Write-back renders the whole file in memory, writes it into a temporary
 * file beside the target, syncs it and renames it over the target.  At every
 * instant the target holds the old or the new content; the temporary file
 * keeps the target's mode and owner and never outlives the write.  When no
 * temporary file can be made or the rename fails, the write fails and the
 * target is left as it was: the only copy is never rewritten in place.
 *
 * Layout of a written file: the leading comment lines of the loaded file,
 * the ".encoding" line, then every retained line in order (an entry nobody
 * changed verbatim, a changed one rendered afresh), then the entries made
 * after the load, then the encrypted part (sealed when a hook is set).
 */
#include "dictionary/dictionaryInt.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "file/file.h"
#include "log/log.h"
#include "core/err.h"
#include "core/panic.h"
#include "system/posix.h"
#include "core/safeAlloc.h"
#include "util/util.h"
#include "string/str.h"
#include "unicode/unicodeBase.h"
#include "dictionary/dictionaryLine.h"
#include "msg/msg.h"

namespace {

const char kStdinName[] = "<stdin>";
/* The stream buffer a load sets up. */
const size_t kStreamBuffer = 16 * 1024;

void PostMessages(MsgList *list, bool log)
{
   if (list == NULL) {
      return;
   }
   if (log) {
      MsgList_Log(list);
   }
   Msg_AppendMsgList(list);
   MsgList_Free(list);
}

void WipeDynBuf(DynBuf *buf)
{
   if (buf->data != NULL) {
      explicit_bzero(buf->data, buf->capacity);
   }
   DynBuf_Destroy(buf);
}

void WipeFreeN(char *text, size_t length)
{
   if (text != NULL) {
      explicit_bzero(text, length);
      free(text);
   }
}

/* ENCODING: a value the file's encoding cannot hold (the file turns to
 * UTF-8); UNREADABLE: a line that would not read back as its entry;
 * TOO_LARGE: a text longer than a load reads. */
enum class Render { OK, ENCODING, UNREADABLE, TOO_LARGE, MEMORY };

/* The most of a name a message shows: a name near the longest line would
 * make a message of megabytes. */
const size_t kShownName = 256;

/* The message of a name (length bytes) whose line would not read back. */
void AppendUnwritable(MsgList **local, const char *name, size_t length)
{
   std::string cut(name, length < kShownName ? length : kShownName);
   char *shown = DictionaryEscapeForDisplay(cut.c_str());
   MsgList_Append(local,
                  MSGID(dictionary.badName)
                  "Variable \"%s\" cannot be written to a configuration file.\n", shown);
   DictionaryWipeFree(shown);
   explicit_bzero(&cut[0], cut.size());
}

/* The first line of the text that a load would refuse as too long, or
 * NULL.  A last line without a line feed counts as if it had one. */
const char *OverlongLine(const char *text, size_t length)
{
   if (length <= DICTLL_MAX_LINE) {
      return NULL;
   }
   const char *end = text + length;
   for (const char *p = text; p < end;) {
      const char *lf = (const char *)memchr(p, '\n', (size_t)(end - p));
      size_t n = (size_t)((lf != NULL ? lf : end) - p) + 1;
      if (n > DICTLL_MAX_LINE) {
         return p;
      }
      p += n;
   }
   return NULL;
}

/* Appends the entry's line: as retained when it is unchanged, else rendered
 * afresh (and the rendering retained in place of the old text). */
Render RenderEntry(Dictionary *dict, DictionaryEntry *entry, DynBuf *out,
                   MsgList **local)
{
   if (!entry->modified) {
      if (entry->hasLine) {
         return DictionaryAppendLineText(out, DictEntryLine(entry)) ? Render::OK
                                                                     : Render::MEMORY;
      }
      if (entry->texts != NULL && entry->texts->renderedLine != NULL) {
         const char *kept = entry->texts->renderedLine;
         return DynBuf_Append(out, kept, strlen(kept)) ? Render::OK : Render::MEMORY;
      }
   }

   /* A line the next load would refuse, split or drop would cost the whole
    * file (or quietly set another name): such an entry fails the write. */
   char number[32];
   const char *value = DictionaryEntryToFileText(entry, number, sizeof number);
   DictLoadable loadable = DictionaryCheckLoadable(dict, entry->name, value);
   if (loadable == DICT_LOADABLE_BAD_NAME || loadable == DICT_LOADABLE_TOO_LONG) {
      AppendUnwritable(local, entry->name, strlen(entry->name));
      explicit_bzero(number, sizeof number);
      return Render::UNREADABLE;
   }
   if (loadable == DICT_LOADABLE_BAD_VALUE) {
      char *quoted = DictionaryQuoteValue(dict, entry->name, entry->encrypt, value);
      MsgList_Append(local,
                     MSGID(dictionary.badEncodedOutput)
                     "Value \"%s\" for variable \"%s\" is not valid in the \"%s\" "
                     "encoding.\n", quoted, entry->name, "UTF-8");
      DictionaryWipeFree(quoted);
      explicit_bzero(number, sizeof number);
      return Render::UNREADABLE;
   }
   char *converted = NULL;
   bool isText = entry->type == DICT_RAW || entry->type == DICT_STRING;
   if (isText && value[0] != '\0' && dict->encoding != STRING_ENCODING_UTF8) {
      converted = (char *)Unicode_GetAllocBytes(value, dict->encoding);
      if (converted == NULL) {
         char *quoted = DictionaryQuoteValue(dict, entry->name, entry->encrypt, value);
         MsgList_Append(local,
                        MSGID(dictionary.badEncodedOutput)
                        "Value \"%s\" for variable \"%s\" is not valid in the \"%s\" "
                        "encoding.\n", quoted, entry->name,
                        Unicode_EncodingEnumToName(dict->encoding));
         DictionaryWipeFree(quoted);
         return Render::ENCODING;
      }
      value = converted;
   }

   DynBuf line;
   DynBuf_Init(&line);
   bool ok = DictLLMarshalLine(&line, entry->name, value) && DynBuf_Append(&line, "", 1);
   DictionaryWipeFree(converted);
   explicit_bzero(number, sizeof number);
   if (!ok) {
      WipeDynBuf(&line);
      return Render::MEMORY;
   }
   char *text = (char *)DynBuf_Detach(&line);
   if (entry->hasLine) {
      DictionarySetLineText(DictEntryLine(entry), text);
   } else {
      DictEntryTexts *texts = DictEntryTextsOf(entry);
      DictionaryWipeFree(texts->renderedLine);
      texts->renderedLine = text;
   }
   return DynBuf_Append(out, text, strlen(text)) ? Render::OK : Render::MEMORY;
}

/* One rendering pass into main (clear part) and sealed (encrypted part).
 * An entry is due unless it holds a default or is written already; the last
 * walk, over every entry, puts the written flags back to FALSE. */
Render RenderPass(Dictionary *dict, DynBuf *main, DynBuf *encrypted, MsgList **local,
                  std::vector<DictionaryEntry *> *modified)
{
   DictLinks *l = dict->lines.next;
   for (; l != &dict->lines; l = l->next) {
      DictionaryLine *line = DictLineOf(l);
      if (line->embedded || DictLineText(line)[0] != '#') {
         break;
      }
      if (!DynBuf_Append(main, DictLineText(line), line->length)) {
         return Render::MEMORY;
      }
   }
   if (!DictLLMarshalLine(main, ".encoding", Unicode_EncodingEnumToName(dict->encoding))) {
      return Render::MEMORY;
   }

   for (; l != &dict->lines; l = l->next) {
      DictionaryLine *line = DictLineOf(l);
      DictionaryEntry *entry = DictLineEntry(line);
      if (entry == NULL) {
         if (!DynBuf_Append(main, DictLineText(line), line->length)) {
            return Render::MEMORY;
         }
         continue;
      }
      if (entry->written || entry->holdsDefault || entry->encrypt) {
         continue;
      }
      Render r = RenderEntry(dict, entry, main, local);
      if (r != Render::OK) {
         return r;
      }
      entry->written = true;
      if (main->length > DICTIONARY_MAX_FILE_SIZE) {
         return Render::TOO_LARGE;
      }
   }

   for (DictLinks *e = dict->entries.next; e != &dict->entries; e = e->next) {
      DictionaryEntry *entry = DictEntryOf(e);
      if (modified != NULL && entry->modified) {
         modified->push_back(entry);
      }
      bool done = entry->written || entry->holdsDefault;
      entry->written = false;
      if (done) {
         continue;
      }
      Render r = RenderEntry(dict, entry, entry->encrypt ? encrypted : main, local);
      if (r != Render::OK) {
         return r;
      }
      if (main->length > DICTIONARY_MAX_FILE_SIZE) {
         return Render::TOO_LARGE;
      }
   }
   return Render::OK;
}

/* modified (may be NULL) gets every entry whose modified flag is set. */
Render RenderAll(Dictionary *dict, DynBuf *main, DynBuf *encrypted, MsgList **local,
                 std::vector<DictionaryEntry *> *modified)
{
   if (modified != NULL) {
      modified->clear();
   }
   Render r = RenderPass(dict, main, encrypted, local, modified);
   if (r != Render::OK) {
      for (DictLinks *e = dict->entries.next; e != &dict->entries; e = e->next) {
         DictEntryOf(e)->written = false;
      }
   }
   return r;
}

void AppendWriteError(MsgList **messages, const char *idFormat, const char *fileName,
                      int error)
{
   /* The formats below all take the file name and the error text. */
   MsgList_Append(messages, idFormat, fileName != NULL ? fileName : "",
                  Err_Errno2String(error));
}

/* The file holds the dictionary as it is now; modified lists every entry
 * whose modified flag is set (gathered by the rendering, so that no second
 * walk over all entries is needed). */
void MarkWritten(Dictionary *dict, const std::vector<DictionaryEntry *> &modified)
{
   for (DictionaryEntry *entry : modified) {
      entry->modified = false;
   }
   dict->dirty = false;
}

void AppendTooLarge(const char *fn, const char *path, MsgList **messages)
{
   Log("%s: \"%s\" is larger than %u MiB.\n", fn, path, DICTIONARY_MAX_FILE_SIZE >> 20);
   MsgList_Append(messages,
                  MSGID(dictionary.load.tooLarge)
                  "File \"%s\" is larger than %u MiB, more than a configuration file may be.\n",
                  path, DICTIONARY_MAX_FILE_SIZE >> 20);
}

/* TRUE when the open file already holds exactly size bytes of text. */
bool FileHolds(const FileIODescriptor *fd, const char *text, size_t size)
{
   struct stat st;
   if (fstat(fd->fd, &st) != 0 || !S_ISREG(st.st_mode) || (uint64_t)st.st_size != size) {
      return false;
   }
   char chunk[16384];
   size_t done = 0;
   bool same = true;
   while (same && done < size) {
      size_t want = size - done < sizeof chunk ? size - done : sizeof chunk;
      ssize_t got = pread(fd->fd, chunk, want, (off_t)done);
      same = got > 0 && memcmp(chunk, text + done, (size_t)got) == 0;
      done += got > 0 ? (size_t)got : 0;
   }
   explicit_bzero(chunk, sizeof chunk);
   return same;
}

/*
 * TRUE when the open file may be loaded: a regular file of at most
 * DICTIONARY_MAX_FILE_SIZE bytes.  Anything else (a device that never ends,
 * a FIFO, a directory, a file too large for any configuration) is refused
 * before a byte is read, with the message saying why.
 */
bool CheckLoadableFile(const char *fn, const char *path, int fd, uint64_t *size,
                       MsgList **messages)
{
   struct stat st;
   if (fstat(fd, &st) != 0) {
      int error = errno;
      Log("%s: Unable to get information about file \"%s\": %s.\n", fn, path,
          Err_Errno2String(error));
      AppendWriteError(messages,
                       MSGID(dictionary.load.statFailed)
                       "Unable to get information about file \"%s\": %s.\n", path, error);
      return false;
   }
   if (S_ISDIR(st.st_mode)) {
      Log("%s: \"%s\" is a directory.\n", fn, path);
      MsgList_Append(messages, MSGID(dictionary.load.isDirectory) "\"%s\" is a directory.\n",
                     path);
      return false;
   }
   if (!S_ISREG(st.st_mode)) {
      Log("%s: \"%s\" is not a regular file.\n", fn, path);
      MsgList_Append(messages,
                     MSGID(dictionary.load.notRegular) "\"%s\" is not a regular file.\n", path);
      return false;
   }
   if ((uint64_t)st.st_size > DICTIONARY_MAX_FILE_SIZE) {
      AppendTooLarge(fn, path, messages);
      return false;
   }
   *size = (uint64_t)st.st_size;
   return true;
}

/* The most of a large file's start read to judge its lines' length. */
const size_t kLineSample = 64 * 1024;

/*
 * Index room for the entries the file at fd (size bytes) is likely to
 * hold, so that the load never moves the index: moving it holds the old
 * slots and the new ones at once, and a large load's peak is made of such
 * moments.  A small file is taken to have lines of 64 bytes; a large one's
 * lines are counted in its first kLineSample bytes (many configurations
 * have shorter lines: one of 35-byte lines would make the index move once).
 * More entries than reserved only make it grow.
 */
void ReserveFor(Dictionary *dict, int fd, uint64_t size)
{
   uint64_t entries = size / 64;
   if (fd >= 0 && size > 4 * kLineSample) {
      char *sample = (char *)malloc(kLineSample);
      ssize_t got = sample != NULL ? pread(fd, sample, kLineSample, 0) : -1;
      uint64_t lines = 0;
      for (const char *p = sample, *end = sample + (got > 0 ? got : 0);
           (p = (const char *)memchr(p, '\n', (size_t)(end - p))) != NULL; p++) {
         lines++;
      }
      if (lines > 0) {
         entries = size / ((uint64_t)got / lines);
      }
      if (sample != NULL) {
         explicit_bzero(sample, got > 0 ? (size_t)got : 0);
         free(sample);
      }
   }
   DictIndexReserve(&dict->index, dict->index.count + entries);
}

}  // namespace

extern "C" {

/* ---- Loading ---- */

bool DictionaryReadLines(Dictionary *dict, FILE *stream, StringEncoding defaultEncoding,
                         MsgList **messages)
{
   static const char fn[] = "DictionaryReadLines";
   dict->lineNumber = 0;
   bool byteOrderMark = DictLLSkipByteOrderMark(stream);
   int duplicates = 0;
   uint64_t bytes = 0;
   struct Reader {
      DictLLStreamReader r;
      Reader(FILE *stream, const DictIndex *index) { DictLLStreamReaderInit(&r, stream, index); }
      ~Reader() { DictLLStreamReaderDestroy(&r); }
   } reader(stream, &dict->index);

   for (;;) {
      const char *text;
      size_t length;
      DictLLSplit split;
      DictLLReadResult r = DictLLStreamReaderNext(&reader.r, &text, &length, &split);
      if (r == DICTLL_READ_EOF) {
         break;
      }
      if (r == DICTLL_READ_ERROR) {
         int error = errno;
         MsgList_Append(messages,
                        MSGID(dictionary.read.readError) "File \"%s\" line %d: %s.\n",
                        dict->filePath != NULL ? dict->filePath : "",
                        dict->lineNumber + 1, Err_Errno2String(error));
         dict->lineNumber = 0;
         return false;
      }
      /* A stream that is no regular file (standard input) or a file that
       * grows while it is read is held to the same bound. */
      bytes += length + 1;
      if (bytes > DICTIONARY_MAX_FILE_SIZE) {
         AppendTooLarge(fn, dict->filePath != NULL ? dict->filePath : "", messages);
         dict->lineNumber = 0;
         return false;
      }
      int result = DictionaryParseLineText(dict, text, length, &split, messages);
      if (result == DICT_PARSE_DUPLICATE && ++duplicates > 100) {
         Log("%s: \"%s\" line %d: too many duplicate entries in dictionary, quitting.\n", fn,
             dict->filePath != NULL ? dict->filePath : "", dict->lineNumber);
         dict->lineNumber = 0;
         return false;
      }
      if (result == DICT_PARSE_ERROR) {
         dict->lineNumber = 0;
         return false;
      }
   }
   dict->lineNumber = 0;
   if (duplicates > 0) {
      return false;
   }
   if (dict->encoding != STRING_ENCODING_UNKNOWN) {
      return true;
   }
   if (byteOrderMark && Unicode_ResolveEncoding(defaultEncoding) != STRING_ENCODING_UTF8) {
      /* Only what this attempt says is dropped when it fails. */
      MsgList *attempt = NULL;
      if (DictionarySetEncoding(dict, NULL, STRING_ENCODING_UTF8, &attempt)) {
         return true;
      }
      MsgList_Free(attempt);
   }
   if (!DictionarySetEncoding(dict, NULL, defaultEncoding, messages)) {
      MsgList_Append(messages,
                     MSGID(dictionary.badDefaultEncoding)
                     "An error occurred while decoding file \"%s\" using the default "
                     "character encoding.\n", dict->filePath != NULL ? dict->filePath : "");
      return false;
   }
   return true;
}

bool DictionaryLoad(Dictionary *dict, const char *path, bool clearFirst,
                    StringEncoding defaultEncoding, MsgList **messages)
{
   static const char fn[] = "DictionaryLoad";
   if (path == NULL) {
      if (clearFirst) {
         Dictionary_Clear(dict);
      }
      return true;
   }

   bool isStdin = strcmp(path, "-") == 0;
   const char *shownPath = isStdin ? kStdinName : path;
   FILE *stream = stdin;
   uint64_t fileSize = 0;
   if (!isStdin) {
      /* Without blocking: a FIFO with no writer must not hang the load. */
      int fd = Posix_Open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
         int error = errno;
         Log("%s: Cannot open file \"%s\": %s.\n", fn, path, Err_Errno2String(error));
         AppendWriteError(messages,
                          MSGID(dictionary.load.openFailed) "Cannot open file \"%s\": %s.\n",
                          path, error);
         return false;
      }
      if (!CheckLoadableFile(fn, path, fd, &fileSize, messages)) {
         close(fd);
         return false;
      }
      int flags = fcntl(fd, F_GETFL);
      stream = NULL;
      if (flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
         stream = fdopen(fd, "r");
      }
      if (stream == NULL) {
         int error = errno;
         close(fd);
         AppendWriteError(messages,
                          MSGID(dictionary.load.openFailed) "Cannot open file \"%s\": %s.\n",
                          path, error);
         return false;
      }
   }

   /* A stream buffer of our own, wiped afterwards: it holds the start of
    * the file (the byte-order mark test reads it); the reader takes the
    * rest straight into a block of its own in large reads. */
   char *streamBuffer = NULL;
   size_t streamBufferSize = 0;
   if (!isStdin) {
      streamBufferSize = kStreamBuffer;
      streamBuffer = (char *)malloc(streamBufferSize);
      if (streamBuffer != NULL &&
          setvbuf(stream, streamBuffer, _IOFBF, streamBufferSize) != 0) {
         free(streamBuffer);
         streamBuffer = NULL;
      }
   }

   if (clearFirst) {
      Dictionary_Clear(dict);
   }
   ReserveFor(dict, isStdin ? -1 : fileno(stream), fileSize);
   dict->filePath = Util_SafeStrdup(shownPath);
   bool ok = DictionaryReadLines(dict, stream, defaultEncoding, messages);
   DictionaryWipeFree(dict->filePath);
   dict->filePath = NULL;
   if (!isStdin) {
      /* Every fill of the stream's buffer starts at its front and the file
       * was read from its start, so no byte beyond the file's read offset
       * ever stood in it: the wipe stops there, and the untouched pages of
       * a small file's buffer stay untouched. */
      size_t used = streamBufferSize;
      off_t offset = lseek(fileno(stream), 0, SEEK_CUR);
      if (offset >= 0 && (uint64_t)offset < used) {
         used = (size_t)offset;
      }
      fclose(stream);
      WipeFreeN(streamBuffer, used);
   }
   return ok;
}

bool Dictionary_Load(Dictionary *dict, const char *path, MsgList **messages)
{
   return DictionaryLoad(dict, path, true, STRING_ENCODING_DEFAULT, messages);
}

namespace {

/*
 * TRUE when the file at fd (size bytes when checked) certainly defines no
 * entry of that name: read whole, it holds no NUL byte (which the line
 * reader refuses) and not the name anywhere, ASCII case aside (a name is a
 * span of its line as written).  FALSE when unsure.  The bytes read are
 * wiped: a configuration may hold secrets.
 */
bool FileLacksName(int fd, uint64_t size, const char *name)
{
   /* One byte more than the size: a file that grew goes the reader's way. */
   size_t room = (size_t)size + 1;
   char *bytes = (char *)malloc(room);
   if (bytes == NULL) {
      return false;
   }
   size_t got = 0;
   bool readAll = true;
   while (got < room) {
      ssize_t n = pread(fd, bytes + got, room - got, (off_t)got);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         readAll = n == 0;
         break;
      }
      got += (size_t)n;
   }
   bool lacks = readAll && got <= size && memchr(bytes, '\0', got) == NULL &&
                !DictLLContainsName(bytes, got, name);
   explicit_bzero(bytes, got);
   free(bytes);
   return lacks;
}

}  // namespace

bool Dictionary_FileDefines(const char *path, const char *name, bool *defined)
{
   static const char fn[] = "Dictionary_FileDefines";
   *defined = false;
   int fd = Posix_Open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   uint64_t size = 0;
   MsgList *messages = NULL;
   bool ok = CheckLoadableFile(fn, path, fd, &size, &messages);
   MsgList_Free(messages);
   /* The common answer (a plain configuration) from one read of the bytes,
    * without a pass over the lines; no line of a file this size can be too
    * long for the reader. */
   if (ok && size <= DICTLL_MAX_LINE && FileLacksName(fd, size, name)) {
      close(fd);
      return true;
   }
   int flags = ok ? fcntl(fd, F_GETFL) : -1;
   FILE *stream = flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0
                     ? fdopen(fd, "r") : NULL;
   if (stream == NULL) {
      close(fd);
      return false;
   }
   /* Names only: nothing is kept, and only the lines where the name
    * occurs at all are split, so a large file costs about one pass over
    * its bytes and no allocation per line. */
   DictLLSkipByteOrderMark(stream);
   DictLLStreamReader reader;
   DictLLStreamReaderInit(&reader, stream, NULL);
   size_t nameLength = strlen(name);
   DictLLStreamReaderWant(&reader, name);
   for (;;) {
      const char *text;
      size_t length;
      DictLLSplit split;
      DictLLReadResult r = DictLLStreamReaderNext(&reader, &text, &length, &split);
      if (r != DICTLL_READ_LINE) {
         ok = r == DICTLL_READ_EOF;
         break;
      }
      if (split.name != NULL && split.nameLength == nameLength &&
          strncasecmp(split.name, name, nameLength) == 0) {
         *defined = true;
         break;
      }
   }
   DictLLStreamReaderDestroy(&reader);
   fclose(stream);
   return ok;
}

bool Dictionary_LoadNoMsgs(Dictionary *dict, const char *path)
{
   MsgList *list = NULL;
   bool ok = DictionaryLoad(dict, path, true, STRING_ENCODING_DEFAULT, &list);
   PostMessages(list, false);
   return ok;
}

bool Dictionary_LoadFixedEncoding(Dictionary *dict, const char *path, MsgList **messages)
{
   return DictionaryLoad(dict, path, true, STRING_ENCODING_UTF8, messages);
}

bool Dictionary_LoadAppend(Dictionary *dict, const char *path, MsgList **messages)
{
   return DictionaryLoad(dict, path, false, STRING_ENCODING_DEFAULT, messages);
}

bool DictionaryLoadFromFileDesc(Dictionary *dict, FileIODescriptor *fd,
                                StringEncoding defaultEncoding, MsgList **messages)
{
   const char *name = fd->fileName != NULL ? fd->fileName : "";
   uint64_t size = 0;
   if (!CheckLoadableFile("DictionaryLoadFromFileDesc", name, fd->fd, &size, messages)) {
      return false;
   }
   if (FileIO_Seek(fd, 0, FILEIO_SEEK_BEGIN) < 0) {
      AppendWriteError(messages,
                       MSGID(dictionary.loadFile.seekFailed) "Cannot seek file \"%s\": %s.\n",
                       name, errno);
      return false;
   }
   FILE *stream = FileIO_DescriptorToStream(fd);
   if (stream == NULL) {
      AppendWriteError(messages,
                       MSGID(dictionary.loadFileStream.failed)
                       "Cannot open file stream \"%s\": %s.\n", name, errno);
      return false;
   }
   ReserveFor(dict, fd->fd, size);
   dict->filePath = Util_SafeStrdup(name);
   bool ok = DictionaryReadLines(dict, stream, defaultEncoding, messages);
   DictionaryWipeFree(dict->filePath);
   dict->filePath = NULL;
   fclose(stream);
   if (FileIO_Seek(fd, 0, FILEIO_SEEK_BEGIN) < 0) {
      AppendWriteError(messages,
                       MSGID(dictionary.loadFile.seekFailed) "Cannot seek file \"%s\": %s.\n",
                       name, errno);
      return false;
   }
   return ok;
}

bool Dictionary_LoadFromFile(Dictionary *dict, FileIODescriptor *fd, MsgList **messages)
{
   return Dictionary_LoadFromFileEncoding(dict, fd, STRING_ENCODING_DEFAULT, messages);
}

bool Dictionary_LoadFromFileEncoding(Dictionary *dict, FileIODescriptor *fd,
                                     StringEncoding encoding, MsgList **messages)
{
   Dictionary_Clear(dict);
   if (fd == NULL) {
      return true;
   }
   return DictionaryLoadFromFileDesc(dict, fd, encoding, messages);
}

bool Dictionary_LoadFromBuffer(Dictionary *dict, const char *text, bool append,
                               StringEncoding defaultEncoding, MsgList **messages)
{
   if (!append) {
      Dictionary_Clear(dict);
   }
   if (text == NULL) {
      return true;
   }
   dict->lineNumber = 0;
   bool duplicate = false;
   const char *p = text;
   size_t remaining = strlen(text);
   DynBuf scratch;
   DynBuf_Init(&scratch);
   bool failed = false;
   while (remaining > 0) {
      size_t length;
      DictLLSplit split;
      const char *next = DictLLUnmarshalLineInto(p, remaining, &scratch, &length, &split);
      int result = DictionaryParseLineText(dict, (const char *)scratch.data, length, &split,
                                           messages);
      if (result == DICT_PARSE_ERROR) {
         failed = true;
         break;
      }
      duplicate = duplicate || result == DICT_PARSE_DUPLICATE;
      remaining -= (size_t)(next - p);
      p = next;
   }
   WipeDynBuf(&scratch);
   dict->lineNumber = 0;
   if (failed) {
      return false;
   }
   if (duplicate) {
      return false;
   }
   if (dict->encoding == STRING_ENCODING_UNKNOWN &&
       !DictionarySetEncoding(dict, NULL, defaultEncoding, messages)) {
      MsgList_Append(messages,
                     MSGID(dictionary.badDefaultEncodingNoFile)
                     "Failed to decode the dictionary in the default character encoding.\n");
      return false;
   }
   /* The mode belongs to the encrypted part.  In a sealed configuration
    * that part is the sealed text alone: a mode line in its clear part is
    * no one's to trust (it would send later secrets to the clear part), so
    * there it stays clear, as a file load leaves it. */
   DictionaryEntry *mode = DictionaryFindEntry(dict, "encryption.unspecified.default");
   if (mode != NULL && DictionaryFindEntry(dict, "encryption.keySafe") == NULL) {
      mode->encrypt = true;
   }
   return true;
}

bool Dictionary_LoadFromBufferDefaultEncoding(Dictionary *dict, const char *text,
                                              bool append, MsgList **messages)
{
   return Dictionary_LoadFromBuffer(dict, text, append, STRING_ENCODING_DEFAULT, messages);
}

bool Dictionary_LoadFromBufferNoMsgs(Dictionary *dict, const char *text, bool append)
{
   return Dictionary_LoadFromBufferEncodingNoMsgs(dict, text, append,
                                                  STRING_ENCODING_DEFAULT);
}

bool Dictionary_LoadFromBufferEncodingNoMsgs(Dictionary *dict, const char *text,
                                             bool append, StringEncoding encoding)
{
   MsgList *list = NULL;
   bool ok = Dictionary_LoadFromBuffer(dict, text, append, encoding, &list);
   PostMessages(list, true);
   return ok;
}

/* ---- Writing ---- */

namespace {

void LogTooLarge(const char *fn)
{
   Log("%s: the text is larger than %u MiB, more than a configuration file may be.\n", fn,
       DICTIONARY_MAX_FILE_SIZE >> 20);
}

/* Render::OK, or why there is no text: UNREADABLE and MEMORY with their
 * messages posted to the thread, TOO_LARGE with a log line only (the file
 * writer names the file). */
Render WriteToBuffer(Dictionary *dict, bool seal, char **textOut, size_t *lengthOut,
                     std::vector<DictionaryEntry *> *modified)
{
   static const char fn[] = "Dictionary_WriteToBuffer";
   DynBuf main;
   DynBuf encrypted;

   for (;;) {
      if (dict->encoding == STRING_ENCODING_UNKNOWN) {
         StringEncoding current = Unicode_ResolveEncoding(STRING_ENCODING_DEFAULT);
         dict->encoding = Unicode_IsEncodingValid(current) &&
                                (current < STRING_ENCODING_UTF16_LE ||
                                 current > STRING_ENCODING_UTF32)
                             ? current : STRING_ENCODING_UTF8;
      }
      DynBuf_Init(&main);
      DynBuf_Init(&encrypted);
      /* Room for the retained lines at once: the text is one large block,
       * and growing it step by step copies it over and over. */
      uint64_t estimate = 64 + (uint64_t)dict->sizeHint;
      if (!DynBuf_Enlarge(&main, estimate + estimate / 8)) {
         return Render::MEMORY;
      }
      MsgList *local = NULL;
      Render r = RenderAll(dict, &main, &encrypted, &local, modified);
      if (r == Render::OK) {
         MsgList_Free(local);
         dict->sizeHint = main.length;
         break;
      }
      WipeDynBuf(&main);
      WipeDynBuf(&encrypted);
      if (r != Render::ENCODING) {
         if (r == Render::TOO_LARGE) {
            LogTooLarge(fn);
         }
         PostMessages(local, false);
         return r;
      }
      MsgList_Log(local);
      MsgList_Free(local);
      Log("%s: upgrading encoding from %s to %s\n", fn,
          Unicode_EncodingEnumToName(dict->encoding), "UTF-8");
      VERIFY(dict->encoding != STRING_ENCODING_UTF8);
      VERIFY(Dictionary_ChangeEncoding(dict, STRING_ENCODING_UTF8));
   }

   if (seal && dict->encryptHook != NULL) {
      if (encrypted.length == 0 && !DynBuf_Append(&encrypted, "\n", 1)) {
         WipeDynBuf(&main);
         WipeDynBuf(&encrypted);
         return Render::MEMORY;
      }
      DynBuf sealed;
      DynBuf_Init(&sealed);
      bool ok = dict->encryptHook(dict, encrypted.data, encrypted.length, &sealed);
      WipeDynBuf(&encrypted);
      if (!ok) {
         WipeDynBuf(&sealed);
         WipeDynBuf(&main);
         return Render::MEMORY;
      }
      encrypted = sealed;
   }

   bool ok = DynBuf_Append(&main, encrypted.data, encrypted.length) &&
             DynBuf_Append(&main, "", 1);
   WipeDynBuf(&encrypted);
   if (!ok) {
      WipeDynBuf(&main);
      return Render::MEMORY;
   }
   /* The whole text as a load will see it, sealed lines and all: a file no
    * load reads would cost the user the configuration. */
   const char *text = (const char *)main.data;
   size_t size = main.length - 1;
   if (size > DICTIONARY_MAX_FILE_SIZE) {
      WipeDynBuf(&main);
      LogTooLarge(fn);
      return Render::TOO_LARGE;
   }
   const char *overlong = OverlongLine(text, size);
   if (overlong != NULL) {
      MsgList *local = NULL;
      AppendUnwritable(&local, overlong, strcspn(overlong, " \t=\n"));
      WipeDynBuf(&main);
      PostMessages(local, false);
      return Render::UNREADABLE;
   }
   *lengthOut = main.length;
   *textOut = (char *)DynBuf_Detach(&main);
   return Render::OK;
}

}  // namespace

bool Dictionary_WriteToBuffer(Dictionary *dict, bool seal, char **textOut, size_t *lengthOut)
{
   return WriteToBuffer(dict, seal, textOut, lengthOut, NULL) == Render::OK;
}

namespace {

/*
 * Rewrites an open file with the text.  A temporary that FileIO_AtomicUpdate
 * puts in place is synced there, once; only a file rewritten where it stands
 * is synced here.
 */
bool WriteWholeFile(FileIODescriptor *fd, const char *text, size_t length, bool sync,
                    MsgList **messages)
{
   const char *name = fd->fileName;
   FILE *stream = FileIO_DescriptorToStream(fd);
   if (stream == NULL) {
      AppendWriteError(messages,
                       MSGID(dictionary.writefile.descToStream)
                       "An error occurred while converting the descriptor of file \"%s\" "
                       "while it is open: %s.\n", name, errno);
      return false;
   }
   /* Unbuffered: the text goes to the file in one write and no copy of it
    * (it may hold keys) stays in a stream buffer. */
   setvbuf(stream, NULL, _IONBF, 0);
   size_t size = length > 0 ? length - 1 : 0;
   int error = 0;
   const char *failure = NULL;
   if (fseek(stream, 0, SEEK_SET) != 0) {
      error = errno;
      failure = MSGID(dictionary.writefile.seek)
                "An error occurred while seeking within configuration file \"%s\":%s.\n";
   } else if (fwrite(text, 1, size, stream) != size) {
      error = errno;
      failure = MSGID(dictionary.writefile.write)
                "An error occurred while writing configuration file \"%s\": %s.\n";
   } else if (fflush(stream) != 0) {
      error = errno;
      failure = MSGID(dictionary.writefile.flush)
                "An error occurred while flushing configuration file \"%s\": %s.\n";
   } else if (ftruncate(fileno(stream), (off_t)size) != 0) {
      error = errno;
      failure = MSGID(dictionary.writefile.truncate)
                "An error occurred while truncating configuration file \"%s\":%s.\n";
   } else if (sync && fsync(fileno(stream)) != 0) {
      error = errno;
      failure = MSGID(dictionary.writefile.sync)
                "An error occurred while syncing configuration file \"%s\": %s.\n";
   }
   if (fclose(stream) != 0 && failure == NULL) {
      error = errno;
      failure = MSGID(dictionary.writefile.flush)
                "An error occurred while flushing configuration file \"%s\": %s.\n";
   }
   if (failure != NULL) {
      AppendWriteError(messages, failure, name, error);
      return false;
   }
   return true;
}

}  // namespace

bool DictionaryWriteToStream(FileIODescriptor *fd, const char *text, size_t length,
                             MsgList **messages)
{
   return WriteWholeFile(fd, text, length, true, messages);
}

bool Dictionary_WriteFile(Dictionary *dict, FileIODescriptor *fd, FileIODescriptor *temp,
                          MsgList **messages)
{
   static const char fn[] = "Dictionary_WriteFile";
   char *text = NULL;
   size_t length = 0;
   std::vector<DictionaryEntry *> modified;
   Render rendered = WriteToBuffer(dict, true, &text, &length, &modified);
   if (rendered != Render::OK) {
      if (rendered == Render::TOO_LARGE) {
         AppendTooLarge(fn, fd->fileName != NULL ? fd->fileName : "", messages);
      }
      MsgList_Append(messages,
                     MSGID(dictionary.writefile.export)
                     "An error occurred while exporting a dictionary to a buffer.\n");
      return false;
   }
   bool changed = Dictionary_IsModified(dict);
   if (!changed && (temp == NULL || !FileIO_IsValid(temp)) && FileHolds(fd, text, length - 1)) {
      /* Nothing changed and the file already says exactly this: no rewrite. */
      WipeFreeN(text, length);
      MarkWritten(dict, modified);
      return true;
   }
   static const char kUpdateFailed[] =
      MSGID(dictionary.writefile.atomicUpdate)
      "An error occurred while writing dictionary file \"%s\": %s.";

   FileIODescriptor ownTemp;
   FileIO_Invalidate(&ownTemp);
   FileIODescriptor *tmp = &ownTemp;
   char *callerTempName = NULL;
   uint32_t callerTempFlags = 0;
   if (temp != NULL && FileIO_IsValid(temp)) {
      tmp = temp;
      callerTempName = Util_SafeStrdup(temp->fileName);
      callerTempFlags = temp->flags;
   } else {
      FileIOResult res = FileIO_AtomicTempFile(fd, &ownTemp);
      if (res != FILEIO_SUCCESS) {
         int error = errno;
         Log("%s: no temporary file beside \"%s\" (%s); the file is left as it was.\n", fn,
             fd->fileName, Err_Errno2String(error));
         AppendWriteError(messages, kUpdateFailed, fd->fileName, error);
         WipeFreeN(text, length);
         return false;
      }
   }

   bool ok = WriteWholeFile(tmp, text, length, false, messages);
   if (ok && !FileIO_AtomicUpdate(tmp, fd)) {
      int error = errno;
      AppendWriteError(messages, kUpdateFailed, fd->fileName, error);
      ok = false;
   }
   if (FileIO_IsValid(tmp)) {
      /* Still open: the replacement did not happen, so the temporary goes. */
      FileIO_CloseAndUnlink(tmp);
   } else if (callerTempName != NULL) {
      if (FileIO_Create(temp, callerTempName, callerTempFlags,
                        FILEIO_ACTION_OPEN_EXISTING, 0600) != FILEIO_SUCCESS) {
         Log("%s: could not reopen \"%s\".\n", fn, callerTempName);
      }
   }
   free(callerTempName);
   WipeFreeN(text, length);

   if (ok) {
      MarkWritten(dict, modified);
   }
   return ok;
}

bool Dictionary_Write(Dictionary *dict, const char *path)
{
   MsgList *list = NULL;
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   const uint32_t access = FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE;

   /* A new configuration may come to hold secrets: it starts private. */
   struct stat st;
   bool created = false;
   FileIOResult res = FILEIO_GENERIC;
   if (Posix_Stat(path, &st) != 0) {
      res = FileIO_Create(&fd, path, access, FILEIO_ACTION_CREATE_NEW, 0600);
      created = res == FILEIO_SUCCESS;
   }
   if (!created) {
      res = FileIO_Create(&fd, path, access, FILEIO_ACTION_OPEN_EXISTING, 0600);
   }
   if (res != FILEIO_SUCCESS) {
      int error = errno;
      if (error == ENAMETOOLONG) {
         MsgList_Append(&list, MSGID(dictionary.nameTooLong) "%s", Err_Errno2String(error));
      } else if (error == EPERM || error == EACCES || error == EROFS) {
         MsgList_Append(&list,
                        MSGID(dictionary.permissions)
                        "Access to \"%s\" failed due to file system permissions issues\n",
                        path);
      } else {
         AppendWriteError(&list,
                          MSGID(dictionary.open)
                          "Cannot open configuration file \"%s\": %s.\n", path, error);
      }
      PostMessages(list, false);
      return false;
   }

   bool ok = Dictionary_WriteFile(dict, &fd, NULL, &list);
   if (FileIO_Close(&fd) != FILEIO_SUCCESS) {
      AppendWriteError(&list,
                       MSGID(dictionary.close)
                       "An error occurred while closing configuration file \"%s\": %s.\n",
                       path, errno);
      ok = false;
   }
   if (!ok && created) {
      /* Nothing was there before: leave nothing. */
      Posix_Unlink(path);
   }
   PostMessages(list, false);
   return ok;
}

/* ---- Encoding of the file ---- */

StringEncoding Dictionary_GetEncoding(const Dictionary *dict)
{
   return dict->encoding;
}

void Dictionary_SetEncodingCode(Dictionary *dict, StringEncoding encoding)
{
   dict->encoding = encoding;
}

bool Dictionary_ChangeEncoding(Dictionary *dict, StringEncoding encoding)
{
   encoding = Unicode_ResolveEncoding(encoding);
   if (!Unicode_IsEncodingValid(encoding) ||
       (encoding >= STRING_ENCODING_UTF16_LE && encoding <= STRING_ENCODING_UTF32)) {
      return false;
   }
   for (DictLinks *l = dict->entries.next; l != &dict->entries; l = l->next) {
      DictionaryEntry *e = DictEntryOf(l);
      if ((e->type == DICT_RAW || e->type == DICT_STRING) && e->value.text != NULL &&
          !Unicode_CanGetBytesWithEncoding(e->value.text, encoding)) {
         return false;
      }
   }
   if (encoding != dict->encoding) {
      for (DictLinks *l = dict->entries.next; l != &dict->entries; l = l->next) {
         DictionaryEntry *e = DictEntryOf(l);
         if ((e->type == DICT_RAW || e->type == DICT_STRING) && e->value.text != NULL) {
            e->modified = true;
            dict->dirty = true;
         }
      }
   }
   dict->encoding = encoding;
   return true;
}

/* ---- Files around a configuration ---- */

bool Dictionary_MakeExecutable(const char *path)
{
   static const char fn[] = "Dictionary_MakeExecutable";
   struct stat st;
   if (Posix_Stat(path, &st) != 0) {
      Log("%s: cannot stat configuration file %s: %s\n", fn, path, Err_ErrString());
      return false;
   }
   mode_t mode = st.st_mode & 07777;
   mode |= (mode >> 2) & 0111;
   if (Posix_Chmod(path, mode) != 0) {
      Log("%s: cannot change mode of file %s: %s\n", fn, path, Err_ErrString());
      return false;
   }
   return true;
}

bool Dictionary_SetInterpreter(Dictionary *dict, const char *program)
{
   DictLinks *first = dict->lines.next;
   if (first != &dict->lines && strncmp(DictLineText(DictLineOf(first)), "#!", 2) == 0) {
      return false;
   }
   char *text = Str_SafeAsprintf(NULL, "#!%s", program);
   DictionaryAddLine(dict, text, NULL, false);
   free(text);
   return true;
}

void Dictionary_AddHeaderLines(const char *const *lines, Dictionary *dict)
{
   size_t count = 0;
   while (lines[count] != NULL) {
      count++;
   }
   /* A retained text ends with a line feed; a given one may or may not. */
   auto sameLine = [](const char *kept, const char *given) {
      size_t n = strlen(given);
      if (n > 0 && given[n - 1] == '\n') {
         n--;
      }
      return strncmp(kept, given, n) == 0 && kept[n] == '\n' && kept[n + 1] == '\0';
   };
   bool present = true;
   DictLinks *l = dict->lines.next;
   DynBuf kept;
   DynBuf_Init(&kept);
   for (size_t i = 0; i < count && present; i++, l = l->next) {
      DynBuf_SetSize(&kept, 0);
      present = l != &dict->lines && DictionaryAppendLineText(&kept, DictLineOf(l)) &&
                DynBuf_Append(&kept, "", 1) && sameLine((const char *)kept.data, lines[i]);
   }
   WipeDynBuf(&kept);
   if (present) {
      return;
   }
   for (size_t i = count; i-- > 0;) {
      size_t n = strlen(lines[i]);
      char *text = Util_SafeStrndup(lines[i], n > 0 && lines[i][n - 1] == '\n' ? n - 1 : n);
      DictionaryAddLine(dict, text, NULL, false);
      free(text);
   }
}

bool DictionarySaveFileCopy(FileIODescriptor *fd)
{
   static const char fn[] = "DictionarySaveFileCopy";
   static std::atomic<int> counter{0};
   const char *name = fd->fileName != NULL ? fd->fileName : "";

   int64_t position = FileIO_Seek(fd, 0, FILEIO_SEEK_CURRENT);
   if (position < 0) {
      Warning("%s: Unable to record the current position of file %s\n", fn, name);
      return false;
   }
   if (FileIO_Seek(fd, 0, FILEIO_SEEK_BEGIN) < 0) {
      Warning("%s: Unable to get to the begining position of file %s\n", fn, name);
      return false;
   }
   char *copyName = Str_SafeAsprintf(NULL, "%s-%s-%d", name, "copy", counter++);
   bool ok = File_CopyFromFdToName(copyName, false, *fd);
   if (!ok) {
      Warning("%s: Unable to save a copy of %s\n", fn, name);
   }
   free(copyName);
   if (FileIO_Seek(fd, position, FILEIO_SEEK_BEGIN) < 0) {
      Warning("%s: Unable to restore to original position for file %s\n", fn, name);
      return false;
   }
   return ok;
}

char *Dictionary_DeriveFileName(Dictionary *dict, const char *basePath, const char *key,
                                const char *subKey)
{
   char *value = subKey != NULL ? Dictionary_GetString(dict, NULL, "%s.%s", key, subKey)
                                : Dictionary_GetString(dict, NULL, "%s", key);
   if (value == NULL || value[0] == '\0') {
      DictionaryWipeFree(value);
      return NULL;
   }
   char *path = Util_SiblingPath(basePath, value, NULL);
   DictionaryWipeFree(value);
   if (path == NULL || path[0] == '\0') {
      Warning("%s: couldn't get filename\n", "Dictionary_DeriveFileName");
      free(path);
      return NULL;
   }
   return path;
}

}  // extern "C"
