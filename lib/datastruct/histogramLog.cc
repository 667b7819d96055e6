/*
 * Sorts values into buckets of equal width, the last one open-ended, and logs the filled ones with
 * their share of the total. The log variant is a thin layer over the plain one: it creates the
 * same structure over scaled logarithms, inserts the logarithm of a value, and sets another
 * printer and a base. The dump is shared and reaches the right printer through the print pointer.
 * The printers divide by the count and the total, so the dump hands them only buckets or runs that
 * hold something.
 */
#include "datastruct/histogramLog.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "datastruct/fixedMath.h"
#include "core/safeAlloc.h"

namespace {

/* E[i] = round((2^(i/256) - 1) x 256), the mantissas of the inverse. */
struct ExpTable {
   uint8_t e[256];
   ExpTable()
   {
      for (int i = 0; i < 256; i++) {
         // The largest entry, at i = 255, rounds to 255 and still fits a byte. The leading 1 is
         // left out here and added back as 256 in LogHistogram_Unscale.
         e[i] = (uint8_t)std::lround((std::exp2(i / 256.0) - 1.0) * 256.0);
      }
   }
};

/* Built on first use: most programs linking this never keep a histogram. */
const ExpTable &Exp()
{
   static const ExpTable table;
   return table;
}

uint64_t Power(uint64_t base, uint32_t exponent)
{
   uint64_t result = 1;
   while (exponent-- > 0) {
      result *= base;
   }
   return result;
}

void PrintPlain(uint32_t dumpNumber, const Histogram *h, uint32_t first, uint32_t end,
                const HistogramBucket *b)
{
   Log("%s %u %5ld [%7ld -%8ld%s) count:%5ld (%3.2f%%) min/avg/max: %ld/%ld/%ld\n", h->name,
       dumpNumber, (long)h->total, (long)(h->lowest + first * h->bucketWidth),
       (long)(h->lowest + end * h->bucketWidth), end == h->numBuckets ? "+" : " ",
       (long)b->count, (double)(float)((float)b->count * 100.0f / (float)h->total),
       (long)b->minimum, (long)(b->sum / b->count), (long)b->maximum);
}

// The mean is taken over the logarithms and then turned back, which makes it a geometric mean,
// pulled up less by a few large values than the one in PrintPlain.
void PrintLog(uint32_t dumpNumber, const Histogram *h, uint32_t first, uint32_t end,
              const HistogramBucket *b)
{
   Log("%s %u %5ld [%7ld -%8ld%s) count:%5ld (%3.2f%%) min/gavg/max: %ld/%ld/%ld\n", h->name,
       dumpNumber, (long)h->total, (long)Power(h->base, first), (long)Power(h->base, end),
       end == h->numBuckets ? "+" : " ", (long)b->count,
       (double)((float)b->count * 100.0f / (float)h->total),
       (long)LogHistogram_Unscale(b->minimum), (long)LogHistogram_Unscale(b->sum / b->count),
       (long)LogHistogram_Unscale(b->maximum));
}

}  // namespace

