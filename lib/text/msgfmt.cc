/*
 * Message format arguments: collecting a format's arguments into a typed
 * array with owned strings, copying, flattening and releasing such arrays,
 * and formatting over them with the printf engine.
 *
 * Invariants:
 * - An array has one record per position 1..count with no gaps; every
 *   string of a string or errno record is owned by the array (or lies in the
 *   caller's buffer in buffer mode).
 * - Formatting never reads past the array and never takes a record of the
 *   wrong type: a mismatch fails the call.
 */
#include "text/msgfmt.h"

#include "core/err.h"
#include "core/panic.h"
#include "string/bsdfmt.h"
#include "string/str.h"

#include <climits>
#include <cstdlib>
#include <cstring>

// The flat form is this struct's raw memory: MsgFmt_ArgsToOffsets rewrites only the string values
// and leaves all other bytes as they stand. A shifted field would therefore change what a reader
// in another process finds, so these checks stop the build when size or offsets move.
static_assert(sizeof(MsgFmtArg) == 32, "flat record is 32 bytes");
static_assert(offsetof(MsgFmtArg, v) == 8, "value at byte 8");
static_assert(offsetof(MsgFmtArg, e.platform) == 16, "platform at byte 16");
static_assert(offsetof(MsgFmtArg, e.number) == 20, "number at byte 20");
static_assert(offsetof(MsgFmtArg, p) == 24, "precision/local text at byte 24");

