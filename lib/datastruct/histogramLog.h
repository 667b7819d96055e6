/*
 * Histograms of measured values and log histograms whose buckets are
 * decades, with their log dump.  The automation core times its callbacks
 * into them (see user/callbackStats.h).  Not locked: one thread records and
 * dumps a histogram.
 *
 * A log histogram buckets S(v) = (FixedMath_Log2(v) x 256 mod 2^32) / 65536,
 * about 256 x log2(v); S(0) lies beyond every bucket, in the last one.  Its
 * lines read
 *    "<name> <dump> <total> [<from> -<to>[+ ]) count:<n> (<pct>%) min/gavg/max: a/b/c"
 * where the three figures are turned back from the scaled logarithms.
 */
#ifndef MISC_HISTOGRAMLOG_H
#define MISC_HISTOGRAMLOG_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HistogramBucket {
   uint64_t count;
   uint64_t sum;
   uint64_t minimum;   /* starts at UINT64_MAX */
   uint64_t maximum;
} HistogramBucket;

typedef struct Histogram Histogram;

/* Prints one bucket, or a merged run [first, end) summed into bucket. */
typedef void (*HistogramPrintFn)(uint32_t dumpNumber, const Histogram *histogram,
                                 uint32_t first, uint32_t end, const HistogramBucket *bucket);

struct Histogram {
   char *name;
   HistogramBucket *buckets;
   uint64_t lowest;
   uint64_t range;          /* highest - lowest + 1 */
   uint32_t numBuckets;     /* 2 when 0 was asked for */
   uint64_t bucketWidth;    /* range / numBuckets, at least 1 */
   uint32_t merge;
   uint32_t mergeThreshold; /* 10 when merging with 0 given */
   uint64_t total;
   HistogramPrintFn print;
   uint32_t base;           /* log histograms only */
};

/* The default printer writes "<name> <dump> <total> [<from> -<to>) count:<n>
 * (<pct>%) min/avg/max: a/b/c" with the bucket's value bounds. */
Histogram *Histogram_Create(const char *name, uint64_t lowest, uint64_t highest,
                            uint32_t numBuckets, bool merge, uint32_t mergeThreshold);
void Histogram_Insert(uint64_t value, Histogram *histogram);
void Histogram_Dump(const Histogram *histogram, uint32_t dumpNumber);
void Histogram_Free(Histogram *histogram);

/* Covers smallest to smallest x base^decades, one bucket per decade.
 * Running out of memory ends the process. */
Histogram *LogHistogram_Create(const char *name, uint64_t smallest, uint32_t base,
                               uint32_t decades, bool merge, uint32_t mergeThreshold);
void LogHistogram_Insert(uint64_t value, Histogram *histogram);
void LogHistogram_Dump(const Histogram *histogram, uint32_t dumpNumber);
void LogHistogram_Free(Histogram *histogram);

/* The scaled logarithm a log histogram buckets, and its inverse (a value
 * too large for 64 bits gives UINT64_MAX). */
uint32_t LogHistogram_ScaledLog(uint64_t value);
uint64_t LogHistogram_Unscale(uint64_t scaled);

#ifdef __cplusplus
}
#endif

#endif
