/*
 * Escaping: every escaper appends to a DynBuf and finishes through
 * FinishString, which terminates, trims and detaches it, so a failed growth
 * anywhere releases the buffer and yields NULL.
 */
#include "core/escape.h"

#include <stdlib.h>
#include <string.h>

#include "core/dynbuf.h"
#include "string/strChar.h"

namespace {

// Encodes and decodes byte strings, collecting new strings in a local Out whose destructor frees
// the buffer on each early exit. Escapers that replace single bytes share CopyEscaping, which
// copies untouched runs whole and calls back for the special bytes. FinishString then hands the
// block to the caller. Escape_Strchr and Escape_UndoOctal stand apart: the first searches without
// allocating, the second rewrites its argument in place.
const char kHexDigits[] = "0123456789ABCDEF";

// Appends, remembering the first failure so callers test once at the end.
struct Out {
   DynBuf buf;
   bool ok = true;

   Out() { DynBuf_Init(&buf); }
   ~Out() { DynBuf_Destroy(&buf); }
   void Put(const void *bytes, size_t n)
   {
      // After one failure later calls do nothing, so no output with a gap in it can pass as
      // complete.
      if (ok && !DynBuf_Append(&buf, bytes, n)) {
         ok = false;
      }
   }
   void Put(char c) { Put(&c, 1); }
};

// The NUL is added first, so the buffer is never empty when trimmed and length - 1 is the text's
// length. On failure the block stays with out, whose destructor frees it.
char *FinishString(Out &out, size_t *sizeOut)
{
   out.Put('\0');
   if (!out.ok || !DynBuf_Trim(&out.buf)) {
      return nullptr;
   }
   size_t len = (size_t)out.buf.length - 1;
   char *s = static_cast<char *>(DynBuf_Detach(&out.buf));
   // Detaching leaves the old length behind; this makes the buffer valid again before the
   // destructor runs.
   DynBuf_Init(&out.buf);
   if (sizeOut != nullptr) {
      *sizeOut = len;
   }
   return s;
}

// Copies runs of bytes that need nothing; each byte that does (special) is
// replaced by what emit writes.
template <typename Special, typename Emit>
void CopyEscaping(Out &out, const unsigned char *in, size_t size, Special special, Emit emit)
{
   size_t start = 0;
   for (size_t i = 0; i < size; i++) {
      if (special(in[i])) {
         out.Put(in + start, i - start);
         emit(in[i]);
         // The next run begins after the replaced byte, so that byte itself is never copied.
         start = i + 1;
      }
   }
   out.Put(in + start, size - start);
}

void PutBackslashed(Out &out, unsigned char c)
{
   const char pair[2] = {'\\', (char)c};
   out.Put(pair, 2);
}

// Byte 0x2C with escape string "%" becomes "%2C": high digit first, then low. For Escape_Undo to
// restore the input, bytesToEsc must also mark the escape byte, or a literal "%41" would come back
// as "A".
char *DoEscape(const char *escStr, size_t escLen, const int *bytesToEsc, const void *bufIn,
               size_t sizeIn, size_t *sizeOut)
{
   Out out;
   CopyEscaping(
      out, static_cast<const unsigned char *>(bufIn), sizeIn,
      [&](unsigned char c) { return bytesToEsc[c] != 0; },
      [&](unsigned char c) {
         const char hex[2] = {kHexDigits[c >> 4], kHexDigits[c & 0xF]};
         out.Put(escStr, escLen);
         out.Put(hex, 2);
      });
   return FinishString(out, sizeOut);
}

}  // namespace

