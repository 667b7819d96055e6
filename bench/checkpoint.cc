/*
 * Checkpoint blocks against the object library underneath, same run: a
 * stored block of NORVANE_BENCH_BYTES (default 256 MiB) written through a
 * Dumper on its default storage against ObjLib_WriteSync of the same bytes
 * in 1 MiB chunks (goal: at least 0.9 of its speed), read back likewise
 * (goal 0.9), and a compressed block of half zero pages and half random
 * data against the raw write (goal 0.5).  Files go to NORVANE_BENCH_DIR
 * (default TMPDIR or /tmp) and are removed.
 */
#include <benchmark/benchmark.h>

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

void BM_ObjLibWrite(benchmark::State &state)
{
   std::string path = FilePath("bench-objlib");
   std::vector<uint8_t> chunk = Bytes(false);
   for (auto _ : state) {
      Fresh(state, path);
      ObjLibHandle h = 0;
      if (ObjLib_CreateSimple(path.c_str(), FILEIO_ACTION_CREATE_OR_TRUNCATE,
                              FILEIO_ACCESS_WRITE, 0600, 2, OBJLIB_ALLOC_THIN, nullptr,
                              &h) != 0) {
         state.SkipWithError("create failed");
         break;
      }
      for (size_t done = 0; done < TotalBytes(); done += kChunk) {
         ObjLib_WriteSync(h, chunk.data(), kChunk, 4096 + done);
      }
      ObjLib_Close(&h);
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

void BM_ObjLibRead(benchmark::State &state)
{
   std::string path = FilePath("bench-objlib-r");
   SaveBlock(state, path, false);
   std::vector<uint8_t> back(kChunk);
   for (auto _ : state) {
      ObjLibObjParams p = {};
      p.path = path.c_str();
      p.openFlags = FILEIO_ACCESS_READ;
      p.objClass = 2;
      ObjLibHandle h = 0;
      if (ObjLib_Open(&p, &h) != 0) {
         state.SkipWithError("open failed");
         break;
      }
      for (size_t done = 0; done < TotalBytes(); done += kChunk) {
         ObjLib_ReadSync(h, back.data(), kChunk, 4096 + done);
      }
      benchmark::DoNotOptimize(back.data());
      ObjLib_Close(&h);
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
   const char *names[] = {"ObjLibWrite", "DumperWrite", "DumperWriteCompressed", "ObjLibRead",
                          "DumperRead"};
   void (*fns[])(benchmark::State &) = {BM_ObjLibWrite, BM_DumperWrite, BM_DumperWriteCompressed,
                                         BM_ObjLibRead, BM_DumperRead};
   for (int i = 0; i < 5; i++) {
      benchmark::RegisterBenchmark(names[i], fns[i])->Unit(benchmark::kMillisecond)->UseRealTime();
   }
   benchmark::Initialize(&argc, argv);
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   double ow = reporter.TimeByPrefix("ObjLibWrite/").value_or(0);
   double dw = reporter.TimeByPrefix("DumperWrite/").value_or(0);
   double dz = reporter.TimeByPrefix("DumperWriteCompressed").value_or(0);
   double orr = reporter.TimeByPrefix("ObjLibRead").value_or(0);
   double dr = reporter.TimeByPrefix("DumperRead").value_or(0);
   if (ow > 0 && dw > 0) {
      std::printf("stored write speed / ObjLib_WriteSync: %.3f (goal >= 0.9)\n", ow / dw);
   }
   if (orr > 0 && dr > 0) {
      std::printf("stored read speed / ObjLib_ReadSync: %.3f (goal >= 0.9)\n", orr / dr);
   }
   if (ow > 0 && dz > 0) {
      std::printf("compressed write speed / raw write: %.3f (goal >= 0.5)\n", ow / dz);
   }
   benchmark::Shutdown();
   ObjLib_Exit();
   return 0;
}
