/*
 * DiskLib_Read and DiskLib_Write on a three-link sparse chain (a fully
 * allocated base, a middle link holding MiB 1, 5, 9, ... and a leaf holding
 * the even MiB) against pread/pwrite of the same bytes, same run:
 *  1. sequential 1 MiB reads (half the data falls through the leaf, half of
 *     that through the middle link to the base)
 *     (goal: throughput at least 0.9 of pread under it);
 *  2. random 4 KiB reads (goal: at least 0.85 of pread under it);
 *  3. random 4 KiB rewrites of grains the leaf holds (goal: at least 0.8 of
 *     pwrite at the same offsets);
 *  4. sequential 1 MiB rewrites once the leaf holds everything (goal: at
 *     least 0.9 of pwrite);
 *  5. random 4 KiB writes that allocate a grain (each copies the rest of the
 *     grain from the link under it; goal: at least 0.8 of the same grains
 *     made in raw files: each grain pread from a raw file holding the
 *     parent's bytes, its 4 KiB laid over it, the 64 KiB appended to a fresh
 *     sparse raw file with its two 2 KiB table writes, and the same syncs);
 *  reported without a goal: the allocating writes against pwrite of only
 *  their 4 KiB into holes of a fresh sparse raw file (the sixteenth of the
 *  bytes: it shows what the 64 KiB grain costs), their own MB/s, the first sequential
 *  1 MiB pass that allocates the other half, and both reads against pread
 *  of a raw file holding the chain's bytes.
 * "Under it": the read baselines pread the links' own files (whichever
 * link nearest the leaf holds the grain) at the offsets where the grains lie, taken from
 * the files' grain tables before timing, so both sides read the same
 * page-cache pages; the links are read once, untimed, after the leaf is made,
 * and the chain and the preads under it take turns at reading first (a
 * page's first reads cost more than later ones).  The rewrite baselines
 * pwrite the leaf's own file at the offsets where the chain's rewrites land
 * (the same bytes into the same page-cache pages), and take turns with the
 * chain at going first; every rewrite loop starts from clean pages.  What a
 * 4 KiB write into a page costs depends on how the file's pages were first
 * written (a file written in one large write, as the reference writer makes
 * the leaf, costs about twice as much per rewrite as one written 4 KiB at a
 * time), so pwrite of another file measures the files, not the chain: the
 * rewrites against pwrite of the raw file are reported too, without a goal.
 * The links are made by the tests' independent reference writer; the leaf
 * is made again for every round, so each round starts from the same chain.
 * Each side counts its median of NORVANE_BENCH_ROUNDS (default 7)
 * interleaved rounds.  NORVANE_BENCH_BYTES (default 256 MiB) sets the size;
 * the files go to NORVANE_BENCH_DIR (default TMPDIR or /tmp) and are
 * removed.  No timed figure includes a sync but the allocating writes' two
 * durable writes, of the descriptor's area and of the header (and their
 * baselines' same calls).
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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


namespace {

constexpr size_t kChunk = size_t(1) << 20;
constexpr size_t kSmall = 4096;
constexpr uint64_t kGrainSectors = 128;
constexpr size_t kGrainBytes = kGrainSectors * 512;
constexpr int64_t kAllocWrites = 512;

size_t TotalBytes()
{
   static const size_t total = benchutil::TotalBytes(size_t(256) << 20, 2 * kChunk);
   return total;
}

int64_t Chunks()
{
   return static_cast<int64_t>(TotalBytes() / kChunk);
}

const std::string kTag = std::to_string(getpid());
std::string PathOf(const std::string &name)
{
   return benchutil::ScratchDir() + "/chain-bench-" + kTag + "-" + name;
}
const std::string kBase = PathOf("base.tqdk");
const std::string kMid = PathOf("mid.tqdk");
const std::string kLeaf = PathOf("leaf.tqdk");
const std::string kRaw = PathOf("raw.img");
const std::string kParentRaw = PathOf("parent.img");

std::string Descriptor(const char *cid, const char *parentCid, const std::string &file,
                       const std::string &hint)
{
   std::string text = std::string("# Disk DescriptorFile\\nversion=1\\nCID=") + cid +
                      "\\nparentCID=" + parentCid + "\\ncreateType=\\\"monolithicSparse\\\"\\n";
   if (!hint.empty()) {
      text += "parentFileNameHint=\\\"" + hint + "\\\"\\n";
   }
   text += "\\n# Extent description\\nRW " + std::to_string(TotalBytes() / 512) +
           " SPARSE \\\"" + file + "\\\"\\n\\n# The Disk Data Base \\n#DDB\\n\\n"
           "ddb.encoding = \\\"UTF-8\\\"\\n";
   return text;
}

enum class Link { kBase, kMid, kLeaf };

/* The MiB a link holds: every one (base), 1, 5, 9, ... (middle), the even
 * ones (leaf). */
