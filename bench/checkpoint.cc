/*
 * Checkpoint blocks against the object library underneath, same run: a
 * stored block of NORVANE_BENCH_BYTES (default 256 MiB) written through a
 * Dumper on its default storage against pwrite(2) of the same bytes in
 * 1 MiB chunks (goal: at least 0.9 of its speed), read back likewise
 * (goal 0.9), and a compressed block of half zero pages and half random
 * data against the raw write (goal 0.5).  Files go to NORVANE_BENCH_DIR
 * (default TMPDIR or /tmp) and are removed.
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "benchUtil.h"
#include "checkpointdumper/dumper.h"
#include "file/fileIO.h"
#include "objlib/objlib.h"

namespace {

constexpr size_t kChunk = size_t(1) << 20;

size_t TotalBytes()
{
   return benchutil::TotalBytes(size_t(256) << 20, kChunk);
}

std::string FilePath(const char *name)
{
   return benchutil::ScratchDir() + "/" + name + "-" + std::to_string(getpid());
}

std::vector<uint8_t> Bytes(bool halfZero)
{
   std::vector<uint8_t> c(kChunk);
   uint32_t seed = 12345;
   for (size_t i = halfZero ? kChunk / 2 : 0; i < c.size(); i++) {
      seed = seed * 1103515245 + 12345;
      c[i] = static_cast<uint8_t>(seed >> 23);
   }
   return c;
}

/* Every write starts on a new file, as a new checkpoint does. */
void Fresh(benchmark::State &state, const std::string &path)
{
   state.PauseTiming();
   unlink(path.c_str());
   state.ResumeTiming();
}

void SaveBlock(benchmark::State &state, const std::string &path, bool compressed)
{
   std::vector<uint8_t> chunk = Bytes(compressed);
   Dumper *d = Dumper_Create(nullptr, nullptr, 8192);
   bool ok = compressed ? Dumper_BeginSaveCompressed(d, 1, path.c_str(), 11, 1)
                        : Dumper_BeginSaveDefault(d, 1, path.c_str());
   ok = ok && Dumper_BeginGroup(d, "g") &&
        Dumper_BeginWriteBlock(d, "b", -1, -1, TotalBytes(), 4095);
   for (size_t done = 0; ok && done < TotalBytes(); done += kChunk) {
      Dumper_WriteBlock(d, chunk.data(), kChunk);
   }
   ok = ok && Dumper_EndWriteBlock(d) && Dumper_EndGroup(d, "g", nullptr);
   if (!Dumper_EndSave(d, 1) || !ok) {
      state.SkipWithError("save failed");
   }
   Dumper_Destroy(d);
}

void BM_DumperWrite(benchmark::State &state)
{
   std::string path = FilePath("bench-dumper");
   for (auto _ : state) {
      Fresh(state, path);
      SaveBlock(state, path, false);
   }
   state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(TotalBytes()));
   unlink(path.c_str());
}

void BM_DumperWriteCompressed(benchmark::State &state)
{
   std::string path = FilePath("bench-dumper-z");
   for (auto _ : state) {
      Fresh(state, path);
      SaveBlock(state, path, true);
   }
   state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(TotalBytes()));
   unlink(path.c_str());
}

/* The baseline: the same bytes with pwrite(2) into a new file, the same
 * offsets and chunk size, no sync (the Dumper does not sync either). */
void BM_RawWrite(benchmark::State &state)
{
   std::string path = FilePath("bench-raw");
   std::vector<uint8_t> chunk = Bytes(false);
   for (auto _ : state) {
      Fresh(state, path);
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0) {
         state.SkipWithError("create failed");
         break;
      }
      for (size_t done = 0; done < TotalBytes(); done += kChunk) {
         if (pwrite(fd, chunk.data(), kChunk, (off_t)(4096 + done)) != (ssize_t)kChunk) {
            state.SkipWithError("write failed");
            break;
         }
      }
      close(fd);
   }
   state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(TotalBytes()));
   unlink(path.c_str());
}