namespace {

// 'n' is listed although it is refused, so that MsgFmt_Walk passes the directive on and
// MsgFmtGetArg1 can reject it with a message that names it. A '*' is in neither this list nor the
// next one, which is how the walk comes to return -2 for it.
const char kConversions[] = "ACEFGSXacdefginopsux";
const char kDirectiveChars[] = "#-'+ 0123456789.hlLqjtzZI";
const char kMessageIdPrefix[] = "@&!*@*@(";

bool IsConversion(char c)
{
   // strchr also finds the terminating zero of the list, so without the first test the end of a
   // format would count as a conversion and the scan in MsgFmt_Walk would run past it.
   return c != '\0' && strchr(kConversions, c) != nullptr;
}

bool IsStringType(int type)
{
   // Relies on the string types being numbered without a break from STRING8 (6) to ERRNO (9). A
   // new type placed inside that range would have its value freed as a pointer.
   return type >= MSGFMT_ARG_STRING8 && type <= MSGFMT_ARG_ERRNO;
}

/* Size of one code unit of a string record. */
size_t UnitSize(int type)
{
   return type == MSGFMT_ARG_STRING16 ? 2 : type == MSGFMT_ARG_STRING32 ? 4 : 1;
}

/* Number of units before the terminating zero unit, at most max. */
size_t UnitLength(const void *s, size_t unit, size_t max)
{
   if (unit == 1) {
      /* Byte strings may be long (data texts of guest operations). */
      return strnlen(static_cast<const char *>(s), max);
   }
   // Units are read through memcpy, so s needs no particular alignment. A result equal to max
   // means that no zero unit was found within max units, which MsgFmt_ArgsFromOffsets uses to
   // detect an unterminated string.
   const unsigned char *p = static_cast<const unsigned char *>(s);
   size_t n = 0;
   for (; n < max; n++, p += unit) {
      uint32_t u = 0;
      memcpy(&u, p, unit);
      if (u == 0) {
         break;
      }
   }
   return n;
}

/* Decimal digits into a non-negative int; false past INT_MAX. */
bool ReadDecimal(const char *&p, const char *end, int *out)
{
   // With no digit at p the result is 0 and p stays put, which is why a bare "." means precision
   // 0. For "2147483648" the first nine digits give 214748364, which passes the first test; the
   // last digit then makes the value exceed INT_MAX and the call fails.
   int64_t v = 0;
   while (p < end && *p >= '0' && *p <= '9') {
      if (v > INT_MAX / 10) {
         return false;
      }
      v = v * 10 + (*p - '0');
      if (v > INT_MAX) {
         return false;
      }
      p++;
   }
   *out = (int)v;
   return true;
}

/* ---- Collecting --------------------------------------------------------- */

struct ParseState {
   MsgFmtArg *args = nullptr;
   int count = 0;
   int capacity = 0;
   char *error = nullptr;
   /* Buffer mode: records from start, then strings and error texts. */
   bool inBuffer = false;
   char *start = nullptr;
   char *cursor = nullptr;
   char *end = nullptr;
};

void SetError(ParseState *st, const char *format, ...) PANIC_PRINTF(2, 3);

void SetError(ParseState *st, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   // In buffer mode the text goes at the cursor, and the cursor moves past its zero byte, so the
   // size reported to the caller includes the message. With no room left the error stays null. In
   // heap mode a newer text replaces and frees the older one.
   if (st->inBuffer) {
      size_t room = (size_t)(st->end - st->cursor);
      if (room == 0) {
         st->error = nullptr;
      } else {
         Str_Vsnprintf(st->cursor, room, format, args);
         st->error = st->cursor;
         st->cursor += strlen(st->cursor) + 1;
      }
   } else {
      free(st->error);
      st->error = Str_SafeVasprintf(nullptr, format, args);
   }
   va_end(args);
}

/* Room for positions 1..position; false when memory runs out. */
bool Grow(ParseState *st, int position)
{
   if (position <= st->capacity) {
      return true;
   }
   // The array grows in place at the cursor, so its records stay contiguous only while nothing
   // else is taken from the buffer. That holds because strings are copied after the whole format
   // has been walked.
   if (st->inBuffer) {
      size_t more = (size_t)(position - st->capacity) * sizeof(MsgFmtArg);
      if ((size_t)(st->end - st->cursor) < more) {
         return false;
      }
      memset(st->cursor, 0, more);
      st->cursor += more;
      st->capacity = position;
      return true;
   }
   // Adding the old capacity at least doubles the array: position 1 gives 4 records, position 5
   // then gives 9, position 10 gives 19. Near INT_MAX it falls back to the exact position.
   int64_t want = (int64_t)position + st->capacity;
   if (want < 4) {
      want = 4;
   }
   if (want > INT_MAX) {
      want = position;
   }
   void *p = realloc(st->args, (size_t)want * sizeof(MsgFmtArg));
   if (p == nullptr) {
      return false;
   }
   st->args = static_cast<MsgFmtArg *>(p);
   // The zero fill is needed for correctness: type 0 marks a position no directive has named yet,
   // and a null value lets FreeStrings run over string records whose value was not fetched. If
   // realloc fails, the old block stays in st->args and GetArgs frees it.
   memset(st->args + st->capacity, 0, (size_t)(want - st->capacity) * sizeof(MsgFmtArg));
   st->capacity = (int)want;
   return true;
}

/* The type code a conversion with a length modifier takes; 0 when refused. */
int TypeOf(char lengthMod, char conversion)
{
   // The result decides how many bytes FetchValues takes from the argument list, so it must agree
   // with what a caller passes for that conversion. "%hhd" and "%d" give INT32, while "%ld", "%zu"
   // and "%jd" give INT64. PTR32 and STRING16 are not produced here.
   switch (conversion) {
   case 'd':
   case 'i':
   case 'o':
   case 'u':
   case 'x':
   case 'X':
      return lengthMod == '\0' || lengthMod == 'H' || lengthMod == 'h' ? MSGFMT_ARG_INT32
                                                                      : MSGFMT_ARG_INT64;
   case 'c':
   case 'C':
      return MSGFMT_ARG_INT32;
   case 'p':
      return MSGFMT_ARG_PTR64;
   case 'A':
   case 'E':
   case 'F':
   case 'G':
   case 'a':
   case 'e':
   case 'f':
   case 'g':
      return lengthMod == 'L' || lengthMod == 'j' ? 0 : MSGFMT_ARG_FLOAT64;
   case 's':
      return lengthMod == 'l' || lengthMod == 'L' || lengthMod == 'j' ? MSGFMT_ARG_STRING32
                                                                     : MSGFMT_ARG_STRING8;
   case 'S':
      return MSGFMT_ARG_STRING32;
   default:
      return 0;
   }
}

int
MsgFmtGetArg1(void *clientData, const char *pos, unsigned int posLength, const char *text,
              unsigned int textLength)
{
   // Called by MsgFmt_Walk once per directive, this records only the type and precision of a
   // position; no argument is read yet, because positional directives may come in any order. A
   // return of -2 stands for a bad format and -1 for lack of memory, and the walk hands either
   // back to GetArgs.
   ParseState *st = static_cast<ParseState *>(clientData);
   int position, flags, width, precision;
   char lengthMod, conversion;

   int status = MsgFmt_ReadSpec(pos, posLength, text, textLength, &position, &flags, &width,
                                &precision, &lengthMod, &conversion);
   if (status < 0) {
      SetError(st, "MsgFmtGetArg1: bad specifier, status %d, pos \"%.*s\", type \"%.*s\"",
               status, (int)posLength, pos, (int)textLength, text);
      return -2;
   }
   if (conversion == 'n') {
      SetError(st, "MsgFmtGetArg1: %%n not supported, pos \"%.*s\", type \"%.*s\"",
               (int)posLength, pos, (int)textLength, text);
      return -2;
   }
   int type = TypeOf(lengthMod, conversion);
   if (type == 0) {
      SetError(st, "MsgFmtGetArg1: %%%c%c not supported, pos \"%.*s\", type \"%.*s\"",
               lengthMod, conversion, (int)posLength, pos, (int)textLength, text);
      return -2;
   }
   if (!Grow(st, position)) {
      SetError(st, "MsgFmtGetArg1: out of memory at arg %d", position);
      return -1;
   }
   if (position > st->count) {
      st->count = position;
   }

   MsgFmtArg *a = &st->args[position - 1];
   // A position may be used repeatedly if the types agree: "%1$d %1$x" is accepted as INT32 both
   // times, but "%1$d %1$s" fails, since one argument cannot be fetched as both.
   if (a->type != MSGFMT_ARG_INVALID && a->type != type) {
      SetError(st,
               "MsgFmtGetArg1: incompatible specifiers for argument %d, old type %d, new "
               "type %d, pos \"%.*s\", type \"%.*s\"",
               position, a->type, type, (int)posLength, pos, (int)textLength, text);
      return -2;
   }
   if (IsStringType(type)) {
      /* A string used twice keeps what the widest use needs. */
      if (a->type == MSGFMT_ARG_INVALID) {
         a->p.precision = precision;
      } else if (a->p.precision >= 0 && (precision < 0 || precision > a->p.precision)) {
         // Precision -1 means no limit and wins over a number. "%1$.3s %1$.5s" keeps 5 units, and
         // adding a plain "%1$s" in any place makes it -1, so the full string is copied.
         a->p.precision = precision;
      }
   }
   a->type = type;
   return 0;
}

/* Space for a copy: the heap, or the buffer's next aligned bytes. */
void *TakeCopySpace(ParseState *st, size_t bytes, size_t align)
{
   if (!st->inBuffer) {
      return malloc(bytes);
   }
   // Rounds up to a multiple of align, which must be a power of two: with align 4, an address
   // ending in hex 5 becomes 8. The end is compared before the subtraction, because an aligned
   // address beyond the end would make the unsigned difference wrap to a huge size.
   uintptr_t at = ((uintptr_t)st->cursor + align - 1) & ~(uintptr_t)(align - 1);
   if (at > (uintptr_t)st->end || (uintptr_t)st->end - at < bytes) {
      return nullptr;
   }
   st->cursor = reinterpret_cast<char *>(at + bytes);
   return reinterpret_cast<void *>(at);
}

/* A copy of a string of unit-sized code units, cut at precision units. */
void *CopyUnits(ParseState *st, const void *s, size_t unit, int precision, bool *ok)
{
   *ok = true;
   // A null argument is kept as null with ok still true, so the caller has to look at ok, not at
   // the pointer, to recognise lack of memory.
   if (s == nullptr) {
      return nullptr;
   }
   // With a precision the source need not be terminated, as no more than that many units are
   // scanned here. The copy gets a zero unit of its own: "abcdef" under "%.3s" is stored as "abc"
   // in four bytes.
   size_t n = UnitLength(s, unit, precision >= 0 ? (size_t)precision : SIZE_MAX);
   char *copy = static_cast<char *>(TakeCopySpace(st, (n + 1) * unit, unit));
   if (copy == nullptr) {
      *ok = false;
      return nullptr;
   }
   memcpy(copy, s, n * unit);
   memset(copy + n * unit, 0, unit);
   return copy;
}

void FreeStrings(MsgFmtArg *args, int count)
{
   for (int i = 0; i < count; i++) {
      if (IsStringType(args[i].type)) {
         // The pointer members of the union share their storage, so freeing string8 also releases
         // a 32-bit string. The localised text in p is not touched. Setting null makes a second
         // pass harmless.
         free(args[i].v.string8);
         args[i].v.string8 = nullptr;
      }
   }
}

/* Fetches every position's value; false with the error text set. */
bool FetchValues(ParseState *st, va_list args)
{
   for (int i = 0; i < st->count; i++) {
      MsgFmtArg *a = &st->args[i];
      // Precision and the localised text pointer share one union, so the precision is taken out
      // and the field cleared first; otherwise String would later take the leftover number for a
      // pointer.
      int precision = a->p.precision;
      a->p.raw = 0;
      switch (a->type) {
      case MSGFMT_ARG_INVALID:
         // Arguments can only be taken in order and with a known type. For "%2$d" alone, position
         // 1 has no type, so there is no way to step over it to reach position 2, and the call
         // fails.
         SetError(st, "MsgFmt_GetArgs: gap in arguments at position %d", i + 1);
         return false;
      case MSGFMT_ARG_INT32:
      case MSGFMT_ARG_PTR32:
         a->v.raw = 0;
         a->v.signed32 = va_arg(args, int);
         break;
      case MSGFMT_ARG_INT64:
         a->v.signed64 = va_arg(args, int64_t);
         break;
      case MSGFMT_ARG_PTR64:
         a->v.raw = (uintptr_t)va_arg(args, void *);
         break;
      case MSGFMT_ARG_FLOAT64:
         a->v.float64 = va_arg(args, double);
         break;
      case MSGFMT_ARG_STRING8: {
         const char *s = va_arg(args, const char *);
         bool ok;
         a->v.string8 = static_cast<char *>(CopyUnits(st, s, 1, precision, &ok));
         if (!ok) {
            SetError(st, "MsgFmt_GetArgs: out of memory");
            return false;
         }
         int number = s != nullptr ? Err_String2Errno(s) : -1;
         if (number != -1) {
            // The copied text stays in v, and ERRNO still counts as a string type, so the record
            // is freed, copied, flattened and printed as before; the number is extra information
            // beside it.
            a->type = MSGFMT_ARG_ERRNO;
            a->e.platform = MSGFMT_PLATFORM_POSIX;
            a->e.number = number;
         }
         break;
      }
      case MSGFMT_ARG_STRING16:
      case MSGFMT_ARG_STRING32: {
         /* Wide strings of this system are 32-bit units. */
         const void *s = va_arg(args, const void *);
         bool ok;
         a->v.string32 = static_cast<uint32_t *>(CopyUnits(st, s, 4, precision, &ok));
         a->type = MSGFMT_ARG_STRING32;
         if (!ok) {
            SetError(st, "MsgFmt_GetArgs: out of memory");
            return false;
         }
         break;
      }
      default:
         NOT_REACHED();
      }
   }
   return true;
}

bool GetArgs(ParseState *st, const char *format, va_list args, MsgFmtArg **array, int *count,
             char **error)
{
   int status = MsgFmt_Walk(format, nullptr, MsgFmtGetArg1, st);
   bool ok = status >= 0;
   // MsgFmtGetArg1 leaves its own, more exact text. These general ones serve the cases where the
   // walk itself gave up, for instance at a '*' or a trailing '%'.
   if (!ok && st->error == nullptr) {
      if (status == -2) {
         SetError(st, "MsgFmt_GetArgs: error in format string");
      } else if (status == -1) {
         SetError(st, "MsgFmt_GetArgs: out of memory");
      } else {
         SetError(st, "MsgFmt_GetArgs: error %d", status);
      }
   }
   if (ok) {
      va_list copy;
      // Values are read from a copy of the list, so the caller's own list is not advanced and can
      // still be used after this call.
      va_copy(copy, args);
      ok = FetchValues(st, copy);
      va_end(copy);
   }

   if (!ok) {
      if (!st->inBuffer) {
         // Safe to run when fetching stopped halfway, because strings not yet reached are still
         // null from Grow. In buffer mode nothing is freed, as records and strings lie in the
         // caller's memory.
         FreeStrings(st->args, st->count);
         free(st->args);
      }
      if (array != nullptr) {
         *array = nullptr;
      }
      if (count != nullptr) {
         *count = 0;
      }
      *error = st->error;
      return false;
   }
   if (array != nullptr) {
      *array = st->count > 0 ? st->args : nullptr;
      if (st->count == 0 && !st->inBuffer) {
         free(st->args);
      }
   } else if (!st->inBuffer) {
      MsgFmt_ReleaseArgs(st->args, st->count);
   }
   if (count != nullptr) {
      *count = st->count;
   }
   *error = nullptr;
   return true;
}

/* Hands literal text to the walk's callback, when there is one. */
int Literal(MsgFmt_LitFunc *litFunc, void *clientData, const char *text, size_t n)
{
   // Empty runs are dropped here, so a callback is not called with length 0, for example between
   // two adjacent directives.
   return litFunc != nullptr && n != 0 ? litFunc(clientData, text, (int)n) : 0;
}

/* ---- Formatting --------------------------------------------------------- */

class ArrayArgs final : public BsdFmtArgSource {
public:
   // Feeds the printf engine from the records instead of a variable argument list. Each getter
   // looks up the 1-based position, compares the record's type and returns false on a mismatch.
   // The array is borrowed and must outlive this object.
   ArrayArgs(const MsgFmtArg *args, int count) : args_(args), count_(count) {}

