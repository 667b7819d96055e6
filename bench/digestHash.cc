/*
 * Hashing a disk's chunks into its digest (DigestLib_FileProcessLink, every
 * chunk set, prefill) against a baseline that does the same reads, hashes
 * and writes one after the other: the data read in 2048-sector pieces, the
 * records' hash buffer read and written back, the header twice and both
 * bitmaps, through the same handles; the blocks are hashed on one helper
 * thread in both, the baseline waiting for it before the next read.  Goal:
 * reading chunk n + 1 overlaps hashing chunk n, so ours takes less time
 * than the serial baseline.  The sides alternate in rounds
 * (NORVANE_BENCH_ROUNDS, default 7; which goes first swaps every round);
 * the figure is the median of the rounds' ratios (NORVANE_BENCH_ITERATIONS:
 * a fixed count per run instead of a time).  The disk
 * (NORVANE_BENCH_BYTES, default 128 MiB, whole 8 MiB chunks) goes to
 * NORVANE_BENCH_DIR (default TMPDIR or /tmp) and is removed.
 */
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "benchUtil.h"
#include "crypto/crypto.h"
#include "disklib/digest/digestLib.h"
#include "disklib/diskLib.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/digest/diskLibDigest.h"
#include "disklib/diskLibInt.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "datastruct/bitvector.h"

