/*
 * The full sparse check of an extent whose every grain is allocated against
 * reading the same file whole in 1 MiB preads, warm cache, same run (goal:
 * the check takes at most 1.5 times the read).  The extent is made empty by
 * the independent reference writer (sparseRef.py) and filled through the
 * extent's own writes before anything is timed.  NORVANE_BENCH_BYTES
 * (default 1 GiB) sets the capacity; the file goes to NORVANE_BENCH_DIR
 * (default TMPDIR or /tmp) and is removed.
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "benchUtil.h"
#include "disklib/diskLib.h"
#include "disklib/sparse/sparseExtent.h"
#include "disklib/sparse/sparseExtentTable.h"

namespace {

constexpr size_t kChunk = size_t(1) << 20;

size_t TotalBytes()
{
   static const size_t total = benchutil::TotalBytes(size_t(1) << 30, kChunk);
   return total;
}

const std::string kName = "sparse-check-bench-" + std::to_string(getpid()) + ".tqdk";
std::string PathOf() { return benchutil::ScratchDir() + "/" + kName; }
void *gBuffer = nullptr;

bool Make()
{
   std::string json = PathOf() + ".json";
   FILE *f = fopen(json.c_str(), "w");
   if (f == nullptr) {
      return false;
   }
   fprintf(f, "{\"capacity\": %zu}", TotalBytes() / 512);
   fclose(f);
   std::string cmd = "python3 '" NORVANE_SPARSE_REF "' make '" + json + "' '" + PathOf() + "'";
   int rc = system(cmd.c_str());
   unlink(json.c_str());
   if (rc != 0) {
      return false;
   }
   SparseExtent *e = nullptr;
   std::string line = "\"" + PathOf() + "\"";
   if (DISKLIB_FAILED(SparseExtent_OpenFile(line.c_str(), "", 0, 0, &e))) {
      return false;
   }
   bool ok = true;
   for (size_t pos = 0; ok && pos < TotalBytes(); pos += kChunk) {
      static_cast<uint64_t *>(gBuffer)[0] = pos | 1;
      ok = DISKLIB_SUCCEEDED(SparseExtent_WriteSync(e, pos / 512, kChunk / 512, gBuffer));
   }
   return DISKLIB_SUCCEEDED(SparseExtent_CloseFile(e)) && ok;
}

void BM_FullCheck(benchmark::State &state)
{
   std::string line = "\"" + kName + "\"";
   for (auto _ : state) {
      ExtentOpenParams p = {};
      p.extentType = EXTENT_TYPE_SPARSE;
      p.openFlags = DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY;
      DiskExtent *e = nullptr;
      if (SparseExtentInterface.Open(&p, line.c_str(), benchutil::ScratchDir().c_str(), 0,
                                     nullptr, &e) != 0) {
         state.SkipWithError("open failed");
         break;
      }
      DiskLibCheckResult summary = {};
      void *result = nullptr;
      DiskLibError err = SparseExtentInterface.Check(e, false, &summary, &result);
      SparseExtentInterface.Close(e);
      if (err != 0 || result != nullptr || summary.errorsFound) {
         SparseExtentInterface.FreeCheckResult(result);
         state.SkipWithError("the check found something");
         break;
      }
   }
   state.SetBytesProcessed(state.iterations() * TotalBytes());
}

void BM_ReadWhole(benchmark::State &state)
{
   for (auto _ : state) {
      int fd = open(PathOf().c_str(), O_RDONLY);
      ssize_t n = 0;
      for (off_t pos = 0; fd >= 0 && (n = pread(fd, gBuffer, kChunk, pos)) > 0; pos += n) {
      }
      if (fd < 0 || n < 0) {
         state.SkipWithError("read failed");
      }
      close(fd);
   }
   state.SetBytesProcessed(state.iterations() * TotalBytes());
}

}  // namespace

int main(int argc, char **argv)
{
   if (!DiskLib_Init()) {
      std::fprintf(stderr, "DiskLib_Init failed\n");
      return 1;
   }
   gBuffer = aligned_alloc(4096, kChunk);
   for (size_t i = 0; i < kChunk; i++) {
      static_cast<char *>(gBuffer)[i] = static_cast<char>(i * 131 + (i >> 9) + 1);
   }
   if (!Make()) {
      std::fprintf(stderr, "cannot make %s\n", PathOf().c_str());
      unlink(PathOf().c_str());
      return 1;
   }
   benchmark::RegisterBenchmark("SparseFullCheck", BM_FullCheck)->UseRealTime();
   benchmark::RegisterBenchmark("PreadWhole1M", BM_ReadWhole)->UseRealTime();
   benchutil::TimeReporter reporter;
   benchmark::Initialize(&argc, argv);
   benchmark::RunSpecifiedBenchmarks(&reporter);
   auto check = reporter.TimeByPrefix("SparseFullCheck");
   auto read = reporter.TimeByPrefix("PreadWhole1M");
   if (check && read) {
      std::printf("full check of a fully allocated extent: %.3f of reading it whole (goal <= "
                  "1.5)\n", *check / *read);
   }
   unlink(PathOf().c_str());
   free(gBuffer);
   DiskLib_Exit();
   return 0;
}
