/*
 * A hosted sparse extent, driven through its operations table as a link
 * drives it, against plain file I/O of the same sizes, same run:
 *  1. sequential 1 MiB writes filling a fresh monolithic extent, then reading
 *     it back: the writes against pwrite of a raw file grown ahead with
 *     fallocate as the extent grows its own, the reads against pread of the
 *     very bytes the extent reads, in its own file (goal: throughput at least
 *     0.9, writes and reads together and each alone);
 *  2. random 4 KiB reads of that extent against pread of the same bytes of
 *     its file (goal: at least 0.8);
 *  3. sequential 1 MiB writes of text-like data into a fresh stream-optimised
 *     extent against zlib compress2 level 1 of the same 1 MiB pieces in
 *     process (goal: time within 1.3).
 * "Under it": the read baselines pread the extent's own file at the offsets
 * where its grains lie (taken from the file's grain tables before timing),
 * so both sides read the same page-cache pages; a raw file holds its data in
 * larger pieces of the page cache and reads faster whatever reads it.  Reads
 * of a raw file (written 1 MiB or a grain at a time), and the random preads
 * under the extent made as preadv2 with RWF_NOWAIT (the call of a queued
 * read's short path), are printed too, as information without a goal.  Every file is read once, untimed, before its
 * timed reads, and the extent and the preads under it take turns at reading
 * first: a page's first reads cost more than later ones.
 * The fresh extents are made by the independent reference writer
 * (sparseRef.py).  Each side counts its fastest of NORVANE_BENCH_ROUNDS
 * (default 3) interleaved rounds.  NORVANE_BENCH_BYTES (default 1 GiB) sets
 * the size; the files go to NORVANE_BENCH_DIR (default TMPDIR or /tmp) and
 * are removed.  No timed figure includes a sync: closing an extent syncs, so
 * the extents are closed, and the raw file synced, outside the timed loops.
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "benchGrainMap.h"
#include "benchSparseRef.h"
#include "benchUtil.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibAsync.h"
#include "disklib/extent/extentInterface.h"
#include "disklib/sparse/sparseExtentTable.h"
#include "disklib/tests/fakeLink.h"
#include "datastruct/iovector.h"
#include "pollDefault/poll.h"


namespace {

constexpr size_t kChunk = size_t(1) << 20;
constexpr size_t kSmall = 4096;
constexpr size_t kGrainBytes = 128 * 512;

size_t TotalBytes()
{
   static const size_t total = benchutil::TotalBytes(size_t(1) << 30, kChunk);
   return total;
}

int64_t Chunks()
{
   return static_cast<int64_t>(TotalBytes() / kChunk);
}

std::string Dir()
{
   return benchutil::ScratchDir();
}

const std::string kTag = std::to_string(getpid());
const std::string kSparseName = "sparse-bench-" + kTag + ".tqdk";
const std::string kStreamName = "sparse-bench-stream-" + kTag + ".tqdk";
const std::string kRawPath = Dir() + "/sparse-bench-raw-" + kTag + ".img";

std::string PathOf(const std::string &name)
{
   return Dir() + "/" + name;
}

/* Incompressible bytes for the monolithic extent and the raw file. */
std::vector<char> gRandom;
/* Text-like bytes for the stream-optimised extent: words and numbers from a
 * seeded generator, long enough that no 1 MiB piece repeats another within
 * deflate's window. */
std::vector<char> gText;
void *gBuffer;

void MakeData()
{
   gRandom.resize(8 * kChunk);
   std::mt19937_64 rng(26);
   for (size_t i = 0; i < gRandom.size(); i += 8) {
      uint64_t word = rng();
      std::memcpy(&gRandom[i], &word, 8);
   }
   static const char *const kWords[] = {
      "extent", "grain", "table", "sector", "the", "of", "a", "to", "write", "read",
      "directory", "header", "capacity", "machine", "virtual", "disk", "file", "host",
      "stream", "record", "and", "is", "in", "for", "clean", "open", "close", "data"};
   gText.reserve(8 * kChunk + 64);
   while (gText.size() < 8 * kChunk) {
      uint64_t r = rng();
      const char *w = kWords[r % (sizeof kWords / sizeof kWords[0])];
      gText.insert(gText.end(), w, w + std::strlen(w));
      if (r % 7 == 0) {
         std::string n = " " + std::to_string((r >> 8) % 100000);
         gText.insert(gText.end(), n.begin(), n.end());
      }
      gText.push_back(r % 13 == 0 ? '\n' : ' ');
   }
   gText.resize(8 * kChunk);
}

const char *Piece(const std::vector<char> &data, int64_t chunk)
{
   return &data[(chunk % 8) * kChunk];
}

