/*
 * A job round trip (create a job, start an op 21 whose start procedure
 * finishes it at once on the poll thread, TarnJob_Wait on this thread,
 * release the job) against a bare pipe ping-pong between two threads, in
 * the same run, printed as a ratio.  Goal: within 3x.
 */
#include <benchmark/benchmark.h>

#include <poll.h>
#include <stdio.h>
#include <unistd.h>

#include <thread>

#include "benchUtil.h"
#include "tarn/handles/tarnAsyncOp.h"
#include "tarn/handles/tarnJob.h"
#include "pollDefault/poll.h"

namespace {

void FinishAtOnce(CastwellAsyncOp *op)
{
   CastwellAsyncOp_FinishAsyncOp(TARN_OK, op);
}

void BM_TarnJobRoundTrip(benchmark::State &state)
{
   for (auto _ : state) {
      TarnHandle job = 0;
      TarnJob_Create(&job);
      CastwellAsyncOp_StartAsyncOp(CastwellAsyncOp_AllocAsyncOp(
         TARN_COMMAND_CALL_PROCEDURE, FinishAtOnce, CastwellAsyncOp_GenericCompletion, nullptr,
         nullptr, job));
      TarnError err = TarnJob_Wait(job, 0);
      benchmark::DoNotOptimize(err);
      Tarn_ReleaseHandle(job);
   }
}

void BM_PipePingPong(benchmark::State &state)
{
   int there[2], back[2];
   if (pipe(there) != 0 || pipe(back) != 0) {
      state.SkipWithError("no pipe");
      return;
   }
   std::thread peer([&] {
      char c;
      while (read(there[0], &c, 1) == 1 && c != 'q') {
         if (write(back[1], &c, 1) != 1) {
            break;
         }
      }
   });
   char c = 'p';
   for (auto _ : state) {
      if (write(there[1], &c, 1) != 1 || read(back[0], &c, 1) != 1) {
         state.SkipWithError("pipe failed");
         break;
      }
   }
   c = 'q';
   if (write(there[1], &c, 1) != 1) {
      state.SkipWithError("pipe failed");
   }
   peer.join();
   for (int fd : {there[0], there[1], back[0], back[1]}) {
      close(fd);
   }
}

BENCHMARK(BM_TarnJobRoundTrip)->UseRealTime();
BENCHMARK(BM_PipePingPong)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
   benchmark::Initialize(&argc, argv);
   CastwellInitHandleTypes();
   Poll_InitDefault();
   if (CastwellAsyncOp_StartWorkerThread(0, 1) != TARN_OK) {
      fprintf(stderr, "no engine\n");
      return 1;
   }
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchmark::Shutdown();
   CastwellAsyncOp_ShutdownWorkerThread();
   if (!reporter.ReportRatio("job round trip / pipe ping-pong", "BM_TarnJobRoundTrip",
                             "BM_PipePingPong", 3.0)) {
      return 1;
   }
   return 0;
}
