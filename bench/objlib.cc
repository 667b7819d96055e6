/*
 * The object library against raw pread/pwrite of the same file, same run:
 * 1 MiB sequential queued writes and reads through ObjLib_Queue (each waited
 * for) against pwrite/pread (goal: throughput at least 0.9 of raw), and
 * 4 KiB synchronous random reads through ObjLib_ReadSync against pread (goal:
 * at most 1.3 times per operation).  Last, the allocations of steady-state
 * queued I/O are counted with a malloc hook, through ObjLib_Queue and
 * through the AIO manager directly: the difference is the library's own
 * (goal: 0).  The file (NORVANE_BENCH_BYTES, default 64 MiB) goes to
 * NORVANE_BENCH_DIR (default TMPDIR or /tmp) and is removed.
 *
 * Then ObjLib_Copy of a 256 MiB object (NORVANE_BENCH_COPY_BYTES) into a new
 * one beside it, against a pread/pwrite loop with the same 1 MiB buffer into
 * a new file of the same directory, alternating, median of seven each
 * (goal: copy throughput at least 0.9 of the loop).
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "aiomgr/aiomgr.h"
#include "benchUtil.h"
#include "file/fileIO.h"
#include "objlib/objlib.h"
#include "pollDefault/poll.h"

using benchutil::Seconds;

extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *block, size_t size);

namespace {

std::atomic<bool> gCounting;
std::atomic<uint64_t> gAllocations;

}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
extern "C" void *malloc(size_t size)
{
   if (gCounting.load(std::memory_order_relaxed)) {
      gAllocations++;
   }
   return __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size)
{
   if (gCounting.load(std::memory_order_relaxed)) {
      gAllocations++;
   }
   return __libc_calloc(count, size);
}

extern "C" void *realloc(void *block, size_t size)
{
   if (gCounting.load(std::memory_order_relaxed)) {
      gAllocations++;
   }
   return __libc_realloc(block, size);
}
#define OBJLIB_BENCH_COUNTS_ALLOCATIONS 1
#endif

namespace {

constexpr size_t kChunk = size_t(1) << 20;
constexpr size_t kSmall = 4096;

size_t TotalBytes()
{
   return benchutil::TotalBytes(size_t(64) << 20, kChunk);
}

const std::string &FilePath()
{
   static const std::string path = [] {
      return benchutil::ScratchDir() + "/objlib-bench-" + std::to_string(getpid());
   }();
   return path;
}

std::vector<char> &Buffer()
{
   static std::vector<char> buf = [] {
      std::vector<char> b(kChunk);
      for (size_t i = 0; i < b.size(); i++) {
         b[i] = static_cast<char>(i * 131 + (i >> 9));
      }
      return b;
   }();
   return buf;
}

struct Done {
   bool done = false;
   ObjLibError error = 0;
};

void OnDone(void *clientData, uint32_t, uint64_t, ObjLibError error)
{
   Done *d = static_cast<Done *>(clientData);
   d->error = error;
   d->done = true;
}

ObjLibHandle OpenObj()
{
   ObjLibObjParams p = {};
   p.path = FilePath().c_str();
   p.openFlags = FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE;
   p.openAction = FILEIO_ACTION_OPEN_OR_CREATE;
   ObjLibHandle h = 0;
   return ObjLib_Open(&p, &h) == 0 ? h : 0;
}

/* Until the flag is set: by ObjLib_Wait, or by stepping the poll loop
 * with the flag as its exit flag, which returns as soon as the completion
 * ran instead of finishing the turn's wait. */
void WaitFor(ObjLibHandle h, bool *flag, bool viaObjLibWait)
{
   if (viaObjLibWait) {
      ObjLib_Wait(h, AIOMGR_WAIT_FLAG, flag);
      return;
   }
   while (!__atomic_load_n(flag, __ATOMIC_ACQUIRE)) {
      Poll_LoopTimeout(false, flag, POLL_CLASS_MAIN, 10000);
   }
}

/* One queued request of the chunk at offset, waited for. */
bool QueueOne(ObjLibHandle h, ObjLibIORequest *r, struct iovec *v, bool write, uint64_t offset,
              size_t length, bool viaObjLibWait = false)
{
   Done d;
   *v = {Buffer().data(), length};
   *r = {v, 1, write ? 1u : 0u, offset, length, 0, 0, OnDone, &d};
   if (ObjLib_Queue(h, r) != OBJLIB_PENDING) {
      return false;
   }
   WaitFor(h, &d.done, viaObjLibWait);
   return d.done && d.error == 0;
}

