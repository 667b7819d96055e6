/*
 * The Str_ family: formatting through our printf engine, and bounded copies
 * that panic rather than overflow.
 *
 * Invariant of the bounded formatters: a text that does not fit is cut back
 * to a whole UTF-8 character before its NUL, so a truncated text is never
 * malformed where the full one was well formed.
 */
#include "string/str.h"

#include "core/panic.h"
#include "string/bsdfmt.h"
#include "string/strChar.h"

#include <cstring>

namespace {

/* Panics name this module, as the check macros do. */
const char kModule[] = "lib/string/str";

[[noreturn]] void BufferTooSmall(int line)
{
   Panic_Fatal("%s:%d Buffer too small\n", kModule, line);
}

/* The bounded formatting of Str_Vsnprintf with a choice of conventions. */
int Bounded(char *buf, size_t size, const char *format, va_list args, bool classic)
{
   char *out = buf;
   int n = classic ? BsdFmt_ClassicVsnprintf(&out, size, format, args)
                   : BsdFmt_LocaleVsnprintf(&out, size, format, args);
   if (n >= 0 && (size_t)n < size) {
      return n;
   }
   if (size != 0) {
      /* The engine stored size - 1 bytes, or fewer (terminated) when it failed. */
      size_t keep = n >= 0 ? size - 1 : strnlen(buf, size - 1);
      buf[BsdFmt_Utf8WholeLength(buf, keep)] = '\0';
   }
   return -1;
}

int FitsOrPanics(char *buf, size_t size, const char *format, va_list args, bool classic)
{
   int n = Bounded(buf, size, format, args, classic);
   if (n < 0) {
      BufferTooSmall(__LINE__);
   }
   return n;
}

} // namespace

extern "C" {

int
Str_Vsnprintf(char *buffer, size_t size, const char *format, va_list args)
{
   return Bounded(buffer, size, format, args, false);
}

int
Str_Snprintf(char *buffer, size_t size, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   int n = Bounded(buffer, size, format, args, false);
   va_end(args);
   return n;
}

int
Str_Sprintf(char *buffer, size_t size, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   int n = FitsOrPanics(buffer, size, format, args, false);
   va_end(args);
   return n;
}

int
Str_SprintfClassic(char *buffer, size_t size, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   int n = FitsOrPanics(buffer, size, format, args, true);
   va_end(args);
   return n;
}

char *
Str_Vasprintf(size_t *length, const char *format, va_list args)
{
   char *out = nullptr;
   int n = BsdFmt_LocaleVsnprintf(&out, 0, format, args);
   if (n < 0) {
      return nullptr;
   }
   if (length != nullptr) {
      *length = (size_t)n;
   }
   return out;
}

char *
Str_Asprintf(size_t *length, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   char *s = Str_Vasprintf(length, format, args);
   va_end(args);
   return s;
}

char *
Str_SafeVasprintf(size_t *length, const char *format, va_list args)
{
   char *s = Str_Vasprintf(length, format, args);
   VERIFY(s != nullptr);
   return s;
}

char *
Str_SafeAsprintf(size_t *length, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   char *s = Str_Vasprintf(length, format, args);
   va_end(args);
   VERIFY(s != nullptr);
   return s;
}

char *
Str_Strcpy(char *destination, const char *source, size_t size)
{
   size_t len = strlen(source);
   if (len >= size) {
      BufferTooSmall(__LINE__);
   }
   return static_cast<char *>(memcpy(destination, source, len + 1));
}

char *
Str_Strncpy(char *destination, size_t size, const char *source, size_t n)
{
   size_t len = Str_Strlen(source, n);
   if (len >= size) {
      BufferTooSmall(__LINE__);
   }
   memcpy(destination, source, len);
   destination[len] = '\0';
   return destination;
}

char *
Str_Strcat(char *destination, const char *source, size_t size)
{
   size_t dlen = strlen(destination);
   size_t slen = strlen(source);
   if (dlen + slen >= size) {
      BufferTooSmall(__LINE__);
   }
   memcpy(destination + dlen, source, slen + 1);
   return destination;
}

char *
Str_Strncat(char *destination, size_t size, const char *source, size_t n)
{
   /* The destination may be unterminated within size: do not read past it. */
   size_t dlen = Str_Strlen(destination, size);
   if (!(dlen + n < size || dlen + strlen(source) < size)) {
      BufferTooSmall(__LINE__);
   }
   return strncat(destination, source, n);
}

size_t
Str_Strlen(const char *string, size_t maximum)
{
   return strnlen(string, maximum);
}

char *
Str_Strnstr(const char *buffer, const char *needle, size_t length)
{
   size_t blen = Str_Strlen(buffer, length);
   size_t nlen = strlen(needle);
   if (nlen == 0) {
      return const_cast<char *>(buffer);
   }
   if (nlen > blen) {
      return nullptr;
   }
   void *hit = memmem(buffer, blen, needle, nlen);
   return static_cast<char *>(hit);
}

char *
Str_ToLower(char *string)
{
   for (char *p = string; *p != '\0'; p++) {
      *p = Str_AsciiToLower(*p);
   }
   return string;
}

char *
Str_ToUpper(char *string)
{
   for (char *p = string; *p != '\0'; p++) {
      if (*p >= 'a' && *p <= 'z') {
         *p = (char)(*p - 'a' + 'A');
      }
   }
   return string;
}

} // extern "C"
