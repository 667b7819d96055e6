/*
 * The printf engine.  One formatting loop, instantiated twice: over a C
 * variable argument list (the Str_ family) and over an argument source (the
 * message formatter's pre-parsed, type-checked arguments).
 *
 * Invariants:
 * - The result counts every byte of the complete output, stored or not; a
 *   count above INT_MAX fails the call.
 * - In a caller's buffer at most size - 1 bytes are stored and a NUL follows
 *   them (size 0: nothing is stored).  In allocate mode the buffer always has
 *   room for the stored bytes plus a NUL, and it is freed when the call fails.
 * - A conversion directive is read in order: position "n$", flags,
 *   width ("*", "*n$" or digits), precision, length modifier, conversion.
 *   A format that ends inside a directive ends the output there.
 * - Once any "n$" is met (in a conversion, width or precision) every argument
 *   comes from a table built by scanning the whole format, so positional
 *   and sequential arguments keep one numbering.
 * - A precision never cuts a UTF-8 character in half, except where the
 *   argument source asks for byte-exact cuts.
 * - Floating-point digits are correctly rounded, the same as the C
 *   library's printf writes for every precision; tests hold the two
 *   together over a large table.
 * - Over an argument source (formats read from files and peers) widths and
 *   numeric precisions are capped at 4096: a field never grows past that
 *   bound or its argument's own length, whatever the format asks.
 * - "%n" stores nothing: it is an unknown conversion (printed as "n") over a
 *   variable argument list and a failure over an argument source.
 *
 * Nothing is allocated for integer and string conversions; wide strings
 * longer than a small stack area and positional tables beyond eight entries
 * take one heap block each.
 */
#include "string/bsdfmt.h"

#include "core/safeAlloc.h"
#include "core/utf.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <langinfo.h>
#include <vector>

namespace {

enum : unsigned {
   F_ALT = 1,
   F_ZEROPAD = 2,
   F_LADJUST = 4,
   F_SPACE = 8,
   F_PLUS = 16,
   F_GROUP = 32,
};

/*
 * Numeric conventions.  In locale mode they are read from the current locale
 * the first time a conversion needs them.
 */
struct Conventions {
   bool haveDecimal;
   bool haveGrouping;
   const char *decimal;
   size_t decimalLen;
   const char *sep;
   size_t sepLen;
   const char *grouping;

   void SetExplicit(const char *group, const char *thousands, const char *point)
   {
      haveDecimal = haveGrouping = true;
      decimal = point != nullptr && *point != '\0' ? point : ".";
      decimalLen = strlen(decimal);
      sep = thousands != nullptr ? thousands : "";
      sepLen = strlen(sep);
      grouping = group != nullptr ? group : "";
   }

   void SetLocale()
   {
      haveDecimal = haveGrouping = false;
   }

   void NeedDecimal()
   {
      if (!haveDecimal) {
         decimal = nl_langinfo(RADIXCHAR);
         if (decimal == nullptr || *decimal == '\0') {
            decimal = ".";
         }
         decimalLen = strlen(decimal);
         haveDecimal = true;
      }
   }

   /* The grouping string, or NULL when ' does not group. */
   const char *NeedGrouping()
   {
      if (!haveGrouping) {
         sep = nl_langinfo(THOUSEP);
         grouping = nl_langinfo(GROUPING);
         if (sep == nullptr) {
            sep = "";
         }
         if (grouping == nullptr) {
            grouping = "";
         }
         sepLen = strlen(sep);
         haveGrouping = true;
      }
      /* An empty separator would put NUL bytes into the text. */
      if (sepLen == 0 || sepLen > 8 || !GroupActive(*grouping)) {
         return nullptr;
      }
      return grouping;
   }

   static bool GroupActive(char g) { return g > 0 && g < CHAR_MAX; }
};

/*
 * The output buffer of one call.  Bytes up to limit are stored; in allocate
 * mode the buffer grows instead, always keeping one byte for the NUL.  What
 * is not stored is counted in dropped.
 */
struct Output {
   char *buf;
   size_t cap;
   size_t index;
   size_t limit;
   uint64_t dropped;
   bool alloc;
   bool error;

   uint64_t Count() const { return index + dropped; }

   void Put(const char *p, size_t n)
   {
      if (n <= limit - index) {
         memcpy(buf + index, p, n);
         index += n;
         return;
      }
      PutSlow(p, n, 0, false);
   }

   void PutChar(char c) { Put(&c, 1); }

   void Pad(char c, int64_t n)
   {
      if (n <= 0) {
         return;
      }
      if ((uint64_t)n <= limit - index) {
         memset(buf + index, c, (size_t)n);
         index += (size_t)n;
         return;
      }
      PutSlow(nullptr, (size_t)n, c, true);
   }

