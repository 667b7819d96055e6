/*
 * Dictionary: the in-memory form of every configuration text file (a VM's
 * .tqx file, preference files, message catalogues, snapshot databases, disk
 * key lists, the inner part of an encrypted configuration).
 *
 * Entries keep file order and carry a value type, a modified flag, a
 * holds-default flag and an encrypt flag; a case-insensitive name index finds
 * them.  The lines of a loaded file are kept too, so that an unchanged file is
 * written back byte for byte and a changed entry rewrites only its own line
 * (the line format lives in user/dictionaryLine.h).
 *
 * Invariants: values are UTF-8 in memory whatever the file's encoding; every
 * text the dictionary owns is overwritten with zeros before it is freed (a
 * configuration may hold keys); freeing keeps errno.  The dictionary has no
 * lock: its holder serialises every call.  A pointer a get returns stays valid
 * until that entry is changed or removed or the dictionary is cleared.
 *
 * Messages: functions taking a MsgList ** append their user messages there
 * (NULL drops them).  Values of the encrypted part and values of names that
 * hold secrets are never quoted in a message or a log line.
 */
#ifndef USER_DICTIONARY_H
#define USER_DICTIONARY_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "file/fileIO.h"
#include "text/msgList.h"
#include "core/dynbuf.h"
#include "unicode/unicodeTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define DICT_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define DICT_PRINTF(fmt, args)
#endif

/*
 * Value types.  The low 12 bits of a type code hold the type; a get or set
 * may or in one selector bit: DICT_PLAIN for the clear part of an encrypted
 * configuration, DICT_ENCRYPTED for the encrypted part (it wins when both are
 * given).  Without either the dictionary's default-encrypt mode decides.
 *
 *   type            value held                 reader text        file text
 *   DICT_RAW        text, not typed yet        the text           the text
 *   DICT_STRING     UTF-8 text or NULL         the text           the text
 *   DICT_BOOL       bool                       TRUE / FALSE       TRUE / FALSE
 *   DICT_INT32      int32_t                    %d                 %d
 *   DICT_DOUBLE     double                     %g                 %.9g
 *   DICT_TRISTATE   int32_t: 0, 1, -1          FALSE/TRUE/DEFAULT the same
 *   DICT_INT64      int64_t                    %ld                %ld
 *
 * The value pointer of a get or set points to the value in the type's width;
 * for raw and string it points to the text pointer (char **).
 */
typedef uint32_t DictValueType;

#define DICT_RAW        0u
#define DICT_STRING     1u
#define DICT_BOOL       2u
#define DICT_INT32      3u
#define DICT_DOUBLE     4u
#define DICT_TRISTATE   5u
#define DICT_INT64      6u
#define DICT_LAST_TYPE  DICT_INT64
#define DICT_TYPE_MASK  0x0FFFu
#define DICT_PLAIN      0x1000u
#define DICT_ENCRYPTED  0x2000u

#define DICT_TRISTATE_FALSE    0
#define DICT_TRISTATE_TRUE     1
#define DICT_TRISTATE_DEFAULT  (-1)

/* The record layout is in user/dictionaryInt.h (for the line, load, write
 * and encrypted-part modules); everyone else uses the functions. */
typedef struct Dictionary Dictionary;
typedef struct DictionaryEntry DictionaryEntry;

/* Only pointers of the crypto subsystem pass through here. */
typedef struct CryptoKey CryptoKey;

/*
 * The callback of Dictionary_Iterate: the entry name, the reader text of
 * its value (numbers in a scratch buffer valid only during the call; a
 * string may be NULL), its encrypt flag, the call's index from 0.  The
 * callback may set entries; it must not remove any.
 */
typedef void (*DictionaryIterateFn)(const char *name, const char *value, bool encrypted,
                                    int index, void *clientData);

/* ---- Creation and life ---- */

