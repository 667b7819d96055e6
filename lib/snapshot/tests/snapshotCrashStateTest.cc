/*
 * What a power loss can leave of Snapshot Take, Delete and Revert on a
 * powered-off VM: every state's configuration and snapshot database read, and
 * every disk the configuration names opens through its chain (or is refused
 * and mended by the check and repair) and reads the VM's data; every state
 * after the command returned shows its result.  A short, seeded form.
 */
#include <string.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "disklib/diskLib.h"
#include "snapshot/snapshot.h"
#include "snapshot/tree/snapshotInt.h"
#include "testsupport/crashState.h"
#include "testsupport/testFiles.h"
#include "snapshotVmTest.h"

#ifdef TOLVIK_PATH

namespace {

using snapshottest::Key;
using testsupport::WriteAll;

constexpr size_t kStates = 16;   // the short form; more by hand

std::string Sector(char fill) { return std::string(512, fill); }

class SnapshotCrashStateTest : public snapshottest::SnapshotVmTest {
protected:
   SnapshotCrashStateTest() : SnapshotVmTest("crash") {}

   void MakeVM()
   {
      MakeDisks();
      WriteAll(tqx_, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"21\"\n"
                     "displayName = \"vm\"\nmemsize = \"256\"\nscsi0.present = \"TRUE\"\n"
                     "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"d0.tqdk\"\n"
                     "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"d1.tqdk\"\n");
      WriteAll(Path("vm.tqsd"), ".encoding = \"UTF-8\"\n");
   }

   SnapshotError Take()
   {
      int32_t uid = 0;
      return Snapshot_Take(tqx_.c_str(), nullptr, nullptr, "snap", "", 0, 0, nullptr, 0, nullptr,
                           nullptr, &uid, nullptr);
   }

   /* The sector as the chain under the configuration's disk reads it; a
    * chain the open refuses as needing repair is mended first.  "" when it
    * does not open. */
   std::string ReadVm(const std::string &key, uint64_t sector)
   {
      std::string disk = Key(Cfg(), key);
      if (disk == "<absent>") {
         return "";
      }
      std::string path = Path(disk);
      DiskHandle h = nullptr;
      uint32_t flags = DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT;
      DiskLibError err = DiskLib_Open(path.c_str(), flags, nullptr, &h);
      if (DISKLIB_ERROR_CODE(err) == DISKLIBERR_NEEDSREPAIR) {
         err = DiskLib_Open(path.c_str(), flags | DISKLIB_OPEN_FORCE_REAPIR, nullptr, &h);
      }
      EXPECT_EQ(DISKLIB_ERROR_CODE(err), 0u) << disk;
      if (!DISKLIB_SUCCEEDED(err)) {
         return "";
      }
      std::string data(512, '?');
      EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Read(h, sector, 1, &data[0], nullptr, nullptr)), 0u);
      DiskLib_Close(h);
      return data;
   }

   /* The VM's configuration and snapshot database read as one. */
   bool Reads()
   {
      SnapshotConfigInfo *info = nullptr;
      SnapshotError err =
         SnapshotConfigInfoGetEx(tqx_.c_str(), nullptr, nullptr, false, false, 1, false, &info);
      if (!SnapshotIsSuccess(err)) {
         return false;
      }
      SnapshotDiskTreeNode *root = nullptr;
      err = SnapshotDiskTreeGet(info, &root);
      if (SnapshotIsSuccess(err)) {
         SnapshotDiskTreeFree(root, true);
      }
      SnapshotConfigInfoFree(info);
      return SnapshotIsSuccess(err);
   }

   /* Records command in the VM's folder, then puts every crash state in its
    * place in turn: each must read, with sector 3 of the first disk 'a' and
    * sector 5 of the second 'b'; check sees the rest (done: the command had
    * returned).  The folder is left as the command left it. */
   void EveryState(const std::function<void()> &command, uint32_t seed,
                   const std::function<void(bool done)> &check)
   {
      crashstate::Start(dir_);
      command();
      crashstate::Record r = crashstate::Stop();
      crashstate::Folder after = crashstate::Snapshot(dir_);
      ASSERT_FALSE(r.ops.empty());
      EXPECT_TRUE(crashstate::Replay(r) == after);
      for (const crashstate::CrashState &s : crashstate::States(r, seed, kStates)) {
         SCOPED_TRACE("state after " + std::to_string(s.point) + " of " +
                      std::to_string(r.ops.size()));
         crashstate::Materialize(dir_, s.folder);
         EXPECT_TRUE(Reads());
         EXPECT_EQ(ReadVm("scsi0:0.fileName", 3), Sector('a'));
         EXPECT_EQ(ReadVm("scsi0:1.fileName", 5), Sector('b'));
         check(s.point == r.ops.size());
      }
      crashstate::Materialize(dir_, after);
   }
};

TEST_F(SnapshotCrashStateTest, EveryStateOfATakeReadsAndTheLastHoldsTheSnapshot)
{
   MakeVM();
   EveryState([&] { ASSERT_EQ(Take().code, SNAPSHOT_SUCCESS); }, 3, [&](bool done) {
      if (done) {
         EXPECT_EQ(Key(Db(), "snapshot.numSnapshots"), "1");
         EXPECT_EQ(Key(Cfg(), "scsi0:0.fileName"), "d0-000001.tqdk");
      }
   });
}

TEST_F(SnapshotCrashStateTest, EveryStateOfADeleteReadsTheVmsDataAndTheLastHasNoSnapshot)
{
   MakeVM();
   ASSERT_EQ(Take().code, SNAPSHOT_SUCCESS);
   WriteSector("d0-000001.tqdk", 7, 'c');
   int32_t uid = 1;
   EveryState(
      [&] {
         ASSERT_EQ(Snapshot_Delete(tqx_.c_str(), nullptr, nullptr, &uid, 1, false, false).code,
                   SNAPSHOT_SUCCESS);
      },
      4,
      [&](bool done) {
         EXPECT_EQ(ReadVm("scsi0:0.fileName", 7), Sector('c'));
         if (done) {
            EXPECT_EQ(Key(Db(), "snapshot.numSnapshots"), "<absent>");
         }
      });
}

TEST_F(SnapshotCrashStateTest, EveryStateOfARevertReadsOldOrNewAndTheLastIsReverted)
{
   MakeVM();
   ASSERT_EQ(Take().code, SNAPSHOT_SUCCESS);
   WriteAll(tqx_, Cfg() + "annotation = \"later\"\n");
   WriteSector("d0-000001.tqdk", 7, 'c');
   EveryState(
      [&] {
         int32_t type = -1;
         ASSERT_EQ(Snapshot_Revert(tqx_.c_str(), nullptr, nullptr, 1, 0, nullptr, nullptr, &type,
                                   nullptr)
                      .code,
                   SNAPSHOT_SUCCESS);
      },
      5,
      [&](bool done) {
         std::string seven = ReadVm("scsi0:0.fileName", 7);
         EXPECT_TRUE(seven == Sector('c') || seven == Sector(0));
         if (done) {
            EXPECT_EQ(Key(Cfg(), "annotation"), "<absent>");
            EXPECT_EQ(seven, Sector(0));
            EXPECT_EQ(Key(Db(), "snapshot.current"), "1");
         }
      });
}

}  // namespace

#endif
