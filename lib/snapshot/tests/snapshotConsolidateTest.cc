/*
 * Consolidating a powered-off VM after a snapshot delete left links no
 * snapshot needs: the runs found, the space they cost, the combine (also
 * after a cancel), the shorter chains reading the same bytes, and bad
 * input that leaves every file as it was.
 */
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disklib/diskLib.h"
#include "disklib/maint/diskLibChainModify.h"
#include "disklib/handle/diskLibSize.h"
#include "file/file.h"
#include "snapshot/snapshot.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"
#include "testsupport/testFiles.h"
#include "snapshotVmTest.h"

#ifdef TOLVIK_PATH

namespace {

using snapshottest::Key;
using testsupport::Exists;
using testsupport::WriteAll;

// Builds a VM whose two disks each carry a run of two links to merge, and checks the ways to merge
// it: the whole consolidation, the space estimate, refused input, and one work item at a time. The
// tests start from MakeVMWithRun, which leaves each disk as base, -000001, -000002 and the running
// -000003. They then compare the database keys, the number of links and the sectors read through
// the running disk. StopAtOnce and Record are the progress callbacks: the first counts its calls
// and cancels by returning false, the second notes the figures and lets the work go on.
bool StopAtOnce(void *data, uint64_t, uint64_t)
{
   (*static_cast<int *>(data))++;
   return false;
}

// Keeps the progress figures in call order, so that the scale can be checked once the work is
// over.
struct Reports {
   std::vector<std::pair<uint64_t, uint64_t>> seen;
};

bool Record(void *data, uint64_t current, uint64_t maximum)
{
   static_cast<Reports *>(data)->seen.emplace_back(current, maximum);
   return true;
}

class SnapshotConsolidateTest : public snapshottest::SnapshotVmTest {
protected:
   SnapshotConsolidateTest() : SnapshotVmTest("consolidate") {}

   /*
    * Two disks, three snapshots, snapshot 2 deleted: on each disk the delta
    * -000001 (no owner any more) and -000002 (snapshot 3's) form a run
    * under the base (snapshot 1's); -000003 is the VM's.  Sector 9 of d0
    * lives in -000002, sector 7 in the running delta.
    */
   void MakeVMWithRun()
   {
      MakeDisks();
      WriteAll(tqx_, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                     "virtualHW.version = \"21\"\ndisplayName = \"vm\"\n"
                     "scsi0.present = \"TRUE\"\n"
                     "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"d0.tqdk\"\n"
                     "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"d1.tqdk\"\n");
      WriteAll(Path("vm.tqsd"), ".encoding = \"UTF-8\"\n");
      ASSERT_EQ(Take().code, SNAPSHOT_SUCCESS);
      // Each take moves the VM to a fresh delta, so the write after it lands in that delta alone:
      // 'p' in -000001, 'y' in -000002, 'z' in -000003. A link lost in a merge then shows as one
      // wrong sector.
      WriteSector("d0-000001.tqdk", 4, 'p');
      ASSERT_EQ(Take().code, SNAPSHOT_SUCCESS);
      WriteSector("d0-000002.tqdk", 9, 'y');
      ASSERT_EQ(Take().code, SNAPSHOT_SUCCESS);
      WriteSector("d0-000003.tqdk", 7, 'z');
      int32_t uid = 2;
      ASSERT_EQ(Snapshot_Delete(tqx_.c_str(), nullptr, nullptr, &uid, 1, false, false).code,
                SNAPSHOT_SUCCESS);
      // The delete drops the snapshot but merges nothing; this flag records that work is left. An
      // ASSERT here leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
      ASSERT_EQ(Key(Db(), "snapshot.needConsolidate"), "TRUE");
   }

   // The new uid is dropped: the tests rely on snapshots being numbered 1, 2, 3 in the order
   // taken.
   SnapshotError Take()
   {
      int32_t uid = 0;
      return Snapshot_Take(tqx_.c_str(), nullptr, nullptr, "snap", "", 0, 0, nullptr, 0, nullptr,
                           nullptr, &uid, nullptr);
   }