DiskExtent *OpenExtent(const std::string &name, bool readOnly)
{
   ExtentOpenParams p = {};
   p.access = readOnly ? EXTENT_ACCESS_RDONLY : EXTENT_ACCESS_RW;
   p.openFlags = readOnly ? DISKLIB_OPEN_RDONLY : 0;
   p.extentType = EXTENT_TYPE_SPARSE;
   std::string line = "\"" + name + "\"";
   DiskExtent *e = nullptr;
   if (DISKLIB_FAILED(SparseExtentInterface.Open(&p, line.c_str(), Dir().c_str(), 0, nullptr,
                                                 &e))) {
      return nullptr;
   }
   return e;
}

/* The least link: present data and every write go to the extent's DoRWv;
 * reads of absent or zero grains (no parent) read zeros. */
extenttest::FakeLink gLink = [] {
   extenttest::FakeLink link;
   link.keepRuns = false;
   return link;
}();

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

/* One request through ProcessBlock, waited for: the extent's own wait
 * first, then the poll loop, which delivers completions of queued I/O. */
bool Io(DiskExtent *e, uint64_t offset, size_t bytes, const void *buf, bool read)
{
   IOVector *v = extenttest::OneBufferVector(offset / 512, const_cast<void *>(buf), bytes, read);
   Done d;
   DiskLibAsyncToken token = {};
   token.bytesRemaining = bytes;
   token.completion = OnDone;
   token.clientData = &d;
   e->iface->ProcessBlock(e, &gLink, nullptr, v, &token, nullptr, 0);
   while (!d.done) {
      if (e->iface->Wait(e) == 0 && !d.done) {
         Poll_LoopTimeout(false, &d.done, POLL_CLASS_MAIN, 1000);
      }
   }
   return DISKLIB_SUCCEEDED(d.error);
}

DiskExtent *gSparse;
int gRawFd = -1;

/* A raw file's first read, untimed, as the extent's file gets (WarmUp). */
bool WarmRaw(int fd)
{
   for (size_t at = 0; at < TotalBytes(); at += kChunk) {
      if (pread(fd, gBuffer, kChunk, (off_t)at) != (ssize_t)kChunk) {
         return false;
      }
   }
   return true;
}

/* The extent's file under it: where each grain lies, and the preads that
 * fetch each 1 MiB chunk. */
benchutil::ChainMap gUnder;

/* Maps the freshly written extent's file (untimed). */
bool MapUnder()
{
   if (!gUnder.Map({PathOf(kSparseName)}, kChunk, Chunks())) {
      return false;
   }
   if (!benchutil::WarmUp(gUnder.chunks, gBuffer)) {
      gUnder.Forget();
      return false;
   }
   return true;
}

std::string MonolithicJson()
{
   return "{\"capacity\":" + std::to_string(TotalBytes() / 512) + "}";
}

