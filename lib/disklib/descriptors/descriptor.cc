/*
 * Reading and composing disk descriptor texts (the grammar and both layouts
 * are written down in descriptor.h).
 *
 * The parser stops at the first bad line and leaves the partly filled
 * record to its caller.  A reader error fails the parse: taking the lines
 * read so far as the whole descriptor would let the next write-back store a
 * truncated one.  Pass data that the key ring holds for a third-party extent
 * is kept beside the extent text, never in it, so it is never logged or
 * composed back.
 */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <stdarg.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "disklib/descriptors/descriptor.h"
#include "disklib/diskLibInt.h"
#include "disklib/nas/diskLibPluginInt.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "string/str.h"
#include "unicode/unicodeBase.h"

namespace {

/* Keywords the parser takes; the written form of a few kinds is not read. */
const struct {
   const char *keyword;
   uint32_t kind;
} kReadKinds[] = {
   {"SPARSE", DESC_EXTENT_SPARSE},
   {"FLAT", DESC_EXTENT_FLAT},
   {"ZERO", DESC_EXTENT_ZERO},
   {"DUNFS", DESC_EXTENT_DUNFS},
   {"VPCSPARSE", DESC_EXTENT_VPCSPARSE},
   {"VHDX", DESC_EXTENT_VHDX},
   {"VPCFLAT", DESC_EXTENT_VPCFLAT},
   {"LEGACYDUNFS", DESC_EXTENT_LEGACYDUNFS},
   {"DUNFSSPARSE", DESC_EXTENT_DUNFSSPARSE},
   {"DUNFSRDM", DESC_EXTENT_DUNFSRDM},
   {"DUNFSRAW", DESC_EXTENT_DUNFSRAW},
   {"LEGACYDUNFSSPARSE", DESC_EXTENT_LEGACYDUNFSSPARSE},
   {"LEGACYDUNFSRDM", DESC_EXTENT_LEGACYDUNFSRDM},
   {"PARALLELSSPARSE", DESC_EXTENT_PARALLELSSPARSE},
   {"V2I", DESC_EXTENT_THIRDPARTY},
   {"TIB", DESC_EXTENT_THIRDPARTY},
   {"SPF", DESC_EXTENT_THIRDPARTY},
   /* What the composer writes for these must read back. */
   {"THIRDPARTY", DESC_EXTENT_THIRDPARTY},
   {"SESPARSE", DESC_EXTENT_SESPARSE},
   {"KOVASSPARSE", DESC_EXTENT_KOVASSPARSE},
};

const char kDdbHeader[] = "\n# The Disk Data Base \n#DDB\n\n";
const char kCtkHeader[] = "\n# Change Tracking File\nchangeTrackPath=\"%s\"\n";

inline bool IsBlank(char c)
{
   return c == ' ' || c == '\t';
}

/* Whether the n bytes at s are name in any case: most lines of a large
 * database fail on the length alone. */
template <size_t N>
inline bool IsWord(const char *s, size_t n, const char (&name)[N])
{
   /* The names are ASCII: their first letter in either case is the only
    * byte that can begin a match, so most lines go without a call. */
   static_assert(N > 1, "a name");
   return n == N - 1 && (s[0] | 0x20) == (name[0] | 0x20) && strncasecmp(s, name, N - 1) == 0;
}

/* Room for n more bytes (an enlarge always grows, so only when short). */
void Room(DynBuf *buf, size_t n)
{
   if (DynBuf_GetAllocatedSize(buf) - DynBuf_GetSize(buf) < n) {
      DynBuf_SafeEnlarge(buf, DynBuf_GetSize(buf) + n);
   }
}

void Append(DynBuf *buf, const std::string &s)
{
   DynBuf_SafeAppend(buf, s.data(), s.size());
}

std::string Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   char *s = nullptr;
   int n = vasprintf(&s, fmt, ap);
   va_end(ap);
   VERIFY_MEM_ALLOC(n >= 0);
   std::string out(s, (size_t)n);
   free(s);
   return out;
}

/* Splits "line" text off a source that hands out bytes; shared by the
 * readers.  next(): the next byte, or -1 at the end. */
template <typename Next, typename Peek, typename Skip>
size_t TakeLineInto(char *line /* DESC_MAX_LINE + 1 bytes */, Next next, Peek peek, Skip skip,
                    bool *any)
{
   size_t n = 0;
   *any = false;
   while (n < DESC_MAX_LINE) {
      int c = next();
      if (c < 0) {
         break;
      }
      *any = true;
      if (c == '\n') {
         break;
      }
      if (c == '\r') {
         if (peek() == '\n') {
            skip();
         }
         break;
      }
      line[n++] = (char)c;
   }
   line[n] = '\0';
   return n;
}

template <typename Next, typename Peek, typename Skip>
char *TakeLine(Next next, Peek peek, Skip skip, bool *any)
{
   /* Lines are short: gather on the stack, hand out an exact copy. */
   char line[DESC_MAX_LINE + 1];
   size_t n = TakeLineInto(line, next, peek, skip, any);
   return Util_SafeStrndup(line, n);
}

}  // namespace

/* ---- the readers ---- */

/* Each read takes up to this much of the text: a large database arrives
 * in a few reads rather than one per DESC_READ_BUFFER. */
constexpr uint32_t kReadChunk = 4 * DESC_READ_BUFFER;

/* The first read of a peek: the first lines of a text, or the few bytes
 * before a binary header's first zero, are all a peek looks at. */
constexpr uint32_t kPeekChunk = 4096;

struct DescriptorLineReader {
   Descriptor *desc;
   uint64_t offset;
   uint64_t allowed;          /* UINT64_MAX: unlimited */
   int state;
   char *buffer;
   uint32_t chunk;            /* the next read's most */
   uint32_t cursor;
   uint32_t fill;
   /* The fill holds no "\r" and no padding zero, so a line there ends at
    * its "\n": one scan a line instead of three. */
   bool plain;
};

namespace {

void Refill(DescriptorLineReader *r)
{
   if (r->state != DESC_LINE_MORE) {
      return;
   }
   uint64_t size = 0;
   if (OBJLIB_ERROR_CLASS(ObjLib_GetSize(r->desc->objHandle, &size)) != OBJLIB_SUCCESS) {
      r->state = DESC_LINE_ERROR;
      return;
   }
   uint64_t want = r->allowed < r->chunk ? r->allowed : r->chunk;
   r->chunk = kReadChunk;
   uint64_t left = size > r->offset ? size - r->offset : 0;
   if (want > left) {
      want = left;
   }
   if (want == 0) {
      r->state = DESC_LINE_END;
      return;
   }
   ObjLibError err = ObjLib_ReadSync(r->desc->objHandle, r->buffer, want, r->offset);
   if (OBJLIB_ERROR_CLASS(err) == OBJLIB_CLASS_READ_EOF) {
      r->state = DESC_LINE_END;
      return;
   }
   if (err != OBJLIB_SUCCESS) {
      r->state = DESC_LINE_ERROR;
      return;
   }
   r->offset += want;
   if (r->allowed != UINT64_MAX) {
      r->allowed -= want;
   }
   r->cursor = 0;
   r->fill = (uint32_t)want;
   r->plain = memchr(r->buffer, '\r', r->fill) == nullptr &&
              memchr(r->buffer, '\0', r->fill) == nullptr;
}

/* Where the line at the cursor ends, if it ends by "\n" within the fill and
 * DESC_MAX_LINE bytes with no "\r" or zero before it; else NULL. */
char *PlainLineEnd(DescriptorLineReader *r)
{
   if (r->cursor >= r->fill) {
      return nullptr;
   }
   char *from = r->buffer + r->cursor;
   size_t span = std::min<size_t>(r->fill - r->cursor, DESC_MAX_LINE);
   char *nl = static_cast<char *>(memchr(from, '\n', span));
   if (nl == nullptr || r->plain) {
      return nl;
   }
   size_t n = (size_t)(nl - from);
   if (memchr(from, '\r', n) != nullptr || memchr(from, '\0', n) != nullptr) {
      return nullptr;
   }
   return nl;
}

int ReaderNext(DescriptorLineReader *r)
{
   if (r->cursor == r->fill) {
      Refill(r);
      if (r->cursor == r->fill) {
         return -1;
      }
   }
   char c = r->buffer[r->cursor];
   if (c == '\0') {
      /* An embedded area is padded with zeros. */
      r->state = DESC_LINE_END;
      r->cursor = r->fill = 0;
      return -1;
   }
   r->cursor++;
   return (unsigned char)c;
}

int ReaderPeek(DescriptorLineReader *r)
{
   if (r->cursor == r->fill) {
      Refill(r);
      if (r->cursor == r->fill) {
         return -1;
      }
   }
   return (unsigned char)r->buffer[r->cursor];
}

}  // namespace