namespace {

constexpr uint64_t kChunkBytes = uint64_t(8) << 20;
constexpr uint64_t kSector = 512;
// Counted in sectors: 2048 of them are 1 MiB, so a chunk of 16384 sectors takes eight reads.
constexpr uint64_t kPiece = 2048;

// Must stay a whole number of chunks: the code below divides it by kChunkBytes and ignores any
// remainder.
const uint64_t gTotal = benchutil::TotalBytes(size_t(128) << 20, kChunkBytes);
// The process id keeps runs that share a scratch directory from using the same file.
const std::string gPath =
   benchutil::ScratchDir() + "/digest-bench-" + std::to_string(getpid()) + ".tqdk";

DiskHandle gDisk;
// Taken from gDisk->digestHandle, so it is usable only while gDisk is open; main does not close it
// separately.
DigestLibFile *gFile;
BitVector *gChunks;
// Room for one chunk. MakeDisk fills it with the pattern to write, later the serial side reads
// into it.
uint8_t *gData;
uint8_t *gRecords;
// Sticky: nothing resets it. A failed call does not stop a benchmark loop, it only makes main
// return 1 at the end. The helper sets it without holding m_, but the hand-back through m_ orders
// that write before the waiting thread goes on.
bool gFailed;
// In sectors, like the offsets it is compared with.
uint64_t gDigestCapacity;

/* The helper thread of the baseline: hashes one chunk when asked. */
class Helper {
public:
   Helper() : thread_([this] { Run(); }) {}
   ~Helper()
   {
      {
         // Setting the flag under the lock means the thread cannot miss it between testing its
         // condition and going to sleep.
         std::lock_guard<std::mutex> g(m_);
         stop_ = true;
      }
      cv_.notify_all();
      thread_.join();
   }
   // Holds a single request, so only one thread may call it. data must have blocks * 4096 readable
   // bytes and out room for blocks * 20; both stay in use until the call returns.
   void HashAndWait(const uint8_t *data, uint64_t blocks, uint8_t *out)
   {
      std::unique_lock<std::mutex> g(m_);
      data_ = data;
      blocks_ = blocks;
      out_ = out;
      pending_ = true;
      cv_.notify_all();
      // Waiting releases m_, which is what lets the helper pick up the request. One condition
      // variable serves both directions, so each side tests its own flag after a wakeup.
      cv_.wait(g, [this] { return !pending_; });
   }

private:
   void Run()
   {
      std::unique_lock<std::mutex> g(m_);
      for (;;) {
         cv_.wait(g, [this] { return stop_ || pending_; });
         // Stopping wins over a pending request. None is lost, because HashAndWait returns only
         // once its request is done.
         if (stop_) {
            return;
         }
         // The fields can be read without the lock here: the caller that set them is blocked until
         // pending_ is cleared.
         g.unlock();
         for (uint64_t b = 0; b < blocks_; b++) {
            // The 20-byte step is fixed, while BM_Serial spaces chunks by the header's hashSize;
            // the two agree only for 20-byte hashes.
            if (CryptoHash_Compute(CryptoHash_SHA1(), data_ + b * 4096, 4096, out_ + b * 20, 20) !=
                CRYPTO_ERROR_SUCCESS) {
               gFailed = true;
            }
         }
         g.lock();
         pending_ = false;
         cv_.notify_all();
      }
   }
   std::mutex m_;
   std::condition_variable cv_;
   const uint8_t *data_ = nullptr;
   uint64_t blocks_ = 0;
   uint8_t *out_ = nullptr;
   bool pending_ = false, stop_ = false;
   // Declared last so that the mutex, the condition variable and the flags are initialised before
   // Run starts using them.
   std::thread thread_;
};

void Check(DiskLibError e)
{
   if (DISKLIB_FAILED(e)) {
      gFailed = true;
   }
}

void BM_Overlapped(benchmark::State &state)
{
   for (auto _ : state) {
      if (DigestLib_FileProcessLink(gFile, nullptr, nullptr, false, 0, 1, gChunks) !=
          DIGESTLIB_SUCCESS) {
         gFailed = true;
      }
   }
   // Counts the disk's data, not the hashes or bitmaps, and the same way on both sides.
   state.SetBytesProcessed(int64_t(state.iterations() * gTotal));
}

void BM_Serial(benchmark::State &state)
{
   const DigestHeader *h = DigestLib_GetHeader(gFile);
   DiskHandle digest = DigestLib_GetDiskHandle(gFile);
   const uint64_t C = kChunkBytes / kSector, chunks = gTotal / kChunkBytes;
   // Chunks whose records fit in the hash buffer. With 20-byte hashes a chunk has 2048 blocks and
   // 40960 bytes of records, or 80 sectors, so a buffer of 8320 sectors covers 104 chunks. It must
   // be at least 1, or the loop over first would not advance.
   const uint64_t perBuffer = h->hashBufferSectors * kSector / (C / 8 * h->hashSize);
   std::vector<uint8_t> header(8 * kSector);
   std::vector<uint8_t> bitmaps((h->journalBitmapDiskSize + h->hashBitmapDiskSize) * kSector);
   // Made before the timed loop, so starting the thread is not measured.
   Helper helper;
   for (auto _ : state) {
      Check(DiskLib_Read(digest, 0, 8, header.data(), nullptr, nullptr));
      Check(DiskLib_Write(digest, 0, 8, header.data(), nullptr, nullptr));
      for (uint64_t first = 0; first < chunks; first += perBuffer) {
         uint64_t n = std::min(perBuffer, chunks - first);
         // Multiplying before dividing keeps this exact: for first = 104 and 20-byte hashes it
         // adds 104 * 80 = 8320 sectors to hashOffset.
         uint64_t at = h->hashOffset + first * C / 8 * h->hashSize / kSector;
         // The last buffer may reach past the end of the digest disk, so the read is cut to what
         // is left. The subtraction is unsigned and needs at to be within the capacity.
         uint64_t fill = std::min<uint64_t>(h->hashBufferSectors, gDigestCapacity - at);
         Check(DiskLib_Read(digest, at, fill, gRecords, nullptr, nullptr));
         for (uint64_t c = first; c < first + n; c++) {
            for (uint64_t s = 0; s < C; s += kPiece) {
               Check(DiskLib_Read(gDisk, c * C + s, kPiece, gData + s * kSector, nullptr,
                                  nullptr));
            }
            helper.HashAndWait(gData, C / 8, gRecords + (c - first) * C / 8 * h->hashSize);
         }
         // Writes the records of the n chunks just hashed, which can be less than was read: 16
         // chunks with 20-byte hashes give 1280 sectors.
         Check(DiskLib_Write(digest, at, n * C / 8 * h->hashSize / kSector, gRecords, nullptr,
                             nullptr));
      }
      Check(DiskLib_Write(digest, h->journalBitmapOffset, bitmaps.size() / kSector,
                          bitmaps.data(), nullptr, nullptr));
      Check(DiskLib_Write(digest, 0, 8, header.data(), nullptr, nullptr));
   }
   state.SetBytesProcessed(int64_t(state.iterations() * gTotal));
}

// Needs gData allocated, and overwrites it. Returns false if creating, opening, writing or
// enabling the digest fails.
bool MakeDisk()
{
   DiskLibCreateParam cp;
   memset(&cp, 0, sizeof cp);
   cp.adapterType = DISKLIB_ADAPTER_IDE;
   cp.createType = DISKLIB_CREATETYPE_MONOLITHIC_FLAT;
   cp.logicalSectorSize = 512;
   cp.physicalSectorSize = 512;
   DiskLibCreateParamRequest req = {};
   req.flags = DISKLIB_CPGS_SET_CAPACITY | DISKLIB_CPGS_SET_FILENAME;
   req.capacity = gTotal / kSector;
   req.fileName = const_cast<char *>(gPath.c_str());
   DiskLibCreateParamGetOrSet(&cp, &req);
   DiskLibError e = DiskLib_Create(&cp, nullptr, nullptr);
   DiskLib_FreeCreateParam(&cp);
   DiskHandle h = nullptr;
   if (DISKLIB_FAILED(e) ||
       DISKLIB_FAILED(DiskLib_Open(gPath.c_str(), DISKLIB_OPEN_LOCK, nullptr, &h))) {
      return false;
   }
   /* Content that is not all zeros, so nothing can take a short cut. */
   for (uint64_t i = 0; i < kChunkBytes; i++) {
      // Since 512 * 131 is a multiple of 256, the first term alone would repeat in every sector;
      // adding the sector number shifts it, so byte 0 of sector 1 is 1 instead of 0.
      gData[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
   }
   for (uint64_t at = 0; at < gTotal / kSector && !gFailed; at += kChunkBytes / kSector) {
      gData[0] = static_cast<uint8_t>(at);
      Check(DiskLib_Write(h, at, kChunkBytes / kSector, gData, nullptr, nullptr));
   }
   // Closed first because the digest is enabled by path, and this handle was opened with the lock
   // flag.
   DiskLib_Close(h);
   return !gFailed &&
          DISKLIB_SUCCEEDED(DiskLib_DigestEnable(gPath.c_str(), nullptr, nullptr, nullptr));
}

}  // namespace

int main(int argc, char **argv)
{
   if (!DiskLib_Init()) {
      std::fprintf(stderr, "DiskLib_Init failed\n");
      return 1;
   }
   gData = static_cast<uint8_t *>(aligned_alloc(4096, kChunkBytes));
   // 8320 sectors. The serial side reads up to hashBufferSectors into it, so that header value
   // must not be larger.
   gRecords = static_cast<uint8_t *>(aligned_alloc(4096, 8320 * kSector));
   // The order matters: the disk must exist with its digest before gDisk is opened, and
   // digestHandle is read only after a successful open.
   if (!MakeDisk() ||
       DISKLIB_FAILED(DiskLib_Open(gPath.c_str(), DISKLIB_OPEN_LOCK, nullptr, &gDisk)) ||
       (gFile = static_cast<DigestLibFile *>(gDisk->digestHandle)) == nullptr) {
      std::fprintf(stderr, "cannot make the disk %s with its digest\n", gPath.c_str());
      DiskLib_Unlink(gPath.c_str(), nullptr);
      return 1;
   }
   DiskLibInfo *info = nullptr;
   if (DISKLIB_FAILED(DiskLib_GetInfo(DigestLib_GetDiskHandle(gFile), &info))) {
      std::fprintf(stderr, "cannot read the digest disk's size\n");
      return 1;
   }
   gDigestCapacity = info->capacity;
   DiskLib_FreeInfo(info);
   const uint64_t chunks = gTotal / kChunkBytes;
   gChunks = BitVector_Alloc(chunks);
   BitVector_SetRange(gChunks, 0, chunks, true);
   const char *env = std::getenv("NORVANE_BENCH_ROUNDS");
   // Unset, non-numeric, zero and negative values all give 7.
   int rounds = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 7;
   /* A fixed count instead of a time (for counting instructions). */
   const char *countEnv = std::getenv("NORVANE_BENCH_ITERATIONS");
   long count = countEnv != nullptr ? std::atol(countEnv) : 0;
   for (int round = 1; round <= rounds; round++) {
      std::string tag = "#" + std::to_string(round);
      bool oursFirst = round % 2 == 1;
      for (int side = 0; side < 2; side++) {
         // Round 1 runs ours and then serial, round 2 serial and then ours.
         bool ours = (side == 0) == oursFirst;
         auto *b = benchmark::RegisterBenchmark(((ours ? "Overlapped" : "Serial") + tag).c_str(),
                                                ours ? BM_Overlapped : BM_Serial)
                      ->UseRealTime()
                      ->Unit(benchmark::kMillisecond);
         if (count > 0) {
            b->Iterations(count);
         } else {
            b->MinTime(0.5);
         }
      }
   }
   benchutil::TimeReporter reporter;
   benchmark::Initialize(&argc, argv);
   benchmark::RunSpecifiedBenchmarks(&reporter);
   std::vector<double> ratios, oursMs, serialMs;
   for (int round = 1; round <= rounds; round++) {
      // The library appends a slash and its settings to the name, so ending the prefix with a
      // slash keeps round 1 from matching round 10.
      std::string tag = "#" + std::to_string(round) + "/";
      auto a = reporter.TimeByPrefix("Overlapped" + tag);
      auto b = reporter.TimeByPrefix("Serial" + tag);
      if (a && b && *a > 0) {
         // Serial time over ours: 300 ms against 200 ms gives 1.5, and above 1 means ours was
         // faster.
         ratios.push_back(*b / *a);
         oursMs.push_back(*a);
         serialMs.push_back(*b);
      }
   }
   int rc = 0;
   if (ratios.empty() || gFailed) {
      std::fprintf(stderr, "digest hashing: both benchmarks must run without errors\n");
      rc = 1;
   } else {
      auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
      double median = benchutil::Median(ratios);
      // Missing the goal prints UNDER but leaves rc at 0; only errors or missing results make it
      // 1.
      std::printf("digest hashing, overlapped reads: %.2fx the serial speed (goal: above 1.0) "
                  "%s, median of %zu rounds (%.2f-%.2f; %.1f against %.1f ms for %lu MiB)\n",
                  median, median > 1.0 ? "OK" : "UNDER", ratios.size(), *low, *high,
                  benchutil::Median(oursMs), benchutil::Median(serialMs),
                  (unsigned long)(gTotal >> 20));
   }
   BitVector_Free(gChunks);
   // The disk is closed before its file is removed and before DiskLib_Exit ends the library.
   DiskLib_Close(gDisk);
   DiskLib_Unlink(gPath.c_str(), nullptr);
   free(gData);
   free(gRecords);
   DiskLib_Exit();
   return rc;
}