extern "C" {

char *Escape_DoString(const char *escStr, const int *bytesToEsc, const void *bufIn,
                      size_t sizeIn, size_t *sizeOut)
{
   return DoEscape(escStr, strlen(escStr), bytesToEsc, bufIn, sizeIn, sizeOut);
}

char *Escape_Do(char escByte, const int *bytesToEsc, const void *bufIn, size_t sizeIn,
                size_t *sizeOut)
{
   // Passed with its length, so that even a NUL escape byte is written.
   return DoEscape(&escByte, 1, bytesToEsc, bufIn, sizeIn, sizeOut);
}

char *Escape_Undo(char escByte, const void *bufIn, size_t sizeIn, size_t *sizeOut)
{
   const unsigned char *in = static_cast<const unsigned char *>(bufIn);
   const unsigned char esc = (unsigned char)escByte;
   Out out;
   size_t i = 0;
   while (i < sizeIn) {
      if (in[i] != esc) {
         size_t start = i;
         while (i < sizeIn && in[i] != esc) {
            i++;
         }
         out.Put(in + start, i - start);
         continue;
      }
      // An escape byte: take up to two digits; whatever breaks the sequence
      // is copied with it and not looked at again.
      size_t seq = 1;
      int hi = -1;
      int lo = -1;
      // Both digit reads are bounded by sizeIn, so an escape byte at the very end is a sequence of
      // length 1.
      if (i + seq < sizeIn) {
         hi = Str_HexDigitValue((unsigned char)in[i + seq]);
         seq++;
         if (hi >= 0 && i + seq < sizeIn) {
            lo = Str_HexDigitValue((unsigned char)in[i + seq]);
            seq++;
         }
      }
      // With '%', "%41" gives 4 << 4 | 1 = 0x41, "A". "%4G" is copied whole, and in "%%41" the
      // second '%' is used up as a failed digit, so the text stays "%%41".
      if (hi >= 0 && lo >= 0) {
         out.Put((char)(hi << 4 | lo));
      } else {
         out.Put(in + i, seq);
      }
      i += seq;
   }
   return FinishString(out, sizeOut);
}

bool Escape_UndoToBuffer(char escByte, const void *bufIn, size_t sizeIn, void *bufOut,
                         size_t sizeBufOut)
{
   size_t len;
   char *s = Escape_Undo(escByte, bufIn, sizeIn, &len);
   if (s == nullptr) {
      return false;
   }
   // Strictly less, to leave room for the NUL: a result of 3 bytes needs a buffer of 4. When it
   // does not fit, bufOut is left untouched.
   bool fits = len < sizeBufOut;
   if (fits) {
      memcpy(bufOut, s, len + 1);
   }
   free(s);
   return fits;
}

const char *Escape_Strchr(char escByte, const char *string, char c)
{
   bool escaped = false;
   for (const char *p = string; *p != '\0'; p++) {
      if (escaped) {
         // The byte after an escape byte is skipped whatever it is, so a doubled escape byte does
         // not escape what follows.
         escaped = false;
      } else if (*p == c) {
         return p;
      } else if (*p == escByte) {
         escaped = true;
      }
   }
   return nullptr;
}

char *Escape_Unescape(char escByte, const char *bufIn)
{
   Out out;
   bool escaped = false;
   for (const char *p = bufIn; *p != '\0'; p++) {
      // A doubled escape byte yields one, and a lone one at the end of the string is dropped.
      if (!escaped && *p == escByte) {
         escaped = true;
         continue;
      }
      escaped = false;
      out.Put(*p);
   }
   return FinishString(out, nullptr);
}

// Nothing can be escaped inside single quotes, so a quote closes them, adds itself in double
// quotes and reopens: it's becomes 'it'"'"'s'. Empty input gives '', still one shell word.
char *Escape_Sh(const void *bufIn, size_t sizeIn, size_t *sizeOut)
{
   Out out;
   out.Put('\'');
   CopyEscaping(
      out, static_cast<const unsigned char *>(bufIn), sizeIn,
      [](unsigned char c) { return c == '\''; },
      [&](unsigned char) { out.Put("'\"'\"'", 5); });
   out.Put('\'');
   return FinishString(out, sizeOut);
}

char *Escape_BRE(const void *bufIn, size_t sizeIn, size_t *sizeOut)
{
   Out out;
   CopyEscaping(
      out, static_cast<const unsigned char *>(bufIn), sizeIn,
      [](unsigned char c) { return c != '\0' && strchr("$*.[\\]^", c) != nullptr; },
      [&](unsigned char c) { PutBackslashed(out, c); });
   return FinishString(out, sizeOut);
}

char *Escape_Comma(const char *string)
{
   if (string == nullptr) {
      return nullptr;
   }
   Out out;
   CopyEscaping(
      out, reinterpret_cast<const unsigned char *>(string), strlen(string),
      [](unsigned char c) { return c == ',' || c == '\\'; },
      [&](unsigned char c) { PutBackslashed(out, c); });
   return FinishString(out, nullptr);
}

// Each decoded sequence is shorter than its source, so w never passes r and no unread byte is
// overwritten.
size_t Escape_UndoOctal(char *bufIn)
{
   auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
   size_t r = 0;
   size_t w = 0;
   while (bufIn[r] != '\0') {
      if (bufIn[r] == '\\') {
         char next = bufIn[r + 1];
         if (next == 'n') {
            bufIn[w++] = '\n';
            r += 2;
            continue;
         }
         if (next == '\\') {
            bufIn[w++] = '\\';
            r += 2;
            continue;
         }
         // Exactly three octal digits; anything shorter is copied as it is,
         // so the scan never steps past the terminator.
         if (isOctal(next) && isOctal(bufIn[r + 2]) && isOctal(bufIn[r + 3])) {
            // "\101" gives 1 << 6 | 0 << 3 | 1 = 65, "A". Values above 255 lose their high bit in
            // the cast, and "\000" writes a NUL, so the returned length can exceed what strlen
            // reports.
            int v = (next - '0') << 6 | (bufIn[r + 2] - '0') << 3 | (bufIn[r + 3] - '0');
            bufIn[w++] = (char)v;
            r += 4;
            continue;
         }
      }
      bufIn[w++] = bufIn[r++];
   }
   bufIn[w] = '\0';
   return w;
}

char *Escape_CRLFToLF(const void *bufIn, size_t sizeIn, size_t *sizeOut)
{
   const unsigned char *in = static_cast<const unsigned char *>(bufIn);
   Out out;
   size_t start = 0;
   // Written as i + 1 < sizeIn because sizeIn - 1 would wrap for empty input.
   for (size_t i = 0; i + 1 < sizeIn; i++) {
      if (in[i] == '\r' && in[i + 1] == '\n') {
         out.Put(in + start, i - start);
         // The next run starts at the LF, so just the CR is lost: "\r\r\n" becomes "\r\n".
         start = i + 1;
      }
   }
   out.Put(in + start, sizeIn - start);
   return FinishString(out, sizeOut);
}

}  // extern "C"