void BM_ObjLibQueued(benchmark::State &state)
{
   bool write = state.range(0) != 0;
   bool viaObjLibWait = state.range(1) != 0;
   ObjLibHandle h = OpenObj();
   size_t total = TotalBytes();
   uint64_t offset = 0;
   ObjLibIORequest r;
   struct iovec v;
   for (auto _ : state) {
      if (!QueueOne(h, &r, &v, write, offset, kChunk, viaObjLibWait)) {
         state.SkipWithError("queue failed");
         break;
      }
      offset = (offset + kChunk) % total;
   }
   state.SetBytesProcessed(state.iterations() * int64_t(kChunk));
   ObjLib_Close(&h);
}

void BM_Raw(benchmark::State &state)
{
   bool write = state.range(0) != 0;
   int fd = open(FilePath().c_str(), O_RDWR);
   size_t total = TotalBytes();
   uint64_t offset = 0;
   for (auto _ : state) {
      ssize_t n = write ? pwrite(fd, Buffer().data(), kChunk, off_t(offset))
                        : pread(fd, Buffer().data(), kChunk, off_t(offset));
      if (n != ssize_t(kChunk)) {
         state.SkipWithError("raw I/O failed");
         break;
      }
      offset = (offset + kChunk) % total;
   }
   state.SetBytesProcessed(state.iterations() * int64_t(kChunk));
   close(fd);
}

void BM_ObjLibReadSync4K(benchmark::State &state)
{
   ObjLibHandle h = OpenObj();
   std::mt19937_64 rng(42);
   uint64_t blocks = TotalBytes() / kSmall;
   for (auto _ : state) {
      if (ObjLib_ReadSync(h, Buffer().data(), kSmall, rng() % blocks * kSmall) != 0) {
         state.SkipWithError("read failed");
         break;
      }
   }
   ObjLib_Close(&h);
}

void BM_Pread4K(benchmark::State &state)
{
   int fd = open(FilePath().c_str(), O_RDONLY);
   std::mt19937_64 rng(42);
   uint64_t blocks = TotalBytes() / kSmall;
   for (auto _ : state) {
      if (pread(fd, Buffer().data(), kSmall, off_t(rng() % blocks * kSmall)) != ssize_t(kSmall)) {
         state.SkipWithError("pread failed");
         break;
      }
   }
   close(fd);
}

void BM_AioRead4K(benchmark::State &state)
{
   AIOHandle *aio = nullptr;
   AIOMgr_Open(&aio, FilePath().c_str(), FILEIO_ACCESS_READ, FILEIO_ACTION_OPEN_EXISTING,
               nullptr);
   std::mt19937_64 rng(42);
   uint64_t blocks = TotalBytes() / kSmall;
   struct iovec v = {Buffer().data(), kSmall};
   for (auto _ : state) {
      if (AIOMgr_Queue(aio, &v, 1, false, rng() % blocks * kSmall, kSmall, 0, nullptr,
                       nullptr) != AIOMGR_SUCCESS) {
         state.SkipWithError("AIO read failed");
         break;
      }
   }
   AIOMgr_Close(aio);
}

void AioDone(void *clientData, uint32_t, uint64_t, AIOMgrError)
{
   *static_cast<bool *>(clientData) = true;
}

/* Allocations per queued 4 KiB read: through the library, and through the
 * AIO manager alone. */
void CountAllocations(int rounds, double *perObjLib, double *perAio)
{
   ObjLibHandle h = OpenObj();
   ObjLibIORequest r;
   struct iovec v;
   for (int i = 0; i < 100; i++) {   /* warm the node pools */
      QueueOne(h, &r, &v, false, 0, kSmall);
   }
   gAllocations = 0;
   gCounting = true;
   for (int i = 0; i < rounds; i++) {
      QueueOne(h, &r, &v, false, uint64_t(i % 64) * kSmall, kSmall);
   }
   gCounting = false;
   *perObjLib = double(gAllocations.load()) / rounds;
   ObjLib_Close(&h);

   AIOHandle *aio = nullptr;
   AIOMgr_Open(&aio, FilePath().c_str(), FILEIO_ACCESS_READ, FILEIO_ACTION_OPEN_EXISTING,
               nullptr);
   struct iovec av = {Buffer().data(), kSmall};
   gAllocations = 0;
   gCounting = true;
   for (int i = 0; i < rounds; i++) {
      bool done = false;
      AIOMgr_Queue(aio, &av, 1, false, uint64_t(i % 64) * kSmall, kSmall, 0, AioDone, &done);
      while (!done) {
         Poll_LoopTimeout(false, &done, POLL_CLASS_MAIN, 10000);
      }
   }
   gCounting = false;
   *perAio = double(gAllocations.load()) / rounds;
   AIOMgr_Close(aio);
}

