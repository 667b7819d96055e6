/*
 * One poll-loop round (one descriptor ready, one callback fired) against a
 * bare poll(2) loop doing the same work, and the ratio of the two.  The
 * descriptor is a pipe holding one byte that is never read, so it is ready
 * on every round.  Goal: the loop within 1.3x of the bare poll(2) with a
 * timeout; the ratio against a bare poll(2) without one is printed too.
 */
#include <benchmark/benchmark.h>

#include <poll.h>
#include <stdio.h>
#include <unistd.h>

#include <optional>

#include "benchUtil.h"
#include "pollDefault/poll.h"

namespace {

struct ReadyPipe {
   int fds[2];
   ReadyPipe()
   {
      if (pipe(fds) != 0 || write(fds[1], "x", 1) != 1) {
         perror("pipe");
         _exit(1);
      }
   }
   ~ReadyPipe()
   {
      close(fds[0]);
      close(fds[1]);
   }
};

void
Callback(void *data)
{
   ++*static_cast<uint64_t *>(data);
}

void
BM_PollLoopRound(benchmark::State &state)
{
   ReadyPipe p;
   uint64_t fired = 0;
   Poll_InitDefault();
   Poll_CB_Device(Callback, &fired, p.fds[0], true);
   for (auto _ : state) {
      Poll_LoopTimeout(false, NULL, POLL_CLASS_MAIN, POLL_DEFAULT_TIMEOUT_US);
   }
   Poll_CB_DeviceRemove(Callback, &fired, true);
   Poll_Exit();
   if (fired != (uint64_t)state.iterations()) {
      state.SkipWithError("a round did not fire its callback");
   }
}

void
BM_BarePoll(benchmark::State &state)
{
   ReadyPipe p;
   uint64_t fired = 0;
   void (*volatile cb)(void *) = Callback;   // called through a pointer, as the loop does
   for (auto _ : state) {
      struct pollfd pfd = {p.fds[0], POLLIN, 0};
      if (poll(&pfd, 1, 1000) == 1 && (pfd.revents & POLLIN)) {
         cb(&fired);
      }
   }
   if (fired != (uint64_t)state.iterations()) {
      state.SkipWithError("a round did not fire its callback");
   }
}

/* The same, with a poll(2) that does not wait: what the loop's first look
 * at its descriptors costs. */
void
BM_BarePollNoWait(benchmark::State &state)
{
   ReadyPipe p;
   uint64_t fired = 0;
   void (*volatile cb)(void *) = Callback;
   for (auto _ : state) {
      struct pollfd pfd = {p.fds[0], POLLIN, 0};
      if (poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN)) {
         cb(&fired);
      }
   }
   if (fired != (uint64_t)state.iterations()) {
      state.SkipWithError("a round did not fire its callback");
   }
}

BENCHMARK(BM_PollLoopRound);
BENCHMARK(BM_BarePoll);
BENCHMARK(BM_BarePollNoWait);

} // namespace

int
main(int argc, char **argv)
{
   benchmark::Initialize(&argc, argv);
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchmark::Shutdown();

   std::optional<double> loop = reporter.Time("BM_PollLoopRound");
   std::optional<double> bare = reporter.Time("BM_BarePoll");
   if (!loop || !bare || *bare <= 0) {
      fprintf(stderr, "ratio: both benchmarks must run\n");
      return 1;
   }
   double ratio = *loop / *bare;
   printf("poll loop round / bare poll(2) round: %.2fx (goal: <= 1.3) %s\n", ratio,
          ratio <= 1.3 ? "OK" : "OVER");
   std::optional<double> noWait = reporter.Time("BM_BarePollNoWait");
   if (noWait && *noWait > 0) {
      printf("poll loop round / bare poll(2) round without a wait: %.2fx\n", *loop / *noWait);
   }
   return 0;
}