   SnapshotError Consolidate(SnapshotProgressFn fn = nullptr, void *data = nullptr)
   {
      return Snapshot_Consolidate(tqx_.c_str(), nullptr, nullptr, fn, data, nullptr);
   }

   // Opens the disk with its parents, so numLinks counts the whole chain down to the base; -1
   // stands for a failed open. The check is an EXPECT because gtest's ASSERT cannot be used in a
   // function that returns a value.
   int32_t Links(const std::string &disk)
   {
      DiskHandle h = nullptr;
      DiskLibInfo *info = nullptr;
      EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_OpenWithInfo(Path(disk).c_str(),
                                                        DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK |
                                                           DISKLIB_OPEN_PARENT,
                                                        nullptr, &h, &info)),
                0u);
      int32_t n = info != nullptr ? info->numLinks : -1;
      DiskLib_FreeInfo(info);
      if (h != nullptr) {
         DiskLib_Close(h);
      }
      return n;
   }

   // Reads through the running disks, so each sector is found in whichever link holds it. Sector 9
   // comes from -000002 before the merge and must come from -000001 after it.
   void ExpectSameData()
   {
      EXPECT_EQ(ReadSector("d0-000003.tqdk", 3), std::string(512, 'a'));
      EXPECT_EQ(ReadSector("d0-000003.tqdk", 4), std::string(512, 'p'));
      EXPECT_EQ(ReadSector("d0-000003.tqdk", 9), std::string(512, 'y'));
      EXPECT_EQ(ReadSector("d0-000003.tqdk", 7), std::string(512, 'z'));
      EXPECT_EQ(ReadSector("d1-000003.tqdk", 5), std::string(512, 'b'));
      /* Snapshot 1's disk is untouched. */
      EXPECT_EQ(ReadSector("d0.tqdk", 9), std::string(512, '\0'));
   }
};

TEST_F(SnapshotConsolidateTest, CombinesTheRunsAfterACancelAndClearsTheFlag)
{
   ASSERT_NO_FATAL_FAILURE(MakeVMWithRun());
   // One run on each of the two disks.
   EXPECT_EQ(Snapshot_NumConsolidateChains(tqx_.c_str(), nullptr, nullptr, nullptr), 2u);
   EXPECT_EQ(Links("d0-000003.tqdk"), 4);

   /* A cancel stops the first combine; nothing is lost and the flag stays. */
   int calls = 0;
   SnapshotError err = Consolidate(StopAtOnce, &calls);
   EXPECT_NE(err.code, SNAPSHOT_SUCCESS);
   // Asks Snapshot_IsCancelled instead of comparing one code, so the test does not fix which error
   // carries the cancel.
   EXPECT_TRUE(Snapshot_IsCancelled(err)) << err.code << " " << err.subError;
   EXPECT_GE(calls, 1);
   EXPECT_EQ(Key(Db(), "snapshot.needConsolidate"), "TRUE");
   ExpectSameData();

   Reports reports;
   ASSERT_EQ(Consolidate(Record, &reports).code, SNAPSHOT_SUCCESS);
   /* FALSE is the default: the key goes. */
   EXPECT_EQ(Key(Db(), "snapshot.needConsolidate"), "<absent>");
   // The run is merged into -000001, its link next to the base, so -000002 is the file that goes.
   for (const char *gone : {"d0-000002.tqdk", "d1-000002.tqdk"}) {
      EXPECT_FALSE(Exists(Path(gone))) << gone;
   }
   // Four links less the two of the run, plus the merged one, make three.
   EXPECT_EQ(Links("d0-000003.tqdk"), 3);
   EXPECT_EQ(Links("d1-000003.tqdk"), 3);
   std::string desc = testsupport::ReadAll(Path("d0-000003.tqdk"));
   // The running delta named -000002 as its parent; left so, its chain would lead to a removed
   // file.
   EXPECT_NE(desc.find("parentFileNameHint=\"d0-000001.tqdk\""), std::string::npos) << desc;
   /* Snapshot 3 now names the combined link. */
   std::string db = Db();
   EXPECT_EQ(db.find("000002"), std::string::npos) << db;
   // The number in the key is a position, not a uid: with snapshot 2 gone, snapshot 3 is the
   // second entry and so snapshot1.
   EXPECT_NE(Key(db, "snapshot1.disk0.fileName").find("d0-000001.tqdk"), std::string::npos) << db;
   ExpectSameData();
   /* Steps of 512 per run without weights. */
   ASSERT_FALSE(reports.seen.empty());
   // Two runs of 512 steps give a maximum of 1024, which has to be the same in every report, also
   // while the first run is being merged.
   for (const auto &[current, maximum] : reports.seen) {
      EXPECT_EQ(maximum, 1024u);
      EXPECT_LE(current, maximum);
   }
   EXPECT_EQ(Snapshot_NumConsolidateChains(tqx_.c_str(), nullptr, nullptr, nullptr), 0u);

   /* Nothing left to merge: no disk is opened, the flag is written. */
   WriteAll(Path("vm.tqsd"), Db() + "snapshot.needConsolidate = \"TRUE\"\n");
   ASSERT_EQ(Consolidate().code, SNAPSHOT_SUCCESS);
   EXPECT_EQ(Key(Db(), "snapshot.needConsolidate"), "<absent>");
}

