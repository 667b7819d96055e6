/*
 * The host-guest file copy through tolvik and a powered-on stand-in VM
 * process against cp, with the ratio printed: `tolvik <vm> Guest copyTo`
 * of a 64 MiB file into the simulated guest and `copyFrom` of it back
 * (each a whole tolvik run: start-up, attach, the announcing call, the
 * SHAREFS packets as guest operations), against `cp` of the same file
 * twice (into the guest's directory and back out).  Seven alternating
 * rounds; the median round is reported, and each direction's median beside
 * it.  Goal: at least 0.5x cp's throughput.
 *
 * It runs on the real host root, its files in a scratch directory removed at
 * the end; the host must find this build's VM process
 * (bench/installStandin.sh).  Run it through bench/guestCopy.sh.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "benchStandin.h"
#include "benchUtil.h"
#include "pollDefault/poll.h"
#include "preferences/preference.h"
#include "zestroOffline/zestroOffline.h"
#include "zestroOnline/zestroOnline.h"
#include "zestroOnline/zestroOnlineRPC.h"

using benchutil::Median;

namespace {

constexpr size_t kFileSize = 64u << 20;
constexpr int kRounds = 7;

[[noreturn]] void Die(const char *what)
{
   perror(what);
   _exit(1);
}

void WriteFile(const std::string &path, const std::string &text)
{
   FILE *f = fopen(path.c_str(), "w");
   if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size()) {
      Die(path.c_str());
   }
   fclose(f);
}

struct Outcome {
   bool done = false;
   bool failed = false;
};

void OnOutcome(void *data, const ZestroResult *result)
{
   if (result->m_status == ZESTRO_STATUS_IN_PROGRESS) {
      return;
   }
   auto *o = static_cast<Outcome *>(data);
   o->done = true;
   o->failed = result->m_status == ZESTRO_STATUS_ERROR;
}

void Wait(const Outcome &o, const char *what)
{
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
   while (!o.done) {
      if (std::chrono::steady_clock::now() > deadline) {
         fprintf(stderr, "%s did not complete\n", what);
         _exit(1);
      }
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10000);
   }
   if (o.failed) {
      fprintf(stderr, "%s failed\n", what);
      _exit(1);
   }
}

double Seconds(const std::string &command)
{
   auto start = std::chrono::steady_clock::now();
   if (system(command.c_str()) != 0) {
      fprintf(stderr, "failed: %s\n", command.c_str());
      _exit(1);
   }
   return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv)
{
   /* "--hold": set up the VM and its files, print the copy commands and wait
    * for the end of standard input, so that a profiler can watch one run. */
   bool hold = argc > 1 && strcmp(argv[1], "--hold") == 0;
   std::string tmpl = benchutil::ScratchDir() + "/benchGuestCopy-XXXXXX";
   if (mkdtemp(&tmpl[0]) == nullptr) {
      Die("mkdtemp");
   }
   std::string root = tmpl;
   for (const char *d : {"/vm", "/guest", "/host", "/tmp"}) {
      mkdir((root + d).c_str(), 0755);
   }
   benchutil::RequireInstalledStandin();
   std::string config = root + "/vm/bench.tqx";
   WriteFile(config, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                     "virtualHW.version = \"19\"\nmemsize = \"1024\"\n");
   WriteFile(root + "/vm/norvane-tqx.settings",
             "guest.root = " + root + "/guest\nguest.account.bench = bench-pw\n");
   std::string data(kFileSize, '\0');
   for (size_t i = 0; i < data.size(); i++) {
      data[i] = (char)(i * 2654435761u >> 13);
   }
   WriteFile(root + "/host/source.bin", data);
   data.clear();

   Preference_InitNoUserFiles();
   Poll_InitDefault();
   ZestroOffline *offline = ZestroOffline_New();
   if (!ZestroOffline_Init(offline, nullptr, nullptr, config.c_str(), false, nullptr, nullptr,
                           nullptr)) {
      Die("the configuration");
   }
   ZestroOnline *online = ZestroOnline_New(nullptr, offline);
   Outcome started;
   int32_t pid = -1;
   ZestroOnline_StartAndConnectEx(online, OnOutcome, &started, nullptr, true, true, nullptr,
                                  &pid);
   Wait(started, "the start");
   Outcome on;
   ZestroOnlineRPC_BootstrapPowerOn(online, OnOutcome, &on, false, false);
   Wait(on, "the power-on");
   ZestroOnline_Disconnect(online);

   std::string tolvik = std::string("TMPDIR='") + root + "/tmp' HOME='" + root + "/tmp' " +
                        NORVANE_LIBDIR + "/bin/tolvik '" + config + "' Guest ";
   std::string login = "-u bench -p bench-pw ";
   std::vector<double> guest, cp, to, from;
   if (hold) {
      printf("%scopyTo %s-o '%s/host/source.bin' /copy.bin\n", tolvik.c_str(), login.c_str(),
             root.c_str());
      printf("%scopyFrom %s-o /copy.bin '%s/host/back.bin'\n", tolvik.c_str(), login.c_str(),
             root.c_str());
      fflush(stdout);
      while (getchar() != EOF) {
      }
   }
   for (int round = 0; round < (hold ? 0 : kRounds); round++) {
      unlink((root + "/guest/copy.bin").c_str());
      unlink((root + "/host/back.bin").c_str());
      double t = Seconds(tolvik + "copyTo " + login + "-o '" + root +
                         "/host/source.bin' /copy.bin >/dev/null");
      to.push_back(t);
      double f = Seconds(tolvik + "copyFrom " + login + "-o /copy.bin '" + root +
                         "/host/back.bin' >/dev/null");
      from.push_back(f);
      t += f;
      /* The bytes came back whole (Seconds ends the run otherwise). */
      Seconds("cmp -s '" + root + "/host/source.bin' '" + root + "/host/back.bin'");
      guest.push_back(t);
      unlink((root + "/guest/cp.bin").c_str());
      unlink((root + "/host/cpback.bin").c_str());
      double c = Seconds("cp '" + root + "/host/source.bin' '" + root + "/guest/cp.bin'");
      c += Seconds("cp '" + root + "/guest/cp.bin' '" + root + "/host/cpback.bin'");
      cp.push_back(c);
   }
   if (!hold) {
      double g = Median(guest);
      double c = Median(cp);
      double mib = 2.0 * kFileSize / (1 << 20);
      printf("guest copyTo + copyFrom of 64 MiB: %.3f s median (%.1f MiB/s)\n", g, mib / g);
      printf("  copyTo %.3f s, copyFrom %.3f s (medians)\n", Median(to), Median(from));
      printf("cp twice:                          %.3f s median (%.1f MiB/s)\n", c, mib / c);
      printf("throughput ratio (guest / cp): %.2fx (goal: at least 0.50x)\n", c / g);
   }

   if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
   }
   ZestroOnline_Release(online);
   ZestroOffline_Release(offline);
   std::string rm = "rm -rf '" + root + "'";
   if (system(rm.c_str()) != 0) {
      fprintf(stderr, "could not remove %s\n", root.c_str());
   }
   return 0;
}
