/*
 * Loading a 10,000-entry configuration and writing it back (one entry
 * changed, so the file really is replaced: temporary file, one sync, rename,
 * directory sync) against a durable copy of the same file done in process the
 * same way, in interleaved rounds (each judged by its best round), printed as
 * a ratio.  Goal: within 3x of the durable copy.
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "benchUtil.h"
#include "file/file.h"
#include "dictionary/dictionary.h"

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
      ok = ok && rename(temp.c_str(), gFixture->copy.c_str()) == 0;
      int dir = open(gFixture->dir.c_str(), O_RDONLY | O_DIRECTORY);
      ok = ok && dir >= 0 && fsync(dir) == 0;
      if (dir >= 0) {
         close(dir);
      }
      if (!ok) {
         state.SkipWithError("copy failed");
      }
   }
}

/* Rounds interleaved: both run once a round, so that a slow stretch of a
 * loaded machine (or of its disk) hits both alike; each is judged by its
 * best round. */
constexpr int kRounds = 3;

}  // namespace

int main(int argc, char **argv)
{
   for (int round = 0; round < kRounds; round++) {
      std::string suffix = "#" + std::to_string(round);
      benchmark::RegisterBenchmark(("BM_LoadAndWriteBack" + suffix).c_str(), BM_LoadAndWriteBack)
         ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("BM_DurableCopy" + suffix).c_str(), BM_DurableCopy)
         ->Unit(benchmark::kMillisecond);
   }
   benchmark::Initialize(&argc, argv);
   Fixture fixture;
   gFixture = &fixture;
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchmark::Shutdown();

   std::optional<double> dict = reporter.FastestByPrefix("BM_LoadAndWriteBack#");
   std::optional<double> durable = reporter.FastestByPrefix("BM_DurableCopy#");
   if (!dict || !durable || *durable <= 0) {
      fprintf(stderr, "ratio: both benchmarks must run\n");
      return 1;
   }
   double ratio = *dict / *durable;
   printf("load + write back / durable copy (temporary, sync, rename, directory sync): "
          "%.2fx (goal: <= 3) %s\n", ratio, ratio <= 3.0 ? "OK" : "OVER");
   return 0;
}
