/*
 * A flat extent's DoRWv against pread of the same file, same run: 1 MiB
 * sequential reads (goal: throughput at least 0.9 of pread) and 4 KiB random
 * reads (goal: at least 0.8), also with the table's synchronous hint.  The
 * host may be shared: the two sides run interleaved in rounds
 * (NORVANE_BENCH_ROUNDS, default 7; the side that goes first alternates),
 * and each figure is the median of the rounds' ratios
 * (NORVANE_BENCH_ITERATIONS: a fixed count per run instead).  The file
 * (NORVANE_BENCH_BYTES, default 64 MiB) goes to NORVANE_BENCH_DIR (default
 * TMPDIR or /tmp) and is removed.
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "benchUtil.h"
#include "disklib/diskLib.h"
#include "disklib/extent/extentInterface.h"
#include "datastruct/iovector.h"

namespace {

constexpr size_t kChunk = size_t(1) << 20;
constexpr size_t kSmall = 4096;

/* Read once, before any timed loop: both sides pay the same nothing. */
const size_t gTotal = benchutil::TotalBytes(size_t(64) << 20, kChunk);

std::string Dir()
{
   return benchutil::ScratchDir();
}

const std::string kName = "flat-bench-" + std::to_string(getpid()) + ".img";

void *gBuffer;
DiskExtent *gExtent;
int gFd = -1;

struct Done {
   bool done = false;
   DiskLibError error = 0;
};

void OnDone(void *data, DiskLibError err)
{
   Done *d = static_cast<Done *>(data);
   d->error = err;
   d->done = true;
}

/* Inline: the timed loop calls the extent as directly as the other side
 * calls pread. */
__attribute__((always_inline)) inline bool ReadExtent(uint64_t offset, size_t bytes)
{
   /* The vector is the extent's: made in place, as a caller of DoRWv does. */
   IOVector *v = IOV_Allocate(1);
   v->startSector = offset / 512;
   v->numSectors = bytes / 512;
   v->numBytes = bytes;
   v->read = true;
   v->entries[0] = {gBuffer, bytes};
   Done d;
   DiskLibAsyncToken token = {};
   token.bytesRemaining = bytes;
   token.completion = OnDone;
   token.clientData = &d;
   gExtent->iface->DoRWv(gExtent, nullptr, v, &token);
   while (!d.done) {
      gExtent->iface->Wait(gExtent);
   }
   return DISKLIB_SUCCEEDED(d.error);
}

void BM_FlatSeq1M(benchmark::State &state)
{
   uint64_t pos = 0;
   for (auto _ : state) {
      if (!ReadExtent(pos, kChunk)) {
         state.SkipWithError("read failed");
         break;
      }
      pos = (pos + kChunk) % gTotal;
   }
   state.SetBytesProcessed(state.iterations() * kChunk);
}

void BM_PreadSeq1M(benchmark::State &state)
{
   uint64_t pos = 0;
   for (auto _ : state) {
      if (pread(gFd, gBuffer, kChunk, pos) != (ssize_t)kChunk) {
         state.SkipWithError("pread failed");
         break;
      }
      pos = (pos + kChunk) % gTotal;
   }
   state.SetBytesProcessed(state.iterations() * kChunk);
}

void BM_FlatRand4K(benchmark::State &state)
{
   std::mt19937_64 rng(7);
   for (auto _ : state) {
      uint64_t pos = rng() % (gTotal / kSmall) * kSmall;
      if (!ReadExtent(pos, kSmall)) {
         state.SkipWithError("read failed");
         break;
      }
   }
   state.SetBytesProcessed(state.iterations() * kSmall);
}

// The same with the table's hint 3 (the handle's forced synchronous mode).
void BM_FlatRand4KSyncHint(benchmark::State &state)
{
   gExtent->iface->SetPerformanceHint(gExtent, 3);
   BM_FlatRand4K(state);
   gExtent->iface->SetPerformanceHint(gExtent, 2);
}

void BM_PreadRand4K(benchmark::State &state)
{
   std::mt19937_64 rng(7);
   for (auto _ : state) {
      uint64_t pos = rng() % (gTotal / kSmall) * kSmall;
      if (pread(gFd, gBuffer, kSmall, pos) != (ssize_t)kSmall) {
         state.SkipWithError("pread failed");
         break;
      }
   }
   state.SetBytesProcessed(state.iterations() * kSmall);
}

}  // namespace

