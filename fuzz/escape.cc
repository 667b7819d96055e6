/*
 * Fuzzes the escape decoders.  The first byte chooses the escape byte; the
 * rest is the input.  Checks that decoding never overruns, that the in-place
 * octal decoder stays inside its string, and that escaping then unescaping
 * gives the input back.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/escape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   const char esc = (char)data[0];
   const char *in = reinterpret_cast<const char *>(data + 1);
   const size_t n = size - 1;

   size_t len;
   char *undone = Escape_Undo(esc, in, n, &len);
   if (undone == nullptr || len > n || undone[len] != '\0') {
      abort();
   }
   free(undone);

   char small[16];
   Escape_UndoToBuffer(esc, in, n, small, sizeof small);

   std::string text(in, n);  // NUL-terminated copy for the string decoders
   size_t octalLen = Escape_UndoOctal(text.data());
   if (octalLen > n) {
      abort();
   }
   std::string again(in, n);
   free(Escape_Unescape(esc, again.c_str()));
   Escape_Strchr(esc, again.c_str(), ',');

   int table[256];
   for (int c = 0; c < 256; c++) {
      table[c] = (c + data[0]) % 3 == 0;
   }
   table[(unsigned char)esc] = 1;
   size_t encLen;
   char *enc = Escape_Do(esc, table, in, n, &encLen);
   char *dec = Escape_Undo(esc, enc, encLen, &len);
   if (len != n || memcmp(dec, in, n) != 0) {
      abort();
   }
   free(enc);
   free(dec);
   return 0;
}