extern "C" {

DescriptorLineReader *DescriptorAllocGetLine(Descriptor *desc, uint64_t offset, uint64_t size)
{
   DescriptorLineReader *r = (DescriptorLineReader *)Util_SafeCalloc(1, sizeof *r);
   r->desc = desc;
   r->offset = offset;
   r->allowed = offset != 0 ? size : UINT64_MAX;
   r->state = DESC_LINE_MORE;
   r->buffer = (char *)Util_SafeMalloc(kReadChunk);
   r->chunk = kReadChunk;
   return r;
}

DescriptorLineReader *DescriptorAllocPeekLine(Descriptor *desc)
{
   DescriptorLineReader *r = DescriptorAllocGetLine(desc, 0, 0);
   r->chunk = kPeekChunk;
   return r;
}

void DescriptorFreeGetLine(DescriptorLineReader *reader)
{
   if (reader != nullptr) {
      free(reader->buffer);
      free(reader);
   }
}

int DescriptorGetLine(void *reader, char **line)
{
   DescriptorLineReader *r = (DescriptorLineReader *)reader;
   *line = nullptr;
   /* A whole line ended by "\n" in the buffer, short enough, with no "\r"
    * or padding zero before it: one copy, as the byte loop would give. */
   if (const char *nl = PlainLineEnd(r)) {
      const char *from = r->buffer + r->cursor;
      size_t n = (size_t)(nl - from);
      *line = Util_SafeStrndup(from, n);
      r->cursor += (uint32_t)n + 1;
      return DESC_LINE_MORE;
   }
   bool any = false;
   char *l = TakeLine([r] { return ReaderNext(r); }, [r] { return ReaderPeek(r); },
                      [r] { r->cursor++; }, &any);
   if (!any) {
      free(l);
      return r->state == DESC_LINE_MORE ? DESC_LINE_END : r->state;
   }
   *line = l;
   return DESC_LINE_MORE;
}

}  // extern "C"

namespace {

/*
 * DescriptorGetLine without a copy of its own: a line that lies whole in the
 * read buffer is handed out in place (its "\n" becomes its NUL), any other
 * is gathered into scratch.  Valid until the next call.
 */
int BorrowLine(DescriptorLineReader *r, char *scratch, const char **line, size_t *length)
{
   *line = nullptr;
   if (char *nl = PlainLineEnd(r)) {
      char *from = r->buffer + r->cursor;
      size_t n = (size_t)(nl - from);
      *nl = '\0';
      r->cursor += (uint32_t)n + 1;
      *line = from;
      *length = n;
      return DESC_LINE_MORE;
   }
   bool any = false;
   size_t n = TakeLineInto(scratch,
                           [r] { return ReaderNext(r); }, [r] { return ReaderPeek(r); },
                           [r] { r->cursor++; }, &any);
   if (!any) {
      return r->state == DESC_LINE_MORE ? DESC_LINE_END : r->state;
   }
   *line = scratch;
   *length = n;
   return DESC_LINE_MORE;
}

}  // namespace

extern "C" {

int DescriptorBufferGetLine(const char **cursor, char **line)
{
   *line = nullptr;
   const char *p = *cursor;
   if (p == nullptr || *p == '\0') {
      return DESC_LINE_END;
   }
   bool any = false;
   char *l = TakeLine([&p] { return *p == '\0' ? -1 : (int)(unsigned char)*p++; },
                      [&p] { return *p == '\0' ? -1 : (int)(unsigned char)*p; },
                      [&p] { p++; }, &any);
   *cursor = p;
   *line = l;
   return DESC_LINE_MORE;
}

int DescriptorBufferGetLineFunc(void *reader, char **line)
{
   return DescriptorBufferGetLine((const char **)reader, line);
}

}  // extern "C"

/* ---- parsing ---- */

namespace {

struct ParseState {
   bool cidSeen = false;
   bool parentCidSeen = false;
   bool keyIdSeen = false;
   /* A check of the text alone keeps of the disk database only what the
    * end of the text reads back ("encoding"). */
   bool keepDdb = true;
   /*
    * Disk-database lines, the last of a key winning.  While the keys come
    * in order (a text this library wrote) and the record's database started
    * empty, each goes straight to the tail of the database.  Otherwise the
    * lines are kept in text order in one arena, each NUL-terminated, and go
    * in at the end of the text (FlushDdb).
    */
   bool started = false;
   bool inOrder = false;
   DDBNode *last = nullptr;
   struct Entry {
      size_t key;
      size_t keyLength;
      size_t value;
      size_t valueLength;
   };
   std::string arena;
   std::vector<Entry> ddb;

   void Collect(const char *k, size_t kn, const char *v, size_t vn)
   {
      size_t at = arena.size();
      arena.append(k, kn).push_back('\0');
      arena.append(v, vn).push_back('\0');
      ddb.push_back({at, kn, at + kn + 1, vn});
   }