Dictionary *Dictionary_Create(void);
/* buckets a power of two (0: 512); caseSensitive TRUE keys the index exactly. */
Dictionary *DictionaryCreateSized(uint32_t buckets, bool caseSensitive);
/* Every entry and line removed, encoding unknown, then the clear hook. */
void Dictionary_Clear(Dictionary *dict);
/* Removal alone: the dirty flag and the default-encrypt mode stay. */
void DictionaryClearEntries(Dictionary *dict);
/* NULL is allowed. */
void Dictionary_Free(Dictionary *dict);

/* ---- Look-up and state ---- */

DictionaryEntry *DictionaryFindEntry(const Dictionary *dict, const char *name);
/* A name looked up in several dictionaries in turn (layers of settings):
 * it is hashed at most once for all that index alike, and not at all for
 * empty ones.  name must outlive the record. */
typedef struct DictionaryName {
   const char *name;
   size_t length;
   uint32_t hash;
   bool hashed;
   bool caseless;    /* how hash was made */
} DictionaryName;
void DictionaryNameInit(DictionaryName *key, const char *name);
DictionaryEntry *DictionaryFindName(const Dictionary *dict, DictionaryName *key);
/* Dictionary_Get of a name looked up before. */
const void *DictionaryGetName(Dictionary *dict, const void *defaultValue, DictValueType type,
                              DictionaryName *key);
bool Dictionary_IsDefined(const Dictionary *dict, const char *name);
/* TRUE when absent or only holding a default. */
bool Dictionary_IsUnset(const Dictionary *dict, const char *name);
bool Dictionary_HasPrefix(const Dictionary *dict, const char *prefix);
/* Entries that do not merely hold a default. */
int Dictionary_NumEntries(const Dictionary *dict);
/* TRUE when the index finds names without regard to ASCII case (every
 * dictionary but one made case-sensitive): no two of its entries then have
 * names that differ only in case, so a walk meets each name once. */
bool Dictionary_IsCaseless(const Dictionary *dict);
bool Dictionary_IsModified(const Dictionary *dict);
void Dictionary_MarkModified(Dictionary *dict);
DictionaryEntry *Dictionary_TouchEntry(Dictionary *dict, const char *name);
int Dictionary_Iterate(Dictionary *dict, DictionaryIterateFn fn, void *clientData,
                       bool includeDefaults);

/* ---- Core get and set ---- */

/*
 * A pointer to the value (see the type table).  An absent name with a
 * non-zero default makes a default-holding entry; with the type's zero it
 * gives a shared read-only constant and makes nothing.
 */
const void *DictionaryGet(Dictionary *dict, const void *defaultValue, DictValueType type,
                          const char *name, MsgList **messages);
const void *Dictionary_Get(Dictionary *dict, const void *defaultValue, DictValueType type,
                           const char *name);
void DictionarySet(Dictionary *dict, const void *value, DictValueType type,
                   const char *name, MsgList **messages);
void Dictionary_Set(Dictionary *dict, const void *value, DictValueType type,
                    const char *name);

/* The reader text (NULL when absent); numbers in the entry's cached text. */
const char *DictionaryGetAsString(Dictionary *dict, DictValueType selector,
                                  const char *name);
const char *Dictionary_GetAsString(Dictionary *dict, const char *name);
const char *Dictionary_GetAsStringPlain(Dictionary *dict, const char *name);
const char *Dictionary_GetAsStringEncrypted(Dictionary *dict, const char *name);

/* An entry from "name=value" (no "=": the whole text is the name). */
DictionaryEntry *DictionaryDefineFromText(Dictionary *dict, const char *text, bool strict,
                                          MsgList **messages);
DictionaryEntry *Dictionary_DefineFromText(Dictionary *dict, const char *text,
                                           MsgList **messages);
DictionaryEntry *Dictionary_DefineFromTextStrict(Dictionary *dict, const char *text,
                                                 MsgList **messages);

bool Dictionary_Unset(Dictionary *dict, const char *name);
bool Dictionary_UnsetPrefix(Dictionary *dict, const char *prefix);

/* The matching text of choices (the caller's own), or defaultValue. */
const char *DictionaryGetChoice(Dictionary *dict, const char *defaultValue,
                                const char *const *choices, const char *name,
                                MsgList **messages);

