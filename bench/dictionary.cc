/*
 * Loading a 10,000-entry configuration and writing it back (one entry
 * changed, so the file really is replaced: temporary file, sync, rename)
 * against copying the same file, printed as ratios.  The copies: running
 * cp(1), as a user would, and copying the bytes in process the way the
 * write-back stores them (temporary file, sync, rename).  Goal: within 3x
 * of cp.
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "benchUtil.h"
#include "file/file.h"
#include "user/dictionary.h"

extern char **environ;

namespace {

/* A 10,000-entry configuration in a private directory. */
struct Fixture {
   std::string dir;
   std::string config;
   std::string copy;

   Fixture()
   {
      char pattern[] = "/tmp/dictbench.XXXXXX";
      if (mkdtemp(pattern) == nullptr) {
         perror("mkdtemp");
         exit(1);
      }
      dir = pattern;
      config = dir + "/vm.tqx";
      copy = dir + "/copy.tqx";
      std::string text = "#!/usr/bin/norvane-tqx\n.encoding = \"UTF-8\"\n";
      for (int i = 0; i < 10000; i++) {
         if (i % 100 == 0) {
            text += "\n# group " + std::to_string(i / 100) + "\n";
         }
         text += "device" + std::to_string(i / 10) + ".setting" + std::to_string(i % 10) +
                 " = \"value " + std::to_string(i) + " with some text\"\n";
      }
      FILE *f = fopen(config.c_str(), "w");
      if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size() ||
          fclose(f) != 0) {
         perror("fixture");
         exit(1);
      }
   }
   ~Fixture() { File_DeleteDirectoryTree(dir.c_str()); }
};

Fixture *gFixture;

void BM_LoadAndWriteBack(benchmark::State &state)
{
   int round = 0;
   for (auto _ : state) {
      Dictionary *dict = Dictionary_Create();
      MsgList *msgs = nullptr;
      if (!Dictionary_Load(dict, gFixture->config.c_str(), &msgs)) {
         state.SkipWithError("load failed");
      }
      MsgList_Free(msgs);
      Dictionary_SetInt(dict, round++ % 2, "device500.setting5");
      if (!Dictionary_Write(dict, gFixture->config.c_str())) {
         state.SkipWithError("write failed");
      }
      Dictionary_Free(dict);
   }
}

void BM_CpCommand(benchmark::State &state)
{
   for (auto _ : state) {
      char *argv[] = {(char *)"cp", (char *)gFixture->config.c_str(),
                      (char *)gFixture->copy.c_str(), nullptr};
      pid_t pid;
      int status = 0;
      if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0 ||
          waitpid(pid, &status, 0) != pid || status != 0) {
         state.SkipWithError("cp failed");
      }
   }
}

void BM_DurableCopy(benchmark::State &state)
{
   std::vector<char> bytes(1 << 20);
   std::string temp = gFixture->copy + "~";
   for (auto _ : state) {
      int in = open(gFixture->config.c_str(), O_RDONLY);
      int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ssize_t n;
      bool ok = in >= 0 && out >= 0;
      while (ok && (n = read(in, bytes.data(), bytes.size())) > 0) {
         ok = write(out, bytes.data(), (size_t)n) == n;
      }
      ok = ok && fsync(out) == 0;
      close(in);
      close(out);
      if (!ok || rename(temp.c_str(), gFixture->copy.c_str()) != 0) {
         state.SkipWithError("copy failed");
      }
   }
}

BENCHMARK(BM_LoadAndWriteBack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpCommand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DurableCopy)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
   benchmark::Initialize(&argc, argv);
   Fixture fixture;
   gFixture = &fixture;
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchmark::Shutdown();

   std::optional<double> dict = reporter.Time("BM_LoadAndWriteBack");
   std::optional<double> cp = reporter.Time("BM_CpCommand");
   std::optional<double> durable = reporter.Time("BM_DurableCopy");
   if (!dict || !cp || !durable || *cp <= 0 || *durable <= 0) {
      fprintf(stderr, "ratio: all three benchmarks must run\n");
      return 1;
   }
   double ratio = *dict / *cp;
   printf("load + write back / cp of the same file: %.2fx (goal: within 3x) %s\n", ratio,
          ratio <= 3.0 ? "OK" : "OVER");
   printf("load + write back / durable copy (temporary, sync, rename): %.2fx\n",
          *dict / *durable);
   return 0;
}