bool Holds(Link link, uint64_t mib)
{
   switch (link) {
   case Link::kBase:
      return true;
   case Link::kMid:
      return mib % 4 == 1;
   case Link::kLeaf:
      return mib % 2 == 0;
   }
   return false;
}

std::string Json(Link link, const std::string &descriptor)
{
   static const char *const kFill[] = {", 1]", ", 3]", ", 2]"};
   std::string grains;
   uint64_t perChunk = kChunk / kGrainBytes;
   for (uint64_t g = 0; g < TotalBytes() / kGrainBytes; g++) {
      if (Holds(link, g / perChunk)) {
         grains += (grains.empty() ? "[" : ", [") + std::to_string(g) + kFill[(int)link];
      }
   }
   return "{\"capacity\": " + std::to_string(TotalBytes() / 512) +
          ", \"grainSize\": 128, \"descriptorSize\": 20, \"descriptor\": \"" + descriptor +
          "\", \"grains\": [" + grains + "]}";
}

bool MakeLeaf()
{
   return benchutil::MakeExtent(Json(Link::kLeaf, Descriptor("00000003", "00000002", kLeaf, kMid)),
                                kLeaf);
}

DiskHandle gDisk;
int gRawFd = -1;
/* The bytes of the leaf's parent (the middle link over the base), raw. */
int gParentFd = -1;
void *gBuffer;
std::vector<char> gData;

/* The chain's files under it, leaf first, and the preads that fetch each
 * 1 MiB chunk; mapped again whenever the leaf is made again. */
benchutil::ChainMap gUnder;

bool MapUnder()
{
   if (!gUnder.Map({kLeaf, kMid, kBase}, kChunk, Chunks())) {
      return false;
   }
   /* The map finds the chain's bytes: a MiB of each link read under it
    * matches what the chain reads. */
   std::vector<char> chain(kChunk);
   for (int64_t i = 0; i < std::min<int64_t>(4, Chunks()); i++) {
      if (!benchutil::DoReads(gUnder.chunks[i], gBuffer) ||
          DISKLIB_FAILED(DiskLib_Read(gDisk, i * (kChunk / 512), kChunk / 512, chain.data(),
                                      nullptr, nullptr)) ||
          std::memcmp(chain.data(), gBuffer, kChunk) != 0) {
         gUnder.Forget();
         return false;
      }
   }
   return true;
}

/* The leaf's file open for writing, for the rewrite baselines. */
int gLeafFd = -1;

bool OpenLeafFile()
{
   if (gLeafFd >= 0) {
      close(gLeafFd);
   }
   gLeafFd = open(kLeaf.c_str(), O_RDWR);
   return gLeafFd >= 0;
}

/* Where virtual byte offset lies in the leaf's file; false when the leaf
 * does not hold its grain. */
bool InLeaf(uint64_t offset, uint64_t *fileAt)
{
   const benchutil::GrainFile &leaf = gUnder.files[0];
   uint64_t g = offset / leaf.grainBytes;
   if (g >= leaf.at.size() || leaf.at[g] == 0) {
      return false;
   }
   *fileAt = leaf.at[g] + offset % leaf.grainBytes;
   return true;
}

/* Writes what the chain would write at the places reads map it to; false
 * unless every piece lies in the leaf. */
bool DoLeafWrites(const std::vector<benchutil::FileRead> &pieces, const char *data)
{
   for (const benchutil::FileRead &p : pieces) {
      if (p.fd != gUnder.files[0].fd ||
          pwrite(gLeafFd, data + p.bufferOffset, p.bytes, (off_t)p.offset) != (ssize_t)p.bytes) {
         return false;
      }
   }
   return true;
}

const char *Piece(int64_t chunk)
{
   return &gData[(chunk % 8) * kChunk];
}