   bool Int(int pos, BsdFmtLength length, bool isSigned, uint64_t *value) override
   {
      const MsgFmtArg *a = At(pos);
      if (a == nullptr) {
         return false;
      }
      // The ll and j lengths insist on a 64-bit record. The l, z and t lengths accept either
      // width, a 32-bit value being widened by Int32, and the remaining lengths accept only INT32.
      switch (length) {
      case BSDFMT_LEN_LL:
      case BSDFMT_LEN_J:
         if (a->type != MSGFMT_ARG_INT64) {
            return false;
         }
         *value = a->v.unsigned64;
         return true;
      case BSDFMT_LEN_L:
      case BSDFMT_LEN_Z:
      case BSDFMT_LEN_T:
         if (a->type == MSGFMT_ARG_INT64) {
            *value = a->v.unsigned64;
            return true;
         }
         return Int32(a, isSigned, value);
      default:
         return Int32(a, isSigned, value);
      }
   }

   bool Star(int pos, int *value) override
   {
      const MsgFmtArg *a = At(pos);
      if (a == nullptr || a->type != MSGFMT_ARG_INT32) {
         return false;
      }
      *value = a->v.signed32;
      return true;
   }

   // Both "%c" and "%C" are collected as INT32, the same record type a star needs, so the two
   // character getters share Star's check.
   bool Char(int pos, int *value) override { return Star(pos, value); }

