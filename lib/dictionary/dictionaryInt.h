/*
 * The dictionary's records, shared by its modules (entries and typed access,
 * the line format, load and write-back, the encrypted part).
 *
 * Both lists are circular and doubly linked through a sentinel in the
 * dictionary.  An entry read from a file and its line record share one
 * block for as long as the entry lives, the line right behind the entry;
 * a line record with no entry is a comment, a blank line or a duplicate
 * definition, written back verbatim.  Every line text ends with one line
 * feed.
 */
#ifndef USER_DICTIONARYINT_H
#define USER_DICTIONARYINT_H

#include "dictionary/dictionaryLine.h"
#include "dictionary/dictionary.h"
#include "dictionary/dictionarySeal.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DictLinks {
   struct DictLinks *next;
   struct DictLinks *prev;
} DictLinks;

typedef union DictValue {
   char *text;        /* raw, string */
   bool b;            /* bool */
   int32_t i32;       /* int32, tri-state */
   double d;          /* double */
   int64_t i64;       /* int64 */
} DictValue;

/* Texts an entry may come to hold, in a block of their own when it does:
 * an entry read from a file never renders a number for a reader, and its
 * rendering goes to its line. */
typedef struct DictEntryTexts {
   char *cachedText;           /* last number rendered for a reader */
   /* The last rendering: the text of the entry's line once it is
    * rendered (DictLineText), else the entry's own. */
   char *renderedLine;
} DictEntryTexts;

struct DictionaryEntry {
   DictLinks links;            /* first: the list links */
   DictValue value;
   char *name;
   DictEntryTexts *texts;      /* NULL until one of them is held */
   /* The line record of a loaded entry and its text live right behind the
    * record (extra bytes in all; hasLine says there is one, and
    * DictEntryLine finds it); the name and the value as loaded are
    * spans of that text where they can be (the line then says where), else
    * copies behind it.  valueInline says that the value text is that text
    * still; once it is replaced the new one is the entry's own. */
   uint32_t extra;
   /* A large load holds a million of these: the type and the flags take
    * two bytes, so that the record with its line record and text stays a
    * small multiple of the line. */
   uint8_t type;               /* a DictValueType, no selector bits */
   bool modified : 1;
   bool written : 1;           /* scratch of the writer; FALSE outside a render */
   bool holdsDefault : 1;
   bool encrypt : 1;
   bool inArena : 1;           /* the block lives in the dictionary's arena */
   bool valueInline : 1;
   bool hasLine : 1;           /* a line of the loaded file lies behind it */
};

/*
 * A line record.  An entry's line lies right behind it in its block
 * (embedded); every other line is a plain one (comment, blank, duplicate)
 * of a block of its own.  So the two find each other by their places, and
 * neither holds a pointer to the other.  When its entry's name and value are spans of the text,
 * the byte behind each span is a NUL in memory: nameCut and valueCut (0:
 * none) say where, nameByte and valueByte what the file holds there.
 * DictionaryAppendLineText gives the text as the file holds it.
 */
struct DictionaryLine {
   DictLinks links;            /* first: the list links */
   /* The text (DictLineText) ends with a line feed: it lies right behind
    * the record until its entry is rendered afresh, then it is the entry's
    * rendered line.  A plain line is never rendered. */
   uint32_t length;            /* of the text; no line is near 4 GiB */
   uint32_t nameCut;
   uint32_t valueCut;
   char nameByte;
   char valueByte;
   bool embedded;              /* its entry's line, freed with the entry */
   bool rendered;              /* the text is the entry's rendered line */
};

/* The entry's texts, made when first needed. */
DictEntryTexts *DictEntryTextsOf(DictionaryEntry *entry);

/* The entry's line record, or NULL. */
static inline DictionaryLine *DictEntryLine(const DictionaryEntry *entry)
{
   return entry->hasLine ? (DictionaryLine *)(uintptr_t)(entry + 1) : NULL;
}

/* The entry a line defines; NULL for a comment, blank or duplicate line. */
static inline DictionaryEntry *DictLineEntry(const DictionaryLine *line)
{
   return line->embedded ? (DictionaryEntry *)(uintptr_t)line - 1 : NULL;
}

/* The line's text (length bytes, then a NUL). */
static inline char *DictLineText(const DictionaryLine *line)
{
   return line->rendered ? DictLineEntry(line)->texts->renderedLine
                         : (char *)(uintptr_t)(line + 1);
}

/* A chunk of the blocks of loaded entries; the chunks go when the entries
 * are cleared. */
typedef struct DictArenaChunk DictArenaChunk;

/* Blocks of DICT_POOL_BLOCK bytes kept for the next load (dictionary.cc);
 * what a block held is wiped before it is given back. */
