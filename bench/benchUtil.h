/*
 * What every benchmark program here needs to print its ratios: a console
 * reporter that also remembers the time per iteration of each benchmark
 * that ran to completion.  Failed runs and aggregates (mean, median, ...)
 * are not remembered, so a ratio is only ever taken between real runs.
 * Times are in each benchmark's own unit.
 */
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace benchutil {

/* Where benchmarks put their files: NORVANE_BENCH_DIR, else TMPDIR, else /tmp. */
inline std::string ScratchDir()
{
   for (const char *name : {"NORVANE_BENCH_DIR", "TMPDIR"}) {
      const char *dir = std::getenv(name);
      if (dir != nullptr && *dir != '\0') {
         return dir;
      }
   }
   return "/tmp";
}

/* NORVANE_BENCH_BYTES, else fallback, rounded down to whole units (one at
 * the least). */
inline size_t TotalBytes(size_t fallback, size_t unit)
{
   const char *env = std::getenv("NORVANE_BENCH_BYTES");
   size_t total = env != nullptr ? std::strtoull(env, nullptr, 10) : fallback;
   return total < unit ? unit : total - total % unit;
}

/* Blocking whole-buffer read and write, as the raw ping-pong baselines do
 * them: no poll, no deadline. */
inline bool ReadFully(int fd, void *buf, size_t n)
{
   char *p = static_cast<char *>(buf);
   while (n > 0) {
      ssize_t got = read(fd, p, n);
      if (got <= 0) {
         return false;
      }
      p += got;
      n -= static_cast<size_t>(got);
   }
   return true;
}

inline bool WriteFully(int fd, const void *buf, size_t n)
{
   const char *p = static_cast<const char *>(buf);
   while (n > 0) {
      ssize_t put = write(fd, p, n);
      if (put <= 0) {
         return false;
      }
      p += put;
      n -= static_cast<size_t>(put);
   }
   return true;
}

class TimeReporter : public benchmark::ConsoleReporter {
public:
   enum Clock { kRealTime, kCpuTime };

   explicit TimeReporter(Clock clock = kRealTime) : clock_(clock) {}

   void ReportRuns(const std::vector<Run> &runs) override
   {
      for (const Run &run : runs) {
         if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
            times_[run.benchmark_name()] =
               clock_ == kCpuTime ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
         }
      }
      ConsoleReporter::ReportRuns(runs);
   }

   /* The time of the benchmark of exactly this name, if it ran. */
   std::optional<double> Time(const std::string &name) const
   {
      auto it = times_.find(name);
      if (it == times_.end()) {
         return std::nullopt;
      }
      return it->second;
   }

   /* The same for a benchmark whose name starts with prefix: options such
    * as UseRealTime() add suffixes to the name. */
   std::optional<double> TimeByPrefix(const std::string &prefix) const
   {
      auto it = times_.lower_bound(prefix);
      if (it == times_.end() || it->first.compare(0, prefix.size(), prefix) != 0) {
         return std::nullopt;
      }
      return it->second;
   }

   /* The fastest of the runs whose names start with prefix: a benchmark
    * registered once a round as "<name>#<round>" is judged by its best round. */
   std::optional<double> FastestByPrefix(const std::string &prefix) const
   {
      std::optional<double> best;
      for (auto it = times_.lower_bound(prefix);
           it != times_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
         if (!best || it->second < *best) {
            best = it->second;
         }
      }
      return best;
   }

   /* The median of the runs whose names start with prefix (the rounds of
    * RegisterAlternating). */
   std::optional<double> MedianByPrefix(const std::string &prefix) const
   {
      std::vector<double> v;
      for (auto it = times_.lower_bound(prefix);
           it != times_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
         v.push_back(it->second);
      }
      if (v.empty()) {
         return std::nullopt;
      }
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
   }

   /*
    * Prints "<what>: <ratio>x (goal: within <goal>x) OK|OVER" for the time of
    * ours over the time of reference (names taken as prefixes), or, with
    * atLeast, "<what>: <ratio>x (goal: at least <goal>x) OK|UNDER" for the
    * speed of ours over the speed of reference.  FALSE, with a line on
    * standard error, when either did not run.
    */
   bool ReportRatio(const char *what, const std::string &ours, const std::string &reference,
                    double goal, bool atLeast = false) const
   {
      return ReportTimes(what, TimeByPrefix(ours), TimeByPrefix(reference), goal, atLeast);
   }

   /* The same for times the caller found (e.g. with FastestByPrefix). */
   static bool ReportTimes(const char *what, std::optional<double> ours,
                           std::optional<double> reference, double goal, bool atLeast = false)
   {
      if (!ours || !reference || *ours <= 0 || *reference <= 0) {
         std::fprintf(stderr, "%s: both benchmarks must run\n", what);
         return false;
      }
      double ratio = atLeast ? *reference / *ours : *ours / *reference;
      bool met = atLeast ? ratio >= goal : ratio <= goal;
      /* One decimal unless the goal has two (0.85). */
      int decimals = std::fabs(goal * 10 - std::round(goal * 10)) < 1e-9 ? 1 : 2;
      std::printf("%s: %.2fx (goal: %s %.*fx) %s\n", what, ratio,
                  atLeast ? "at least" : "within", decimals, goal,
                  met ? "OK" : atLeast ? "UNDER" : "OVER");
      return true;
   }

private:
   Clock clock_;
   std::map<std::string, double> times_;
};

/* Registers ours and reference as "<name>#<round>" for rounds rounds of
 * iterations each, which of the two runs first swapped every round so that
 * neither always meets the caches (or the host's load) the other left. */
inline void RegisterAlternating(const std::string &ours, void (*oursFn)(benchmark::State &),
                                const std::string &reference,
                                void (*referenceFn)(benchmark::State &), int rounds,
                                int64_t iterations)
{
   for (int round = 0; round < rounds; round++) {
      for (int side = 0; side < 2; side++) {
         bool oursNow = (side == 0) == (round % 2 == 0);
         std::string name = (oursNow ? ours : reference) + "#" + std::to_string(round);
         benchmark::RegisterBenchmark(name.c_str(), oursNow ? oursFn : referenceFn)
            ->Iterations(iterations)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
   }
}

/* Seconds since a moment of the steady clock. */
inline double Seconds(std::chrono::steady_clock::time_point since)
{
   return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

inline double Median(std::vector<double> v)
{
   std::sort(v.begin(), v.end());
   return v[v.size() / 2];
}

/* "median M ms (range A-B)" of seconds, with digits decimals. */
inline std::string MedianRange(const std::vector<double> &v, int digits)
{
   char text[96];
   std::snprintf(text, sizeof text, "median %.*f ms (range %.*f-%.*f)", digits, Median(v) * 1000,
                 digits, *std::min_element(v.begin(), v.end()) * 1000, digits,
                 *std::max_element(v.begin(), v.end()) * 1000);
   return text;
}

/* A small file the benchmark restores between rounds. */
inline bool WriteText(const std::string &path, const std::string &text)
{
   FILE *f = fopen(path.c_str(), "w");
   bool ok = f != nullptr && fwrite(text.data(), 1, text.size(), f) == text.size();
   return f != nullptr && fclose(f) == 0 && ok;
}

inline std::string ReadText(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream s;
   s << in.rdbuf();
   return s.str();
}

} // namespace benchutil
