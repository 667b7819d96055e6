/*
 * Uncached 4 KiB random reads by three roads, over the same file, the same
 * offsets and the same bytes, the file's pages dropped from the page cache
 * before every round: the queued road (AIOMgr_Queue of every read, then
 * AIOMgr_Wait), plain pread(2) one after the other on one thread, and a
 * pool of threads sharing the reads.  It answers whether a thread-pool road
 * would serve requests that must wait better than the poll loop does; it
 * prints the ratios and sets no goal.  NORVANE_BENCH_BYTES sizes the file
 * (default 256 MiB), NORVANE_BENCH_DIR places it.
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "aiomgr/aiomgr.h"
#include "benchUtil.h"
#include "file/fileIO.h"

namespace {

// Times the same set of 4 KiB reads through the AIOMgr queue, a serial pread loop and thread
// pools, then prints how their times compare. main writes the file and fixes the offsets first,
// because the benchmarks open that file by path and take their positions from one shared list.
// Each round is registered as its own single-iteration benchmark, and the fastest round of each
// road is picked by name prefix at the end. The file is unlinked once the runs are over.
constexpr size_t kRead = 4096;
// One round reads 2048 * 4096 bytes, 8 MiB in total.
constexpr size_t kReads = 2048;
constexpr int kRounds = 5;
constexpr int kThreads[] = {4, 16};

// Built once per process; the process id keeps two runs at the same time from sharing a file.
std::string Path()
{
   static const std::string path =
      benchutil::ScratchDir() + "/bench-aioRoads-" + std::to_string(getpid());
   return path;
}

// MakeFile writes this much and Offsets draws from the same range, so the two must go on using one
// size.
size_t FileBytes()
{
   return benchutil::TotalBytes(size_t(256) << 20, size_t(1) << 20);
}

/* The file, written and synced once, so that its pages are clean and can be
 * dropped. */
bool MakeFile()
{
   int fd = open(Path().c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
   if (fd < 0) {
      return false;
   }
   std::vector<uint8_t> chunk(size_t(1) << 20);
   for (size_t i = 0; i < chunk.size(); i++) {
      // The pattern starts 7, 138, 13 and repeats every 256 bytes; the benchmarks check how many
      // bytes a read returns, not their values.
      chunk[i] = static_cast<uint8_t>(i * 131 + 7);
   }
   bool ok = true;
   for (size_t at = 0; ok && at < FileBytes(); at += chunk.size()) {
      // A short write counts as failure and ends the loop, and the fsync is then skipped.
      ok = pwrite(fd, chunk.data(), chunk.size(), (off_t)at) == (ssize_t)chunk.size();
   }
   ok = ok && fsync(fd) == 0;
   close(fd);
   return ok;
}

// The fixed seed gives the same sequence on every run with the same file size, so rounds and roads
// can be compared.
const std::vector<uint64_t> &Offsets()
{
   static const std::vector<uint64_t> offsets = [] {
      std::mt19937_64 rng(42);
      std::vector<uint64_t> o(kReads);
      for (uint64_t &at : o) {
         // Picks a whole 4 KiB slot: with 256 MiB there are 65536 slots, so a draw of 70000
         // becomes slot 4464 and offset 18284544. The same slot may be drawn twice.
         at = rng() % (FileBytes() / kRead) * kRead;
      }
      return o;
   }();
   return offsets;
}

void DropCache()
{
   int fd = open(Path().c_str(), O_RDONLY);
   if (fd >= 0) {
      // A length of 0 means up to the end of the file.
      posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      close(fd);
   }
}

// Counts only full, successful reads, so an error or a short read shows up as a total below
// kReads.
void Done(void *clientData, uint32_t, uint64_t bytes, AIOMgrError result)
{
   if (result == AIOMGR_SUCCESS && bytes == kRead) {
      static_cast<std::atomic<size_t> *>(clientData)->fetch_add(1);
   }
}

void BM_QueuedRoad(benchmark::State &state)
{
   AIOMgr_Init();
   AIOHandle *aio = nullptr;
   if (AIOMgr_Open(&aio, Path().c_str(), FILEIO_ACCESS_READ, FILEIO_ACTION_OPEN_EXISTING,
                   nullptr) != AIOMGR_SUCCESS) {
      state.SkipWithError("no handle");
      AIOMgr_Cleanup();
      return;
   }
   // Every read has its own slot because all may be in flight together: read 3 fills bytes 12288
   // to 16383.
   std::vector<uint8_t> buffers(kReads * kRead);
   for (auto _ : state) {
      state.PauseTiming();
      DropCache();
      state.ResumeTiming();
      // Queued reads hold a pointer to this local, so the wait below has to finish before the
      // iteration ends.
      std::atomic<size_t> done{0};
      for (size_t i = 0; i < kReads; i++) {
         struct iovec v = {buffers.data() + i * kRead, kRead};
         AIOMgrError err = AIOMgr_Queue(aio, &v, 1, false, Offsets()[i], kRead, 0, Done, &done);
         if (err != AIOMGR_SUCCESS && err != AIOMGR_ASYNC) {
            state.SkipWithError("queue failed");
            // Leaves only the queueing loop; the wait still runs for the reads already queued.
            break;
         }
      }
      AIOMgr_Wait(aio, AIOMGR_WAIT_ALL, nullptr);
      if (done.load() != kReads) {
         state.SkipWithError("a read did not complete");
      }
   }
   AIOMgr_Close(aio);
   AIOMgr_Cleanup();
}

void BM_SerialPread(benchmark::State &state)
{
   int fd = open(Path().c_str(), O_RDONLY);
   std::vector<uint8_t> buffer(kRead);
   for (auto _ : state) {
      state.PauseTiming();
      DropCache();
      state.ResumeTiming();
      for (uint64_t at : Offsets()) {
         if (pread(fd, buffer.data(), kRead, (off_t)at) != (ssize_t)kRead) {
            state.SkipWithError("short read");
         }
      }
   }
   close(fd);
}

// Starting and joining the threads is part of the measured time, since the pool is built afresh in
// each iteration.
void BM_PoolPread(benchmark::State &state)
{
   int fd = open(Path().c_str(), O_RDONLY);
   const int threads = (int)state.range(0);
   for (auto _ : state) {
      state.PauseTiming();
      DropCache();
      state.ResumeTiming();
      std::atomic<size_t> next{0};
      std::atomic<bool> shortRead{false};
      std::vector<std::thread> pool;
      for (int t = 0; t < threads; t++) {
         pool.emplace_back([&] {
            std::vector<uint8_t> buffer(kRead);
            // fetch_add hands each index to exactly one thread. Every thread stops on its first
            // index past the end, so with 4 threads next finishes at 2052.
            for (size_t i; (i = next.fetch_add(1)) < kReads;) {
               if (pread(fd, buffer.data(), kRead, (off_t)Offsets()[i]) != (ssize_t)kRead) {
                  // Workers only set the flag; the benchmark state is touched by the main thread
                  // after the joins.
                  shortRead = true;
               }
            }
         });
      }
      for (std::thread &t : pool) {
         t.join();
      }
      if (shortRead) {
         state.SkipWithError("short read");
      }
   }
   close(fd);
}

}  // namespace

