/*
 * Values in the tree database against a std::map<std::string, std::string>
 * holding the same keys: 10^5 values at depth-6 paths, Vmdb_Set (each its
 * own commit, over values already there), Vmdb_Get and Vmdb_GetInt by
 * absolute path against insert_or_assign and find; and one transaction of
 * 10^4 sets.  Printed as ratios of the medians of rounds in which the two
 * sides take turns (goal: within 1.5x of the map) and operations per second
 * (side goal: 10^6).
 */
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "benchUtil.h"
#include "vmdb/vmdb.h"

namespace {

// Times the same 100,000 overwrites and reads against a tree database and a std::map, then prints
// ratios and rates. One Fixture, built in main before the benchmarks run, holds both stores and
// the key and value lists, and the benchmark functions reach it through gF. The map pairs are
// registered as alternating rounds and compared by their medians; the transaction benchmark has no
// map partner and gives a rate alone. A missed goal prints OVER or UNDER but leaves the exit
// status 0, while a missing result makes it 1.
constexpr int kElements = 1000;
constexpr int kLeaves = 100;
constexpr int kValues = kElements * kLeaves;
constexpr int kTxnSets = 10000;

// Index k ties the two vectors together: keys[k] was filled with values[k] in both stores. For
// element 3 and leaf 7, k is 307, the key is "/b/#3/l1/l2/l3/v7/" and the value is "307".
struct Fixture {
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   std::vector<std::string> keys;     // "/b/#<i>/l1/l2/l3/v<j>/"
   std::vector<std::string> values;
   std::map<std::string, std::string> map;

   Fixture()
   {
      VmdbDb_Alloc(&db);
      VmdbDeclCtx c;
      memset(&c, 0, sizeof c);
      strcpy(c.path, "/");
      c.db = db;
      c.flags[0] = 1;
      // Each push moves the declaration below the node just declared, so the five names form one
      // chain and the leaves that follow land under l3.
      for (const char *n : {"b", "#", "l1", "l2", "l3"}) {
         VmdbDecl_Node(&c, n, VMDB_KIND_NODE, nullptr, "bench", 1);
         VmdbDecl_Push(&c, "bench", 2);
      }
      for (int j = 0; j < kLeaves; j++) {
         VmdbDecl_Node(&c, ("v" + std::to_string(j)).c_str(), VMDB_KIND_INT, "0", "bench", 3);
      }
      // The declaration calls above are not checked one by one; a negative status here stands for
      // a failed schema, and filling it would be pointless.
      if (c.status < 0) {
         fprintf(stderr, "schema: %s\n", Vmdb_Err2String(c.status));
         exit(1);
      }
      Vmdb_AllocCtx(db, &ctx);
      for (int i = 0; i < kElements; i++) {
         for (int j = 0; j < kLeaves; j++) {
            keys.push_back("/b/#" + std::to_string(i) + "/l1/l2/l3/v" + std::to_string(j) + "/");
            values.push_back(std::to_string(i * kLeaves + j));
         }
      }
      // Both sides start full: every round times the same overwrites.
      for (int k = 0; k < kValues; k++) {
         // The elements "#0" to "#999" are not created beforehand; setting a leaf by its full path
         // is enough, and any nonzero result ends the program.
         if (Vmdb_Set(ctx, keys[k].c_str(), values[k].c_str()) != 0) {
            fprintf(stderr, "fill failed\n");
            exit(1);
         }
         map.insert_or_assign(keys[k], values[k]);
      }
   }
   // The context belongs to the database, so it is freed first.
   ~Fixture()
   {
      Vmdb_FreeCtx(ctx);
      VmdbDb_Release(db);
   }
};

// Benchmark functions receive just the state, so the fixture comes through this pointer. It must
// be set before the benchmarks run and points to a local of main.
Fixture *gF;

void BM_VmdbSet(benchmark::State &state)
{
   for (auto _ : state) {
      for (int k = 0; k < kValues; k++) {
         if (Vmdb_Set(gF->ctx, gF->keys[k].c_str(), gF->values[k].c_str()) != 0) {
            state.SkipWithError("set failed");
            return;
         }
      }
   }
   state.SetItemsProcessed(state.iterations() * kValues);
}

void BM_MapSet(benchmark::State &state)
{
   for (auto _ : state) {
      for (int k = 0; k < kValues; k++) {
         gF->map.insert_or_assign(gF->keys[k], gF->values[k]);
      }
   }
   state.SetItemsProcessed(state.iterations() * kValues);
}

void BM_VmdbGet(benchmark::State &state)
{
   char buf[64];
   for (auto _ : state) {
      for (int k = 0; k < kValues; k++) {
         if (Vmdb_Get(gF->ctx, gF->keys[k].c_str(), buf, sizeof buf) != 0) {
            state.SkipWithError("get failed");
            return;
         }
      }
   }
   state.SetItemsProcessed(state.iterations() * kValues);
}

void BM_VmdbGetInt(benchmark::State &state)
{
   int32_t v;
   // Needs 64 bits: one pass over the values as filled adds up to 4,999,950,000.
   int64_t sum = 0;
   for (auto _ : state) {
      for (int k = 0; k < kValues; k++) {
         Vmdb_GetInt(gF->ctx, gF->keys[k].c_str(), &v);
         sum += v;
      }
   }
   benchmark::DoNotOptimize(sum);
   state.SetItemsProcessed(state.iterations() * kValues);
}

// Dereferences the iterator unchecked, which holds because the fixture put each of these keys into
// the map and nothing erases them. Summing the sizes makes the loop use the found values.
void BM_MapFind(benchmark::State &state)
{
   size_t len = 0;
   for (auto _ : state) {
      for (int k = 0; k < kValues; k++) {
         len += gF->map.find(gF->keys[k])->second.size();
      }
   }
   benchmark::DoNotOptimize(len);
   state.SetItemsProcessed(state.iterations() * kValues);
}

// Commits 10,000 sets at once. The results of the single sets are not looked at; the commit's
// result decides.
void BM_VmdbTransaction(benchmark::State &state)
{
   int round = 0;
   for (auto _ : state) {
      Vmdb_BeginTransaction(gF->ctx);
      for (int k = 0; k < kTxnSets; k++) {
         // Each round takes the next tenth of the keys: round 0 starts at key 0, round 1 at key
         // 10,000, and round 10 wraps to 0. The values come from index k, so in round 1 key 10,000
         // receives "0" instead of its own "10000".
         int key = (k + round * kTxnSets) % kValues;
         Vmdb_Set(gF->ctx, gF->keys[key].c_str(), gF->values[k].c_str());
      }
      if (Vmdb_EndTransaction(gF->ctx, true) != 0) {
         state.SkipWithError("commit failed");
         return;
      }
      round++;
   }
   state.SetItemsProcessed(state.iterations() * kTxnSets);
}

// Registered during static initialisation, but run after main has set gF.
BENCHMARK(BM_VmdbTransaction)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
   benchmark::Initialize(&argc, argv);
   Fixture fixture;
   gF = &fixture;
   constexpr int kRounds = 9;
   benchutil::RegisterAlternating("BM_VmdbSet", BM_VmdbSet, "BM_MapSet", BM_MapSet, kRounds, 3);
   benchutil::RegisterAlternating("BM_VmdbGet", BM_VmdbGet, "BM_MapFind", BM_MapFind, kRounds,
                                  3);
   // BM_MapFind is registered a second time under another name, so that the integer reads have map
   // rounds of their own to take turns with.
   benchutil::RegisterAlternating("BM_VmdbGetInt", BM_VmdbGetInt, "BM_MapFindInt", BM_MapFind,
                                  kRounds, 3);
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchmark::Shutdown();