#define DICT_POOL_BLOCK (2u << 20)
void *DictPoolTake(void);
/* A kept block, or NULL when the pool has none (nothing is mapped). */
void *DictPoolTakeKept(void);
void DictPoolGive(void *block);

/* The name index (dictionaryIndex.cc): slots of entries and their hashes. */
typedef struct DictIndexSlot DictIndexSlot;
/* The slots an index starts with (and starts with again once a large one is
 * cleared); a load sizes its index from the file before it reads a line. */
#define DICT_INDEX_FIRST_SLOTS 512
typedef struct DictIndex {
   DictIndexSlot *slots;
   uint32_t mask;              /* slots - 1, a power of two less one */
   uint32_t count;
   bool caseless;
} DictIndex;

struct Dictionary {
   DictLinks entries;
   DictLinks lines;
   char *filePath;             /* only while a load runs */
   int lineNumber;             /* only while a load runs */
   DictIndex index;
   KeySafe *keySafe;
   CryptoKey *dataKey;
   int numEntries;             /* default-holding ones included */
   int numDefaults;            /* of those, the default-holding ones */
   StringEncoding encoding;    /* -2: not yet known */
   bool dirty;
   bool defaultEncrypt;
   DictionaryEncryptFn encryptHook;
   DictionaryClearFn clearHook;
   /* Set while the sealed part is parsed: its values are never quoted. */
   bool parsingSealed;
   /* Bytes of the lines attached since the last clear, or of the last
    * rendering: how much room the writer asks for at once (a hint only). */
   size_t sizeHint;
   /* Entries read from a file are carved from these chunks, newest first:
    * a load makes a few allocations, not one per entry.  Entries made later
    * come from the heap, so editing a long-lived dictionary never grows it. */
   DictArenaChunk *arena;
};

static inline DictionaryEntry *DictEntryOf(DictLinks *links)
{
   return (DictionaryEntry *)links;
}

static inline DictionaryLine *DictLineOf(DictLinks *links)
{
   return (DictionaryLine *)links;
}

/* Where an entry line's name and value lie in its text (name NULL: not an
 * entry line).  The spans are not NUL-terminated. */
typedef struct DictLLSplit {
   const char *name;
   size_t nameLength;
   const char *value;
   size_t valueLength;
   bool escaped;       /* the value holds "|" escapes still to undo */
   bool asciiName;
   bool hashed;        /* hash is the index's hash of the name */
   uint32_t hash;
} DictLLSplit;

/* slots: a power of two.  Insert gives the entry already holding the name
 * (nameLength bytes of entry->name), or NULL after indexing entry; Reserve
 * makes room for that many entries at once. */
void DictIndexInit(DictIndex *index, uint32_t slots, bool caseless);
void DictIndexDestroy(DictIndex *index);
void DictIndexClear(DictIndex *index);
void DictIndexReserve(DictIndex *index, uint64_t entries);
uint32_t DictIndexHash(const DictIndex *index, const char *name, size_t length);
void DictIndexPrefetch(const DictIndex *index, uint32_t hash);
DictionaryEntry *DictIndexFind(const DictIndex *index, const char *name, size_t length,
                               uint32_t hash);
DictionaryEntry *DictIndexInsert(DictIndex *index, DictionaryEntry *entry, size_t nameLength,
                                 uint32_t hash);
void DictIndexRemove(DictIndex *index, DictionaryEntry *entry);

/*
 * Appends an entry at the end of the list and indexes it, with copies of the
 * name (nameLength bytes) and, unless value is NULL, of a value text
 * (valueLength bytes) in the same block; NULL when the name is taken.
 */
DictionaryEntry *DictionaryAddEntry(Dictionary *dict, const char *name, size_t nameLength,
                                    const char *value, size_t valueLength,
                                    DictValueType type, bool encrypt);
/* The same with the entry's line record (a copy of lineLength bytes of
 * text, not linked yet) in the block as well; the name is the split's. */
DictionaryEntry *DictionaryAddEntryWithLine(Dictionary *dict, const DictLLSplit *split,
                                            const char *value, size_t valueLength,
                                            const char *lineText, size_t lineLength);
/* The same for a name nobody holds yet (a copy is made; no value). */
DictionaryEntry *DictionaryNewEntry(Dictionary *dict, const char *name, DictValueType type,
                                    bool encrypt);
/* Wipes a value text of the entry that is being dropped and frees it unless
 * it lives in the entry's own block. */
void DictionaryDropText(DictionaryEntry *entry, char *text);

/*
 * Line records.  A new record holds its text inline, right behind it, with
 * room for the line feed and the NUL; a later rendering replaces the text
 * with a heap text of its own.  DictionaryFreeLine unlinks (when linked),
 * wipes and frees a record; DictionarySetLineText gives it a new heap text.
 */
DictionaryLine *DictionaryNewLine(const char *text, size_t n);
void DictionaryFreeLine(DictionaryLine *line);
void DictionarySetLineText(DictionaryLine *line, char *text);


