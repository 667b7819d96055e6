/*
 * Dictionary entries and typed access: creation and removal of entries, the
 * typed get and set with their conversions, the formatted-key family and the
 * log dump.
 *
 * A get never marks anything modified (a raw entry settles its type on the
 * first typed read, and its file line stays as read); a set marks the entry
 * modified only when the value really changes, so that setting the value an
 * entry already has leaves the file as it is.
 */
#include "dictionary/dictionaryInt.h"

#include <assert.h>
#include <errno.h>
#include <inttypes.h>
#include <math.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>

#include <mutex>

#include "log/log.h"
#include "text/codeset.h"
#include "core/escape.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "string/str.h"
#include "string/strutil.h"
#include "unicode/unicodeBase.h"

namespace {

const char kNotPrinted[] = "<not printed>";

bool IsTextType(DictValueType type)
{
   return type == DICT_RAW || type == DICT_STRING;
}

bool SelectsEncrypted(const Dictionary *dict, DictValueType type)
{
   if (type & DICT_ENCRYPTED) {
      return true;
   }
   if (type & DICT_PLAIN) {
      return false;
   }
   return dict->defaultEncrypt;
}

/* The flag and the dictionary's count of the entries that hold it. */
void SetHoldsDefault(Dictionary *dict, DictionaryEntry *entry, bool holdsDefault)
{
   dict->numDefaults += (int)holdsDefault - (int)entry->holdsDefault;
   entry->holdsDefault = holdsDefault;
}

void Unlink(DictLinks *links)
{
   links->prev->next = links->next;
   links->next->prev = links->prev;
   links->next = links->prev = links;
}


/* Takes the entry out of the list, the index (unless the whole index is
 * about to be cleared) and the count, and frees it with its line record. */
void RemoveEntry(Dictionary *dict, DictionaryEntry *entry, bool unindex = true)
{
   int saved = errno;
   if (unindex) {
      DictIndexRemove(&dict->index, entry);
   }
   Unlink(&entry->links);
   DictionaryLine *line = DictEntryLine(entry);
   if (line != NULL) {
      DictionaryFreeLine(line);
   }
   if (IsTextType(entry->type)) {
      DictionaryDropText(entry, entry->value.text);
   }
   if (entry->texts != NULL) {
      DictionaryWipeFree(entry->texts->cachedText);
      DictionaryWipeFree(entry->texts->renderedLine);
      free(entry->texts);
   }
   SetHoldsDefault(dict, entry, false);
   /* The name and an inline value go with the record. */
   bool inArena = entry->inArena;
   explicit_bzero(entry, sizeof *entry + entry->extra);
   if (!inArena) {
      free(entry);
   }
   dict->numEntries--;
   errno = saved;
}

/* The value of *value (a value of type) stored into a fresh DictValue. */
DictValue CopyValue(const void *value, DictValueType type)
{
   DictValue v;
   memset(&v, 0, sizeof v);
   switch (type) {
   case DICT_RAW:
   case DICT_STRING: {
      const char *text = value != NULL ? *(const char *const *)value : NULL;
      v.text = text != NULL ? Util_SafeStrdup(text) : NULL;
      break;
   }
   case DICT_BOOL:
      v.b = value != NULL && *(const bool *)value;
      break;
   case DICT_INT32:
   case DICT_TRISTATE:
      v.i32 = value != NULL ? *(const int32_t *)value : 0;
      break;
   case DICT_DOUBLE:
      v.d = value != NULL ? *(const double *)value : 0.0;
      break;
   case DICT_INT64:
      v.i64 = value != NULL ? *(const int64_t *)value : 0;
      break;
   default:
      NOT_REACHED();
   }
   return v;
}

/* The shared constant for a zero default, or NULL when the default is not
 * the type's zero. */
const void *ZeroConstant(const void *defaultValue, DictValueType type)
{
   static const bool kFalse = false;
   static const bool kTrue = true;
   static const int32_t kZero32 = 0;
   static const int32_t kMinusOne = -1;
   static const double kZeroDouble = 0.0;
   static const int64_t kZero64 = 0;
   static const char *const kNullText = NULL;

   switch (type) {
   case DICT_BOOL:
      return defaultValue != NULL && *(const bool *)defaultValue ? &kTrue : &kFalse;
   case DICT_INT32:
   case DICT_TRISTATE: {
      int32_t v = defaultValue != NULL ? *(const int32_t *)defaultValue : 0;
      return v == 0 ? &kZero32 : v == -1 ? &kMinusOne : NULL;
   }
   case DICT_DOUBLE: {
      double v = defaultValue != NULL ? *(const double *)defaultValue : 0.0;
      return v == 0.0 && !signbit(v) ? &kZeroDouble : NULL;
   }
   case DICT_RAW:
   case DICT_STRING:
      return defaultValue == NULL || *(const char *const *)defaultValue == NULL
                ? (const void *)&kNullText : NULL;
   case DICT_INT64:
      return defaultValue == NULL || *(const int64_t *)defaultValue == 0 ? &kZero64 : NULL;
   default:
      NOT_REACHED();
   }
}

/* A typed entry converted through its file text to another type (a name read
 * with two types); a text entry asked for as string simply becomes one. */
void RetypeEntry(Dictionary *dict, DictionaryEntry *entry, DictValueType type,
                 const void *defaultValue, MsgList **messages)
{
   if (entry->type == type || type == DICT_RAW) {
      return;
   }
   if (IsTextType(entry->type)) {
      if (type == DICT_STRING) {
         entry->type = DICT_STRING;
         return;
      }
      char *old = entry->value.text;
      DictValue v;
      memset(&v, 0, sizeof v);
      DictionaryConvertValueEx(dict, entry->name, entry->encrypt, old, type,
                               defaultValue, &v, messages);
      entry->value = v;
      entry->type = type;
      DictionaryDropText(entry, old);
      return;
   }
   char buffer[32];
   const char *text = DictionaryEntryToFileText(entry, buffer, sizeof buffer);
   DictValue v;
   memset(&v, 0, sizeof v);
   if (type == DICT_STRING) {
      v.text = Util_SafeStrdup(text);
   } else {
      DictionaryConvertValueEx(dict, entry->name, entry->encrypt, text, type,
                               defaultValue, &v, messages);
   }
   explicit_bzero(buffer, sizeof buffer);
   entry->value = v;
   entry->type = type;
}

bool NumbersEqual(const DictValue &a, const DictValue &b, DictValueType type)
{
   switch (type) {
   case DICT_BOOL:
      return a.b == b.b;
   case DICT_INT32:
   case DICT_TRISTATE:
      return a.i32 == b.i32;
   case DICT_DOUBLE:
      return a.d == b.d;   /* a NaN is never equal: setting one is a change */
   case DICT_INT64:
      return a.i64 == b.i64;
   default:
      NOT_REACHED();
   }
}

/* The entry update: value of type, holds-default flag afterwards. */
void UpdateEntry(Dictionary *dict, DictionaryEntry *entry, const void *value,
                 DictValueType type, bool holdsDefault, MsgList **messages)
{
   DictValue incoming;
   memset(&incoming, 0, sizeof incoming);
   bool unparsed = false;

   if (type == DICT_RAW && !IsTextType(entry->type)) {
      /* A raw text for a typed entry: parsed as the entry's type; a text that
       * does not parse leaves the value as it was. */
      incoming = entry->value;
      const char *text = value != NULL ? *(const char *const *)value : NULL;
      DictionaryConvertValueEx(dict, entry->name, entry->encrypt, text, entry->type,
                               NULL, &incoming, messages);
   } else if (type != DICT_RAW && entry->type == DICT_RAW && type != DICT_STRING) {
      /* The file's text read as the new type: when it does not parse, what
       * the conversion leaves is no value of the file's, so the set must
       * reach the file even when it equals that. */
      MsgList *local = NULL;
      RetypeEntry(dict, entry, type, NULL, &local);
      unparsed = local != NULL;
      MsgList_AppendMsgList(messages, local);
      incoming = CopyValue(value, entry->type);
   } else {
      if (type != DICT_RAW) {
         RetypeEntry(dict, entry, type, NULL, messages);
      }
      if (IsTextType(entry->type)) {
         const char *text = value != NULL ? *(const char *const *)value : NULL;
         incoming.text = const_cast<char *>(text);
      } else {
         incoming = CopyValue(value, entry->type);
      }
   }

   if (IsTextType(entry->type)) {
      const char *held = entry->value.text;
      const char *text = incoming.text;
      bool same = (held == NULL && text == NULL) ||
                  (held != NULL && text != NULL && strcmp(held, text) == 0);
      if (!same) {
         bool emptyForNull = (held == NULL && text[0] == '\0') ||
                             (text == NULL && held[0] == '\0');
         /* Copied before the old text goes: the new one may lie inside it. */
         char *copy = text != NULL ? Util_SafeStrdup(text) : NULL;
         DictionaryDropText(entry, entry->value.text);
         entry->value.text = copy;
         if (!emptyForNull) {
            entry->modified = true;
         }
      }
      SetHoldsDefault(dict, entry, holdsDefault);
      if (entry->modified) {
         dict->dirty = true;
      }
      return;
   }

   if (!unparsed && NumbersEqual(entry->value, incoming, entry->type)) {
      SetHoldsDefault(dict, entry, holdsDefault);
      if (entry->modified) {
         dict->dirty = true;
      }
      return;
   }
   entry->value = incoming;
   entry->modified = true;
   SetHoldsDefault(dict, entry, holdsDefault);
   dict->dirty = true;
}

enum class Parse { OK, RANGE, BAD };

/* A whole text as an integer with base 0: signed first (an overflow then
 * tried as unsigned) or unsigned only ("-1" is all ones). */
Parse ParseInteger(const char *text, bool signedFirst, int64_t *out)
{
   if (text == NULL) {
      return Parse::BAD;
   }
   char *end = NULL;
   errno = 0;
   int64_t v = signedFirst ? strtoll(text, &end, 0) : (int64_t)strtoull(text, &end, 0);
   if (signedFirst && errno == ERANGE) {
      errno = 0;
      v = (int64_t)strtoull(text, &end, 0);
   }
   if (errno == ERANGE) {
      return Parse::RANGE;
   }
   if (errno == EINVAL || *end != '\0') {
      return Parse::BAD;
   }
   *out = v;
   return Parse::OK;
}

Parse ParseDouble(const char *text, double *out)
{
   if (text == NULL) {
      return Parse::BAD;
   }
   char *end = NULL;
   errno = 0;
   double v = strtod(text, &end);
   if (errno == ERANGE) {
      return Parse::RANGE;
   }
   if (*end != '\0') {
      return Parse::BAD;
   }
   *out = v;
   return Parse::OK;
}

bool NameIs(const char *name, const char *word)
{
   return strcasecmp(name, word) == 0;
}

bool FormatKey(char *buffer, const char *function, const char *format, va_list args)
{
   return Dictionary_FormatKeyV(buffer, DICTIONARY_KEY_SIZE, function, format, args);
}

void SetV(Dictionary *dict, const void *value, DictValueType type, const char *function,
          const char *format, va_list args)
{
   char key[DICTIONARY_KEY_SIZE];
   if (FormatKey(key, function, format, args)) {
      DictionarySet(dict, value, type, key, NULL);
   }
}

template <typename T>
T GetV(Dictionary *dict, T defaultValue, DictValueType type, const char *function,
       const char *format, va_list args)
{
   char key[DICTIONARY_KEY_SIZE];
   if (!FormatKey(key, function, format, args)) {
      return defaultValue;
   }
   return *(const T *)DictionaryGet(dict, &defaultValue, type, key, NULL);
}

char *GetStringV(Dictionary *dict, const char *defaultText, DictValueType type,
                 const char *function, const char *format, va_list args)
{
   const char *text = GetV<const char *>(dict, defaultText, type, function, format, args);
   return text != NULL ? Util_SafeStrdup(text) : NULL;
}

}  // namespace