void BM_RawWrite1M(benchmark::State &state)
{
   if (gRawFd >= 0) {
      close(gRawFd);
   }
   gRawFd = open(kRawPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
   if (gRawFd < 0) {
      state.SkipWithError("cannot create the raw file");
      return;
   }
   /* The extent grows its file ahead of the data with fallocate (the
    * options' sparsePreallocSectors, 50 MiB steps), so its writes land in
    * allocated blocks and skip the page-by-page delayed allocation: the raw
    * file is grown the same way, in the timed loop as the extent's is. */
   const uint64_t step = (uint64_t)DiskLib_GetOptions()->sparsePreallocSectors * 512;
   uint64_t grown = 0;
   int64_t i = 0;
   for (auto _ : state) {
      uint64_t end = (uint64_t)(i + 1) * kChunk;
      while (step > 0 && grown < end) {
         grown += step;
         if (fallocate(gRawFd, FALLOC_FL_KEEP_SIZE, 0, (off_t)grown) != 0) {
            state.SkipWithError("fallocate failed");
            break;
         }
      }
      if (pwrite(gRawFd, Piece(gRandom, i), kChunk, i * kChunk) != (ssize_t)kChunk) {
         state.SkipWithError("pwrite failed");
         break;
      }
      i++;
   }
   state.SetBytesProcessed(state.iterations() * kChunk);
   fsync(gRawFd);
   if (!WarmRaw(gRawFd)) {
      state.SkipWithError("cannot read the raw file back");
   }
}

void BM_SparseWrite1M(benchmark::State &state)
{
   if (gSparse != nullptr) {
      SparseExtentInterface.Close(gSparse);
      gSparse = nullptr;
   }
   if (!benchutil::MakeExtent(MonolithicJson(), PathOf(kSparseName)) ||
       (gSparse = OpenExtent(kSparseName, false)) == nullptr) {
      state.SkipWithError("cannot make or open a fresh extent");
      return;
   }
   int64_t i = 0;
   for (auto _ : state) {
      if (!Io(gSparse, i * kChunk, kChunk, Piece(gRandom, i), false)) {
         state.SkipWithError("write failed");
         break;
      }
      i++;
   }
   state.SetBytesProcessed(state.iterations() * kChunk);
   bool closed = DISKLIB_SUCCEEDED(SparseExtentInterface.Close(gSparse));
   gSparse = closed ? OpenExtent(kSparseName, true) : nullptr;
   if (gSparse == nullptr) {
      state.SkipWithError("cannot reopen the extent");
   } else if (!MapUnder()) {
      state.SkipWithError("cannot map the extent's grains in its file");
   }
}

void BM_RawRead1M(benchmark::State &state)
{
   int64_t i = 0;
   for (auto _ : state) {
      if (pread(gRawFd, gBuffer, kChunk, i * kChunk) != (ssize_t)kChunk) {
         state.SkipWithError("pread failed");
         break;
      }
      i++;
   }
   state.SetBytesProcessed(state.iterations() * kChunk);
}

/* The preads under the extent's reads, checking the same bytes. */
void BM_UnderRead1M(benchmark::State &state)
{
   if (gUnder.chunks.size() != (size_t)Chunks()) {
      state.SkipWithError("no map of the extent");
      return;
   }
   int64_t i = 0;
   for (auto _ : state) {
      if (!benchutil::DoReads(gUnder.chunks[i], gBuffer) ||
          std::memcmp(gBuffer, Piece(gRandom, i), kSmall) != 0) {
         state.SkipWithError("pread failed or read other bytes");
         break;
      }
      i++;
   }
   state.SetBytesProcessed(state.iterations() * kChunk);
}

void BM_SparseRead1M(benchmark::State &state)
{
   if (gSparse == nullptr) {
      state.SkipWithError("no extent");
      return;
   }
   int64_t i = 0;
   for (auto _ : state) {
      if (!Io(gSparse, i * kChunk, kChunk, gBuffer, true) ||
          std::memcmp(gBuffer, Piece(gRandom, i), kSmall) != 0) {
         state.SkipWithError("read failed or read other bytes");
         break;
      }
      i++;
   }
   state.SetBytesProcessed(state.iterations() * kChunk);
}

uint64_t RandomOffset(std::mt19937_64 &rng)
{
   return rng() % (TotalBytes() / kSmall) * kSmall;
}

void BM_RawRand4K(benchmark::State &state)
{
   std::mt19937_64 rng(7);
   for (auto _ : state) {
      if (pread(gRawFd, gBuffer, kSmall, RandomOffset(rng)) != (ssize_t)kSmall) {
         state.SkipWithError("pread failed");
         break;
      }
   }
   state.SetBytesProcessed(state.iterations() * kSmall);
}

/* The same reads of a raw file written a grain at a time, as the extent's
 * data is: the page cache then holds it in smaller pieces, which makes each
 * read dearer whatever reads it. */
void BM_GrainWrittenRand4K(benchmark::State &state)
{
   std::string path = kRawPath + ".grains";
   int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
   for (size_t at = 0; fd >= 0 && at < TotalBytes(); at += kGrainBytes) {
      if (pwrite(fd, Piece(gRandom, at / kChunk) + at % kChunk, kGrainBytes, at) !=
          (ssize_t)kGrainBytes) {
         close(fd);
         fd = -1;
      }
   }
   if (fd >= 0 && !WarmRaw(fd)) {
      close(fd);
      fd = -1;
   }
   if (fd < 0) {
      state.SkipWithError("cannot fill the grain-written file");
      unlink(path.c_str());
      return;
   }
   std::mt19937_64 rng(7);
   for (auto _ : state) {
      if (pread(fd, gBuffer, kSmall, RandomOffset(rng)) != (ssize_t)kSmall) {
         state.SkipWithError("pread failed");
         break;
      }
   }
   state.SetBytesProcessed(state.iterations() * kSmall);
   close(fd);
   unlink(path.c_str());
}

/* The pread under each of the extent's reads. */
void BM_UnderRand4K(benchmark::State &state)
{
   if (gUnder.files.empty()) {
      state.SkipWithError("no map of the extent");
      return;
   }
   std::mt19937_64 rng(7);
   for (auto _ : state) {
      int fd;
      uint64_t at;
      if (!benchutil::Locate(gUnder.files, RandomOffset(rng), &fd, &at) ||
          pread(fd, gBuffer, kSmall, (off_t)at) != (ssize_t)kSmall) {
         state.SkipWithError("pread failed");
         break;
      }
   }
   state.SetBytesProcessed(state.iterations() * kSmall);
}

/* Information: the same preads as preadv2 with RWF_NOWAIT, the call the
 * short path of a queued read makes (a read that may not wait for the
 * disk); the difference from a plain pread is the kernel's alone. */
void BM_UnderNowaitRand4K(benchmark::State &state)
{
   if (gUnder.files.empty()) {
      state.SkipWithError("no map of the extent");
      return;
   }
   std::mt19937_64 rng(7);
   for (auto _ : state) {
      int fd;
      uint64_t at;
      struct iovec one = {gBuffer, kSmall};
      if (!benchutil::Locate(gUnder.files, RandomOffset(rng), &fd, &at) ||
          preadv2(fd, &one, 1, (off_t)at, RWF_NOWAIT) != (ssize_t)kSmall) {
         state.SkipWithError("preadv2 failed");
         break;
      }
   }
   state.SetBytesProcessed(state.iterations() * kSmall);
}

void BM_SparseRand4K(benchmark::State &state)
{
   if (gSparse == nullptr) {
      state.SkipWithError("no extent");
      return;
   }
   std::mt19937_64 rng(7);
   for (auto _ : state) {
      if (!Io(gSparse, RandomOffset(rng), kSmall, gBuffer, true)) {
         state.SkipWithError("read failed");
         break;
      }
   }
   state.SetBytesProcessed(state.iterations() * kSmall);
}

std::vector<unsigned char> gDeflated(compressBound(kChunk));

/* The reference: what compressing the same pieces costs by itself. */
void DeflatePieces(benchmark::State &state, size_t piece)
{
   int64_t i = 0;
   uint64_t out = 0;
   for (auto _ : state) {
      const char *chunk = Piece(gText, i);
      for (size_t at = 0; at < kChunk; at += piece) {
         uLongf len = gDeflated.size();
         if (compress2(gDeflated.data(), &len, reinterpret_cast<const Bytef *>(chunk + at),
                       piece, 1) != Z_OK) {
            state.SkipWithError("compress2 failed");
            return;
         }
         out += len;
      }
      i++;
   }
   state.SetBytesProcessed(state.iterations() * kChunk);
   state.counters["ratio"] = out != 0 ? double(state.iterations() * kChunk) / double(out) : 0;
}

void BM_Deflate1M(benchmark::State &state)
{
   DeflatePieces(state, kChunk);
}

void BM_DeflateGrains(benchmark::State &state)
{
   DeflatePieces(state, kGrainBytes);
}

void BM_StreamWrite1M(benchmark::State &state)
{
   std::string json = "{\"kind\":\"stream\",\"capacity\":" + std::to_string(TotalBytes() / 512) +
                      "}";
   DiskExtent *e = nullptr;
   if (!benchutil::MakeExtent(json, PathOf(kStreamName)) || (e = OpenExtent(kStreamName, false)) == nullptr) {
      state.SkipWithError("cannot make or open a fresh stream-optimised extent");
      return;
   }
   int64_t i = 0;
   for (auto _ : state) {
      if (!Io(e, i * kChunk, kChunk, Piece(gText, i), false)) {
         state.SkipWithError("write failed");
         break;
      }
      i++;
   }
   state.SetBytesProcessed(state.iterations() * kChunk);
   if (!Io(e, 0, kChunk, gBuffer, true) || std::memcmp(gBuffer, Piece(gText, 0), kChunk) != 0) {
      state.SkipWithError("the stream-optimised extent reads back other bytes");
   }
   SparseExtentInterface.Close(e);
   unlink(PathOf(kStreamName).c_str());
}

}  // namespace

