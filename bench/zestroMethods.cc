/*
 * Remote methods and field queries of the online handle against a bare
 * socket pair, with the ratios printed:
 *  - 5,000 sequential ZestroOnlineRPC_ZestroSampleIncCounter calls to the
 *    stand-in VM process (norvane-tqx), which serves them through its
 *    dispatcher, each completion awaited on the poll loop; against a
 *    blocking AF_UNIX ping-pong with a forked peer of the same request and
 *    answer bytes.  Goal: within 3x.
 *  - 2,000 one-shot ZestroOnlineQuery_Ethernet of a VM with 10 adapters (the
 *    stand-in reads them from the configuration and packs the DATA reply,
 *    the handle unpacks it into the client record); against the same
 *    ping-pong of the query's and its answer's bytes.  Goal: within 3x.
 * Each pair runs 7 alternating rounds; the ratios are of the medians.
 *
 * The stand-in runs on the real host root, its configuration in a scratch
 * directory removed at the end, and is stopped with SIGTERM.
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "benchStandin.h"
#include "benchUtil.h"
#include "pollDefault/poll.h"
#include "preferences/preference.h"
#include "zestro/zestroSchema.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOnline/zestroOnline.h"
#include "zestroOnline/zestroOnlineInt.h"
#include "zestroOnline/zestroOnlineMethod.h"
#include "zestroOnline/zestroOnlineRPC.h"
#include "zestroTransport/zestroTransport.h"


namespace {

constexpr int METHOD_CALLS = 5000;
constexpr int QUERIES = 2000;
constexpr int ADAPTERS = 10;

std::string g_root;
pid_t g_tqx = -1;
ZestroOnline *g_online = nullptr;
uint64_t g_done = 0;
bool g_failed = false;
size_t g_queryAnswerBytes = 0;

void OnDone(void *, const ZestroResult *result)
{
   if (result->m_status != ZESTRO_STATUS_IN_PROGRESS) {
      g_done++;
      g_failed |= result->m_status == ZESTRO_STATUS_ERROR;
   }
}

void Turn(uint64_t want)
{
   while (g_done < want) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 1000000);
   }
}

void StartStandIn()
{
   std::string text = ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"19\"\n";
   for (int i = 0; i < ADAPTERS; i++) {
      std::string n = std::to_string(i);
      text += "ethernet" + n + ".present = \"TRUE\"\nethernet" + n + ".virtualDev = \"e1000e\"\n" +
              "ethernet" + n + ".connectionType = \"nat\"\nethernet" + n +
              ".addressType = \"generated\"\n";
   }
   std::string config = benchutil::WriteScratchVm("benchMethods", text, &g_root);
   int clientFd = benchutil::SpawnStandin(NORVANE_TQX, config, &g_tqx);

   g_online = ZestroOnline_New(nullptr, nullptr);
   AsyncSocketPollParams params = {};
   params.lock = ZestroOnlineGetLock(g_online);
   int err = 0;
   AsyncSocket *s = AsyncSocket_AttachToFd(clientFd, &params, &err);
   if (s == nullptr ||
       !ZestroTransport_ClientProcessConnect(ZestroOnlineGetTransport(g_online), g_online, s,
                                             nullptr, nullptr, OnDone, nullptr, config.c_str(),
                                             true)) {
      benchutil::Die("connect");
   }
   Turn(1);
   if (g_failed) {
      fprintf(stderr, "the stand-in did not start\n");
      _exit(1);
   }
}

void StopStandIn()
{
   ZestroOnline_Disconnect(g_online);
   for (int turn = 0; turn < 10 && ZestroOnline_GetConnectionState(g_online) != 0; turn++) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 100000);
   }
   ZestroOnline_Release(g_online);
   kill(g_tqx, SIGTERM);
   waitpid(g_tqx, nullptr, 0);
   std::string rm = "rm -rf '" + g_root + "'";
   if (system(rm.c_str()) != 0) {
      fprintf(stderr, "could not remove %s\n", g_root.c_str());
   }
}

void BM_MethodRoundTrips(benchmark::State &state)
{
   for (auto _ : state) {
      for (int i = 0; i < METHOD_CALLS; i++) {
         uint64_t want = g_done + 1;
         ZestroOnlineRPC_ZestroSampleIncCounter(g_online, OnDone, nullptr);
         Turn(want);
      }
   }
   if (g_failed) {
      state.SkipWithError("a method failed");
   }
}

void BM_EthernetQueries(benchmark::State &state)
{
   size_t adapters = 0;
   for (auto _ : state) {
      for (int i = 0; i < QUERIES; i++) {
         uint64_t want = g_done + 1;
         ZestroClientFieldsEthernet *fields = nullptr;
         ZestroOnlineQuery_Ethernet(g_online, OnDone, nullptr, &fields);
         Turn(want);
         if (fields != nullptr) {
            adapters = (size_t)fields->perDeviceCount;
         }
         ZestroFields_Free(fields);
      }
   }
   if (g_failed || adapters != ADAPTERS) {
      state.SkipWithError("the query did not read the adapters");
   }
}

/* The bytes of one answer: the DATA frame of the packed record. */
size_t EthernetAnswerBytes()
{
   ZestroClientFieldsEthernet *fields = nullptr;
   uint64_t want = g_done + 1;
   ZestroOnlineQuery_Ethernet(g_online, OnDone, nullptr, &fields);
   Turn(want);
   const ZestroOnlineObject *object = ZestroOnlineLookupObject("Ethernet");
   size_t length = 0;
   uint8_t *packed = ZestroOnlinePackFields(object->layout, fields, &length);
   ZestroTransportStatus status = ZESTRO_TRANSPORT_STATUS__INIT;
   status.has_data = 1;
   status.data.len = length;
   status.data.data = packed;
   size_t bytes = 48 + sizeof "Ethernet" + zestro_transport_status__get_packed_size(&status);
   free(packed);
   ZestroFields_Free(fields);
   return bytes;
}

