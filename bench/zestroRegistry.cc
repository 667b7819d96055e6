/*
 * Zestro_LookupMethod over every (object, method) pair of the registry
 * against bsearch over a sorted array of the same "Object.Method" strings,
 * in the same run.  Printed as a ratio (goal: within 1.5x).
 */
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "benchUtil.h"
#include "zestro/zestroRegistry.h"

namespace {

struct Fixture {
   std::vector<std::pair<std::string, std::string>> pairs;
   std::vector<std::string> joined;
   std::vector<const char *> sorted;

   Fixture()
   {
      uint32_t count = 0;
      const ZestroInterfaceDesc *ifaces = Zestro_GetInterfaceTable(&count);
      for (uint32_t i = 0; i < count; i++) {
         for (uint32_t m = 0; m < ifaces[i].methodCount; m++) {
            pairs.emplace_back(ifaces[i].name, ifaces[i].methods[m]->name);
            joined.push_back(std::string(ifaces[i].name) + "." + ifaces[i].methods[m]->name);
         }
      }
      for (const std::string &s : joined) {
         sorted.push_back(s.c_str());
      }
      qsort(sorted.data(), sorted.size(), sizeof(const char *), Compare);
   }

   static int Compare(const void *a, const void *b)
   {
      return strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
   }
};

Fixture *gF;

void BM_LookupMethod(benchmark::State &state)
{
   for (auto _ : state) {
      for (const auto &p : gF->pairs) {
         benchmark::DoNotOptimize(Zestro_LookupMethod(p.first.c_str(), p.second.c_str()));
      }
   }
}
BENCHMARK(BM_LookupMethod);

void BM_Bsearch(benchmark::State &state)
{
   for (auto _ : state) {
      for (const std::string &key : gF->joined) {
         const char *k = key.c_str();
         benchmark::DoNotOptimize(bsearch(&k, gF->sorted.data(), gF->sorted.size(),
                                          sizeof(const char *), Fixture::Compare));
      }
   }
}
BENCHMARK(BM_Bsearch);

}  // namespace

int main(int argc, char **argv)
{
   benchmark::Initialize(&argc, argv);
   Fixture fixture;
   gF = &fixture;
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchmark::Shutdown();

   auto lookup = reporter.Time("BM_LookupMethod");
   auto search = reporter.Time("BM_Bsearch");
   if (!lookup || !search || *search <= 0) {
      fprintf(stderr, "ratio: both benchmarks must run\n");
      return 1;
   }
   double ratio = *lookup / *search;
   printf("%zu methods; Zestro_LookupMethod / bsearch: %.2fx (goal: within 1.5x) %s\n",
          fixture.pairs.size(), ratio, ratio <= 1.5 ? "OK" : "OVER");
   return 0;
}
