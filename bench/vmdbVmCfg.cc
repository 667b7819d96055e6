/*
 * The configuration mapping on a generated 2,000-key kitchen-sink
 * configuration (every device class and option group, then disks up to the
 * key count), against the same work done without the tree, in the same
 * run: a mount (VmdbVmCfg_ReadConfig: load, version checks, every device
 * element, every option group and the raw list into the tree) against a
 * load plus the insertion into a std::map of every path and value the mount
 * makes; and an unchanged change request (VmdbVmCfg_WriteCfgStateRequest:
 * lock, load, the whole tree compared with the file, nothing written)
 * against the same lock and load plus a look-up of each of those paths in
 * that map.  Neither side syncs.  Medians of alternating rounds; goal:
 * within 3x.
 */
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <optional>
#include <vector>
#include <string>

#include "benchUtil.h"
#include "file/file.h"
#include "file/fileLock.h"
#include "dictionary/dictionary.h"
#include "vmdbschema/vmdbSchema.h"
#include "vmdbvmcfg/vmdbvmcfg.h"

namespace {

// Compares mounting a generated configuration into the tree, and handling a change request that
// changes nothing, with the same file work plus plain map operations. The constructor writes the
// file, mounts it, records every value found under the two mounted subtrees, and leaves one
// request ready. The benchmarks then reuse that state through gFixture: the mount is repeated at
// the same path, and the recorded values feed the map side. BM_LoadAndMap fills the map that
// BM_LockLoadAndLookUp searches, so its rounds have to come first. The exit status tells whether
// both goals were met.
struct Fixture {
   std::string dir;
   std::string config;
   std::string copy;
   int keys = 0;
   // Has to outlive ctx, which is allocated from it; the destructor keeps that order.
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   char vm[VMDB_PATH_SIZE];
   /* Every path the mount gives a value, with the value. */
   std::vector<std::pair<std::string, std::string>> made;
   // Empty after construction; BM_LoadAndMap clears and refills it in each iteration.
   std::map<std::string, std::string> map;

   // Appends one line such as memsize = "4096" and counts it. The value is not escaped, so it must
   // not contain a quote. The count also limits the storage loops below.
   void Key(std::string *text, const std::string &name, const std::string &value)
   {
      *text += name + " = \"" + value + "\"\n";
      keys++;
   }