   /* Grows the buffer (allocate mode) or stores what fits and counts the rest. */
   __attribute__((noinline)) void PutSlow(const char *p, size_t n, char c, bool pad)
   {
      if (alloc && !error) {
         size_t need = index + n + 1;
         if (need > (size_t)INT_MAX + 1) {
            error = true;       /* the result could not be returned anyway */
         } else {
            size_t newCap = (need + cap - 1) / cap * cap;
            char *q = static_cast<char *>(realloc(buf, newCap));
            if (q == nullptr) {
               error = true;
            } else {
               buf = q;
               cap = newCap;
               limit = cap - 1;
            }
         }
      }
      size_t k = limit - index < n ? limit - index : n;
      if (k != 0) {
         if (pad) {
            memset(buf + index, c, k);
         } else {
            memcpy(buf + index, p, k);
         }
         index += k;
      }
      dropped += n - k;
   }
};

struct Directive {
   unsigned flags;
   int width;
   int prec;          /* -1: none */
   int pos;           /* 0: none */
   int widthPos;      /* -1: no '*'; 0: next argument; else "*n$" */
   int precPos;
   BsdFmtLength len;
   char conv;         /* '\0': the format ended inside the directive */
   bool bad;          /* a position too large for an int */
};

/* Reads decimal digits; false when the value does not fit in an int. */
inline bool ReadNumber(const char *&p, int *out)
{
   int64_t n = 0;
   bool ok = true;
   while (*p >= '0' && *p <= '9') {
      n = n * 10 + (*p - '0');
      if (n > INT_MAX) {
         ok = false;
         n = INT_MAX;
      }
      p++;
   }
   *out = (int)n;
   return ok;
}

/* Reads "n$" after a '*'; p stays put when there is none. */
inline int ReadStarPosition(const char *&p, bool *bad)
{
   if (*p < '1' || *p > '9') {
      return 0;
   }
   const char *q = p;
   int n;
   bool ok = ReadNumber(q, &n);
   if (*q != '$') {
      return 0;
   }
   if (!ok) {
      *bad = true;
   }
   p = q + 1;
   return n;
}

/* Parses one directive; p is just after the '%'. */
inline const char *ParseDirective(const char *p, Directive *s)
{
   s->flags = 0;
   s->width = 0;
   s->prec = -1;
   s->pos = 0;
   s->widthPos = -1;
   s->precPos = -1;
   s->len = BSDFMT_LEN_NONE;
   s->bad = false;

   bool haveWidth = false;
   if (*p >= '1' && *p <= '9') {
      const char *q = p;
      int n;
      bool ok = ReadNumber(q, &n);
      if (*q == '$') {
         s->bad = !ok;
         s->pos = n;
         p = q + 1;
      } else {
         s->width = n;
         haveWidth = true;
         p = q;
      }
   }
   if (!haveWidth) {
      for (;; p++) {
         switch (*p) {
         case '#': s->flags |= F_ALT; continue;
         case '0': s->flags |= F_ZEROPAD; continue;
         case '-': s->flags |= F_LADJUST; continue;
         case '+': s->flags |= F_PLUS; continue;
         case ' ': s->flags |= F_SPACE; continue;
         case '\'': s->flags |= F_GROUP; continue;
         default: break;
         }
         break;
      }
      if (*p == '*') {
         p++;
         s->widthPos = ReadStarPosition(p, &s->bad);
      } else if (*p >= '1' && *p <= '9') {
         ReadNumber(p, &s->width);
      }
   }
   if (*p == '.') {
      p++;
      if (*p == '*') {
         p++;
         s->precPos = ReadStarPosition(p, &s->bad);
      } else {
         ReadNumber(p, &s->prec);
      }
   }
   switch (*p) {
   case 'h':
      if (p[1] == 'h') {
         s->len = BSDFMT_LEN_HH;
         p += 2;
      } else {
         s->len = BSDFMT_LEN_H;
         p++;
      }
      break;
   case 'l':
      if (p[1] == 'l') {
         s->len = BSDFMT_LEN_LL;
         p += 2;
      } else {
         s->len = BSDFMT_LEN_L;
         p++;
      }
      break;
   case 'q':
   case 'L':
      s->len = BSDFMT_LEN_LL;
      p++;
      break;
   case 'j':
      s->len = BSDFMT_LEN_J;
      p++;
      break;
   case 't':
      s->len = BSDFMT_LEN_T;
      p++;
      break;
   case 'z':
   case 'Z':
      s->len = BSDFMT_LEN_Z;
      p++;
      break;
   case 'I':
      if (p[1] == '3' && p[2] == '2') {
         p += 3;
      } else if (p[1] == '6' && p[2] == '4') {
         s->len = BSDFMT_LEN_LL;
         p += 3;
      } else {
         s->len = BSDFMT_LEN_Z;
         p++;
      }
      break;
   default:
      break;
   }
   s->conv = *p;
   if (*p != '\0') {
      p++;
   }
   return p;
}

enum ConvClass {
   C_LITERAL,
   C_SIGNED,
   C_UNSIGNED,
   C_POINTER,
   C_CHAR,
   C_WCHAR,
   C_STRING,
   C_WSTRING,
   C_DOUBLE,
   C_PERCENT_N,
};

/* Classifies a conversion; D, O and U become d, o and u with "l". */
inline ConvClass Classify(Directive *s)
{
   switch (s->conv) {
   case 'D':
      s->len = BSDFMT_LEN_L;
      return C_SIGNED;
   case 'd':
   case 'i':
      return C_SIGNED;
   case 'O':
   case 'U':
      s->len = BSDFMT_LEN_L;
      return C_UNSIGNED;
   case 'o':
   case 'u':
   case 'x':
   case 'X':
      return C_UNSIGNED;
   case 'p':
      return C_POINTER;
   case 'c':
      return s->len == BSDFMT_LEN_L ? C_WCHAR : C_CHAR;
   case 'C':
      return C_WCHAR;
   case 's':
      return s->len == BSDFMT_LEN_L ? C_WSTRING : C_STRING;
   case 'S':
      return C_WSTRING;
   case 'e':
   case 'E':
   case 'f':
   case 'F':
   case 'g':
   case 'G':
      return C_DOUBLE;
   case 'n':
      return C_PERCENT_N;
   default:
      return C_LITERAL;
   }
}

/* ---- Argument sources -------------------------------------------------- */

/* What one argument position holds in a variable argument list. */
enum VaKind : uint8_t {
   K_INT,
   K_UINT,
   K_LONG,
   K_ULONG,
   K_LLONG,
   K_ULLONG,
   K_INTMAX,
   K_UINTMAX,
   K_PTRDIFF,
   K_SIZE,
   K_PTR,
   K_DOUBLE,
   K_LDOUBLE,
   K_WINT,
};

inline VaKind IntKind(BsdFmtLength len, bool isSigned)
{
   switch (len) {
   case BSDFMT_LEN_L: return isSigned ? K_LONG : K_ULONG;
   case BSDFMT_LEN_LL: return isSigned ? K_LLONG : K_ULLONG;
   case BSDFMT_LEN_J: return isSigned ? K_INTMAX : K_UINTMAX;
   case BSDFMT_LEN_T: return K_PTRDIFF;
   case BSDFMT_LEN_Z: return K_SIZE;
   default: return isSigned ? K_INT : K_UINT;
   }
}

/* The position of each argument a directive takes (0: none). */
struct ArgPositions {
   int width;
   int prec;
   int value;
   bool bad;          /* the numbering ran past INT_MAX */
};

inline bool ConsumesArgument(ConvClass c)
{
   return c != C_LITERAL && c != C_PERCENT_N;
}

/* The next sequential position; *bad when there is none. */
inline int NextPosition(int64_t *nextarg, bool *bad)
{
   if (*nextarg > INT_MAX) {
      *bad = true;
      return 0;
   }
   return (int)(*nextarg)++;
}

inline ArgPositions AssignPositions(const Directive &s, ConvClass c, bool percentNTakesArg,
                                    int64_t *nextarg)
{
   ArgPositions a = {0, 0, 0, false};
   if (s.pos != 0) {
      *nextarg = s.pos;
   }
   if (s.widthPos >= 0) {
      a.width = s.widthPos != 0 ? s.widthPos : NextPosition(nextarg, &a.bad);
   }
   if (s.precPos >= 0) {
      a.prec = s.precPos != 0 ? s.precPos : NextPosition(nextarg, &a.bad);
   }
   if (ConsumesArgument(c) || (c == C_PERCENT_N && percentNTakesArg)) {
      a.value = NextPosition(nextarg, &a.bad);
   }
   return a;
}

/*
 * Walks the whole format as the formatting loop does and reports the kind of
 * every argument position it takes.  Stops at a position too large for an
 * int (the loop fails there).
 */
template <class OnArg>
void ScanFormat(const char *format, OnArg onArg)
{
   int64_t nextarg = 1;
   const char *p = format;
   for (;;) {
      p = strchrnul(p, '%');
      if (*p == '\0') {
         return;
      }
      Directive s;
      p = ParseDirective(p + 1, &s);
      if (s.bad || s.conv == '\0') {
         return;
      }
      ConvClass c = Classify(&s);
      ArgPositions a = AssignPositions(s, c, false, &nextarg);
      if (a.bad) {
         return;
      }
      if (a.width > 0) {
         onArg(a.width, K_INT, C_SIGNED);
      }
      if (a.prec > 0) {
         onArg(a.prec, K_INT, C_SIGNED);
      }
      if (a.value > 0) {
         VaKind k = K_INT;
         switch (c) {
         case C_SIGNED: k = IntKind(s.len, true); break;
         case C_UNSIGNED: k = IntKind(s.len, false); break;
         case C_POINTER:
         case C_STRING:
         case C_WSTRING: k = K_PTR; break;
         case C_CHAR: k = K_INT; break;
         case C_WCHAR: k = K_WINT; break;
         case C_DOUBLE: k = s.len == BSDFMT_LEN_LL ? K_LDOUBLE : K_DOUBLE; break;
         default: break;
         }
         onArg(a.value, k, c);
      }
   }
}

/*
 * Arguments from a variable argument list.  Sequential until the first "n$";
 * then the whole format is scanned for the type of every position and all
 * arguments are fetched into a table in position order.
 */
class VaArgs {
public:
   static constexpr bool kPercentNFails = false;
   static constexpr bool kBoundedFields = false;   /* the program's own formats */