extern "C" {

/* ---- Shared helpers ---- */

DictEntryTexts *DictEntryTextsOf(DictionaryEntry *entry)
{
   if (entry->texts == NULL) {
      entry->texts = (DictEntryTexts *)Util_SafeCalloc(1, sizeof *entry->texts);
   }
   return entry->texts;
}

DictionaryLine *DictionaryNewLine(const char *text, size_t n)
{
   DictionaryLine *line = (DictionaryLine *)Util_SafeMalloc(sizeof *line + n + 2);
   line->links.next = line->links.prev = &line->links;
   char *copy = (char *)(line + 1);
   memcpy(copy, text, n);
   copy[n] = '\0';
   VERIFY(n < UINT32_MAX);
   line->length = (uint32_t)n;
   line->nameCut = line->valueCut = 0;
   line->embedded = false;
   line->rendered = false;
   return line;
}

bool DictionaryAppendLineText(DynBuf *out, const DictionaryLine *line)
{
   size_t at = DynBuf_GetSize(out);
   if (!DynBuf_Append(out, DictLineText(line), line->length)) {
      return false;
   }
   char *copy = (char *)DynBuf_Get(out) + at;
   if (line->nameCut != 0) {
      copy[line->nameCut] = line->nameByte;
   }
   if (line->valueCut != 0) {
      copy[line->valueCut] = line->valueByte;
   }
   return true;
}

void DictionarySetLineText(DictionaryLine *line, char *text)
{
   /* Only an entry's line is rendered afresh. */
   VERIFY(line->embedded);
   DictEntryTexts *texts = DictEntryTextsOf(DictLineEntry(line));
   /* The text read stays as it is: the entry's name (and maybe its value)
    * are spans of it; the block is wiped when the entry goes. */
   DictionaryWipeFree(texts->renderedLine);
   size_t length = strlen(text);
   VERIFY(length < UINT32_MAX);
   texts->renderedLine = text;
   line->rendered = true;
   line->length = (uint32_t)length;
   line->nameCut = line->valueCut = 0;
}

void DictionaryFreeLine(DictionaryLine *line)
{
   int saved = errno;
   Unlink(&line->links);
   if (line->embedded) {
      /* Wiped and freed with its entry: the block, and the rendered text
       * with the entry's texts. */
      errno = saved;
      return;
   }
   explicit_bzero(line, sizeof *line + line->length);
   free(line);
   errno = saved;
}

bool Dictionary_FormatKeyV(char *buffer, size_t size, const char *function,
                           const char *format, va_list args)
{
   /* Most callers (every configuration view) pass a whole key as "%s":
    * a key that fits is copied as the formatter would copy it. */
   if (format[0] == '%' && format[1] == 's' && format[2] == '\0') {
      va_list copy;
      va_copy(copy, args);
      const char *key = va_arg(copy, const char *);
      va_end(copy);
      if (key != NULL) {
         size_t length = strlen(key);
         if (length < size) {
            memcpy(buffer, key, length + 1);
            return true;
         }
      }
   }
   if (Str_Vsnprintf(buffer, size, format, args) >= 0) {
      return true;
   }
   Warning("%s: key \"%.64s...\" does not fit in %u bytes; refused.\n", function, buffer,
           (unsigned)size);
   return false;
}

void DictionaryWipeFree(char *text)
{
   if (text == NULL) {
      return;
   }
   int saved = errno;
   explicit_bzero(text, strlen(text));
   free(text);
   errno = saved;
}

bool DictionaryIsSecret(const Dictionary *dict, const char *name, bool encrypted)
{
   if (dict != NULL) {
      if (dict->parsingSealed) {
         return true;
      }
      if (encrypted && (dict->encryptHook != NULL || dict->keySafe != NULL)) {
         return true;
      }
   }
   if (name == NULL) {
      return false;
   }
   return NameIs(name, "dataFileKey") || NameIs(name, "ancestorDataFileKeys") ||
          NameIs(name, "encryption.keySafe") || NameIs(name, "encryption.data") ||
          NameIs(name, "annotation") || StrUtil_CaselessStartsWith(name, "guestinfo.") ||
          (strlen(name) > 4 && StrUtil_CaselessEndsWith(name, ".key"));
}

char *DictionaryEscapeForDisplay(const char *text)
{
   static const struct Controls {
      int bytes[256];
      Controls()
      {
         for (int b = 0; b < 256; b++) {
            bytes[b] = b < 0x20 || b == '\\' || b == 0x7F;
         }
      }
   } controls;

   if (text == NULL) {
      return Util_SafeStrdup("");
   }
   size_t length = strlen(text);
   char *escaped = CodeSet_IsValidUtf8(text, length)
                      ? Escape_DoString("\\x", controls.bytes, text, length, NULL)
                      : Unicode_EscapeBuffer(text, (ssize_t)length, STRING_ENCODING_US_ASCII);
   VERIFY(escaped != NULL);
   return escaped;
}

char *DictionaryQuoteValue(const Dictionary *dict, const char *name, bool encrypted,
                           const char *value)
{
   if (DictionaryIsSecret(dict, name, encrypted)) {
      return Util_SafeStrdup(kNotPrinted);
   }
   return DictionaryEscapeForDisplay(value);
}

namespace {

/*
 * The blocks of large loads.  Past its first chunks an arena takes whole
 * 2 MiB blocks (and a load reads its file into one), and a dictionary that
 * goes hands them to the next load instead of to the kernel: loading and
 * freeing a large configuration over and over (a VM writing its
 * configuration back) then faults no memory in after the first time, and the
 * heap has no large free space at its top to give back and take again.
 * What a block held was wiped (record by record as the entries went) before
 * it came back.
 */
struct BlockPool {
   std::mutex lock;
   void *blocks[128] = {};
   int count = 0;
};

/* Blocks kept as they are; the others the kernel may take back under
 * memory pressure (MADV_FREE) until a load writes to them again. */
const int kPoolHot = 8;

/* Zero bytes from the start: no code runs at load to write its page. */
constinit BlockPool gPool;

/*
 * A block aligned on its size and asked for as one huge page: filling it
 * then takes one page fault, not 512, a large load's records are reached
 * through a few TLB entries, and handing it back (MADV_FREE) is one step
 * for the kernel, not one per page.  Even a program that loads one
 * configuration and exits gains: the first touch of a fresh huge page costs
 * about what twenty to forty small-page faults cost, and an arena only takes
 * a block after 112 KiB of records.  Where no huge page is to be had the
 * block is made of small pages.
 */
void *MapBlock(void)
{
   size_t span = 2 * (size_t)DICT_POOL_BLOCK;
   void *mapped = mmap(NULL, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
   if (mapped == MAP_FAILED) {
      Util_PanicOutOfMemory();
   }
   uintptr_t start = (uintptr_t)mapped;
   uintptr_t block = (start + DICT_POOL_BLOCK - 1) & ~(uintptr_t)(DICT_POOL_BLOCK - 1);
   if (block > start) {
      munmap(mapped, block - start);
   }
   uintptr_t end = block + DICT_POOL_BLOCK;
   if (start + span > end) {
      munmap((void *)end, start + span - end);
   }
   (void)madvise((void *)block, DICT_POOL_BLOCK, MADV_HUGEPAGE);
   return (void *)block;
}

}  // namespace

extern "C" {

void *DictPoolTakeKept(void)
{
   BlockPool &pool = gPool;
   std::lock_guard<std::mutex> hold(pool.lock);
   return pool.count > 0 ? pool.blocks[--pool.count] : NULL;
}

void *DictPoolTake(void)
{
   void *block = DictPoolTakeKept();
   if (block != NULL) {
      return block;
   }
   return MapBlock();
}

void DictPoolGive(void *block)
{
   BlockPool &pool = gPool;
   int count;
   {
      std::lock_guard<std::mutex> hold(pool.lock);
      count = pool.count;
   }
   if (count >= kPoolHot) {
      (void)madvise(block, DICT_POOL_BLOCK, MADV_FREE);
   }
   {
      std::lock_guard<std::mutex> hold(pool.lock);
      if (pool.count < (int)(sizeof pool.blocks / sizeof pool.blocks[0])) {
         pool.blocks[pool.count++] = block;
         return;
      }
   }
   munmap(block, DICT_POOL_BLOCK);
}

}  // extern "C"

struct DictArenaChunk {
   DictArenaChunk *next;
   size_t size;   /* bytes behind the header */
   size_t used;
   bool pooled;   /* a block of the shared pool, not of the heap */
};

namespace {

/* The blocks hold entries and line records only: their own alignment is
 * enough, and on a large load every byte less is a byte less to bring in. */
const size_t kArenaAlign = alignof(DictionaryEntry);
static_assert(alignof(DictionaryLine) <= kArenaAlign, "a line record follows its entry");
static_assert(sizeof(DictionaryEntry) % alignof(DictionaryLine) == 0,
              "a line record follows its entry");
/* A large load holds one of each per line: every byte more is a megabyte
 * more for a configuration of a million entries. */
static_assert(sizeof(void *) != 8 || (sizeof(DictionaryEntry) <= 48 && sizeof(DictionaryLine) <= 32),
              "the records of a load stay small");
const size_t kArenaFirstChunk = 16 * 1024;
const size_t kArenaLargestHeapChunk = 64 * 1024;
/* How far ahead of the records being written their lines are fetched. */
const size_t kArenaAhead = 2048;
const size_t kArenaLine = 64;
/* Records larger than this come from the heap, one allocation each. */
const size_t kArenaLargestRecord = 8 * 1024;

size_t ArenaRound(size_t n)
{
   return (n + kArenaAlign - 1) & ~(kArenaAlign - 1);
}

unsigned char *ArenaBytes(DictArenaChunk *chunk)
{
   return (unsigned char *)chunk + ArenaRound(sizeof *chunk);
}

/* n bytes aligned for any record; a record too large for the arena comes
 * from the heap (NULL here). */
void *ArenaAlloc(Dictionary *dict, size_t n)
{
   n = ArenaRound(n);
   if (n > kArenaLargestRecord) {
      return NULL;
   }
   DictArenaChunk *chunk = dict->arena;
   if (chunk == NULL || chunk->size - chunk->used < n) {
      size_t size = chunk == NULL ? kArenaFirstChunk : chunk->size * 2;
      DictArenaChunk *fresh;
      if (size > kArenaLargestHeapChunk) {
         fresh = (DictArenaChunk *)DictPoolTake();
         fresh->size = DICT_POOL_BLOCK - ArenaRound(sizeof *fresh);
         fresh->pooled = true;
      } else {
         fresh = (DictArenaChunk *)Util_SafeMalloc(ArenaRound(sizeof *fresh) + size);
         fresh->size = size;
         fresh->pooled = false;
      }
      fresh->next = chunk;
      fresh->used = 0;
      dict->arena = chunk = fresh;
   }
   void *p = ArenaBytes(chunk) + chunk->used;
   chunk->used += n;
   /* A large load writes its records far beyond the caches: fetching the
    * lines a few records ahead for writing keeps the copies from waiting on
    * memory.  A prefetch past the chunk's end is harmless. */
   for (size_t at = 0; at < n; at += kArenaLine) {
      __builtin_prefetch((unsigned char *)p + kArenaAhead + at, 1);
   }
   return p;
}

/* Gives back the block just carved (a name found taken). */
void ArenaUnwind(Dictionary *dict, void *p, size_t n)
{
   DictArenaChunk *chunk = dict->arena;
   n = ArenaRound(n);
   if (chunk != NULL && (unsigned char *)p + n == ArenaBytes(chunk) + chunk->used) {
      chunk->used -= n;
   }
}

/* Every record was wiped when its entry went. */
void ArenaFree(Dictionary *dict)
{
   while (dict->arena != NULL) {
      DictArenaChunk *chunk = dict->arena;
      dict->arena = chunk->next;
      if (chunk->pooled) {
         DictPoolGive(chunk);
      } else {
         free(chunk);
      }
   }
}

/* TRUE when the span lies inside the line. */
bool WithinLine(const char *span, size_t length, const char *lineText, size_t lineLength)
{
   return lineText != NULL && span >= lineText && span + length <= lineText + lineLength;
}

/*
 * One block for the record, its line record and text (lineText not NULL),
 * its name and its value as loaded (value not NULL): a load makes no
 * allocation per entry but a share of an arena chunk.  A name or value that
 * is a span of the line (a load's split) is not copied: the byte behind it
 * in the block's copy of the line becomes its terminator.
 */
DictionaryEntry *AddEntryBlock(Dictionary *dict, const char *name, size_t nameLength,
                               const uint32_t *knownHash, const char *value,
                               size_t valueLength, const char *lineText, size_t lineLength,
                               DictValueType type, bool encrypt)
{
   uint32_t hash;
   if (knownHash != NULL) {
      hash = *knownHash;
   } else {
      /* The name's slot is fetched while the block is filled. */
      hash = DictIndexHash(&dict->index, name, nameLength);
      DictIndexPrefetch(&dict->index, hash);
   }
   bool nameInLine = WithinLine(name, nameLength, lineText, lineLength);
   bool valueInLine = value != NULL && nameInLine &&
                      WithinLine(value, valueLength, lineText, lineLength);
   size_t lineBytes = lineText != NULL ? sizeof(DictionaryLine) + lineLength + 2 : 0;
   size_t extra = lineBytes + (nameInLine ? 0 : nameLength + 1) +
                  (value != NULL && !valueInLine ? valueLength + 1 : 0);
   VERIFY(extra <= UINT32_MAX);
   /* Only the loader passes a line: its entries come from the arena. */
   DictionaryEntry *entry =
      lineText != NULL ? (DictionaryEntry *)ArenaAlloc(dict, sizeof *entry + extra) : NULL;
   bool inArena = entry != NULL;
   if (!inArena) {
      entry = (DictionaryEntry *)Util_SafeMalloc(sizeof *entry + extra);
   }
   memset(entry, 0, sizeof *entry);
   entry->extra = (uint32_t)extra;
   entry->inArena = inArena;
   char *p = (char *)(entry + 1);
   DictionaryLine *line = NULL;
   char *lineCopy = NULL;
   if (lineText != NULL) {
      /* Aligned like the entry: the line record comes right behind it. */
      line = (DictionaryLine *)p;
      lineCopy = (char *)(line + 1);
      memcpy(lineCopy, lineText, lineLength);
      lineCopy[lineLength] = '\0';
      p = lineCopy + lineLength + 2;
   }
   if (nameInLine) {
      size_t at = (size_t)(name - lineText);
      entry->name = lineCopy + at;
   } else {
      entry->name = p;
      memcpy(entry->name, name, nameLength);
      p += nameLength + 1;
   }
   /* The name's terminator; in the line a NUL until its byte is put back. */
   char nameByte = entry->name[nameLength];
   entry->name[nameLength] = '\0';
   /* One probe both finds a holder of the name and indexes. */
   if (DictIndexInsert(&dict->index, entry, nameLength, hash) != NULL) {
      explicit_bzero(entry, sizeof *entry + extra);
      if (inArena) {
         ArenaUnwind(dict, entry, sizeof *entry + extra);
      } else {
         free(entry);
      }
      return NULL;
   }
   if (line != NULL) {
      line->links.next = line->links.prev = &line->links;
      line->length = (uint32_t)lineLength;
      line->nameCut = line->valueCut = 0;
      line->embedded = true;
      line->rendered = false;
      entry->hasLine = true;
      if (nameInLine) {
         line->nameCut = (uint32_t)(entry->name + nameLength - lineCopy);
         /* The end of the line is its line feed once it is attached. */
         line->nameByte = line->nameCut == lineLength ? '\n' : nameByte;
      }
   }
   if (valueInLine) {
      char *text = lineCopy + (value - lineText);
      line->valueCut = (uint32_t)(text + valueLength - lineCopy);
      line->valueByte = line->valueCut == lineLength ? '\n' : text[valueLength];
      text[valueLength] = '\0';
      entry->value.text = text;
      entry->valueInline = true;
   } else if (value != NULL) {
      memcpy(p, value, valueLength);
      p[valueLength] = '\0';
      entry->value.text = p;
      entry->valueInline = true;
   }
   entry->type = type;
   entry->encrypt = encrypt;
   entry->links.prev = dict->entries.prev;
   entry->links.next = &dict->entries;
   dict->entries.prev->next = &entry->links;
   dict->entries.prev = &entry->links;
   dict->numEntries++;
   return entry;
}

}  // namespace

DictionaryEntry *DictionaryAddEntry(Dictionary *dict, const char *name, size_t nameLength,
                                    const char *value, size_t valueLength,
                                    DictValueType type, bool encrypt)
{
   return AddEntryBlock(dict, name, nameLength, NULL, value, valueLength, NULL, 0, type,
                        encrypt);
}

DictionaryEntry *DictionaryAddEntryWithLine(Dictionary *dict, const DictLLSplit *split,
                                            const char *value, size_t valueLength,
                                            const char *lineText, size_t lineLength)
{
   return AddEntryBlock(dict, split->name, split->nameLength,
                        split->hashed ? &split->hash : NULL, value, valueLength, lineText,
                        lineLength, DICT_RAW, false);
}

DictionaryEntry *DictionaryNewEntry(Dictionary *dict, const char *name, DictValueType type,
                                    bool encrypt)
{
   DictionaryEntry *entry = DictionaryAddEntry(dict, name, strlen(name), NULL, 0, type,
                                               encrypt);
   VERIFY(entry != NULL);
   return entry;
}

void DictionaryDropText(DictionaryEntry *entry, char *text)
{
   if (text != NULL && entry->valueInline) {
      /* Wiped with the block; until then it may be part of the line,
       * which is still written back as it was read.  Only the value text
       * is ever dropped, so this is the inline one. */
      entry->valueInline = false;
      return;
   }
   DictionaryWipeFree(text);
}

void DictionaryRemoveEntry(Dictionary *dict, DictionaryEntry *entry)
{
   RemoveEntry(dict, entry);
}

/* ---- Creation and life ---- */

Dictionary *DictionaryCreateSized(uint32_t buckets, bool caseSensitive)
{
   Dictionary *dict = (Dictionary *)Util_SafeCalloc(1, sizeof *dict);
   dict->entries.next = dict->entries.prev = &dict->entries;
   dict->lines.next = dict->lines.prev = &dict->lines;
   if (buckets == 0 || (buckets & (buckets - 1)) != 0) {
      buckets = DICT_INDEX_FIRST_SLOTS;
   }
   DictIndexInit(&dict->index, buckets, !caseSensitive);
   dict->encoding = STRING_ENCODING_UNKNOWN;
   return dict;
}

Dictionary *Dictionary_Create(void)
{
   return DictionaryCreateSized(DICT_INDEX_FIRST_SLOTS, false);
}

void DictionaryClearEntries(Dictionary *dict)
{
   int saved = errno;
   DictIndexClear(&dict->index);
   while (dict->entries.next != &dict->entries) {
      RemoveEntry(dict, DictEntryOf(dict->entries.next), false);
   }
   while (dict->lines.next != &dict->lines) {
      DictionaryFreeLine(DictLineOf(dict->lines.next));
   }
   ArenaFree(dict);
   dict->numEntries = 0;
   dict->numDefaults = 0;
   dict->sizeHint = 0;
   errno = saved;
}

void Dictionary_Clear(Dictionary *dict)
{
   DictionaryClearEntries(dict);
   dict->encoding = STRING_ENCODING_UNKNOWN;
   if (dict->clearHook != NULL) {
      dict->clearHook(dict);
   }
}

void Dictionary_Free(Dictionary *dict)
{
   if (dict == NULL) {
      return;
   }
   int saved = errno;
   Dictionary_Clear(dict);
   DictIndexDestroy(&dict->index);
   DictionaryWipeFree(dict->filePath);
   explicit_bzero(dict, sizeof *dict);
   free(dict);
   errno = saved;
}

/* ---- Look-up and state ---- */

DictionaryEntry *DictionaryFindEntry(const Dictionary *dict, const char *name)
{
   if (name == NULL) {
      return NULL;
   }
   if (dict->index.count == 0) {
      return NULL;   /* most layers of settings hold nothing: no hash */
   }
   size_t length = strlen(name);
   return DictIndexFind(&dict->index, name, length, DictIndexHash(&dict->index, name, length));
}

void DictionaryNameInit(DictionaryName *key, const char *name)
{
   key->name = name;
   key->length = name != NULL ? strlen(name) : 0;
   key->hash = 0;
   key->hashed = false;
   key->caseless = false;
}

namespace {

/* The name's hash in dict's index, made once for every index that folds
 * case as dict's does. */
uint32_t NameHash(const Dictionary *dict, DictionaryName *key)
{
   if (!key->hashed || key->caseless != dict->index.caseless) {
      key->hash = DictIndexHash(&dict->index, key->name, key->length);
      key->caseless = dict->index.caseless;
      key->hashed = true;
   }
   return key->hash;
}

}  // namespace

DictionaryEntry *DictionaryFindName(const Dictionary *dict, DictionaryName *key)
{
   if (key->name == NULL || dict->index.count == 0) {
      return NULL;
   }
   return DictIndexFind(&dict->index, key->name, key->length, NameHash(dict, key));
}

bool Dictionary_IsDefined(const Dictionary *dict, const char *name)
{
   return DictionaryFindEntry(dict, name) != NULL;
}

bool Dictionary_IsUnset(const Dictionary *dict, const char *name)
{
   DictionaryEntry *entry = DictionaryFindEntry(dict, name);
   return entry == NULL || entry->holdsDefault;
}

bool Dictionary_IsCaseless(const Dictionary *dict)
{
   return dict->index.caseless;
}

bool Dictionary_HasPrefix(const Dictionary *dict, const char *prefix)
{
   for (DictLinks *l = dict->entries.next; l != &dict->entries; l = l->next) {
      if (StrUtil_CaselessStartsWith(DictEntryOf(l)->name, prefix)) {
         return true;
      }
   }
   return false;
}

int Dictionary_NumEntries(const Dictionary *dict)
{
#ifndef NDEBUG
   int n = 0;
   for (DictLinks *l = dict->entries.next; l != &dict->entries; l = l->next) {
      n += !DictEntryOf(l)->holdsDefault;
   }
   assert(n == dict->numEntries - dict->numDefaults);
#endif
   return dict->numEntries - dict->numDefaults;
}

bool Dictionary_IsModified(const Dictionary *dict)
{
   if (dict->dirty) {
      return true;
   }
   for (DictLinks *l = dict->entries.next; l != &dict->entries; l = l->next) {
      if (DictEntryOf(l)->modified) {
         return true;
      }
   }
   return false;
}

void Dictionary_MarkModified(Dictionary *dict)
{
   dict->dirty = true;
}

DictionaryEntry *Dictionary_TouchEntry(Dictionary *dict, const char *name)
{
   DictionaryEntry *entry = DictionaryFindEntry(dict, name);
   if (entry != NULL) {
      entry->modified = true;
      SetHoldsDefault(dict, entry, false);
      dict->dirty = true;
   }
   return entry;
}

int Dictionary_Iterate(Dictionary *dict, DictionaryIterateFn fn, void *clientData,
                       bool includeDefaults)
{
   /* Entries the callback adds are not visited: the walk ends at the entry
    * that was last when it began. */
   DictLinks *last = dict->entries.prev;
   if (last == &dict->entries) {
      return 0;
   }
   int index = 0;
   for (DictLinks *l = dict->entries.next;; l = l->next) {
      DictionaryEntry *entry = DictEntryOf(l);
      if (includeDefaults || !entry->holdsDefault) {
         char scratch[32];
         const char *text = DictionaryEntryToText(&entry->value, entry->type, scratch,
                                                  sizeof scratch);
         fn(entry->name, text, entry->encrypt, index, clientData);
         explicit_bzero(scratch, sizeof scratch);
         index++;
      }
      if (l == last) {
         break;
      }
   }
   return index;
}

/* ---- Core get and set ---- */

namespace {

/* A new entry under a name looked up before: its hash is not made again. */
DictionaryEntry *NewNamedEntry(Dictionary *dict, DictionaryName *key, DictValueType type,
                               bool encrypt)
{
   if (key->name == NULL) {
      return DictionaryNewEntry(dict, key->name, type, encrypt);
   }
   NameHash(dict, key);
   DictionaryEntry *entry = AddEntryBlock(dict, key->name, key->length, &key->hash, NULL, 0,
                                          NULL, 0, type, encrypt);
   VERIFY(entry != NULL);
   return entry;
}

const void *GetNamed(Dictionary *dict, const void *defaultValue, DictValueType type,
                     DictionaryName *key, MsgList **messages)
{
   const char *name = key->name;
   bool encrypted = SelectsEncrypted(dict, type);
   DictValueType base = type & DICT_TYPE_MASK;
   DictionaryEntry *entry = DictionaryFindName(dict, key);
   bool inOtherPart = false;
   if (entry != NULL && dict->keySafe != NULL && entry->encrypt != encrypted) {
      entry = NULL;
      inOtherPart = true;
   }

   if (entry == NULL) {
      if (base > DICT_LAST_TYPE) {
         NOT_REACHED();
      }
      const void *zero = ZeroConstant(defaultValue, base);
      if (zero != NULL) {
         return zero;
      }
      if (inOtherPart) {
         /* Present in the other part: the default is all a reader gets. */
         return defaultValue;
      }
      entry = NewNamedEntry(dict, key, base, encrypted);
      entry->value = CopyValue(defaultValue, base);
      SetHoldsDefault(dict, entry, true);
      return &entry->value;
   }

   if (base == DICT_RAW) {
      if (IsTextType(entry->type)) {
         return &entry->value.text;
      }
      /* A typed entry asked for raw: its reader text. */
      DictionaryGetAsString(dict, type, name);
      return &DictEntryTextsOf(entry)->cachedText;
   }
   RetypeEntry(dict, entry, base, defaultValue, messages);
   return &entry->value;
}

}  // namespace

const void *DictionaryGet(Dictionary *dict, const void *defaultValue, DictValueType type,
                          const char *name, MsgList **messages)
{
   DictionaryName key;
   DictionaryNameInit(&key, name);
   return GetNamed(dict, defaultValue, type, &key, messages);
}

const void *DictionaryGetName(Dictionary *dict, const void *defaultValue, DictValueType type,
                              DictionaryName *key)
{
   return GetNamed(dict, defaultValue, type, key, NULL);
}

const void *Dictionary_Get(Dictionary *dict, const void *defaultValue, DictValueType type,
                           const char *name)
{
   return DictionaryGet(dict, defaultValue, type, name, NULL);
}

void DictionarySet(Dictionary *dict, const void *value, DictValueType type,
                   const char *name, MsgList **messages)
{
   bool encrypted = SelectsEncrypted(dict, type);
   DictValueType base = type & DICT_TYPE_MASK;
   if (base > DICT_LAST_TYPE) {
      NOT_REACHED();
   }
   DictionaryEntry *entry = DictionaryFindEntry(dict, name);
   if (entry == NULL) {
      entry = DictionaryNewEntry(dict, name, base, encrypted);
      entry->value = CopyValue(value, base);
      entry->modified = true;
      dict->dirty = true;
      return;
   }
   UpdateEntry(dict, entry, value, base, false, messages);
   if (entry->encrypt != encrypted) {
      entry->encrypt = encrypted;
      entry->modified = true;
      dict->dirty = true;
   }
}

void Dictionary_Set(Dictionary *dict, const void *value, DictValueType type,
                    const char *name)
{
   DictionarySet(dict, value, type, name, NULL);
}

const char *DictionaryGetAsString(Dictionary *dict, DictValueType selector,
                                  const char *name)
{
   DictionaryEntry *entry = DictionaryFindEntry(dict, name);
   if (entry == NULL ||
       (dict->keySafe != NULL && entry->encrypt != SelectsEncrypted(dict, selector))) {
      return NULL;
   }
   char buffer[32];
   const char *text = DictionaryEntryToText(&entry->value, entry->type, buffer,
                                            sizeof buffer);
   if (text != buffer) {
      return text;
   }
   DictEntryTexts *texts = DictEntryTextsOf(entry);
   DictionaryWipeFree(texts->cachedText);
   texts->cachedText = Util_SafeStrdup(buffer);
   explicit_bzero(buffer, sizeof buffer);
   return texts->cachedText;
}

const char *Dictionary_GetAsString(Dictionary *dict, const char *name)
{
   return DictionaryGetAsString(dict, 0, name);
}

const char *Dictionary_GetAsStringPlain(Dictionary *dict, const char *name)
{
   return DictionaryGetAsString(dict, DICT_PLAIN, name);
}

const char *Dictionary_GetAsStringEncrypted(Dictionary *dict, const char *name)
{
   return DictionaryGetAsString(dict, DICT_ENCRYPTED, name);
}

DictionaryEntry *DictionaryDefineFromText(Dictionary *dict, const char *text, bool strict,
                                          MsgList **messages)
{
   const char *equals = strchr(text, '=');
   char *name = equals != NULL ? Util_SafeStrndup(text, (size_t)(equals - text))
                               : Util_SafeStrdup(text);
   const char *value = equals != NULL ? equals + 1 : "";

   DictionaryEntry *entry = DictionaryFindEntry(dict, name);
   if (entry != NULL) {
      if (strict) {
         MsgList_Append(messages,
                        MSGID(dictionary.alreadyDefined.string)
                        "Variable \"%s\" is already defined.\n", name);
      } else {
         UpdateEntry(dict, entry, &value, DICT_RAW, false, messages);
      }
      DictionaryWipeFree(name);
      return entry;
   }
   entry = DictionaryAddEntry(dict, name, strlen(name), value, strlen(value), DICT_RAW,
                              dict->defaultEncrypt);
   VERIFY(entry != NULL);
   DictionaryWipeFree(name);
   entry->modified = true;
   dict->dirty = true;
   return entry;
}

DictionaryEntry *Dictionary_DefineFromText(Dictionary *dict, const char *text,
                                           MsgList **messages)
{
   return DictionaryDefineFromText(dict, text, false, messages);
}

DictionaryEntry *Dictionary_DefineFromTextStrict(Dictionary *dict, const char *text,
                                                 MsgList **messages)
{
   return DictionaryDefineFromText(dict, text, true, messages);
}

bool Dictionary_Unset(Dictionary *dict, const char *name)
{
   DictionaryEntry *entry = DictionaryFindEntry(dict, name);
   if (entry == NULL) {
      return false;
   }
   if (!entry->holdsDefault) {
      dict->dirty = true;
   }
   RemoveEntry(dict, entry);
   return true;
}

bool Dictionary_UnsetPrefix(Dictionary *dict, const char *prefix)
{
   bool removed = false;
   DictLinks *next;
   for (DictLinks *l = dict->entries.next; l != &dict->entries; l = next) {
      next = l->next;
      DictionaryEntry *entry = DictEntryOf(l);
      if (StrUtil_CaselessStartsWith(entry->name, prefix)) {
         if (!entry->holdsDefault) {
            dict->dirty = true;
         }
         RemoveEntry(dict, entry);
         removed = true;
      }
   }
   return removed;
}

const char *DictionaryGetChoice(Dictionary *dict, const char *defaultValue,
                                const char *const *choices, const char *name,
                                MsgList **messages)
{
   const char *value = *(const char *const *)DictionaryGet(dict, &defaultValue,
                                                           DICT_STRING, name, messages);
   if (value == NULL) {
      return NULL;
   }
   for (const char *const *c = choices; *c != NULL; c++) {
      if (strcasecmp(value, *c) == 0) {
         return *c;
      }
   }
   if (value[0] == '\0') {
      return defaultValue;
   }
   DictionaryEntry *entry = DictionaryFindEntry(dict, name);
   char *quoted = DictionaryQuoteValue(dict, name, entry != NULL && entry->encrypt, value);
   if (defaultValue != NULL) {
      MsgList_Append(messages,
                     MSGID(dictionary.notEnum)
                     "Value \"%s\" for variable \"%s\" is not a valid value. "
                     "Using value \"%s\".\n", quoted, name, defaultValue);
   } else {
      MsgList_Append(messages,
                     MSGID(dictionary.notEnumAndNoDefault)
                     "Value \"%s\" for variable \"%s\" is not a valid value.\n",
                     quoted, name);
   }
   DictionaryWipeFree(quoted);
   return defaultValue;
}

/* ---- Conversions ---- */

bool DictionaryParseBool(const char *text, bool *error)
{
   static const char *const kTrue[] = {"true", "t", "yes", "y", "on", "1"};
   static const char *const kFalse[] = {"false", "f", "no", "n", "off", "0"};

   *error = false;
   if (text == NULL) {
      *error = true;
      return false;
   }
   if (text[0] == '\0') {
      return true;
   }
   for (const char *word : kTrue) {
      if (strcasecmp(text, word) == 0) {
         return true;
      }
   }
   for (const char *word : kFalse) {
      if (strcasecmp(text, word) == 0) {
         return false;
      }
   }
   *error = true;
   return false;
}

int32_t DictionaryParseTristate(const char *text, bool *error)
{
   bool b = DictionaryParseBool(text, error);
   if (!*error) {
      return b ? 1 : 0;
   }
   if (text != NULL && (strcasecmp(text, "default") == 0 || strcasecmp(text, "dontcare") == 0 ||
                        strcasecmp(text, "auto") == 0)) {
      *error = false;
      return -1;
   }
   return 0;
}

void DictionaryConvertValueEx(const Dictionary *dict, const char *name, bool encrypted,
                              const char *text, DictValueType type,
                              const void *defaultValue, void *output, MsgList **messages)
{
   /* The fallback: the caller's default, else what the output holds. */
   const void *fallback = defaultValue != NULL ? defaultValue : output;
   char *quoted = NULL;
   auto quote = [&]() -> const char * {
      if (quoted == NULL) {
         quoted = DictionaryQuoteValue(dict, name, encrypted, text);
      }
      return quoted;
   };

   switch (type) {
   case DICT_BOOL: {
      bool error;
      bool v = DictionaryParseBool(text, &error);
      if (error) {
         v = *(const bool *)fallback;
         MsgList_Append(messages,
                        MSGID(dictionary.notBoolean)
                        "Value \"%s\" for variable \"%s\" is not a valid boolean value. "
                        "Using value \"%s\".\n", quote(), name, v ? "TRUE" : "FALSE");
      }
      *(bool *)output = v;
      break;
   }
   case DICT_TRISTATE: {
      bool error;
      int32_t v = DictionaryParseTristate(text, &error);
      if (error) {
         v = *(const int32_t *)fallback;
         MsgList_Append(messages,
                        MSGID(dictionary.notTristate)
                        "Value \"%s\" for variable \"%s\" is not a valid tristate value. "
                        "Using value \"%s\".\n", quote(), name,
                        v == 1 ? "TRUE" : v == 0 ? "FALSE" : "default");
      }
      *(int32_t *)output = v;
      break;
   }
   case DICT_INT32: {
      int64_t v = 0;
      Parse p = ParseInteger(text, true, &v);
      int32_t result = p == Parse::OK ? (int32_t)(uint32_t)(uint64_t)v
                                      : *(const int32_t *)fallback;
      if (p != Parse::OK) {
         MsgList_Append(messages,
                        p == Parse::RANGE
                           ? MSGID(dictionary.integerOutOfRange)
                             "Value \"%s\" for variable \"%s\" is out of range. "
                             "Using value \"%d\".\n"
                           : MSGID(dictionary.notInteger)
                             "Value \"%s\" for variable \"%s\" is not a valid integer "
                             "value. Using value \"%d\".\n", quote(), name, result);
      }
      *(int32_t *)output = result;
      break;
   }
   case DICT_INT64: {
      int64_t v = 0;
      Parse p = ParseInteger(text, false, &v);
      if (p != Parse::OK) {
         v = *(const int64_t *)fallback;
         MsgList_Append(messages,
                        p == Parse::RANGE
                           ? MSGID(dictionary.integer64OutOfRange)
                             "Value \"%s\" for variable \"%s\" is out of range. "
                             "Using value \"%" PRId64 "\".\n"
                           : MSGID(dictionary.notInteger64)
                             "Value \"%s\" for variable \"%s\" is not a valid integer "
                             "value. Using value \"%" PRId64 "\".\n", quote(), name, v);
      }
      *(int64_t *)output = v;
      break;
   }
   case DICT_DOUBLE: {
      double v = 0.0;
      Parse p = ParseDouble(text, &v);
      if (p != Parse::OK) {
         v = *(const double *)fallback;
         MsgList_Append(messages,
                        p == Parse::RANGE
                           ? MSGID(dictionary.doubleOutOfRange)
                             "Value \"%s\" for variable \"%s\" is out of range. "
                             "Using value \"%f\".\n"
                           : MSGID(dictionary.notFloat)
                             "Value \"%s\" for variable \"%s\" is not a valid floating "
                             "point value. Using value \"%f\".\n", quote(), name, v);
      }
      *(double *)output = v;
      break;
   }
   case DICT_STRING:
      *(char **)output = text != NULL ? Util_SafeStrdup(text) : NULL;
      break;
   default:
      NOT_REACHED();
   }
   DictionaryWipeFree(quoted);
}

void DictionaryConvertValue(const char *name, const char *text, DictValueType type,
                            const void *defaultValue, void *output, MsgList **messages)
{
   DictionaryConvertValueEx(NULL, name, false, text, type, defaultValue, output, messages);
}

const char *DictionaryEntryToText(const void *value, DictValueType type, char *buffer,
                                  size_t size)
{
   const DictValue *v = (const DictValue *)value;
   switch (type) {
   case DICT_RAW:
   case DICT_STRING:
      return v->text;
   case DICT_BOOL:
      return v->b ? "TRUE" : "FALSE";
   case DICT_TRISTATE:
      switch (v->i32) {
      case 0:
         return "FALSE";
      case 1:
         return "TRUE";
      case -1:
         return "DEFAULT";
      default:
         NOT_REACHED();
      }
   case DICT_INT32:
      Str_Snprintf(buffer, size, "%d", v->i32);
      return buffer;
   case DICT_DOUBLE:
      Str_Snprintf(buffer, size, "%g", v->d);
      return buffer;
   case DICT_INT64:
      Str_Snprintf(buffer, size, "%" PRId64, v->i64);
      return buffer;
   default:
      NOT_REACHED();
   }
}

const char *DictionaryEntryToFileText(const DictionaryEntry *entry, char *buffer,
                                      size_t size)
{
   switch (entry->type) {
   case DICT_RAW:
   case DICT_STRING:
      return entry->value.text != NULL ? entry->value.text : "";
   case DICT_DOUBLE:
      Str_Snprintf(buffer, size, "%.9g", entry->value.d);
      return buffer;
   case DICT_BOOL:
   case DICT_INT32:
   case DICT_INT64:
   case DICT_TRISTATE:
      if (entry->type == DICT_TRISTATE && (entry->value.i32 < -1 || entry->value.i32 > 1)) {
         Panic_Fatal("Dictionary internal error - unknown parameter type\n");
      }
      return DictionaryEntryToText(&entry->value, entry->type, buffer, size);
   default:
      Panic_Fatal("Dictionary internal error - unknown parameter type\n");
   }
}

void Dictionary_Log(const Dictionary *dict)
{
   for (DictLinks *l = dict->entries.next; l != &dict->entries; l = l->next) {
      const DictionaryEntry *e = DictEntryOf(l);
      if (e->holdsDefault) {
         continue;
      }
      if (DictionaryIsSecret(dict, e->name, e->encrypt)) {
         Log("DICT %25s = %s\n", e->name, kNotPrinted);
         continue;
      }
      switch (e->type) {
      case DICT_RAW:
      case DICT_STRING:
         Log("DICT %25s = \"%s\"\n", e->name,
                  e->value.text != NULL ? e->value.text : "");
         break;
      case DICT_BOOL:
         Log("DICT %25s = \"%s\"\n", e->name, e->value.b ? "TRUE" : "FALSE");
         break;
      case DICT_INT32:
      case DICT_TRISTATE:
         Log("DICT %25s = \"%i\"\n", e->name, e->value.i32);
         break;
      case DICT_DOUBLE:
         Log("DICT %25s = \"%g\"\n", e->name, e->value.d);
         break;
      case DICT_INT64:
         Log("DICT %25s = \"%" PRId64 "\"\n", e->name, e->value.i64);
         break;
      default:
         Log("DICT %25s = <unknown parameter type>\n", e->name);
         break;
      }
   }
}

/* ---- Formatted keys ---- */

#define DICT_SETTER(Name, CType, code)                                             \
   void Name(Dictionary *dict, CType value, const char *keyFormat, ...)            \
   {                                                                               \
      va_list args;                                                                \
      va_start(args, keyFormat);                                                   \
      SetV(dict, &value, (code), #Name, keyFormat, args);                          \
      va_end(args);                                                                \
   }

#define DICT_GETTER(Name, CType, code)                                             \
   CType Name(Dictionary *dict, CType defaultValue, const char *keyFormat, ...)    \
   {                                                                               \
      va_list args;                                                                \
      va_start(args, keyFormat);                                                   \
      CType v = GetV<CType>(dict, defaultValue, (code), #Name, keyFormat, args);   \
      va_end(args);                                                                \
      return v;                                                                    \
   }

#define DICT_STRING_GETTER(Name, code)                                             \
   char *Name(Dictionary *dict, const char *defaultText, const char *keyFormat, ...) \
   {                                                                               \
      va_list args;                                                                \
      va_start(args, keyFormat);                                                   \
      char *v = GetStringV(dict, defaultText, (code), #Name, keyFormat, args);     \
      va_end(args);                                                                \
      return v;                                                                    \
   }

DICT_SETTER(Dictionary_SetRaw, const char *, DICT_RAW)
DICT_SETTER(Dictionary_SetRawPlain, const char *, DICT_RAW | DICT_PLAIN)
DICT_SETTER(Dictionary_SetRawEncrypted, const char *, DICT_RAW | DICT_ENCRYPTED)
DICT_SETTER(Dictionary_SetString, const char *, DICT_STRING)
DICT_SETTER(Dictionary_SetStringPlain, const char *, DICT_STRING | DICT_PLAIN)
DICT_SETTER(Dictionary_SetStringEncrypted, const char *, DICT_STRING | DICT_ENCRYPTED)
DICT_SETTER(Dictionary_SetBool, bool, DICT_BOOL)
DICT_SETTER(Dictionary_SetBoolPlain, bool, DICT_BOOL | DICT_PLAIN)
DICT_SETTER(Dictionary_SetBoolEncrypted, bool, DICT_BOOL | DICT_ENCRYPTED)
DICT_SETTER(Dictionary_SetInt, int32_t, DICT_INT32)
DICT_SETTER(Dictionary_SetIntPlain, int32_t, DICT_INT32 | DICT_PLAIN)
DICT_SETTER(Dictionary_SetIntEncrypted, int32_t, DICT_INT32 | DICT_ENCRYPTED)
DICT_SETTER(Dictionary_SetInt64, int64_t, DICT_INT64)
DICT_SETTER(Dictionary_SetInt64Plain, int64_t, DICT_INT64 | DICT_PLAIN)
DICT_SETTER(Dictionary_SetInt64Encrypted, int64_t, DICT_INT64 | DICT_ENCRYPTED)
DICT_SETTER(Dictionary_SetDouble, double, DICT_DOUBLE)
DICT_SETTER(Dictionary_SetDoublePlain, double, DICT_DOUBLE | DICT_PLAIN)
DICT_SETTER(Dictionary_SetDoubleEncrypted, double, DICT_DOUBLE | DICT_ENCRYPTED)

DICT_STRING_GETTER(Dictionary_GetString, DICT_STRING)
DICT_STRING_GETTER(Dictionary_GetStringPlain, DICT_STRING | DICT_PLAIN)
DICT_STRING_GETTER(Dictionary_GetStringEncrypted, DICT_STRING | DICT_ENCRYPTED)
DICT_GETTER(Dictionary_GetBool, bool, DICT_BOOL)
DICT_GETTER(Dictionary_GetBoolPlain, bool, DICT_BOOL | DICT_PLAIN)
DICT_GETTER(Dictionary_GetBoolEncrypted, bool, DICT_BOOL | DICT_ENCRYPTED)
DICT_GETTER(Dictionary_GetInt, int32_t, DICT_INT32)
DICT_GETTER(Dictionary_GetIntPlain, int32_t, DICT_INT32 | DICT_PLAIN)
DICT_GETTER(Dictionary_GetIntEncrypted, int32_t, DICT_INT32 | DICT_ENCRYPTED)
DICT_GETTER(Dictionary_GetInt64, int64_t, DICT_INT64)
DICT_GETTER(Dictionary_GetInt64Plain, int64_t, DICT_INT64 | DICT_PLAIN)
DICT_GETTER(Dictionary_GetInt64Encrypted, int64_t, DICT_INT64 | DICT_ENCRYPTED)
DICT_GETTER(Dictionary_GetDouble, double, DICT_DOUBLE)
DICT_GETTER(Dictionary_GetDoublePlain, double, DICT_DOUBLE | DICT_PLAIN)
DICT_GETTER(Dictionary_GetDoubleEncrypted, double, DICT_DOUBLE | DICT_ENCRYPTED)

bool Dictionary_UnsetFormatted(Dictionary *dict, const char *keyFormat, ...)
{
   char key[DICTIONARY_KEY_SIZE];
   va_list args;
   va_start(args, keyFormat);
   bool ok = FormatKey(key, "Dictionary_UnsetFormatted", keyFormat, args);
   va_end(args);
   return ok && Dictionary_Unset(dict, key);
}

char *Dictionary_GetChoice(Dictionary *dict, const char *defaultText,
                           const char *const *choices, const char *keyFormat, ...)
{
   char key[DICTIONARY_KEY_SIZE];
   va_list args;
   va_start(args, keyFormat);
   bool ok = FormatKey(key, "Dictionary_GetChoice", keyFormat, args);
   va_end(args);
   const char *choice = ok ? DictionaryGetChoice(dict, defaultText, choices, key, NULL)
                           : defaultText;
   return choice != NULL ? Util_SafeStrdup(choice) : NULL;
}

}  // extern "C"