/* A forked peer reads each request whole and answers it whole. */
void PingPong(benchmark::State &state, size_t requestBytes, size_t answerBytes, int rounds)
{
   for (auto _ : state) {
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
         benchutil::Die("socketpair");
      }
      pid_t peer = fork();
      if (peer == 0) {
         close(fds[0]);
         std::vector<char> in(requestBytes), out(answerBytes);
         for (int i = 0; i < rounds; i++) {
            if (!benchutil::ReadFully(fds[1], in.data(), in.size()) ||
                !benchutil::WriteFully(fds[1], out.data(), out.size())) {
               _exit(1);
            }
         }
         _exit(0);
      }
      close(fds[1]);
      std::vector<char> request(requestBytes), answer(answerBytes);
      for (int i = 0; i < rounds; i++) {
         if (!benchutil::WriteFully(fds[0], request.data(), request.size()) ||
             !benchutil::ReadFully(fds[0], answer.data(), answer.size())) {
            state.SkipWithError("ping-pong failed");
            break;
         }
      }
      close(fds[0]);
      waitpid(peer, nullptr, 0);
   }
}

void BM_MethodPingPong(benchmark::State &state)
{
   // RPC: header, "ZestroSample", "IncCounter", no data; STATUS: header,
   // "ZestroSample", a packed CMD_DONE (2 bytes).
   PingPong(state, 48 + sizeof "ZestroSample" + sizeof "IncCounter",
            48 + sizeof "ZestroSample" + 2, METHOD_CALLS);
}

void BM_QueryPingPong(benchmark::State &state)
{
   PingPong(state, 48 + sizeof "Ethernet", g_queryAnswerBytes, QUERIES);
}

/* Rounds of each, alternating; the ratios are of the medians. */
constexpr int ROUNDS = 7;

}  // namespace

int main(int argc, char **argv)
{
   benchutil::RunFolderAsFound runFolder;
   signal(SIGPIPE, SIG_IGN);
   Preference_InitNoUserFiles();
   Poll_InitDefault();
   StartStandIn();
   g_queryAnswerBytes = EthernetAnswerBytes();
   benchutil::RegisterAlternating("BM_MethodRoundTrips", BM_MethodRoundTrips,
                                  "BM_MethodPingPong", BM_MethodPingPong, ROUNDS, 1);
   benchutil::RegisterAlternating("BM_EthernetQueries", BM_EthernetQueries, "BM_QueryPingPong",
                                  BM_QueryPingPong, ROUNDS, 1);
   benchmark::Initialize(&argc, argv);
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchutil::TimeReporter::ReportTimes(
      "methods / ping-pong (5,000 IncCounter calls, median of 7 rounds)",
      reporter.MedianByPrefix("BM_MethodRoundTrips#"), reporter.MedianByPrefix("BM_MethodPingPong#"),
      3.0);
   benchutil::TimeReporter::ReportTimes(
      "Ethernet queries / ping-pong (2,000 queries, 10 adapters, median of 7 rounds)",
      reporter.MedianByPrefix("BM_EthernetQueries#"), reporter.MedianByPrefix("BM_QueryPingPong#"),
      3.0);
   StopStandIn();
   benchmark::Shutdown();
   return 0;
}