int main(int argc, char **argv)
{
   if (!DiskLib_Init()) {
      std::fprintf(stderr, "DiskLib_Init failed\n");
      return 1;
   }
   std::string path = Dir() + "/" + kName;
   gBuffer = aligned_alloc(4096, kChunk);
   gFd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
   for (size_t i = 0; i < kChunk; i++) {
      static_cast<char *>(gBuffer)[i] = static_cast<char>(i * 131 + (i >> 9));
   }
   for (size_t pos = 0; gFd >= 0 && pos < gTotal; pos += kChunk) {
      if (pwrite(gFd, gBuffer, kChunk, pos) != (ssize_t)kChunk) {
         std::fprintf(stderr, "cannot fill %s\n", path.c_str());
         return 1;
      }
   }
   ExtentOpenParams p = {};
   p.access = EXTENT_ACCESS_RDONLY;
   p.openFlags = EXTENT_OPEN_RDONLY;
   p.sectors = gTotal / 512;
   p.extentType = EXTENT_TYPE_FLAT;
   std::string line = "\"" + kName + "\" 0";
   if (gFd < 0 || FlatExtentInterface.Open(&p, line.c_str(), Dir().c_str(), 0, nullptr,
                                           &gExtent) != 0) {
      std::fprintf(stderr, "cannot open %s\n", path.c_str());
      return 1;
   }
   const char *env = std::getenv("NORVANE_BENCH_ROUNDS");
   int rounds = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 7;
   /* A fixed count instead of a time (for counting cycles per read). */
   const char *countEnv = std::getenv("NORVANE_BENCH_ITERATIONS");
   long count = countEnv != nullptr ? std::atol(countEnv) : 0;
   const struct {
      const char *name;
      void (*fn)(benchmark::State &);
   } flat[] = {{"FlatSeq1M", BM_FlatSeq1M},
               {"FlatRand4K", BM_FlatRand4K},
               {"FlatRand4KSyncHint", BM_FlatRand4KSyncHint}},
     raw[] = {{"PreadSeq1M", BM_PreadSeq1M}, {"PreadRand4K", BM_PreadRand4K}};
   for (int round = 1; round <= rounds; round++) {
      std::string tag = "#" + std::to_string(round);
      auto add = [&](const char *name, void (*fn)(benchmark::State &)) {
         auto *b = benchmark::RegisterBenchmark((name + tag).c_str(), fn)->UseRealTime();
         if (count > 0) {
            b->Iterations(count);
         } else {
            b->MinTime(0.2);
         }
      };
      bool flatFirst = round % 2 == 1;
      add(flatFirst ? flat[0].name : raw[0].name, flatFirst ? flat[0].fn : raw[0].fn);
      add(flatFirst ? raw[0].name : flat[0].name, flatFirst ? raw[0].fn : flat[0].fn);
      if (flatFirst) {
         add(flat[1].name, flat[1].fn);
         add(flat[2].name, flat[2].fn);
         add(raw[1].name, raw[1].fn);
      } else {
         add(raw[1].name, raw[1].fn);
         add(flat[1].name, flat[1].fn);
         add(flat[2].name, flat[2].fn);
      }
   }
   benchutil::TimeReporter reporter;
   benchmark::Initialize(&argc, argv);
   benchmark::RunSpecifiedBenchmarks(&reporter);
   /* Each round's ratio of the pread time to the extent's, then their median:
    * a round is one side by side comparison. */
   auto ratio = [&](const char *label, const char *ours, const char *pread, const char *goal) {
      std::vector<double> ratios, oursNs, preadNs;
      for (int round = 1; round <= rounds; round++) {
         std::string tag = "#" + std::to_string(round) + "/";
         auto a = reporter.TimeByPrefix(ours + tag);
         auto b = reporter.TimeByPrefix(pread + tag);
         if (a && b && *a > 0) {
            ratios.push_back(*b / *a);
            oursNs.push_back(*a);
            preadNs.push_back(*b);
         }
      }
      if (ratios.empty()) {
         std::fprintf(stderr, "%s: both benchmarks must run\n", label);
         return;
      }
      auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
      std::printf("%s: %.3f of pread (goal %s), median of %zu rounds (%.3f-%.3f; "
                  "%.0f against %.0f ns)\n",
                  label, benchutil::Median(ratios), goal, ratios.size(), *low, *high,
                  benchutil::Median(oursNs), benchutil::Median(preadNs));
   };
   ratio("1 MiB sequential reads", "FlatSeq1M", "PreadSeq1M", ">= 0.9");
   ratio("4 KiB random reads", "FlatRand4K", "PreadRand4K", ">= 0.8");
   ratio("4 KiB random reads, hint 3", "FlatRand4KSyncHint", "PreadRand4K", ">= 0.8");
   FlatExtentInterface.Close(gExtent);
   close(gFd);
   unlink(path.c_str());
   free(gBuffer);
   DiskLib_Exit();
   return 0;
}
