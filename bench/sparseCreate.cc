/*
 * Creating a 64 GiB current-layout sparse extent (grain 128 sectors, a
 * 20-sector descriptor area) against a writer that truncates a new file to
 * the same length and writes the same header and both directories with one
 * fsync, in the same process (goal: within 1.5x).  Files go to
 * NORVANE_BENCH_DIR (default TMPDIR or /tmp) and are removed.
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "benchUtil.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"
#include "disklib/sparse/sparseCreate.h"

namespace {

constexpr uint64_t kCapacity = 134217728;  // 64 GiB in sectors
constexpr uint64_t kGrain = 128;
constexpr uint64_t kArea = 20;

const std::string kPath =
   benchutil::ScratchDir() + "/sparse-create-bench-" + std::to_string(getpid()) + ".tqdk";

void BM_SparseCreate(benchmark::State &state)
{
   for (auto _ : state) {
      ExtentCreateParam p = {};
      std::string name = kPath;
      p.fileName = &name[0];
      p.access = EXTENT_CREATE_ACCESS_RW;
      p.length = kCapacity;
      p.createBackingObject = true;
      p.grainSize = kGrain;
      p.embeddedDescSize = kArea;
      p.sparseLayout = EXTENT_SPARSE_LAYOUT_NEW;
      if (SparseExtentCreateFile(&p) != 0) {
         state.SkipWithError("create failed");
         break;
      }
      state.PauseTiming();
      unlink(kPath.c_str());
      state.ResumeTiming();
   }
}

/* The same bytes: a header sector, then each area's directory pointing at
 * the tables behind it, the file truncated to the rounded metadata size. */
void BM_TruncateAndWrite(benchmark::State &state)
{
   const uint64_t numGTs = kCapacity / (kGrain * 512);
   const uint64_t gdSectors = (numGTs * 4 + 511) / 512;
   const uint64_t area = gdSectors + numGTs * 4;
   const uint64_t first = 1 + kArea;
   const uint64_t second = first + area;
   const uint64_t meta = (1 + kArea + 2 * area + kGrain - 1) / kGrain * kGrain;
   std::vector<char> header(512, 0);
   uint32_t magic = 0x564d444b;
   memcpy(header.data(), &magic, 4);
   for (auto _ : state) {
      int fd = open(kPath.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      if (fd < 0 || ftruncate(fd, (off_t)(meta * 512)) != 0 ||
          pwrite(fd, header.data(), 512, 0) != 512) {
         state.SkipWithError("write failed");
         break;
      }
      for (uint64_t at : {first, second}) {
         std::vector<uint32_t> gd(gdSectors * 128, 0);
         for (uint64_t i = 0; i < numGTs; i++) {
            gd[i] = (uint32_t)(at + gdSectors + 4 * i);
         }
         if (pwrite(fd, gd.data(), gd.size() * 4, (off_t)(at * 512)) != (ssize_t)(gd.size() * 4)) {
            state.SkipWithError("write failed");
         }
      }
      fsync(fd);
      close(fd);
      state.PauseTiming();
      unlink(kPath.c_str());
      state.ResumeTiming();
   }
}

}  // namespace

int main(int argc, char **argv)
{
   if (!DiskLib_Init()) {
      std::fprintf(stderr, "DiskLib_Init failed\n");
      return 1;
   }
   unlink(kPath.c_str());
   benchmark::RegisterBenchmark("SparseCreate64G", BM_SparseCreate)->UseRealTime();
   benchmark::RegisterBenchmark("TruncateAndWrite64G", BM_TruncateAndWrite)->UseRealTime();
   benchutil::TimeReporter reporter;
   benchmark::Initialize(&argc, argv);
   benchmark::RunSpecifiedBenchmarks(&reporter);
   reporter.ReportRatio("64 GiB sparse create", "SparseCreate64G", "TruncateAndWrite64G", 1.5);
   unlink(kPath.c_str());
   DiskLib_Exit();
   return 0;
}