/*
 * ---- Formatted keys ----
 * The key is formatted into a 1024-byte buffer.  A key that does not fit is
 * refused, never cut (two long keys must not meet in one entry): a getter
 * then answers its default (texts as a new copy), a setter changes nothing,
 * and a warning is logged.
 */
#define DICTIONARY_KEY_SIZE 1024

/* Formats a key into buffer; FALSE, with a warning naming function, when
 * it does not fit (the formatted-key getters of other modules share it). */
bool Dictionary_FormatKeyV(char *buffer, size_t size, const char *function,
                           const char *format, va_list args) DICT_PRINTF(4, 0);

void Dictionary_SetRaw(Dictionary *dict, const char *text, const char *keyFormat, ...)
   DICT_PRINTF(3, 4);
void Dictionary_SetRawPlain(Dictionary *dict, const char *text, const char *keyFormat, ...)
   DICT_PRINTF(3, 4);
void Dictionary_SetRawEncrypted(Dictionary *dict, const char *text, const char *keyFormat,
                                ...) DICT_PRINTF(3, 4);
void Dictionary_SetString(Dictionary *dict, const char *text, const char *keyFormat, ...)
   DICT_PRINTF(3, 4);
void Dictionary_SetStringPlain(Dictionary *dict, const char *text, const char *keyFormat,
                               ...) DICT_PRINTF(3, 4);
void Dictionary_SetStringEncrypted(Dictionary *dict, const char *text,
                                   const char *keyFormat, ...) DICT_PRINTF(3, 4);
void Dictionary_SetBool(Dictionary *dict, bool value, const char *keyFormat, ...)
   DICT_PRINTF(3, 4);
void Dictionary_SetBoolPlain(Dictionary *dict, bool value, const char *keyFormat, ...)
   DICT_PRINTF(3, 4);
void Dictionary_SetBoolEncrypted(Dictionary *dict, bool value, const char *keyFormat, ...)
   DICT_PRINTF(3, 4);
void Dictionary_SetInt(Dictionary *dict, int32_t value, const char *keyFormat, ...)
   DICT_PRINTF(3, 4);
void Dictionary_SetIntPlain(Dictionary *dict, int32_t value, const char *keyFormat, ...)
   DICT_PRINTF(3, 4);
void Dictionary_SetIntEncrypted(Dictionary *dict, int32_t value, const char *keyFormat, ...)
   DICT_PRINTF(3, 4);
void Dictionary_SetInt64(Dictionary *dict, int64_t value, const char *keyFormat, ...)
   DICT_PRINTF(3, 4);
void Dictionary_SetInt64Plain(Dictionary *dict, int64_t value, const char *keyFormat, ...)
   DICT_PRINTF(3, 4);
void Dictionary_SetInt64Encrypted(Dictionary *dict, int64_t value, const char *keyFormat,
                                  ...) DICT_PRINTF(3, 4);
void Dictionary_SetDouble(Dictionary *dict, double value, const char *keyFormat, ...)
   DICT_PRINTF(3, 4);
void Dictionary_SetDoublePlain(Dictionary *dict, double value, const char *keyFormat, ...)
   DICT_PRINTF(3, 4);
void Dictionary_SetDoubleEncrypted(Dictionary *dict, double value, const char *keyFormat,
                                   ...) DICT_PRINTF(3, 4);

/* A new copy of the value (NULL stays NULL); the caller frees it. */
char *Dictionary_GetString(Dictionary *dict, const char *defaultText, const char *keyFormat,
                           ...) DICT_PRINTF(3, 4);
char *Dictionary_GetStringPlain(Dictionary *dict, const char *defaultText,
                                const char *keyFormat, ...) DICT_PRINTF(3, 4);
char *Dictionary_GetStringEncrypted(Dictionary *dict, const char *defaultText,
                                    const char *keyFormat, ...) DICT_PRINTF(3, 4);
bool Dictionary_GetBool(Dictionary *dict, bool defaultValue, const char *keyFormat, ...)
   DICT_PRINTF(3, 4);
