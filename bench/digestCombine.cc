/*
 * Combining the top link of a two-link chain whose links carry digests
 * (64 MiB written into the top link, every 1 MiB of it) against the same
 * combine of the same chain without digests followed by a full read of the
 * combined data.  Goal: the digest combine takes at most 1.5x the time of
 * that baseline: the digest chain's own combine (its records and bitmaps)
 * costs less than reading the data once more.
 * The chain is made again, untimed, before every combine: base and top
 * created, the top written through the disk library (which hashes into the
 * digest as it writes), the links opened one by one and joined.  Timed:
 * the combine (both halves where there is a digest), the close, and for
 * the baseline the read.  The sides alternate in rounds
 * (NORVANE_BENCH_ROUNDS, default 5; which goes first swaps every round);
 * the figure is the median of the rounds' ratios.  NORVANE_BENCH_BYTES
 * (default 64 MiB, whole MiB) sets what is written; the files go to
 * NORVANE_BENCH_DIR (default TMPDIR or /tmp) and are removed.
 */
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "benchUtil.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/maint/diskLibChainModify.h"
#include "disklib/digest/diskLibDigest.h"
#include "disklib/unlink/diskLibUnlink.h"

namespace {

constexpr uint64_t kPiece = uint64_t(1) << 20;
const uint64_t gTotal = benchutil::TotalBytes(size_t(64) << 20, kPiece);
const std::string gTag = benchutil::ScratchDir() + "/digest-combine-" + std::to_string(getpid());
const std::string gBase = gTag + "-base.tqdk";
const std::string gTop = gTag + "-top.tqdk";
std::vector<char> gBuffer(kPiece);
bool gFailed;

bool Ok(DiskLibError e)
{
   gFailed = gFailed || DISKLIB_FAILED(e);
   return DISKLIB_SUCCEEDED(e);
}

void Remove()
{
   DiskLib_Unlink(gTop.c_str(), nullptr);
   DiskLib_Unlink(gBase.c_str(), nullptr);
}

/* base <- top, top holding gTotal bytes, both with digests or neither;
 * the links opened for writing and joined, top first. */
DiskHandle MakeChain(bool digest)
{
   Remove();
   DiskLibCreateParam p;
   memset(&p, 0, sizeof p);
   p.adapterType = 3;
   p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
   p.fileName = strdup(gBase.c_str());
   p.u.sparse.capacity = gTotal / 512;
   p.u.sparse.grainSize = 128;
   DiskLibError e = DiskLib_Create(&p, nullptr, nullptr);
   DiskLib_FreeCreateParam(&p);
   if (!Ok(e) || (digest && !Ok(DiskLib_DigestEnable(gBase.c_str(), nullptr, nullptr, nullptr)))) {
      return nullptr;
   }
   DiskHandle h = nullptr;
   if (!Ok(DiskLib_Open(gBase.c_str(), DISKLIB_OPEN_LOCK, nullptr, &h))) {
      return nullptr;
   }
   memset(&p, 0, sizeof p);
   e = DiskLib_CreateCreateParam(h, gTop.c_str(), &p);
   if (Ok(e)) {
      Ok(DiskLib_CreateChild(h, &p, nullptr, nullptr));
      DiskLib_FreeCreateParam(&p);
   }
   DiskLib_Close(h);
   if (gFailed || !Ok(DiskLib_Open(gTop.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT,
                                   nullptr, &h))) {
      return nullptr;
   }
   for (uint64_t at = 0; at < gTotal && !gFailed; at += kPiece) {
      memset(gBuffer.data(), (int)(at / kPiece % 251) + 1, kPiece);
      Ok(DiskLib_Write(h, at / 512, kPiece / 512, gBuffer.data(), nullptr, nullptr));
   }
   Ok(DiskLib_Close(h));
   DiskHandle top = nullptr, base = nullptr;
   if (gFailed || !Ok(DiskLib_Open(gTop.c_str(), DISKLIB_OPEN_LOCK, nullptr, &top)) ||
       !Ok(DiskLib_Open(gBase.c_str(), DISKLIB_OPEN_LOCK, nullptr, &base)) ||
       !Ok(DiskLib_Attach(base, top))) {
      if (top != nullptr) {
         DiskLib_Close(top);
      }
      return nullptr;
   }
   if (digest && DiskLib_GetDigestHandle(top) == nullptr) {
      gFailed = true;
   }
   return top;
}

void Combine(benchmark::State &state, bool digest)
{
   for (auto _ : state) {
      state.PauseTiming();
      DiskHandle h = MakeChain(digest);
      state.ResumeTiming();
      if (h == nullptr) {
         state.SkipWithError("cannot make the chain");
         break;
      }
      Ok(DiskLib_Combine(h, 0, 2, nullptr, nullptr));
      if (!digest) {
         for (uint64_t at = 0; at < gTotal && !gFailed; at += kPiece) {
            Ok(DiskLib_Read(h, at / 512, kPiece / 512, gBuffer.data(), nullptr, nullptr));
         }
      }
      Ok(DiskLib_Close(h));
      if (gFailed) {
         state.SkipWithError("the combine failed");
         break;
      }
   }
}

void BM_DigestCombine(benchmark::State &state) { Combine(state, true); }
void BM_CombineAndRead(benchmark::State &state) { Combine(state, false); }

}  // namespace

int main(int argc, char **argv)
{
   if (!DiskLib_Init()) {
      std::fprintf(stderr, "DiskLib_Init failed\n");
      return 1;
   }
   const char *env = std::getenv("NORVANE_BENCH_ROUNDS");
   int rounds = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 5;
   benchutil::RegisterAlternating("DigestCombine", BM_DigestCombine, "CombineAndRead",
                                  BM_CombineAndRead, rounds, 1);
   benchutil::TimeReporter reporter;
   benchmark::Initialize(&argc, argv);
   benchmark::RunSpecifiedBenchmarks(&reporter);
   std::vector<double> ratios, oursMs, baseMs;
   for (int round = 0; round < rounds; round++) {
      std::string tag = "#" + std::to_string(round) + "/";
      auto a = reporter.TimeByPrefix("DigestCombine" + tag);
      auto b = reporter.TimeByPrefix("CombineAndRead" + tag);
      if (a && b && *b > 0) {
         ratios.push_back(*a / *b);
         oursMs.push_back(*a);
         baseMs.push_back(*b);
      }
   }
   int rc = 0;
   if (ratios.empty() || gFailed) {
      std::fprintf(stderr, "digest combine: both benchmarks must run without errors\n");
      rc = 1;
   } else {
      double median = benchutil::Median(ratios);
      std::printf("digest combine of the top link: %.2fx the combine without digests plus a "
                  "full read (goal: within 1.5x) %s, median of %zu rounds (%.1f against %.1f ms "
                  "for %lu MiB)\n",
                  median, median <= 1.5 ? "OK" : "OVER", ratios.size(),
                  benchutil::Median(oursMs), benchutil::Median(baseMs),
                  (unsigned long)(gTotal >> 20));
   }
   Remove();
   DiskLib_Exit();
   return rc;
}