   void Keep(Descriptor *d, const char *k, size_t kn, const char *v, size_t vn)
   {
      if (!started) {
         started = true;
         inOrder = d->ddb->head == nullptr;
      }
      if (inOrder) {
         DDBNode *node = DDB_Append(d->ddb, last, k, kn, v, vn);
         if (node != nullptr) {
            last = node;
            return;
         }
         /* Out of order: what went in so far is collected too, in order. */
         DDB *built = d->ddb;
         d->ddb = DDB_Create();
         for (const DDBNode *n = built->head; n != nullptr; n = n->next) {
            Collect(n->key, n->keyLength, n->value, n->valueLength);
         }
         DDB_Destroy(built);
         inOrder = false;
         last = nullptr;
      }
      Collect(k, kn, v, vn);
   }
};

/*
 * The collected lines into the database.  An empty database gets its
 * sorted list in one pass: the lines sorted by key, the last line of a key
 * kept, each node appended at the tail.  A database that held entries
 * before the text takes them one by one, so its own values are replaced as
 * a set would replace them.
 */
void FlushDdb(Descriptor *d, ParseState *st)
{
   const std::string &arena = st->arena;
   std::vector<ParseState::Entry> &entries = st->ddb;
   auto keyOf = [&arena](const ParseState::Entry &e) { return arena.c_str() + e.key; };
   if (d->ddb->head != nullptr) {
      for (const ParseState::Entry &e : entries) {
         DDB_Set(d->ddb, keyOf(e), "%s", arena.c_str() + e.value);
      }
   } else if (!entries.empty()) {
      /* One comparison of each neighbour: in order, and which key a later
       * line repeats (that line wins). */
      std::vector<bool> repeated(entries.size(), false);
      auto mark = [&] {
         for (size_t i = 0; i + 1 < entries.size(); i++) {
            int c = strcmp(keyOf(entries[i]), keyOf(entries[i + 1]));
            if (c > 0) {
               return false;
            }
            repeated[i] = c == 0;
         }
         return true;
      };
      if (!mark()) {
         std::stable_sort(entries.begin(), entries.end(),
                          [&](const ParseState::Entry &a, const ParseState::Entry &b) {
                             return strcmp(keyOf(a), keyOf(b)) < 0;
                          });
         mark();
      }
      DDBNode *last = nullptr;
      for (size_t i = 0; i < entries.size(); i++) {
         if (!repeated[i]) {
            const ParseState::Entry &e = entries[i];
            last = DDB_Append(d->ddb, last, arena.data() + e.key, e.keyLength,
                              arena.data() + e.value, e.valueLength);
            VERIFY(last != nullptr);  /* sorted, each key once */
         }
      }
   }
   entries.clear();
   st->arena.clear();
}

struct LineFailure {
   DiskLibError err;
   const char *text;
};

const char *Name(const Descriptor *d)
{
   if (d->printableName != nullptr) {
      return d->printableName;
   }
   return d->fileName != nullptr ? d->fileName : "";
}

/* Decimal digits only, into a u64; false when there are none or too many. */
bool ParseSize(const char **pp, uint64_t *out)
{
   const char *p = *pp;
   uint64_t v = 0;
   if (!isdigit((unsigned char)*p)) {
      return false;
   }
   for (; isdigit((unsigned char)*p); p++) {
      uint64_t d = (uint64_t)(*p - '0');
      if (v > (UINT64_MAX - d) / 10) {
         return false;
      }
      v = v * 10 + d;
   }
   *pp = p;
   *out = v;
   return true;
}

bool ParseVersion(const char *s, int32_t *out)
{
   const char *p = s;
   uint64_t v = 0;
   if (!ParseSize(&p, &v) || *p != '\0' || v > INT32_MAX) {
      return false;
   }
   *out = (int32_t)v;
   return true;
}

bool ParseHex(const char *s, uint32_t *out)
{
   unsigned int v = 0;
   if (sscanf(s, "%8x", &v) != 1) {
      return false;
   }
   *out = v;
   return true;
}

/*
 * Bounds on outside texts: no descriptor is longer than the largest
 * encrypted package, and none lists more or larger extents than the
 * largest disk a create can make (62 TiB, split in 2 GiB extents at most).
 */
const uint64_t kMaxTextBytes = 16777216u;
const uint64_t kMaxDiskSectors = 0x3e0000000000ull / 512u;
const int32_t kMaxExtents = (int32_t)(kMaxDiskSectors / (2097152u * 2u));

void AppendExtent(Descriptor *d, const DescriptorExtent &e)
{
   /* Room doubles at each power of two, so n appends copy O(n). */
   int32_t n = d->numExtents;
   if (n == 0 || (n >= 4 && (n & (n - 1)) == 0)) {
      size_t room = n == 0 ? 4 : (size_t)n * 2;
      d->extents = (DescriptorExtent *)Util_SafeRealloc(d->extents,
                                                         sizeof(DescriptorExtent) * room);
   }
   d->extents[d->numExtents++] = e;
}

enum class ExtentLine { NotOne, Taken, Refused };

/* An extent line, NotOne to have it read as a key line, or Refused with
 * the reason in f. */
ExtentLine TryExtentLine(const char *line, Descriptor *d, KeySafeUserRing *ring,
                         LineFailure *f)
{
   /* An access word starts each extent line (RDONLY, RW, NOACCESS): any
    * other first byte, as on every disk-database line, settles it. */
   char first = (char)(line[0] | 0x20);
   if (first != 'r' && first != 'n') {
      return ExtentLine::NotOne;
   }
   const char *p = line;
   while (*p != '\0' && !IsBlank(*p)) {
      p++;
   }
   if (*p == '\0') {
      return ExtentLine::NotOne;
   }
   size_t wordLength = (size_t)(p - line);
   uint32_t access;
   if (IsWord(line, wordLength, "RDONLY")) {
      access = DESC_ACCESS_RDONLY;
   } else if (IsWord(line, wordLength, "RW")) {
      access = DESC_ACCESS_RW;
   } else if (IsWord(line, wordLength, "NOACCESS")) {
      access = DESC_ACCESS_NOACCESS;
   } else {
      return ExtentLine::NotOne;
   }
   while (IsBlank(*p)) {
      p++;
   }
   uint64_t size;
   if (!ParseSize(&p, &size)) {
      return ExtentLine::NotOne;
   }
   while (IsBlank(*p)) {
      p++;
   }
   const char *k = p;
   while (*p != '\0' && !IsBlank(*p)) {
      p++;
   }
   std::string keyword(k, (size_t)(p - k));
   uint32_t kind = DESC_EXTENT_KIND_COUNT;
   for (const auto &row : kReadKinds) {
      if (strcasecmp(row.keyword, keyword.c_str()) == 0) {
         kind = row.kind;
         break;
      }
   }
   if (kind == DESC_EXTENT_KIND_COUNT) {
      return ExtentLine::NotOne;
   }
   while (IsBlank(*p)) {
      p++;
   }
   if (size > kMaxDiskSectors) {
      *f = {DISKLIBERR_INVALIDDISK, "Invalid extent size."};
      return ExtentLine::Refused;
   }
   if (d->numExtents >= kMaxExtents) {
      *f = {DISKLIBERR_INVALIDDISK, "Too many extents."};
      return ExtentLine::Refused;
   }
   DescriptorExtent e = {};
   e.kind = kind;
   e.access = access;
   e.size = size;
   e.text = *p != '\0' ? Util_SafeStrdup(p) : nullptr;
   if (kind == DESC_EXTENT_THIRDPARTY && ring != nullptr) {
      char *pass = nullptr;
      if (KeySafeUserRing_GetPassData(ring, &pass) == 0 && pass != nullptr && *pass != '\0') {
         e.passData = pass;
      } else if (pass != nullptr) {
         Crypto_FreeSecretString(pass);
      }
   }
   AppendExtent(d, e);
   return ExtentLine::Taken;
}

bool IsDuplicateHint(const Descriptor *d, LineFailure *f)
{
   if (d->parentHint != nullptr) {
      *f = {DISKLIBERR_INVALIDDISK, "Multiple parents specified."};
      return true;
   }
   return false;
}

bool SetCreateType(Descriptor *d, const char *value, LineFailure *f)
{
   if (d->createType != DISKLIB_CREATETYPE_NONE) {
      *f = {DISKLIBERR_INVALIDDISK, "Multiple create types specified."};
      return false;
   }
   d->createType = DiskLibStr2CreateType(value);
   if (d->createType == DISKLIB_CREATETYPE_UNKNOWN) {
      *f = {DISKLIBERR_INVALIDDISK, "Invalid create type."};
      return false;
   }
   return true;
}

/* A header key's value, as read from its line (quotes removed). */
struct KeyValue {
   const char *text;
   size_t length;
};

bool TakeVersion(KeyValue v, Descriptor *d, ParseState *, LineFailure *f)
{
   if (d->version != 0) {
      *f = {DISKLIBERR_INVALIDDISK, "Multiple descriptor versions specified."};
      return false;
   }
   int32_t ver = 0;
   if (!ParseVersion(v.text, &ver) || ver <= 0) {
      *f = {DISKLIBERR_INVALIDDISK, "Invalid version string."};
      return false;
   }
   d->version = ver;
   if (ver >= 8) {
      *f = {DISKLIBERR_UNSUPPORTEDDISKVERSION, "Descriptor version too new."};
      return false;
   }
   return true;
}

bool TakeCid(KeyValue v, Descriptor *d, ParseState *st, LineFailure *f)
{
   if (st->cidSeen) {
      *f = {DISKLIBERR_INVALIDDISK, "Multiple CIDs specified."};
      return false;
   }
   if (!ParseHex(v.text, &d->cid)) {
      *f = {DISKLIBERR_INVALIDDISK, "CID invalid"};
      return false;
   }
   st->cidSeen = true;
   return true;
}

bool TakeParentCid(KeyValue v, Descriptor *d, ParseState *st, LineFailure *f)
{
   if (st->parentCidSeen) {
      *f = {DISKLIBERR_INVALIDDISK, "Multiple parentCIDs specified."};
      return false;
   }
   if (!ParseHex(v.text, &d->parentCid)) {
      *f = {DISKLIBERR_INVALIDDISK, "parent CID invalid"};
      return false;
   }
   st->parentCidSeen = true;
   return true;
}

bool TakeCreateType(KeyValue v, Descriptor *d, ParseState *, LineFailure *f)
{
   return SetCreateType(d, v.text, f);
}

bool TakeParentHint(KeyValue v, Descriptor *d, ParseState *, LineFailure *f)
{
   if (IsDuplicateHint(d, f)) {
      return false;
   }
   d->parentHint = Util_SafeStrdup(v.text);
   return true;
}

bool TakeKeyId(KeyValue v, Descriptor *d, ParseState *st, LineFailure *f)
{
   if (st->keyIdSeen) {
      *f = {DISKLIBERR_INVALIDDISK, "Multiple key IDs specified."};
      return false;
   }
   st->keyIdSeen = true;
   ParseHex(v.text, &d->keyId);
   return true;
}

bool TakeEncryptionKeys(KeyValue v, Descriptor *d, ParseState *, LineFailure *f)
{
   if (d->dataKeySafe != nullptr) {
      *f = {DISKLIBERR_INVALIDDISK, "Multiple encryption keys specified."};
      return false;
   }
   KeySafeError kerr = KeySafe_Import(v.text, v.length, &d->dataKeySafe);
   if (kerr != 0) {
      d->dataKeySafe = nullptr;
      *f = {DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint64_t)kerr),
            "Error parsing encryption keys."};
      return false;
   }
   return true;
}

