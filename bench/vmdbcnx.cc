/*
 * A round trip through a mount against a bare socket-pair ping-pong, with
 * the ratio printed (goal: within 3x).
 *
 *  - BM_MountRoundTrip: the subscriber sets "cfg" under its mount; the
 *    owner's callback answers by setting "state"; the subscriber's callback
 *    sees the answer.  One round trip per iteration.
 *  - BM_SocketPingPong: the same two threads of a socket pair, 64 bytes
 *    each way per iteration, blocking reads and writes.
 * Each runs once with a fixed number of round trips.
 */
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "benchUtil.h"
#include "vmdb/vmdb.h"
#include "vmdbcnx/vmdbcnx.h"

namespace {

constexpr int kRoundTrips = 20000;

const char kLocal[] = "/vm/#l/tqx/";

int Declare(VmdbDb *db)
{
   VmdbDeclCtx c;
   memset(&c, 0, sizeof c);
   strcpy(c.path, "/");
   c.db = db;
   c.flags[0] = 7;
   const char *f = "bench";
   VmdbDecl_Node(&c, "vm", VMDB_KIND_NODE, nullptr, f, 1);
   VmdbDecl_Push(&c, f, 1);
   VmdbDecl_Node(&c, "#", VMDB_KIND_NODE, nullptr, f, 1);
   VmdbDecl_Push(&c, f, 1);
   VmdbDecl_Node(&c, "tqx", VMDB_KIND_NODE, nullptr, f, 1);
   VmdbDecl_Push(&c, f, 1);
   VmdbDecl_Node(&c, "cfg", VMDB_KIND_STRING, nullptr, f, 1);
   VmdbDecl_Node(&c, "state", VMDB_KIND_STRING, nullptr, f, 1);
   VmdbDecl_Pop(&c, f, 1);
   VmdbDecl_Pop(&c, f, 1);
   VmdbDecl_Pop(&c, f, 1);
   return c.status;
}

struct Waiter {
   std::mutex mu;
   std::condition_variable cv;
   std::string seen;
};

void SubscriberSaw(void *data, void *, const VmdbChange *list)
{
   Waiter *w = static_cast<Waiter *>(data);
   std::lock_guard<std::mutex> l(w->mu);
   w->seen = list->value == nullptr ? "" : list->value;
   w->cv.notify_all();
}

/* The owner answers every cfg with the same text in state. */
void OwnerAnswers(void *data, void *, const VmdbChange *list)
{
   VmdbCtx *ctx = static_cast<VmdbCtx *>(data);
   if (list->value != nullptr) {
      Vmdb_Set(ctx, "/vm/#_TQX/tqx/state/", list->value);
   }
}

void BM_MountRoundTrip(benchmark::State &state)
{
   VmdbDb *sub, *owner;
   VmdbCtx *subCtx, *ownerCtx, *answer;
   if (VmdbDb_Alloc(&sub) != 0 || VmdbDb_Alloc(&owner) != 0 || Declare(sub) < 0 ||
       Declare(owner) < 0 || Vmdb_AllocCtx(sub, &subCtx) != 0 ||
       Vmdb_AllocCtx(owner, &ownerCtx) != 0 || Vmdb_AllocCtx(owner, &answer) != 0) {
      state.SkipWithError("setup");
      return;
   }
   int sv[2];
   socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
   char subCnx[VMDB_PATH_SIZE], ownerCnx[VMDB_PATH_SIZE];
   VmdbPipe *a = VmdbPipeStreams_Create(sv[0], 0);
   VmdbPipe *b = VmdbPipeStreams_Create(sv[1], 0);
   Vmdb_AddConnection_Secure(sub, a, nullptr, nullptr, nullptr, nullptr, subCnx);
   Vmdb_AddConnection_Secure(owner, b, nullptr, nullptr, nullptr, nullptr, ownerCnx);
   VmdbPipe_Release(a);
   VmdbPipe_Release(b);

   Waiter w;
   Vmdb_SetCtxParam(subCtx, VMDB_CTXPARAM_CALLBACK, reinterpret_cast<void *>(SubscriberSaw));
   Vmdb_SetCtxParam(subCtx, VMDB_CTXPARAM_CBDATA, &w);
   Vmdb_SetCtxParam(answer, VMDB_CTXPARAM_CALLBACK, reinterpret_cast<void *>(OwnerAnswers));
   Vmdb_SetCtxParam(answer, VMDB_CTXPARAM_CBDATA, ownerCtx);
   Vmdb_AddCallback(answer, "/vm/#_TQX/tqx/cfg/", 0, nullptr);

   // The mount, as a client asks for it.
   std::string req = std::string(subCnx) + "type/sub/mountState/req/#1/";
   Vmdb_Set(subCtx, (req + "val/path/#1/local").c_str(), kLocal);
   Vmdb_Set(subCtx, (req + "val/path/#1/remote").c_str(), "/vm/#_TQX/tqx/");
   Vmdb_AddCallback(subCtx, (req + "status").c_str(), 0, nullptr);
   Vmdb_Set(subCtx, (std::string(subCnx) + "type/sub/mountState/new").c_str(), req.c_str());
   {
      std::unique_lock<std::mutex> l(w.mu);
      if (!w.cv.wait_for(l, std::chrono::seconds(10), [&] { return w.seen == "done"; })) {
         state.SkipWithError("mount");
         return;
      }
   }
   Vmdb_AddCallback(subCtx, "/vm/#l/tqx/state/", 0, nullptr);

   int n = 0;
   char text[32];
   for (auto _ : state) {
      snprintf(text, sizeof text, "v%d", n++);
      Vmdb_Set(subCtx, "/vm/#l/tqx/cfg/", text);
      std::unique_lock<std::mutex> l(w.mu);
      w.cv.wait(l, [&] { return w.seen == text; });
   }
   VmdbDbRemoveCnx(sub, subCnx);
   VmdbDbRemoveCnx(owner, ownerCnx);
   Vmdb_FreeCtx(answer);
   Vmdb_FreeCtx(ownerCtx);
   Vmdb_FreeCtx(subCtx);
   VmdbDb_Release(owner);
   VmdbDb_Release(sub);
}

void BM_SocketPingPong(benchmark::State &state)
{
   int sv[2];
   socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
   std::thread echo([fd = sv[1]] {
      char buf[64];
      for (;;) {
         size_t got = 0;
         while (got < sizeof buf) {
            ssize_t n = read(fd, buf + got, sizeof buf - got);
            if (n <= 0) {
               return;
            }
            got += static_cast<size_t>(n);
         }
         if (write(fd, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) {
            return;
         }
      }
   });
   char msg[64] = "ping";
   for (auto _ : state) {
      if (write(sv[0], msg, sizeof msg) != static_cast<ssize_t>(sizeof msg)) {
         state.SkipWithError("write");
         break;
      }
      size_t got = 0;
      while (got < sizeof msg) {
         ssize_t n = read(sv[0], msg + got, sizeof msg - got);
         if (n <= 0) {
            state.SkipWithError("read");
            break;
         }
         got += static_cast<size_t>(n);
      }
   }
   shutdown(sv[0], SHUT_RDWR);
   echo.join();
   close(sv[0]);
   close(sv[1]);
}

BENCHMARK(BM_MountRoundTrip)->Iterations(kRoundTrips)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SocketPingPong)->Iterations(kRoundTrips)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
   benchmark::Initialize(&argc, argv);
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchmark::Shutdown();
   auto mount = reporter.Time("BM_MountRoundTrip/iterations:20000/real_time");
   auto bare = reporter.Time("BM_SocketPingPong/iterations:20000/real_time");
   if (!mount || !bare || *bare <= 0) {
      fprintf(stderr, "ratio: both benchmarks must run\n");
      return 1;
   }
   double ratio = *mount / *bare;
   printf("round trip through a mount / socket-pair ping-pong: %.2fx (goal: within 3x) %s\n",
          ratio, ratio <= 3.0 ? "OK" : "OVER");
   return 0;
}
