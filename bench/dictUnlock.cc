/*
 * Unlocking a sealed 10,000-entry configuration (Dictionary_LoadAndUnlock
 * with a password ring) against loading the same entries plain plus one
 * pass-phrase derivation with the sealed file's own locator parameters,
 * printed as a ratio.  Goal: at most 1.3x.
 */
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "benchUtil.h"
#include "keySafe/keySafe.h"
#include "file/file.h"
#include "dictionary/dictionary.h"
#include "dictionaryCrypto/dictionaryCrypto.h"

namespace {

const char kPassword[] = "bench password";

struct Fixture {
   std::string dir;
   std::string plain;
   std::string sealed;
   KeyLocator *locator = nullptr;   /* the sealed file's pass-phrase locator */

   Fixture()
   {
      char pattern[] = "/tmp/dictunlockbench.XXXXXX";
      if (mkdtemp(pattern) == nullptr) {
         perror("mkdtemp");
         exit(1);
      }
      dir = pattern;
      plain = dir + "/plain.tqx";
      sealed = dir + "/sealed.tqx";
      Dictionary *dict = Dictionary_Create();
      for (int i = 0; i < 10000; i++) {
         std::string name = "device" + std::to_string(i / 10) + ".setting" + std::to_string(i % 10);
         Dictionary_SetString(dict, ("value " + std::to_string(i) + " with some text").c_str(),
                              "%s", name.c_str());
      }
      if (!Dictionary_Write(dict, plain.c_str())) {
         fprintf(stderr, "plain fixture\n");
         exit(1);
      }
      KeySafeUserRing *ring = nullptr;
      KeySafeUserRing_Create(&ring);
      KeySafeUserRing_AddPassphrase(ring, kPassword, "AES-256", nullptr);
      if (!Dictionary_Rekey(dict, ring) || !Dictionary_Write(dict, sealed.c_str())) {
         fprintf(stderr, "sealed fixture\n");
         exit(1);
      }
      KeyLocator *top = KeySafe_GetLocator(Dictionary_GetKeySafe(dict));
      KeyLocator_Clone(KeyLocator_PairGetLocator(KeyLocator_ListFirst(top)), &locator);
      KeySafeUserRing_Destroy(ring);
      Dictionary_Free(dict);
   }
   ~Fixture()
   {
      KeyLocator_Destroy(locator);
      File_DeleteDirectoryTree(dir.c_str());
   }
};

Fixture *gFixture;

void BM_LoadAndUnlock(benchmark::State &state)
{
   for (auto _ : state) {
      KeySafeUserRing *ring = nullptr;
      KeySafeUserRing_Create(&ring);
      KeySafeUserRing_AddPassphrase(ring, kPassword, "AES-256", nullptr);
      Dictionary *dict = Dictionary_Create();
      MsgList *msgs = nullptr;
      if (!Dictionary_LoadAndUnlock(dict, gFixture->sealed.c_str(), nullptr, ring, &msgs)) {
         state.SkipWithError("unlock failed");
      }
      MsgList_Free(msgs);
      Dictionary_Free(dict);
      KeySafeUserRing_Destroy(ring);
   }
}

void BM_LoadPlainAndDerive(benchmark::State &state)
{
   for (auto _ : state) {
      Dictionary *dict = Dictionary_Create();
      MsgList *msgs = nullptr;
      if (!Dictionary_Load(dict, gFixture->plain.c_str(), &msgs)) {
         state.SkipWithError("load failed");
      }
      MsgList_Free(msgs);
      CryptoKey *key = nullptr;
      if (KeyLocator_DerivePassphrase(gFixture->locator, kPassword, &key) != 0) {
         state.SkipWithError("derivation failed");
      }
      CryptoKey_Free(key);
      Dictionary_Free(dict);
   }
}

BENCHMARK(BM_LoadAndUnlock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadPlainAndDerive)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
   benchmark::Initialize(&argc, argv);
   Fixture fixture;
   gFixture = &fixture;
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchmark::Shutdown();

   if (!reporter.ReportRatio("load and unlock / plain load + one derivation", "BM_LoadAndUnlock",
                             "BM_LoadPlainAndDerive", 1.3)) {
      return 1;
   }
   return 0;
}