bool Dictionary_GetBoolPlain(Dictionary *dict, bool defaultValue, const char *keyFormat, ...)
   DICT_PRINTF(3, 4);
bool Dictionary_GetBoolEncrypted(Dictionary *dict, bool defaultValue, const char *keyFormat,
                                 ...) DICT_PRINTF(3, 4);
int32_t Dictionary_GetInt(Dictionary *dict, int32_t defaultValue, const char *keyFormat, ...)
   DICT_PRINTF(3, 4);
int32_t Dictionary_GetIntPlain(Dictionary *dict, int32_t defaultValue,
                               const char *keyFormat, ...) DICT_PRINTF(3, 4);
int32_t Dictionary_GetIntEncrypted(Dictionary *dict, int32_t defaultValue,
                                   const char *keyFormat, ...) DICT_PRINTF(3, 4);
int64_t Dictionary_GetInt64(Dictionary *dict, int64_t defaultValue, const char *keyFormat,
                            ...) DICT_PRINTF(3, 4);
int64_t Dictionary_GetInt64Plain(Dictionary *dict, int64_t defaultValue,
                                 const char *keyFormat, ...) DICT_PRINTF(3, 4);
int64_t Dictionary_GetInt64Encrypted(Dictionary *dict, int64_t defaultValue,
                                     const char *keyFormat, ...) DICT_PRINTF(3, 4);
double Dictionary_GetDouble(Dictionary *dict, double defaultValue, const char *keyFormat, ...)
   DICT_PRINTF(3, 4);
double Dictionary_GetDoublePlain(Dictionary *dict, double defaultValue,
                                 const char *keyFormat, ...) DICT_PRINTF(3, 4);
double Dictionary_GetDoubleEncrypted(Dictionary *dict, double defaultValue,
                                     const char *keyFormat, ...) DICT_PRINTF(3, 4);
bool Dictionary_UnsetFormatted(Dictionary *dict, const char *keyFormat, ...)
   DICT_PRINTF(2, 3);
/* A new copy of the chosen text (or of the default); choices end with NULL. */
char *Dictionary_GetChoice(Dictionary *dict, const char *defaultText,
                           const char *const *choices, const char *keyFormat, ...)
   DICT_PRINTF(4, 5);

/* ---- Conversions (also for the preference store) ---- */

/*
 * Parses text as type into *output.  A bad text leaves the fallback there
 * (*defaultValue when given, else what *output already held) and appends a
 * warning naming the variable (the value is not quoted for a secret name).
 */
void DictionaryConvertValue(const char *name, const char *text, DictValueType type,
                            const void *defaultValue, void *output, MsgList **messages);
bool DictionaryParseBool(const char *text, bool *error);
int32_t DictionaryParseTristate(const char *text, bool *error);
/* The reader text: numbers are rendered into buffer (32 bytes suffice). */
const char *DictionaryEntryToText(const void *value, DictValueType type, char *buffer,
                                  size_t size);
/* One log line per entry; secrets print as "<not printed>". */
void Dictionary_Log(const Dictionary *dict);

/* ---- Loading (TRUE on success; encodings are StringEncoding, -1 the locale's) ---- */

/*
 * The largest configuration text a load reads: 256 MiB, far above any real
 * configuration.  A file is loaded only when it is a regular file of at
 * most this size (checked on the open descriptor before reading); a longer
 * stream fails once it passes the bound.
 */
#define DICTIONARY_MAX_FILE_SIZE (256u * 1024u * 1024u)

/* path NULL (only clears), a file path, or "-" for standard input. */
bool DictionaryLoad(Dictionary *dict, const char *path, bool clearFirst,
                    StringEncoding defaultEncoding, MsgList **messages);
bool Dictionary_Load(Dictionary *dict, const char *path, MsgList **messages);
bool Dictionary_LoadNoMsgs(Dictionary *dict, const char *path);
/*
 * Whether a line of the file defines name (compared without regard to case),
 * from the names of its lines alone: no entry is made and the values are not
 * decoded.  FALSE when the file cannot be opened or read as a configuration.
 */
