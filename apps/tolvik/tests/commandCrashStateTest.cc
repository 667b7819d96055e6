// Disk Create of every type, Disk Extend of a flat and a sparse disk and VM
// Create, each run by the built tolvik with the crash-state recorder
// preloaded, and every state a power loss during it can leave built and
// opened: a state holds the command's result whole or the folder as it was
// (a created disk or configuration is absent or whole, a grown disk opens
// at its old or its new size with its data); the states after the command
// returned hold the result.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibCreateParam.h"
#include "testsupport/crashState.h"
#include "tolvik/tests/tolvikTestUtil.h"

namespace {

using tolvikTest::RunResult;

constexpr size_t kStates = 64;
constexpr uint64_t kOld = 2048, kNew = 4096;   // sectors

unsigned Seed()
{
   const char *env = getenv("NORVANE_CRASH_SEED");
   return env != nullptr ? (unsigned)strtoul(env, nullptr, 10) : std::random_device()();
}

class CommandCrashState : public tolvikTest::BuiltProgramTest {
protected:
   void SetUp() override { ASSERT_TRUE(DiskLib_Init()); }
   void TearDown() override { DiskLib_Exit(); }

   std::string Path(const std::string &name) { return dir_.path() + "/" + name; }

   /* tolvik run with the recorder preloaded, recording the folder root;
    * onHost: on the real host root (the mount table tells a grow whether
    * its temporary shares the disk's file system). */
   RunResult Traced(const std::vector<std::string> &args, const std::string &root,
                    crashstate::Record *record, bool onHost = false)
   {
      std::string out = Path("record");
      std::vector<tolvikTest::EnvSetting> env = env_.Settings();
      for (tolvikTest::EnvSetting &e : env) {
         if (onHost && e.first == "NORVANE_HOST_ROOT") {
            e.second.clear();
         }
      }
      /* A sanitized tolvik takes the recorder ahead of its runtime. */
      const char *asan = getenv("ASAN_OPTIONS");
      std::string options = asan != nullptr && asan[0] != '\0' ? std::string(asan) + ":" : "";
      env.push_back({"ASAN_OPTIONS", options + "verify_asan_link_order=0"});
      env.push_back({"LD_PRELOAD", NORVANE_CRASHSTATE_PRELOAD});
      env.push_back({crashstate::kPreloadRoot, root});
      env.push_back({crashstate::kPreloadOut, out});
      RunResult r = tolvikTest::RunProgram(TOLVIK_PATH, args, "", env);
      EXPECT_TRUE(crashstate::Load(out, record));
      unlink(out.c_str());
      return r;
   }

   /* The disk's capacity when it opens and its sector 3 reads fill; 0
    * otherwise. */
   uint64_t OpensWith(const std::string &path, char fill)
   {
      DiskHandle h = nullptr;
      if (DISKLIB_FAILED(DiskLib_Open(path.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY,
                                      nullptr, &h))) {
         return 0;
      }
      DiskLibInfo *info = nullptr;
      uint64_t capacity = DISKLIB_SUCCEEDED(DiskLib_GetInfo(h, &info)) ? info->capacity : 0;
      DiskLib_FreeInfo(info);
      std::string sector(512, 'x');
      if (DISKLIB_FAILED(DiskLib_Read(h, 3, 1, &sector[0], nullptr, nullptr)) ||
          sector != std::string(512, fill)) {
         capacity = 0;
      }
      /* What lies past the old end reads as zeros. */
      std::string last(512, 'x');
      if (capacity > kOld && (DISKLIB_FAILED(DiskLib_Read(h, capacity - 1, 1, &last[0], nullptr,
                                                           nullptr)) ||
                              last != std::string(512, '\0'))) {
         capacity = 0;
      }
      DiskLib_Close(h);
      return capacity;
   }

