/*
 * Writing and reading USER_CONTEXT of a live VM handle through
 * Tarn_SetProperties and Tarn_GetProperties (lookup, lock, definition
 * search, dispatch) against writing and reading one field of a plain
 * struct under a std::mutex, printed as a ratio.  Goal: within 5x.
 */
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdio.h>

#include <mutex>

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

struct Plain {
   std::mutex lock;
   int64_t userContext = 0;
};

void BM_MutexField(benchmark::State &state)
{
   static Plain plain;
   int64_t value = 0;
   int64_t back = 0;
   for (auto _ : state) {
      {
         std::lock_guard<std::mutex> g(plain.lock);
         plain.userContext = value++;
      }
      {
         std::lock_guard<std::mutex> g(plain.lock);
         back = plain.userContext;
      }
      benchmark::DoNotOptimize(back);
   }
}

BENCHMARK(BM_TarnUserContext);
BENCHMARK(BM_MutexField);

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
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchmark::Shutdown();
   Tarn_ReleaseHandle(gHandle);
   CastwellRunPendingFinalReleases();
   if (!reporter.ReportRatio("USER_CONTEXT set + get / mutex-guarded field",
                             "BM_TarnUserContext", "BM_MutexField", 5.0)) {
      return 1;
   }
   return 0;
}
