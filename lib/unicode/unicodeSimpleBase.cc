/*
 * The unicode layer's conversions into and out of UTF-8, validity and size
 * helpers, and process set-up (Unicode_Init and friends).
 *
 * Conversions into UTF-8 substitute bad input (U+FFFD) and never fail except
 * when no converter can be made, which stops the process: every string the
 * layer hands out is valid UTF-8.  Conversions out of UTF-8 are strict.
 *
 * Set-up is serialised by a spin flag; the converted argument vector and
 * environment belong to the layer until Unicode_Shutdown.
 */
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "text/codeset.h"
#include "core/escape.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "string/bsdfmt.h"
#include "string/str.h"
#include "unicode/unicode.h"
#include "unicode/unicodeInt.h"

namespace {

// Converts strings between UTF-8 and other encodings, measures and checks raw buffers, and sets
// the layer up for a process. Encodings are resolved before use, so the locale default becomes a
// concrete value before a unit size or converter is picked. Strict output runs through one helper
// that returns NULL on failure, while input replaces bad bytes and panics if conversion still
// fails. Set-up holds the flag below while it starts the code-set layer and converts the arguments
// and environment with the public list routine. Shutdown frees those lists and lets set-up run
// again.
std::atomic<int> initLock{0};
// Read and set by set-up while it holds initLock. It stays false after a failed set-up, and
// Unicode_Shutdown clears it.
bool initialized = false;

// Needs a resolved encoding: STRING_ENCODING_DEFAULT would fall into the one-byte case whatever
// the locale uses. That case also serves multi-byte sets such as UTF-8, where a single zero byte
// ends the text.
size_t UnitSize(StringEncoding encoding)
{
   switch (encoding) {
   case STRING_ENCODING_UTF16_LE:
   case STRING_ENCODING_UTF16_BE:
   case STRING_ENCODING_UTF16:
      return 2;
   case STRING_ENCODING_UTF32_LE:
   case STRING_ENCODING_UTF32_BE:
   case STRING_ENCODING_UTF32:
      return 4;
   default:
      return 1;
   }
}

bool IsAscii(const char *s, size_t n)
{
   for (size_t i = 0; i < n; i++) {
      // The cast matters where char is signed: byte 0xC3 would otherwise be negative and pass as
      // below 0x80.
      if ((unsigned char)s[i] >= 0x80) {
         return false;
      }
   }
   return true;
}

/* Entries of a list: length, or up to the NULL terminator when it is -1. */
size_t ListLength(char *const *list, ssize_t length)
{
   // An explicit length is taken as it stands, so NULL entries inside it are counted too.
   if (length >= 0) {
      return (size_t)length;
   }
   size_t n = 0;
   while (list[n] != nullptr) {
      n++;
   }
   return n;
}

/* A heap copy of n bytes followed by a zero unit of the given width. */
void *CopyWithTerminator(const void *bytes, size_t n, size_t unit)
{
   char *out = (char *)Util_SafeMalloc(n + unit);
   memcpy(out, bytes, n);
   memset(out + n, 0, unit);
   return out;
}

/* Strict conversion of n bytes of UTF-8 into the encoding; NULL on failure. */
void *GetBytes(const char *str, size_t n, StringEncoding encoding, size_t *outLength)
{
   // The caller owns the result and frees it. On a NULL return outLength is left unwritten, so it
   // must not be read then.
   encoding = Unicode_ResolveEncoding(encoding);
   char *out = nullptr;
   size_t len = 0;
   switch (encoding) {
   case STRING_ENCODING_UTF8:
      len = n;
      out = (char *)CopyWithTerminator(str, n, 1);
      break;
   case STRING_ENCODING_US_ASCII:
      if (!IsAscii(str, n)) {
         return nullptr;
      }
      len = n;
      out = (char *)CopyWithTerminator(str, n, 1);
      break;
   case STRING_ENCODING_UTF16_LE:
      if (!CodeSet_Utf8ToUtf16le(str, n, &out, &len)) {
         /* The layer's strings are valid UTF-8 by construction. */
         NOT_IMPLEMENTED();
      }
      break;
   default:
      if (!CodeSet_GenericToGeneric("UTF-8", str, n, UnicodeConversionName(encoding),
                                    CODESET_STRICT, &out, &len)) {
         return nullptr;
      }
      break;
   }
   if (outLength != nullptr) {
      *outLength = len;
   }
   return out;
}

} // namespace

