/*
 * What the foreign image formats share: the file name of their one extent
 * line and the UTF-16 names their files store.
 */
#ifndef DISKLIB_IMAGEFORMATUTIL_H
#define DISKLIB_IMAGEFORMATUTIL_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "unicode/unicodeBase.h"

namespace diskimage {

/* The text between the first and the last double quote of an extent line. */
inline bool QuotedName(const char *line, std::string *name, const char **reason)
{
   const char *first = strchr(line, '"');
   if (first == nullptr) {
      *reason = "Failed to parse first quote in extent line.";
      return false;
   }
   const char *last = strrchr(line, '"');
   if (last == first) {
      *reason = "Failed to parse last quote in extent line.";
      return false;
   }
   name->assign(first + 1, last);
   return true;
}

inline std::string JoinDir(const std::string &name, const char *descDir)
{
   if (!name.empty() && name[0] != '/' && descDir != nullptr && descDir[0] != '\0') {
      return std::string(descDir) + "/" + name;
   }
   return name;
}

/* UTF-16 text of the file into UTF-8; false when it is not valid. */
inline bool Utf16ToUtf8(const uint8_t *data, size_t bytes, StringEncoding enc, std::string *out)
{
   /* Names are stored NUL-padded: only what comes before the first NUL. */
   size_t n = 0;
   while (n + 1 < bytes && (data[n] != 0 || data[n + 1] != 0)) {
      n += 2;
   }
   if (n == 0 || !Unicode_IsBufferValid(data, (ssize_t)n, enc)) {
      return false;
   }
   char *s = Unicode_AllocWithLength(data, (ssize_t)n, enc);
   if (s == nullptr) {
      return false;
   }
   *out = s;
   free(s);
   return true;
}

}  // namespace diskimage

#endif