   void MakeDisk(DiskLibCreateType type, const std::string &path)
   {
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      p.adapterType = 3;
      p.createType = type;
      p.fileName = strdup(path.c_str());
      if (type == DISKLIB_CREATETYPE_MONOLITHIC_FLAT) {
         p.u.monoFlat.capacity = kOld;
      } else {
         p.u.sparse.capacity = kOld;
         p.u.sparse.grainSize = 128;
      }
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
      DiskLib_FreeCreateParam(&p);
      DiskHandle h = nullptr;
      ASSERT_EQ(DiskLib_Open(path.c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
      std::string data(512, 'a');
      EXPECT_EQ(DiskLib_Write(h, 3, 1, data.data(), nullptr, nullptr), 0u);
      EXPECT_EQ(DiskLib_Close(h), 0u);
   }
};

TEST_F(CommandCrashState, DiskCreateOfEveryTypeLeavesNoDiskOrAWholeOne)
{
   unsigned seed = Seed();
   SCOPED_TRACE("NORVANE_CRASH_SEED=" + std::to_string(seed));
   for (const char *type : {"0", "1", "2", "3"}) {
      SCOPED_TRACE(std::string("-t ") + type);
      std::string place = Path(std::string("place") + type);
      ASSERT_EQ(mkdir(place.c_str(), 0700), 0);
      crashstate::Record record;
      RunResult r = Traced({"Disk", "Create", "-f", place + "/d.tqdk", "-a", "lsilogic", "-s",
                            "1MB", "-t", type},
                           place, &record);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      ASSERT_FALSE(record.ops.empty());
      EXPECT_TRUE(crashstate::Replay(record) == crashstate::Snapshot(place));
      for (const crashstate::CrashState &s : crashstate::States(record, seed, kStates)) {
         SCOPED_TRACE("power lost after " + std::to_string(s.point) + " of " +
                      std::to_string(record.ops.size()) + " operations");
         crashstate::Materialize(place, s.folder);
         if (s.point == record.ops.size()) {
            EXPECT_TRUE(s.folder.count("d.tqdk")) << "a created disk went missing";
         }
         if (s.folder.count("d.tqdk")) {
            EXPECT_EQ(OpensWith(place + "/d.tqdk", '\0'), kOld);
         }
      }
   }
}

/* The syncs a create makes carry something each: every file once, after its
 * last write, then the place once after its links (the folder a separate
 * descriptor is renamed into is synced by the descriptor's write). */
TEST_F(CommandCrashState, DiskCreateSyncsEachFileOnceAndThePlaceOnce)
{
   const struct {
      const char *type;
      size_t syncs;
   } cases[] = {{"0", 2}, {"1", 4}, {"2", 4}, {"3", 4}};
   for (const auto &c : cases) {
      SCOPED_TRACE(std::string("-t ") + c.type);
      std::string place = Path(std::string("synced") + c.type);
      ASSERT_EQ(mkdir(place.c_str(), 0700), 0);
      crashstate::Record record;
      RunResult r = Traced({"Disk", "Create", "-f", place + "/d.tqdk", "-a", "lsilogic", "-s",
                            "1MB", "-t", c.type},
                           place, &record);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      std::map<uint64_t, int> synced;
      size_t syncs = 0;
      for (const crashstate::Op &op : record.ops) {
         if (op.kind == crashstate::Op::kSync) {
            syncs++;
            EXPECT_EQ(++synced[op.ino], 1) << "inode " << op.ino << " synced again";
         }
      }
      EXPECT_EQ(syncs, c.syncs);
   }
}

TEST_F(CommandCrashState, DiskExtendOfAFlatAndASparseDiskLeavesTheOldDiskOrTheGrownOne)
{
   std::string vm = Path("vm");
   ASSERT_EQ(mkdir(vm.c_str(), 0700), 0);
   MakeDisk(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, vm + "/flat.tqdk");
   MakeDisk(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, vm + "/mono.tqdk");
   dir_.Write("vm/vm.tqx", ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
              "virtualHW.version = \"19\"\nscsi0.present = \"TRUE\"\n"
              "scsi0.virtualDev = \"lsilogic\"\n"
              "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"flat.tqdk\"\n"
              "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"mono.tqdk\"\n");
   unsigned seed = Seed();
   SCOPED_TRACE("NORVANE_CRASH_SEED=" + std::to_string(seed));
   const struct {
      const char *label;
      const char *disk;
   } cases[] = {{"scsi0:0", "flat.tqdk"}, {"scsi0:1", "mono.tqdk"}};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.disk);
      crashstate::Record record;
      RunResult r = Traced({vm + "/vm.tqx", "Disk", "Extend", c.label, std::to_string(kNew)}, vm,
                           &record, true);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      ASSERT_FALSE(record.ops.empty());
      crashstate::Folder after = crashstate::Snapshot(vm);
      EXPECT_TRUE(crashstate::Replay(record) == after);
      for (const crashstate::CrashState &s : crashstate::States(record, seed, kStates)) {
         SCOPED_TRACE("power lost after " + std::to_string(s.point) + " of " +
                      std::to_string(record.ops.size()) + " operations");
         crashstate::Materialize(vm, s.folder);
         uint64_t capacity = OpensWith(vm + "/" + c.disk, 'a');
         EXPECT_TRUE(capacity == kOld || capacity == kNew) << capacity;
         if (s.point == record.ops.size()) {
            EXPECT_EQ(capacity, kNew);
         }
      }
      crashstate::Materialize(vm, after);
   }
}

TEST_F(CommandCrashState, VmCreateLeavesNoConfigurationOrAWholeOne)
{
   std::string vms = Path("vms");
   ASSERT_EQ(mkdir(vms.c_str(), 0700), 0);
   crashstate::Record record;
   RunResult r = Traced({"VM", "Create", "-n", "w", "-d", vms, "-g", "ubuntu-64"}, vms, &record);
   ASSERT_EQ(r.status, 0) << r.out << r.err;
   crashstate::Folder after = crashstate::Snapshot(vms);
   ASSERT_TRUE(after.count("w.tqx"));
   EXPECT_TRUE(crashstate::Replay(record) == after);
   unsigned seed = Seed();
   SCOPED_TRACE("NORVANE_CRASH_SEED=" + std::to_string(seed));
   for (const crashstate::CrashState &s : crashstate::States(record, seed, kStates)) {
      SCOPED_TRACE("power lost after " + std::to_string(s.point) + " of " +
                   std::to_string(record.ops.size()) + " operations");
      auto config = s.folder.find("w.tqx");
      if (s.point == record.ops.size()) {
         EXPECT_TRUE(config != s.folder.end()) << "a created configuration went missing";
      }
      if (config != s.folder.end()) {
         EXPECT_TRUE(config->second == after.at("w.tqx")) << config->second;
      }
   }
}

}  // namespace