bool OpenChain()
{
   if (gDisk != nullptr) {
      DiskLib_Close(gDisk);
      gDisk = nullptr;
   }
   return MakeLeaf() &&
          DISKLIB_SUCCEEDED(DiskLib_Open(kLeaf.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT,
                                         nullptr, &gDisk));
}

uint64_t RandomOffset(std::mt19937_64 &rng, bool evenChunk)
{
   uint64_t chunk = rng() % (uint64_t)Chunks() / 2 * 2 + (evenChunk ? 0 : 1);
   return chunk * kChunk + rng() % (kChunk / kSmall) * kSmall;
}

/* The raw parent is read once a round, when the chain's links are. */
bool WarmParent()
{
   for (int64_t i = 0; i < Chunks(); i++) {
      if (pread(gParentFd, gBuffer, kChunk, i * kChunk) != (ssize_t)kChunk) {
         return false;
      }
   }
   return true;
}

/* The round whose chain is open: the first read of a round makes the leaf
 * again, so that every round starts from the same chain. */
int gChainRound = 0;

bool ChainFor(int round)
{
   if (gChainRound == round) {
      return gDisk != nullptr && !gUnder.files.empty();
   }
   gChainRound = round;
   return OpenChain() && OpenLeafFile() && MapUnder() &&
          benchutil::WarmUp(gUnder.chunks, gBuffer) && WarmParent();
}

