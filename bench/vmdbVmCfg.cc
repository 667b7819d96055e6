/*
 * The configuration mapping on a generated 2,000-key storage-heavy
 * configuration: a mount (VmdbVmCfg_ReadConfig: load, version checks, every
 * storage element and the raw list into the tree) against the load alone,
 * and an unchanged change request (VmdbVmCfg_WriteCfgStateRequest: lock,
 * load, the whole tree compared with the file, nothing written) against a
 * load and a write of the same file, in the same run.  Goal: within 3x.
 */
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <optional>
#include <vector>
#include <string>

#include "benchUtil.h"
#include "file/file.h"
#include "user/dictionary.h"
#include "vmdbschema/vmdbSchema.h"
#include "vmdbvmcfg/vmdbvmcfg.h"

namespace {

struct Fixture {
   std::string dir;
   std::string config;
   std::string copy;
   int keys = 0;
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   char vm[VMDB_PATH_SIZE];

   void Key(std::string *text, const std::string &name, const std::string &value)
   {
      *text += name + " = \"" + value + "\"\n";
      keys++;
   }

   Fixture()
   {
      std::string pattern = benchutil::ScratchDir() + "/vmcfgbench.XXXXXX";
      std::vector<char> buf(pattern.begin(), pattern.end());
      buf.push_back('\0');
      if (mkdtemp(buf.data()) == nullptr) {
         perror("mkdtemp");
         exit(1);
      }
      dir = buf.data();
      config = dir + "/vm.tqx";
      copy = dir + "/copy.tqx";
      std::string text = ".encoding = \"UTF-8\"\n";
      Key(&text, "config.version", "8");
      Key(&text, "virtualHW.version", "14");
      Key(&text, "displayName", "storage bench");
      Key(&text, "memsize", "4096");
      Key(&text, "numvcpus", "4");
      Key(&text, "guestOS", "other");
      Key(&text, "ethernet0.present", "TRUE");
      Key(&text, "ethernet0.virtualDev", "e1000");
      struct Bus {
         const char *word;
         int ctlrs, units;
      } buses[] = {{"scsi", 4, 16}, {"sata", 4, 30}, {"nvme", 4, 36}};
      const char *modes[] = {"persistent", "independent-persistent", "nonpersistent"};
      for (const Bus &b : buses) {
         for (int n = 0; n < b.ctlrs; n++) {
            std::string c = std::string(b.word) + std::to_string(n);
            Key(&text, c + ".present", "TRUE");
            Key(&text, c + ".pciSlotNumber", std::to_string(160 + n));
            for (int u = 0; u < b.units; u++) {
               std::string d = c + ":" + std::to_string(u);
               Key(&text, d + ".present", "TRUE");
               Key(&text, d + ".fileName", "disks/" + d + ".tqdk");
               Key(&text, d + ".mode", modes[u % 3]);
               Key(&text, d + ".writeThrough", u % 2 ? "TRUE" : "FALSE");
               Key(&text, "sched." + d + ".throughputCap", std::to_string(u + 1) + "k");
               Key(&text, "sched." + d + ".shares", "normal");
            }
         }
      }
      FILE *f = fopen(config.c_str(), "w");
      if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size() ||
          fclose(f) != 0) {
         perror("fixture");
         exit(1);
      }
      VmdbDeclCtx decl;
      memset(&decl, 0, sizeof decl);
      strcpy(decl.path, "/");
      decl.flags[0] = 1;
      if (VmdbDb_Alloc(&db) != 0) {
         exit(1);
      }
      decl.db = db;
      if (VmdbSchema_DeclVM(&decl) < 0 || Vmdb_AllocCtx(db, &ctx) != 0 ||
          VmdbVmCfg_GetVMPath(config.c_str(), nullptr, vm) != 0 ||
          VmdbVmCfg_ReadConfig(ctx, vm, config.c_str(), nullptr, nullptr, nullptr, nullptr) != 0) {
         fprintf(stderr, "mount failed\n");
         exit(1);
      }
      // One unchanged request: a copy of the mounted tree behind "new".
      char elem[VMDB_PATH_SIZE];
      char req[VMDB_PATH_SIZE];
      std::string vmPath = vm;
      if (Vmdb_NewArrayIndex(ctx, (vmPath + "tqx/cfgState/req/#").c_str(), elem) != 0 ||
          Vmdb_GetRealPath(ctx, elem, req) != 0 ||
          Vmdb_CopyTree(ctx, ctx, (vmPath + "tqx/cfgState/val/").c_str(),
                        (std::string(req) + "val").c_str()) != 0 ||
          Vmdb_Set(ctx, (vmPath + "tqx/cfgState/new").c_str(), req) != 0) {
         fprintf(stderr, "request failed\n");
         exit(1);
      }
   }
   ~Fixture()
   {
      Vmdb_FreeCtx(ctx);
      VmdbDb_Release(db);
      File_DeleteDirectoryTree(dir.c_str());
   }
};

