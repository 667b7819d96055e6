/*
 * A host command round trip: a client transaction (Vmdb_NewArrayIndex,
 * "op", one input, commit), an inline no-op handler on the Tarn poll
 * thread ending the command, and the client's "status" callback seeing
 * "done"; against the same database's bare round trip (a set and commit
 * whose callback reaches the client), in the same run, printed as a ratio.
 * Goal: within 3x.
 */
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "benchUtil.h"
#include "tarn/handles/tarnAsyncOp.h"
#include "tarn/handles/tarnHandle.h"
#include "pollDefault/poll.h"
#include "preferences/preference.h"
#include "vmdb/vmdb.h"
#include "vmhostsvcs/vmhs.h"
#include "vmhostsvcs/vmhsCmd.h"
#include "vmhostsvcs/vmhsInt.h"

namespace {

const char kArray[] = "/host2/#_client/util/disk/cmd/";
const char kOp[] = "/host2/#_client/util/disk/cmd/##/op/getDiskInfo";
const char kBareNode[] = "/host2/#_client/vms/list/#1/name";

VmdbDb *gDb;
VmdbPollOps *gOps;
VMHSInstance *gInstance;

/* What the client's callback was waiting for. */
struct Signal {
   std::mutex mu;
   std::condition_variable cv;
   bool seen = false;

   void Raise()
   {
      {
         std::lock_guard<std::mutex> guard(mu);
         seen = true;
      }
      cv.notify_one();
   }
   void Wait()
   {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return seen; });
      seen = false;
   }
};
Signal gSignal;

void NoOp(VmdbCtx *ctx, const char *opPath)
{
   VMHSCmd_SetDone(ctx, opPath, false);
}

void OnStatus(void *, void *, const VmdbChange *changes)
{
   for (const VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->kind == 1 && c->value != nullptr && strcmp(c->value, "done") == 0) {
         gSignal.Raise();
         return;
      }
   }
}

void OnBare(void *, void *, const VmdbChange *)
{
   gSignal.Raise();
}

VmdbCtx *ClientCtx(VmdbCallbackFn fn, const char *watch)
{
   VmdbCtx *ctx = nullptr;
   Vmdb_AllocCtx(gDb, &ctx);
   Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_CALLBACK, reinterpret_cast<void *>(fn));
   Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_CBDATA, nullptr);
   Vmdb_AttachOps(ctx, gOps);
   Vmdb_AddCallback(ctx, watch, 0, nullptr);
   return ctx;
}

void BM_HostCommandRoundTrip(benchmark::State &state)
{
   std::string status = std::string(kArray) + "##/status";
   VmdbCtx *client = ClientCtx(OnStatus, status.c_str());
   Vmdb_SetCurrentPath(client, kArray);
   for (auto _ : state) {
      char rel[VMDB_PATH_SIZE];
      Vmdb_BeginTransaction(client);
      Vmdb_NewArrayIndex(client, "##", rel);
      std::string entry = rel;
      Vmdb_Set(client, (entry + "op").c_str(), "getDiskInfo");
      Vmdb_Set(client, (entry + "op/getDiskInfo/in/file").c_str(), "/disks/a.tqdk");
      if (Vmdb_EndTransaction(client, true) < 0) {
         state.SkipWithError("commit failed");
         break;
      }
      gSignal.Wait();
   }
   Vmdb_FreeCtx(client);
}

void BM_BareSetCommitCallback(benchmark::State &state)
{
   VmdbCtx *client = ClientCtx(OnBare, kBareNode);
   int n = 0;
   for (auto _ : state) {
      char text[32];
      snprintf(text, sizeof text, "vm%d", n++);
      Vmdb_BeginTransaction(client);
      Vmdb_Set(client, kBareNode, text);
      if (Vmdb_EndTransaction(client, true) < 0) {
         state.SkipWithError("commit failed");
         break;
      }
      gSignal.Wait();
   }
   Vmdb_FreeCtx(client);
}

BENCHMARK(BM_HostCommandRoundTrip)->UseRealTime();
BENCHMARK(BM_BareSetCommitCallback)->UseRealTime();

/* A private HOME on the real host root. */
std::string MakeRoot()
{
   std::string base = benchutil::ScratchDir() + "/vmhsCommand-XXXXXX";
   char *dir = mkdtemp(&base[0]);
   if (dir == nullptr) {
      return "";
   }
   std::string home = std::string(dir) + "/home";
   mkdir(home.c_str(), 0755);
   setenv("HOME", home.c_str(), 1);
   return dir;
}

}  // namespace

int main(int argc, char **argv)
{
   benchmark::Initialize(&argc, argv);
   std::string dir = MakeRoot();
   if (dir.empty()) {
      fprintf(stderr, "no scratch directory\n");
      return 1;
   }
   Preference_Init();
   CastwellInitHandleTypes();
   Poll_InitDefault();
   if (CastwellAsyncOp_StartWorkerThread(0, 1) != 0) {
      fprintf(stderr, "no poll thread\n");
      return 1;
   }
   gOps = CastwellPollOps_Create();
   VmdbDb_Alloc(&gDb);
   if (VMHS_Init(gDb, gOps, nullptr, 0, &gInstance, nullptr) != 0 ||
       VMHSCmdReg_Unregister(gInstance->hostCmds, kOp) != 0 ||
       VMHSCmdReg_Register(gInstance->hostCmds, kOp, NoOp, false) != 0) {
      fprintf(stderr, "no host services\n");
      return 1;
   }
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchmark::Shutdown();
   VMHS_Exit(gInstance, false);
   VmdbDb_Release(gDb);
   gOps->Release(gOps);
   CastwellAsyncOp_ShutdownWorkerThread();
   Preference_Exit();
   std::string cleanup = "rm -rf '" + dir + "'";
   if (system(cleanup.c_str()) != 0) {
      fprintf(stderr, "could not remove %s\n", dir.c_str());
   }
   if (!reporter.ReportRatio("host command round trip / bare set, commit and callback",
                             "BM_HostCommandRoundTrip", "BM_BareSetCommitCallback", 3.0)) {
      return 1;
   }
   return 0;
}
