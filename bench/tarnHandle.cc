/*
 * Writing and reading USER_CONTEXT of a live VM handle through
 * Tarn_SetProperties and Tarn_GetProperties (look-up, lock, definition,
 * dispatch) against the same steps written plainly: the handle found in a
 * hash map, a std::recursive_mutex held, the property's row found by id,
 * the typed field set and read back.  Medians of rounds in which the two
 * take turns, printed as a ratio.  Goal: within 2x.
 */
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdio.h>

#include <mutex>
#include <unordered_map>

#include "benchUtil.h"
#include "tarn/handles/tarnProperty.h"

namespace {

TarnHandle gHandle;

void BM_TarnUserContext(benchmark::State &state)
{
   int64_t value = 0;
   int64_t back = 0;
   for (auto _ : state) {
      Tarn_SetProperties(gHandle, TARN_PROPERTY_USER_CONTEXT, value++, 0);
      Tarn_GetProperties(gHandle, TARN_PROPERTY_USER_CONTEXT, &back, 0);
      benchmark::DoNotOptimize(back);
   }
}

struct Row {
   uint32_t type = 0;
   int64_t int64Value = 0;
};

struct PlainHandle {
   std::recursive_mutex lock;
   std::unordered_map<int, Row> rows;
};

std::unordered_map<int, PlainHandle *> gPlainHandles;

/* One call of the plain side: look the handle up, hold its lock, find the
 * row, then set or read. */
__attribute__((noinline)) bool PlainSet(int handle, int id, int64_t value)
{
   auto h = gPlainHandles.find(handle);
   if (h == gPlainHandles.end()) {
      return false;
   }
   std::lock_guard<std::recursive_mutex> g(h->second->lock);
   auto r = h->second->rows.find(id);
   if (r == h->second->rows.end()) {
      return false;
   }
   r->second.int64Value = value;
   return true;
}

__attribute__((noinline)) bool PlainGet(int handle, int id, int64_t *value)
{
   auto h = gPlainHandles.find(handle);
   if (h == gPlainHandles.end()) {
      return false;
   }
   std::lock_guard<std::recursive_mutex> g(h->second->lock);
   auto r = h->second->rows.find(id);
   if (r == h->second->rows.end()) {
      return false;
   }
   *value = r->second.int64Value;
   return true;
}

void BM_PlainProperty(benchmark::State &state)
{
   int64_t value = 0;
   int64_t back = 0;
   for (auto _ : state) {
      PlainSet(gHandle, TARN_PROPERTY_USER_CONTEXT, value++);
      PlainGet(gHandle, TARN_PROPERTY_USER_CONTEXT, &back);
      benchmark::DoNotOptimize(back);
   }
}


}  // namespace

int main(int argc, char **argv)
{
   benchmark::Initialize(&argc, argv);
   CastwellInitHandleTypes();
   CastwellHandleState *vm = CastwellAllocateHandle(TARN_HANDLETYPE_VM, nullptr, nullptr, nullptr);
   if (vm == nullptr) {
      fprintf(stderr, "no handle\n");
      return 1;
   }
   gHandle = vm->id;
   static PlainHandle plain;
   for (int id = 1; id <= 200; id++) {
      plain.rows[id].type = 1;
   }
   plain.rows[TARN_PROPERTY_USER_CONTEXT].type = 1;
   gPlainHandles[gHandle] = &plain;
   for (int other = 1; other <= 64; other++) {
      gPlainHandles.emplace(gHandle + other * 4096, &plain);
   }
   benchutil::RegisterAlternating("BM_TarnUserContext", BM_TarnUserContext, "BM_PlainProperty",
                                  BM_PlainProperty, 9, 2000000);
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchmark::Shutdown();
   Tarn_ReleaseHandle(gHandle);
   CastwellRunPendingFinalReleases();
   if (!benchutil::TimeReporter::ReportTimes(
          "USER_CONTEXT set + get / plain look-up, recursive mutex, row, field (median)",
          reporter.MedianByPrefix("BM_TarnUserContext#"),
          reporter.MedianByPrefix("BM_PlainProperty#"), 2.0)) {
      return 1;
   }
   return 0;
}