   VaArgs(const char *format, va_list args) : format_(format)
   {
      va_copy(cur_, args);
      va_copy(orig_, args);
   }

   ~VaArgs()
   {
      va_end(cur_);
      va_end(orig_);
      if (slots_ != fixed_) {
         free(slots_);
      }
   }

   VaArgs(const VaArgs &) = delete;
   VaArgs &operator=(const VaArgs &) = delete;

   void Positional()
   {
      if (slots_ == nullptr) {
         BuildTable();
      }
   }

   bool Int(int pos, BsdFmtLength len, bool isSigned, uint64_t *value)
   {
      if (slots_ != nullptr) {
         return Slot(pos, value);
      }
      *value = FetchInt(IntKind(len, isSigned));
      return true;
   }

   bool Star(int pos, int *value)
   {
      uint64_t v;
      if (!Int(pos, BSDFMT_LEN_NONE, true, &v)) {
         return false;
      }
      *value = (int)(int64_t)v;
      return true;
   }

   bool Char(int pos, int *value) { return Star(pos, value); }

   bool WideChar(int pos, uint32_t *value)
   {
      uint64_t v;
      if (slots_ != nullptr) {
         if (!Slot(pos, &v)) {
            return false;
         }
      } else {
         v = FetchInt(K_WINT);
      }
      *value = (uint32_t)v;
      return true;
   }

   bool Pointer(int pos, uint64_t *value)
   {
      if (slots_ != nullptr) {
         return Slot(pos, value);
      }
      *value = FetchInt(K_PTR);
      return true;
   }

   bool Double(int pos, bool longDouble, double *value)
   {
      if (slots_ != nullptr) {
         if (pos < 1 || pos > count_) {
            return false;
         }
         *value = slots_[pos - 1].d;
         return true;
      }
      *value = longDouble ? (double)va_arg(cur_, long double) : va_arg(cur_, double);
      return true;
   }

   bool String(int pos, const char **value, bool *exact)
   {
      uint64_t v;
      if (!Pointer(pos, &v)) {
         return false;
      }
      *value = reinterpret_cast<const char *>((uintptr_t)v);
      *exact = false;
      return true;
   }

   bool WideString(int pos, const uint32_t **value)
   {
      uint64_t v;
      if (!Pointer(pos, &v)) {
         return false;
      }
      *value = reinterpret_cast<const uint32_t *>((uintptr_t)v);
      return true;
   }

private:
   union Value {
      uint64_t u;
      double d;
   };

   uint64_t FetchInt(VaKind k)
   {
      return FetchIntFrom(cur_, k);
   }

   static uint64_t FetchIntFrom(va_list &ap, VaKind k)
   {
      switch (k) {
      case K_INT: return (uint64_t)(int64_t)va_arg(ap, int);
      case K_UINT: return va_arg(ap, unsigned int);
      case K_LONG: return (uint64_t)va_arg(ap, long);
      case K_ULONG: return va_arg(ap, unsigned long);
      case K_LLONG: return (uint64_t)va_arg(ap, long long);
      case K_ULLONG: return va_arg(ap, unsigned long long);
      case K_INTMAX: return (uint64_t)va_arg(ap, intmax_t);
      case K_UINTMAX: return va_arg(ap, uintmax_t);
      case K_PTRDIFF: return (uint64_t)va_arg(ap, ptrdiff_t);
      case K_SIZE: return va_arg(ap, size_t);
      case K_PTR: return (uintptr_t)va_arg(ap, void *);
      case K_WINT: return va_arg(ap, wint_t);
      default: return 0;
      }
   }

   bool Slot(int pos, uint64_t *value)
   {
      if (pos < 1 || pos > count_) {
         return false;
      }
      *value = slots_[pos - 1].u;
      return true;
   }

