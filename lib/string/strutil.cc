/*
 * String utilities (see strutil.h).  The number parsers sit on the C
 * library's strto* conversions with errno cleared first and accept only a
 * whole string; the list functions work in place on writable strings.
 */
#include "string/strutil.h"

#include "log/log.h"
#include "core/panic.h"
#include "system/posix.h"
#include "core/safeAlloc.h"
#include "string/bsdfmt.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <pwd.h>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

namespace {

bool IsDelimiter(char c, const char *delimiters)
{
   // strchr also finds the terminating NUL of delimiters, so '\0' must be ruled out first;
   // otherwise the token scanner would skip the end of its string as if it were a delimiter.
   return c != '\0' && strchr(delimiters, c) != nullptr;
}

/* Walks the items of a list; f(start, length) returns true to stop. */
template <class F>
const char *FindItem(const char *list, char delimiter, F match)
{
   const char *p = list;
   // Empty items count: "a,,b" is walked as "a", "" and "b", and an empty list as one empty item.
   // The returned pointer is the start of the matching item inside list.
   for (;;) {
      const char *d = strchr(p, delimiter);
      size_t len = d != nullptr ? (size_t)(d - p) : strlen(p);
      if (match(p, len)) {
         return p;
      }
      if (d == nullptr) {
         return nullptr;
      }
      p = d + 1;
   }
}

bool HasItem(const char *list, char delimiter, const char *item, bool caseless)
{
   if (list == nullptr) {
      return false;
   }
   size_t n = strlen(item);
   return FindItem(list, delimiter, [&](const char *p, size_t len) {
             // The lengths must agree first, since the bounded comparison alone would let "ab"
             // match the item "abc".
             return len == n && (caseless ? strncasecmp(p, item, n) : strncmp(p, item, n)) == 0;
          }) != nullptr;
}

void RemoveItem(char *list, char delimiter, const char *item, bool caseless)
{
   size_t n = strlen(item);
   const char *hit = FindItem(list, delimiter, [&](const char *p, size_t len) {
      return len == n && (caseless ? strncasecmp(p, item, n) : strncmp(p, item, n)) == 0;
   });
   if (hit == nullptr) {
      return;
   }
   // Adding the offset of the hit to list gives a writable pointer without casting away const.
   char *p = list + (hit - list);
   char *next = p + n;
   if (*next == delimiter) {
      // Only the first match goes. Removing "b" from "a,b,c" moves "c" and its NUL over "b,",
      // leaving "a,c"; source and target overlap, hence memmove.
      memmove(p, next + 1, strlen(next + 1) + 1);
   } else if (p > list) {
      p[-1] = '\0';      /* the last of several: drop the delimiter in front */
   } else {
      *p = '\0';
   }
}

/* Whether the text (after white space) starts with a minus sign. */
bool Negative(const char *s)
{
   // isspace is undefined for negative arguments other than EOF, so a possibly signed char is cast
   // first. strtoul skips the same white space before it looks for a sign.
   while (isspace((unsigned char)*s)) {
      s++;
   }
   return *s == '-';
}

/* Digits converted and nothing after them. */
bool Whole(const char *s, const char *end)
{
   // The strto* functions leave end at s when they convert nothing, so "" fails the first test and
   // "12x" the second.
   return end != s && *end == '\0';
}

template <class F>
bool NextToken(unsigned int *index, const char *string, const char *delimiters, F parse)
{
   // The index moves past the token even when parse rejects it, so a false result can mean either
   // the end of the string or a malformed token.
   char *token = StrUtil_GetNextToken(index, string, delimiters);
   if (token == nullptr) {
      return false;
   }
   bool ok = parse(token);
   free(token);
   return ok;
}

// Guards gHomeOverride, both the pointer and the heap string it owns; NULL there means that no
// override is set.
std::mutex gHomeLock;
char *gHomeOverride = nullptr;

const char kExpand[] = "Util_ExpandString";

/* The replacement of a leading "~" or "~user" chunk. */
std::string ExpandHome(const std::string &chunk)
{
   {
      // The returned std::string is built while the lock is still held, so the setter cannot free
      // the text during the copy. An override replaces "~user" as well as a plain "~".
      std::lock_guard<std::mutex> hold(gHomeLock);
      if (gHomeOverride != nullptr) {
         return gHomeOverride;
      }
   }
   // A chunk longer than "~" names a user. A failed lookup hands the chunk back as it is, so
   // "~bob/x" then stays literal.
   if (chunk.size() > 1) {
      std::string user = chunk.substr(1);
      struct passwd *pw = Posix_Getpwnam(user.c_str());
      if (pw == nullptr) {
         Log("Could not get passwd for user '%s'.", user.c_str());
         return chunk;
      }
      if (pw->pw_dir == nullptr) {
         Log("Could not get home directory for user.");
         return chunk;
      }
      return pw->pw_dir;
   }
   const char *home = Posix_Getenv("HOME");
   if (home == nullptr) {
      Log("Could not expand environment variable HOME.");
      return chunk;
   }
   return home;
}

/* The replacement of a "$NAME" chunk. */
std::string ExpandVariable(const std::string &chunk, const char *fileName)
{
   // A "$" without a name after it stands for itself, as in "a$/b".
   if (chunk.size() == 1) {
      return chunk;
   }
   std::string name = chunk.substr(1);
   // The environment comes first; the PID and USER fallbacks below, matched in either case, apply
   // only when no such variable is set.
   const char *value = Posix_Getenv(name.c_str());
   if (value != nullptr) {
      return value;
   }
   if (strcasecmp(name.c_str(), "PID") == 0) {
      return std::to_string((long)getpid());
   }
   if (strcasecmp(name.c_str(), "USER") == 0) {
      struct passwd *pw = Posix_Getpwuid(getuid());
      return pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "unknown";
   }
   // Unlike a failed "~", an undefined variable disappears from the result: "a/$NOPE/b" becomes
   // "a//b".
   Log("Environment variable '%s' not defined in '%s'.", name.c_str(), fileName);
   return "";
}

bool IsNameChar(char c)
{
   // Explicit ASCII ranges keep the locale out of it. The first other byte ends a name, so
   // "$HOME.txt" splits into "$HOME" and ".txt".
   return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

} // namespace

extern "C" {

char *
StrUtil_GetNextToken(unsigned int *index, const char *string, const char *delimiters)
{
   unsigned int i = *index;
   // Runs of delimiters are skipped whole, so no empty token is ever returned. The index is left
   // on the delimiter after the token or on the NUL, where a further call returns NULL again. The
   // caller frees the token.
   while (IsDelimiter(string[i], delimiters)) {
      i++;
   }
   if (string[i] == '\0') {
      *index = i;
      return nullptr;
   }
   unsigned int start = i;
   while (string[i] != '\0' && !IsDelimiter(string[i], delimiters)) {
      i++;
   }
   *index = i;
   return Util_SafeStrndup(string + start, i - start);
}

bool
StrUtil_GetNextIntToken(int32_t *out, unsigned int *index, const char *string,
                        const char *delimiters)
{
   return NextToken(index, string, delimiters,
                    [&](const char *t) { return StrUtil_StrToInt(out, t); });
}

bool
StrUtil_GetNextUintToken(uint32_t *out, unsigned int *index, const char *string,
                         const char *delimiters)
{
   return NextToken(index, string, delimiters,
                    [&](const char *t) { return StrUtil_StrToUint(out, t); });
}

bool
StrUtil_GetNextInt64Token(int64_t *out, unsigned int *index, const char *string,
                          const char *delimiters)
{
   return NextToken(index, string, delimiters,
                    [&](const char *t) { return StrUtil_StrToInt64(out, t); });
}

char *
StrUtil_GetNextItem(char **list, char delimiter)
{
   // A NULL *list marks the end, which is not the same as an empty rest: "a," yields "a", then "",
   // and only then NULL.
   if (list == nullptr || *list == nullptr) {
      return nullptr;
   }
   char *item = *list;
   char *d = strchr(item, delimiter);
   if (d != nullptr) {
      *d = '\0';
      *list = d + 1;
   } else {
      *list = nullptr;
   }
   // The item points into the caller's own buffer, which was cut at the delimiter; it must not be
   // freed by itself.
   return item;
}

char *
StrUtil_GetLastItem(char **list, char delimiter)
{
   if (list == nullptr || *list == nullptr) {
      return nullptr;
   }
   // Takes items from the back: "a,b,c" returns "c" and leaves "a,b" in *list. The last remaining
   // item sets *list to NULL.
   char *d = strrchr(*list, delimiter);
   if (d == nullptr) {
      char *item = *list;
      *list = nullptr;
      return item;
   }
   *d = '\0';
   return d + 1;
}

bool
StrUtil_HasListItem(const char *list, char delimiter, const char *item)
{
   return HasItem(list, delimiter, item, false);
}

bool
StrUtil_HasListItemCase(const char *list, char delimiter, const char *item)
{
   return HasItem(list, delimiter, item, true);
}

char *
StrUtil_AppendListItem(const char *list, char delimiter, const char *item)
{
   // The result is a new heap string, or NULL when formatting fails; list itself is neither
   // changed nor freed. Only a NULL list goes without the delimiter: an empty one with item "x"
   // gives ",x".
   return list == nullptr ? Str_Asprintf(nullptr, "%s", item)
                          : Str_Asprintf(nullptr, "%s%c%s", list, delimiter, item);
}

void
StrUtil_RemoveListItem(char *list, char delimiter, const char *item)
{
   RemoveItem(list, delimiter, item, false);
}

void
StrUtil_RemoveListItemCase(char *list, char delimiter, const char *item)
{
   RemoveItem(list, delimiter, item, true);
}

bool
StrUtil_StrToInt(int32_t *out, const char *string)
{
   char *end;
   // strtol does not reset errno on success, so an ERANGE left by an earlier call would make a
   // good number fail.
   errno = 0;
   // Base 0 takes the radix from the prefix: "0x10" is 16 and "010" is 8. The output is stored
   // even when the verdict below is false.
   long v = strtol(string, &end, 0);
   *out = (int32_t)(uint32_t)(unsigned long)v;
   // The upper bound is the unsigned one, so that 32-bit patterns written in hex are accepted:
   // "0xffffffff" is stored as -1.
   return Whole(string, end) && errno != ERANGE && v >= INT32_MIN && v <= (long)UINT32_MAX;
}

bool
StrUtil_StrToUint(uint32_t *out, const char *string)
{
   char *end;
   errno = 0;
   unsigned long v = strtoul(string, &end, 0);
   *out = (uint32_t)v;
   // strtoul returns a negative number wrapped, so 0 - v recovers its magnitude. For "-1" that is
   // 1, which fits and is stored as 4294967295; "-2147483649" is below the int32_t range and
   // fails.
   bool fits = Negative(string) ? 0 - v <= 2147483648UL : v <= UINT32_MAX;
   return Whole(string, end) && errno != ERANGE && fits;
}

bool
StrUtil_StrToInt64(int64_t *out, const char *string)
{
   char *end;
   errno = 0;
   // Out-of-range text is clamped to the nearest limit with ERANGE set, so errno is what tells
   // "9223372036854775808" from the true maximum.
   long long v = strtoll(string, &end, 0);
   *out = v;
   return Whole(string, end) && errno != ERANGE;
}

bool
StrUtil_StrToUint64(uint64_t *out, const char *string)
{
   char *end;
   errno = 0;
   unsigned long long v = strtoull(string, &end, 0);
   *out = v;
   return Whole(string, end) && errno != ERANGE && errno != EINVAL;
}

bool
StrUtil_StrToSize(size_t *out, const char *string)
{
   char *end;
   errno = 0;
   unsigned long long v = strtoull(string, &end, 0);
   *out = (size_t)v;
   return Whole(string, end) && errno != ERANGE;
}

bool
StrUtil_StrToDouble(double *out, const char *string)
{
   char *end;
   errno = 0;
   // strtod reads the decimal point of the current locale.
   double v = strtod(string, &end);
   *out = v;
   return Whole(string, end) && errno != ERANGE;
}

bool
StrUtil_DecimalStrToUint(unsigned int *out, const char **string)
{
   char *end;
   errno = 0;
   unsigned long v = strtoul(*string, &end, 10);
   // Text after the digits is allowed here: "42,7" yields 42 and leaves *string at ",7". On
   // failure neither the output nor *string changes.
   if (end == *string || errno == ERANGE || v > UINT32_MAX) {
      return false;
   }
   *out = (unsigned int)v;
   *string = end;
   return true;
}

bool
StrUtil_CapacityToBytes(uint64_t *bytes, const char *text, unsigned int unit)
{
   char *end;
   errno = 0;
   double quantity = strtod(text, &end);
   if (errno == ERANGE) {
      return false;
   }
   while (*end == ' ' || *end == '\t') {
      end++;
   }
   double factor;
   switch (*end) {
   case '\0':
      // A bare number counts in the caller's unit: "10" with unit 512 is 5120 bytes.
      factor = unit;
      break;
   case 'b':
   case 'B':
      factor = 1;
      end++;
      break;
   case 's':
   case 'S':
      factor = 512;
      end++;
      break;
   case 'k':
   case 'K':
   case 'm':
   case 'M':
   case 'g':
   case 'G':
   case 't':
   case 'T': {
      static const char kUnits[] = "kKmMgGtT";
      long index = strchr(kUnits, *end) - kUnits;
      // Each unit takes two places in kUnits, so index / 2 + 1 is its power of 1024: 'g' at index
      // 4 gives 3, hence 2 to the 30th. The case labels list the same letters, so strchr finds
      // one.
      factor = ldexp(1.0, 10 * (int)(index / 2 + 1));
      end++;
      if (*end == 'b' || *end == 'B') {
         end++;
      }
      break;
   }
   default:
      return false;
   }
   if (*end != '\0') {
      return false;
   }
   // Fractions are allowed, so "1.5k" is 1536. The negated comparison below also turns away a NaN,
   // and the upper bound is 2 to the 64th, beyond which the conversion to uint64_t is undefined.
   double product = quantity * factor;
   /* Only an amount a 64-bit byte count can hold converts. */
   if (!(product >= 0.0) || product >= 18446744073709551616.0) {
      return false;
   }
   *bytes = (uint64_t)product;
   return true;
}

bool
StrUtil_CapacityToSectors(uint64_t *sectors, const char *text, unsigned int unit)
{
   // Rounds to the nearest 512-byte sector, halves up: 767 bytes give 1, 768 give 2. Judging the
   // remainder avoids the overflow that adding 256 before the division could cause.
   uint64_t bytes;
   if (!StrUtil_CapacityToBytes(&bytes, text, unit)) {
      return false;
   }
   *sectors = bytes / 512 + (bytes % 512 >= 256 ? 1 : 0);
   return true;
}

char *
StrUtil_FormatSizeInBytes(uint64_t size)
{
   const char *unitFormat;
   double value;
   unsigned int precision = 1;
   if (size >= (1ULL << 40)) {
      unitFormat = "%s TB";
      value = (double)size / (double)(1ULL << 40);
   } else if (size >= (1ULL << 30)) {
      unitFormat = "%s GB";
      value = (double)size / (double)(1ULL << 30);
   } else if (size >= (1ULL << 20)) {
      unitFormat = "%s MB";
      value = (double)size / (double)(1ULL << 20);
   } else if (size >= 1024) {
      unitFormat = "%s KB";
      value = (double)size / 1024.0;
   } else {
      unitFormat = size == 1 ? "%s byte" : "%s bytes";
      value = (double)size;
      precision = 0;
   }
   // A value within 0.01 of a whole number loses its decimal: 1536 prints as "1.5 KB", but 1029,
   // about 1.005 KB, as "1 KB". The largest quotient, in TB, is below 2 to the 24th plus one and
   // fits the 32 bits.
   uint32_t rounded = (uint32_t)(value + 0.5);
   if (fabs((double)rounded - value) <= 0.01) {
      value = rounded;
      precision = 0;
   }
   char numberFormat[16];
   // Builds the format for the number, "%.1f" or "%.0f"; the doubled percent sign yields the
   // literal one.
   Str_Snprintf(numberFormat, sizeof numberFormat, "%%.%uf", precision);
   char *number = Str_Asprintf(nullptr, numberFormat, value);
   if (number == nullptr) {
      return nullptr;
   }
   char *result = Str_Asprintf(nullptr, unitFormat, number);
   free(number);
   return result;
}

bool
StrUtil_StartsWith(const char *string, const char *prefix)
{
   return strncmp(string, prefix, strlen(prefix)) == 0;
}

bool
StrUtil_CaselessStartsWith(const char *string, const char *prefix)
{
   return strncasecmp(string, prefix, strlen(prefix)) == 0;
}

bool
StrUtil_EndsWith(const char *string, const char *suffix)
{
   size_t n = strlen(string);
   size_t m = strlen(suffix);
   // The length test must come first, or string + n - m would point before the start of a shorter
   // string.
   return n >= m && strcmp(string + n - m, suffix) == 0;
}

bool
StrUtil_CaselessEndsWith(const char *string, const char *suffix)
{
   size_t n = strlen(string);
   size_t m = strlen(suffix);
   return n >= m && strcasecmp(string + n - m, suffix) == 0;
}

const char *
StrUtil_CaselessStrstr(const char *text, const char *pattern)
{
   if (pattern == nullptr || *pattern == '\0' || text == nullptr) {
      return text;
   }
   size_t m = strlen(pattern);
   for (const char *p = text; *p != '\0'; p++) {
      // The comparison stops at the NUL of text, so a pattern longer than what remains fails
      // without reading past the end.
      if (strncasecmp(p, pattern, m) == 0) {
         return p;
      }
   }
   return nullptr;
}

bool
StrUtil_IsASCII(const char *string)
{
   for (const char *p = string; *p != '\0'; p++) {
      // char may be signed, which would make such bytes negative and the comparison never true
      // without the cast.
      if ((unsigned char)*p >= 0x80) {
         return false;
      }
   }
   return true;
}

size_t
StrUtil_LongestLineLength(const char *buffer, size_t length)
{
   size_t longest = 0;
   size_t start = 0;
   while (start < length) {
      const void *nl = memchr(buffer + start, '\n', length - start);
      // The newline counts as part of its line: "abc\nab" gives 4. The search is bounded by
      // length, so the buffer needs no NUL.
      size_t end = nl != nullptr ? (size_t)(static_cast<const char *>(nl) - buffer) + 1 : length;
      if (end - start > longest) {
         longest = end - start;
      }
      start = end;
   }
   return longest;
}

char *
StrUtil_TrimWhitespace(const char *string)
{
   const char *b = string;
   while (isspace((unsigned char)*b)) {
      b++;
   }
   const char *e = b + strlen(b);
   // The e > b bound stops the scan on text that is all white space, which yields an empty string.
   while (e > b && isspace((unsigned char)e[-1])) {
      e--;
   }
   return Util_SafeStrndup(b, (size_t)(e - b));
}

char *
StrUtil_ReplaceAll(const char *text, const char *pattern, const char *replacement)
{
   size_t m = strlen(pattern);
   // An empty pattern would match at the same place forever in the loops below.
   VERIFY(m != 0);
   size_t r = strlen(replacement);
   size_t count = 0;
   // Counting resumes after each hit, so "aaa" holds "aa" once. The copying loop must find the
   // same hits, because the buffer is sized from this count.
   for (const char *p = strstr(text, pattern); p != nullptr; p = strstr(p + m, pattern)) {
      count++;
   }
   size_t n = strlen(text);
   // Hits do not overlap, so count * m cannot exceed n. Replacing "-" by "::" in "a-b-c" needs 5 -
   // 2 + 4 + 1 = 8 bytes.
   char *result = static_cast<char *>(Util_SafeMalloc(n - count * m + count * r + 1));
   char *out = result;
   const char *p = text;
   for (const char *hit = strstr(p, pattern); hit != nullptr; hit = strstr(p, pattern)) {
      memcpy(out, p, (size_t)(hit - p));
      out += hit - p;
      memcpy(out, replacement, r);
      out += r;
      p = hit + m;
   }
   strcpy(out, p);
   return result;
}

void
StrUtil_UnescapeProc(char *text)
{
   auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
   char *out = text;
   // Rewriting in place works because an escape shrinks to one byte, so out never overtakes p. The
   // tests short-circuit at the NUL, so a trailing backslash reads nothing past the end.
   for (const char *p = text; *p != '\0';) {
      if (p[0] == '\\' && p[1] == 'n') {
         *out++ = '\n';
         p += 2;
      } else if (p[0] == '\\' && p[1] == '\\') {
         *out++ = '\\';
         p += 2;
      } else if (p[0] == '\\' && isOctal(p[1]) && isOctal(p[2]) && isOctal(p[3])) {
         // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. "\400" gives 256, too large for a byte,
         // so its backslash is copied and the digits follow as plain text.
         int value = (p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0');
         if (value == 0 || value > 0377) {
            // A NUL would cut the text short; keep the escape as it stands.
            *out++ = *p++;
            continue;
         }
         *out++ = (char)value;
         p += 4;
      } else {
         *out++ = *p++;
      }
   }
   *out = '\0';
}

void
StrUtil_SafeStrcat(char **string, const char *text)
{
   size_t n = *string != nullptr ? strlen(*string) : 0;
   size_t m = strlen(text);
   // Reallocation may move the block, so text must not point into *string, and the caller's other
   // pointers into it become stale.
   char *s = static_cast<char *>(Util_SafeRealloc(*string, n + m + 1));
   memcpy(s + n, text, m + 1);
   *string = s;
}

void
StrUtil_SafeStrcatFV(char **string, const char *format, va_list args)
{
   // The text is complete before *string is touched, so the arguments may refer to the old
   // *string.
   char *text = Str_SafeVasprintf(nullptr, format, args);
   StrUtil_SafeStrcat(string, text);
   free(text);
}

void
StrUtil_SafeStrcatF(char **string, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   StrUtil_SafeStrcatFV(string, format, args);
   va_end(args);
}

bool
StrUtil_VDynBufPrintf(DynBuf *buffer, const char *format, va_list args)
{
   for (;;) {
      if (buffer->capacity < 128) {
         if (!DynBuf_Enlarge(buffer, 128)) {
            return false;
         }
         continue;
      }
      // The room includes the byte for the NUL, which is written but not counted in length; the
      // next append overwrites it.
      uint64_t room = buffer->capacity - buffer->length;
      if (room == 0) {
         if (!DynBuf_Enlarge(buffer, buffer->length + 128)) {
            return false;
         }
         continue;
      }
      va_list copy;
      // Formatting consumes a va_list, and the loop may format several times, so each pass works
      // on a fresh copy.
      va_copy(copy, args);
      int n = Str_Vsnprintf(buffer->data + buffer->length, room, format, copy);
      va_end(copy);
      if (n >= 0) {
         buffer->length += (uint64_t)n;
         return true;
      }
      /* Cut, or not formattable at all: growing only helps the former. */
      char dummy;
      // A non-NULL buffer pointer with size 0 makes the engine only count; a NULL one would make
      // it allocate.
      char *counter = &dummy;
      va_copy(copy, args);
      int need = BsdFmt_LocaleVsnprintf(&counter, 0, format, copy);
      va_end(copy);
      // With length 100, capacity 128 and a text of 40 bytes, the first try has 28 bytes of room
      // and fails; this asks for 100 + 40 + 1 = 141 and the loop formats again. A failure leaves
      // length unchanged.
      if (need < 0 || !DynBuf_Enlarge(buffer, buffer->length + (uint64_t)need + 1)) {
         return false;
      }
   }
}

bool
StrUtil_DynBufPrintf(DynBuf *buffer, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   bool ok = StrUtil_VDynBufPrintf(buffer, format, args);
   va_end(args);
   return ok;
}

void
StrUtil_SafeDynBufPrintf(DynBuf *buffer, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   bool ok = StrUtil_VDynBufPrintf(buffer, format, args);
   va_end(args);
   VERIFY(ok);
}

void
Util_SetHomeDirectoryOverride(const char *directory)
{
   // The copy is made before the lock is taken, so the lock covers only the swap and the release
   // of the old string.
   char *copy = Util_SafeStrdup(directory);
   std::lock_guard<std::mutex> hold(gHomeLock);
   free(gHomeOverride);
   gHomeOverride = copy;
}

char *
Util_ExpandString(const char *fileName)
{
   // Even a name with nothing to expand is copied, so that the caller can free any non-NULL
   // result.
   if (fileName[0] != '~' && strchr(fileName, '$') == nullptr) {
      char *copy = strdup(fileName);
      if (copy == nullptr) {
         Log("%s: Cannot allocate memory for the expansion of \"%s\".", kExpand, fileName);
      }
      return copy;
   }

   constexpr size_t kMaxChunks = 100;
   try {
      std::vector<std::string> chunks;
      const char *p = fileName;
      while (*p != '\0') {
         if (chunks.size() == kMaxChunks) {
            Log("%s: Filename \"%s\" has too many chunks.", kExpand, fileName);
            return nullptr;
         }
         // A chunk has at least one byte, which keeps the loop advancing and makes c[0] valid
         // below. "~/a$B/c" splits into "~", "/a", "$B" and "/c"; a "~" anywhere but at the start
         // is ordinary text.
         const char *e = p + 1;
         if (*p == '$') {
            while (IsNameChar(*e)) {
               e++;
            }
         } else if (p == fileName && *p == '~') {
            e = strchrnul(p, '/');
         } else {
            e = strchrnul(p, '$');
         }
         chunks.emplace_back(p, (size_t)(e - p));
         p = e;
      }

      std::string result;
      // Replacements are appended without another scan, so a "$" inside a variable's value stays
      // as it is.
      for (size_t i = 0; i < chunks.size(); i++) {
         const std::string &c = chunks[i];
         if (i == 0 && c[0] == '~') {
            result += ExpandHome(c);
         } else if (c[0] == '$') {
            result += ExpandVariable(c, fileName);
         } else {
            result += c;
         }
      }
      char *out = strdup(result.c_str());
      if (out == nullptr) {
         Log("%s: Cannot allocate memory for the expansion of \"%s\".", kExpand, fileName);
      }
      return out;
   } catch (const std::bad_alloc &) {
      // An exception must not leave this function, whose C linkage lets C code call it; running
      // out of memory becomes a NULL result.
      Log("%s: Cannot allocate memory to expand $ in \"%s\".", kExpand, fileName);
      return nullptr;
   }
}

bool
Util_IsIPv4Address(const char *text)
{
   struct in_addr a;
   // inet_pton wants all four decimal parts, so "1.2.3" is refused.
   return inet_pton(AF_INET, text, &a) == 1;
}

bool
Util_IsIPv6Address(const char *text)
{
   char copy[47];
   size_t n = 0;
   // A zone suffix is dropped, so "fe80::1%eth0" is checked as "fe80::1". The longest IPv6 text
   // has 45 characters; copying up to 46 keeps overlong input too long, so it is refused rather
   // than cut to something valid.
   while (n < 46 && text[n] != '\0' && text[n] != '%') {
      copy[n] = text[n];
      n++;
   }
   copy[n] = '\0';
   struct in6_addr a;
   return inet_pton(AF_INET6, copy, &a) == 1;
}

bool
Util_IsIPAddress(const char *text)
{
   return Util_IsIPv4Address(text) || Util_IsIPv6Address(text);
}

} // extern "C"
