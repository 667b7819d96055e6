/*
 * FastLZ level 1 against zlib level 1 over the build's own object files (up
 * to 64 MiB, in 1 MiB blocks), compressing and expanding, same run.  Prints
 * both time ratios (goal: each at most 0.5).  NORVANE_BENCH_OBJDIR names the
 * directory searched for *.o files (default: the build tree above this
 * program); NORVANE_BENCH_BYTES caps the total.
 */
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "benchUtil.h"
#include "fastlz/fastlz.h"

namespace {

// The last block may be shorter: 2.5 MiB of input gives blocks of 1, 1 and 0.5 MiB.
constexpr size_t kBlock = size_t(1) << 20;

// The static is filled on the first call and shared afterwards. main makes that call before the
// benchmarks run, so reading the files is in no timing.
std::vector<uint8_t> &Data()
{
   static std::vector<uint8_t> data = [] {
      const char *env = std::getenv("NORVANE_BENCH_BYTES");
      // Text that is not a number parses as 0. The loop below then takes no file, and main stops
      // on the empty result.
      size_t total = env != nullptr ? std::strtoull(env, nullptr, 10) : size_t(64) << 20;
      const char *dir = std::getenv("NORVANE_BENCH_OBJDIR");
      // Two levels up from the running program: /b/bench/prog searches /b.
      std::filesystem::path root =
         dir != nullptr ? std::filesystem::path(dir)
                        : std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
      std::vector<uint8_t> out;
      std::error_code ec;
      // With ec, a directory that cannot be read turns the iterator into the end iterator instead
      // of throwing, so the walk stops with what it has.
      for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
           it != std::filesystem::recursive_directory_iterator() && out.size() < total;
           it.increment(ec)) {
         if (it->is_regular_file(ec) && it->path().extension() == ".o") {
            std::ifstream in(it->path(), std::ios::binary);
            out.insert(out.end(), std::istreambuf_iterator<char>(in),
                       std::istreambuf_iterator<char>());
         }
      }
      // The cap is tested only between files, so the last one may overshoot. With a cap of 100 and
      // 60 bytes held, a 70-byte file makes 130, cut here to 100.
      out.resize(std::min(out.size(), total));
      return out;
   }();
   return data;
}

struct Packed {
   std::vector<std::vector<uint8_t>> fastlz;
   std::vector<std::vector<uint8_t>> zlib;
};

// Packs each block once with both libraries, so entry i of either vector comes from the same input
// block. The expand benchmarks fetch it ahead of their timed loops.
Packed &PackedData()
{
   static Packed packed = [] {
      Packed p;
      std::vector<uint8_t> &d = Data();
      for (size_t off = 0; off < d.size(); off += kBlock) {
         size_t n = std::min(kBlock, d.size() - off);
         std::vector<uint8_t> f(FASTLZ_BOUND(n));
         // The buffer starts at the worst-case size and shrinks to the returned length, because
         // size() later serves as the packed length for expanding and for the totals in main.
         f.resize(FastLZ_Compress(1, d.data() + off, n, f.data(), f.size()));
         p.fastlz.push_back(f);
         uLongf zn = compressBound(n);
         std::vector<uint8_t> z(zn);
         compress2(z.data(), &zn, d.data() + off, n, 1);
         z.resize(zn);
         p.zlib.push_back(z);
      }
      return p;
   }();
   return packed;
}

void BM_FastLZCompress(benchmark::State &state)
{
   std::vector<uint8_t> &d = Data();
   // Sized for a full block and allocated once, outside the timed loop; the shorter last block
   // fits too.
   std::vector<uint8_t> out(FASTLZ_BOUND(kBlock));
   for (auto _ : state) {
      for (size_t off = 0; off < d.size(); off += kBlock) {
         size_t n = std::min(kBlock, d.size() - off);
         benchmark::DoNotOptimize(FastLZ_Compress(1, d.data() + off, n, out.data(), out.size()));
      }
   }
   state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(d.size()));
}

void BM_ZlibCompress(benchmark::State &state)
{
   std::vector<uint8_t> &d = Data();
   std::vector<uint8_t> out(compressBound(kBlock));
   for (auto _ : state) {
      for (size_t off = 0; off < d.size(); off += kBlock) {
         // compress2 takes the capacity in zn and overwrites it with the packed length. Without
         // this reset the next block would get only as much room as the previous one used.
         uLongf zn = out.size();
         compress2(out.data(), &zn, d.data() + off, std::min(kBlock, d.size() - off), 1);
         benchmark::DoNotOptimize(zn);
      }
   }
   state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(d.size()));
}

void BM_FastLZExpand(benchmark::State &state)
{
   Packed &p = PackedData();
   std::vector<uint8_t> out(kBlock);
   for (auto _ : state) {
      for (auto &b : p.fastlz) {
         benchmark::DoNotOptimize(FastLZ_Decompress(b.data(), b.size(), out.data(), out.size()));
      }
   }
   // Counts expanded bytes, not packed ones, so the rates compare with those of the compress side.
   state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Data().size()));
}

void BM_ZlibExpand(benchmark::State &state)
{
   Packed &p = PackedData();
   std::vector<uint8_t> out(kBlock);
   for (auto _ : state) {
      for (auto &b : p.zlib) {
         // Reset per block for the same reason as in compression: uncompress replaces the capacity
         // with the expanded length.
         uLongf n = out.size();
         uncompress(out.data(), &n, b.data(), b.size());
         benchmark::DoNotOptimize(n);
      }
   }
   state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Data().size()));
}

}  // namespace

int main(int argc, char **argv)
{
   const char *names[] = {"FastLZCompress", "ZlibCompress", "FastLZExpand", "ZlibExpand"};
   void (*fns[])(benchmark::State &) = {BM_FastLZCompress, BM_ZlibCompress, BM_FastLZExpand,
                                         BM_ZlibExpand};
   // No name is a prefix of another, so the lookups by prefix below cannot mix them up.
   for (int i = 0; i < 4; i++) {
      benchmark::RegisterBenchmark(names[i], fns[i])->Unit(benchmark::kMillisecond)->UseRealTime();
   }
   benchmark::Initialize(&argc, argv);
   if (Data().empty()) {
      std::fprintf(stderr, "no object files found\n");
      return 1;
   }
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   size_t packedF = 0, packedZ = 0;
   for (auto &b : PackedData().fastlz) {
      packedF += b.size();
   }
   for (auto &b : PackedData().zlib) {
      packedZ += b.size();
   }
   // A benchmark without a recorded time, such as one filtered out on the command line, counts as
   // 0. The check below then skips the whole report, which also avoids dividing by zero.
   double fc = reporter.TimeByPrefix("FastLZCompress").value_or(0);
   double zc = reporter.TimeByPrefix("ZlibCompress").value_or(0);
   double fe = reporter.TimeByPrefix("FastLZExpand").value_or(0);
   double ze = reporter.TimeByPrefix("ZlibExpand").value_or(0);
   if (fc > 0 && zc > 0 && fe > 0 && ze > 0) {
      std::printf("%zu bytes of objects; packed: FastLZ %zu, zlib %zu\n", Data().size(), packedF,
                  packedZ);
      // Time over time, so lower is better for FastLZ: 40 ms against 100 ms prints 0.400.
      std::printf("FastLZ / zlib compress: %.3f (goal <= 0.5)\n", fc / zc);
      std::printf("FastLZ / zlib expand: %.3f (goal <= 0.5)\n", fe / ze);
   }
   benchmark::Shutdown();
   return 0;
}
