/*
 * Element look-up in the flat XML-like texts guest operations answer with
 * (tarnMsg.h): "<tag>text</tag>" with the tag compared without regard to
 * case, no attributes, values optionally percent-escaped.
 *
 * Everything is measured in offsets from start, so a range shorter than the
 * tag cannot put a scan position before start, and nothing is read at or
 * past end.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "tarnMsg/tarnMsg.h"
#include "log/log.h"
#include "core/escape.h"
#include "core/panic.h"
#include "unicode/unicode.h"

namespace {

bool TagAt(const char *at, const char *tag, size_t n)
{
   return strncasecmp(at, tag, n) == 0;
}

}  // namespace

extern "C" {

bool Tarn_XMLFindElement(const char *tag, const char *start, const char *end,
                         const char **textStart, const char **textEnd, const char **after)
{
   if (tag == nullptr || start == nullptr || end == nullptr || end < start) {
      return false;
   }
   size_t n = strlen(tag);
   size_t length = (size_t)(end - start);
   size_t open = 0;
   bool found = false;
   /* "<tag>" with at least one byte left behind it. */
   for (; open + n + 2 < length; open++) {
      if (start[open] == '<' && TagAt(start + open + 1, tag, n) && start[open + n + 1] == '>') {
         found = true;
         break;
      }
   }
   if (!found) {
      return false;
   }
   size_t text = open + n + 2;
   for (size_t close = text; close + n + 3 <= length; close++) {
      if (start[close] == '<' && start[close + 1] == '/' && TagAt(start + close + 2, tag, n) &&
          start[close + n + 2] == '>') {
         if (textStart != nullptr) {
            *textStart = start + text;
         }
         if (textEnd != nullptr) {
            *textEnd = start + close;
         }
         if (after != nullptr) {
            *after = start + close + n + 3;
         }
         return true;
      }
   }
   return false;
}

bool Tarn_XMLFindStringElementText(const char *tag, char *start, char *end, bool unescape,
                                   char **text, char **textEnd, bool *allocated, char **after)
{
   const char *from = nullptr;
   const char *to = nullptr;
   const char *next = nullptr;
   if (allocated != nullptr) {
      *allocated = false;
   }
   if (!Tarn_XMLFindElement(tag, start, end, &from, &to, &next)) {
      return false;
   }
   /* The finder only hands back positions inside the caller's buffer. */
   char *value = start + (from - start);
   char *valueEnd = start + (to - start);
   if (after != nullptr) {
      *after = start + (next - start);
   }
   size_t length = (size_t)(valueEnd - value);
   if (!unescape || memchr(value, '%', length) == nullptr) {
      *valueEnd = '\0';
      if (text != nullptr) {
         *text = value;
      }
      if (textEnd != nullptr) {
         *textEnd = valueEnd;
      }
      return true;
   }
   size_t newLength = 0;
   char *copy = Escape_Undo('%', value, length, &newLength);
   VERIFY(copy != nullptr);
   if (!Unicode_IsBufferValid(copy, (ssize_t)newLength, STRING_ENCODING_UTF8)) {
      char *message = TarnMsg_Asprintf(
         "%s: Invalid UTF-8 string after unescaping the value in \"%s\".\n", __func__, tag);
      Log("Tarn: [%s:%d]: %s", TarnMsgBaseName(__FILE__), __LINE__,
          message != nullptr ? message : "");
      free(message);
      char *clean = Unicode_EscapeBuffer(copy, (ssize_t)newLength, STRING_ENCODING_UTF8);
      VERIFY(clean != nullptr);
      free(copy);
      copy = clean;
      newLength = strlen(copy);
   }
   if (text != nullptr) {
      *text = copy;
   } else {
      free(copy);
      copy = nullptr;
   }
   if (textEnd != nullptr) {
      *textEnd = copy != nullptr ? copy + newLength : nullptr;
   }
   if (allocated != nullptr) {
      *allocated = copy != nullptr;
   }
   return true;
}

bool Tarn_XMLIsEscaped(const char *buffer, const char *elementText)
{
   if (buffer == nullptr || elementText == nullptr) {
      return false;
   }
   const char *marker = strstr(buffer, "<escaped/>");
   const char *element = strstr(buffer, elementText);
   return marker != nullptr && element != nullptr && marker < element;
}

}  /* extern "C" */
