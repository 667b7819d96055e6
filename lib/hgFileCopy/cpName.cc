/*
 * CPName conversions and escaping (see cpName.h).
 */
#include "hgFileCopy/cpName.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "file/file.h"
#include "log/log.h"
#include "core/safeAlloc.h"
#include "unicode/unicodeBase.h"

namespace {

// Converts between paths with delimiters and CPNames, in which NUL bytes separate the components.
// Incoming paths are split at a delimiter and then unescaped in place; outgoing names are
// measured, escaped if needed and joined again with a separator in front of each component.
// Outgoing conversions and escaping walk names through CPName_GetComponent, so its rules on
// misplaced NULs decide which names are refused. Conversions report failure by return value and
// can leave partial output in the caller's buffer.
const char kIllegal[] = "/";
// Paired with kIllegal by index: the character at position n there is written as the one at
// position n here, so both strings must keep the same length and order.
const char kSubstitute[] = "!";
const char kEscape = '%';
const char kMarker = ']';

bool IsSubstitute(char c)
{
   // strchr also matches the terminating NUL, so NUL has to be excluded first.
   return c != '\0' && strchr(kSubstitute, c) != nullptr;
}

char IllegalFor(char substitute)
{
   // Valid only for a character that IsSubstitute accepts; otherwise strchr returns null and the
   // index is meaningless.
   return kIllegal[strchr(kSubstitute, substitute) - kSubstitute];
}

bool IsIllegal(char c)
{
   return c != '\0' && strchr(kIllegal, c) != nullptr;
}

/* Whether the "%" at i (> 0) reads as the end of an escape sequence. */
bool IsSequence(const char *text, size_t i)
{
   char c1 = text[i - 1];
   // A marker at the very start has nothing before it to protect, so "]%" as a whole component is
   // literal, while "!%" is a sequence.
   if (c1 != kMarker || i == 1) {
      return IsSubstitute(c1);
   }
   char c2 = text[i - 2];
   // A marker counts only after a substitute or another marker: "!]%" and "]]%" are sequences,
   // "a]%" is plain text.
   return c2 == kMarker || IsSubstitute(c2);
}

/* Escapes one component; appends to out.  Returns the number of escapes. */
size_t EscapeComponent(const char *comp, size_t len, std::string *out)
{
   // A slash becomes "!%", so "a/b" gives "a!%b". A "%" that would read as a sequence gets a
   // marker in front: literal "!%" becomes "!]%", and literal "!]%" becomes "!]]%". Each event
   // adds exactly one byte, which SharefsEscape_GetSize relies on. With a null out it only counts.
   size_t events = 0;
   for (size_t i = 0; i < len; i++) {
      char c = comp[i];
      if (IsIllegal(c)) {
         if (out != nullptr) {
            out->push_back(kSubstitute[strchr(kIllegal, c) - kIllegal]);
            out->push_back(kEscape);
         }
         events++;
      } else if (c == kEscape && i > 0 && IsSequence(comp, i)) {
         if (out != nullptr) {
            out->push_back(kMarker);
            out->push_back(kEscape);
         }
         events++;
      } else if (out != nullptr) {
         out->push_back(c);
      }
   }
   return events;
}

/* Walks the components of name; false when one is refused. */
template <typename Fn>
bool ForEachComponent(const char *name, size_t size, Fn fn)
{
   const char *p = name;
   const char *end = name + size;
   for (;;) {
      const char *next;
      int len = CPName_GetComponent(p, end, &next);
      if (len < 0) {
         // Components before the refused one have already been passed to fn, so callers must
         // discard what they gathered.
         return false;
      }
      if (len == 0) {
         return true;
      }
      fn(p, (size_t)len);
      p = next;
   }
}

/* A final NUL is not part of the name; leading NULs are counted apart. */
void Trim(const char *name, size_t *size, size_t *leading)
{
   // Just one final NUL is dropped, and before the leading ones are counted. A second one stays
   // and makes CPName_GetComponent refuse the name.
   if (*size > 0 && name[*size - 1] == '\0') {
      (*size)--;
   }
   *leading = 0;
   while (*leading < *size && name[*leading] == '\0') {
      (*leading)++;
   }
}

// Holds the result of CPNameToLogString, one buffer per thread.
thread_local char tLogBuffer[128];

} // namespace

