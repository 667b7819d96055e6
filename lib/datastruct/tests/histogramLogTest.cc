/*
 * Checks the fixed-point base-2 logarithm and the linear and logarithmic histograms built on
 * buckets. The logarithm tests rebuild each expected value from a separately computed table, by
 * bit shifts and interpolation. The histogram tests insert chosen samples and read the bucket
 * fields directly. Where printed text matters, an AttachedCapture is set up before the dump and
 * its collected lines are compared.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datastruct/fixedMath.h"
#include "datastruct/histogramLog.h"
#include "sysmiscTestUtil.h"

namespace {

// T[i] = floor(log2(1 + i/256) x 65536), computed by search over exact
// powers instead of a logarithm.
uint32_t TableEntry(int i)
{
   long double x = 1.0L + i / 256.0L;
   uint32_t t = 0;
   // Tries the bits of t from high to low and keeps each one that leaves the power at or below x.
   // For i = 128, x is 1.5 and t ends at 38336.
   for (uint32_t step = 1U << 16; step > 0; step >>= 1) {
      if (std::pow(2.0L, (t + step) / 65536.0L) <= x) {
         t += step;
      }
   }
   return t;
}

TEST(FixedMath, Log2AgainstAnIndependentTable)
{
   std::vector<uint32_t> table(257);
   for (int i = 0; i < 256; i++) {
      table[i] = TableEntry(i);
   }
   // Gives index 255 an upper neighbour for the interpolation below.
   table[256] = 65536;
   EXPECT_EQ(FixedMath_Log2(0), -65536);
   for (uint64_t v = 1; v < 512; v++) {
      int high = 63 - __builtin_clzll(v);
      // Shifts the leading one to bit 8 and masks it off. For 3 the index is 128, so the result is
      // 65536 + 38336 = 103872, with no interpolation.
      uint32_t index = (uint32_t)((v << (8 - high)) & 0xff);
      ASSERT_EQ(FixedMath_Log2(v), high * 65536 + (int32_t)table[index]) << v;
   }
   for (uint64_t v : {512ULL, 513ULL, 1000ULL, 65535ULL, 123456789ULL, 1ULL << 40,
                      (1ULL << 63) + 12345, ~0ULL}) {
      int high = 63 - __builtin_clzll(v);
      int low = high - 8;
      uint32_t index = (uint32_t)((v >> low) & 0xff);
      uint64_t fraction = v & ((1ULL << low) - 1);
      // Interpolates between neighbouring entries by the bits below the index. For 513 that is
      // half of 368, giving 589824 + 184. Neighbours differ by less than 512 and the fraction has
      // at most 55 bits, so the product fits in 64 bits.
      uint64_t expect = (uint64_t)high * 65536 + table[index] +
                        (((uint64_t)(table[index + 1] - table[index]) * fraction) >> low);
      EXPECT_EQ((uint32_t)FixedMath_Log2(v), (uint32_t)expect) << v;
      EXPECT_NEAR(FixedMath_Log2(v) / 65536.0, std::log2((double)v), 1e-3) << v;
   }
}

// The scale is 256 per doubling: log2(10) is about 3.3219, times 256 is 850 after truncation.
TEST(LogHistogram, ScaledLogarithms)
{
   EXPECT_EQ(LogHistogram_ScaledLog(1), 0U);
   EXPECT_EQ(LogHistogram_ScaledLog(10), 850U);
   EXPECT_EQ(LogHistogram_ScaledLog(10000000), 5952U);
   EXPECT_EQ(LogHistogram_ScaledLog(0), 65280U);
   EXPECT_EQ(LogHistogram_Unscale(0), 1U);
   EXPECT_EQ(LogHistogram_Unscale(256 * 8), 256U);
   EXPECT_NEAR((double)LogHistogram_Unscale(850), 10.0, 1.0);
   EXPECT_EQ(LogHistogram_Unscale(65280), UINT64_MAX);
}

TEST(Histogram, BucketsAndBounds)
{
   Histogram *h = Histogram_Create("h", 10, 19, 0, false, 0);
   EXPECT_EQ(h->numBuckets, 2U);
   EXPECT_EQ(h->bucketWidth, 5U);
   Histogram_Insert(9, h);    // below the lowest: ignored
   Histogram_Insert(10, h);
   Histogram_Insert(14, h);
   Histogram_Insert(15, h);
   Histogram_Insert(1000, h); // beyond: the last bucket
   EXPECT_EQ(h->total, 4U);
   EXPECT_EQ(h->buckets[0].count, 2U);
   EXPECT_EQ(h->buckets[0].minimum, 10U);
   EXPECT_EQ(h->buckets[0].maximum, 14U);
   EXPECT_EQ(h->buckets[1].count, 2U);
   // 15 and 1000 share this bucket, and the sum keeps the true sample rather than the bucket's
   // bound.
   EXPECT_EQ(h->buckets[1].sum, 1015U);
   Histogram_Free(h);
}

// Three values spread over eight buckets would give an integer width of 0; the expected width is
// 1.
TEST(Histogram, RangeBelowTheBucketCountNeverDividesByZero)
{
   Histogram *h = Histogram_Create("narrow", 0, 2, 8, false, 0);
   EXPECT_EQ(h->bucketWidth, 1U);
   Histogram_Insert(2, h);
   Histogram_Insert(100, h);
   EXPECT_EQ(h->buckets[2].count, 1U);
   EXPECT_EQ(h->buckets[7].count, 1U);
   Histogram_Free(h);
}

TEST(Histogram, MergedRunsPrintTheirSpan)
{
   sysmisctest::AttachedCapture capture;
   Histogram *h = Histogram_Create("m", 0, 99, 10, true, 0);
   EXPECT_EQ(h->mergeThreshold, 10U);
   for (int i = 0; i < 20; i++) {
      Histogram_Insert(5, h);    // bucket 0: a run of its own with what follows
   }
   Histogram_Insert(35, h);      // buckets 1-9 all below 10: merged into bucket 0's run
   Histogram_Insert(95, h);
   Histogram_Dump(h, 3);
   ASSERT_EQ(capture.Count("m 3 "), 1);
   // All 20 + 1 + 1 samples appear on one line that spans the whole range.
   EXPECT_EQ(capture.Count("[      0 -     100+) count:   22"), 1);
   Histogram_Free(h);
}

// Each bucket covers a factor of ten, so 9999999 belongs to bucket 6 and 50000000, past the end,
// joins it. The geometric average of 1 and 5 is about 2.24, printed as 2.
TEST(LogHistogram, DecadesAndTheDumpLine)
{
   sysmisctest::AttachedCapture capture;
   Histogram *h = LogHistogram_Create("VmdbFunc-ALL", 1, 10, 7, false, 0);
   LogHistogram_Insert(1, h);
   LogHistogram_Insert(5, h);
   LogHistogram_Insert(9999999, h);
   LogHistogram_Insert(50000000, h);
   EXPECT_EQ(h->buckets[0].count, 2U);
   EXPECT_EQ(h->buckets[6].count, 2U);
   LogHistogram_Dump(h, 7);
   std::vector<std::string> lines;
   for (const auto &l : capture.lines) {
      if (l.text.find("VmdbFunc-ALL 7") != std::string::npos) {
         lines.push_back(l.text.substr(l.text.find("VmdbFunc-ALL")));
      }
   }
   // The five empty buckets between the two used ones print nothing.
   ASSERT_EQ(lines.size(), 2U);
   EXPECT_EQ(lines[0], "VmdbFunc-ALL 7     4 [      1 -      10 ) count:    2 (50.00%) "
                       "min/gavg/max: 1/2/5\n");
   EXPECT_EQ(lines[1].substr(0, 62), "VmdbFunc-ALL 7     4 [1000000 -10000000+) count:    2 (50.00%)");
   LogHistogram_Free(h);
}

}  // namespace
