// brennet clone full recorded by the crash-state layer's preload form, and
// every state a power loss during it can leave in the destination folder
// built and opened: a state either holds no clone configuration or one
// whose disks all open and read the source's data; the states after the
// command returned hold the clone; the source reads as before.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <random>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "brennetRun.h"
#include "disklib/diskLib.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "testsupport/crashState.h"
#include "testsupport/testFiles.h"

namespace {

using brennettest::Result;

class BrennetCloneCrashState : public brennettest::World {
protected:
   void SetUp() override
   {
      World::SetUp();
      ASSERT_TRUE(DiskLib_Init());
      ASSERT_EQ(mkdir(Path("work/vm").c_str(), 0700), 0);
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      p.adapterType = 3;
      p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
      p.fileName = strdup(Path("work/vm/d0.tqdk").c_str());
      p.u.sparse.capacity = 2048;
      p.u.sparse.grainSize = 128;
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
      DiskLib_FreeCreateParam(&p);
      ASSERT_EQ(Sector("work/vm/d0.tqdk", 3, 'a', true), std::string(512, 'a'));
      testsupport::WriteAll(Path("work/vm/vm.tqx"),
                            ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                            "virtualHW.version = \"19\"\ndisplayName = \"source\"\n"
                            "nvram = \"vm.nvram\"\nscsi0.present = \"TRUE\"\n"
                            "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"d0.tqdk\"\n");
      testsupport::WriteAll(Path("work/vm/vm.nvram"), "nvram");
   }
   void TearDown() override
   {
      DiskLib_Exit();
      World::TearDown();
   }

   /* Writes (or reads back) one sector of fill through the disk's chain;
    * "" when the disk does not open. */
   std::string Sector(const std::string &disk, uint64_t sector, char fill, bool write)
   {
      DiskHandle h = nullptr;
      uint32_t flags = DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | (write ? 0u : DISKLIB_OPEN_RDONLY);
      if (DISKLIB_FAILED(DiskLib_Open(Path(disk).c_str(), flags, nullptr, &h)) || h == nullptr) {
         return "";
      }
      std::string data(512, fill);
      DiskLibError err = write ? DiskLib_Write(h, sector, 1, data.data(), nullptr, nullptr)
                               : DiskLib_Read(h, sector, 1, &data[0], nullptr, nullptr);
      DiskLib_Close(h);
      return DISKLIB_SUCCEEDED(err) ? data : "";
   }

   /* brennet run with the recorder preloaded, recording the folder root. */
   Result Traced(const std::vector<std::string> &args, const std::string &root,
                 const std::string &record)
   {
      setenv("LD_PRELOAD", NORVANE_CRASHSTATE_PRELOAD, 1);
      setenv(crashstate::kPreloadRoot, root.c_str(), 1);
      setenv(crashstate::kPreloadOut, record.c_str(), 1);
      /* A sanitized brennet takes the recorder ahead of its runtime. */
      const char *asan = getenv("ASAN_OPTIONS");
      std::string saved = asan != nullptr ? asan : "";
      setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(),
             1);
      pid_t pid = Start(args);
      unsetenv("LD_PRELOAD");
      unsetenv(crashstate::kPreloadRoot);
      unsetenv(crashstate::kPreloadOut);
      if (asan != nullptr) {
         setenv("ASAN_OPTIONS", saved.c_str(), 1);
      } else {
         unsetenv("ASAN_OPTIONS");
      }
      return Finish(pid);
   }
};

unsigned Seed()
{
   const char *env = getenv("NORVANE_CRASH_SEED");
   return env != nullptr ? (unsigned)strtoul(env, nullptr, 10) : std::random_device()();
}

TEST_F(BrennetCloneCrashState, EveryPowerLossStateHoldsNoCloneOrAWholeOne)
{
   const std::string copy = Path("work/copy");
   ASSERT_EQ(mkdir(copy.c_str(), 0700), 0);
   Result r = Traced({"clone", "vm/vm.tqx", "copy/c.tqx", "full"}, copy, Path("record"));
   ASSERT_EQ(r.status, 0) << r.out << r.err;
   crashstate::Record record;
   ASSERT_TRUE(crashstate::Load(Path("record"), &record));
   ASSERT_FALSE(record.ops.empty());
   /* The whole record gives what the clone left: nothing was missed. */
   const crashstate::Folder after = crashstate::Snapshot(copy);
   ASSERT_TRUE(after.count("c.tqx"));
   EXPECT_EQ(crashstate::Replay(record), after);

   unsigned seed = Seed();
   SCOPED_TRACE("NORVANE_CRASH_SEED=" + std::to_string(seed));
   static const std::regex disk("\\.fileName = \"([^\"]+)\"");
   for (const crashstate::CrashState &state : crashstate::States(record, seed, 24)) {
      SCOPED_TRACE("power lost after " + std::to_string(state.point) + " of " +
                   std::to_string(record.ops.size()) + " operations");
      crashstate::Materialize(copy, state.folder);
      if (state.point == record.ops.size()) {
         EXPECT_TRUE(state.folder.count("c.tqx")) << "a finished clone went missing";
      }
      auto cfg = state.folder.find("c.tqx");
      if (cfg == state.folder.end()) {
         continue;
      }
      int disks = 0;
      for (std::sregex_iterator it(cfg->second.begin(), cfg->second.end(), disk), end;
           it != end; ++it) {
         std::string name = (*it)[1].str();
         EXPECT_EQ(Sector("work/copy/" + name, 3, '?', false), std::string(512, 'a')) << name;
         disks++;
      }
      EXPECT_EQ(disks, 1) << cfg->second;
   }
   EXPECT_EQ(Sector("work/vm/d0.tqdk", 3, '?', false), std::string(512, 'a'));
}

}  // namespace