   bool WideChar(int pos, uint32_t *value) override
   {
      int v;
      if (!Star(pos, &v)) {
         return false;
      }
      *value = (uint32_t)v;
      return true;
   }

   bool Pointer(int pos, uint64_t *value) override
   {
      const MsgFmtArg *a = At(pos);
      if (a == nullptr) {
         return false;
      }
      if (a->type == MSGFMT_ARG_PTR32) {
         *value = a->v.unsigned32;
         return true;
      }
      if (a->type == MSGFMT_ARG_PTR64) {
         *value = a->v.unsigned64;
         return true;
      }
      return false;
   }

   bool Double(int pos, bool longDouble, double *value) override
   {
      const MsgFmtArg *a = At(pos);
      if (a == nullptr || longDouble || a->type != MSGFMT_ARG_FLOAT64) {
         return false;
      }
      *value = a->v.float64;
      return true;
   }

   bool String(int pos, const char **value, bool *exactPrecision) override
   {
      const MsgFmtArg *a = At(pos);
      if (a == nullptr || (a->type != MSGFMT_ARG_STRING8 && a->type != MSGFMT_ARG_ERRNO)) {
         return false;
      }
      // A localised text takes precedence over the original one.
      const char *s = a->p.localString != nullptr ? a->p.localString : a->v.string8;
      if (s != nullptr && strncmp(s, kMessageIdPrefix, sizeof kMessageIdPrefix - 1) == 0) {
         // A leading id is skipped up to the first ')': "@&!*@*@(msg.x)Disk full" prints "Disk
         // full". If there is no ')', the text is printed whole.
         const char *close = strchr(s, ')');
         if (close != nullptr) {
            s = close + 1;
         }
      }
      *value = s;
      *exactPrecision = true;
      return true;
   }