   void SetKind(VaKind *&kinds, int &size, int pos, VaKind k)
   {
      if (pos > size) {
         int newSize = size * 2 > pos + 1 ? size * 2 : pos + 1;
         VaKind *n = static_cast<VaKind *>(Util_SafeMalloc((size_t)newSize));
         memcpy(n, kinds, (size_t)size);
         memset(n + size, K_INT, (size_t)(newSize - size));
         if (kinds != fixedKinds_) {
            free(kinds);
         }
         kinds = n;
         size = newSize;
      }
      kinds[pos - 1] = k;
      if (pos > count_) {
         count_ = pos;
      }
   }

   /* Types of every position the format names, then all values in order. */
   void BuildTable()
   {
      VaKind *kinds = fixedKinds_;
      int size = kFixed;
      memset(fixedKinds_, K_INT, sizeof fixedKinds_);
      count_ = 0;

      ScanFormat(format_, [&](int pos, VaKind k, ConvClass) { SetKind(kinds, size, pos, k); });

      slots_ = count_ <= kFixed
                  ? fixed_
                  : static_cast<Value *>(Util_SafeCalloc((size_t)count_, sizeof(Value)));
      for (int i = 0; i < count_; i++) {
         switch (kinds[i]) {
         case K_DOUBLE: slots_[i].d = va_arg(orig_, double); break;
         case K_LDOUBLE: slots_[i].d = (double)va_arg(orig_, long double); break;
         default: slots_[i].u = FetchIntFrom(orig_, kinds[i]); break;
         }
      }
      if (kinds != fixedKinds_) {
         free(kinds);
      }
   }

   static constexpr int kFixed = 8;
   const char *format_;
   va_list cur_;
   va_list orig_;
   Value *slots_ = nullptr;
   int count_ = 0;
   Value fixed_[kFixed];
   VaKind fixedKinds_[kFixed];
};

/* Arguments from an argument source. */
class SourceArgs {
public:
   static constexpr bool kPercentNFails = true;
   static constexpr bool kBoundedFields = true;    /* formats from files and peers */

   explicit SourceArgs(BsdFmtArgSource *src) : src_(src) {}
   void Positional() {}
   bool Int(int pos, BsdFmtLength len, bool isSigned, uint64_t *value)
   {
      return src_->Int(pos, len, isSigned, value);
   }
   bool Star(int pos, int *value) { return src_->Star(pos, value); }
   bool Char(int pos, int *value) { return src_->Char(pos, value); }
   bool WideChar(int pos, uint32_t *value) { return src_->WideChar(pos, value); }
   bool Pointer(int pos, uint64_t *value) { return src_->Pointer(pos, value); }
   bool Double(int pos, bool longDouble, double *value)
   {
      return src_->Double(pos, longDouble, value);
   }
   bool String(int pos, const char **value, bool *exact)
   {
      return src_->String(pos, value, exact);
   }
   bool WideString(int pos, const uint32_t **value) { return src_->WideString(pos, value); }

private:
   BsdFmtArgSource *src_;
};

/* ---- Output helpers ----------------------------------------------------- */

/*
 * Pads and prints one conversion: spaces up to the width (unless '-' or
 * '0'), the sign, the prefix, zeros up to the width (with '0'), zeros up to
 * dprec, the body, spaces up to the width (with '-').
 */
template <class Body>
inline void Emit(Output &out, unsigned flags, int width, char sign, const char *prefix,
                 size_t prefixLen, int64_t dprec, int64_t size, Body body)
{
   int64_t realsz = (dprec > size ? dprec : size) + (sign != 0 ? 1 : 0) + (int64_t)prefixLen;
   int64_t pad = width > realsz ? width - realsz : 0;
   if ((flags & (F_LADJUST | F_ZEROPAD)) == 0) {
      out.Pad(' ', pad);
   }
   if (sign != 0) {
      out.PutChar(sign);
   }
   if (prefixLen != 0) {
      out.Put(prefix, prefixLen);
   }
   if ((flags & (F_LADJUST | F_ZEROPAD)) == F_ZEROPAD) {
      out.Pad('0', pad);
   }
   out.Pad('0', dprec - size);
   body();
   if (flags & F_LADJUST) {
      out.Pad(' ', pad);
   }
}

inline void EmitBytes(Output &out, unsigned flags, int width, const char *p, size_t n)
{
   Emit(out, flags, width, 0, nullptr, 0, 0, (int64_t)n, [&] { out.Put(p, n); });
}

} // namespace

/*
 * Correctly rounded digits, as the C library's printf writes them: the
 * exact decimal value of the double rounded once, ties to even.
 * std::to_chars with a precision produces exactly those for any precision
 * (and much faster than a conversion of our own); a double's exact
 * expansion ends after 1074 fraction digits and 767 significant ones, so
 * larger requests are answered with those and the caller pads with zeros.
 */
namespace {

constexpr int kMaxFractionDigits = 1074;
constexpr int kMaxSignificantDigits = 800;

bool NonFinite(double value, int *decpt, int *negative, char *digits)
{
   if (std::isfinite(value)) {
      return false;
   }
   *negative = 0;
   *decpt = 0;
   strcpy(digits, std::isnan(value) ? (std::signbit(value) ? "-nan" : "nan")
                                    : (std::signbit(value) ? "-inf" : "inf"));
   return true;
}

} // namespace

/*
 * printf's "%.*f" of the magnitude, the integer digits and the fraction run
 * together, leading zeros of a value below 1 moved into the decimal-point
 * position (the shape of the C library's fcvt_r).
 */
extern "C" void
BsdFmt_FixedDigits(double value, int ndigit, int *decpt, int *negative, char *digits)
{
   if (NonFinite(value, decpt, negative, digits)) {
      return;
   }
   *negative = std::signbit(value) ? 1 : 0;
   if (*negative) {
      value = -value;
   }
   if (ndigit < 0) {
      ndigit = 0;
   }
   char text[BSDFMT_DIGITS_SIZE];
   std::to_chars_result r =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed,
                    ndigit < kMaxFractionDigits ? ndigit : kMaxFractionDigits);
   size_t n = (size_t)(r.ptr - text);
   size_t i = 0;
   while (i < n && text[i] >= '0' && text[i] <= '9') {
      i++;
   }
   int point = (int)i;
   size_t out;
   if (i < n) {
      i++;
      memcpy(digits, text, (size_t)point);
      out = (size_t)point;
      if (point == 1 && text[0] == '0' && value != 0.0) {
         point = 0;
         out = 0;
         while (i < n && text[i] == '0') {
            point--;
            i++;
         }
      }
      memcpy(digits + out, text + i, n - i);
      out += n - i;
   } else {
      memcpy(digits, text, n);
      out = n;
   }
   digits[out] = '\0';
   *decpt = point;
}

