/*
 * A one-shot field query on a tree-database handle (ZestroOnlineQuery_Ethernet
 * of a VM with ten adapters, every field set) against a loop of plain
 * Vmdb_Get calls of the same nodes (the element count and each field's node,
 * into a stack buffer), in the same process on the same tree.  Each is run
 * in nine rounds, which of the two goes first swapped every round; the ratio
 * of the medians is printed (goal: within 1.3x).
 */
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "benchUtil.h"
#include "vmdbcnx/vmdbcnx.h"
#include "zestro/zestroFields.h"
#include "zestroOnline/zestroOnline.h"
#include "zestroOnline/zestroOnlineFieldTree.h"
#include "zestroOnline/zestroOnlineMethod.h"
#include "zestroOnline/zestroOnlineRPC.h"

using benchutil::Median;

namespace {

// Init writes one record into a fresh tree through the field layout table and, in the same walk
// over that table, collects the node paths that BM_Get later reads. The Fixture lives on main's
// stack and is reached through gF, which must be set before the benchmarks run. Timings come back
// from the reporter by name, so the round suffix given at registration has to match the one used
// at lookup.
const int kAdapters = 10;
const int kRounds = 9;
const char kVm[] = "/vm/#_b/";

struct Fixture {
   VmdbDb *db = nullptr;
   VmdbPollOps *ops = nullptr;
   VmdbCtx *ctx = nullptr;   // at the Ethernet field subtree
   ZestroOnline *handle = nullptr;
   std::vector<std::string> nodes;   // what the copy reads, relative

   bool Init()
   {
      db = ZestroOnlineNewVmdbDb();
      ops = VmdbPollOps_CreateDefault();
      if (db == nullptr || Vmdb_AllocCtx(db, &ctx) < 0) {
         return false;
      }
      std::string base = std::string(kVm) + "tqx/zestro/fields/Ethernet/";
      const ZestroOnlineRecordLayout *layout = ZestroOnlineLookupObject("Ethernet")->layout;
      /* A record of ten adapters with every member set. */
      auto *record = static_cast<ZestroClientFieldsEthernet *>(calloc(1, layout->size));
      record->destroy = layout->destroy;
      record->perDeviceCount = kAdapters;
      record->perDevice =
         static_cast<Ethernet_EthernetInfo *>(calloc(kAdapters, sizeof(Ethernet_EthernetInfo)));
      // The element layout is taken from the record's first field, so this depends on perDevice
      // being field 0 of the Ethernet layout.
      const ZestroOnlineRecordLayout *element = layout->fields[0].record;
      for (int i = 0; i < kAdapters; i++) {
         char *e = reinterpret_cast<char *>(&record->perDevice[i]);
         for (uint32_t k = 0; k < element->numFields; k++) {
            const ZestroOnlineFieldLayout &f = element->fields[k];
            char at[80];
            // For adapter 3 and a field named x this gives perDevice/#3/val/x. A path is stored
            // for each field, even one whose kind the switch below leaves at zero.
            snprintf(at, sizeof at, "perDevice/#%d/val/%s", i, f.name);
            nodes.push_back(at);
            // Values differ by adapter and field: with i = 3 and k = 2 a bool is false (the sum 5
            // is odd) and an int32 is 3002. f.offset counts bytes, hence the char pointer base.
            switch (f.kind) {
            case ZESTRO_ONLINE_KIND_BOOL:
               *reinterpret_cast<bool *>(e + f.offset) = (i + k) % 2 == 0;
               break;
            case ZESTRO_ONLINE_KIND_INT32:
               *reinterpret_cast<int32_t *>(e + f.offset) = (int32_t)(1000 * i + k);
               break;
            case ZESTRO_ONLINE_KIND_STRING: {
               char text[64];
               snprintf(text, sizeof text, "ethernet%d-%s", i, f.name);
               *reinterpret_cast<char **>(e + f.offset) = strdup(text);
               break;
            }
            default:
               break;
            }
         }
      }
      int ret = Vmdb_SetCurrentPath(ctx, "/");
      if (ret >= 0) {
         ret = Vmdb_BeginTransaction(ctx);
      }
      if (ret >= 0) {
         // The path is absolute because ctx stands at the root here; the move to base that follows
         // is what makes the relative paths in nodes resolve in BM_Get.
         Vmdb_Set(ctx, (base + "_attached").c_str(), "1");
         ret = Vmdb_SetCurrentPath(ctx, base.c_str());
      }
      if (ret >= 0) {
         ret = ZestroOnlineVmdbWriteFields(ctx, layout, record);
      }
      // Ends the transaction with true only if the checked steps before it succeeded. The record
      // is freed on both outcomes, since the benchmarks read from the tree alone.
      Vmdb_EndTransaction(ctx, ret >= 0);
      ZestroFields_Free(record);
      if (ret < 0) {
         fprintf(stderr, "cannot write the adapters: %s\n", Vmdb_Err2String(ret));
         return false;
      }
      handle = ZestroOnline_NewOnDb(db, ops, kVm, nullptr);
      return handle != nullptr;
   }

