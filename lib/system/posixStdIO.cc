/*
 * StdIO_ReadNextLine: the line reader under every /proc and configuration
 * reader.  A line ends at LF, CR LF or a lone CR (the byte after a lone CR is
 * pushed back and starts the next line); the end-of-line bytes are not
 * stored.  Input is read a byte at a time, so nothing past the line is taken
 * from the stream.
 */
#include "system/posix.h"

#include <errno.h>
#include <stdlib.h>

#include "core/dynbuf.h"

extern "C" StdIOReadResult
StdIO_ReadNextLine(FILE *stream, char **line, size_t maxLength, size_t *length)
{
   DynBuf buf;
   DynBuf_Init(&buf);
   *line = nullptr;
   bool sawAny = false;

   for (;;) {
      int c = getc(stream);
      if (c == EOF) {
         if (ferror(stream)) {
            int saved = errno != 0 ? errno : EIO;
            DynBuf_Destroy(&buf);
            errno = saved;
            return STDIO_READ_ERROR;
         }
         if (!sawAny) {
            DynBuf_Destroy(&buf);
            return STDIO_READ_EOF;
         }
         break;
      }
      sawAny = true;
      if (c == '\n') {
         break;
      }
      if (c == '\r') {
         int next = getc(stream);
         if (next != '\n' && next != EOF && ungetc(next, stream) == EOF) {
            DynBuf_Destroy(&buf);
            errno = EIO;
            return STDIO_READ_ERROR;
         }
         if (next == EOF && ferror(stream)) {
            int saved = errno != 0 ? errno : EIO;
            DynBuf_Destroy(&buf);
            errno = saved;
            return STDIO_READ_ERROR;
         }
         break;
      }
      if (buf.length == buf.capacity && !DynBuf_Enlarge(&buf, buf.length + 2)) {
         DynBuf_Destroy(&buf);
         errno = ENOMEM;
         return STDIO_READ_ERROR;
      }
      char ch = (char)c;
      DynBuf_Append(&buf, &ch, 1);
      if (maxLength != 0 && buf.length >= maxLength) {
         DynBuf_Destroy(&buf);
         errno = E2BIG;
         return STDIO_READ_ERROR;
      }
   }

   size_t len = buf.length;
   if (!DynBuf_Enlarge(&buf, len + 1)) {
      DynBuf_Destroy(&buf);
      errno = ENOMEM;
      return STDIO_READ_ERROR;
   }
   *line = DynBuf_GetString(&buf);
   if (length != nullptr) {
      *length = len;
   }
   return STDIO_READ_LINE;
}