void BM_DumperRead(benchmark::State &state)
{
   std::string path = FilePath("bench-dumper-r");
   SaveBlock(state, path, false);
   std::vector<uint8_t> back(kChunk);
   for (auto _ : state) {
      Dumper *d = Dumper_Create(nullptr, nullptr, 8192);
      uint64_t len = ~0ull;
      if (Dumper_BeginRestore(d, path.c_str(), false) != DUMPER_SUCCESS ||
          !Dumper_RestoreGroup(d, "g") || !Dumper_BeginReadBlock(d, "b", -1, -1, &len)) {
         state.SkipWithError("restore failed");
         Dumper_Destroy(d);
         break;
      }
      for (size_t done = 0; done < len; done += kChunk) {
         Dumper_ReadBlock(d, back.data(), kChunk);
      }
      benchmark::DoNotOptimize(back.data());
      Dumper_EndReadBlock(d);
      Dumper_EndRestore(d, false);
      Dumper_Destroy(d);
   }
   state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(TotalBytes()));
   unlink(path.c_str());
}

void BM_RawRead(benchmark::State &state)
{
   std::string path = FilePath("bench-raw-r");
   SaveBlock(state, path, false);
   std::vector<uint8_t> back(kChunk);
   for (auto _ : state) {
      int fd = open(path.c_str(), O_RDONLY);
      if (fd < 0) {
         state.SkipWithError("open failed");
         break;
      }
      for (size_t done = 0; done < TotalBytes(); done += kChunk) {
         if (pread(fd, back.data(), kChunk, (off_t)(4096 + done)) != (ssize_t)kChunk) {
            state.SkipWithError("read failed");
            break;
         }
      }
      benchmark::DoNotOptimize(back.data());
      close(fd);
   }
   state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(TotalBytes()));
   unlink(path.c_str());
}

}  // namespace

int main(int argc, char **argv)
{
   if (!ObjLib_Init()) {
      std::fprintf(stderr, "the object library does not start\n");
      return 1;
   }
   /* Rounds interleaved: each kind runs once a round as "<name>#<round>",
    * so a slow stretch of a loaded machine hits both sides alike; each kind
    * is judged by its best round. */
   const char *names[] = {"RawWrite", "DumperWrite", "DumperWriteCompressed", "RawRead",
                          "DumperRead"};
   void (*fns[])(benchmark::State &) = {BM_RawWrite, BM_DumperWrite, BM_DumperWriteCompressed,
                                         BM_RawRead, BM_DumperRead};
   const int kRounds = 3;
   for (int round = 0; round < kRounds; round++) {
      for (int i = 0; i < 5; i++) {
         std::string name = std::string(names[i]) + "#" + std::to_string(round);
         benchmark::RegisterBenchmark(name.c_str(), fns[i])
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(2);
      }
   }
   benchmark::Initialize(&argc, argv);
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   double rw = reporter.FastestByPrefix("RawWrite#").value_or(0);
   double dw = reporter.FastestByPrefix("DumperWrite#").value_or(0);
   double dz = reporter.FastestByPrefix("DumperWriteCompressed#").value_or(0);
   double rr = reporter.FastestByPrefix("RawRead#").value_or(0);
   double dr = reporter.FastestByPrefix("DumperRead#").value_or(0);
   if (rw > 0 && dw > 0) {
      std::printf("stored write speed / raw pwrite: %.3f (goal >= 0.9)\n", rw / dw);
   }
   if (rr > 0 && dr > 0) {
      std::printf("stored read speed / raw pread: %.3f (goal >= 0.9)\n", rr / dr);
   }
   if (rw > 0 && dz > 0) {
      std::printf("compressed write speed / raw pwrite: %.3f (goal >= 0.5)\n", rw / dz);
   }
   benchmark::Shutdown();
   ObjLib_Exit();
   return 0;
}