extern "C" size_t
Unicode_LengthInBytes(const void *buffer, StringEncoding encoding)
{
   encoding = Unicode_ResolveEncoding(encoding);
   size_t unit = UnitSize(encoding);
   if (unit == 1) {
      return strlen((const char *)buffer);
   }
   const unsigned char *p = (const unsigned char *)buffer;
   size_t n = 0;
   // Steps by whole units, so zero bytes that straddle two units do not end the text. In UTF-16LE
   // the bytes 41 00 00 01 00 00 give 4: bytes 1 and 2 are both zero but belong to different
   // units. The buffer must hold a zero unit of full width, or the scan runs past it.
   for (;; n += unit) {
      bool zero = true;
      for (size_t i = 0; i < unit; i++) {
         zero = zero && p[n + i] == 0;
      }
      if (zero) {
         return n;
      }
   }
}

extern "C" char *
Unicode_AllocWithLength(const void *buffer, ssize_t lengthInBytes, StringEncoding encoding)
{
   if (buffer == nullptr) {
      return nullptr;
   }
   encoding = Unicode_ResolveEncoding(encoding);
   // A negative length measures up to the terminator; an explicit one may take in zero units as
   // part of the text.
   size_t length = lengthInBytes < 0 ? Unicode_LengthInBytes(buffer, encoding)
                                     : (size_t)lengthInBytes;
   char *out = nullptr;
   if (CodeSet_GenericToGeneric(UnicodeConversionName(encoding), (const char *)buffer,
                                length, "UTF-8", CODESET_SUBSTITUTE, &out, nullptr)) {
      return out;
   }
   // The bytes are escaped so that the panic message can show a buffer that is not printable text.
   // Nothing is returned after this, so the function relies on Panic_Fatal not coming back.
   char *escaped = Unicode_EscapeBuffer(buffer, (ssize_t)length, encoding);
   Panic_Fatal("%s: Couldn't convert invalid buffer [%s] from %s to Unicode.\n",
               "Unicode_AllocWithLength", escaped != nullptr ? escaped
                                                              : "(couldn't escape bytes)",
               Unicode_EncodingEnumToName(encoding));
}

extern "C" char **
Unicode_AllocList(char *const *srcList, ssize_t length, StringEncoding encoding)
{
   if (srcList == nullptr) {
      return nullptr;
   }
   encoding = Unicode_ResolveEncoding(encoding);
   // The result mirrors how the input was described: a list measured by its NULL gets a closing
   // NULL, while a counted list gets exactly n slots and no extra terminator.
   bool terminated = length < 0;
   size_t n = ListLength(srcList, length);
   char **out = (char **)Util_SafeMalloc((n + (terminated ? 1 : 0)) * sizeof *out);
   for (size_t i = 0; i < n; i++) {
      out[i] = Unicode_Alloc(srcList[i], encoding);
   }
   if (terminated) {
      out[n] = nullptr;
   }
   return out;
}

extern "C" char *
Unicode_Duplicate(const char *str)
{
   return Util_SafeStrdup(str);
}

extern "C" char *
Unicode_Format(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   char *out = Str_Vasprintf(nullptr, format, args);
   va_end(args);
   return out;
}

