/*
 * What every benchmark program here needs to print its ratios: a console
 * reporter that also remembers the time per iteration of each benchmark
 * that ran to completion.  Failed runs and aggregates (mean, median, ...)
 * are not remembered, so a ratio is only ever taken between real runs.
 * Times are in each benchmark's own unit.
 */
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace benchutil {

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

private:
   Clock clock_;
   std::map<std::string, double> times_;
};

} // namespace benchutil