bool Dictionary_FileDefines(const char *path, const char *name, bool *defined);
bool Dictionary_LoadFixedEncoding(Dictionary *dict, const char *path, MsgList **messages);
bool Dictionary_LoadAppend(Dictionary *dict, const char *path, MsgList **messages);
bool Dictionary_LoadFromFile(Dictionary *dict, FileIODescriptor *fd, MsgList **messages);
bool Dictionary_LoadFromFileEncoding(Dictionary *dict, FileIODescriptor *fd,
                                     StringEncoding encoding, MsgList **messages);
bool DictionaryLoadFromFileDesc(Dictionary *dict, FileIODescriptor *fd,
                                StringEncoding defaultEncoding, MsgList **messages);
/* text is NUL-terminated; append FALSE clears first. */
bool Dictionary_LoadFromBuffer(Dictionary *dict, const char *text, bool append,
                               StringEncoding defaultEncoding, MsgList **messages);
bool Dictionary_LoadFromBufferDefaultEncoding(Dictionary *dict, const char *text,
                                              bool append, MsgList **messages);
bool Dictionary_LoadFromBufferNoMsgs(Dictionary *dict, const char *text, bool append);
bool Dictionary_LoadFromBufferEncodingNoMsgs(Dictionary *dict, const char *text,
                                             bool append, StringEncoding encoding);
bool DictionaryReadLines(Dictionary *dict, FILE *stream, StringEncoding defaultEncoding,
                         MsgList **messages);

/* ---- Writing ---- */

/* A new NUL-terminated text (wipe it, it may hold keys); length counts the NUL. */
bool Dictionary_WriteToBuffer(Dictionary *dict, bool seal, char **text, size_t *length);
/*
 * Replaces the open file's content atomically: the text goes into a
 * temporary file beside it (or into the caller's temporary), which is then
 * renamed over it.  When that cannot be done the write fails and the file
 * stays as it was.  TRUE clears every modified flag and the dirty flag.
 */
bool Dictionary_WriteFile(Dictionary *dict, FileIODescriptor *fd, FileIODescriptor *temp,
                          MsgList **messages);
/* A new file is created 0600 (less what the umask takes); an existing one
 * keeps its mode and owner.  Messages go to the thread's pending list. */
bool Dictionary_Write(Dictionary *dict, const char *path);
/* Rewrites an open file from the start with text (length counts a NUL). */
bool DictionaryWriteToStream(FileIODescriptor *fd, const char *text, size_t length,
                             MsgList **messages);

/* ---- Encoding of the file ---- */

StringEncoding Dictionary_GetEncoding(const Dictionary *dict);
void Dictionary_SetEncodingCode(Dictionary *dict, StringEncoding encoding);
bool Dictionary_ChangeEncoding(Dictionary *dict, StringEncoding encoding);
/* TRUE when the entry name = value, written to the dictionary's file, loads
 * back as that entry: a name that is not empty, US-ASCII, without a blank,
 * "#", "=" or a line break, and no metavariable (a name beginning with ".",
 * which a load drops; one of the older encoding names only with the file's
 * own encoding as value), a valid UTF-8 value, and a line no longer than a
 * load reads (DICTLL_MAX_LINE bytes).  A NULL value checks the name alone.
 * The writer holds every changed entry to the same rules. */
bool Dictionary_IsLoadableEntry(const Dictionary *dict, const char *name, const char *value);

/* ---- Files around a configuration ---- */

bool Dictionary_MakeExecutable(const char *path);
bool Dictionary_SetInterpreter(Dictionary *dict, const char *program);
/* lines is NULL-terminated; each text should end with a line feed. */
void Dictionary_AddHeaderLines(const char *const *lines, Dictionary *dict);
bool DictionarySaveFileCopy(FileIODescriptor *fd);
char *Dictionary_DeriveFileName(Dictionary *dict, const char *basePath, const char *key,
                                const char *subKey);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include "core/scopeGuard.h"

namespace norvane {

/* A dictionary freed with Dictionary_Free. */
using OwnedDictionary = Owned<Dictionary, Dictionary_Free>;

} // namespace norvane
#endif

#endif