void BM_ChainRead1M(benchmark::State &state, int round)
{
   if (!ChainFor(round)) {
      state.SkipWithError("cannot make, open or map the chain");
      return;
   }
   int64_t i = 0;
   for (auto _ : state) {
      if (DISKLIB_FAILED(DiskLib_Read(gDisk, i * (kChunk / 512), kChunk / 512, gBuffer, nullptr,
                                      nullptr))) {
         state.SkipWithError("read failed");
         break;
      }
      i++;
   }
   state.SetBytesProcessed(state.iterations() * kChunk);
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

/* The preads under the chain's reads. */
void BM_UnderRead1M(benchmark::State &state, int round)
{
   if (!ChainFor(round)) {
      state.SkipWithError("cannot make, open or map the chain");
      return;
   }
   int64_t i = 0;
   for (auto _ : state) {
      if (!benchutil::DoReads(gUnder.chunks[i], gBuffer)) {
         state.SkipWithError("pread failed");
         break;
      }
      i++;
   }
   state.SetBytesProcessed(state.iterations() * kChunk);
}

void BM_ChainRand4K(benchmark::State &state)
{
   std::mt19937_64 rng(7);
   for (auto _ : state) {
      uint64_t at = RandomOffset(rng, rng() % 2 == 0);
      if (DISKLIB_FAILED(DiskLib_Read(gDisk, at / 512, kSmall / 512, gBuffer, nullptr, nullptr))) {
         state.SkipWithError("read failed");
         break;
      }
   }
   state.SetBytesProcessed(state.iterations() * kSmall);
}

void BM_UnderRand4K(benchmark::State &state)
{
   if (gUnder.files.empty()) {
      state.SkipWithError("no map of the chain");
      return;
   }
   std::mt19937_64 rng(7);
   for (auto _ : state) {
      uint64_t at = RandomOffset(rng, rng() % 2 == 0);
      int fd;
      uint64_t fileAt;
      if (!benchutil::Locate(gUnder.files, at, &fd, &fileAt) ||
          pread(fd, gBuffer, kSmall, (off_t)fileAt) != (ssize_t)kSmall) {
         state.SkipWithError("pread failed");
         break;
      }
   }
   state.SetBytesProcessed(state.iterations() * kSmall);
}

void BM_RawRand4K(benchmark::State &state)
{
   std::mt19937_64 rng(7);
   for (auto _ : state) {
      uint64_t at = RandomOffset(rng, rng() % 2 == 0);
      if (pread(gRawFd, gBuffer, kSmall, at) != (ssize_t)kSmall) {
         state.SkipWithError("pread failed");
         break;
      }
   }
   state.SetBytesProcessed(state.iterations() * kSmall);
}

/* Both rewrite loops start from clean pages: a page's first write after
 * writeback costs the file system more than a rewrite of a dirty one. */
void BM_ChainRewrite4K(benchmark::State &state)
{
   DiskLib_Sync(gDisk, nullptr, nullptr);
   std::mt19937_64 rng(11);
   for (auto _ : state) {
      uint64_t at = RandomOffset(rng, true);
      if (DISKLIB_FAILED(DiskLib_Write(gDisk, at / 512, kSmall / 512, Piece(at / kChunk) +
                                          at % kChunk, nullptr, nullptr))) {
         state.SkipWithError("write failed");
         break;
      }
   }
   state.SetBytesProcessed(state.iterations() * kSmall);
}

void BM_RawRewrite4K(benchmark::State &state)
{
   fsync(gRawFd);
   std::mt19937_64 rng(11);
   for (auto _ : state) {
      uint64_t at = RandomOffset(rng, true);
      if (pwrite(gRawFd, Piece(at / kChunk) + at % kChunk, kSmall, at) != (ssize_t)kSmall) {
         state.SkipWithError("pwrite failed");
         break;
      }
   }
   state.SetBytesProcessed(state.iterations() * kSmall);
}

/* The pwrites under the chain's rewrites: the same bytes at the same
 * offsets of the leaf's file. */
void BM_UnderRewrite4K(benchmark::State &state)
{
   if (gUnder.files.empty() || gLeafFd < 0) {
      state.SkipWithError("no map of the chain");
      return;
   }
   fsync(gLeafFd);
   std::mt19937_64 rng(11);
   for (auto _ : state) {
      uint64_t at = RandomOffset(rng, true);
      uint64_t fileAt;
      if (!InLeaf(at, &fileAt) ||
          pwrite(gLeafFd, Piece(at / kChunk) + at % kChunk, kSmall, (off_t)fileAt) !=
             (ssize_t)kSmall) {
         state.SkipWithError("pwrite failed");
         break;
      }
   }
   state.SetBytesProcessed(state.iterations() * kSmall);
}

/* Distinct grains of the odd MiB, shuffled: each chain write at the second
 * 4 KiB of one allocates it. */
const std::vector<uint64_t> &AllocOffsets()
{
   static const std::vector<uint64_t> offsets = [] {
      std::vector<uint64_t> grains;
      uint64_t perChunk = kChunk / kGrainBytes;
      for (uint64_t g = 0; g < TotalBytes() / kGrainBytes; g++) {
         if ((g / perChunk) % 2 == 1) {
            grains.push_back(g);
         }
      }
      std::shuffle(grains.begin(), grains.end(), std::mt19937_64(13));
      for (uint64_t &g : grains) {
         g = g * kGrainBytes + kSmall;
      }
      return grains;
   }();
   return offsets;
}

void BM_ChainAllocWrite4K(benchmark::State &state)
{
   const std::vector<uint64_t> &offsets = AllocOffsets();
   size_t next = 0;
   for (auto _ : state) {
      uint64_t at = offsets[next++ % offsets.size()];
      if (DISKLIB_FAILED(DiskLib_Write(gDisk, at / 512, kSmall / 512, Piece(at / kChunk) +
                                          at % kChunk, nullptr, nullptr))) {
         state.SkipWithError("write failed");
         break;
      }
   }
   state.SetBytesProcessed(state.iterations() * kSmall);
}

/* The syncs of the chain's allocating run, as strace shows them: the
 * session's first write makes the leaf's new content id durable over the
 * embedded descriptor's area (a write of its 10 KiB with RWF_DSYNC through a
 * descriptor opened for it), and its first allocation raises the unclean
 * mark with a durable write of the 512-byte header; nothing else syncs until
 * the close.  Both land on blocks allocated and synced before timing. */
constexpr size_t kDescriptorAt = 512;
constexpr size_t kDescriptorBytes = 20 * 512;

bool ChainSyncs(const std::string &path, int fd, char *head)
{
   int d = open(path.c_str(), O_RDWR);
   if (d < 0) {
      return false;
   }
   struct iovec text = {head + kDescriptorAt, kDescriptorBytes};
   bool ok = pwritev2(d, &text, 1, kDescriptorAt, RWF_DSYNC) == (ssize_t)kDescriptorBytes;
   close(d);
   struct iovec mark = {head, 512};
   return ok && pwritev2(fd, &mark, 1, 0, RWF_DSYNC) == 512;
}

/* A fresh sparse raw file of the disk's size whose first grain (header,
 * descriptor and tables) is written and synced; -1 on failure. */
int FreshSparseFile(const std::string &path, std::vector<char> *head)
{
   head->assign(kGrainBytes, 1);
   int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
   if (fd < 0 || ftruncate(fd, (off_t)TotalBytes()) != 0 ||
       pwrite(fd, head->data(), head->size(), 0) != (ssize_t)head->size() || fsync(fd) != 0) {
      if (fd >= 0) {
         close(fd);
      }
      unlink(path.c_str());
      return -1;
   }
   return fd;
}

/* Only the allocating writes' 4 KiB, at the same offsets, into holes of a
 * fresh sparse raw file, with the chain's syncs: a sixteenth of the bytes
 * the chain writes, so no goal. */
void BM_RawAllocWrite4K(benchmark::State &state)
{
   const std::string path = PathOf("alloc.img");
   std::vector<char> head;
   int fd = FreshSparseFile(path, &head);
   if (fd < 0) {
      state.SkipWithError("cannot make the sparse raw file");
      return;
   }
   const std::vector<uint64_t> &offsets = AllocOffsets();
   size_t next = 0;
   for (auto _ : state) {
      if (next == 0 && !ChainSyncs(path, fd, head.data())) {
         state.SkipWithError("durable pwritev2 failed");
         break;
      }
      uint64_t at = offsets[next++ % offsets.size()];
      if (pwrite(fd, Piece(at / kChunk) + at % kChunk, kSmall, (off_t)at) != (ssize_t)kSmall) {
         state.SkipWithError("pwrite failed");
         break;
      }
   }
   state.SetBytesProcessed(state.iterations() * kSmall);
   close(fd);
   unlink(path.c_str());
}

/* The allocating writes' baseline: the chain's work done on raw files.  Per
 * write, as strace shows the chain's: one 64 KiB preadv2 (RWF_NOWAIT, pread
 * when it would block) of the grain from the raw parent at the grain's
 * offset, the 4 KiB laid over it at the same place in the grain, one 64 KiB
 * pwritev appended at the end of a fresh sparse raw file, then the grain's
 * 2 KiB table written to both its places (the later one first).  The first
 * allocation preallocates as the extent does (fallocate keeping the size,
 * from 0 to 50 MiB past the end), after the chain's syncs. */
constexpr uint64_t kEntriesPerTable = 512;
constexpr size_t kTableBytes = kEntriesPerTable * 4;
constexpr off_t kTableCopiesAt = 16 << 10;
constexpr off_t kTablesAt = 40 << 10;
constexpr off_t kPrealloc = 50 << 20;

void BM_RawGrainAllocWrite4K(benchmark::State &state)
{
   const std::string path = PathOf("grains.img");
   std::vector<char> head;
   int fd = FreshSparseFile(path, &head);
   if (fd < 0 || gParentFd < 0) {
      state.SkipWithError("cannot make the sparse raw file");
      if (fd >= 0) {
         close(fd);
         unlink(path.c_str());
      }
      return;
   }
   uint64_t grains = TotalBytes() / kGrainBytes;
   std::vector<uint32_t> tables((grains + kEntriesPerTable - 1) / kEntriesPerTable *
                                kEntriesPerTable);
   if ((off_t)(tables.size() * 4) > kTablesAt - kTableCopiesAt ||
       kTablesAt + (off_t)(tables.size() * 4) > (off_t)kGrainBytes) {
      state.SkipWithError("the tables do not fit the first grain");
      close(fd);
      unlink(path.c_str());
      return;
   }
   std::vector<char> grain(kGrainBytes);
   off_t end = (off_t)kGrainBytes;
   const std::vector<uint64_t> &offsets = AllocOffsets();
   size_t next = 0;
   for (auto _ : state) {
      if (next == 0 && (!ChainSyncs(path, fd, head.data()) ||
                        fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, end + kPrealloc) != 0)) {
         state.SkipWithError("durable pwritev2 or fallocate failed");
         break;
      }
      uint64_t at = offsets[next++ % offsets.size()];
      uint64_t g = at / kGrainBytes;
      off_t from = (off_t)(g * kGrainBytes);
      struct iovec whole = {grain.data(), kGrainBytes};
      ssize_t got = preadv2(gParentFd, &whole, 1, from, RWF_NOWAIT);
      if (got != (ssize_t)kGrainBytes) {
         got = pread(gParentFd, grain.data(), kGrainBytes, from);
      }
      if (got != (ssize_t)kGrainBytes) {
         state.SkipWithError("pread of the parent failed");
         break;
      }
      std::memcpy(&grain[at % kGrainBytes], Piece(at / kChunk) + at % kChunk, kSmall);
      if (pwritev(fd, &whole, 1, end) != (ssize_t)kGrainBytes) {
         state.SkipWithError("pwritev of the grain failed");
         break;
      }
      tables[g] = (uint32_t)(end / 512);
      end += (off_t)kGrainBytes;
      uint64_t t = g / kEntriesPerTable;
      struct iovec table = {&tables[t * kEntriesPerTable], kTableBytes};
      if (pwritev(fd, &table, 1, kTablesAt + (off_t)(t * kTableBytes)) != (ssize_t)kTableBytes ||
          pwritev(fd, &table, 1, kTableCopiesAt + (off_t)(t * kTableBytes)) !=
             (ssize_t)kTableBytes) {
         state.SkipWithError("pwritev of a table failed");
         break;
      }
   }
   state.SetBytesProcessed(state.iterations() * kSmall);
   close(fd);
   unlink(path.c_str());
}

