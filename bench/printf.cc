/*
 * The printf engine (Str_Snprintf) against the C library's snprintf on
 * integer, string and floating-point formats and on a mix of the three with
 * log-line formats, into a caller's buffer as the log and message paths use
 * it.  Prints ours/glibc time ratios per kind and for the mix; the goal is a
 * ratio of at most 1.5.
 */
#include "string/str.h"

#include <benchmark/benchmark.h>

#include <clocale>
#include <cstdio>
#include <optional>
#include <string>

#include "benchUtil.h"

namespace {

enum Kind { kInt, kString, kFloat, kMix };
const char *const kKindNames[] = {"int", "string", "float", "mix"};

const char *const kWords[] = {"poll", "vmdb", "disklib", "snapshot", "a-much-longer-word-here",
                              "x", "configuration", "tqx"};

template <bool kOurs, typename... A>
int Print(char *buf, size_t size, const char *format, A... args)
{
   if constexpr (kOurs) {
      return Str_Snprintf(buf, size, format, args...);
   } else {
      return snprintf(buf, size, format, args...);
   }
}

#pragma GCC diagnostic ignored "-Wformat-nonliteral"

template <bool kOurs>
int FormatOne(char *buf, size_t size, Kind kind, unsigned i)
{
   const char *w1 = kWords[i & 7];
   const char *w2 = kWords[(i >> 3) & 7];
   double d = (double)(i % 100000) * 1.37 + 0.25;
   switch (kind) {
   case kInt:
      return Print<kOurs>(buf, size, "%d %5u %08x %lld %-6hd|", (int)i - 5000, i * 7u, i,
                          (long long)i * 1000003LL, (short)i);
   case kString:
      return Print<kOurs>(buf, size, "%s: %-12s|%.5s|%20s", w1, w2, w1, w2);
   case kFloat:
      return Print<kOurs>(buf, size, "%f %.3e %g %.2f", d, d * 1e-7, d, -d);
   default:
      switch (i & 3) {
      case 0:
         return FormatOne<kOurs>(buf, size, kInt, i >> 2);
      case 1:
         return FormatOne<kOurs>(buf, size, kString, i >> 2);
      case 2:
         return FormatOne<kOurs>(buf, size, kFloat, i >> 2);
      default:
         return Print<kOurs>(buf, size, "[%s] %s:%d: value=%u (%.1f%%) %s\n", w1, w2,
                             (int)(i & 1023), i, d / 1000, w2);
      }
   }
}

template <bool kOurs>
void BM_Format(benchmark::State &state)
{
   Kind kind = (Kind)state.range(0);
   char buf[256];
   unsigned i = 0;
   for (auto _ : state) {
      int n = FormatOne<kOurs>(buf, sizeof buf, kind, i++);
      benchmark::DoNotOptimize(n);
      benchmark::DoNotOptimize(buf);
      benchmark::ClobberMemory();
   }
   state.SetLabel(kKindNames[kind]);
}

/* Our time over glibc's, per kind of format. */
void PrintRatios(const benchutil::TimeReporter &reporter)
{
   std::printf("\nStr_Snprintf / glibc snprintf (CPU time; goal <= 1.50):\n");
   for (int k = kInt; k <= kMix; k++) {
      std::string suffix = "/" + std::to_string(k);
      std::optional<double> ours = reporter.Time("BM_Format<true>" + suffix);
      std::optional<double> glibc = reporter.Time("BM_Format<false>" + suffix);
      if (!ours || !glibc || *glibc <= 0) {
         continue;
      }
      std::printf("  %-7s %5.2f  (%.1f ns vs %.1f ns)\n", kKindNames[k], *ours / *glibc, *ours,
                  *glibc);
   }
}

} // namespace

BENCHMARK_TEMPLATE(BM_Format, false)->DenseRange(kInt, kMix);
BENCHMARK_TEMPLATE(BM_Format, true)->DenseRange(kInt, kMix);

int main(int argc, char **argv)
{
   setlocale(LC_ALL, "C.UTF-8");
   benchmark::Initialize(&argc, argv);
   benchutil::TimeReporter reporter(benchutil::TimeReporter::kCpuTime);
   benchmark::RunSpecifiedBenchmarks(&reporter);
   PrintRatios(reporter);
   benchmark::Shutdown();
   return 0;
}