bool TakeChangeTrackPath(KeyValue v, Descriptor *d, ParseState *, LineFailure *)
{
   free(d->changeTrackPath);
   d->changeTrackPath = Util_SafeStrdup(v.text);
   return true;
}

/*
 * The descriptor is lines of 8-bit text whose strings end in one NUL byte: an
 * encoding whose code unit is wider than a byte (UTF-16, UTF-32) cannot hold
 * it, and reading a string in one would run past its terminator.
 */
bool IsTextEncoding(StringEncoding enc)
{
   if (enc == STRING_ENCODING_UNKNOWN || !Unicode_IsEncodingValid(enc)) {
      return false;
   }
   switch (Unicode_ResolveEncoding(enc)) {
   case STRING_ENCODING_UTF16_LE:
   case STRING_ENCODING_UTF16_BE:
   case STRING_ENCODING_UTF16:
   case STRING_ENCODING_UTF32_LE:
   case STRING_ENCODING_UTF32_BE:
   case STRING_ENCODING_UTF32:
      return false;
   default:
      return true;
   }
}

bool TakeEncoding(KeyValue v, Descriptor *d, ParseState *, LineFailure *f)
{
   StringEncoding enc = Unicode_EncodingNameToEnum(v.text);
   if (!IsTextEncoding(enc)) {
      *f = {DISKLIBERR_ENCODING, "Invalid encoding tag value in descriptor file."};
      return false;
   }
   d->encoding = enc;
   d->encodingInHeader = true;
   return true;
}

/* The header keys (any case); every other key is a disk-database entry or
 * ignored. */
struct KeyRow {
   const char *key;
   bool (*take)(KeyValue value, Descriptor *d, ParseState *st, LineFailure *f);
};

const KeyRow kHeaderKeys[] = {
   {"version", TakeVersion},
   {"CID", TakeCid},
   {"parentCID", TakeParentCid},
   {"createType", TakeCreateType},
   {"parentFileNameHint", TakeParentHint},
   {"keyID", TakeKeyId},
   {"encryptionKeys", TakeEncryptionKeys},
   {"changeTrackPath", TakeChangeTrackPath},
   {"encoding", TakeEncoding},
};

/* "ddb." lines: two old header keys still arrive this way, a few entries
 * this product cannot honour are refused, the rest are kept. */
/* The "ddb." names DdbKey acts on itself rather than keeping. */
bool IsOwnDdbName(const char *name, size_t n)
{
   return IsWord(name, n, "createType") || IsWord(name, n, "parentFileName") ||
          IsWord(name, n, "iofilters") || IsWord(name, n, "iofilters.copy") ||
          IsWord(name, n, "sidecars");
}

/* A "ddb." line: k (keyLength bytes, "ddb." and the name) and its value,
 * neither NUL-terminated. */
bool DdbKey(const char *k, size_t keyLength, KeyValue v, Descriptor *d, ParseState *st,
            LineFailure *f)
{
   const char *name = k + 4;
   size_t n = keyLength - 4;
   if (IsOwnDdbName(name, n)) {
      std::string value(v.text, v.length);
      if (IsWord(name, n, "createType")) {
         d->changed = true;
         return SetCreateType(d, value.c_str(), f);
      }
      if (IsWord(name, n, "parentFileName")) {
         if (IsDuplicateHint(d, f)) {
            return false;
         }
         d->parentHint = Util_SafeStrdup(value.c_str());
         d->changed = true;
         return true;
      }
      std::string key(k, keyLength);
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Unsupported ddb entry. ID='%s' Val='%s'\n",
                        "DescriptorOpenGetLine", key.c_str(), value.c_str());
      *f = {DISKLIBERR_INVALIDDISK, "Unsupported ddb entry."};
      return false;
   }
   if (st->keepDdb || (n == 8 && memcmp(name, "encoding", 8) == 0)) {
      st->Keep(d, name, n, v.text, v.length);
   }
   return true;
}