/* The bulk form of the line classification: a line of length bytes
 * (NUL-terminated) and its split; what is kept is copied. */
int DictionaryParseLineText(Dictionary *dict, const char *text, size_t length,
                            const DictLLSplit *split, MsgList **messages);
/* DictLLUnmarshalLine into a scratch buffer: the line, NUL-terminated, is
 * scratch->data, its length *lineLength. */
const char *DictLLUnmarshalLineInto(const char *buffer, size_t length, DynBuf *scratch,
                                    size_t *lineLength, DictLLSplit *split);

/*
 * Reads a stream's lines in bulk (the line ends of a stream: LF, CR LF, a
 * lone CR), as DictionaryParseLineText takes them.  The stream is read in
 * large blocks into a buffer of the reader's own; the lines are split there,
 * a few ahead of the one handed out, and with an index given the name of
 * each line ahead is hashed and its slot fetched, so that indexing a line
 * finds its slot in the cache.  Looking ahead changes nothing but the
 * reader: lines, errors and the end come out in file order.
 */
#define DICTLL_AHEAD 8

typedef struct DictLLAhead {
   DictLLReadResult result;   /* a line, or where the lines end */
   int error;                 /* errno of a read error */
   char *text;                /* NUL-terminated, in the buffer */
   size_t length;
   DictLLSplit split;
} DictLLAhead;

typedef struct DictLLStreamReader {
   FILE *stream;
   const DictIndex *index;    /* hashes names ahead when not NULL */
   /* When not NULL, only lines holding this text (in any case) are split;
    * the others are handed out as lines without a name. */
   const char *wanted;
   size_t wantedLength;
   size_t wantedAnchor;       /* the byte of wanted looked for first */
   const char *nextAnchor;    /* its next one in the bytes read, if known */
   char *buffer;
   size_t capacity;
   bool pooled;               /* buffer is a block of the shared pool */
   size_t filled;             /* bytes read into the buffer */
   size_t wiped;              /* high-water mark of filled, for the wipe */
   size_t scan;               /* start of the next line to look at */
   bool inChunk;              /* scan lies in a chunk already checked */
   size_t chunkEnd;           /* end of that chunk's text (its line end) */
   size_t nextChunk;          /* where the chunk after it begins */
   bool done;                 /* the end or an error is in the ring */
   DictLLAhead ahead[DICTLL_AHEAD];
   unsigned head;
   unsigned count;
} DictLLStreamReader;

void DictLLStreamReaderInit(DictLLStreamReader *reader, FILE *stream, const DictIndex *index);
/* Makes the reader split only lines holding name (see wanted). */
void DictLLStreamReaderWant(DictLLStreamReader *reader, const char *name);
/* Whether name occurs in the length bytes at text, ASCII case aside. */
bool DictLLContainsName(const char *text, size_t length, const char *name);
/* The line (NUL-terminated, in the reader's buffer) stays valid until the
 * next call. */
DictLLReadResult DictLLStreamReaderNext(DictLLStreamReader *reader, const char **text,
                                        size_t *lineLength, DictLLSplit *split);
void DictLLStreamReaderDestroy(DictLLStreamReader *reader);
/* TRUE when messages and logs must not show the value of this entry. */
bool DictionaryIsSecret(const Dictionary *dict, const char *name, bool encrypted);
/* The text quoted for a value in a message: the value, or a stand-in for a
 * secret (a new text either way, escaped for display). */
char *DictionaryQuoteValue(const Dictionary *dict, const char *name, bool encrypted,
                           const char *value);
/* Printable form of bytes for a message or a log line (a new text). */
char *DictionaryEscapeForDisplay(const char *text);
/* The text form written to a file (numbers in buffer, 32 bytes). */
const char *DictionaryEntryToFileText(const DictionaryEntry *entry, char *buffer,
                                      size_t size);
/* Whether the entry line of this name and value (the written text) reads
 * back into the dictionary as it is, and if not, which half is at fault
 * (Dictionary_IsLoadableEntry tells the rules). */
typedef enum DictLoadable {
   DICT_LOADABLE_OK,
   DICT_LOADABLE_BAD_NAME,    /* also an encoding name with another encoding */
   DICT_LOADABLE_BAD_VALUE,   /* not UTF-8 */
   DICT_LOADABLE_TOO_LONG,    /* a line longer than a load reads */
} DictLoadable;
DictLoadable DictionaryCheckLoadable(const Dictionary *dict, const char *name,
                                     const char *value);
/* The conversion with the secrecy of the entry known. */
void DictionaryConvertValueEx(const Dictionary *dict, const char *name, bool encrypted,
                              const char *text, DictValueType type,
                              const void *defaultValue, void *output, MsgList **messages);

#ifdef __cplusplus
}
#endif

#endif
