/*
 * 100,000 DiskLib_DBGet of keys that only the base of a three-link chain
 * holds, against the same lookups in the foundation DDB directly: each
 * link's database asked in turn, leaf first, until one has the key, and the
 * copy freed (same keys, same order, same thread).  Prints the ratio (goal:
 * within 3x).  NORVANE_BENCH_DIR names the scratch directory.
 */
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "benchUtil.h"
#include "disklib/chains/chain.h"
#include "disklib/diskLib.h"
#include "datastruct/kvdb.h"

namespace {

constexpr int kGets = 100000;
constexpr int kKeys = 16;

// Set up by MakeChain before any benchmark runs, only read by both benchmarks, and released by
// RemoveChain.
std::string gDir;
DiskHandle gDisk = nullptr;
std::vector<std::string> gKeys;

// Aborts if the file can't be opened, since timings over a chain with a file absent would mean
// nothing.
void Write(const std::string &name, const std::string &text)
{
   FILE *f = std::fopen((gDir + "/" + name).c_str(), "wb");
   if (f == nullptr) {
      std::abort();
   }
   std::fwrite(text.data(), 1, text.size(), f);
   std::fclose(f);
}

// The base passes an empty hint, which drops the parentFileNameHint line. The extent is 64
// sectors, so the flat file must hold 64 * 512 = 32768 bytes, as MakeChain writes.
std::string Descriptor(const char *cid, const char *parentCid, const std::string &flat,
                       const std::string &hint, const std::string &prefix)
{
   std::string text = std::string("# Disk DescriptorFile\nversion=1\nCID=") + cid +
                      "\nparentCID=" + parentCid + "\ncreateType=\"monolithicFlat\"\n" +
                      (hint.empty() ? "" : "parentFileNameHint=\"" + hint + "\"\n") +
                      "\n# Extent description\nRW 64 FLAT \"" + flat +
                      "\" 0\n\n# The Disk Data Base \n#DDB\n\nddb.encoding = \"UTF-8\"\n";
   // Each link gets its own prefix, so a base key is absent from the two links above it. The
   // entries carry "ddb." in the file, but lookups use the name without it.
   for (int i = 0; i < kKeys; i++) {
      text += "ddb." + prefix + std::to_string(i) + " = \"value " + std::to_string(i) + "\"\n";
   }
   return text;
}

void MakeChain()
{
   gDir = benchutil::ScratchDir() + "/bench-disklibdb-" + std::to_string(getpid());
   // An existing directory is a failure too, so leftovers are never mixed into the chain.
   if (mkdir(gDir.c_str(), 0700) != 0) {
      std::abort();
   }
   std::string zeros(64 * 512, '\0');
   for (const char *f : {"b-flat.tqdk", "m-flat.tqdk", "l-flat.tqdk"}) {
      Write(f, zeros);
   }
   // Each parentCID repeats the CID of the file named by the hint: leaf 0000000c points to mid
   // 0000000b, which points to base 0000000a. Change one and its partner must follow.
   Write("base.tqdk", Descriptor("0000000a", "ffffffff", "b-flat.tqdk", "", "baseKey"));
   Write("mid.tqdk", Descriptor("0000000b", "0000000a", "m-flat.tqdk", "base.tqdk", "midKey"));
   Write("leaf.tqdk", Descriptor("0000000c", "0000000b", "l-flat.tqdk", "mid.tqdk", "leafKey"));
   std::string leaf = gDir + "/leaf.tqdk";
   if (DiskLib_Open(leaf.c_str(), DISKLIB_OPEN_NOIO | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY,
                    nullptr, &gDisk) != DISKLIBERR_SUCCESS) {
      std::abort();
   }
   for (int i = 0; i < kKeys; i++) {
      gKeys.push_back("baseKey" + std::to_string(i));
   }
}

// The disk is closed before its files go. The list must name every file MakeChain writes, because
// rmdir fails on a directory that is not empty.
void RemoveChain()
{
   DiskLib_Close(gDisk);
   for (const char *f : {"b-flat.tqdk", "m-flat.tqdk", "l-flat.tqdk", "base.tqdk", "mid.tqdk",
                         "leaf.tqdk"}) {
      unlink((gDir + "/" + f).c_str());
   }
   rmdir(gDir.c_str());
}

void BM_DDBDirect(benchmark::State &state)
{
   // Collected once, outside the timing, so that the loop measures lookups and not the walk along
   // the links. The pointers are borrowed from gDisk and hold only while it stays open.
   std::vector<const DDB *> dbs;
   for (DiskChainNode *n = gDisk->chain->links; n != nullptr; n = n->next) {
      dbs.push_back(n->link->descriptor->ddb);
   }
   for (auto _ : state) {
      for (int i = 0; i < kGets; i++) {
         const char *key = gKeys[(size_t)i % kKeys].c_str();
         char *value = nullptr;
         // Every key lives in the base, so each get costs three DDB_Get calls: misses in leaf and
         // mid, then the hit.
         for (const DDB *db : dbs) {
            value = DDB_Get(db, key);
            if (value != nullptr) {
               break;
            }
         }
         // A missed key stops the run; otherwise a failed lookup could pass for a fast one.
         if (value == nullptr) {
            std::abort();
         }
         benchmark::DoNotOptimize(value);
         free(value);
      }
   }
}

void BM_DiskLibDBGet(benchmark::State &state)
{
   for (auto _ : state) {
      for (int i = 0; i < kGets; i++) {
         char *value = nullptr;
         // Uses the same key sequence as BM_DDBDirect: i = 17 asks for baseKey1 on both sides. The
         // returned string belongs to the caller and is freed inside the timing, as it is there.
         if (DiskLib_DBGet(gDisk, gKeys[(size_t)i % kKeys].c_str(), &value) !=
                DISKLIBERR_SUCCESS ||
             value == nullptr) {
            std::abort();
         }
         benchmark::DoNotOptimize(value);
         free(value);
      }
   }
}

}  // namespace

int main(int argc, char **argv)
{
   if (!DiskLib_Init()) {
      return 1;
   }
   MakeChain();
   /* Five rounds, each side judged by its fastest. */
   for (int round = 0; round < 5; round++) {
      std::string r = "#" + std::to_string(round);
      // No iteration count is fixed, so the benchmark library chooses one; the time reported is
      // per iteration, that is, per 100,000 lookups.
      benchmark::RegisterBenchmark(("DDBDirect" + r).c_str(), BM_DDBDirect)
         ->Unit(benchmark::kMillisecond)
         ->UseRealTime();
      benchmark::RegisterBenchmark(("DiskLibDBGet" + r).c_str(), BM_DiskLibDBGet)
         ->Unit(benchmark::kMillisecond)
         ->UseRealTime();
   }
   benchmark::Initialize(&argc, argv);
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchutil::TimeReporter::ReportTimes("100,000 DiskLib_DBGet / DDB lookups",
                                        reporter.FastestByPrefix("DiskLibDBGet"),
                                        reporter.FastestByPrefix("DDBDirect"), 3.0);
   benchmark::Shutdown();
   // Must come before DiskLib_Exit, as it still closes a disk through the library.
   RemoveChain();
   DiskLib_Exit();
   return 0;
}