bool KeyLine(const char *line, size_t length, Descriptor *d, ParseState *st, LineFailure *f)
{
   /* Within the length is where a line's first "=" nearly always is; a
    * caller's line longer than it says is searched whole. */
   const char *eq = static_cast<const char *>(memchr(line, '=', length));
   if (eq == nullptr) {
      eq = strchr(line, '=');
   }
   if (eq == nullptr) {
      *f = {DISKLIBERR_INVALIDDISK, "Wrong line format."};
      return false;
   }
   const char *ks = line;
   const char *ke = eq;
   while (ks < ke && IsBlank(*ks)) {
      ks++;
   }
   while (ke > ks && IsBlank(ke[-1])) {
      ke--;
   }
   const char *vs = eq + 1;
   while (IsBlank(*vs)) {
      vs++;
   }
   const char *ve = line + length;
   if (*vs == '"' || *vs == '\'') {
      /* The last such quote of the line, most often its last byte. */
      const char *last = ve - 1;
      while (last > vs && *last != *vs) {
         last--;
      }
      if (last == vs) {
         *f = {DISKLIBERR_INVALIDDISK, "Wrong line format."};
         return false;
      }
      vs++;
      ve = last;
   }
   while (ve > vs && IsBlank(ve[-1])) {
      ve--;
   }
   size_t keyLength = (size_t)(ke - ks);
   /* No header key starts so: most lines are settled here, read in place. */
   if (keyLength >= 4 && (ks[0] | 0x20) == 'd' && (ks[1] | 0x20) == 'd' &&
       (ks[2] | 0x20) == 'b' && ks[3] == '.') {
      return DdbKey(ks, keyLength, {vs, (size_t)(ve - vs)}, d, st, f);
   }
   std::string key(ks, keyLength);
   std::string value(vs, (size_t)(ve - vs));
   const char *k = key.c_str();
   const char *v = value.c_str();
   for (const KeyRow &row : kHeaderKeys) {
      if (strcasecmp(k, row.key) == 0) {
         return row.take({v, value.size()}, d, st, f);
      }
   }
   DISKLIB_DSCPTRLOG(DISKLIB_LOG_INFO, "%s: Unrecognized ddb entry. ID='%s' Val='%s'\n",
                     "DescriptorOpenGetLine", k, v);
   return true;
}

/* line: length bytes before its NUL. */
bool ParseLine(const char *line, size_t length, Descriptor *d, ParseState *st,
               KeySafeUserRing *ring, LineFailure *f)
{
   if (line[0] == '#') {
      return true;
   }
   const char *p = line;
   while (IsBlank(*p)) {
      p++;
   }
   if (*p == '\0') {
      return true;
   }
   switch (TryExtentLine(line, d, ring, f)) {
   case ExtentLine::Taken:
      return true;
   case ExtentLine::Refused:
      return false;
   case ExtentLine::NotOne:
      break;
   }
   return KeyLine(line, length, d, st, f);
}

/* A UTF-8 copy of s read in enc, or NULL when s is not valid in enc. */
char *ToUtf8(const char *s, StringEncoding enc)
{
   if (!Unicode_IsBufferValid(s, -1, enc)) {
      return nullptr;
   }
   if (enc == STRING_ENCODING_UTF8) {
      return Util_SafeStrdup(s);
   }
   return Unicode_AllocWithLength(s, -1, enc);
}

bool ConvertIn(char **s, StringEncoding enc)
{
   if (*s == nullptr) {
      return true;
   }
   char *u = ToUtf8(*s, enc);
   if (u == nullptr) {
      return false;
   }
   free(*s);
   *s = u;
   return true;
}

DiskLibError EndOfText(Descriptor *d, uint32_t openFlags, KeySafeUserRing *userRing,
                       DiskLibKeyRing *dataKeys)
{
   static const char fn[] = "DescriptorOpenGetLine";
   StringEncoding enc;
   if (d->encodingInHeader) {
      enc = d->encoding;
   } else {
      char *named = DDB_Get(d->ddb, "encoding");
      if (named != nullptr) {
         enc = Unicode_EncodingNameToEnum(named);
         free(named);
         if (!IsTextEncoding(enc)) {
            DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Invalid encoding tag in DDB.\n", fn);
            return DISKLIBERR_ENCODING;
         }
      } else {
         enc = Unicode_GetCurrentEncoding();
         if (!Unicode_IsEncodingValid(enc)) {
            DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR,
                              "%s: Current system encoding is not supported.\n", fn);
            return DISKLIBERR_ENCODING;
         }
      }
   }
   d->encoding = enc;
   const char *encName = Unicode_EncodingEnumToName(enc);
   if (!ConvertIn(&d->parentHint, enc)) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR,
                        "%s: Invalid parentFileNameHint '%s' for encoding '%s': %s\n", fn,
                        d->parentHint, encName, DiskLib_Err2String(DISKLIBERR_ENCODING));
      return DISKLIBERR_ENCODING;
   }
   if (!ConvertIn(&d->changeTrackPath, enc)) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR,
                        "%s: Invalid change track path '%s' for encoding '%s': %s\n", fn,
                        d->changeTrackPath, encName, DiskLib_Err2String(DISKLIBERR_ENCODING));
      return DISKLIBERR_ENCODING;
   }
   for (int32_t i = 0; i < d->numExtents; i++) {
      if (!ConvertIn(&d->extents[i].text, enc)) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR,
                           "%s: Invalid extentLine '%s' for encoding '%s': %s\n", fn,
                           d->extents[i].text, encName,
                           DiskLib_Err2String(DISKLIBERR_ENCODING));
         return DISKLIBERR_ENCODING;
      }
   }
   if (!d->encodingInHeader) {
      DDB_Set(d->ddb, "encoding", "%s", encName);
   }
   if (d->numExtents == 0) {
      DISKLIB_DSCPTRLOG_TIGHT(DISKLIB_LOG_ERROR,
                              "%s: Failed to parse %sdescriptor file in normal mode: %s\n", fn,
                              d->embeddedSize != 0 ? "embedded " : "",
                              "Descriptor file contains no extents.");
      return DISKLIBERR_INVALIDDISK;
   }
   uint64_t total = 0;
   for (int32_t i = 0; i < d->numExtents; i++) {
      total += d->extents[i].size;  /* each and their count are bounded */
      if (total > kMaxDiskSectors) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR,
                           "%s: The extent sizes exceed the largest disk.\n", fn);
         return DISKLIBERR_INVALIDDISK;
      }
   }
   if ((d->createType == DISKLIB_CREATETYPE_MONOLITHIC_SPARSE ||
        d->createType == DISKLIB_CREATETYPE_STREAM_OPTIMIZED) &&
       d->fileName != nullptr) {
      const char *slash = strrchr(d->fileName, '/');
      const char *base = slash != nullptr ? slash + 1 : d->fileName;
      free(d->extents[0].text);
      d->extents[0].text = Str_SafeAsprintf(nullptr, "\"%s\"", base);
   }
   if (d->dataKeySafe == nullptr) {
      return DISKLIBERR_SUCCESS;
   }
   /* The link's data key: from the chain's list when a link before this one
    * unlocked it, else from this key safe with the user's ring. */
   DiskLibDataKeyList *own = nullptr;
   DiskLibDataKeyList *list = dataKeys != nullptr ? dataKeys->dataKeys : nullptr;
   if (list == nullptr) {
      list = own = DiskLibDataKeyListNew();
   }
   CryptoSector *key = DiskLibDataKeyListFind(list, d->keyId);
   if (key == nullptr && userRing != nullptr) {
      DiskLibError uerr = DiskLibUnlockKeySafe(d->dataKeySafe, userRing, list);
      if (DISKLIB_FAILED(uerr)) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_INFO, "%s: Failed to unlock the data keys: %s\n", fn,
                           DiskLib_Err2String(uerr));
      }
      key = DiskLibDataKeyListFind(list, d->keyId);
   }
   DiskLibDataKeyListFree(own);
   if (key != nullptr) {
      CryptoSector_Release(static_cast<CryptoSector *>(d->dataKey));
      d->dataKey = key;
      return DISKLIBERR_SUCCESS;
   }
   if (!(openFlags & DISKLIB_OPEN_NOIO)) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: %s\n", fn, " Encryption key not available.");
      return DISKLIBERR_NEEDKEY;
   }
   return DISKLIBERR_SUCCESS;
}