int main(int argc, char **argv)
{
   if (!MakeFile()) {
      std::perror("bench_aioRoads: the file");
      return 1;
   }
   // Builds the list now, since the roads first call Offsets inside their timed sections.
   Offsets();
   // Registers round 0 of every road before round 1 of any, so a slow spell of the machine is
   // spread over the roads.
   for (int round = 0; round < kRounds; round++) {
      std::string suffix = "#" + std::to_string(round);
      benchmark::RegisterBenchmark(("QueuedRoad" + suffix).c_str(), BM_QueuedRoad)
         ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
      benchmark::RegisterBenchmark(("SerialPread" + suffix).c_str(), BM_SerialPread)
         ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
      for (int threads : kThreads) {
         // The "#" closes the thread count in names such as "PoolPread16#0", so a prefix ending in
         // it matches one pool size only.
         benchmark::RegisterBenchmark(
            ("PoolPread" + std::to_string(threads) + suffix).c_str(), BM_PoolPread)
            ->Arg(threads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
      }
   }
   benchmark::Initialize(&argc, argv);
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchmark::Shutdown();
   unlink(Path().c_str());

   std::optional<double> queued = reporter.FastestByPrefix("QueuedRoad#");
   std::optional<double> serial = reporter.FastestByPrefix("SerialPread#");
   if (!queued || !serial) {
      std::fprintf(stderr, "bench_aioRoads: the roads must run\n");
      return 1;
   }
   // Below 1 means the queued road was faster: 100 ms against 200 ms prints 0.50x.
   std::printf("uncached 4 KiB reads, queued road / serial pread(2): %.2fx\n", *queued / *serial);
   for (int threads : kThreads) {
      std::optional<double> pool =
         reporter.FastestByPrefix("PoolPread" + std::to_string(threads) + "#");
      if (pool) {
         // Here the queued road is the divisor, so below 1 means the pool was faster.
         std::printf("uncached 4 KiB reads, pool of %d threads / queued road: %.2fx\n", threads,
                     *pool / *queued);
      }
   }
   return 0;
}
