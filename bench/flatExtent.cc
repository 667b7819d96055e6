/*
 * A flat extent's DoRWv against pread of the same file, same run: 1 MiB
 * sequential reads (goal: throughput at least 0.9 of pread) and 4 KiB random
 * reads (goal: at least 0.8), also with the table's synchronous hint.  The file (NORVANE_BENCH_BYTES, default
 * 64 MiB) goes to NORVANE_BENCH_DIR (default TMPDIR or /tmp) and is removed.
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include "benchUtil.h"
#include "disklib/diskLib.h"
#include "disklib/tests/fakeLink.h"
#include "disklib/extentInterface.h"

namespace {

constexpr size_t kChunk = size_t(1) << 20;
constexpr size_t kSmall = 4096;

size_t TotalBytes()
{
   return benchutil::TotalBytes(size_t(64) << 20, kChunk);
}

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

bool ReadExtent(uint64_t offset, size_t bytes)
{
   IOVector *v = extenttest::OneBufferVector(offset / 512, gBuffer, bytes, true);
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
      pos = (pos + kChunk) % TotalBytes();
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
      pos = (pos + kChunk) % TotalBytes();
   }
   state.SetBytesProcessed(state.iterations() * kChunk);
}

void BM_FlatRand4K(benchmark::State &state)
{
   std::mt19937_64 rng(7);
   for (auto _ : state) {
      uint64_t pos = rng() % (TotalBytes() / kSmall) * kSmall;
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
      uint64_t pos = rng() % (TotalBytes() / kSmall) * kSmall;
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
   for (size_t pos = 0; gFd >= 0 && pos < TotalBytes(); pos += kChunk) {
      if (pwrite(gFd, gBuffer, kChunk, pos) != (ssize_t)kChunk) {
         std::fprintf(stderr, "cannot fill %s\n", path.c_str());
         return 1;
      }
   }
   ExtentOpenParams p = {};
   p.access = EXTENT_ACCESS_RDONLY;
   p.openFlags = EXTENT_OPEN_RDONLY;
   p.sectors = TotalBytes() / 512;
   p.extentType = EXTENT_TYPE_FLAT;
   std::string line = "\"" + kName + "\" 0";
   if (gFd < 0 || FlatExtentInterface.Open(&p, line.c_str(), Dir().c_str(), 0, nullptr,
                                           &gExtent) != 0) {
      std::fprintf(stderr, "cannot open %s\n", path.c_str());
      return 1;
   }
   benchmark::RegisterBenchmark("FlatSeq1M", BM_FlatSeq1M)->UseRealTime();
   benchmark::RegisterBenchmark("PreadSeq1M", BM_PreadSeq1M)->UseRealTime();
   benchmark::RegisterBenchmark("FlatRand4K", BM_FlatRand4K)->UseRealTime();
   benchmark::RegisterBenchmark("PreadRand4K", BM_PreadRand4K)->UseRealTime();
   benchmark::RegisterBenchmark("FlatRand4KSyncHint", BM_FlatRand4KSyncHint)->UseRealTime();
   benchutil::TimeReporter reporter;
   benchmark::Initialize(&argc, argv);
   benchmark::RunSpecifiedBenchmarks(&reporter);
   auto ratio = [&](const char *label, const char *flat, const char *raw, const char *goal) {
      auto a = reporter.TimeByPrefix(flat);
      auto b = reporter.TimeByPrefix(raw);
      if (a && b) {
         std::printf("%s: %.3f of pread (goal %s)\n", label, *b / *a, goal);
      }
   };
   ratio("1 MiB sequential reads", "FlatSeq1M", "PreadSeq1M", ">= 0.9");
   ratio("4 KiB random reads", "FlatRand4K/", "PreadRand4K", ">= 0.8");
   ratio("4 KiB random reads, hint 3", "FlatRand4KSyncHint", "PreadRand4K", ">= 0.8");
   FlatExtentInterface.Close(gExtent);
   close(gFd);
   unlink(path.c_str());
   free(gBuffer);
   DiskLib_Exit();
   return 0;
}