/* Every line that next hands out (valid until its next call) parsed into
 * desc, then the end-of-text steps. */
template <typename NextLine>
DiskLibError ParseLines(NextLine next, Descriptor *desc, ParseState *stp, uint32_t openFlags,
                        KeySafeUserRing *userRing, DiskLibKeyRing *dataKeyList)
{
   static const char fn[] = "DescriptorOpenGetLine";
   if (desc->ddb == nullptr) {
      desc->ddb = DDB_Create();
   }
   if (!desc->encodingInHeader) {
      desc->encoding = STRING_ENCODING_UNKNOWN;
   }
   ParseState &st = *stp;
   uint64_t textBytes = 0;
   for (;;) {
      const char *line = nullptr;
      size_t length = SIZE_MAX;   /* the sources that know it say so */
      int state = next(&line, &length);
      if (state != DESC_LINE_MORE) {
         if (state == DESC_LINE_ERROR) {
            FlushDdb(desc, &st);
            DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to read the descriptor of '%s'.\n",
                              fn, Name(desc));
            return DISKLIBERR_INVALIDDISK;
         }
         break;
      }
      LineFailure f = {DISKLIBERR_SUCCESS, nullptr};
      if (length == SIZE_MAX) {
         length = strnlen(line, DESC_MAX_LINE);
      }
      textBytes += length + 1;
      bool ok = textBytes <= kMaxTextBytes;
      if (!ok) {
         f = {DISKLIBERR_INVALIDDISK, "Descriptor file too large."};
      } else {
         ok = ParseLine(line, length, desc, &st, userRing, &f);
      }
      if (!ok) {
         /* A key safe's text stays out of the log, also when it is bad. */
         const char *k = line + strspn(line, " \t");
         if (strncasecmp(k, "encryptionKeys", 14) != 0) {
            Log_HexDump(DISKLIB_ROUTE(DISKLIB_LOG_ERROR), "Invalid line:", line,
                        strnlen(line, DESC_MAX_LINE));
         }
         DISKLIB_DSCPTRLOG_TIGHT(DISKLIB_LOG_ERROR,
                                 "%s: Failed to parse %sdescriptor file in normal mode: %s\n",
                                 fn, desc->embeddedSize != 0 ? "embedded " : "",
                                 f.text != nullptr ? f.text
                                                   : "Possible invalid line in descriptor");
         FlushDdb(desc, &st);
         return f.err;
      }
   }
   FlushDdb(desc, &st);
   return EndOfText(desc, openFlags, userRing, dataKeyList);
}

}  // namespace

extern "C" {

DiskLibError DescriptorOpenGetLine(DescriptorGetLineFunc getLine, void *reader,
                                   Descriptor *desc, uint32_t openFlags,
                                   KeySafeUserRing *userRing, DiskLibKeyRing *dataKeyList)
{
   ParseState st;
   if (getLine == DescriptorGetLine || getLine == DescriptorBufferGetLineFunc) {
      /* This library's own readers: each line is read where it lies or
       * gathered into one buffer, never copied out on its own. */
      char *line = static_cast<char *>(Util_SafeMalloc(DESC_MAX_LINE + 1));
      DiskLibError err;
      if (getLine == DescriptorGetLine) {
         DescriptorLineReader *r = static_cast<DescriptorLineReader *>(reader);
         err = ParseLines(
            [&](const char **out, size_t *length) { return BorrowLine(r, line, out, length); },
            desc, &st,
                          openFlags, userRing, dataKeyList);
      } else {
         const char **cursor = static_cast<const char **>(reader);
         err = ParseLines(
            [&](const char **out, size_t *length) {
               const char *p = *cursor;
               *out = nullptr;
               if (p == nullptr || *p == '\0') {
                  return DESC_LINE_END;
               }
               bool any = false;
               *length = TakeLineInto(
                  line,
                  [&p] { return *p == '\0' ? -1 : (int)(unsigned char)*p++; },
                  [&p] { return *p == '\0' ? -1 : (int)(unsigned char)*p; }, [&p] { p++; },
                  &any);
               *cursor = p;
               *out = line;
               return DESC_LINE_MORE;
            },
            desc, &st, openFlags, userRing, dataKeyList);
      }
      /* A text may hold a key safe: nothing of it stays behind. */
      explicit_bzero(line, DESC_MAX_LINE + 1);
      free(line);
      return err;
   }
   char *held = nullptr;
   DiskLibError err = ParseLines(
      [&](const char **line, size_t *) {
         free(held);
         held = nullptr;
         int state = getLine(reader, &held);
         *line = held;
         return state;
      },
      desc, &st, openFlags, userRing, dataKeyList);
   free(held);
   return err;
}

bool DescriptorTextParses(const char *text, size_t length)
{
   Descriptor *d = static_cast<Descriptor *>(Util_SafeCalloc(1, sizeof(Descriptor)));
   FileIO_Invalidate(&d->lockFile);
   const char *p = text;
   const char *end = text + strnlen(text, length);
   char line[DESC_MAX_LINE + 1];
   ParseState st;
   st.keepDdb = false;
   /* The lines as the readers split them, into one buffer, not a copy each.
    * With no "\r" in the text, a line that ends by "\n" within
    * DESC_MAX_LINE bytes splits the same by one scan and one copy; any
    * other goes byte by byte. */
   const bool plain = memchr(p, '\r', (size_t)(end - p)) == nullptr;
   DiskLibError err = ParseLines(
      [&](const char **out, size_t *lineLength) {
         size_t span = std::min<size_t>((size_t)(end - p), DESC_MAX_LINE);
         const char *nl = plain ? static_cast<const char *>(memchr(p, '\n', span)) : nullptr;
         if (nl != nullptr) {
            size_t n = (size_t)(nl - p);
            memcpy(line, p, n);
            line[n] = '\0';
            p = nl + 1;
            *out = line;
            *lineLength = n;
            return DESC_LINE_MORE;
         }
         bool any = false;
         *lineLength = TakeLineInto(
            line, [&] { return p == end ? -1 : (int)(unsigned char)*p++; },
            [&] { return p == end ? -1 : (int)(unsigned char)*p; }, [&] { p++; }, &any);
         *out = any ? line : nullptr;
         return any ? DESC_LINE_MORE : DESC_LINE_END;
      },
      d, &st, DISKLIB_OPEN_NOIO, nullptr, nullptr);
   DescriptorFree(d);
   /* A text may hold a key safe: nothing of it stays on the stack. */
   explicit_bzero(line, sizeof line);
   return DISKLIB_SUCCEEDED(err);
}

DiskLibError DescriptorExtractExtentName(const char *text, char **name)
{
   *name = nullptr;
   const char *first = text != nullptr ? strchr(text, '"') : nullptr;
   if (first == nullptr) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to parse first quote in extent line.",
                        "DescriptorExtractExtentName");
      return DISKLIBERR_INVALIDDISK;
   }
   const char *last = strrchr(text, '"');
   if (last == first) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to parse last quote in extent line.",
                        "DescriptorExtractExtentName");
      return DISKLIBERR_INVALIDDISK;
   }
   *name = Util_SafeStrndup(first + 1, (size_t)(last - first - 1));
   return DISKLIBERR_SUCCESS;
}

}  // extern "C"

