/*
 * Copy-defragment of a sparse extent with 1 GiB allocated (grain 128
 * sectors, written in shuffled order) against a read/write loop that copies
 * the same grains in the same order into a fresh file with one fsync, in
 * the same process (goal: within 1.5x).  NORVANE_BENCH_BYTES sets the
 * allocated bytes; files go to NORVANE_BENCH_DIR (default TMPDIR or /tmp)
 * and are removed.
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "benchUtil.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"
#include "disklib/sparse/sparseCreate.h"
#include "disklib/sparse/sparseExtent.h"
#include "disklib/sparse/sparseExtentInt.h"
#include "disklib/sparse/sparseMaintenance.h"

namespace {

constexpr uint64_t kGrain = 128;
constexpr uint64_t kGrainBytes = kGrain * 512;

const std::string kBase = benchutil::ScratchDir() + "/sparse-defrag-bench-" +
                          std::to_string(getpid());
const std::string kSource = kBase + ".tqdk";
const std::string kWork = kBase + "-work.tqdk";
const std::string kPlain = kBase + "-plain";

/* File sectors of the allocated grains, in virtual order. */
std::vector<uint64_t> gPlaces;

bool MakeSource(uint64_t grains)
{
   ExtentCreateParam p = {};
   std::string name = kSource;
   p.fileName = &name[0];
   p.access = EXTENT_CREATE_ACCESS_RW;
   p.length = grains * 2 * kGrain;  // every other grain allocated
   p.createBackingObject = true;
   p.grainSize = kGrain;
   p.sparseLayout = EXTENT_SPARSE_LAYOUT_NEW;
   if (SparseExtentCreateFile(&p) != 0) {
      return false;
   }
   SparseExtent *e = nullptr;
   std::string line = "\"" + kSource + "\"";
   if (SparseExtent_OpenFile(line.c_str(), nullptr, 0, 0, &e) != 0) {
      return false;
   }
   std::vector<uint64_t> order(grains);
   for (uint64_t i = 0; i < grains; i++) {
      order[i] = 2 * i;
   }
   std::shuffle(order.begin(), order.end(), std::mt19937(5));
   std::vector<char> data(kGrainBytes);
   bool ok = true;
   for (uint64_t g : order) {
      memset(data.data(), (int)(g % 251) + 1, data.size());
      memcpy(data.data(), &g, sizeof g);
      ok = ok && SparseExtent_WriteSync(e, g * kGrain, kGrain, data.data()) == 0;
   }
   ok = ok && SparseExtent_CloseFile(e) == 0;
   if (!ok || SparseExtent_OpenFile(line.c_str(), nullptr, DISKLIB_OPEN_RDONLY, 0, &e) != 0) {
      return false;
   }
   std::vector<uint32_t> table(e->geo.numGTEsPerGT);
   for (uint32_t t = 0; t < e->geo.numGTs; t++) {
      if (SparseExtentReadGTSync(e, t, table.data()) != 0) {
         ok = false;
         break;
      }
      for (uint32_t v : table) {
         if (v > 1) {
            gPlaces.push_back(v);
         }
      }
   }
   SparseExtent_CloseFile(e);
   return ok && gPlaces.size() == grains;
}

void BM_SparseCopyDefragment(benchmark::State &state)
{
   for (auto _ : state) {
      state.PauseTiming();
      unlink(kWork.c_str());
      /* The rewrite renames over the work name; the source stays as it is. */
      if (link(kSource.c_str(), kWork.c_str()) != 0) {
         state.SkipWithError("link failed");
         break;
      }
      state.ResumeTiming();
      if (SparseExtentCopyCompact(kWork.c_str(), 0, false, nullptr, nullptr) != 0) {
         state.SkipWithError("defragment failed");
         break;
      }
   }
   unlink(kWork.c_str());
}

void BM_PlainGrainCopy(benchmark::State &state)
{
   std::vector<char> data(kGrainBytes);
   for (auto _ : state) {
      int src = open(kSource.c_str(), O_RDONLY);
      int dst = open(kPlain.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      bool ok = src >= 0 && dst >= 0;
      off_t out = 0;
      for (uint64_t at : gPlaces) {
         ok = ok && pread(src, data.data(), data.size(), (off_t)(at * 512)) == (ssize_t)data.size() &&
              pwrite(dst, data.data(), data.size(), out) == (ssize_t)data.size();
         out += (off_t)data.size();
      }
      ok = ok && fsync(dst) == 0;
      if (src >= 0) {
         close(src);
      }
      if (dst >= 0) {
         close(dst);
      }
      if (!ok) {
         state.SkipWithError("copy failed");
         break;
      }
      state.PauseTiming();
      unlink(kPlain.c_str());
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
   unlink(kSource.c_str());
   unlink(kPlain.c_str());
   uint64_t grains = benchutil::TotalBytes(1ull << 30, kGrainBytes) / kGrainBytes;
   if (!MakeSource(grains)) {
      std::fprintf(stderr, "could not make the source extent\n");
      unlink(kSource.c_str());
      DiskLib_Exit();
      return 1;
   }
   benchmark::RegisterBenchmark("SparseCopyDefragment1G", BM_SparseCopyDefragment)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
   benchmark::RegisterBenchmark("PlainGrainCopy1G", BM_PlainGrainCopy)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
   benchutil::TimeReporter reporter;
   benchmark::Initialize(&argc, argv);
   benchmark::RunSpecifiedBenchmarks(&reporter);
   reporter.ReportRatio("1 GiB sparse copy-defragment", "SparseCopyDefragment1G",
                        "PlainGrainCopy1G", 1.5);
   unlink(kSource.c_str());
   unlink(kWork.c_str());
   unlink(kPlain.c_str());
   DiskLib_Exit();
   return 0;
}