void ChainWrite1M(benchmark::State &state)
{
   int64_t i = 0;
   for (auto _ : state) {
      if (DISKLIB_FAILED(DiskLib_Write(gDisk, i * (kChunk / 512), kChunk / 512, Piece(i), nullptr,
                                       nullptr))) {
         state.SkipWithError("write failed");
         break;
      }
      i++;
   }
   state.SetBytesProcessed(state.iterations() * kChunk);
}

void BM_ChainWrite1M(benchmark::State &state)
{
   ChainWrite1M(state);
}

/* The first 1 MiB pass gave the leaf every grain: the map is taken again
 * (once a round) from the tables the sync wrote, so that the pwrites under
 * the rewrites find the grains where the chain put them. */
int gRemapRound = 0;

bool RemapAfterFirstPass(int round)
{
   if (gRemapRound == round) {
      return !gUnder.files.empty();
   }
   gRemapRound = round;
   return DISKLIB_SUCCEEDED(DiskLib_Sync(gDisk, nullptr, nullptr)) && MapUnder();
}

void BM_ChainRewrite1M(benchmark::State &state, int round)
{
   if (!RemapAfterFirstPass(round)) {
      state.SkipWithError("cannot map the chain after its first pass");
      return;
   }
   DiskLib_Sync(gDisk, nullptr, nullptr);
   ChainWrite1M(state);
}