Fixture *gFixture;

void BM_ReadConfig(benchmark::State &state)
{
   for (auto _ : state) {
      if (VmdbVmCfg_ReadConfig(gFixture->ctx, gFixture->vm, gFixture->config.c_str(), nullptr,
                               nullptr, nullptr, nullptr) != 0) {
         state.SkipWithError("read failed");
      }
   }
}

void BM_DictionaryLoad(benchmark::State &state)
{
   for (auto _ : state) {
      Dictionary *dict = Dictionary_Create();
      if (!Dictionary_LoadNoMsgs(dict, gFixture->config.c_str())) {
         state.SkipWithError("load failed");
      }
      Dictionary_Free(dict);
   }
}

void BM_UnchangedRequest(benchmark::State &state)
{
   std::string req = std::string(gFixture->vm) + "tqx/cfgState/new";
   for (auto _ : state) {
      if (VmdbVmCfg_WriteCfgStateRequest(gFixture->ctx, gFixture->vm, gFixture->config.c_str(),
                                         true, nullptr, nullptr, req.c_str(), nullptr) != 0) {
         state.SkipWithError("request failed");
      }
   }
}

void BM_DictionaryLoadAndWrite(benchmark::State &state)
{
   for (auto _ : state) {
      Dictionary *dict = Dictionary_Create();
      if (!Dictionary_LoadNoMsgs(dict, gFixture->config.c_str()) ||
          !Dictionary_Write(dict, gFixture->copy.c_str())) {
         state.SkipWithError("load or write failed");
      }
      Dictionary_Free(dict);
   }
}

BENCHMARK(BM_ReadConfig)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DictionaryLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnchangedRequest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DictionaryLoadAndWrite)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
   benchmark::Initialize(&argc, argv);
   Fixture fixture;
   gFixture = &fixture;
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchmark::Shutdown();

   std::optional<double> read = reporter.Time("BM_ReadConfig");
   std::optional<double> load = reporter.Time("BM_DictionaryLoad");
   std::optional<double> request = reporter.Time("BM_UnchangedRequest");
   std::optional<double> loadWrite = reporter.Time("BM_DictionaryLoadAndWrite");
   if (!read || !load || !request || !loadWrite || *load <= 0 || *loadWrite <= 0) {
      fprintf(stderr, "ratio: every benchmark must run\n");
      return 1;
   }
   double readRatio = *read / *load;
   double writeRatio = *request / *loadWrite;
   printf("%d keys\n", fixture.keys);
   printf("ReadConfig / Dictionary_Load: %.2fx (goal: <= 3) %s\n", readRatio,
          readRatio <= 3.0 ? "OK" : "OVER");
   printf("unchanged WriteCfgStateRequest / Dictionary_Load + Dictionary_Write: %.2fx "
          "(goal: <= 3) %s\n",
          writeRatio, writeRatio <= 3.0 ? "OK" : "OVER");
   return 0;
}
