/*
 * The configuration mapping on a generated 2,000-key kitchen-sink
 * configuration (every device class and option group, then disks up to the
 * key count): a mount (VmdbVmCfg_ReadConfig: load, version checks, every
 * device element, every option group and the raw list into the tree) against the load alone,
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
#include "dictionary/dictionary.h"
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
      Key(&text, "virtualHW.productCompatibility", "hosted");
      Key(&text, "displayName", "kitchen-sink bench");
      Key(&text, "memsize", "4096");
      Key(&text, "numvcpus", "4");
      Key(&text, "guestOS", "other");
      Key(&text, "vmi.present", "TRUE");
      Key(&text, "kestil0.present", "TRUE");
      Key(&text, "usb.present", "TRUE");
      Key(&text, "ehci.present", "TRUE");
      Key(&text, "usb_xhci.present", "TRUE");
      Key(&text, "sound.present", "TRUE");
      Key(&text, "sound.virtualDev", "hdaudio");
      Key(&text, "svga.maxWidth", "3840");
      Key(&text, "floppy1.present", "TRUE");
      const char *backings[] = {"bridged", "hostonly", "nat", "custom", "pvn"};
      for (int n = 0; n < 10; n++) {
         std::string e = "ethernet" + std::to_string(n);
         Key(&text, e + ".present", "TRUE");
         Key(&text, e + ".virtualDev", "e1000");
         Key(&text, e + ".connectionType", backings[n % 5]);
         Key(&text, e + ".vnet", "/dev/ornet" + std::to_string(n));
         Key(&text, e + ".pvnID", "pvn-" + std::to_string(n));
         Key(&text, e + ".addressType", "generated");
         Key(&text, e + ".generatedAddress", "00:0c:29:00:00:0" + std::to_string(n));
      }
      const char *serialTypes[] = {"device", "file", "pipe", "network", "thinprint"};
      for (int n = 0; n < 32; n++) {
         std::string p = "serial" + std::to_string(n);
         Key(&text, p + ".present", "TRUE");
         Key(&text, p + ".fileType", serialTypes[n % 5]);
         Key(&text, p + ".fileName", "/tmp/" + p);
      }
      for (int n = 0; n < 3; n++) {
         Key(&text, "parallel" + std::to_string(n) + ".present", "TRUE");
      }
      for (int n = 0; n < 15; n++) {
         Key(&text, "pciBridge" + std::to_string(n) + ".present", "TRUE");
         Key(&text, "pciBridge" + std::to_string(n) + ".functions", "8");
      }
      for (int n = 0; n < 16; n++) {
         Key(&text, "pciPassthru" + std::to_string(n) + ".present", "TRUE");
         Key(&text, "pciPassthru" + std::to_string(n) + ".id", "00:1" + std::to_string(n % 10));
      }
      Key(&text, "snapshot.numRollingTiers", "12");
      for (int n = 0; n < 12; n++) {
         Key(&text, "rollingTier" + std::to_string(n) + ".interval", std::to_string(60 * n));
      }
      Key(&text, "sharedFolder.maxNum", "8");
      for (int n = 0; n < 8; n++) {
         std::string f = "sharedFolder" + std::to_string(n);
         Key(&text, f + ".present", "TRUE");
         Key(&text, f + ".hostPath", "/srv/" + std::to_string(n));
         Key(&text, f + ".expiration", "never");
      }
      Key(&text, "notificationArea.numItems", "4");
      for (int n = 0; n < 4; n++) {
         Key(&text, "notificationArea.item" + std::to_string(n) + ".id", "i" + std::to_string(n));
      }
      Key(&text, "readme.numFiles", "2");
      Key(&text, "readme0.fileName", "a.txt");
      Key(&text, "readme1.fileName", "b.html");
      Key(&text, "cpuid.1.ecx", "----:----:----:----:----:----:--h-:----");
      Key(&text, "isolation.tools.getMhz.disable", "TRUE");
      Key(&text, "powerType.reset", "hard");
      Key(&text, "RemoteDisplay.vnc.enabled", "TRUE");
      Key(&text, "priority.grabbed", "high");
      // Storage up to the key count.
      const char *modes[] = {"persistent", "independent-persistent", "nonpersistent"};
      const char *buses[] = {"scsi", "sata", "nvme"};
      const int units[] = {16, 30, 36};
      for (int b = 0; b < 3 && keys < 2000; b++) {
         for (int n = 0; n < 4 && keys < 2000; n++) {
            std::string c = std::string(buses[b]) + std::to_string(n);
            Key(&text, c + ".present", "TRUE");
            Key(&text, c + ".pciSlotNumber", std::to_string(160 + n));
            for (int u = 0; u < units[b] && keys < 2000; u++) {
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