/* ---- composing ---- */

namespace {

/* Legacy object-store names are renamed to the store's current form; any
 * trouble keeps the text as it is. */
void CheckUpdateLegacyUri(char **text)
{
   static const char fn[] = "DescriptorCheckUpdateLegacyUri";
   if (!ObjLib_IsValidBackend(OBJLIB_TYPE_KOVAS)) {
      return;
   }
   const ObjLibBackendOps *ops = ObjLib_GetBackendOps(OBJLIB_TYPE_KOVAS);
   if (ops == nullptr || ops->isLegacyURI == nullptr || ops->updateLegacyURI == nullptr) {
      return;
   }
   char *name = nullptr;
   DiskLibError err = DescriptorExtractExtentName(*text, &name);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_DSCPTRLOG_TIGHT(DISKLIB_LOG_WARNING, "%s: Failed to extract extent name for '%s': %s\n",
                              fn, *text, DiskLib_Err2String(err));
      return;
   }
   bool legacy = false;
   ObjLibError oerr = ops->isLegacyURI(name, &legacy);
   if (oerr != OBJLIB_SUCCESS) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_WARNING, "%s: Failed to check for legacy uri in '%s': %s\n",
                        fn, *text, ObjLib_Err2String(oerr));
   } else if (legacy) {
      char *uri = nullptr;
      oerr = ops->updateLegacyURI(&uri, name, nullptr);
      if (oerr != OBJLIB_SUCCESS || uri == nullptr) {
         DISKLIB_DSCPTRLOG_TIGHT(DISKLIB_LOG_WARNING, "%s: Failed to update legacy uri for '%s': %s\n",
                                 fn, *text, ObjLib_Err2String(oerr));
      } else {
         std::string t(*text);
         size_t a = t.find('"');
         size_t b = t.rfind('"');
         t.replace(a + 1, b - a - 1, uri);
         free(*text);
         *text = Util_SafeStrdup(t.c_str());
      }
      free(uri);
   }
   free(name);
}

/*
 * Converts UTF-8 strings to the descriptor's encoding.  A string the
 * encoding cannot hold upgrades the whole descriptor to UTF-8: every string
 * is then written as UTF-8, also those met before it, so the text never
 * mixes two encodings.
 */
DiskLibError ConvertOut(const char *fn, StringEncoding *enc, const std::vector<const char *> &in,
                        std::vector<std::string> *out, bool logString, bool *upgraded)
{
   *upgraded = false;
   out->assign(in.size(), std::string());
   for (size_t i = 0; i < in.size(); i++) {
      const char *s = in[i];
      if (s == nullptr) {
         continue;
      }
      if (*enc == STRING_ENCODING_UTF8) {
         if (!Unicode_IsBufferValid(s, -1, STRING_ENCODING_UTF8)) {
            if (*upgraded) {
               DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR,
                                 "%s: '%s' is not in utf-8 encoding after upgrade.\n", fn, s);
            } else {
               DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: '%s' is not in utf-8 encoding.\n", fn,
                                 s);
            }
            return DISKLIBERR_ENCODING;
         }
         (*out)[i] = s;
         continue;
      }
      if (Unicode_IsBufferValid(s, -1, STRING_ENCODING_UTF8) &&
          Unicode_CanGetBytesWithEncoding(s, *enc)) {
         char *b = (char *)Unicode_GetAllocBytes(s, *enc);
         if (b != nullptr) {
            (*out)[i] = b;
            free(b);
            continue;
         }
      }
      if (!Unicode_IsBufferValid(s, -1, STRING_ENCODING_UTF8)) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: '%s' is not in utf-8 encoding after upgrade.\n",
                           fn, s);
         return DISKLIBERR_ENCODING;
      }
      if (logString) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_INFO, "%s: Upgrading encoding to utf-8 for string '%s'.\n",
                           fn, s);
      } else {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_INFO, "%s: Upgrading disk encoding to utf-8.\n", fn);
      }
      *upgraded = true;
      *enc = STRING_ENCODING_UTF8;
      i = (size_t)-1;  /* again from the first string, all as UTF-8 */
   }
   return DISKLIBERR_SUCCESS;
}

}  // namespace