extern "C" {

uint32_t LogHistogram_ScaledLog(uint64_t value)
{
   // Goes from 65536 steps per doubling to 256: 1000 gives 653117 and then 2551. For 0 the -65536
   // wraps to 4294901760 and ends as 65280.
   uint32_t l = (uint32_t)FixedMath_Log2(value);
   return (uint32_t)(l * 256U) / 65536U;
}

uint64_t LogHistogram_Unscale(uint64_t x)
{
   // The quotient is the power of two, the remainder the fraction, and the mantissa has 8 fraction
   // bits: 2551 gives exponent 9 and mantissa 500, shifted left by 1 to 1000.
   uint64_t mantissa = 256 + Exp().e[x % 256];
   uint64_t exponent = x / 256;
   if (exponent < 8) {
      return mantissa >> (8 - exponent);
   }
   if (exponent - 8 > 54) {
      return UINT64_MAX;   // only the scaled logarithm of 0 gets here
   }
   return mantissa << (exponent - 8);
}

Histogram *Histogram_Create(const char *name, uint64_t lowest, uint64_t highest,
                            uint32_t numBuckets, bool merge, uint32_t mergeThreshold)
{
   Histogram *h = static_cast<Histogram *>(Util_SafeCalloc(1, sizeof *h));
   h->name = Util_SafeStrdup(name != nullptr ? name : "");
   h->numBuckets = numBuckets == 0 ? 2 : numBuckets;
   h->buckets = static_cast<HistogramBucket *>(
      Util_SafeCalloc(h->numBuckets, sizeof *h->buckets));
   for (uint32_t i = 0; i < h->numBuckets; i++) {
      // Starts at the top so that the first value inserted becomes the minimum.
      h->buckets[i].minimum = UINT64_MAX;
   }
   h->lowest = lowest;
   h->range = highest - lowest + 1;
   // Rounds down: 0 to 104 over 10 buckets gives width 10, and Histogram_Insert puts 100 to 104
   // into the last bucket.
   h->bucketWidth = h->range / h->numBuckets;
   if (h->bucketWidth == 0) {
      h->bucketWidth = 1;   // a range below the bucket count: never divide by 0
   }
   h->merge = merge ? 1 : 0;
   h->mergeThreshold = merge && mergeThreshold == 0 ? 10 : mergeThreshold;
   h->print = PrintPlain;
   return h;
}

void Histogram_Insert(uint64_t value, Histogram *h)
{
   // A value too small is dropped and left out of the total, while one too large goes to the last
   // bucket.
   if (value < h->lowest) {
      return;
   }
   uint64_t index = (value - h->lowest) / h->bucketWidth;
   if (index >= h->numBuckets) {
      index = h->numBuckets - 1;
   }
   HistogramBucket *b = &h->buckets[index];
   b->count++;
   b->sum += value;
   if (value < b->minimum) {
      b->minimum = value;
   }
   if (value > b->maximum) {
      b->maximum = value;
   }
   h->total++;
}

void Histogram_Dump(const Histogram *h, uint32_t dumpNumber)
{
   if (h->merge && h->numBuckets > 1) {
      uint32_t i = 0;
      while (i < h->numBuckets) {
         HistogramBucket run = h->buckets[i];
         uint32_t end = i + 1;
         // The first bucket of a run is taken whatever its count; later ones join while below the
         // threshold. With threshold 10, counts of 50, 3, 4 and 20 print as a run of 57 and then
         // 20 alone.
         while (end < h->numBuckets && h->buckets[end].count < h->mergeThreshold) {
            run.count += h->buckets[end].count;
            run.sum += h->buckets[end].sum;
            if (h->buckets[end].maximum > run.maximum) {
               run.maximum = h->buckets[end].maximum;
            }
            end++;
         }
         if (run.count > 0) {
            h->print(dumpNumber, h, i, end, &run);
         }
         i = end;
      }
      return;
   }
   for (uint32_t i = 0; i < h->numBuckets; i++) {
      if (h->buckets[i].count > 0) {
         h->print(dumpNumber, h, i, i + 1, &h->buckets[i]);
      }
   }
}

void Histogram_Free(Histogram *h)
{
   if (h == nullptr) {
      return;
   }
   // The histogram owns its bucket array and its copy of the name.
   free(h->buckets);
   free(h->name);
   free(h);
}

Histogram *LogHistogram_Create(const char *name, uint64_t smallest, uint32_t base,
                               uint32_t decades, bool merge, uint32_t mergeThreshold)
{
   uint64_t largest = smallest * Power(base, decades);
   // Equal widths on the logarithm make one bucket per decade: 1 to 1000 with base 10 and 3
   // decades spans 0 to 2551 with width 850, so 10 (850) starts bucket 1 and 100 (1700) bucket 2.
   Histogram *h = Histogram_Create(name, LogHistogram_ScaledLog(smallest),
                                   LogHistogram_ScaledLog(largest), decades, merge,
                                   mergeThreshold);
   // Histogram_Create has set the plain printer, so this must follow it.
   h->print = PrintLog;
   h->base = base;
   return h;
}

void LogHistogram_Insert(uint64_t value, Histogram *h)
{
   Histogram_Insert(LogHistogram_ScaledLog(value), h);
}

void LogHistogram_Dump(const Histogram *h, uint32_t dumpNumber)
{
   Histogram_Dump(h, dumpNumber);
}

void LogHistogram_Free(Histogram *h)
{
   Histogram_Free(h);
}

}  // extern "C"