// Works out the expected figures from the disk library, run by run, and compares them with the
// estimate for the whole VM.
TEST_F(SnapshotConsolidateTest, SpaceEstimateOffersFreedSpaceToLaterRuns)
{
   ASSERT_NO_FATAL_FAILURE(MakeVMWithRun());
   /* The figures the disk library gives each run: what the combine needs
    * and what the link that goes away holds. */
   uint64_t expectNeeded = 0, expectFreed = 0;
   for (const char *d : {"d0", "d1"}) {
      DiskHandle top = nullptr, bottom = nullptr;
      // Opened without DISKLIB_OPEN_PARENT, so each handle holds a single link; the attach below
      // joins them into a chain of just the run, used and closed through bottom.
      ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(Path(std::string(d) + "-000001.tqdk").c_str(),
                                                DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK, nullptr, &top)),
                0u);
      ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(Path(std::string(d) + "-000002.tqdk").c_str(),
                                                DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK, nullptr, &bottom)),
                0u);
      ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_Attach(top, bottom)), 0u);
      uint64_t need = 0;
      ASSERT_EQ(DISKLIB_ERROR_CODE(
                   DiskLib_SpaceNeededForCombine(bottom, 0, 2, false, nullptr, nullptr, &need)),
                0u);
      DiskLibSpaceList *used = nullptr;
      // Counted from bottom, link 0 is -000002. The need above covers both links (0, 2), the freed
      // space only the one that goes away (0, 1).
      ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_LinksSpaceUsed(bottom, 0, 1, false, &used)), 0u);
      uint64_t freed = 0;
      for (uint32_t i = 0; i < used->count; i++) {
         freed += used->entries[i].bytes;
      }
      DiskLib_FreeSpaceList(used);
      DiskLib_Close(bottom);
      // Space freed by earlier runs pays first. If each run needs 10 and frees 30, the first
      // leaves needed 10 and freed 30; the second takes its 10 from the 30, so needed stays 10 and
      // freed ends at 20 + 30 = 50.
      if (expectFreed >= need) {
         expectFreed -= need;
      } else {
         expectNeeded += need - expectFreed;
         expectFreed = 0;
      }
      // Added only after the need is settled, since a run cannot pay for itself with the link it
      // has yet to merge.
      expectFreed += freed;
   }
   std::map<std::string, std::string> before = Files();
   SnapshotConsolidateInfoArray *array = nullptr;
   ASSERT_EQ(Snapshot_SpaceNeededForConsolidate(tqx_.c_str(), nullptr, nullptr, &array).code,
             SNAPSHOT_SUCCESS);
   ASSERT_NE(array, nullptr);
   // Both disks lie in one directory, hence one file system and one entry.
   ASSERT_EQ(array->count, 1u);
   char *fs = File_GetUniqueFileSystemID(dir_.c_str());
   EXPECT_STREQ(array->entries[0].fileSystemId, fs);
   free(fs);
   EXPECT_EQ(array->entries[0].bytesNeeded, expectNeeded);
   EXPECT_EQ(array->entries[0].bytesFreed, expectFreed);
   EXPECT_GT(expectFreed, 0u);
   Snapshot_FreeConsolidateInfoArray(array);
   Snapshot_FreeConsolidateInfoArray(nullptr);
   // An estimate only reads: no file may differ afterwards.
   EXPECT_EQ(Changed(before, Files()), "");
}

