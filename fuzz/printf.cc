/*
 * Fuzzes the printf engine with a fuzzed format over fixed arguments.
 *
 * Input: one byte choosing a small buffer size, then the format (up to the
 * first NUL).  A variable argument list cannot be checked, so the format
 * reaches it only when every argument it takes matches the fixed list (as
 * the engine itself reports the kinds); any format goes through the
 * pre-parsed argument path, which checks every type.  Message-argument
 * collection runs only when its own parse of the format matches the list.
 *
 * Invariants checked: the bounded, allocating and pre-parsed forms agree on
 * the length and bytes of the complete output; a cut output is a prefix of
 * the full one, ends on a whole UTF-8 character (variadic form) and is
 * NUL-terminated; flattening an argument array and reading it back formats
 * the same text.
 */
#include "text/msgfmt.h"
#include "string/bsdfmt.h"
#include "string/str.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

#define CHECK(cond) \
   do { \
      if (!(cond)) { \
         __builtin_trap(); \
      } \
   } while (0)

namespace {

const wchar_t kWide[] = {L'w', 0xE9, 0x1F600, 0};
const char kStr[] = "str\xc3\xa9";
const char *const kNullStr = nullptr;

/* Kinds of the fixed variadic list, position by position. */
const char kKinds[] = "isdlwiDplds" "i";
constexpr int kCount = 12;

#define FIXED_ARGS 42, kStr, 3.25, -1234567890123LL, kWide, 7, 1.5L, (void *)0x1f, \
                   (size_t)99, -0.0, kNullStr, -3

bool KindFits(char wanted, char have)
{
   return wanted == have || (wanted == 'p' && strchr("lpsw", have) != nullptr);
}

bool VariadicFits(const char *format)
{
   char kinds[kCount];
   int n = BsdFmt_ArgumentKinds(format, kinds, kCount);
   if (n < 0) {
      return false;
   }
   for (int i = 0; i < n; i++) {
      if (!KindFits(kinds[i], kKinds[i])) {
         return false;
      }
   }
   return true;
}

/* Structurally well-formed UTF-8 (lead bytes and continuation counts). */
bool WellFormed(const std::string &s)
{
   for (size_t i = 0; i < s.size();) {
      unsigned char c = (unsigned char)s[i];
      size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
      if (n == 0 || i + n > s.size()) {
         return false;
      }
      for (size_t k = 1; k < n; k++) {
         if (((unsigned char)s[i + k] & 0xC0) != 0x80) {
            return false;
         }
      }
      i += n;
   }
   return true;
}

void CheckCut(const char *cut, size_t size, const std::string &full, bool wholeCharacters)
{
   if (size == 0) {
      return;
   }
   size_t n = strnlen(cut, size);
   CHECK(n < size);
   CHECK(n <= full.size() && memcmp(cut, full.data(), n) == 0);
   if (wholeCharacters && memchr(full.data(), '\0', full.size()) == nullptr &&
       WellFormed(full)) {
      CHECK(BsdFmt_Utf8WholeLength(cut, n) == n);
      CHECK(n + 4 >= size);
   }
}

/*
 * Widths and precisions of five or more digits make outputs the allocating
 * forms would really allocate; such formats only go through the bounded
 * forms, which count what does not fit without producing it.
 */
bool HasLongNumber(const char *format)
{
   int run = 0;
   for (const char *p = format; *p != '\0'; p++) {
      run = *p >= '0' && *p <= '9' ? run + 1 : 0;
      if (run >= 5) {
         return true;
      }
   }
   return false;
}

void Variadic(const char *format, size_t small, bool huge)
{
   static char big[1 << 16];
   int full = Str_Snprintf(big, sizeof big, format, FIXED_ARGS);
   std::string all;
   if (!huge) {
      size_t len = 0;
      char *alloc = Str_Asprintf(&len, format, FIXED_ARGS);
      if (alloc == nullptr) {
         CHECK(full < 0);
         return;
      }
      all.assign(alloc, len);
      free(alloc);
      if (full >= 0) {
         CHECK((size_t)full == len && memcmp(big, all.data(), len) == 0);
      }
   } else if (full >= 0) {
      all.assign(big, (size_t)full);
   }

   char cut[256];
   memset(cut, 'X', sizeof cut);
   int r = Str_Snprintf(cut, small, format, FIXED_ARGS);
   if (full >= 0 || !huge) {
      CHECK(r == -1 || (size_t)r == all.size());
      if (r == -1 && small != 0) {
         CheckCut(cut, small, all, true);
      }
   }
   if (small == 0) {
      CHECK(cut[0] == 'X');
   }
}

MsgFmtArg Record(int type, uint64_t raw)
{
   MsgFmtArg a = {};
   a.type = type;
   a.v.raw = raw;
   return a;
}

/* The same values as records, plus an errno text and a message id. */
void FixedRecords(MsgFmtArg *args)
{
   static const uint32_t wide[] = {'w', 0xE9, 0x1F600, 0};
   args[0] = Record(MSGFMT_ARG_INT32, 42);
   args[1] = Record(MSGFMT_ARG_STRING8, 0);
   args[1].v.string8 = const_cast<char *>(kStr);
   args[2] = Record(MSGFMT_ARG_FLOAT64, 0);
   args[2].v.float64 = 3.25;
   args[3] = Record(MSGFMT_ARG_INT64, (uint64_t)-1234567890123LL);
   args[4] = Record(MSGFMT_ARG_STRING32, 0);
   args[4].v.string32 = const_cast<uint32_t *>(wide);
   args[5] = Record(MSGFMT_ARG_INT32, 7);
   args[6] = Record(MSGFMT_ARG_FLOAT64, 0);
   args[6].v.float64 = 1.5;
   args[7] = Record(MSGFMT_ARG_PTR64, 0x1f);
   args[8] = Record(MSGFMT_ARG_INT64, 99);
   args[9] = Record(MSGFMT_ARG_FLOAT64, 0);
   args[9].v.float64 = -0.0;
   args[10] = Record(MSGFMT_ARG_STRING8, 0);
   args[11] = Record(MSGFMT_ARG_INT32, (uint32_t)-3);
   args[12] = Record(MSGFMT_ARG_ERRNO, 0);
   args[12].v.string8 = const_cast<char *>("No such file or directory");
   args[12].e.platform = MSGFMT_PLATFORM_POSIX;
   args[12].e.number = 2;
   args[13] = Record(MSGFMT_ARG_STRING8, 0);
   args[13].v.string8 = const_cast<char *>("@&!*@*@(msg.fuzz)Hi");
   args[14] = Record(MSGFMT_ARG_PTR32, 0xabc);
}

std::string FormatArray(const char *format, const MsgFmtArg *args, int count, bool *ok)
{
   size_t len = 0;
   char *s = MsgFmt_Asprintf(&len, format, args, count);
   *ok = s != nullptr;
   std::string r = s != nullptr ? std::string(s, len) : std::string();
   free(s);
   return r;
}

void PreParsed(const char *format, size_t small, bool huge)
{
   MsgFmtArg args[15];
   FixedRecords(args);
   char cut[256];
   int r = MsgFmt_FormatInto(cut, small, format, args, 15);
   if (huge) {
      static char big[1 << 16];
      CHECK(MsgFmt_FormatInto(big, sizeof big, format, args, 15) == r);
      return;
   }
   bool ok;
   std::string full = FormatArray(format, args, 15, &ok);
   CHECK(ok ? (size_t)r == full.size() : r == -1);
   if (ok && small != 0) {
      CheckCut(cut, small, full, false);
   }
}

/* Types the collector would take, checked against the fixed list. */
struct Collect {
   bool fits = true;
};

int CollectDirective(void *cd, const char *pos, unsigned int posLength, const char *text,
                unsigned int textLength)
{
   Collect *c = static_cast<Collect *>(cd);
   int position, flags, width, precision;
   char mod, conv;
   if (MsgFmt_ReadSpec(pos, posLength, text, textLength, &position, &flags, &width, &precision,
                       &mod, &conv) < 0) {
      return -2;
   }
   if (position > kCount) {
      c->fits = false;
   }
   char kind;
   switch (conv) {
   case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
      kind = mod == '\0' || mod == 'H' || mod == 'h' ? 'i' : 'l';
      break;
   case 'c': case 'C':
      kind = 'i';
      break;
   case 'p':
      kind = 'p';
      break;
   case 's':
      kind = mod == 'l' || mod == 'L' || mod == 'j' ? 'w' : 's';
      break;
   case 'S':
      kind = 'w';
      break;
   case 'n':
      return -2;
   default:
      if (mod == 'L' || mod == 'j') {
         return -2;
      }
      kind = 'd';
      break;
   }
   if (position <= kCount && !KindFits(kind, kKinds[position - 1])) {
      c->fits = false;
   }
   return 0;
}

bool Collected(MsgFmtArg **array, int *count, char **error, void *buf, size_t *size,
               const char *format, ...)
{
   va_list args;
   va_start(args, format);
   bool ok = buf != nullptr ? MsgFmt_GetArgsInBuffer(format, args, array, count, error, buf, size)
                            : MsgFmt_GetArgs(format, args, array, count, error);
   va_end(args);
   return ok;
}

void Collecting(const char *format)
{
   Collect c;
   MsgFmt_Walk(format, nullptr, CollectDirective, &c);
   if (!c.fits) {
      return;
   }
   MsgFmtArg *array = nullptr;
   int count = 0;
   char *error = nullptr;
   if (!Collected(&array, &count, &error, nullptr, nullptr, format, FIXED_ARGS)) {
      CHECK(array == nullptr && error != nullptr);
      free(error);
      return;
   }
   CHECK(error == nullptr);
   bool ok;
   std::string direct = FormatArray(format, array, count, &ok);
   MsgFmtArg *copy = MsgFmt_CopyArgs(array, count);
   if (count > 0) {
      CHECK(copy != nullptr);
      bool ok2;
      CHECK(FormatArray(format, copy, count, &ok2) == direct && ok2 == ok);
   }
   MsgFmt_ReleaseArgs(copy, count);
   MsgFmt_ReleaseArgs(array, count);

   alignas(8) static char buf[8192];
   alignas(8) static char moved[8192];
   size_t size = sizeof buf;
   if (!Collected(&array, &count, &error, buf, &size, format, FIXED_ARGS)) {
      return;
   }
   CHECK(size <= sizeof buf);
   bool ok3;
   CHECK(FormatArray(format, array, count, &ok3) == direct && ok3 == ok);
   MsgFmt_ArgsToOffsets(array, count);
   memcpy(moved, buf, size);
   MsgFmtArg *m = reinterpret_cast<MsgFmtArg *>(moved);
   CHECK(MsgFmt_ArgsFromOffsets(m, count, moved + size) == 0);
   CHECK(FormatArray(format, m, count, &ok3) == direct && ok3 == ok);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0 || size > 2048) {
      return 0;
   }
   size_t small = data[0];
   std::string format(reinterpret_cast<const char *>(data + 1), size - 1);
   const char *f = format.c_str();

   bool huge = HasLongNumber(f);
   PreParsed(f, small, huge);
   if (VariadicFits(f)) {
      Variadic(f, small, huge);
   }
   if (!huge) {
      Collecting(f);
   }
   return 0;
}