// The arguments must end with a null char pointer, which is the only thing that stops the loop; a
// NULL in the middle therefore cuts the text there. Joining "a", "b", NULL gives "ab". The result
// is a new heap string.
extern "C" char *
Unicode_Join(const char *first, ...)
{
   if (first == nullptr) {
      return nullptr;
   }
   std::string joined(first);
   va_list args;
   va_start(args, first);
   for (const char *s = va_arg(args, const char *); s != nullptr;
        s = va_arg(args, const char *)) {
      joined += s;
   }
   va_end(args);
   return Util_SafeStrdup(joined.c_str());
}

extern "C" void *
Unicode_GetAllocBytes(const char *str, StringEncoding encoding)
{
   if (str == nullptr) {
      return nullptr;
   }
   return GetBytes(str, strlen(str), encoding, nullptr);
}

// Reads exactly lengthInBytes bytes of str without looking for a terminator, so the caller must
// not pass more than the buffer holds or cut inside a UTF-8 sequence.
extern "C" void *
Unicode_GetAllocBytesN(const char *str, StringEncoding encoding, size_t lengthInBytes)
{
   if (str == nullptr) {
      return nullptr;
   }
   return GetBytes(str, lengthInBytes, encoding, nullptr);
}

extern "C" char **
Unicode_GetAllocList(char *const *srcList, ssize_t length, StringEncoding encoding)
{
   if (srcList == nullptr) {
      return nullptr;
   }
   encoding = Unicode_ResolveEncoding(encoding);
   bool terminated = length < 0;
   size_t n = ListLength(srcList, length);
   // Zeroed memory supplies the closing NULL and leaves skipped entries as NULL.
   char **out = (char **)Util_SafeCalloc(n + (terminated ? 1 : 0), sizeof *out);
   for (size_t i = 0; i < n; i++) {
      // Skipped here because Unicode_GetAllocBytes returns NULL for a NULL string as well, which
      // the test below would take for a failed conversion.
      if (srcList[i] == nullptr) {
         continue;
      }
      out[i] = (char *)Unicode_GetAllocBytes(srcList[i], encoding);
      if (out[i] == nullptr) {
         // All or nothing: the entries converted so far are released before the list itself. Slots
         // skipped above hold NULL, which free ignores.
         for (size_t j = 0; j < i; j++) {
            free(out[j]);
         }
         free(out);
         return nullptr;
      }
   }
   return out;
}

