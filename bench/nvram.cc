/*
 * In-place rewrites of a 16 KiB "VTPM NVM" entry (one write and one fsync,
 * the sync the manager makes) against pwrite plus fsync of 16 KiB on the
 * same file system, same run (goal:
 * at most 1.5 times per rewrite).  Files go to NORVANE_BENCH_DIR (default
 * TMPDIR or /tmp) and are removed.
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "benchUtil.h"
#include "nvram/nvram.h"
#include "objlib/objlib.h"

namespace {

const size_t kEntry = 16384;
const int kRewrites = 1000;

std::string Dir()
{
   return benchutil::ScratchDir();
}

std::string Path(const char *name)
{
   return Dir() + "/bench-nvram-" + std::to_string(getpid()) + "-" + name;
}

void BM_NvramRewrite(benchmark::State &state)
{
   std::string path = Path("vm.nvram");
   NvramMgr *h = nullptr;
   if (Nvrammgr_Open(path.c_str(), false, nullptr, nullptr, nullptr, nullptr, &h) != 0) {
      state.SkipWithError("cannot open the NVRAM file");
      return;
   }
   std::vector<uint8_t> data(kEntry, 0x5a);
   Nvrammgr_WriteEntry(h, "VTPM NVM", data.data(), data.size());
   for (auto _ : state) {
      data[0]++;
      if (Nvrammgr_WriteEntry(h, "VTPM NVM", data.data(), data.size()) != 0) {
         state.SkipWithError("write failed");
         break;
      }
   }
   Nvrammgr_Close(h);
   unlink(path.c_str());
}

void BM_PwriteFsync(benchmark::State &state)
{
   std::string path = Path("raw");
   int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
   std::vector<uint8_t> data(kEntry, 0x5a);
   for (auto _ : state) {
      data[0]++;
      if (pwrite(fd, data.data(), data.size(), 8704) != (ssize_t)data.size() ||
          fsync(fd) != 0) {
         state.SkipWithError("write failed");
         break;
      }
   }
   close(fd);
   unlink(path.c_str());
}

}  // namespace

int main(int argc, char **argv)
{
   if (!ObjLib_Init()) {
      std::fprintf(stderr, "ObjLib_Init failed\n");
      return 1;
   }
   /* The machine is shared: the pair runs interleaved and the fastest of each side counts. */
   const int kRounds = 5;
   for (int round = 1; round <= kRounds; round++) {
      std::string tag = "#" + std::to_string(round);
      benchmark::RegisterBenchmark(("NvramRewrite16K" + tag).c_str(), BM_NvramRewrite)
         ->Iterations(kRewrites)
         ->UseRealTime();
      benchmark::RegisterBenchmark(("PwriteFsync16K" + tag).c_str(), BM_PwriteFsync)
         ->Iterations(kRewrites)
         ->UseRealTime();
   }
   benchmark::Initialize(&argc, argv);
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   double nvram = 0, raw = 0;
   for (int round = 1; round <= kRounds; round++) {
      std::string tag = "#" + std::to_string(round);
      auto a = reporter.TimeByPrefix("NvramRewrite16K" + tag);
      auto b = reporter.TimeByPrefix("PwriteFsync16K" + tag);
      if (a && (nvram == 0 || *a < nvram)) {
         nvram = *a;
      }
      if (b && (raw == 0 || *b < raw)) {
         raw = *b;
      }
   }
   if (nvram > 0 && raw > 0) {
      std::printf("nvram rewrite / pwrite+fsync: %.2f (goal: at most 1.5)\n", nvram / raw);
   }
   benchmark::Shutdown();
   ObjLib_Exit();
   return 0;
}
