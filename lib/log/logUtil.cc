/*
 * Conveniences over Log_Level: hex dumps, elapsed-time and histogram lines,
 * and a builder for lines assembled bit by bit.  They hold no state of
 * their own beyond what the caller passes in.
 */
#include <stdlib.h>
#include <string.h>

#include "log/log.h"
#include "system/hostinfo.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "core/dynbuf.h"
#include "string/str.h"

// The text gathered so far, kept without a terminator: LogAux_Printf appends by length and
// LogAux_Flush closes the string just before logging it.
struct LogAux {
   DynBuf text;
};

namespace {

constexpr size_t kHexBytesPerLine = 16;
// Three columns per byte: two hex digits and a blank, so 16 bytes take 48.
constexpr size_t kHexColumns = 48;

// Buckets are powers of two, the index being the position of the highest set bit: 8 to 15 go to
// bucket 3. Values 0 and 1 share bucket 0, which also keeps zero away from __builtin_clzll, whose
// result is undefined for it. Values beyond the range are counted in the last bucket.
int BucketOf(uint64_t value, int bucketCount)
{
   int bucket = value <= 1 ? 0 : 63 - __builtin_clzll(value);
   return bucket < bucketCount ? bucket : bucketCount - 1;
}

unsigned BucketLowerBound(int bucket)
{
   return static_cast<unsigned>(bucket < 64 ? 1ull << bucket : 0);
}

// Logs n neighbouring buckets as pairs of lower bound and count. n must be 1 to 4, as the default
// case reads up to buckets[first + 3].
void LogHistogramLine(const char *label, const uint32_t *buckets, int first, int n)
{
   unsigned b0 = BucketLowerBound(first);
   int c0 = static_cast<int>(buckets[first]);
   switch (n) {
   case 1:
      Log("%s: %8u,%-5d\n", label, b0, c0);
      break;
   case 2:
      Log("%s: %8u,%-5d %8u,%-5d\n", label, b0, c0, BucketLowerBound(first + 1),
          static_cast<int>(buckets[first + 1]));
      break;
   case 3:
      Log("%s: %8u,%-5d %8u,%-5d %8u,%-5d\n", label, b0, c0, BucketLowerBound(first + 1),
          static_cast<int>(buckets[first + 1]), BucketLowerBound(first + 2),
          static_cast<int>(buckets[first + 2]));
      break;
   default:
      Log("%s: %8u,%-5d %8u,%-5d %8u,%-5d %8u,%-5d\n", label, b0, c0,
          BucketLowerBound(first + 1), static_cast<int>(buckets[first + 1]),
          BucketLowerBound(first + 2), static_cast<int>(buckets[first + 2]),
          BucketLowerBound(first + 3), static_cast<int>(buckets[first + 3]));
      break;
   }
}

}  // namespace

extern "C" {

void Log_HexDump(LogRoutingWord routing, const char *prefix, const void *data,
                 size_t length)
{
   const unsigned char *bytes = static_cast<const unsigned char *>(data);

   for (size_t offset = 0; offset < length; offset += kHexBytesPerLine) {
      char hex[kHexColumns + 1];
      char chars[kHexBytesPerLine + 1];
      size_t n = length - offset < kHexBytesPerLine ? length - offset : kHexBytesPerLine;

      // Blanks first, so that a short last line keeps its character column aligned: 5 bytes fill
      // 15 columns and the other 33 stay blank.
      memset(hex, ' ', kHexColumns);
      hex[kHexColumns] = '\0';
      for (size_t i = 0; i < n; i++) {
         static const char digits[] = "0123456789abcdef";
         unsigned char c = bytes[offset + i];
         hex[i * 3] = digits[c >> 4];
         hex[i * 3 + 1] = digits[c & 0xF];
         chars[i] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
      }
      chars[n] = '\0';
      Log_Level(routing, "%s %03zx: %s%s\n", prefix, offset, hex, chars);
   }
}

void Log_HexDumpInfo(const char *prefix, const void *data, size_t length)
{
   Log_HexDump(LOG_ROUTE(0, LOG_INFO), prefix, data, length);
}

// *stamp holds microseconds and is renewed on each call, so consecutive calls time consecutive
// stretches. A count of 0 starts the timing, 1 reports the elapsed time, and more adds the average
// per item; a negative count only renews the stamp.
void Log_ElapsedTime(uint64_t *stamp, int count, const char *label)
{
   uint64_t now = Hostinfo_SystemTimerNS() / 1000;
   uint64_t elapsed = now - *stamp;

   *stamp = now;
   if (count == 0) {
      if (label != nullptr) {
         Log("%s: start timing\n", label);
      }
   } else if (count == 1) {
      Log("%s: elapsed time %uus\n", label, static_cast<unsigned>(elapsed));
   } else if (count > 1) {
      Log("%s: elapsed time %uus / %d = %.2fus\n", label, static_cast<unsigned>(elapsed),
          count, static_cast<double>(elapsed) / count);
   }
}

void Log_Histogram(uint64_t value, uint32_t *buckets, int bucketCount, const char *label,
                   int *sampleCounter, int samplesPerReport)
{
   if (bucketCount <= 0) {
      return;
   }
   // A zero counter marks a new round, so the caller must start it at 0 to get the buckets
   // cleared. After a report the counts stay readable until the next sample.
   if (*sampleCounter == 0) {
      memset(buckets, 0, sizeof *buckets * static_cast<size_t>(bucketCount));
   }
   buckets[BucketOf(value, bucketCount)]++;
   if (++*sampleCounter < samplesPerReport) {
      return;
   }
   // Four buckets to a line: 10 buckets give lines of 4, 4 and 2.
   for (int first = 0; first < bucketCount; first += 4) {
      int n = bucketCount - first < 4 ? bucketCount - first : 4;
      LogHistogramLine(label, buckets, first, n);
   }
   *sampleCounter = 0;
}

LogAux *LogAux_Create(void)
{
   LogAux *builder = static_cast<LogAux *>(Util_SafeCalloc(1, sizeof *builder));
   DynBuf_Init(&builder->text);
   return builder;
}

void LogAux_Printf(LogAux *builder, const char *format, ...)
{
   va_list args;
   size_t length = 0;

   va_start(args, format);
   char *part = Str_Vasprintf(&length, format, args);
   va_end(args);
   VERIFY(part != nullptr);
   bool appended = DynBuf_Append(&builder->text, part, length);
   free(part);
   VERIFY(appended);
}

// Consumes the builder, which must not be used afterwards. The text goes through "%s", so percent
// signs in it are not taken as conversions.
void LogAux_Flush(LogAux *builder, LogRoutingWord routing)
{
   VERIFY_MEM_ALLOC(DynBuf_Append(&builder->text, "", 1));
   Log_Level(routing, "%s", static_cast<const char *>(DynBuf_Get(&builder->text)));
   // Only after logging, since the logged pointer comes from this buffer.
   DynBuf_Destroy(&builder->text);
   free(builder);
}

}  // extern "C"
