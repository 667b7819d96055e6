/*
 * The automation core's small pieces against their plain references, each
 * pair in the same run:
 *  - a SyncEvent round trip between two threads (signal, wait, signal back,
 *    wait) against the same ping-pong over two bare blocking pipes; goal 1.5x;
 *  - CallbackStats_Record of a known name against a std::unordered_map
 *    increment of the same name; goal 3x;
 *  - a BacktraceSymbolize cache hit against HashTable_Lookup of an address
 *    in an atomic integer table; goal 1.5x.
 */
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <unordered_map>

#include "benchUtil.h"
#include "core/hashTable.h"
#include "thread/syncEvent.h"
#include "utilPosix/callbackStats.h"

namespace {

void BM_SyncEventPingPong(benchmark::State &state)
{
   SyncEvent there;
   SyncEvent back;
   SyncEvent_Init(&there);
   SyncEvent_Init(&back);
   std::atomic<bool> stop{false};
   std::thread peer([&] {
      for (;;) {
         SyncEvent_Wait(&there);
         if (stop.load()) {
            return;
         }
         SyncEvent_Signal(&back);
      }
   });
   for (auto _ : state) {
      SyncEvent_Signal(&there);
      SyncEvent_Wait(&back);
   }
   stop = true;
   SyncEvent_Signal(&there);
   peer.join();
   SyncEvent_Destroy(&there);
   SyncEvent_Destroy(&back);
}

void BM_BarePipePingPong(benchmark::State &state)
{
   int there[2];
   int back[2];
   if (pipe(there) != 0 || pipe(back) != 0) {
      state.SkipWithError("pipe");
      return;
   }
   std::thread peer([&] {
      char c;
      while (read(there[0], &c, 1) == 1 && c == 'A') {
         if (write(back[1], &c, 1) != 1) {
            return;
         }
      }
   });
   char c = 'A';
   for (auto _ : state) {
      if (write(there[1], &c, 1) != 1 || read(back[0], &c, 1) != 1) {
         state.SkipWithError("pipe i/o");
         break;
      }
   }
   c = 'Q';
   if (write(there[1], &c, 1) != 1) {
      perror("write");
   }
   peer.join();
   for (int fd : {there[0], there[1], back[0], back[1]}) {
      close(fd);
   }
}

void BM_CallbackStatsRecord(benchmark::State &state)
{
   CallbackStats *stats = CallbackStats_Create("VmdbFunc");
   uint64_t d = 1;
   for (auto _ : state) {
      CallbackStats_Record(stats, "VmdbCnxPipeReadCB", d);
      d = d * 7 % 10000019;
   }
   CallbackStats_Destroy(stats);
}

void BM_UnorderedMapIncrement(benchmark::State &state)
{
   std::unordered_map<std::string, uint64_t> counts;
   const char *name = "VmdbCnxPipeReadCB";
   for (auto _ : state) {
      counts[name]++;
      benchmark::DoNotOptimize(counts);
   }
}

void BM_SymbolizeCacheHit(benchmark::State &state)
{
   const void *address = (const void *)&CallbackStats_Create;
   BacktraceSymbolize(address, nullptr);
   for (auto _ : state) {
      benchmark::DoNotOptimize(BacktraceSymbolize(address, nullptr));
   }
}

void BM_HashTableAddressLookup(benchmark::State &state)
{
   HashTable *table = HashTable_Alloc(2048, HASHTABLE_KEY_INTEGER | HASHTABLE_ATOMIC, nullptr);
   const void *address = (const void *)&CallbackStats_Create;
   HashTable_Insert(table, address, (void *)"text");
   void *value = nullptr;
   for (auto _ : state) {
      benchmark::DoNotOptimize(HashTable_Lookup(table, address, &value));
   }
   HashTable_Free(table);
}

BENCHMARK(BM_SyncEventPingPong)->UseRealTime();
BENCHMARK(BM_BarePipePingPong)->UseRealTime();
BENCHMARK(BM_CallbackStatsRecord);
BENCHMARK(BM_UnorderedMapIncrement);
BENCHMARK(BM_SymbolizeCacheHit);
BENCHMARK(BM_HashTableAddressLookup);

}  // namespace

int main(int argc, char **argv)
{
   benchmark::Initialize(&argc, argv);
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchmark::Shutdown();

   struct Pair {
      const char *what;
      const char *ours;
      const char *reference;
      double goal;
   } pairs[] = {
      {"SyncEvent round trip / bare pipe round trip", "BM_SyncEventPingPong",
       "BM_BarePipePingPong", 1.5},
      {"CallbackStats_Record / unordered_map increment", "BM_CallbackStatsRecord",
       "BM_UnorderedMapIncrement", 3.0},
      {"BacktraceSymbolize hit / HashTable_Lookup", "BM_SymbolizeCacheHit",
       "BM_HashTableAddressLookup", 1.5},
   };
   int missing = 0;
   for (const Pair &p : pairs) {
      std::optional<double> ours = reporter.TimeByPrefix(p.ours);
      std::optional<double> ref = reporter.TimeByPrefix(p.reference);
      if (!ours || !ref || *ref <= 0) {
         missing++;
         continue;
      }
      double ratio = *ours / *ref;
      printf("%s: %.2fx (goal: within %.1fx) %s\n", p.what, ratio, p.goal,
             ratio <= p.goal ? "OK" : "OVER");
   }
   return missing == 0 ? 0 : 1;
}