/*
 * printf's "%.*e" of the magnitude with ndigit - 1 fraction digits: ndigit
 * significant digits, the value being 0.DIGITS times 10 to *decpt (the shape
 * of the C library's ecvt_r).
 */
extern "C" void
BsdFmt_SignificantDigits(double value, int ndigit, int *decpt, int *negative, char *digits)
{
   if (NonFinite(value, decpt, negative, digits)) {
      return;
   }
   *negative = std::signbit(value) ? 1 : 0;
   if (*negative) {
      value = -value;
   }
   if (ndigit <= 0) {
      digits[0] = '\0';
      *decpt = 1;
      return;
   }
   if (ndigit > kMaxSignificantDigits) {
      ndigit = kMaxSignificantDigits;
   }
   char text[BSDFMT_DIGITS_SIZE];
   std::to_chars_result r = std::to_chars(text, text + sizeof text, value,
                                          std::chars_format::scientific, ndigit - 1);
   const char *e = text;
   while (e < r.ptr && *e != 'e') {
      e++;
   }
   size_t out = 0;
   for (const char *p = text; p < e; p++) {
      if (*p != '.') {
         digits[out++] = *p;
      }
   }
   digits[out] = '\0';
   int exponent = 0;
   std::from_chars(e + (e[1] == '+' ? 2 : 1), r.ptr, exponent);
   *decpt = exponent + 1;
}

extern "C" size_t
BsdFmt_Utf8WholeLength(const char *s, size_t n)
{
   if (n == 0) {
      return 0;
   }
   size_t i = n - 1;
   while (i > 0 && ((unsigned char)s[i] & 0xC0) == 0x80) {
      i--;
   }
   signed char lead = (signed char)s[i];
   if (lead >= 0) {
      return n;
   }
   size_t seq = n - i;
   if (seq > 7) {
      return n;          /* no lead byte announces that many: not a cut character */
   }
   return (lead >> (7 - seq)) == -2 ? n : i;
}

