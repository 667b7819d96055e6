/*
 * Checking a VM's requirements against a host: the bit-word sets of the
 * VM-feature library against the same check over a hash map of the same
 * (name, value) pairs.  Both sides use this host's real CPUID: its own
 * saved-state requirements against its capabilities.
 */
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "benchUtil.h"
#include "vmFeature/vmFeature.h"

namespace {

struct Req {
   std::string name;
   uint8_t op;
   uint64_t value;
};

// Both forms of the same data: the library's sets, and a map and list filled from those sets, so
// the two checks answer the same question.
struct Host {
   VMFeatureNames names;
   VMFeatureCaps caps;
   VMFeatureReqs reqs;
   std::unordered_map<std::string, uint64_t> capMap;
   std::vector<Req> reqList;

   Host()
   {
      // The names come first because the capability and requirement sets are both initialised with
      // a pointer to them.
      VMFeatureNames_Init(&names);
      VMFeatureCaps_Init(&caps, &names);
      VMFeatureReqs_Init(&reqs, &names);
      CpuidInfo *cpuid = CpuidInfo_Collect(1, CpuidInfo_ReadCurrentCpu);
      VMFeature_CapsFromHost(cpuid, nullptr, nullptr, nullptr, &caps);
      VMFeature_ReqsFromState(cpuid, nullptr, nullptr, nullptr, VMFeature_CapsMaxHwVersion(),
                              &reqs);
      CpuidInfo_Free(cpuid);
      // The lambda captures nothing, so it can serve as a plain callback; the host travels through
      // the `void *` argument. The map copies the name before it is freed.
      VMFeatureCaps_ForEach(&caps, [](const VMFeatureCap *c, void *d) {
         char *name = VMFeatureCap_FullName(c);
         static_cast<Host *>(d)->capMap[name] = c->value;
         free(name);
         return 0;
      }, this);
      VMFeatureReqs_ForEach(&reqs, [](const VMFeatureReq *q, void *d) {
         char *name = VMFeatureReq_FullName(q);
         static_cast<Host *>(d)->reqList.push_back({name, q->op, q->value});
         free(name);
         return 0;
      }, this);
   }
};

Host &TheHost()
{
   // Built on the first call and kept for the whole process, so both benchmarks and main share one
   // host and the CPUID work is done once.
   static Host *host = new Host();
   return *host;
}

// The plain check stops at the first requirement that fails. A capability missing from the map
// counts as 0: a minimum of 1 then fails, while a minimum of 0 passes. Any op other than the
// minimum asks for equality.
bool MapSatisfied(const Host &h)
{
   for (const Req &r : h.reqList) {
      auto it = h.capMap.find(r.name);
      uint64_t have = it == h.capMap.end() ? 0 : it->second;
      if (r.op == VMFEATURE_OP_MIN ? have < r.value : have != r.value) {
         return false;
      }
   }
   return true;
}

void BM_Sets(benchmark::State &state)
{
   Host &h = TheHost();
   for (auto _ : state) {
      benchmark::DoNotOptimize(VMFeatureReqs_Satisfied(&h.reqs, &h.caps));
   }
}

void BM_Map(benchmark::State &state)
{
   Host &h = TheHost();
   for (auto _ : state) {
      benchmark::DoNotOptimize(MapSatisfied(h));
   }
}

}  // namespace

int main(int argc, char **argv)
{
   // These names are the prefixes by which main looks the times up after the run, so the two
   // places must change together.
   benchmark::RegisterBenchmark("VMFeatureSets", BM_Sets);
   benchmark::RegisterBenchmark("UnorderedMap", BM_Map);
   benchmark::Initialize(&argc, argv);
   Host &h = TheHost();
   // A ratio means something only if both sides give the same answer, so this is settled before
   // anything is timed.
   if (VMFeatureReqs_Satisfied(&h.reqs, &h.caps) != MapSatisfied(h)) {
      fprintf(stderr, "the two checks disagree\n");
      return 1;
   }
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   // A benchmark without a time, such as one filtered out, becomes 0, and the test below then
   // skips the division and the printing.
   double sets = reporter.TimeByPrefix("VMFeatureSets").value_or(0);
   double map = reporter.TimeByPrefix("UnorderedMap").value_or(0);
   if (sets > 0 && map > 0) {
      printf("%zu requirements, %zu capabilities, satisfied: %s\n", h.reqList.size(),
             h.capMap.size(), MapSatisfied(h) ? "yes" : "no");
      printf("sets / unordered_map: %.3f (goal <= 0.5)\n", sets / map);
   }
   benchmark::Shutdown();
   return 0;
}
