/*
 * How loading a configuration scales: files of 10,000, 100,000 and
 * 1,000,000 entries with random names, and files whose names are built to
 * share one bucket of a fixed 512-bucket index with the historical hash
 * (s + s for a 32-byte s), loaded into a fresh dictionary each time, in
 * interleaved rounds (each load judged by its best round).  Printed as
 * ratios: 1M against 100k entries (goal: at most 12x, linear being 10x) and
 * colliding against random names of the same length and count (goal: at
 * most 2x).
 */
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

#include "benchUtil.h"
#include "file/file.h"
#include "dictionary/dictionary.h"

namespace {

constexpr int kSizes[] = {10000, 100000, 1000000};

/* A 64-byte name for entry i: random hex, or a 32-byte half twice. */
std::string Name(int i, bool colliding, uint64_t *seed)
{
   char half[40];
   if (colliding) {
      snprintf(half, sizeof half, "k%031d", i);
      return std::string(half) + half;
   }
   std::string name = "r";
   while (name.size() < 64) {
      *seed = *seed * 6364136223846793005ull + 1442695040888963407ull;
      snprintf(half, sizeof half, "%08x", (unsigned)(*seed >> 32));
      name += half;
   }
   return name.substr(0, 64);
}

struct Fixture {
   std::string dir;
   std::map<std::pair<int, bool>, std::string> files;

   Fixture()
   {
      char pattern[] = "/tmp/dictscale.XXXXXX";
      if (mkdtemp(pattern) == nullptr) {
         perror("mkdtemp");
         exit(1);
      }
      dir = pattern;
      for (int size : kSizes) {
         for (bool colliding : {false, true}) {
            Write(size, colliding);
         }
      }
   }
   ~Fixture() { File_DeleteDirectoryTree(dir.c_str()); }

   void Write(int size, bool colliding)
   {
      std::string path = dir + "/" + (colliding ? "c" : "r") + std::to_string(size) + ".tqx";
      std::string text = ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n";
      uint64_t seed = (uint64_t)size;
      for (int i = 0; i < size; i++) {
         text += Name(i, colliding, &seed) + " = \"value " + std::to_string(i) + "\"\n";
      }
      FILE *f = fopen(path.c_str(), "w");
      if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size() ||
          fclose(f) != 0) {
         perror("fixture");
         exit(1);
      }
      files[{size, colliding}] = path;
   }
};

Fixture *gFixture;

void BM_Load(benchmark::State &state, int size, bool colliding)
{
   const std::string &path = gFixture->files[{size, colliding}];
   for (auto _ : state) {
      Dictionary *dict = Dictionary_Create();
      MsgList *msgs = nullptr;
      if (!Dictionary_Load(dict, path.c_str(), &msgs) ||
          Dictionary_NumEntries(dict) != size + 1) {
         state.SkipWithError("load failed");
      }
      MsgList_Free(msgs);
      Dictionary_Free(dict);
   }
}

/* "BM_Load/entries:<size>/colliding:<0|1>#", then the round. */
std::string LoadName(int size, bool colliding)
{
   return "BM_Load/entries:" + std::to_string(size) + "/colliding:" + (colliding ? "1" : "0") +
          "#";
}

/* Rounds interleaved: every load runs once a round, so that a slow stretch
 * of a loaded machine hits the large and the small loads alike; each load is
 * judged by its best round. */
constexpr int kRounds = 3;

std::optional<double> LoadTime(const benchutil::TimeReporter &reporter, int size, bool colliding)
{
   return reporter.FastestByPrefix(LoadName(size, colliding));
}

}  // namespace

int main(int argc, char **argv)
{
   for (int round = 0; round < kRounds; round++) {
      for (bool colliding : {false, true}) {
         for (int size : kSizes) {
            std::string name = LoadName(size, colliding) + std::to_string(round);
            benchmark::RegisterBenchmark(name.c_str(), BM_Load, size, colliding)
               ->Unit(benchmark::kMillisecond)
               ->MinTime(0.5);
         }
      }
   }
   benchmark::Initialize(&argc, argv);
   Fixture fixture;
   gFixture = &fixture;
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchmark::Shutdown();

   std::optional<double> small = LoadTime(reporter, 100000, false);
   std::optional<double> large = LoadTime(reporter, 1000000, false);
   if (!small || !large || *small <= 0) {
      fprintf(stderr, "ratio: the random-name loads of 100k and 1M entries must run\n");
      return 1;
   }
   double growth = *large / *small;
   printf("load of 1M / 100k entries: %.2fx (goal: at most 12x) %s\n", growth,
          growth <= 12.0 ? "OK" : "OVER");
   int status = 0;
   for (int size : kSizes) {
      std::optional<double> random = LoadTime(reporter, size, false);
      std::optional<double> colliding = LoadTime(reporter, size, true);
      if (!random || !colliding || *random <= 0) {
         fprintf(stderr, "ratio: both loads of %d entries must run\n", size);
         status = 1;
         continue;
      }
      double ratio = *colliding / *random;
      printf("load of %d colliding / random names: %.2fx (goal: at most 2x) %s\n", size, ratio,
             ratio <= 2.0 ? "OK" : "OVER");
   }
   return status;
}