namespace {

const char kDigitPairs[] =
   "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
   "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
   "8081828384858687888990919293949596979899";

/* Decimal digits of v ending at end; returns the first digit. */
inline char *Decimal(uint64_t v, char *end)
{
   char *p = end;
   while (v >= 100) {
      unsigned r = (unsigned)(v % 100);
      v /= 100;
      p -= 2;
      memcpy(p, kDigitPairs + r * 2, 2);
   }
   if (v >= 10) {
      p -= 2;
      memcpy(p, kDigitPairs + v * 2, 2);
   } else {
      *--p = (char)('0' + v);
   }
   return p;
}

/* Decimal digits with a separator after each group (grouping non-NULL). */
char *DecimalGrouped(uint64_t v, char *end, const char *grouping, const char *sep,
                     size_t sepLen)
{
   char *p = end;
   int ndig = 0;
   do {
      *--p = (char)('0' + v % 10);
      v /= 10;
      ndig++;
      if (v != 0 && Conventions::GroupActive(*grouping) && ndig == *grouping) {
         p -= sepLen;
         memcpy(p, sep, sepLen);
         ndig = 0;
         if (grouping[1] != '\0') {
            grouping++;
         }
      }
   } while (v != 0);
   return p;
}

/* Number of separators the integer part of ndigits digits gets. */
int64_t SeparatorCount(int64_t ndigits, const char *grouping)
{
   int64_t n = 0;
   while (Conventions::GroupActive(*grouping) && ndigits > *grouping) {
      ndigits -= *grouping;
      n++;
      if (grouping[1] != '\0') {
         grouping++;
      }
   }
   return n;
}

/* ---- Conversions ------------------------------------------------------- */

const char kLowerDigits[] = "0123456789abcdef";
const char kUpperDigits[] = "0123456789ABCDEF";

/* Work area for integer digits: 22 octal digits or 20 decimal digits with
 * up to 19 separators of up to 8 bytes. */
constexpr size_t kIntBuf = 192;

void FormatInteger(Output &out, Conventions &conv, Directive &s, ConvClass c, uint64_t raw)
{
   char buf[kIntBuf];
   char *end = buf + kIntBuf;
   char sign = 0;
   uint64_t v;
   int base = 10;
   const char *xdigs = kLowerDigits;
   const char *prefix = nullptr;
   unsigned flags = s.flags;

   if (c == C_SIGNED) {
      int64_t sv;
      switch (s.len) {
      case BSDFMT_LEN_HH: sv = (signed char)raw; break;
      case BSDFMT_LEN_H: sv = (short)raw; break;
      case BSDFMT_LEN_NONE: sv = (int)raw; break;
      default: sv = (int64_t)raw; break;
      }
      if (sv < 0) {
         v = 0 - (uint64_t)sv;
         sign = '-';
      } else {
         v = (uint64_t)sv;
         sign = (flags & F_PLUS) ? '+' : (flags & F_SPACE) ? ' ' : 0;
      }
   } else {
      if (c == C_POINTER) {
         v = raw;
      } else {
         switch (s.len) {
         case BSDFMT_LEN_HH: v = (unsigned char)raw; break;
         case BSDFMT_LEN_H: v = (unsigned short)raw; break;
         case BSDFMT_LEN_NONE: v = (unsigned int)raw; break;
         default: v = raw; break;
         }
      }
      switch (s.conv) {
      case 'o':
      case 'O':
         base = 8;
         break;
      case 'x':
         base = 16;
         if ((flags & F_ALT) && v != 0) {
            prefix = "0x";
         }
         break;
      case 'X':
         base = 16;
         xdigs = kUpperDigits;
         if ((flags & F_ALT) && v != 0) {
            prefix = "0X";
         }
         break;
      case 'p':
         base = 16;
         xdigs = kUpperDigits;
         break;
      default:
         break;
      }
   }

   int dprec = s.prec;
   if (dprec >= 0) {
      flags &= ~F_ZEROPAD;
   }

   char *cp = end;
   if (v != 0 || s.prec != 0) {
      switch (base) {
      case 10: {
         const char *grouping = (flags & F_GROUP) ? conv.NeedGrouping() : nullptr;
         cp = grouping != nullptr ? DecimalGrouped(v, end, grouping, conv.sep, conv.sepLen)
                                  : Decimal(v, end);
         break;
      }
      case 8:
         do {
            *--cp = (char)('0' + (v & 7));
            v >>= 3;
         } while (v != 0);
         if ((flags & F_ALT) && *cp != '0') {
            *--cp = '0';
         }
         break;
      default:
         do {
            *--cp = xdigs[v & 15];
            v >>= 4;
         } while (v != 0);
         break;
      }
   } else if (base == 8 && (flags & F_ALT)) {
      *--cp = '0';
   }

   size_t size = (size_t)(end - cp);
   Emit(out, flags, s.width, sign, prefix, prefix != nullptr ? 2 : 0,
        dprec, (int64_t)size, [&] { out.Put(cp, size); });
}

inline bool EqualNoCase(const char *a, const char *b)
{
   for (; *b != '\0'; a++, b++) {
      char x = *a;
      if (x >= 'A' && x <= 'Z') {
         x = (char)(x - 'A' + 'a');
      }
      if (x != *b) {
         return false;
      }
   }
   return *a == '\0';
}

/* Prints up to want digits from [cp, end) and zeros for the rest. */
inline void DigitsAndPad(Output &out, const char *cp, const char *end, int64_t want)
{
   int64_t have = end - cp;
   if (have > want) {
      have = want;
   }
   if (have > 0) {
      out.Put(cp, (size_t)have);
   }
   out.Pad('0', want - (have > 0 ? have : 0));
}

/*
 * The integer part of a fixed-point number, ndigits digits from [cp, end)
 * (zeros past end), with separators by the grouping rule.  A double has at
 * most 309 integer digits, so the group list is bounded.
 */
void GroupedDigits(Output &out, const Conventions &conv, const char *grouping, const char *cp,
                   const char *end, int64_t ndigits)
{
   constexpr int kMaxGroups = 400;
   int sizes[kMaxGroups];
   int n = 0;
   int64_t lead = ndigits;
   const char *g = grouping;
   while (Conventions::GroupActive(*g) && lead > *g && n < kMaxGroups) {
      sizes[n++] = *g;
      lead -= *g;
      if (g[1] != '\0') {
         g++;
      }
   }
   DigitsAndPad(out, cp, end, lead);
   cp = end - cp > lead ? cp + lead : end;
   for (int i = n - 1; i >= 0; i--) {
      out.Put(conv.sep, conv.sepLen);
      DigitsAndPad(out, cp, end, sizes[i]);
      cp = end - cp > sizes[i] ? cp + sizes[i] : end;
   }
}

constexpr size_t kCvtBuf = BSDFMT_DIGITS_SIZE;

bool FormatDouble(Output &out, Conventions &conv, Directive &s, double value)
{
   char ch = s.conv;
   bool upper = ch == 'E' || ch == 'F' || ch == 'G';
   char lower = upper ? (char)(ch - 'A' + 'a') : ch;
   unsigned flags = s.flags;
   int64_t prec = s.prec;
   char expchar = 0;
   bool fixedDigits = false;

   switch (lower) {
   case 'e':
      expchar = ch;
      prec = prec < 0 ? 7 : prec + 1;   /* significant digits */
      break;
   case 'f':
      if (prec < 0) {
         prec = 6;
      }
      fixedDigits = true;
      break;
   default:   /* g */
      expchar = upper ? 'E' : 'e';
      if (prec == 0) {
         prec = 1;
      } else if (prec < 0) {
         prec = 6;
      }
      break;
   }

   char digits[kCvtBuf];
   int decpt = 0;
   int negative = 0;
   /* The digit functions bound the digits they return; the rest are zeros. */
   int ndigits = prec > INT_MAX ? INT_MAX : (int)prec;
   if (fixedDigits) {
      BsdFmt_FixedDigits(value, ndigits, &decpt, &negative, digits);
   } else {
      BsdFmt_SignificantDigits(value, ndigits, &decpt, &negative, digits);
   }

   const char *cp = digits;
   char sign = negative ? '-' : (flags & F_PLUS) ? '+' : (flags & F_SPACE) ? ' ' : 0;

   if (decpt == 9999 || EqualNoCase(cp, "inf") || EqualNoCase(cp, "-inf") ||
       EqualNoCase(cp, "nan") || EqualNoCase(cp, "-nan")) {
      if (*cp == '-') {
         sign = '-';
         cp++;
      }
      bool nan = *cp == 'n' || *cp == 'N';
      const char *text = nan ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
      Emit(out, flags & ~F_ZEROPAD, s.width, sign, nullptr, 0, 0, 3,
           [&] { out.Put(text, 3); });
      return true;
   }

   int64_t ndig = (int64_t)strlen(cp);
   while (ndig > 0 && cp[ndig - 1] == '0') {
      ndig--;
   }
   if (!fixedDigits && ndig == 0) {
      if (*cp == '\0') {
         cp = "0";
         decpt = 1;
      }
      ndig = 1;
   }

   int64_t expt = decpt;
   if (lower == 'g') {
      if (expt > -4 && expt <= prec) {
         expchar = 0;   /* f style */
         int64_t p = (flags & F_ALT) ? prec - expt : ndig - expt;
         prec = p < 0 ? 0 : p;
      } else if (!(flags & F_ALT)) {
         prec = ndig;
      }
   }

   conv.NeedDecimal();
   const char *point = conv.decimal;
   size_t pointLen = conv.decimalLen;
   const char *digitsEnd = cp + ndig;

   if (expchar != 0) {
      /* d.ddde±dd: prec is the number of significant digits. */
      if (ndig > prec) {
         ndig = prec;
         digitsEnd = cp + ndig;
      }
      char expstr[16];
      int e = (int)expt - 1;
      char *ep = expstr + sizeof expstr;
      unsigned ue = e < 0 ? (unsigned)-e : (unsigned)e;
      ep = Decimal(ue, ep);
      if (ue < 10) {
         *--ep = '0';
      }
      *--ep = e < 0 ? '-' : '+';
      *--ep = expchar;
      size_t expsize = (size_t)(expstr + sizeof expstr - ep);
      bool withPoint = prec > 1 || (flags & F_ALT);
      int64_t size = (int64_t)expsize + prec + (withPoint ? (int64_t)pointLen : 0);
      Emit(out, flags, s.width, sign, nullptr, 0, 0, size, [&] {
         out.Put(cp, 1);
         if (withPoint) {
            out.Put(point, pointLen);
            if (ndig > 1) {
               out.Put(cp + 1, (size_t)(ndig - 1));
            }
            out.Pad('0', prec - ndig);
         }
         out.Put(ep, expsize);
      });
      return true;
   }

   /* ddd.ddd */
   bool withPoint = prec != 0 || (flags & F_ALT);
   const char *grouping = (flags & F_GROUP) && expt > 0 ? conv.NeedGrouping() : nullptr;
   int64_t nseps = grouping != nullptr ? SeparatorCount(expt, grouping) : 0;
   int64_t size = (expt > 0 ? expt : 1) + (withPoint ? (int64_t)pointLen + prec : 0) +
                  nseps * (int64_t)(grouping != nullptr ? conv.sepLen : 0);
   Emit(out, flags, s.width, sign, nullptr, 0, 0, size, [&] {
      const char *dp = cp;
      int64_t fraction = prec;
      if (expt <= 0) {
         out.PutChar('0');
         if (withPoint) {
            out.Put(point, pointLen);
         }
         out.Pad('0', -expt);
         fraction += expt;
      } else {
         if (grouping == nullptr) {
            DigitsAndPad(out, dp, digitsEnd, expt);
         } else {
            GroupedDigits(out, conv, grouping, dp, digitsEnd, expt);
         }
         dp = cp + expt < digitsEnd ? cp + expt : digitsEnd;
         if (withPoint) {
            out.Put(point, pointLen);
         }
      }
      DigitsAndPad(out, dp, digitsEnd, fraction);
   });
   return true;
}

/* Wide strings are converted through this much stack before the heap. */
constexpr size_t kWideStack = 256;

bool FormatWideString(Output &out, Directive &s, const uint32_t *ws)
{
   size_t limit = s.prec >= 0 ? (size_t)s.prec : SIZE_MAX;
   size_t need = 0;
   const uint32_t *e = ws;
   while (*e != 0) {
      size_t n = (size_t)Utf_Utf32Utf8Length(*e);
      if (need + n > limit) {
         break;
      }
      need += n;
      e++;
   }
   char stack[kWideStack];
   char *buf = need <= sizeof stack ? stack : static_cast<char *>(malloc(need));
   if (buf == nullptr) {
      return false;
   }
   const Utf32 *src = ws;
   Utf8 *dst = reinterpret_cast<Utf8 *>(buf);
   Utf_Utf32ToUtf8(&src, e, &dst, dst + need, UTF_LENIENT);
   EmitBytes(out, s.flags, s.width, buf, need);
   if (buf != stack) {
      free(buf);
   }
   return true;
}

/* Conversion characters that cannot start a flag, width, precision or
 * length modifier. */
struct PlainTable {
   bool v[256];
   constexpr PlainTable() : v()
   {
      for (const char *c = "diouxXDOUpcCsSeEfFgGnaAk%"; *c != '\0'; c++) {
         v[(unsigned char)*c] = true;
      }
   }
   constexpr bool operator[](unsigned char c) const { return v[c]; }
};
constexpr PlainTable kPlainConversion;

/* Next '%' or the NUL: short literal runs are the rule in formats. */
inline const char *FindPercent(const char *p)
{
   for (int i = 0; i < 16; i++, p++) {
      if (*p == '%' || *p == '\0') {
         return p;
      }
   }
   return strchrnul(p, '%');
}

/* The widest field and the longest precision a format from outside gets. */
constexpr int kFieldBound = 4096;

template <class Args>
int Run(Output &out, Conventions &conv, const char *format, Args &args)
{
   static const char kNull[] = "(null)";
   const char *p = format;
   int64_t nextarg = 1;

   for (;;) {
      const char *q = FindPercent(p);
      if (q != p) {
         out.Put(p, (size_t)(q - p));
      }
      if (*q == '\0') {
         break;
      }
      Directive s;
      if (kPlainConversion[(unsigned char)q[1]]) {
         /* The common bare "%d", "%s": nothing to parse. */
         s = Directive{0, 0, -1, 0, -1, -1, BSDFMT_LEN_NONE, q[1], false};
         p = q + 2;
      } else {
         p = ParseDirective(q + 1, &s);
      }
      if (s.bad) {
         return -1;
      }
      if (s.conv == '\0') {
         break;
      }
      ConvClass c = Classify(&s);
      if (s.pos != 0 || s.widthPos > 0 || s.precPos > 0) {
         args.Positional();
      }
      ArgPositions a = AssignPositions(s, c, Args::kPercentNFails, &nextarg);
      if (a.bad) {
         return -1;
      }
      if (s.widthPos >= 0) {
         int w;
         if (!args.Star(a.width, &w)) {
            return -1;
         }
         if (w < 0) {
            s.flags |= F_LADJUST;
            w = w == INT_MIN ? INT_MAX : -w;
         }
         s.width = w;
      }
      if (s.precPos >= 0) {
         int pr;
         if (!args.Star(a.prec, &pr)) {
            return -1;
         }
         s.prec = pr < 0 ? -1 : pr;
      }
      if constexpr (Args::kBoundedFields) {
         /* A format from outside never makes the output grow by its numbers:
          * padding and zeros stop at the bound, the argument itself is whole. */
         if (s.width > kFieldBound) {
            s.width = kFieldBound;
         }
         if (s.prec > kFieldBound && c != C_STRING && c != C_WSTRING) {
            s.prec = kFieldBound;
         }
      }

      switch (c) {
      case C_SIGNED:
      case C_UNSIGNED: {
         uint64_t v;
         if (!args.Int(a.value, s.len, c == C_SIGNED, &v)) {
            return -1;
         }
         FormatInteger(out, conv, s, c, v);
         break;
      }
      case C_POINTER: {
         uint64_t v;
         if (!args.Pointer(a.value, &v)) {
            return -1;
         }
         s.flags &= ~(F_PLUS | F_SPACE | F_ALT);
         FormatInteger(out, conv, s, c, v);
         break;
      }
      case C_CHAR: {
         int v;
         if (!args.Char(a.value, &v)) {
            return -1;
         }
         char b = (char)v;
         EmitBytes(out, s.flags, s.width, &b, 1);
         break;
      }
      case C_WCHAR: {
         uint32_t wc;
         if (!args.WideChar(a.value, &wc)) {
            return -1;
         }
         char mb[MB_LEN_MAX];
         mbstate_t state;
         memset(&state, 0, sizeof state);
         size_t n = wcrtomb(mb, (wchar_t)wc, &state);
         if (n == (size_t)-1) {
            return -1;
         }
         EmitBytes(out, s.flags, s.width, mb, n);
         break;
      }
      case C_STRING: {
         const char *str;
         bool exact = false;
         if (!args.String(a.value, &str, &exact)) {
            return -1;
         }
         if (str == nullptr) {
            str = kNull;
         }
         size_t n;
         if (s.prec >= 0) {
            n = strnlen(str, (size_t)s.prec);
            if (!exact) {
               n = BsdFmt_Utf8WholeLength(str, n);
            }
         } else {
            n = strlen(str);
         }
         EmitBytes(out, s.flags, s.width, str, n);
         break;
      }
      case C_WSTRING: {
         const uint32_t *ws;
         if (!args.WideString(a.value, &ws)) {
            return -1;
         }
         if (ws == nullptr) {
            size_t n = s.prec >= 0 ? strnlen(kNull, (size_t)s.prec) : sizeof kNull - 1;
            EmitBytes(out, s.flags, s.width, kNull, n);
         } else if (!FormatWideString(out, s, ws)) {
            return -1;
         }
         break;
      }
      case C_DOUBLE: {
         double d;
         if (!args.Double(a.value, s.len == BSDFMT_LEN_LL, &d)) {
            return -1;
         }
         if (!FormatDouble(out, conv, s, d)) {
            return -1;
         }
         break;
      }
      case C_PERCENT_N:
         if (Args::kPercentNFails) {
            return -1;
         }
         [[fallthrough]];
      case C_LITERAL:
         EmitBytes(out, s.flags, s.width, &s.conv, 1);
         break;
      }
      if (out.error) {
         return -1;
      }
   }
   return out.error || out.Count() > (uint64_t)INT_MAX ? -1 : (int)out.Count();
}

/* Sets up the output buffer, runs the loop and settles the buffer. */
template <class Args>
int Engine(char **outbuf, size_t bufSize, const char *format, Conventions &conv, Args &args)
{
   Output out;
   out.index = 0;
   out.dropped = 0;
   out.error = false;
   out.alloc = *outbuf == nullptr;
   if (out.alloc) {
      size_t flen = strlen(format);
      out.cap = flen == 0 ? 1 : (flen / 64 + 1) * 64;
      out.buf = static_cast<char *>(malloc(out.cap));
      if (out.buf == nullptr) {
         return -1;
      }
   } else {
      out.buf = *outbuf;
      out.cap = bufSize;
   }
   out.limit = out.cap != 0 ? out.cap - 1 : 0;

   int result = Run(out, conv, format, args);

   if (out.alloc) {
      if (result < 0) {
         free(out.buf);
         return -1;
      }
      out.buf[out.index] = '\0';
      *outbuf = out.buf;
   } else if (out.cap != 0) {
      out.buf[out.index] = '\0';
   }
   return result;
}

} // namespace