// Returns true only when the whole string was copied. A false return with a non-zero retLength
// means a shortened copy that is still terminated; retLength counts the bytes written without the
// terminator.
extern "C" bool
Unicode_CopyBytes(void *destBuffer, const char *srcBuffer, size_t maxLengthInBytes,
                  size_t *retLength, StringEncoding encoding)
{
   char *dest = (char *)destBuffer;
   size_t copied = 0;
   bool whole = false;
   encoding = Unicode_ResolveEncoding(encoding);
   // Cleared up front so that each early return below reports zero bytes.
   if (retLength != nullptr) {
      *retLength = 0;
   }
   if (srcBuffer == nullptr) {
      return false;
   }
   size_t srcLen = strlen(srcBuffer);

   switch (encoding) {
   case STRING_ENCODING_US_ASCII:
      if (!IsAscii(srcBuffer, srcLen)) {
         return false;
      }
      [[fallthrough]];   /* ASCII is copied as UTF-8 */
   case STRING_ENCODING_UTF8:
      // Without this test maxLengthInBytes - 1 would wrap to a huge value and the copy would
      // overrun the buffer.
      if (maxLengthInBytes == 0) {
         return false;
      }
      copied = srcLen < maxLengthInBytes - 1 ? srcLen : maxLengthInBytes - 1;
      // Only a shortened copy can end inside a multi-byte sequence, so only then is the length
      // adjusted. With 5 source bytes and room for 4, the cut starts at 3 to leave one byte for
      // the terminator.
      if (copied < srcLen) {
         copied = BsdFmt_Utf8WholeLength(srcBuffer, copied);
      }
      memcpy(dest, srcBuffer, copied);
      dest[copied] = '\0';
      whole = copied == srcLen;
      break;
   case STRING_ENCODING_UTF16_LE: {
      char *utf16 = nullptr;
      size_t len = 0;
      if (!CodeSet_Utf8ToUtf16le(srcBuffer, srcLen, &utf16, &len)) {
         NOT_IMPLEMENTED();
      }
      // Two bytes are the least that can hold the terminator. The conversion has already been
      // made, so it is freed on this path too.
      if (maxLengthInBytes < 2) {
         free(utf16);
         return false;
      }
      copied = len < maxLengthInBytes - 2 ? len : maxLengthInBytes - 2;
      // Rounds down to a whole unit: with room for 7 bytes and 10 to copy, 5 becomes 4, and the
      // two zero bytes then land at 4 and 5.
      copied &= ~(size_t)1;
      if (copied < len && copied >= 2) {
         /* Keep surrogate pairs whole. */
         unsigned unit = (unsigned char)utf16[copied - 2] |
                         ((unsigned char)utf16[copied - 1] << 8);
         // A high surrogate as the last unit kept means that its partner lies beyond the cut, so
         // it is dropped as well.
         if (unit >= 0xD800 && unit <= 0xDBFF) {
            copied -= 2;
         }
      }
      memcpy(dest, utf16, copied);
      dest[copied] = '\0';
      dest[copied + 1] = '\0';
      whole = copied == len;
      free(utf16);
      break;
   }
   default: {
      size_t len = 0;
      char *bytes = (char *)GetBytes(srcBuffer, srcLen, encoding, &len);
      // Shares one exit for a failed conversion and a buffer without room; free accepts the NULL
      // of the first case.
      if (bytes == nullptr || maxLengthInBytes == 0) {
         free(bytes);
         return false;
      }
      copied = len < maxLengthInBytes - 1 ? len : maxLengthInBytes - 1;
      memcpy(dest, bytes, copied);
      dest[copied] = '\0';
      whole = copied == len;
      free(bytes);
      break;
   }
   }
   if (retLength != nullptr) {
      *retLength = copied;
   }
   return whole;
}

// Answers by doing the full conversion and throwing the result away, so it costs as much as
// converting. A caller that needs the bytes anyway can call Unicode_GetAllocBytes and test for
// NULL.
extern "C" bool
Unicode_CanGetBytesWithEncoding(const char *str, StringEncoding encoding)
{
   if (str == nullptr) {
      return true;
   }
   void *bytes = Unicode_GetAllocBytes(str, encoding);
   if (bytes == nullptr) {
      return false;
   }
   free(bytes);
   return true;
}

// Exact for UTF-8, an estimate from the byte pattern for the rest, made without converting. str
// must not be NULL.
extern "C" size_t
Unicode_BytesNeeded(const char *str, StringEncoding encoding)
{
   encoding = Unicode_ResolveEncoding(encoding);
   if (encoding == STRING_ENCODING_UTF8) {
      return strlen(str) + 1;
   }
   size_t units = 0;
   bool afterHighStart = false;
   for (const unsigned char *p = (const unsigned char *)str; *p != '\0'; p++) {
      // A byte of 0x80 or more is counted and the byte after it is skipped, whatever that is. "é"
      // (C3 A9) counts 1 and "€" (E2 82 AC) counts 2. For "a€" in UTF-16 the count is 3, giving (3
      // + 10) * 2 = 26 bytes.
      if (afterHighStart) {
         afterHighStart = false;
         continue;
      }
      units++;
      afterHighStart = *p >= 0x80;
   }
   size_t unitSize;
   switch (encoding) {
   case STRING_ENCODING_UTF16_LE:
   case STRING_ENCODING_UTF16_BE:
   case STRING_ENCODING_UTF16:
      unitSize = 2;
      break;
   case STRING_ENCODING_UTF32_LE:
   case STRING_ENCODING_UTF32_BE:
   case STRING_ENCODING_UTF32:
      unitSize = 4;
      break;
   case STRING_ENCODING_US_ASCII:
   case STRING_ENCODING_ISO_8859_1:
   case STRING_ENCODING_WINDOWS_1252:
      unitSize = 1;
      break;
   default:
      unitSize = 7;
      break;
   }
   return (units + 10) * unitSize;
}