   bool WideString(int pos, const uint32_t **value) override
   {
      const MsgFmtArg *a = At(pos);
      if (a == nullptr || a->type != MSGFMT_ARG_STRING32) {
         return false;
      }
      *value = a->v.string32;
      return true;
   }

private:
   const MsgFmtArg *At(int pos) const
   {
      // Positions outside 1..count give null, which every getter turns into a failure, so a format
      // that names more arguments than the message has cannot read beyond the array.
      return pos >= 1 && pos <= count_ ? &args_[pos - 1] : nullptr;
   }

   static bool Int32(const MsgFmtArg *a, bool isSigned, uint64_t *value)
   {
      if (a->type != MSGFMT_ARG_INT32) {
         return false;
      }
      *value = isSigned ? (uint64_t)(int64_t)a->v.signed32 : (uint64_t)a->v.unsigned32;
      // Signedness decides the upper half: a stored -1 becomes 0xFFFFFFFFFFFFFFFF for a signed
      // conversion and 0x00000000FFFFFFFF for an unsigned one.
      return true;
   }

   const MsgFmtArg *args_;
   int count_;
};

} // namespace

extern "C" {

int
MsgFmt_ReadSpec(const char *pos, unsigned int posLength, const char *text,
                unsigned int textLength, int *position, int *flags, int *width, int *precision,
                char *lengthMod, char *conversion)
{
   const char *p = pos;
   const char *end = pos + posLength;
   int n;
   // The whole text must be a number of at least 1, so "0", "3x" and an empty position are
   // refused. Outputs are filled in as parsing proceeds; after a -2 some may be set and others
   // not, so they may be read only after a 0.
   if (posLength == 0 || !ReadDecimal(p, end, &n) || p != end || n < 1) {
      return -2;
   }
   *position = n;

   p = text;
   end = text + textLength;
   int f = 0;
   for (; p < end; p++) {
      int bit = *p == '#' ? MSGFMT_FLAG_ALT : *p == '0' ? MSGFMT_FLAG_ZERO
              : *p == '-' ? MSGFMT_FLAG_MINUS : *p == ' ' ? MSGFMT_FLAG_SPACE
              : *p == '+' ? MSGFMT_FLAG_PLUS : *p == '\'' ? MSGFMT_FLAG_QUOTE : 0;
      if (bit == 0) {
         break;
      }
      f |= bit;
   }
   *flags = f;

   *width = -1;
   // A leading 0 has already been taken as a flag, so a width starts with 1 to 9. "08.3ld" gives
   // the ZERO flag, width 8, precision 3, modifier 'l' and conversion 'd'.
   if (p < end && *p >= '1' && *p <= '9' && !ReadDecimal(p, end, width)) {
      return -2;
   }
   *precision = -1;
   if (p < end && *p == '.') {
      p++;
      if (!ReadDecimal(p, end, precision)) {
         return -2;
      }
   }

   char mod = '\0';
   size_t left = (size_t)(end - p);
   // Longer modifiers are tried before their first letter alone, or "hh" would be read as 'h' and
   // leave an 'h' where the conversion belongs. "I64" and "I32" likewise come before a plain 'I';
   // "I32" leaves the modifier empty.
   if (left >= 2 && p[0] == 'h' && p[1] == 'h') {
      mod = 'H';
      p += 2;
   } else if (left >= 2 && p[0] == 'l' && p[1] == 'l') {
      mod = 'L';
      p += 2;
   } else if (left >= 3 && p[0] == 'I' && p[1] == '6' && p[2] == '4') {
      mod = 'L';
      p += 3;
   } else if (left >= 3 && p[0] == 'I' && p[1] == '3' && p[2] == '2') {
      p += 3;
   } else if (left >= 1) {
      switch (*p) {
      case 'h': mod = 'h'; p++; break;
      case 'l': mod = 'l'; p++; break;
      case 'L':
      case 'q': mod = 'L'; p++; break;
      case 'j': mod = 'j'; p++; break;
      case 't': mod = 't'; p++; break;
      case 'z':
      case 'Z':
      case 'I': mod = 'z'; p++; break;
      default: break;
      }
   }
   *lengthMod = mod;

   // Exactly one character must remain and be a conversion, so both a missing conversion and
   // trailing characters are refused.
   if (end - p != 1 || !IsConversion(*p)) {
      return -2;
   }
   *conversion = *p;
   return 0;
}

int
MsgFmt_Walk(const char *format, MsgFmt_LitFunc *litFunc, MsgFmt_DirectiveFunc *directiveFunc,
            void *clientData)
{
   bool positional = false;
   bool sequential = false;
   int next = 0;
   const char *p = format;
   const char *lit = p;

   for (;;) {
      const char *q = strchrnul(p, '%');
      int lr = Literal(litFunc, clientData, lit, (size_t)(q - lit));
      if (lr < 0) {
         return lr;
      }
      if (*q == '\0') {
         return 0;
      }
      p = q + 1;
      if (*p == '\0') {
         return -2;
      }
      if (*p == '%') {
         // One '%' is reported by itself and lit moves past the pair: "a%%b" reaches the callback
         // as "a", "%" and "b".
         lr = Literal(litFunc, clientData, "%", 1);
         if (lr < 0) {
            return lr;
         }
         p++;
         lit = p;
         continue;
      }

      const char *posText = nullptr;
      unsigned int posLength = 0;
      // Leading digits can be a position or a width, and only the character after them tells. In
      // "%12$s" they become the position; in "%12d" p is left alone and they stay part of the
      // directive text.
      if (*p >= '1' && *p <= '9') {
         const char *d = p;
         while (*d >= '0' && *d <= '9') {
            d++;
         }
         if (*d == '$') {
            posText = p;
            posLength = (unsigned int)(d - p);
            p = d + 1;
         }
      }
      const char *text = p;
      while (!IsConversion(*p)) {
         if (*p == '\0' || strchr(kDirectiveChars, *p) == nullptr) {
            return -2;
         }
         p++;
      }
      p++;

      // Holds the decimal text of a sequential position, at most ten digits and a zero. It lives
      // for one round of the loop, so a callback must not keep the position pointer.
      char number[16];
      if (posText != nullptr) {
         if (sequential) {
            return -2;
         }
         positional = true;
      } else {
         if (positional) {
            return -2;
         }
         sequential = true;
         // Checked before the increment below, which would otherwise overflow a signed int.
         if (next == INT_MAX) {
            return -2;
         }
         int len = Str_Snprintf(number, sizeof number, "%d", ++next);
         posText = number;
         posLength = (unsigned int)len;
      }
      int r = directiveFunc(clientData, posText, posLength, text, (unsigned int)(p - text));
      if (r < 0) {
         return r;
      }
      lit = p;
   }
}

int
MsgFmt_WalkNumbered(const char *format, MsgFmt_LitFunc *litFunc,
                    MsgFmt_DirectiveFunc *directiveFunc,
                    void *clientData)
{
   const char *p = format;
   const char *lit = p;
   for (;;) {
      const char *q = strchrnul(p, '%');
      int lr = Literal(litFunc, clientData, lit, (size_t)(q - lit));
      if (lr < 0) {
         return lr;
      }
      if (*q == '\0') {
         return 0;
      }
      p = q + 1;
      int r = 0;
      if (*p >= '1' && *p <= '9') {
         const char *d = p;
         // The whole run of digits is the position, so "%10" means argument 10, not argument 1
         // followed by a '0'.
         while (*d >= '0' && *d <= '9') {
            d++;
         }
         if (*d == '!') {
            const char *text = d + 1;
            const char *close = strchr(text, '!');
            if (close == nullptr) {
               return -2;
            }
            // For "%1!8.3ld!" the callback gets position "1" and text "8.3ld", the same form
            // MsgFmt_Walk delivers, so MsgFmt_ReadSpec can parse directives from both walks.
            r = directiveFunc(clientData, p, (unsigned int)(d - p), text,
                              (unsigned int)(close - text));
            p = close + 1;
         } else {
            r = directiveFunc(clientData, p, (unsigned int)(d - p), "s", 1);
            p = d;
         }
      } else if (*p == '\0' || *p == '0' || *p == 'n') {
         return -2;
      } else {
         // Covers "%%" as well as escapes such as "%.", which yields ".".
         r = Literal(litFunc, clientData, p, 1);
         p++;
      }
      if (r < 0) {
         return r;
      }
      lit = p;
   }
}

bool
MsgFmt_GetArgs(const char *format, va_list args, MsgFmtArg **array, int *count, char **error)
{
   ParseState st;
   return GetArgs(&st, format, args, array, count, error);
}

bool
MsgFmt_GetArgsInBuffer(const char *format, va_list args, MsgFmtArg **array, int *count,
                       char **error, void *buffer, size_t *size)
{
   ParseState st;
   st.inBuffer = true;
   char *base = static_cast<char *>(buffer);
   const uintptr_t mask = alignof(MsgFmtArg) - 1;
   // Rounds the start up to the record alignment. The skipped bytes count as used, since the size
   // returned is measured from the caller's original pointer. If no aligned start fits, the start
   // is the buffer's end and there is no room for any record.
   uintptr_t aligned = ((uintptr_t)base + mask) & ~mask;
   st.end = base + *size;
   st.start = aligned <= (uintptr_t)st.end ? reinterpret_cast<char *>(aligned) : st.end;
   st.cursor = st.start;
   st.args = reinterpret_cast<MsgFmtArg *>(st.start);
   bool ok = GetArgs(&st, format, args, array, count, error);
   *size = (size_t)(st.cursor - base);
   return ok;
}

MsgFmtArg *
MsgFmt_CopyArgs(const MsgFmtArg *array, int count)
{
   if (count <= 0) {
      // An empty array still yields a block, so that null can only mean lack of memory. Its
      // contents are not initialised, and the caller has to free it.
      return static_cast<MsgFmtArg *>(malloc(sizeof(MsgFmtArg)));
   }
   MsgFmtArg *copy = static_cast<MsgFmtArg *>(malloc((size_t)count * sizeof(MsgFmtArg)));
   if (copy == nullptr) {
      return nullptr;
   }
   // After this the string records still point at the source's strings until the loop replaces
   // them one by one. A localised text is not duplicated: both arrays then refer to the same one.
   memcpy(copy, array, (size_t)count * sizeof(MsgFmtArg));
   for (int i = 0; i < count; i++) {
      if (!IsStringType(copy[i].type) || array[i].v.string8 == nullptr) {
         continue;
      }
      size_t unit = UnitSize(copy[i].type);
      size_t n = UnitLength(array[i].v.string8, unit, SIZE_MAX);
      void *s = malloc((n + 1) * unit);
      if (s == nullptr) {
         // Records from i onward still hold the source's pointers. They are cleared first, or the
         // release below would free strings that belong to the caller's array.
         for (int j = i; j < count; j++) {
            if (IsStringType(copy[j].type)) {
               copy[j].v.string8 = nullptr;
            }
         }
         MsgFmt_ReleaseArgs(copy, count);
         return nullptr;
      }
      memcpy(s, array[i].v.string8, (n + 1) * unit);
      copy[i].v.string8 = static_cast<char *>(s);
   }
   return copy;
}

void
MsgFmt_ReleaseArgs(MsgFmtArg *array, int count)
{
   if (array == nullptr) {
      return;
   }
   FreeStrings(array, count);
   free(array);
}

void
MsgFmt_ArgsToOffsets(MsgFmtArg *array, int count)
{
   for (int i = 0; i < count; i++) {
      MsgFmtArg *a = &array[i];
      if (!IsStringType(a->type)) {
         continue;
      }
      // Works only when the strings lie behind the array in the same block, as
      // MsgFmt_GetArgsInBuffer lays them out. With two records (64 bytes), "abc" directly after
      // them gets offset 64 and a byte string following it 68. Offset 0 can stand for null because
      // the array itself begins there.
      uintptr_t s = (uintptr_t)a->v.string8;
      a->v.raw = 0;
      if (s != 0) {
         a->v.offset = (uint32_t)(s - (uintptr_t)array);
      }
   }
}

int
MsgFmt_ArgsFromOffsets(MsgFmtArg *array, int count, const void *bufferEnd)
{
   int result = 0;
   uintptr_t base = (uintptr_t)array;
   uintptr_t arrayEnd = base + (uintptr_t)count * sizeof(MsgFmtArg);
   uintptr_t end = (uintptr_t)bufferEnd;
   for (int i = 0; i < count; i++) {
      MsgFmtArg *a = &array[i];
      /* A localised text is a pointer of the writing process: never trusted. */
      if (IsStringType(a->type)) {
         a->p.raw = 0;
      }
      if (!IsStringType(a->type)) {
         continue;
      }
      // Read before the value is cleared, since both share the union. From here on the record
      // holds null unless the offset passes the checks, so a rejected offset is not left behind as
      // a pointer.
      uint32_t offset = a->v.offset;
      a->v.raw = 0;
      if (offset == 0) {
         continue;
      }
      size_t unit = UnitSize(a->type);
      uintptr_t s = base + offset;
      // With two records the lowest accepted offset is 64, and 40 would point into the array.
      // Testing s < end first keeps end - s from wrapping. The scan is limited to the whole units
      // left, and a length below that limit proves that a zero unit was found.
      bool ok = s >= arrayEnd && s < end && offset % unit == 0 &&
                UnitLength(reinterpret_cast<const void *>(s), unit, (end - s) / unit) <
                   (end - s) / unit;
      if (!ok) {
         // The loop goes on after a bad string, so the remaining records are converted as well and
         // the array is usable even when the result is -1.
         result = -1;
         continue;
      }
      a->v.string8 = reinterpret_cast<char *>(s);
   }
   return result;
}

int
MsgFmt_FormatWithArgs(char **outbuf, size_t size, const char *format, const MsgFmtArg *array,
                      int count)
{
   ArrayArgs src(array, count);
   return BsdFmt_SourceVsnprintf(outbuf, size, format, &src);
}

char *
MsgFmt_Asprintf(size_t *length, const char *format, const MsgFmtArg *array, int count)
{
   // The engine is given a null pointer and size 0, and the text it leaves in out passes to the
   // caller. On failure length is not written.
   char *out = nullptr;
   int n = MsgFmt_FormatWithArgs(&out, 0, format, array, count);
   if (n < 0) {
      return nullptr;
   }
   if (length != nullptr) {
      *length = (size_t)n;
   }
   return out;
}

int
MsgFmt_FormatInto(char *buffer, size_t size, const char *format, const MsgFmtArg *array,
                  int count)
{
   // The engine takes the address of a buffer pointer, so it gets a local copy.
   char *out = buffer;
   return MsgFmt_FormatWithArgs(&out, size, format, array, count);
}

} // extern "C"