extern "C" int
BsdFmt_Engine(char **outbuf, const char *grouping, const char *thousandsSep,
              const char *decimalPoint, size_t bufSize, const char *format, va_list args)
{
   Conventions conv;
   conv.SetExplicit(grouping, thousandsSep, decimalPoint);
   VaArgs va(format, args);
   return Engine(outbuf, bufSize, format, conv, va);
}

extern "C" int
BsdFmt_LocaleVsnprintf(char **outbuf, size_t bufSize, const char *format, va_list args)
{
   Conventions conv;
   conv.SetLocale();
   VaArgs va(format, args);
   return Engine(outbuf, bufSize, format, conv, va);
}

extern "C" int
BsdFmt_ClassicVsnprintf(char **outbuf, size_t bufSize, const char *format, va_list args)
{
   return BsdFmt_Engine(outbuf, "", ",", ".", bufSize, format, args);
}

int
BsdFmt_SourceVsnprintf(char **outbuf, size_t bufSize, const char *format,
                       BsdFmtArgSource *source)
{
   Conventions conv;
   conv.SetLocale();
   SourceArgs src(source);
   return Engine(outbuf, bufSize, format, conv, src);
}

int
BsdFmt_ArgumentKinds(const char *format, char *kinds, int maxKinds)
{
   int highest = 0;
   bool fits = true;
   std::vector<bool> seen((size_t)(maxKinds > 0 ? maxKinds : 0), false);
   for (int i = 0; i < maxKinds; i++) {
      kinds[i] = 'i';
   }
   ScanFormat(format, [&](int pos, VaKind k, ConvClass c) {
      if (pos > highest) {
         highest = pos;
      }
      if (pos > maxKinds) {
         fits = false;
         return;
      }
      char letter;
      switch (k) {
      case K_INT:
      case K_UINT:
      case K_WINT: letter = 'i'; break;
      case K_PTR: letter = c == C_STRING ? 's' : c == C_WSTRING ? 'w' : 'p'; break;
      case K_DOUBLE: letter = 'd'; break;
      case K_LDOUBLE: letter = 'D'; break;
      default: letter = 'l'; break;
      }
      if (seen[pos - 1] && kinds[pos - 1] != letter) {
         fits = false;     /* one argument taken as two types */
      }
      seen[pos - 1] = true;
      kinds[pos - 1] = letter;
   });
   return fits ? highest : -1;
}

extern "C" int
BsdFmt_ByteToWide(char byte)
{
   if (byte == '\0') {
      return -1;
   }
   wchar_t wc;
   mbstate_t state;
   memset(&state, 0, sizeof state);
   size_t n = mbrtowc(&wc, &byte, 1, &state);
   if (n == (size_t)-1 || n == (size_t)-2) {
      return -1;
   }
   return (int)wc;
}
