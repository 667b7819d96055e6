/*
 * Consolidating and shrinking the disks of a powered-off VM through the
 * object model's entry points: a VM with one sparse disk and two
 * snapshots, the second deleted, so that the VM's running delta and the
 * delta no snapshot needs form a run to combine.
 */
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disklib/diskLib.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "testsupport/testDisks.h"
#include "testsupport/testFiles.h"
#include "zestroOffline/tests/deviceTestUtil.h"

namespace {

using devicetest::Completion;

/* Progress reports first, then the final result; with cancel, the first
 * report asks for a cancel through the entry point. */
struct Reports {
   // Counts the in-progress reports; Callback compares the value before it is raised, so zero
   // marks the first report.
   int progress = 0;
   Completion final;
   // The handle passed to cancel. It has to be set together with cancel, because Callback tests
   // just the function pointer before it makes the call.
   ZestroOffline *cancelOn = nullptr;
   // Holds either cancel entry point, ZestroOffline_SnapshotConsolidateCancel or
   // ZestroOffline_DiskShrinkCancel, so that one struct serves both tests. With null, the reports
   // are counted and nothing is cancelled.
   bool (*cancel)(ZestroOffline *, ZestroCompletionCb, void *) = nullptr;
   // It is static so that it fits the entry points' callback parameter; the Reports object travels
   // through the data pointer and has to outlive the operation.
   static void Callback(void *data, const ZestroResult *result)
   {
      Reports *r = static_cast<Reports *>(data);
      if (result->m_status == ZESTRO_STATUS_IN_PROGRESS) {
         if (r->progress++ == 0 && r->cancel != nullptr) {
            // The cancel reports into a Completion of its own, which keeps its result apart from
            // the final result of the operation it interrupts.
            Completion done;
            EXPECT_TRUE(r->cancel(r->cancelOn, Completion::Callback, &done)) << done.text;
         }
         // Leaving here keeps progress reports out of final, which so receives just results with
         // another status.
         return;
      }
      Completion::Callback(&r->final, result);
   }
};

class ConsolidateObjectTest : public devicetest::DeviceTest {
protected:
   // The base fixture is set up before the back ends are registered, and DiskLib comes last. The
   // ASSERT makes GoogleTest skip the test body when DiskLib cannot start.
   void SetUp() override
   {
      DeviceTest::SetUp();
      ZestroOfflineRegisterSnapshot();
      ZestroOfflineRegisterSnapshotTree();
      ZestroOfflineRegisterDisk();
      ASSERT_TRUE(DiskLib_Init());
   }
   // Undoes SetUp in reverse: DiskLib is shut down before the base fixture is torn down.
   void TearDown() override
   {
      DiskLib_Exit();
      DeviceTest::TearDown();
   }

   void CreateDisk(const std::string &name)
   {
      testsupport::CreateSparseDisk(Path(name));
   }

   void WriteSector(const std::string &disk, uint64_t sector, char fill)
   {
      testsupport::WriteDiskSector(Path(disk), sector, fill);
   }

   std::string ReadSector(const std::string &disk, uint64_t sector)
   {
      return testsupport::ReadDiskSector(Path(disk), sector);
   }

   // Takes a snapshot named "s" with an empty description. Each call moves the VM to a new delta
   // disk, so after two calls on d.tqdk the VM writes to d-000002.tqdk.
   void Take()
   {
      Completion done;
      ASSERT_TRUE(ZestroOffline_SnapshotTake(handle_, Completion::Callback, &done, "s", "", 0, 0,
                                             false, false, ZestroBlob{nullptr, 0}))
         << done.text;
   }

   /* d.tqdk (snapshot 1's) <- d-000001.tqdk (no owner) <- d-000002.tqdk
    * (the VM's). */
   void OpenVmWithRun()
   {
      // An ASSERT inside a helper returns from that helper alone. The wrapper turns its failure
      // into a stop here, so the later writes do not run on a disk that was not made.
      ASSERT_NO_FATAL_FAILURE(CreateDisk("d.tqdk"));
      WriteSector("d.tqdk", 1, 'a');
      OpenText(std::string(devicetest::kMinimal) +
               "displayName = \"vm\"\nscsi0.present = \"TRUE\"\n"
               "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"d.tqdk\"\n");
      ASSERT_NO_FATAL_FAILURE(Take());
      // Each link gets its own sector and letter: 'a' at 1 in the base, 'b' at 2 here, 'c' at 3 in
      // the last delta. A later read then shows which link's data was kept.
      WriteSector("d-000001.tqdk", 2, 'b');
      ASSERT_NO_FATAL_FAILURE(Take());
      WriteSector("d-000002.tqdk", 3, 'c');
      Completion done;
      // Deleting snapshot 2 leaves d-000001.tqdk in the chain without an owner, and that is what
      // makes the tree report a needed consolidation.
      ASSERT_TRUE(ZestroOffline_SnapshotDelete(handle_, Completion::Callback, &done, 2, false))
         << done.text;
   }

