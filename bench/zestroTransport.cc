/*
 * The Zestro transport's round trip against blocking I/O, with the ratio
 * printed: 20,000 sequential one-field RPC frames through
 * ZestroTransport_ClientSendRequest to the stand-in VM process (norvane-tqx),
 * which answers each with CMD_DONE, every answer awaited on the poll loop;
 * against a blocking AF_UNIX ping-pong with a forked peer process that reads
 * the same request bytes and writes the same answer bytes, in 7 alternating
 * rounds; the ratio is of the medians.  Goal: within 2x.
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
#include "zestroTransport/zestroTransport.h"


namespace {

constexpr int ROUND_TRIPS = 20000;
const char kDevice[] = "ZestroSample";
const char kCommand[] = "IncCounter";
const uint8_t kField[] = {0x08, 0x01};   // one varint field
// Request: header, device, command, field; answer: header, device, CMD_DONE.
constexpr size_t REQUEST_BYTES = 48 + sizeof kDevice + sizeof kCommand + sizeof kField;
constexpr size_t ANSWER_BYTES = 48 + sizeof kDevice + 2;

std::string g_root;
pid_t g_tqx = -1;
MXUserRecLock *g_lock = nullptr;
ZestroTransport *g_client = nullptr;
uint64_t g_answers = 0;
bool g_started = false;

void OnStatus(void *, uint64_t, int32_t, uint64_t, uint64_t, const MsgList *)
{
   g_answers++;
}

void OnStarted(void *, const ZestroResult *result)
{
   if (result->m_status == ZESTRO_STATUS_ERROR) {
      fprintf(stderr, "the stand-in did not start\n");
      _exit(1);
   }
   g_started = true;
}

void StartStandIn()
{
   std::string config = benchutil::WriteScratchVm(
      "benchTransport", "config.version = \"8\"\nvirtualHW.version = \"19\"\n", &g_root);
   int clientFd = benchutil::SpawnStandin(NORVANE_TQX, config, &g_tqx);

   g_lock = MXUser_CreateRecLock("benchTransportLock", 0xf0004400);
   g_client = ZestroTransport_ClientCreate(nullptr, nullptr, g_lock);
   ZestroTransport_ClientSetCallbacks(g_client, nullptr, OnStatus, nullptr, nullptr, nullptr);
   AsyncSocketPollParams params = {};
   params.lock = g_lock;
   int err = 0;
   AsyncSocket *s = AsyncSocket_AttachToFd(clientFd, &params, &err);
   if (s == nullptr || !ZestroTransport_ClientProcessConnect(g_client, nullptr, s, nullptr,
                                                             nullptr, OnStarted, nullptr,
                                                             config.c_str(), true)) {
      benchutil::Die("connect");
   }
   while (!g_started) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 1000000);
   }
}

void StopStandIn()
{
   ZestroTransport_ClientDisconnect(g_client, 0);
   for (int turn = 0; turn < 10; turn++) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 1000);
   }
   ZestroTransport_ClientDestroy(g_client);
   kill(g_tqx, SIGTERM);
   waitpid(g_tqx, nullptr, 0);
   std::string rm = "rm -rf '" + g_root + "'";
   if (system(rm.c_str()) != 0) {
      fprintf(stderr, "could not remove %s\n", g_root.c_str());
   }
}

void BM_TransportRoundTrips(benchmark::State &state)
{
   uint64_t seq = 1;
   for (auto _ : state) {
      for (int i = 0; i < ROUND_TRIPS; i++) {
         uint64_t want = g_answers + 1;
         if (!ZestroTransport_ClientSendRequest(g_client, ZESTRO_TRANSPORT_OP_RPC, seq++, kDevice,
                                                kCommand, sizeof kField, kField)) {
            state.SkipWithError("send failed");
            return;
         }
         while (g_answers < want) {
            Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 1000000);
         }
      }
   }
}

void BM_BlockingRoundTrips(benchmark::State &state)
{
   for (auto _ : state) {
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
         benchutil::Die("socketpair");
      }
      pid_t peer = fork();
      if (peer == 0) {
         close(fds[0]);
         char in[REQUEST_BYTES];
         char out[ANSWER_BYTES] = {};
         for (int i = 0; i < ROUND_TRIPS; i++) {
            if (!benchutil::ReadFully(fds[1], in, sizeof in) ||
                !benchutil::WriteFully(fds[1], out, sizeof out)) {
               _exit(1);
            }
         }
         _exit(0);
      }
      close(fds[1]);
      char request[REQUEST_BYTES] = {};
      char answer[ANSWER_BYTES];
      for (int i = 0; i < ROUND_TRIPS; i++) {
         if (!benchutil::WriteFully(fds[0], request, sizeof request) ||
             !benchutil::ReadFully(fds[0], answer, sizeof answer)) {
            state.SkipWithError("ping-pong failed");
            break;
         }
      }
      close(fds[0]);
      waitpid(peer, nullptr, 0);
   }
}

/* Rounds of each, alternating; the ratio is of the medians. */
constexpr int ROUNDS = 7;

}  // namespace

int main(int argc, char **argv)
{
   benchutil::RunFolderAsFound runFolder;
   signal(SIGPIPE, SIG_IGN);
   Preference_InitNoUserFiles();
   Poll_InitDefault();
   StartStandIn();
   benchutil::RegisterAlternating("BM_TransportRoundTrips", BM_TransportRoundTrips,
                                  "BM_BlockingRoundTrips", BM_BlockingRoundTrips, ROUNDS, 1);
   benchmark::Initialize(&argc, argv);
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchutil::TimeReporter::ReportTimes(
      "transport / blocking round trips (20,000 RPCs, median of 7 rounds)",
      reporter.MedianByPrefix("BM_TransportRoundTrips#"),
      reporter.MedianByPrefix("BM_BlockingRoundTrips#"), 2.0);
   StopStandIn();
   benchmark::Shutdown();
   return 0;
}