   Fixture()
   {
      std::string pattern = benchutil::ScratchDir() + "/vmcfgbench.XXXXXX";
      // mkdtemp replaces the X characters in place, so it needs a writable buffer with a
      // terminating null.
      std::vector<char> buf(pattern.begin(), pattern.end());
      buf.push_back('\0');
      if (mkdtemp(buf.data()) == nullptr) {
         perror("mkdtemp");
         exit(1);
      }
      dir = buf.data();
      config = dir + "/vm.tqx";
      copy = dir + "/copy.tqx";
      // Added directly and not through Key, so the encoding line is missing from the key count.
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
      // Cycled by n % 5, so the ten adapters use each connection type twice.
      const char *backings[] = {"bridged", "hostonly", "nat", "custom", "pvn"};
      for (int n = 0; n < 10; n++) {
         std::string e = "ethernet" + std::to_string(n);
         Key(&text, e + ".present", "TRUE");
         Key(&text, e + ".virtualDev", "e1000");
         Key(&text, e + ".connectionType", backings[n % 5]);
         Key(&text, e + ".vnet", "/dev/ornet" + std::to_string(n));
         Key(&text, e + ".pvnID", "pvn-" + std::to_string(n));
         Key(&text, e + ".addressType", "generated");
         // The last byte is a literal 0 plus the adapter number, which gives two digits because n
         // stays below 10.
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
         // The id has one varying digit, so adapters 10 to 15 repeat the ids of 0 to 5.
         Key(&text, "pciPassthru" + std::to_string(n) + ".id", "00:1" + std::to_string(n % 10));
      }
      Key(&text, "snapshot.numRollingTiers", "12");
      // Twelve tiers, matching the count announced just before; the intervals run from 0 to 660 in
      // steps of 60.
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
      // The keys above number 298. The controllers add 2 keys each and the disks 6 each, so four
      // scsi controllers bring the total to 690 and four sata controllers to 1,418. The limit is
      // met in the nvme group: nvme2 gets 24 disks, up to nvme2:23, and the count stops at exactly
      // 2,000.
      for (int b = 0; b < 3 && keys < 2000; b++) {
         for (int n = 0; n < 4 && keys < 2000; n++) {
            std::string c = std::string(buses[b]) + std::to_string(n);
            Key(&text, c + ".present", "TRUE");
            Key(&text, c + ".pciSlotNumber", std::to_string(160 + n));
            // The limit is tested between disks, never inside one, so each disk has its full set
            // of six keys.
            for (int u = 0; u < units[b] && keys < 2000; u++) {
               std::string d = c + ":" + std::to_string(u);
               Key(&text, d + ".present", "TRUE");
               // The disk files are just named; nothing here creates them.
               Key(&text, d + ".fileName", "disks/" + d + ".tqdk");
               Key(&text, d + ".mode", modes[u % 3]);
               Key(&text, d + ".writeThrough", u % 2 ? "TRUE" : "FALSE");
               Key(&text, "sched." + d + ".throughputCap", std::to_string(u + 1) + "k");
               Key(&text, "sched." + d + ".shares", "normal");
            }
         }
      }
      FILE *f = fopen(config.c_str(), "w");
      // The result of fclose counts too, because buffered text may not reach the disk until then.
      // The file must be complete before the mount reads it.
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
      // The order matters, and the short circuit keeps it: the schema is declared before a context
      // is allocated, GetVMPath fills vm, and ReadConfig mounts the file at that path. Any failure
      // ends the program, since the benchmarks need a mounted tree.
      if (VmdbSchema_DeclVM(&decl) < 0 || Vmdb_AllocCtx(db, &ctx) != 0 ||
          VmdbVmCfg_GetVMPath(config.c_str(), nullptr, vm) != 0 ||
          VmdbVmCfg_ReadConfig(ctx, vm, config.c_str(), nullptr, nullptr, nullptr, nullptr) != 0) {
         fprintf(stderr, "mount failed\n");
         exit(1);
      }
      std::string vmPath0 = vm;
      // These two subtrees supply the map side's work. The walk runs before the request is made
      // and covers "val" alone, so the request's copy is not recorded. vm ends in a slash, which
      // is why the names are appended without one.
      for (const char *top : {"tqx/cfgState/val", "tqx/rawCfgState/val"}) {
         if (Vmdb_Walk(ctx, (vmPath0 + top).c_str(), CollectValue, this) < 0) {
            fprintf(stderr, "walk failed\n");
            exit(1);
         }
      }
      // One unchanged request: a copy of the mounted tree behind "new".
      char elem[VMDB_PATH_SIZE];
      char req[VMDB_PATH_SIZE];
      std::string vmPath = vm;
      // Builds the request in four dependent steps: a new element under "req", its real path, a
      // copy of the mounted values below that path, and finally "new" set to the path. As the copy
      // equals what was mounted, the request asks for no change.
      if (Vmdb_NewArrayIndex(ctx, (vmPath + "tqx/cfgState/req/#").c_str(), elem) != 0 ||
          Vmdb_GetRealPath(ctx, elem, req) != 0 ||
          Vmdb_CopyTree(ctx, ctx, (vmPath + "tqx/cfgState/val/").c_str(),
                        (std::string(req) + "val").c_str()) != 0 ||
          Vmdb_Set(ctx, (vmPath + "tqx/cfgState/new").c_str(), req) != 0) {
         fprintf(stderr, "request failed\n");
         exit(1);
      }
   }
   // Static so that it can serve as the walk's callback, with the fixture passed through data.
   // Paths without a value are left out, and returning 0 reports success to the walk. The text is
   // owned here and freed on both branches; freeing null does nothing.
   static int CollectValue(VmdbCtx *c, const char *absPath, void *data)
   {
      char *text = nullptr;
      if (Vmdb_AllocGet(c, nullptr, absPath, &text) == 0 && text != nullptr) {
         static_cast<Fixture *>(data)->made.emplace_back(absPath, text);
      }
      free(text);
      return 0;
   }