int main(int argc, char **argv)
{
   if (!DiskLib_Init()) {
      std::fprintf(stderr, "DiskLib_Init failed\n");
      return 1;
   }
   MakeData();
   gBuffer = aligned_alloc(4096, kChunk);
   int64_t n = Chunks();
   /* The machine may be shared: the benchmarks run interleaved, a few rounds,
    * and each side is judged by its fastest round.  Within a round the
    * writes make the files the reads use. */
   const char *env = std::getenv("NORVANE_BENCH_ROUNDS");
   int rounds = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 3;
   for (int round = 1; round <= rounds; round++) {
      std::string tag = "#" + std::to_string(round);
      auto add = [&](const char *name, void (*fn)(benchmark::State &), bool wholePass) {
         auto *b = benchmark::RegisterBenchmark((name + tag).c_str(), fn)->UseRealTime();
         if (wholePass) {
            b->Iterations(n);
         }
      };
      add("RawWrite1M", BM_RawWrite1M, true);
      add("SparseWrite1M", BM_SparseWrite1M, true);
      /* Which of two reads of the same pages comes first changes its time
       * (the page cache's bookkeeping): the extent and the pread under it
       * take turns. */
      bool underFirst = round % 2 == 1;
      add("RawRead1M", BM_RawRead1M, true);
      add(underFirst ? "UnderRead1M" : "SparseRead1M",
          underFirst ? BM_UnderRead1M : BM_SparseRead1M, true);
      add(underFirst ? "SparseRead1M" : "UnderRead1M",
          underFirst ? BM_SparseRead1M : BM_UnderRead1M, true);
      add("RawRand4K", BM_RawRand4K, false);
      /* The random reads are short and swing most with the load of a
       * shared machine: each side reads twice a round, in the order
       * A B B A, so that both get as many turns and as many first turns. */
      auto addRand = [&](bool under, const char *turn) {
         std::string name = std::string(under ? "UnderRand4K" : "SparseRand4K") + tag + turn;
         benchmark::RegisterBenchmark(name.c_str(), under ? BM_UnderRand4K : BM_SparseRand4K)
            ->UseRealTime();
      };
      addRand(underFirst, "a");
      addRand(!underFirst, "a");
      addRand(!underFirst, "b");
      addRand(underFirst, "b");
      add("UnderNowaitRand4K", BM_UnderNowaitRand4K, false);
      add("GrainWrittenRand4K", BM_GrainWrittenRand4K, false);
      add("Deflate1M", BM_Deflate1M, true);
      add("DeflateGrains", BM_DeflateGrains, true);
      add("StreamWrite1M", BM_StreamWrite1M, true);
   }
   benchutil::TimeReporter reporter;
   benchmark::Initialize(&argc, argv);
   benchmark::RunSpecifiedBenchmarks(&reporter);
   auto best = [&](const char *name) { return reporter.FastestByPrefix(std::string(name) + "#"); };
   auto sum = [](std::optional<double> a, std::optional<double> b) {
      return a && b ? std::optional<double>(*a + *b) : std::nullopt;
   };
   using benchutil::TimeReporter;
   /* Information: the same reads against a raw file, no goal. */
   auto inform = [&](const char *what, const char *ours, const char *reference) {
      std::optional<double> a = best(ours), b = best(reference);
      if (a && b && *a > 0) {
         std::printf("%s: %.2fx (no goal)\n", what, *b / *a);
      }
   };
   TimeReporter::ReportTimes("sequential 1 MiB writes then reads, throughput of pwrite, pread "
                             "under it",
                             sum(best("SparseWrite1M"), best("SparseRead1M")),
                             sum(best("RawWrite1M"), best("UnderRead1M")), 0.9, true);
   TimeReporter::ReportTimes("  writes alone, of pwrite of a raw file", best("SparseWrite1M"),
                             best("RawWrite1M"), 0.9, true);
   TimeReporter::ReportTimes("  reads alone, of pread under it", best("SparseRead1M"),
                             best("UnderRead1M"), 0.9, true);
   inform("  reads alone, of pread of a raw file written 1 MiB at a time", "SparseRead1M",
          "RawRead1M");
   TimeReporter::ReportTimes("random 4 KiB reads, throughput of pread under it",
                             best("SparseRand4K"), best("UnderRand4K"), 0.8, true);
   inform("  the same, of pread of a raw file written 1 MiB at a time", "SparseRand4K",
          "RawRand4K");
   inform("  the same, of pread of a raw file written a grain at a time", "SparseRand4K",
          "GrainWrittenRand4K");
   inform("  the same, of preadv2 (RWF_NOWAIT) under it", "SparseRand4K", "UnderNowaitRand4K");
   inform("  preadv2 (RWF_NOWAIT) under it, of pread under it", "UnderNowaitRand4K",
          "UnderRand4K");
   TimeReporter::ReportTimes("stream-optimised writes, time of compress2 level 1",
                             best("StreamWrite1M"), best("Deflate1M"), 1.3);
   TimeReporter::ReportTimes("  the same, of compress2 per grain", best("StreamWrite1M"),
                             best("DeflateGrains"), 1.3);
   if (gSparse != nullptr) {
      SparseExtentInterface.Close(gSparse);
   }
   gUnder.Forget();
   unlink(PathOf(kSparseName).c_str());
   if (gRawFd >= 0) {
      close(gRawFd);
   }
   unlink(kRawPath.c_str());
   free(gBuffer);
   DiskLib_Exit();
   return 0;
}
