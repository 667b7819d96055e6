/*
 * Starting a VM process through the online handle against starting it by
 * hand, with the ratio printed: 30 ZestroOnline_StartAndConnect calls of the
 * stand-in VM process (norvane-tqx), each awaited until state 3 (its START
 * handled); against 30 posix_spawn calls of the same binary with the same
 * command line and descriptors, each awaited until its START frame is
 * read.  Every process is ended (SIGTERM, waited for) outside the timing.
 * Goal: at most 1.3x.
 *
 * Both run on the real host root: the host finds the stand-in where its
 * "/etc/norvane/config" says (bench/installStandin.sh); the configuration
 * lies in a scratch directory removed at the end.
 *
 * The handle's start is awaited in poll-loop turns of up to 100 ms, as a
 * caller would step the loop: a turn that ran the completion queued once
 * START was handled returns without its wait.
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
#include "productState/productState.h"
#include "zestroOffline/zestroOffline.h"
#include "zestroOnline/zestroOnline.h"

extern char **environ;

namespace {

constexpr int STARTS = 30;

[[noreturn]] void Die(const char *what)
{
   perror(what);
   _exit(1);
}

std::string g_root;
std::string g_config;
ZestroOffline *g_offline = nullptr;

void WriteFile(const std::string &path, const std::string &text)
{
   FILE *f = fopen(path.c_str(), "w");
   if (f == nullptr || fputs(text.c_str(), f) < 0) {
      Die(path.c_str());
   }
   fclose(f);
}

void OnLoaded(void *, const ZestroResult *result)
{
   if (result->m_status == ZESTRO_STATUS_ERROR) {
      fprintf(stderr, "the configuration did not load\n");
      _exit(1);
   }
}

void Setup()
{
   std::string tmpl = benchutil::ScratchDir() + "/benchStart-XXXXXX";
   if (mkdtemp(&tmpl[0]) == nullptr) {
      Die("mkdtemp");
   }
   g_root = tmpl;
   benchutil::RequireInstalledStandin();
   g_config = g_root + "/bench.tqx";
   WriteFile(g_config, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                       "virtualHW.version = \"19\"\nmemsize = \"1024\"\n");
   g_offline = ZestroOffline_New();
   if (!ZestroOffline_Init(g_offline, OnLoaded, nullptr, g_config.c_str(), false, nullptr,
                           nullptr, nullptr)) {
      _exit(1);
   }
}

void Teardown()
{
   ZestroOffline_Release(g_offline);
   std::string rm = "rm -rf '" + g_root + "'";
   if (system(rm.c_str()) != 0) {
      fprintf(stderr, "could not remove %s\n", g_root.c_str());
   }
}

void End(pid_t pid)
{
   kill(pid, SIGTERM);
   waitpid(pid, nullptr, 0);
}

struct Started {
   bool done = false;
   bool failed = false;
};

void OnStarted(void *data, const ZestroResult *result)
{
   auto *s = (Started *)data;
   s->done = true;
   s->failed = result->m_status == ZESTRO_STATUS_ERROR;
}

void BM_StartAndConnect(benchmark::State &state)
{
   for (auto _ : state) {
      for (int i = 0; i < STARTS; i++) {
         ZestroOnline *online = ZestroOnline_New(nullptr, g_offline);
         Started started;
         int32_t pid = -1;
         ZestroOnline_StartAndConnectEx(online, OnStarted, &started, nullptr, true, true,
                                        nullptr, &pid);
         while (!started.done) {
            Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 100000);
         }
         state.PauseTiming();
         if (started.failed ||
             ZestroOnline_GetConnectionState(online) != ZESTRO_ONLINE_STATE_ONLINE) {
            state.SkipWithError("the start failed");
         }
         ZestroOnline_Release(online);
         End(pid);
         state.ResumeTiming();
      }
   }
}

void BM_PosixSpawn(benchmark::State &state)
{
   char *identity = ProductState_Serialize(
      (ProductStateSerializationFlags)(PRODUCTSTATE_FLAG_PRODUCT | PRODUCTSTATE_FLAG_NAME |
                                       PRODUCTSTATE_FLAG_VERSION |
                                       PRODUCTSTATE_FLAG_BUILDNUMBER));
   char *tqx = ZestroOffline_GetTqxBinaryPath(0);
   std::vector<std::string> args = {tqx, "-#", identity, "-@", "transport=3;msgs=ui", g_config};
   free(tqx);
   free(identity);
   std::vector<char *> argv;
   for (std::string &a : args) {
      argv.push_back(a.data());
   }
   argv.push_back(nullptr);
   for (auto _ : state) {
      for (int i = 0; i < STARTS; i++) {
         int pair[2], errPipe[2];
         int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
         if (devNull < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 ||
             pipe2(errPipe, O_CLOEXEC) != 0) {
            Die("descriptors");
         }
         posix_spawn_file_actions_t actions;
         posix_spawn_file_actions_init(&actions);
         posix_spawn_file_actions_adddup2(&actions, devNull, 0);
         posix_spawn_file_actions_adddup2(&actions, devNull, 1);
         posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
         posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
         posix_spawnattr_t attr;
         posix_spawnattr_init(&attr);
         posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
         pid_t pid = -1;
         if (posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ) != 0) {
            Die("posix_spawn");
         }
         posix_spawnattr_destroy(&attr);
         posix_spawn_file_actions_destroy(&actions);
         close(pair[1]);
         close(errPipe[1]);
         close(devNull);
         char start[48];
         size_t got = 0;
         while (got < sizeof start) {
            ssize_t n = read(pair[0], start + got, sizeof start - got);
            if (n <= 0) {
               state.SkipWithError("no START");
               break;
            }
            got += (size_t)n;
         }
         state.PauseTiming();
         close(pair[0]);
         close(errPipe[0]);
         End(pid);
         state.ResumeTiming();
      }
   }
}

BENCHMARK(BM_StartAndConnect)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PosixSpawn)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
   signal(SIGPIPE, SIG_IGN);
   Setup();
   Preference_InitNoUserFiles();
   Poll_InitDefault();
   benchmark::Initialize(&argc, argv);
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   reporter.ReportRatio("StartAndConnect / posix_spawn until START (30 starts)",
                        "BM_StartAndConnect", "BM_PosixSpawn", 1.3);
   Teardown();
   benchmark::Shutdown();
   return 0;
}