   // Reads the flag from a fresh tree query. A failed query also gives false, so the tests expect
   // true before the work as well as false after it.
   bool NeedConsolidate()
   {
      SnapshotTreeFieldsShared *t = Query(ZestroOffline_QuerySnapshotTree);
      // The flag is copied out before the record is freed, since t cannot be read after
      // ZestroFields_Free.
      bool need = t != nullptr && t->needConsolidate;
      ZestroFields_Free(t);
      return need;
   }
};

TEST_F(ConsolidateObjectTest, ConsolidateResumesAfterACancelAndNamesTheCombinedDisk)
{
   ASSERT_NO_FATAL_FAILURE(OpenVmWithRun());
   EXPECT_TRUE(NeedConsolidate());

   /* The space query fills the Snapshot object's consolidateSpaceInfo. */
   Completion done;
   ASSERT_TRUE(ZestroOffline_SnapshotRefreshConsolidateSpaceInfo(handle_, Completion::Callback,
                                                                 &done))
      << done.text;
   SnapshotFieldsShared *f = Query(ZestroOffline_QuerySnapshot);
   ASSERT_NE(f, nullptr);
   ASSERT_EQ(f->consolidateSpaceInfoCount, 1u);
   EXPECT_NE(f->consolidateSpaceInfo[0].volumeName, nullptr);
   EXPECT_GT(f->consolidateSpaceInfo[0].bytesFreed, 0);
   ZestroFields_Free(f);

   /* No consolidation runs: the cancel changes nothing. */
   done = Completion();
   // Unlike the shrink cancel in the next test, this cancel succeeds when nothing is running. The
   // consolidation below still reports progress first, so the early request did not stick to the
   // handle.
   EXPECT_TRUE(ZestroOffline_SnapshotConsolidateCancel(handle_, Completion::Callback, &done));

   Reports cancelled;
   cancelled.cancelOn = handle_;
   cancelled.cancel = ZestroOffline_SnapshotConsolidateCancel;
   // The cancel is sent from inside the first progress report, while the call is still running.
   // The call then returns false, and its final text holds both the general failure and the cancel
   // as its cause.
   EXPECT_FALSE(ZestroOffline_SnapshotConsolidate(handle_, Reports::Callback, &cancelled));
   EXPECT_GE(cancelled.progress, 1);
   EXPECT_NE(cancelled.final.text.find("An error occurred while consolidating disks"),
             std::string::npos)
      << cancelled.final.text;
   EXPECT_NE(cancelled.final.text.find("The operation was cancelled by the user."),
             std::string::npos)
      << cancelled.final.text;
   // The cancelled run must leave the work still needed, or the second call below would have
   // nothing to resume. The sector read shows that the VM's newest data is still there.
   EXPECT_TRUE(NeedConsolidate());
   EXPECT_EQ(ReadSector("d-000002.tqdk", 3), std::string(512, 'c'));

   Reports reports;
   ASSERT_TRUE(ZestroOffline_SnapshotConsolidate(handle_, Reports::Callback, &reports))
      << reports.final.text;
   EXPECT_GE(reports.progress, 1);
   EXPECT_FALSE(NeedConsolidate());
   /* The VM's disk is now the combined link, which reads every byte. */
   std::string cfg = testsupport::ReadAll(path_);
   // The two deltas were combined into the lower one, so the VM's entry goes from d-000002.tqdk to
   // d-000001.tqdk and the upper file is gone.
   EXPECT_NE(cfg.find("scsi0:0.fileName = \"d-000001.tqdk\""), std::string::npos) << cfg;
   EXPECT_FALSE(testsupport::Exists(Path("d-000002.tqdk")));
   EXPECT_EQ(ReadSector("d-000001.tqdk", 1), std::string(512, 'a'));
   EXPECT_EQ(ReadSector("d-000001.tqdk", 2), std::string(512, 'b'));
   EXPECT_EQ(ReadSector("d-000001.tqdk", 3), std::string(512, 'c'));
   // Snapshot 1's disk must not receive the VM's later data: sector 3 was written in a delta alone
   // and still reads as zeros in the base.
   EXPECT_EQ(ReadSector("d.tqdk", 3), std::string(512, '\0'));
   /* The handle reloaded: its disk query names the new file. */
   DiskFieldsShared *disks = Query(ZestroOffline_QueryDisk);
   ASSERT_NE(disks, nullptr);
   ASSERT_EQ(disks->perDiskCount, 1u);
   // A substring is looked for, so the check holds whether the query gives a bare file name or a
   // full path.
   EXPECT_NE(std::string(disks->perDisk[0].backingPathName).find("d-000001.tqdk"),
             std::string::npos);
   ZestroFields_Free(disks);
}

TEST_F(ConsolidateObjectTest, ShrinkReclaimsZeroedGrainsAndReportsWhatItCannotDo)
{
   ASSERT_NO_FATAL_FAILURE(CreateDisk("d.tqdk"));
   /* Grains 1..11 written, then 2..11 zeroed again: only 0 and 1 hold data. */
   WriteSector("d.tqdk", 1, 'a');
   // A grain is 128 sectors here, so sector grain * 128 + 5 lies in that grain: 133 for grain 1,
   // 1413 for grain 11. Sector 1, written before, lies in grain 0.
   for (uint64_t grain = 1; grain < 12; grain++) {
      WriteSector("d.tqdk", grain * 128 + 5, 'x');
   }
   // Writing zeros leaves grains 2 to 11 stored in the file but without data, which gives the
   // shrink something to reclaim.
   for (uint64_t grain = 2; grain < 12; grain++) {
      WriteSector("d.tqdk", grain * 128 + 5, '\0');
   }
   OpenText(std::string(devicetest::kMinimal) +
            "displayName = \"vm\"\nscsi0.present = \"TRUE\"\n"
            "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"d.tqdk\"\n");
   struct stat before, after;
   ASSERT_EQ(stat(Path("d.tqdk").c_str(), &before), 0);

   Completion done;
   // Nothing is running yet, and for a shrink that is an error with its own message.
   EXPECT_FALSE(ZestroOffline_DiskShrinkCancel(handle_, Completion::Callback, &done));
   EXPECT_NE(done.text.find("A disk shrink operation is not running."), std::string::npos)
      << done.text;

   Reports reports;
   ASSERT_TRUE(ZestroOffline_DiskShrink(handle_, Reports::Callback, &reports))
      << reports.final.text;
   EXPECT_GE(reports.progress, 1);
   ASSERT_EQ(stat(Path("d.tqdk").c_str(), &after), 0);
   // The file length itself must drop, not merely the blocks in use, hence the comparison of
   // st_size.
   EXPECT_LT(after.st_size, before.st_size);
   EXPECT_EQ(ReadSector("d.tqdk", 1), std::string(512, 'a'));
   EXPECT_EQ(ReadSector("d.tqdk", 128 + 5), std::string(512, 'x'));
   // Sector 645 is in grain 5, one of the zeroed grains; after the shrink it must still read as
   // zeros.
   EXPECT_EQ(ReadSector("d.tqdk", 5 * 128 + 5), std::string(512, '\0'));

   /* A cancel asked during the shrink stops it after the disk. */
   Reports cancelled;
   cancelled.cancelOn = handle_;
   cancelled.cancel = ZestroOffline_DiskShrinkCancel;
   // The disk was shrunk before, yet this run still sends a progress report, from which the cancel
   // is asked. The call fails with the cancel message, and the data stays readable.
   EXPECT_FALSE(ZestroOffline_DiskShrink(handle_, Reports::Callback, &cancelled));
   EXPECT_NE(cancelled.final.text.find("The operation was cancelled by the user."),
             std::string::npos)
      << cancelled.final.text;
   EXPECT_EQ(ReadSector("d.tqdk", 1), std::string(512, 'a'));

   /* A VM without disks has nothing to shrink, and its files stay. */
   OpenText(std::string(devicetest::kMinimal) + "displayName = \"empty\"\n");
   std::string cfg = testsupport::ReadAll(path_);
   done = Completion();
   EXPECT_FALSE(ZestroOffline_DiskShrink(handle_, Completion::Callback, &done));
   EXPECT_NE(done.text.find("No shrinkable disks found."), std::string::npos) << done.text;
   // The configuration is compared as a whole with the text read before the call, so any rewrite
   // that changes a byte would show.
   EXPECT_EQ(testsupport::ReadAll(path_), cfg);
}

}  // namespace