/* ObjLib_Copy of the source into a new object, removed afterwards. */
double TimeObjLibCopy(ObjLibHandle source, const std::string &dest)
{
   ObjLibExtParams *ext = nullptr;
   if (ObjLib_CreateExtParams(dest.c_str(), OBJLIB_TYPE_FILE, OBJLIB_OBJCLASS_GENERIC, 0,
                              nullptr, nullptr, &ext) != 0) {
      return -1;
   }
   ObjLibCreateParams cp = {};
   cp.path = strdup(dest.c_str());
   cp.openAction = FILEIO_ACTION_CREATE_NEW;
   cp.access = FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE;
   cp.permissions = 0600;
   cp.extParams = ext;
   auto start = std::chrono::steady_clock::now();
   ObjLibError err = ObjLib_Copy(source, &cp);
   double t = Seconds(start);
   ObjLib_FreeExtParams(&ext);
   free(cp.path);
   unlink(dest.c_str());
   return err == 0 ? t : -1;
}

/* The same bytes with pread and pwrite through one 1 MiB buffer. */
double TimeRawCopy(const std::string &source, const std::string &dest, size_t total)
{
   std::vector<char> buf(kChunk);
   auto start = std::chrono::steady_clock::now();
   int in = open(source.c_str(), O_RDONLY);
   int out = open(dest.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
   bool ok = in >= 0 && out >= 0;
   for (size_t off = 0; ok && off < total; off += kChunk) {
      size_t n = std::min(kChunk, total - off);
      ok = pread(in, buf.data(), n, off_t(off)) == ssize_t(n) &&
           pwrite(out, buf.data(), n, off_t(off)) == ssize_t(n);
   }
   close(in);
   close(out);
   double t = Seconds(start);
   unlink(dest.c_str());
   return ok ? t : -1;
}

void CompareCopies()
{
   const char *env = std::getenv("NORVANE_BENCH_COPY_BYTES");
   size_t total = env != nullptr ? std::strtoull(env, nullptr, 10) : size_t(256) << 20;
   std::string source = FilePath() + "-copysrc";
   int fd = open(source.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
   for (size_t off = 0; off < total; off += kChunk) {
      size_t n = std::min(kChunk, total - off);
      if (pwrite(fd, Buffer().data(), n, off_t(off)) != ssize_t(n)) {
         std::fprintf(stderr, "cannot fill %s\n", source.c_str());
         close(fd);
         unlink(source.c_str());
         return;
      }
   }
   close(fd);
   ObjLibObjParams p = {};
   p.path = source.c_str();
   p.openFlags = FILEIO_ACCESS_READ;
   ObjLibHandle h = 0;
   if (ObjLib_Open(&p, &h) != 0) {
      unlink(source.c_str());
      return;
   }
   std::vector<double> copies, loops;
   for (int round = 0; round < 7; round++) {
      double a = TimeObjLibCopy(h, FilePath() + "-copydst");
      double b = TimeRawCopy(source, FilePath() + "-rawdst", total);
      if (a > 0 && b > 0) {
         copies.push_back(a);
         loops.push_back(b);
      }
   }
   ObjLib_Close(&h);
   unlink(source.c_str());
   if (copies.empty()) {
      std::fprintf(stderr, "copy comparison failed\n");
      return;
   }
   std::sort(copies.begin(), copies.end());
   std::sort(loops.begin(), loops.end());
   double c = copies[copies.size() / 2];
   double l = loops[loops.size() / 2];
   std::printf("ObjLib_Copy of %zu MiB: median %.3f s, read/write loop %.3f s; "
               "throughput ratio %.3f (goal >= 0.9)\n",
               total >> 20, c, l, l / c);
}

}  // namespace

int main(int argc, char **argv)
{
   if (!ObjLib_Init()) {
      std::fprintf(stderr, "ObjLib_Init failed\n");
      return 1;
   }
   {
      int fd = open(FilePath().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      for (size_t off = 0; off < TotalBytes(); off += kChunk) {
         if (pwrite(fd, Buffer().data(), kChunk, off_t(off)) != ssize_t(kChunk)) {
            std::fprintf(stderr, "cannot fill %s\n", FilePath().c_str());
            return 1;
         }
      }
      close(fd);
   }
   /* The machine is shared: each pair runs interleaved several times and
    * the fastest run of each side is compared. */
   const int kRounds = 5;
   for (int round = 1; round <= kRounds; round++) {
      std::string tag = "#" + std::to_string(round);
      for (int write = 0; write <= 1; write++) {
         const char *kind = write ? "Write1M" : "Read1M";
         benchmark::RegisterBenchmark(("ObjLibQueued" + std::string(kind) + tag).c_str(),
                                      BM_ObjLibQueued)
            ->Args({write, 0})
            ->UseRealTime();
         benchmark::RegisterBenchmark(("Raw" + std::string(kind) + tag).c_str(), BM_Raw)
            ->Arg(write)
            ->UseRealTime();
         /* In every round beside the two above, judged alike by its
          * fastest round: a single run at the end, set against the best of
          * the raw rounds, measured whatever stretch of the shared machine
          * it fell in. */
         benchmark::RegisterBenchmark(("ObjLibWaited" + std::string(kind) + tag).c_str(),
                                      BM_ObjLibQueued)
            ->Args({write, 1})
            ->UseRealTime();
      }
      benchmark::RegisterBenchmark(("ObjLibReadSync4K" + tag).c_str(), BM_ObjLibReadSync4K)
         ->UseRealTime();
      benchmark::RegisterBenchmark(("Pread4K" + tag).c_str(), BM_Pread4K)->UseRealTime();
      benchmark::RegisterBenchmark(("AioRead4K" + tag).c_str(), BM_AioRead4K)->UseRealTime();
   }
   benchmark::Initialize(&argc, argv);
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   auto fastest = [&](const std::string &name) {
      double best = 0;
      for (int round = 1; round <= kRounds; round++) {
         double t = reporter.TimeByPrefix(name + "#" + std::to_string(round) + "/").value_or(0);
         if (t > 0 && (best == 0 || t < best)) {
            best = t;
         }
      }
      return best;
   };
   auto ratio = [](const char *label, double a, double b, const char *goal, bool throughput) {
      if (a > 0 && b > 0) {
         std::printf("%s: %.3f (goal %s)\n", label, throughput ? b / a : a / b, goal);
      }
   };
   ratio("ObjLib_Queue / pread throughput, 1 MiB sequential reads",
         fastest("ObjLibQueuedRead1M"), fastest("RawRead1M"), ">= 0.9", true);
   ratio("ObjLib_Queue / pwrite throughput, 1 MiB sequential writes",
         fastest("ObjLibQueuedWrite1M"), fastest("RawWrite1M"), ">= 0.9", true);
   ratio("the same reads, each waited for with ObjLib_Wait",
         fastest("ObjLibWaitedRead1M"), fastest("RawRead1M"),
         ">= 0.9", true);
   ratio("the same writes, each waited for with ObjLib_Wait",
         fastest("ObjLibWaitedWrite1M"), fastest("RawWrite1M"),
         ">= 0.9", true);
   ratio("ObjLib_ReadSync / pread time per 4 KiB random read", fastest("ObjLibReadSync4K"),
         fastest("Pread4K"), "<= 1.3", false);
   ratio("of which the AIO manager alone (AIOMgr_Queue without completion / pread)",
         fastest("AioRead4K"), fastest("Pread4K"), "-", false);
#ifdef OBJLIB_BENCH_COUNTS_ALLOCATIONS
   double perObjLib = 0, perAio = 0;
   CountAllocations(2000, &perObjLib, &perAio);
   std::printf("allocations per queued request: %.3f through ObjLib_Queue, %.3f through the "
               "AIO manager alone; the library's own: %.3f (goal 0)\n",
               perObjLib, perAio, perObjLib - perAio);
#endif
   CompareCopies();
   benchmark::Shutdown();
   unlink(FilePath().c_str());
   ObjLib_Exit();
   return 0;
}