TEST_F(SnapshotConsolidateTest, BadInputChangesNothing)
{
   ASSERT_NO_FATAL_FAILURE(MakeVMWithRun());
   std::map<std::string, std::string> before = Files();
   EXPECT_EQ(Snapshot_Consolidate(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr).code,
             SNAPSHOT_INVAL);
   SnapshotConsolidateInfoArray *array = nullptr;
   EXPECT_EQ(Snapshot_SpaceNeededForConsolidate(tqx_.c_str(), nullptr, nullptr, nullptr).code,
             SNAPSHOT_INVAL);
   // The count has no separate error, so all bits set mean failure; 0 would read as nothing to
   // merge.
   EXPECT_EQ(Snapshot_NumConsolidateChains(Path("none.tqx").c_str(), nullptr, nullptr, nullptr),
             0xFFFFFFFFu);
   /* A link of the run missing: the run cannot be read, nothing changes. */
   std::string link = testsupport::ReadAll(Path("d1-000002.tqdk"));
   ASSERT_EQ(rename(Path("d1-000002.tqdk").c_str(), Path("moved.bin").c_str()), 0);
   // Taken again because the rename itself changes the listing. The run of d0 is still whole, yet
   // it must not be merged either when d1's cannot be read.
   std::map<std::string, std::string> moved = Files();
   EXPECT_NE(Consolidate().code, SNAPSHOT_SUCCESS);
   EXPECT_NE(Snapshot_SpaceNeededForConsolidate(tqx_.c_str(), nullptr, nullptr, &array).code,
             SNAPSHOT_SUCCESS);
   // A failed estimate hands out no array, so there is nothing to free.
   EXPECT_EQ(array, nullptr);
   EXPECT_EQ(Changed(moved, Files()), "");
   ASSERT_EQ(rename(Path("moved.bin").c_str(), Path("d1-000002.tqdk").c_str()), 0);
   EXPECT_EQ(Changed(before, Files()), "");
}