extern "C" {

int CPName_GetComponent(const char *begin, const char *end, const char **next)
{
   // Zero means the end of the name and nothing else, since a component that is found has at least
   // one byte.
   if (begin >= end) {
      *next = end;
      return 0;
   }
   if (*begin == '\0') {
      Log("%s: error: first char can't be NUL\n", "CPName_GetComponent");
      return -1;
   }
   const char *walk = begin;
   while (walk < end && *walk != '\0') {
      walk++;
   }
   int len = (int)(walk - begin);
   // A run of NULs counts as one separator, so next lands on the first byte of the following
   // component.
   while (walk < end && *walk == '\0') {
      walk++;
   }
   // NULs that reach the end have no component after them. On this and the other failure next is
   // left unset.
   if (walk == end && walk[-1] == '\0') {
      Log("%s: error: last char can't be NUL\n", "CPName_GetComponent");
      return -1;
   }
   *next = walk;
   return len;
}

const char *CPNameFindLast(const char *buffer, size_t length, char byte)
{
   // Counting down from length and reading at i - 1 keeps the unsigned index from wrapping, also
   // for length 0.
   for (size_t i = length; i > 0; i--) {
      if (buffer[i - 1] == byte) {
         return buffer + i - 1;
      }
   }
   return nullptr;
}

void CPName_CharToNul(char *buffer, size_t length, char byte)
{
   CPName_ReplaceByte(buffer, length, byte, '\0');
}

void CPName_NulToChar(char *buffer, size_t length, char byte)
{
   CPName_ReplaceByte(buffer, length, '\0', byte);
}

void CPName_ReplaceByte(char *buffer, size_t length, char from, char to)
{
   for (size_t i = 0; i < length; i++) {
      if (buffer[i] == from) {
         buffer[i] = to;
      }
   }
}

const char *CPNameToLogString(const char *name, size_t length)
{
   // The result is valid until the same thread calls again, so two results can't be used in one
   // log statement. NUL separators show as "|".
   size_t n = length;
   bool cut = false;
   if (n >= sizeof tLogBuffer) {
      // Leaves room for the dots and the NUL: 124 bytes of name, 3 dots and the terminator fill
      // the 128.
      n = sizeof tLogBuffer - 4;
      cut = true;
   }
   for (size_t i = 0; i < n; i++) {
      tLogBuffer[i] = name[i] == '\0' ? '|' : name[i];
   }
   if (cut) {
      memcpy(tLogBuffer + n, "...", 3);
      n += 3;
   }
   tLogBuffer[n] = '\0';
   return tLogBuffer;
}

int CPNameSplitPath(const char *path, size_t bufferSize, char *buffer, char delimiter)
{
   const char *p = path;
   size_t out = 0;
   // Leading delimiters are skipped and runs collapse, so "/a//b/" is stored as "a", NUL, "b" with
   // length 3.
   while (*p == delimiter) {
      p++;
   }
   while (*p != '\0') {
      // Keeps one byte free for the terminator written after the loop.
      if (out + 1 >= bufferSize) {
         return -1;
      }
      if (*p == delimiter) {
         buffer[out++] = '\0';
         while (*p == delimiter) {
            p++;
         }
      } else {
         buffer[out++] = *p++;
      }
   }
   // Reached only with an empty path and a bufferSize of 0, where the loop never made its check.
   if (out >= bufferSize) {
      return -1;
   }
   buffer[out] = '\0';
   // A trailing delimiter left a NUL behind; it must not count in the length.
   while (out > 0 && buffer[out - 1] == '\0') {
      out--;
   }
   // Unescaping comes after splitting, so a slash restored from "!%" stays inside its component
   // instead of dividing it.
   return SharefsEscape_Restore(buffer, out);
}

int CPName_FromPosixPath(const char *path, size_t bufferSize, char *buffer)
{
   return CPNameSplitPath(path, bufferSize, buffer, '/');
}

int CPName_FromPosixPathRelative(const char *path, size_t bufferSize, char *buffer)
{
   return CPNameSplitPath(path, bufferSize, buffer, '/');
}

int CPName_FromWindowsPath(const char *path, size_t bufferSize, char *buffer)
{
   return CPNameSplitPath(path, bufferSize, buffer, '\\');
}

int CPName_FromPosixRoot(const char *path, size_t bufferSize, char *buffer)
{
   if (bufferSize < 5) {
      return -1;
   }
   // The 5 bytes include the NUL that separates "root" from the rest, so "/tmp" gives 5 + 3 = 8.
   memcpy(buffer, "root", 5);
   int r = CPName_FromPosixPath(path, bufferSize - 5, buffer + 5);
   return r < 0 ? r : r + 5;
}

int CPName_FromWindowsRoot(const char *path, size_t bufferSize, char *buffer)
{
   const char *p = path;
   int slashes = 0;
   while (*p == '\\') {
      p++;
      slashes++;
   }
   std::string tmp;
   if (slashes >= 2) {
      tmp = std::string("root\\unc\\") + p;
   } else if (p[0] != '\0' && p[1] == ':') {
      tmp = std::string("root\\drive\\") + p[0] + (p + 2);
   } else {
      tmp = std::string("root\\drive\\") + p;
   }
   return CPName_FromWindowsPath(tmp.c_str(), bufferSize, buffer);
}

int HGFileCopyRemotePathToCPName(const char *path, char *buffer, bool windowsGuest)
{
   if (path == nullptr) {
      return -1;
   }
   // The buffer must hold CPNAME_BUFFER_SIZE bytes, as no size is passed in. Relative paths are
   // refused for both kinds of guest.
   if (!windowsGuest) {
      return path[0] == '/' ? CPName_FromPosixRoot(path, CPNAME_BUFFER_SIZE, buffer) : -1;
   }
   bool ok = false;
   if (path[0] == '\\' && path[1] == '\\') {
      /* \\server\share\ : two more backslashes, each after a name. */
      const char *p = path + 2;
      int found = 0;
      while (found < 2) {
         const char *s = strchr(p, '\\');
         // An empty server or share name stops the count. "\\srv\share\" passes, but "\\srv\share"
         // has only one further backslash and is refused.
         if (s == nullptr || s == p) {
            break;
         }
         found++;
         p = s + 1;
      }
      ok = found == 2;
   } else if (((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) &&
              path[1] == ':' && path[2] == '\\') {
      ok = true;
   }
   return ok ? CPName_FromWindowsRoot(path, CPNAME_BUFFER_SIZE, buffer) : -1;
}

int CPNameConvertFrom(const char **name, size_t *size, size_t *room, char **buffer,
                      char separator)
{
   const char *in = *name;
   // Input equal to the output buffer means the name starts one byte later, the gap that
   // CPNameEscapeAndConvertFrom leaves for the first separator.
   if (in == *buffer) {
      in++;
   }
   const char *end = in + *size;
   char *out = *buffer;
   size_t left = *room;
   for (;;) {
      const char *next;
      int len = CPName_GetComponent(in, end, &next);
      if (len < 0) {
         Log("%s: error: get next component failed\n", "CPNameConvertFrom");
         return len;
      }
      if (len == 0) {
         break;
      }
      // Dot components would give the joined path another meaning to the file system, so the whole
      // name is refused.
      if ((len == 1 && in[0] == '.') || (len == 2 && in[0] == '.' && in[1] == '.')) {
         Log("%s: error: found dot/dotdot\n", "CPNameConvertFrom");
         return -1;
      }
      // Counts the separator and the component; the final NUL is checked after the loop.
      if (left < (size_t)len + 1) {
         Log("%s: error: not enough room\n", "CPNameConvertFrom");
         return -1;
      }
      *out++ = separator;
      // Source and target can overlap when converting in place, which memcpy doesn't allow.
      memmove(out, in, (size_t)len);
      out += len;
      left -= (size_t)len + 1;
      in = next;
   }
   // The NUL isn't deducted from room, and buffer is left pointing at it, so a following
   // conversion overwrites it and continues the path. The caller's four values change only on
   // success.
   if (left < 1) {
      Log("%s: error: not enough room\n", "CPNameConvertFrom");
      return -1;
   }
   *out = '\0';
   *size = (size_t)(end - in);
   *name = in;
   *buffer = out;
   *room = left;
   return 0;
}

int CPNameEscapeAndConvertFrom(const char **name, size_t *size, size_t *room, char **buffer,
                               char separator)
{
   int escaped = SharefsEscape_GetSize(*name, *size);
   if (escaped < 0) {
      return -1;
   }
   // Zero means nothing needs escaping, so the name is converted straight from the caller's
   // memory.
   if (escaped == 0) {
      return CPNameConvertFrom(name, size, room, buffer, separator);
   }
   if ((size_t)escaped >= *room) {
      Log("%s: error: not enough room for escaping\n", "CPNameEscapeAndConvertFrom");
      return -1;
   }
   // Writing from the second byte leaves space for the first separator. Each later separator then
   // replaces the NUL before its component.
   int written = SharefsEscape_Apply(*name, *size, *room - 1, *buffer + 1);
   if (written < 0) {
      Log("%s: error: not enough room to perform escape: %d\n", "CPNameEscapeAndConvertFrom",
          written);
      return -1;
   }
   const char *inPlace = *buffer;
   size_t inSize = (size_t)written;
   // The name read here is the escaped copy, so the caller's pointer doesn't move; only its size
   // is set to 0 to show that the input is used up.
   int r = CPNameConvertFrom(&inPlace, &inSize, room, buffer, separator);
   *size = 0;
   return r;
}

int CPName_ToPosixPath(const char *name, size_t size, size_t room, char *buffer)
{
   return CPNameEscapeAndConvertFrom(&name, &size, &room, &buffer, '/');
}

int CPName_ConvertFromRoot(const char **name, size_t *size, size_t *room, char **buffer)
{
   const char *next;
   int len = CPName_GetComponent(*name, *name + *size, &next);
   if (len < 0) {
      Log("%s: get first component failed\n", "CPName_ConvertFromRoot");
      // Failure is 1 here, not the negative value the other conversions return.
      return 1;
   }
   // Slash, component and NUL. An empty name has length 0 and yields just "/".
   if (*room < (size_t)len + 2) {
      return 1;
   }
   char *out = *buffer;
   out[0] = '/';
   memcpy(out + 1, *name, (size_t)len);
   out[len + 1] = '\0';
   *size -= (size_t)(next - *name);
   *name = next;
   *buffer = out + len + 1;
   *room -= (size_t)len + 1;
   return 0;
}

int SharefsEscape_GetSize(const char *name, size_t size)
{
   if (name == nullptr) {
      return -1;
   }
   size_t leading;
   Trim(name, &size, &leading);
   size_t total = leading;
   size_t events = 0;
   bool first = true;
   bool ok = ForEachComponent(name + leading, size - leading, [&](const char *c, size_t n) {
      // Every component after the first adds one byte for its separator; the final NUL isn't
      // counted. For "a/b", NUL, "c" the total is 3 + 2, plus one escape, so 6.
      total += n + (first ? 0 : 1);
      first = false;
      events += EscapeComponent(c, n, nullptr);
   });
   if (!ok) {
      Log("%s: failed to calculate escaped name size - name is invalid\n",
          "SharefsEscape_GetSize");
      return -1;
   }
   return events == 0 ? 0 : (int)(total + events);
}

int SharefsEscape_Apply(const char *name, size_t size, size_t bufferSize, char *buffer)
{
   if (name == nullptr) {
      return -1;
   }
   size_t leading;
   Trim(name, &size, &leading);
   std::string out(leading, '\0');
   bool ok = ForEachComponent(name + leading, size - leading, [&](const char *c, size_t n) {
      EscapeComponent(c, n, &out);
      out.push_back('\0');
   });
   // The buffer must also hold the NUL after the last component, one byte more than
   // SharefsEscape_GetSize reports.
   if (!ok || out.size() > bufferSize) {
      return -1;
   }
   memcpy(buffer, out.data(), out.size());
   size_t len = out.size();
   // That last NUL is left out of the result. With no components there is none to subtract, only
   // the leading NULs.
   return (int)(len > leading ? len - 1 : len);
}

int SharefsEscape_Restore(char *name, size_t length)
{
   if (name == nullptr) {
      return -1;
   }
   std::string out;
   out.reserve(length);
   size_t compStart = 0;
   // Sequences are recognised in name, which stays unchanged until the loop is done, and never
   // across a component boundary.
   for (size_t i = 0; i < length; i++) {
      char c = name[i];
      if (c == '\0') {
         compStart = i + 1;
         out.push_back(c);
         continue;
      }
      size_t pos = i - compStart;
      if (c == kEscape && pos > 0 && IsSequence(name + compStart, pos)) {
         char prev = out.back();
         // The "%" is dropped and the character before it replaced: "!%" becomes "/", and "!]%"
         // becomes "!%". out can't be empty, as pos > 0 means this component has already added a
         // character.
         out.back() = prev == kMarker ? kEscape : IllegalFor(prev);
         continue;
      }
      out.push_back(c);
   }
   memcpy(name, out.data(), out.size());
   // Terminates only a shortened name; at full length there may be no byte to spare behind it.
   if (out.size() < length) {
      name[out.size()] = '\0';
   }
   return (int)out.size();
}

bool SharefsNameToFormC(const char *name, size_t size, char **copy, size_t *copySize)
{
   // The bytes are copied unchanged. The extra byte holds a NUL that copySize doesn't count, and
   // the caller owns the copy.
   char *c = (char *)Util_SafeMalloc(size + 1);
   memcpy(c, name, size);
   c[size] = '\0';
   *copy = c;
   *copySize = size;
   return true;
}

bool SharefsNameToHostForm(const char *name, size_t size, char **copy, size_t *copySize)
{
   return SharefsNameToFormC(name, size, copy, copySize);
}

char *HGFileCopyDisplayName(const char *path)
{
   char *escaped = nullptr;
   const char *p = path != nullptr ? path : "";
   if (!Unicode_IsValidUtf8(p)) {
      escaped = Unicode_EscapeBuffer(p, -1, STRING_ENCODING_UTF8);
      if (escaped != nullptr) {
         p = escaped;
      }
   }
   char *base = nullptr;
   File_GetPathName(p, nullptr, &base);
   // Must wait until the path has been split, because p may point into this buffer.
   free(escaped);
   // The caller gets an allocated string in either case and has to free it.
   return base != nullptr ? base : Util_SafeStrdup("");
}

} // extern "C"