   // The handle was made on db and ops, and ctx was allocated on db, so both go before the two
   // things they rest on.
   ~Fixture()
   {
      ZestroOnline_Release(handle);
      Vmdb_FreeCtx(ctx);
      if (db != nullptr) {
         VmdbDb_Release(db);
      }
      if (ops != nullptr) {
         ops->Release(ops);
      }
   }
};

Fixture *gF;

struct Done {
   bool failed = false;
};

void OnDone(void *data, const ZestroResult *result)
{
   static_cast<Done *>(data)->failed = result->m_status == ZESTRO_STATUS_ERROR;
}

void BM_Query(benchmark::State &state)
{
   for (auto _ : state) {
      Done done;
      ZestroClientFieldsEthernet *out = nullptr;
      // No poll loop runs here: done and out are checked right after the call, so the query has to
      // complete, callback included, before it returns.
      ZestroOnlineQuery_Ethernet(gF->handle, OnDone, &done, &out);
      if (done.failed || out == nullptr || out->perDeviceCount != kAdapters) {
         state.SkipWithError("the query failed");
         break;
      }
      // Freed inside the timed loop, so releasing the record counts towards the query's time.
      ZestroFields_Free(out);
   }
}

void BM_Get(benchmark::State &state)
{
   for (auto _ : state) {
      uint32_t n = 0;
      Vmdb_GetNumChildren(gF->ctx, "perDevice/#", &n);
      benchmark::DoNotOptimize(n);
      for (const std::string &node : gF->nodes) {
         char buffer[256];
         benchmark::DoNotOptimize(Vmdb_Get(gF->ctx, node.c_str(), buffer, sizeof buffer));
      }
   }
}

}  // namespace

int main(int argc, char **argv)
{
   benchmark::Initialize(&argc, argv);
   Fixture fixture;
   if (!fixture.Init()) {
      return 1;
   }
   gF = &fixture;
   for (int r = 0; r < kRounds; r++) {
      std::string query = "BM_Query#" + std::to_string(r);
      std::string get = "BM_Get#" + std::to_string(r);
      // Even rounds register the query first and odd rounds the reads, so a drift in machine speed
      // does not fall on one side alone; over nine rounds the query leads in five.
      if (r % 2 == 0) {
         benchmark::RegisterBenchmark(query.c_str(), BM_Query);
         benchmark::RegisterBenchmark(get.c_str(), BM_Get);
      } else {
         benchmark::RegisterBenchmark(get.c_str(), BM_Get);
         benchmark::RegisterBenchmark(query.c_str(), BM_Query);
      }
   }
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchmark::Shutdown();
   std::vector<double> query, get;
   for (int r = 0; r < kRounds; r++) {
      auto q = reporter.Time("BM_Query#" + std::to_string(r));
      auto g = reporter.Time("BM_Get#" + std::to_string(r));
      if (!q || !g) {
         fprintf(stderr, "ratio: both benchmarks must run\n");
         return 1;
      }
      query.push_back(*q);
      get.push_back(*g);
   }
   double mq = Median(query), mg = Median(get);
   // The added one is the child count call, which BM_Get makes besides one read per node.
   printf("medians: query %.0f ns, %zu plain reads %.0f ns\n", mq, fixture.nodes.size() + 1, mg);
   benchutil::TimeReporter::ReportTimes("ZestroOnlineQuery_Ethernet (10 adapters) / Vmdb_Get loop",
                                        mq, mg, 1.3);
   return 0;
}
