/*
 * Declaring the whole VM tree into a fresh database (the database's lock
 * and logging as in use) against inserting the same paths with their
 * attributes into a std::map, in the same run; and a repeated declaration
 * into a database that holds the tree already.  Printed as ratios; goals:
 * within 3x of the map, and the repeat no slower than the first.
 */
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "benchUtil.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbInt.h"
#include "vmdbschema/vmdbSchema.h"

namespace {

int Declare(VmdbDb *db)
{
   VmdbDeclCtx ctx;
   memset(&ctx, 0, sizeof ctx);
   strcpy(ctx.path, "/");
   ctx.db = db;
   ctx.flags[0] = 1;
   return VmdbSchema_DeclVM(&ctx);
}

struct Attr {
   int kind;
   uint32_t flags;
   bool hasDefault;
   std::string dflt;
   std::string target;
   std::vector<std::string> values;
};

/* Every node of the tree with its attributes, as the database holds them. */
const std::vector<std::pair<std::string, Attr>> &Nodes()
{
   static const std::vector<std::pair<std::string, Attr>> nodes = [] {
      std::vector<std::pair<std::string, Attr>> out;
      VmdbDb *db;
      VmdbDb_Alloc(&db);
      Declare(db);
      db->schema.ForEach([&out](const vmdb::SchemaNode *node) {
         const vmdb::SchemaNode &n = *node;
         if (n.path.compare(0, 8, "/access/") != 0 && n.path.compare(0, 4, "/vm/") != 0) {
            return;   // the database's own nodes
         }
         out.push_back({std::string(n.path),
                        {n.kind, n.flags, n.hasDefault, std::string(n.dflt), std::string(n.target),
                         std::vector<std::string>(n.values.begin(), n.values.end())}});
      });
      VmdbDb_Release(db);
      return out;
   }();
   return nodes;
}

void BM_DeclareVM(benchmark::State &state)
{
   for (auto _ : state) {
      state.PauseTiming();
      VmdbDb *db;
      VmdbDb_Alloc(&db);
      state.ResumeTiming();
      if (Declare(db) < 0) {
         state.SkipWithError("declaration failed");
      }
      state.PauseTiming();
      VmdbDb_Release(db);
      state.ResumeTiming();
   }
   state.counters["nodes"] = (double)Nodes().size();
}

void BM_DeclareVMAgain(benchmark::State &state)
{
   VmdbDb *db;
   VmdbDb_Alloc(&db);
   Declare(db);
   for (auto _ : state) {
      if (Declare(db) < 0) {
         state.SkipWithError("repeat declaration failed");
      }
   }
   VmdbDb_Release(db);
}

void BM_StdMapVM(benchmark::State &state)
{
   const auto &nodes = Nodes();
   for (auto _ : state) {
      std::map<std::string, Attr> map;
      for (const auto &n : nodes) {
         map.emplace(n.first, n.second);
      }
      benchmark::DoNotOptimize(map);
      state.PauseTiming();
      map.clear();
      state.ResumeTiming();
   }
}

BENCHMARK(BM_DeclareVM)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeclareVMAgain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StdMapVM)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv)
{
   Nodes();
   benchmark::Initialize(&argc, argv);
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchmark::Shutdown();
   bool ok = reporter.ReportRatio("declare the VM tree / std::map insert", "BM_DeclareVM",
                                  "BM_StdMapVM", 3.0);
   ok = benchutil::TimeReporter::ReportTimes("declare again / declare into a fresh database",
                                             reporter.TimeByPrefix("BM_DeclareVMAgain"),
                                             reporter.TimeByPrefix("BM_DeclareVM"), 1.0) &&
        ok;
   return ok ? 0 : 1;
}