   // Releases the context before its database, then removes the scratch directory with the
   // configuration in it.
   ~Fixture()
   {
      Vmdb_FreeCtx(ctx);
      VmdbDb_Release(db);
      File_DeleteDirectoryTree(dir.c_str());
   }
};

// Set in main before the benchmarks run; it points to a local there.
Fixture *gFixture;

// Each iteration mounts again over the tree the constructor mounted, so it times a repeated mount
// and not a first one.
void BM_ReadConfig(benchmark::State &state)
{
   for (auto _ : state) {
      if (VmdbVmCfg_ReadConfig(gFixture->ctx, gFixture->vm, gFixture->config.c_str(), nullptr,
                               nullptr, nullptr, nullptr) != 0) {
         state.SkipWithError("read failed");
      }
   }
}

void BM_LoadAndMap(benchmark::State &state)
{
   for (auto _ : state) {
      Dictionary *dict = Dictionary_Create();
      if (!Dictionary_LoadNoMsgs(dict, gFixture->config.c_str())) {
         state.SkipWithError("load failed");
      }
      // Clearing is part of the timed work, so each iteration inserts into an empty map. The last
      // one leaves the map full for the look-ups of BM_LockLoadAndLookUp.
      gFixture->map.clear();
      for (const auto &m : gFixture->made) {
         gFixture->map.insert_or_assign(m.first, m.second);
      }
      Dictionary_Free(dict);
   }
}

void BM_UnchangedRequest(benchmark::State &state)
{
   // Names the "new" entry that the constructor set. The string is built once, outside the timed
   // loop, and the same request is submitted in every iteration.
   std::string req = std::string(gFixture->vm) + "tqx/cfgState/new";
   for (auto _ : state) {
      if (VmdbVmCfg_WriteCfgStateRequest(gFixture->ctx, gFixture->vm, gFixture->config.c_str(),
                                         true, nullptr, nullptr, req.c_str(), nullptr) != 0) {
         state.SkipWithError("request failed");
      }
   }
}

void BM_LockLoadAndLookUp(benchmark::State &state)
{
   size_t found = 0;
   for (auto _ : state) {
      int err = 0;
      FileLockToken *token =
         FileLock_Lock(gFixture->config.c_str(), false, 2500, &err, nullptr);
      Dictionary *dict = Dictionary_Create();
      // The token is tested first, so a failed lock skips the load. The rest of the body still
      // runs after SkipWithError, which is why the unlock below tests the token again.
      if (token == nullptr || !Dictionary_LoadNoMsgs(dict, gFixture->config.c_str())) {
         state.SkipWithError("lock or load failed");
      }
      for (const auto &m : gFixture->made) {
         auto it = gFixture->map.find(m.first);
         // Counts a path when the map has it with the same value, which mirrors the comparison of
         // tree and file on the other side.
         found += it != gFixture->map.end() && it->second == m.second;
      }
      Dictionary_Free(dict);
      // The lock is held across the load and the look-ups, and must be given up before the next
      // iteration takes it again.
      if (token != nullptr) {
         FileLock_Unlock(token, nullptr, nullptr);
      }
   }
   benchmark::DoNotOptimize(found);
}

}  // namespace

int main(int argc, char **argv)
{
   benchmark::Initialize(&argc, argv);
   Fixture fixture;
   gFixture = &fixture;
   constexpr int kRounds = 9;
   // Registered before the request pair because these rounds fill the map.
   benchutil::RegisterAlternating("BM_ReadConfig", BM_ReadConfig, "BM_LoadAndMap",
                                  BM_LoadAndMap, kRounds, 20);
   benchutil::RegisterAlternating("BM_UnchangedRequest", BM_UnchangedRequest,
                                  "BM_LockLoadAndLookUp", BM_LockLoadAndLookUp, kRounds, 20);
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchmark::Shutdown();

   printf("%d keys, %zu values mounted\n", fixture.keys, fixture.made.size());
   bool ok = benchutil::TimeReporter::ReportTimes(
      "ReadConfig / Dictionary_Load + std::map inserts (median)",
      reporter.MedianByPrefix("BM_ReadConfig#"), reporter.MedianByPrefix("BM_LoadAndMap#"), 3.0);
   // The call stands to the left of && ok, so the second ratio is printed even when the first
   // missed its goal.
   ok = benchutil::TimeReporter::ReportTimes(
           "unchanged WriteCfgStateRequest / lock + Dictionary_Load + std::map look-ups (median)",
           reporter.MedianByPrefix("BM_UnchangedRequest#"),
           reporter.MedianByPrefix("BM_LockLoadAndLookUp#"), 3.0) &&
        ok;
   return ok ? 0 : 1;
}