extern "C" {

DiskLibError DescriptorComposeNormal(Descriptor *d, DynBuf *buf)
{
   static const char fn[] = "DescriptorComposeNormal";
   for (int32_t i = 0; i < d->numExtents; i++) {
      if (d->extents[i].text != nullptr) {
         CheckUpdateLegacyUri(&d->extents[i].text);
      }
   }
   for (int32_t i = 0; i < d->numExtents; i++) {
      const DescriptorExtent &e = d->extents[i];
      if (e.text == nullptr && e.kind != DESC_EXTENT_ZERO) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Extent %d of kind %s has no text.\n", fn,
                           i, DescriptorExtentKindName(e.kind) != nullptr
                                 ? DescriptorExtentKindName(e.kind) : "?");
         return DISKLIBERR_INVALIDDISK;
      }
      if (DescriptorExtentKindName(e.kind) == nullptr || DescriptorAccessName(e.access) == nullptr) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Extent %d is not valid.\n", fn, i);
         return DISKLIBERR_INVALIDDISK;
      }
   }
   if (d->createType >= DISKLIB_CREATETYPE_COUNT ||
       DiskLib_CreateTypeName(d->createType) == nullptr) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Invalid create type %u.\n", fn, d->createType);
      return DISKLIBERR_INVALIDDISK;
   }
   StringEncoding enc = d->encoding;
   if (!IsTextEncoding(enc)) {
      enc = STRING_ENCODING_UTF8;
   }
   std::vector<const char *> in = {d->parentHint, d->changeTrackPath};
   for (int32_t i = 0; i < d->numExtents; i++) {
      in.push_back(d->extents[i].text);
   }
   std::vector<std::string> out;
   bool upgraded = false;
   DiskLibError err = ConvertOut(fn, &enc, in, &out, true, &upgraded);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to convert from Unicode: %s\n", fn,
                        DiskLib_Err2String(err));
      return err;
   }
   if (upgraded) {
      d->encoding = STRING_ENCODING_UTF8;
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_INFO, "%s: Upgraded disk encoding to utf-8.\n", fn);
   }
   char *keys = nullptr;
   size_t keysLen = 0;
   if (d->dataKeySafe != nullptr) {
      KeySafeError kerr = KeySafe_Export(d->dataKeySafe, &keys, &keysLen);
      if (kerr != 0) {
         err = DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint64_t)kerr);
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to export key safe: %s\n", fn,
                           DiskLib_Err2String(err));
         return err;
      }
   }
   const char *encName = Unicode_EncodingEnumToName(enc);
   if (!d->encodingInHeader) {
      DDB_Set(d->ddb, "encoding", "%s", encName);
   }
   std::string text = Format("# Disk DescriptorFile\nversion=%d\n", d->version);
   if (d->encodingInHeader) {
      text += Format("encoding=\"%s\"\n", encName);
   }
   text += Format("CID=%08x\nparentCID=%08x\ncreateType=\"%s\"\n", d->cid, d->parentCid,
                  DiskLib_CreateTypeName(d->createType));
   if (d->keyId != 0) {
      text += Format("keyID=%08x\n", d->keyId);
   }
   if (keys != nullptr) {
      text += "encryptionKeys=\"";
      text.append(keys, strnlen(keys, keysLen));
      text += "\"\n";
      Crypto_FreeSecret(keys, keysLen);
   }
   if (d->parentHint != nullptr) {
      text += "parentFileNameHint=\"" + out[0] + "\"\n";
   } else {
      text += "\n";
   }
   text += "# Extent description\n";
   for (int32_t i = 0; i < d->numExtents; i++) {
      const DescriptorExtent &e = d->extents[i];
      text += Format("%s %lu %s ", DescriptorAccessName(e.access), (unsigned long)e.size,
                     DescriptorExtentKindName(e.kind));
      text += out[2 + (size_t)i] + "\n";
   }
   if (d->changeTrackPath != nullptr) {
      text += Format(kCtkHeader, out[1].c_str());
   }
   text += kDdbHeader;
   /* The entries go straight into buf, which grows once for all of them. */
   size_t entries = d->ddb != nullptr ? d->ddb->textLength + 10 * (size_t)d->ddb->count : 0;
   bool rdm = d->numExtents > 0 && d->extents[0].kind == DESC_EXTENT_DUNFSRDM;
   /* An RDM's cylinder count is written anew: at most ten digits. */
   Room(buf, text.size() + entries + (rdm ? 10 : 0));
   Append(buf, text);
   /* The entries in their stored (byte) order, read in place. */
   for (const DDBNode *n = d->ddb != nullptr ? d->ddb->head : nullptr; n != nullptr;
        n = n->next) {
      if (!rdm || strcmp(n->key, "geometry.cylinders") != 0) {
         /* Room was made for every entry above. */
         char *start = static_cast<char *>(DynBuf_Get(buf)) + DynBuf_GetSize(buf);
         char *at = start;
         memcpy(at, "ddb.", 4);
         memcpy(at + 4, n->key, n->keyLength);
         at += 4 + n->keyLength;
         memcpy(at, " = \"", 4);
         memcpy(at + 4, n->value, n->valueLength);
         at += 4 + n->valueLength;
         memcpy(at, "\"\n", 2);
         DynBuf_SetSize(buf, DynBuf_GetSize(buf) + (size_t)(at + 2 - start));
         continue;
      }
      std::string v = n->value;
      int32_t heads = 0;
      int32_t sectors = 0;
      if (DDB_GetInt(d->ddb, "geometry.heads", &heads) &&
          DDB_GetInt(d->ddb, "geometry.sectors", &sectors) && heads > 0 && sectors > 0) {
         uint64_t cyl = d->extents[0].size / (uint64_t)heads / (uint64_t)sectors;
         v = Format("%u", cyl >= 134217728u ? 2147483647u : (unsigned)cyl);
      } else {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_WARNING,
                           "%s: could not recompute geometry for RDM: heads=%d, sectors=%d.\n",
                           fn, heads, sectors);
      }
      Append(buf, Format("ddb.%s = \"%s\"\n", n->key, v.c_str()));
   }
   if (d->dataKeySafe != nullptr) {
      /* The text held the exported keys. */
      volatile char *p = &text[0];
      for (size_t i = 0; i < text.size(); i++) {
         p[i] = 0;
      }
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DescriptorComposeNewLink(const DescriptorNewLink *link, DynBuf *buf,
                                      StringEncoding *encodingOut)
{
   static const char fn[] = "DescriptorComposeFromCreateParam";
   int version = 1;
   if (link->hasDataKey) {
      version = 2;
   }
   if (link->changeTrackPath != nullptr) {
      version = 3;
   }
   if (link->descriptorObjType == OBJLIB_TYPE_XVOL) {
      version = 7;
   } else if (link->objectStore) {
      version = 4;
   }
   StringEncoding enc = link->encoding;
   if (enc < 0 || !IsTextEncoding(enc)) {
      enc = Unicode_GetCurrentEncoding();
      if (!Unicode_IsEncodingValid(enc)) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Invalid system encoding %d", fn, (int)enc);
         return DISKLIBERR_ENCODING;
      }
   }
   if (link->numExtents == 0 || link->extents == nullptr) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to compose extent lines.\n", fn);
      return DISKLIBERR_INVALIDDISK;
   }
   std::vector<const char *> in = {link->changeTrackPath};
   for (uint32_t i = 0; i < link->numExtents; i++) {
      if (link->extents[i].lineText == nullptr ||
          DescriptorAccessName(link->extents[i].access) == nullptr) {
         DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to compose extent lines.\n", fn);
         return DISKLIBERR_INVALIDDISK;
      }
      in.push_back(link->extents[i].lineText);
   }
   std::vector<std::string> out;
   bool upgraded = false;
   DiskLibError err = ConvertOut(fn, &enc, in, &out, false, &upgraded);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to compose descriptor: %s\n", fn,
                        DiskLib_Err2String(err));
      return err;
   }
   const char *typeName = DiskLib_CreateTypeName(link->createType);
   if (typeName == nullptr) {
      DISKLIB_DSCPTRLOG(DISKLIB_LOG_ERROR, "%s: Failed to compose descriptor: %s\n", fn,
                        DiskLib_Err2String(DISKLIBERR_INVALIDDISK));
      return DISKLIBERR_INVALIDDISK;
   }
   const char *encName = Unicode_EncodingEnumToName(enc);
   std::string text = Format("# Disk Descriptor file\nversion=%d\n", version);
   if (link->encodingInHeader) {
      text += Format("encoding=\"%s\"\n", encName);
   }
   text += Format("createType=\"%s\"\n", typeName);
   if (link->encryptionLines != nullptr) {
      text += link->encryptionLines;
   }
   text += "# Extent description\n";
   for (uint32_t i = 0; i < link->numExtents; i++) {
      text += Format("%s %lu ", DescriptorAccessName(link->extents[i].access),
                     (unsigned long)link->extents[i].size);
      text += out[1 + i];
   }
   if (link->changeTrackPath != nullptr) {
      text += Format(kCtkHeader, out[0].c_str());
   }
   text += kDdbHeader;
   if (!link->encodingInHeader) {
      text += Format("ddb.%s = \"%s\"\n", "encoding", encName);
   }
   Append(buf, text);
   if (encodingOut != nullptr) {
      *encodingOut = enc;
   }
   return DISKLIBERR_SUCCESS;
}

void DescriptorFree(Descriptor *d)
{
   if (d == nullptr) {
      return;
   }
   if (d->lockFile.fileName != nullptr && FileIO_IsValid(&d->lockFile)) {
      FileIO_Close(&d->lockFile);
   }
   DiskLibPluginRelease(static_cast<DiskLibPluginRef *>(d->pluginMatch));
   free(d->parentHint);
   for (int32_t i = 0; i < d->numExtents; i++) {
      free(d->extents[i].text);
      if (d->extents[i].passData != nullptr) {
         Crypto_FreeSecretString(d->extents[i].passData);
      }
   }
   free(d->extents);
   free(d->fileName);
   free(d->printableName);
   free(d->changeTrackPath);
   DDB_Destroy(d->ddb);
   CryptoSector_Release(static_cast<CryptoSector *>(d->dataKey));
   if (d->handleOpen) {
      ObjLib_Close(&d->objHandle);
   }
   KeySafe_Destroy(d->dataKeySafe);
   KeySafe_Destroy(d->descKeySafe);
   free(d);
}

}  // extern "C"