extern "C" bool
Unicode_IsBufferValid(const void *buffer, ssize_t lengthInBytes, StringEncoding encoding)
{
   if (buffer == nullptr) {
      return true;
   }
   encoding = Unicode_ResolveEncoding(encoding);
   const char *p = (const char *)buffer;
   if (encoding == STRING_ENCODING_UTF8) {
      return lengthInBytes < 0 ? CodeSet_IsStringValidUtf8(p)
                               : CodeSet_IsValidUtf8(p, (size_t)lengthInBytes);
   }
   size_t length = lengthInBytes < 0 ? Unicode_LengthInBytes(buffer, encoding)
                                     : (size_t)lengthInBytes;
   if (encoding == STRING_ENCODING_US_ASCII) {
      return IsAscii(p, length);
   }
   return CodeSet_Validate(p, length, UnicodeConversionName(encoding));
}

extern "C" bool
Unicode_IsValidUtf8(const char *str)
{
   return CodeSet_IsStringValidUtf8(str);
}

extern "C" size_t
Unicode_ByteLength(const char *str)
{
   return strlen(str);
}

// Counts 16-bit units, not bytes or code points: a surrogate pair adds 2. The terminator is left
// out.
extern "C" size_t
Unicode_Utf16Length(const uint16_t *utf16)
{
   size_t n = 0;
   while (utf16[n] != 0) {
      n++;
   }
   return n;
}

extern "C" uint16_t *
Unicode_Utf16Duplicate(const uint16_t *utf16)
{
   if (utf16 == nullptr) {
      return nullptr;
   }
   // One unit more than the length, so that the copy brings the terminator along.
   size_t bytes = (Unicode_Utf16Length(utf16) + 1) * sizeof *utf16;
   uint16_t *out = (uint16_t *)Util_SafeMalloc(bytes);
   memcpy(out, utf16, bytes);
   return out;
}

extern "C" char *
Unicode_EscapeBuffer(const void *buffer, ssize_t lengthInBytes, StringEncoding encoding)
{
   static const struct EscapeTable {
      int bytes[256];
      EscapeTable()
      {
         for (int b = 0; b < 256; b++) {
            // Flags control bytes, DEL and everything from 0x80 up. Backslash is flagged too, so a
            // literal one in the data cannot be confused with the start of an escape. The table is
            // filled once, on the first call.
            bytes[b] = b < 0x20 || b == '\\' || b >= 0x7F;
         }
      }
   } table;
   encoding = Unicode_ResolveEncoding(encoding);
   size_t length = lengthInBytes < 0 ? Unicode_LengthInBytes(buffer, encoding)
                                     : (size_t)lengthInBytes;
   return Escape_DoString("\\x", table.bytes, buffer, length, nullptr);
}