void BM_UnderRewrite1M(benchmark::State &state, int round)
{
   if (!RemapAfterFirstPass(round)) {
      state.SkipWithError("cannot map the chain after its first pass");
      return;
   }
   fsync(gLeafFd);
   int64_t i = 0;
   for (auto _ : state) {
      if (!DoLeafWrites(gUnder.chunks[i], Piece(i))) {
         state.SkipWithError("pwrite failed");
         break;
      }
      i++;
   }
   state.SetBytesProcessed(state.iterations() * kChunk);
}

void BM_RawWrite1M(benchmark::State &state)
{
   fsync(gRawFd);
   int64_t i = 0;
   for (auto _ : state) {
      if (pwrite(gRawFd, Piece(i), kChunk, i * kChunk) != (ssize_t)kChunk) {
         state.SkipWithError("pwrite failed");
         break;
      }
      i++;
   }
   state.SetBytesProcessed(state.iterations() * kChunk);
}

/* The raw file: the chain's bytes, read through the chain once. */
bool MakeRaw()
{
   if (!OpenChain()) {
      return false;
   }
   gRawFd = open(kRaw.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
   for (int64_t i = 0; gRawFd >= 0 && i < Chunks(); i++) {
      if (DISKLIB_FAILED(DiskLib_Read(gDisk, i * (kChunk / 512), kChunk / 512, gBuffer, nullptr,
                                      nullptr)) ||
          pwrite(gRawFd, gBuffer, kChunk, i * kChunk) != (ssize_t)kChunk) {
         return false;
      }
   }
   return gRawFd >= 0 && fsync(gRawFd) == 0;
}

/* The raw parent: the bytes of the middle link over the base, read from
 * the links' files where their grain tables place them; its odd MiB (the
 * grains the allocating writes copy) are checked against the chain's. */
bool MakeParentRaw()
{
   benchutil::ChainMap parent;
   if (!parent.Map({kMid, kBase}, kChunk, Chunks())) {
      return false;
   }
   gParentFd = open(kParentRaw.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
   bool ok = gParentFd >= 0;
   for (int64_t i = 0; ok && i < Chunks(); i++) {
      ok = benchutil::DoReads(parent.chunks[i], gBuffer) &&
           pwrite(gParentFd, gBuffer, kChunk, i * kChunk) == (ssize_t)kChunk;
   }
   parent.Forget();
   return ok && fsync(gParentFd) == 0;
}

bool ParentMatchesChain()
{
   std::vector<char> parent(kChunk);
   for (int64_t i = 1; i < std::min<int64_t>(8, Chunks()); i += 2) {
      if (pread(gParentFd, parent.data(), kChunk, i * kChunk) != (ssize_t)kChunk ||
          pread(gRawFd, gBuffer, kChunk, i * kChunk) != (ssize_t)kChunk ||
          std::memcmp(parent.data(), gBuffer, kChunk) != 0) {
         return false;
      }
   }
   return true;
}

}  // namespace

int main(int argc, char **argv)
{
   if (!DiskLib_Init()) {
      std::fprintf(stderr, "DiskLib_Init failed\n");
      return 1;
   }
   gBuffer = aligned_alloc(4096, kChunk);
   gData.resize(8 * kChunk);
   std::mt19937_64 rng(49);
   for (size_t i = 0; i < gData.size(); i += 8) {
      uint64_t word = rng() | 1;
      std::memcpy(&gData[i], &word, 8);
   }
   if (!benchutil::MakeExtent(Json(Link::kBase, Descriptor("00000001", "ffffffff", kBase, "")),
                              kBase) ||
       !benchutil::MakeExtent(Json(Link::kMid, Descriptor("00000002", "00000001", kMid, kBase)),
                              kMid) ||
       !MakeParentRaw() || !MakeRaw() || !ParentMatchesChain()) {
      std::fprintf(stderr, "cannot make the chain or the raw file\n");
      return 1;
   }
   int64_t n = Chunks();
   const char *env = std::getenv("NORVANE_BENCH_ROUNDS");
   int rounds = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 7;
   for (int round = 1; round <= rounds; round++) {
      std::string tag = "#" + std::to_string(round);
      auto add = [&](const char *name, void (*fn)(benchmark::State &), int64_t iterations) {
         auto *b = benchmark::RegisterBenchmark((name + tag).c_str(), fn)->UseRealTime();
         if (iterations > 0) {
            b->Iterations(iterations);
         }
      };
      /* Which of two reads of the same pages comes first changes its time
       * (the page cache's bookkeeping): the chain and the preads under it
       * take turns. */
      bool underFirst = round % 2 == 0;
      auto addRead = [&](bool under) {
         benchmark::RegisterBenchmark(((under ? "UnderRead1M" : "ChainRead1M") + tag).c_str(),
                                      under ? BM_UnderRead1M : BM_ChainRead1M, round)
            ->UseRealTime()
            ->Iterations(n);
      };
      addRead(underFirst);
      addRead(!underFirst);
      add("RawRead1M", BM_RawRead1M, n);
      add(underFirst ? "UnderRand4K" : "ChainRand4K",
          underFirst ? BM_UnderRand4K : BM_ChainRand4K, 0);
      add(underFirst ? "ChainRand4K" : "UnderRand4K",
          underFirst ? BM_ChainRand4K : BM_UnderRand4K, 0);
      add("RawRand4K", BM_RawRand4K, 0);
      add(underFirst ? "UnderRewrite4K" : "ChainRewrite4K",
          underFirst ? BM_UnderRewrite4K : BM_ChainRewrite4K, 0);
      add(underFirst ? "ChainRewrite4K" : "UnderRewrite4K",
          underFirst ? BM_ChainRewrite4K : BM_UnderRewrite4K, 0);
      add("RawRewrite4K", BM_RawRewrite4K, 0);
      /* The chain goes first or last; the grain baseline stays next to it. */
      add(underFirst ? "RawAllocWrite4K" : "ChainAllocWrite4K",
          underFirst ? BM_RawAllocWrite4K : BM_ChainAllocWrite4K, kAllocWrites);
      add("RawGrainAllocWrite4K", BM_RawGrainAllocWrite4K, kAllocWrites);
      add(underFirst ? "ChainAllocWrite4K" : "RawAllocWrite4K",
          underFirst ? BM_ChainAllocWrite4K : BM_RawAllocWrite4K, kAllocWrites);
      add("ChainWrite1M", BM_ChainWrite1M, n);
      auto addRewrite = [&](bool under) {
         benchmark::RegisterBenchmark(((under ? "UnderRewrite1M" : "ChainRewrite1M") + tag).c_str(),
                                      under ? BM_UnderRewrite1M : BM_ChainRewrite1M, round)
            ->UseRealTime()
            ->Iterations(n);
      };
      addRewrite(underFirst);
      addRewrite(!underFirst);
      add("RawWrite1M", BM_RawWrite1M, n);
   }
   benchutil::TimeReporter reporter;
   benchmark::Initialize(&argc, argv);
   benchmark::RunSpecifiedBenchmarks(&reporter);
   auto best = [&](const char *name) { return reporter.MedianByPrefix(std::string(name) + "#"); };
   using benchutil::TimeReporter;
   TimeReporter::ReportTimes("sequential 1 MiB reads, throughput of pread under it",
                             best("ChainRead1M"), best("UnderRead1M"), 0.9, true);
   TimeReporter::ReportTimes("random 4 KiB reads, throughput of pread under it",
                             best("ChainRand4K"), best("UnderRand4K"), 0.85, true);
   TimeReporter::ReportTimes(
      "random 4 KiB rewrites of allocated grains, throughput of pwrite under it",
      best("ChainRewrite4K"), best("UnderRewrite4K"), 0.8, true);
   TimeReporter::ReportTimes("sequential 1 MiB rewrites, throughput of pwrite under it",
                             best("ChainRewrite1M"), best("UnderRewrite1M"), 0.9, true);
   TimeReporter::ReportTimes(
      "random 4 KiB writes allocating a grain, throughput of the same grains made in raw files "
      "(64 KiB pread from a raw parent, appended to a sparse raw file, two 2 KiB table writes, "
      "the same syncs)",
      best("ChainAllocWrite4K"), best("RawGrainAllocWrite4K"), 0.8, true);
   auto report = [&](const char *what, const char *name, double bytes) {
      std::optional<double> t = best(name);
      if (t) {
         std::printf("%s: %.0f MB/s (no goal)\n", what, bytes / *t * 1e9 / 1e6);
      }
   };
   /* Information: the reads against a raw file holding the chain's bytes. */
   auto inform = [&](const char *what, const char *ours, const char *reference) {
      std::optional<double> a = best(ours), b = best(reference);
      if (a && b && *a > 0) {
         std::printf("%s: %.2fx (no goal)\n", what, *b / *a);
      }
   };
   inform("sequential 1 MiB reads, throughput of pread of a raw file", "ChainRead1M",
          "RawRead1M");
   inform("random 4 KiB reads, throughput of pread of a raw file", "ChainRand4K", "RawRand4K");
   inform("random 4 KiB rewrites, throughput of pwrite of a raw file", "ChainRewrite4K",
          "RawRewrite4K");
   inform("sequential 1 MiB rewrites, throughput of pwrite of a raw file", "ChainRewrite1M",
          "RawWrite1M");
   inform("random 4 KiB writes allocating a grain, throughput of pwrite of only the 4 KiB "
          "into holes of a sparse raw file with the same syncs",
          "ChainAllocWrite4K", "RawAllocWrite4K");
   report("random 4 KiB writes allocating a grain", "ChainAllocWrite4K", kSmall);
   report("first sequential 1 MiB pass, allocating half", "ChainWrite1M", kChunk);
   if (gDisk != nullptr) {
      DiskLib_Close(gDisk);
   }
   gUnder.Forget();
   if (gLeafFd >= 0) {
      close(gLeafFd);
   }
   close(gRawFd);
   close(gParentFd);
   for (const std::string &p : {kBase, kMid, kLeaf, kRaw, kParentRaw}) {
      unlink(p.c_str());
   }
   free(gBuffer);
   DiskLib_Exit();
   return 0;
}