TEST_F(SnapshotConsolidateTest, WorkItemsNameTheRunFromTheRunningDiskAndCombineStepByStep)
{
   ASSERT_NO_FATAL_FAILURE(MakeVMWithRun());
   SnapshotConsolidateWorkItemArray *items = nullptr;
   ASSERT_EQ(Snapshot_ConsolidateWorkItemArrayGet(tqx_.c_str(), nullptr, nullptr, &items).code,
             SNAPSHOT_SUCCESS);
   ASSERT_EQ(items->count, 2u);
   for (uint32_t i = 0; i < items->count; i++) {
      const SnapshotConsolidateWorkItem &w = items->items[i];
      std::string d = "d" + std::to_string(i);
      EXPECT_TRUE(w.underCurrentDisk);
      // Link 0 is the running -000003, so the run starts at 1 and covers -000002 and -000001. The
      // three paths are that offset plus the two links; the base is not among them.
      EXPECT_EQ(w.linkOffset, 1);
      EXPECT_EQ(w.linkCount, 2);
      EXPECT_STREQ(w.device, i == 0 ? "scsi0:0" : "scsi0:1");
      ASSERT_EQ(w.numPaths, 3u);
      EXPECT_EQ(std::string(w.paths[0]), Path(d + "-000003.tqdk"));
      EXPECT_EQ(std::string(w.paths[1]), Path(d + "-000002.tqdk"));
      EXPECT_EQ(std::string(w.paths[2]), Path(d + "-000001.tqdk"));
      // Bottom is the end of the run next to the running disk, top the end next to the base.
      EXPECT_EQ(std::string(w.bottomPath), Path(d + "-000002.tqdk"));
      EXPECT_EQ(std::string(w.topPath), Path(d + "-000001.tqdk"));
      EXPECT_FALSE(w.native);
   }
   /* Without the disk-tree cache an item holds no nodes: no offline combine. */
   EXPECT_EQ(Snapshot_ConsolidateWorkItem(tqx_.c_str(), nullptr, nullptr, nullptr, nullptr,
                                          &items->items[0], nullptr)
                .code,
             SNAPSHOT_INVAL);
   EXPECT_TRUE(Logged("Current State of snapshot disk cache:DISABLED"));
   Snapshot_ConsolidateWorkItemArrayFree(items);

   /* One at a time, skipping the devices done; the caller combines. */
   SnapshotStringList *skip = nullptr;
   for (int round = 0; round < 2; round++) {
      SnapshotConsolidateWorkItem *item = nullptr;
      // With an empty skip list the first round gets scsi0:0; with that device on the list, the
      // second gets scsi0:1.
      ASSERT_EQ(Snapshot_ConsolidateWorkItemGet(tqx_.c_str(), nullptr, nullptr, skip, &item).code,
                SNAPSHOT_SUCCESS);
      ASSERT_NE(item, nullptr);
      EXPECT_STREQ(item->device, round == 0 ? "scsi0:0" : "scsi0:1");
      // The array is on the stack and only its contents are allocated, so the ids and the entries
      // are freed by hand below.
      SnapshotConsolidateInfoArray space = {0, nullptr};
      EXPECT_EQ(Snapshot_EstimateWorkItemConsolidate(item, nullptr, &space).code,
                SNAPSHOT_SUCCESS);
      EXPECT_EQ(space.count, 1u);
      for (uint32_t i = 0; i < space.count; i++) {
         free(space.entries[i].fileSystemId);
      }
      free(space.entries);
      DiskHandleRecord *chain = nullptr;
      // Opened for writing, as the combine changes the links; the offset and count passed to it
      // are the item's own.
      ASSERT_EQ(DISKLIB_ERROR_CODE(Snapshot_ConsolidateWorkItemOpenDisks(
                   item, DISKLIB_OPEN_LOCK, &chain, nullptr)),
                0u);
      ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_Combine(chain, (uint32_t)item->linkOffset,
                                                   (uint32_t)item->linkCount, nullptr, nullptr)),
                0u);
      ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_Close(chain)), 0u);
      ASSERT_EQ(Snapshot_ConsolidateWorkItemDone(item, nullptr, nullptr, nullptr).code,
                SNAPSHOT_SUCCESS);
      // The name belongs to the item, so it goes on the list before the item is freed.
      SnapshotStrListAppend(&skip, item->device);
      Snapshot_ConsolidateWorkItemFree(item);
      // Finishing an item leaves the flag alone, even after the last one;
      // Snapshot_OnlineConsolidateDone below clears it.
      EXPECT_EQ(Key(Db(), "snapshot.needConsolidate"), "TRUE");
   }
   SnapshotConsolidateWorkItem *none = nullptr;
   // No skip list this time: success with a null item shows that the runs are gone and were not
   // merely skipped.
   EXPECT_EQ(Snapshot_ConsolidateWorkItemGet(tqx_.c_str(), nullptr, nullptr, nullptr, &none).code,
             SNAPSHOT_SUCCESS);
   EXPECT_EQ(none, nullptr);
   SnapshotStrListFree(skip);
   ASSERT_EQ(Snapshot_OnlineConsolidateDone(tqx_.c_str(), nullptr, nullptr).code,
             SNAPSHOT_SUCCESS);
   EXPECT_EQ(Key(Db(), "snapshot.needConsolidate"), "<absent>");
   EXPECT_FALSE(Exists(Path("d0-000002.tqdk")));
   EXPECT_EQ(Links("d0-000003.tqdk"), 3);
   ExpectSameData();
}

}  // namespace

#endif