namespace {

// A negative count means that the list ends at its first NULL; otherwise count entries are freed,
// and NULL ones among them do no harm. The array itself goes last, since the loop still reads it.
void FreeList(char **list, ssize_t count)
{
   if (list == nullptr) {
      return;
   }
   for (ssize_t i = 0; count < 0 ? list[i] != nullptr : i < count; i++) {
      free(list[i]);
   }
   free(list);
}

void InitInternal(int argc, const char *icuDataDir, uint16_t **wargv, uint16_t **wenvp,
                  char ***argv, char ***envp)
{
   int expected = 0;
   while (!initLock.compare_exchange_weak(expected, 1)) {
      // A failed exchange stores the value it found in expected. Without the reset the next try
      // would compare 1 with 1 and take a flag that another thread still holds.
      expected = 0;
      usleep(250 * 1000);
   }
   // Tested under the flag, so a caller that waited for another's set-up sees its result. The argv
   // and envp of such a later call are left as they were passed.
   if (initialized) {
      initLock.store(0);
      return;
   }
   // Doubles as the success test and as the panic's format string. Only the encoding message has a
   // %s for detail; for the others the extra argument is ignored.
   const char *failure = nullptr;
   std::string detail;
   if (!CodeSet_Init(icuDataDir)) {
      failure = "Failed to initialize codeset.\n";
   } else if (!Unicode_IsEncodingValid(
                 Unicode_EncodingNameToEnum(CodeSet_GetCurrentCodeSet()))) {
      failure = "Unsupported local character encoding \"%s\".\n";
      detail = CodeSet_GetCurrentCodeSet();
   }
   if (failure == nullptr && wargv != nullptr) {
      // The cast only fits the list type: the entries still point to UTF-16 text, and the encoding
      // passed tells the conversion so. The count argc + 1 includes the NULL slot that closes an
      // argument vector.
      char **list = Unicode_AllocList((char *const *)wargv, argc + 1, STRING_ENCODING_UTF16_LE);
      if (list == nullptr) {
         failure = "Unicode_AllocList1 failed.\n";
      } else if (argv != nullptr) {
         *argv = list;
      }
   } else if (failure == nullptr && argv != nullptr && *argv != nullptr) {
      // Replaces the caller's pointer with a list of new strings; the original vector is neither
      // changed nor freed.
      char **list = Unicode_AllocList(*argv, argc + 1, STRING_ENCODING_DEFAULT);
      if (list == nullptr) {
         failure = "Unicode_AllocList2 failed.\n";
      } else {
         *argv = list;
      }
   }
   if (failure == nullptr && wenvp != nullptr) {
      // An environment comes without a count, so -1 makes its closing NULL set the length.
      char **list = Unicode_AllocList((char *const *)wenvp, -1, STRING_ENCODING_UTF16_LE);
      if (list == nullptr) {
         failure = "Unicode_AllocList3 failed.\n";
      } else if (envp != nullptr) {
         *envp = list;
      }
   } else if (failure == nullptr && envp != nullptr && *envp != nullptr) {
      char **list = Unicode_AllocList(*envp, -1, STRING_ENCODING_DEFAULT);
      if (list == nullptr) {
         failure = "Unicode_AllocList failed.\n";
      } else {
         *envp = list;
      }
   }
   if (failure == nullptr) {
      initialized = true;
   }
   // Released before the panic, so the failing path does not leave the flag held.
   initLock.store(0);
   if (failure != nullptr) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
      Panic_Fatal(failure, detail.c_str());
#pragma GCC diagnostic pop
   }
}

} // namespace

extern "C" void
Unicode_Init(int argc, char ***argv, char ***envp)
{
   InitInternal(argc, nullptr, nullptr, nullptr, argv, envp);
}

extern "C" void
Unicode_InitWithDataDir(int argc, char ***argv, char ***envp, const char *icuDataDir)
{
   InitInternal(argc, icuDataDir, nullptr, nullptr, argv, envp);
}

extern "C" void
Unicode_InitWide(int argc, uint16_t **wargv, uint16_t **wenvp, char ***argv, char ***envp)
{
   InitInternal(argc, nullptr, wargv, wenvp, argv, envp);
}

// argv and envp must be the lists that set-up handed back, because their entries and arrays are
// passed to free. Call it once other use of the layer is over, as the name cache goes too.
extern "C" void
Unicode_Shutdown(int argc, char **argv, char **envp)
{
   int savedErrno = errno;
   // Set-up converted argc + 1 entries, so the same number is freed here. A sum below zero becomes
   // -1, which makes FreeList stop at the NULL instead.
   FreeList(argv, argc + 1 < 0 ? -1 : argc + 1);
   FreeList(envp, -1);
   UnicodeFreeNameCache();
   initialized = false;
   // Restores errno, which the calls above may have changed, so that shutting down does not hide
   // an earlier error.
   errno = savedErrno;
}
