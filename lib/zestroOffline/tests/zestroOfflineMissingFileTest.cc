/*
 * Missing files of a powered-off VM's snapshot tree through the object
 * model: a base disk moved to another directory is reported with its kind,
 * and naming its new place makes the tree whole again.
 */
#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "disklib/diskLib.h"
#include "testsupport/testDisks.h"
#include "testsupport/testFiles.h"
#include "zestroOffline/tests/deviceTestUtil.h"

namespace {

using devicetest::Completion;

// Adds the snapshot group and the disk library to the device fixture, since the test creates a
// real disk and takes a snapshot of it.
class MissingFileTest : public devicetest::DeviceTest {
protected:
   void SetUp() override
   {
      DeviceTest::SetUp();
      ZestroOfflineRegisterSnapshot();
      ASSERT_TRUE(DiskLib_Init());
   }
   void TearDown() override
   {
      // Undone in the reverse order of SetUp, so the disk library is closed before the base
      // fixture is torn down.
      DiskLib_Exit();
      DeviceTest::TearDown();
   }
};

TEST_F(MissingFileTest, AMovedDiskIsReportedAndSupplied)
{
   // A fatal failure inside a helper returns from the helper alone; this wrapper ends the test
   // too, so nothing runs on a disk that was not created.
   ASSERT_NO_FATAL_FAILURE(testsupport::CreateSparseDisk(Path("d.tqdk")));
   testsupport::WriteDiskSector(Path("d.tqdk"), 1, 'a');
   OpenText(std::string(devicetest::kMinimal) +
            "displayName = \"vm\"\nscsi0.present = \"TRUE\"\n"
            "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"d.tqdk\"\n");
   Completion done;
   ASSERT_TRUE(ZestroOffline_SnapshotTake(handle_, Completion::Callback, &done, "s", "", 0, 0,
                                          false, false, ZestroBlob{nullptr, 0}))
      << done.text;
   // A fresh Completion keeps text from the previous call out of the next check. This search is
   // the baseline: with the disk in place, nothing is missing.
   done = Completion();
   EXPECT_TRUE(ZestroOffline_SnapshotFilesMissing(handle_, Completion::Callback, &done, false))
      << done.text;

   ASSERT_EQ(mkdir(Path("moved").c_str(), 0700), 0);
   // The VM still refers to the disk as plain "d.tqdk", so moving it breaks the reference without
   // touching the configuration.
   ASSERT_EQ(rename(Path("d.tqdk").c_str(), Path("moved/d.tqdk").c_str()), 0);
   done = Completion();
   EXPECT_FALSE(ZestroOffline_SnapshotFilesMissing(handle_, Completion::Callback, &done, false));
   EXPECT_NE(done.text.find("(type disk) is missing."), std::string::npos) << done.text;
   EXPECT_NE(done.text.find("Error while searching for missing files: "), std::string::npos)
      << done.text;

   /* Refusals leave the database as it was. */
   std::string db = testsupport::ReadAll(Path("vm.tqsd"));
   // The first row gives the full new path with the type "tqdk", the second the type "disk" with a
   // relative new path. Both name the missing file as bare "d.tqdk".
   struct Case {
      std::string replacement, type;
   } refused[] = {{Path("moved/d.tqdk"), "tqdk"}, {"moved/d.tqdk", "disk"}};
   for (const Case &c : refused) {
      done = Completion();
      EXPECT_FALSE(ZestroOffline_SnapshotSupplyMissingFile(handle_, Completion::Callback, &done,
                                                           "d.tqdk", c.replacement.c_str(),
                                                           c.type.c_str()));
      EXPECT_NE(done.text.find("Error while replacing a missing file: "), std::string::npos)
         << done.text;
      EXPECT_EQ(testsupport::ReadAll(Path("vm.tqsd")), db);
   }

   /* The path as the search reported it. */
   done = Completion();
   // The type is given in capitals although the search prints "disk", so its case does not matter.
   EXPECT_TRUE(ZestroOffline_SnapshotSupplyMissingFile(handle_, Completion::Callback, &done,
                                                       Path("d.tqdk").c_str(),
                                                       Path("moved/d.tqdk").c_str(),
                                                       "DISK"))
      << done.text;
   /* The database keeps the name the search path now finds. */
   EXPECT_EQ(Stored("fileSearchPath"), Path("moved") + ";.");
   done = Completion();
   // The same search that failed after the move now succeeds, which shows that the new place is
   // really used and not just recorded.
   EXPECT_TRUE(ZestroOffline_SnapshotFilesMissing(handle_, Completion::Callback, &done, false))
      << done.text;
}

}  // namespace