   // The "#" closes the name: without it "BM_VmdbGet" would also match the rounds of
   // BM_VmdbGetInt.
   auto set = reporter.MedianByPrefix("BM_VmdbSet#");
   auto mapSet = reporter.MedianByPrefix("BM_MapSet#");
   auto get = reporter.MedianByPrefix("BM_VmdbGet#");
   auto find = reporter.MedianByPrefix("BM_MapFind#");
   auto getInt = reporter.MedianByPrefix("BM_VmdbGetInt#");
   auto findInt = reporter.MedianByPrefix("BM_MapFindInt#");
   auto txn = reporter.Time("BM_VmdbTransaction");
   // A command-line filter that leaves out a benchmark ends here, before the empty results would
   // be dereferenced below.
   if (!set || !mapSet || !get || !getInt || !find || !findInt || !txn) {
      fprintf(stderr, "ratio: every benchmark must run\n");
      return 1;
   }
   benchutil::TimeReporter::ReportTimes("Vmdb_Set / map insert_or_assign (median)", set, mapSet,
                                        1.5);
   benchutil::TimeReporter::ReportTimes("Vmdb_Get / map find (median)", get, find, 1.5);
   benchutil::TimeReporter::ReportTimes("Vmdb_GetInt / map find (median)", getInt, findInt, 1.5);
   // Times are in milliseconds per iteration of kValues (or kTxnSets) operations.
   double perSecond[] = {kValues / *set * 1e3, kValues / *get * 1e3, kValues / *getInt * 1e3,
                         kTxnSets / *txn * 1e3};
   const char *names[] = {"Vmdb_Set", "Vmdb_Get", "Vmdb_GetInt", "sets in one transaction"};
   // Dividing the count by milliseconds and multiplying by 1,000 gives operations per second:
   // 100,000 sets in 50 ms are 2,000,000 a second, printed as 2.00 and OK.
   for (int i = 0; i < 4; i++) {
      printf("%s: %.2f million a second (side goal: 1) %s\n", names[i], perSecond[i] / 1e6,
             perSecond[i] >= 1e6 ? "OK" : "UNDER");
   }
   return 0;
}
