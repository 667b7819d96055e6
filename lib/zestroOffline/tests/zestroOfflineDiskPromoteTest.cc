/*
 * Promoting a disk of a powered-off VM through the object model's entry
 * points: the links from an offset of the disk's chain become one new disk
 * that reads every byte the old links held; refusals leave the files and
 * the configuration as they were.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disklib/diskLib.h"
#include "testsupport/testDisks.h"
#include "testsupport/testFiles.h"
#include "zestroOffline/tests/deviceTestUtil.h"

namespace {

using devicetest::Completion;

/* Progress reports first, then the final result; with cancelOn set, the
 * first report asks for a cancel through the entry point. */
struct Reports {
   int progress = 0;
   Completion final;
   // Setting this is enough to ask for a cancel, since Callback calls
   // ZestroOffline_DiskPromoteDiskCancel directly.
   ZestroOffline *cancelOn = nullptr;
   static void Callback(void *data, const ZestroResult *result)
   {
      Reports *r = static_cast<Reports *>(data);
      if (result->m_status == ZESTRO_STATUS_IN_PROGRESS) {
         // The increment happens in the test itself, so reports after the first are counted but
         // send no second cancel.
         if (r->progress++ == 0 && r->cancelOn != nullptr) {
            Completion done;
            EXPECT_TRUE(ZestroOffline_DiskPromoteDiskCancel(r->cancelOn, Completion::Callback,
                                                            &done))
               << done.text;
         }
         // Progress must not reach final, whose text the tests read as the outcome of the promote.
         return;
      }
      Completion::Callback(&r->final, result);
   }
};

class DiskPromoteTest : public devicetest::DeviceTest {
protected:
   // Snapshot, snapshot tree and disk back ends are registered because the promote tests also take
   // snapshots. A failed DiskLib_Init is fatal and keeps the test body from running.
   void SetUp() override
   {
      DeviceTest::SetUp();
      ZestroOfflineRegisterSnapshot();
      ZestroOfflineRegisterSnapshotTree();
      ZestroOfflineRegisterDisk();
      ASSERT_TRUE(DiskLib_Init());
   }
   void TearDown() override
   {
      DiskLib_Exit();
      DeviceTest::TearDown();
   }

   /* base.tqdk ('a' at 1) <- top.tqdk ('b' at 2), the VM's scsi0:0; a
    * CD-ROM at scsi0:1. */
   void OpenVmWithChain()
   {
      // The base must exist before its child is created. CreateChildDisk takes the parent first,
      // then the new file.
      ASSERT_NO_FATAL_FAILURE(testsupport::CreateSparseDisk(Path("base.tqdk")));
      testsupport::WriteDiskSector(Path("base.tqdk"), 1, 'a');
      ASSERT_NO_FATAL_FAILURE(testsupport::CreateChildDisk(Path("base.tqdk"), Path("top.tqdk")));
      testsupport::WriteDiskSector(Path("top.tqdk"), 2, 'b');
      // The CD-ROM entry names an image that is not created here; it serves the refusal test,
      // which needs a device that exists but is not a disk.
      OpenText(std::string(devicetest::kMinimal) +
               "displayName = \"vm\"\nscsi0.present = \"TRUE\"\n"
               "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"top.tqdk\"\n"
               "scsi0:1.present = \"TRUE\"\nscsi0:1.deviceType = \"cdrom-image\"\n"
               "scsi0:1.fileName = \"setup.iso\"\n");
   }

   // Reads through the named disk's chain, so a sector missing from a child gives its parent's
   // data, or zeros if no link holds it.
   std::string Sector(const std::string &disk, uint64_t sector)
   {
      return testsupport::ReadDiskSector(Path(disk), sector);
   }
};

TEST_F(DiskPromoteTest, TheWholeChainBecomesOneNewDisk)
{
   ASSERT_NO_FATAL_FAILURE(OpenVmWithChain());
   Completion done;
   // With no promote running the cancel succeeds, and the promote that follows is not stopped by
   // it.
   EXPECT_TRUE(ZestroOffline_DiskPromoteDiskCancel(handle_, Completion::Callback, &done))
      << done.text;

   Reports reports;
   // Offset 0 is the VM's own link and 2 the number of links, so the copy takes in top.tqdk and
   // its parent base.tqdk.
   ASSERT_TRUE(ZestroOffline_DiskPromoteDisk(handle_, Reports::Callback, &reports, "scsi0:0", 0,
                                             2))
      << reports.final.text;
   EXPECT_GE(reports.progress, 1);
   std::optional<std::string> name = Stored("scsi0:0.fileName");
   ASSERT_TRUE(name.has_value());
   EXPECT_NE(name->find("top-cl1.tqdk"), std::string::npos) << *name;
   // Keeps what follows the last slash. Without a slash rfind gives npos, and npos + 1 wraps to 0,
   // so the whole name is kept.
   std::string promoted = name->substr(name->rfind('/') + 1);
   // Sector 1 came from the base and sector 2 from the top link, so the two reads show that both
   // were copied.
   EXPECT_EQ(Sector(promoted, 1), std::string(512, 'a'));
   EXPECT_EQ(Sector(promoted, 2), std::string(512, 'b'));
   // No snapshot was taken in this VM, and both old links are deleted once the configuration names
   // the copy.
   EXPECT_FALSE(testsupport::Exists(Path("top.tqdk")));
   EXPECT_FALSE(testsupport::Exists(Path("base.tqdk")));

   /* A second promote of the new single-link disk keeps its data. */
   Reports again;
   ASSERT_TRUE(ZestroOffline_DiskPromoteDisk(handle_, Reports::Callback, &again, "scsi0:0", 0, 1))
      << again.final.text;
   name = Stored("scsi0:0.fileName");
   ASSERT_TRUE(name.has_value());
   // The number in the name is raised, from top-cl1 to top-cl2, instead of a second suffix being
   // added.
   EXPECT_NE(name->find("top-cl2.tqdk"), std::string::npos) << *name;
   EXPECT_EQ(Sector(name->substr(name->rfind('/') + 1), 2), std::string(512, 'b'));
   EXPECT_FALSE(testsupport::Exists(Path(promoted)));
}

TEST_F(DiskPromoteTest, ACancelledPromoteLeavesTheChainAsItWas)
{
   ASSERT_NO_FATAL_FAILURE(OpenVmWithChain());
   // Read before the promote, so that the comparison below covers the whole configuration and not
   // just the disk's entry.
   std::string cfg = testsupport::ReadAll(path_);
   Reports reports;
   reports.cancelOn = handle_;
   EXPECT_FALSE(ZestroOffline_DiskPromoteDisk(handle_, Reports::Callback, &reports, "scsi0:0", 0,
                                              2));
   EXPECT_GE(reports.progress, 1);
   EXPECT_NE(reports.final.text.find("The operation was cancelled by the user."),
             std::string::npos)
      << reports.final.text;
   EXPECT_EQ(testsupport::ReadAll(path_), cfg);
   // The unfinished copy must be gone as well, while the old chain still reads both sectors.
   EXPECT_FALSE(testsupport::Exists(Path("top-cl1.tqdk")));
   EXPECT_EQ(Sector("top.tqdk", 1), std::string(512, 'a'));
   EXPECT_EQ(Sector("top.tqdk", 2), std::string(512, 'b'));
}

/* d.tqdk ('a', snapshot 1's) <- d-000001.tqdk ('b', snapshot 2's) <-
 * d-000002.tqdk ('c', the VM's): promoting snapshot 2's link puts one copy
 * of it and its parent in its place, under the VM's delta; the base link
 * of the chain cannot be promoted that way and stays as it was. */
TEST_F(DiskPromoteTest, ALinkUnderASnapshotIsReplacedByItsCopy)
{
   ASSERT_NO_FATAL_FAILURE(testsupport::CreateSparseDisk(Path("d.tqdk")));
   testsupport::WriteDiskSector(Path("d.tqdk"), 1, 'a');
   OpenText(std::string(devicetest::kMinimal) +
            "displayName = \"vm\"\nscsi0.present = \"TRUE\"\n"
            "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"d.tqdk\"\n");
   // The names are those the two snapshots are expected to create, in order. The write after each
   // one therefore lands in the VM's newest delta.
   for (const char *delta : {"d-000001.tqdk", "d-000002.tqdk"}) {
      Completion done;
      ASSERT_TRUE(ZestroOffline_SnapshotTake(handle_, Completion::Callback, &done, "s", "", 0, 0,
                                             false, false, ZestroBlob{nullptr, 0}))
         << done.text;
      // Index 7 is the last digit of the number: '1' in d-000001.tqdk selects sector 2 and 'b',
      // while '2' in d-000002.tqdk selects sector 3 and 'c'.
      testsupport::WriteDiskSector(Path(delta), delta[7] == '1' ? 2 : 3,
                                  delta[7] == '1' ? 'b' : 'c');
   }

   Completion base;
   // vm.tqsd is saved because it names the snapshots' disks; a refused promote must leave it byte
   // for byte the same.
   std::string db = testsupport::ReadAll(Path("vm.tqsd"));
   // Offsets count down from the VM's disk: 0 is d-000002.tqdk, 1 is d-000001.tqdk and 2 is the
   // base d.tqdk.
   EXPECT_FALSE(ZestroOffline_DiskPromoteDisk(handle_, Completion::Callback, &base, "scsi0:0", 2,
                                              1));
   EXPECT_NE(base.text.find("An error occurred while promoting disk: "), std::string::npos)
      << base.text;
   EXPECT_FALSE(testsupport::Exists(Path("d-cl1.tqdk")));
   EXPECT_EQ(testsupport::ReadAll(Path("vm.tqsd")), db);

   Reports reports;
   ASSERT_TRUE(ZestroOffline_DiskPromoteDisk(handle_, Reports::Callback, &reports, "scsi0:0", 1,
                                             1))
      << reports.final.text;
   EXPECT_FALSE(testsupport::Exists(Path("d-000001.tqdk")));
   ASSERT_TRUE(testsupport::Exists(Path("d-cl1.tqdk")));
   // The VM's delta must now have d-cl1.tqdk as its parent: it still reads 'a' and 'b', although
   // the link that held 'b' is gone.
   EXPECT_EQ(Sector("d-000002.tqdk", 1), std::string(512, 'a'));
   EXPECT_EQ(Sector("d-000002.tqdk", 2), std::string(512, 'b'));
   EXPECT_EQ(Sector("d-000002.tqdk", 3), std::string(512, 'c'));
   // Sector 3 belongs to the VM's delta above the promoted link, so its data must not appear in
   // the copy.
   EXPECT_EQ(Sector("d-cl1.tqdk", 3), std::string(512, '\0'));
   // The copy is a new file; nothing from the deltas was written down into the base.
   EXPECT_EQ(Sector("d.tqdk", 2), std::string(512, '\0'));
   EXPECT_EQ(Stored("scsi0:0.fileName"), "d-000002.tqdk");
   db = testsupport::ReadAll(Path("vm.tqsd"));
   // Snapshot 2 has to name the copy, since its former disk file no longer exists. The VM's own
   // entry in the configuration does not change.
   EXPECT_NE(db.find("d-cl1.tqdk"), std::string::npos) << db;
   EXPECT_EQ(db.find("d-000001.tqdk"), std::string::npos) << db;
}

TEST_F(DiskPromoteTest, RefusalsLeaveTheChainAsItWas)
{
   struct Case {
      const char *label;
      // The chain has two links, at offsets 0 and 1. Offset 2 starts past its end, and offset 1
      // with two links would need a link at offset 2.
      int32_t offset, numLinks;
      const char *message;
   } cases[] = {
      {"scsi0:16", 0, 1, "Device label 'scsi0:16' is invalid."},
      {"scsi0:1", 0, 1, "Cannot modify 'scsi0:1' because it is not a virtual disk."},
      {"scsi0:0", 2, 1, "Promote disk failed for scsi0:0: "},
      {"scsi0:0", 1, 2, "Promote disk failed for scsi0:0: "},
   };
   // One VM serves all four cases, which works because each refusal must leave it as the next one
   // expects it.
   ASSERT_NO_FATAL_FAILURE(OpenVmWithChain());
   std::string cfg = testsupport::ReadAll(path_);
   std::string top = testsupport::ReadAll(Path("top.tqdk"));
   std::string base = testsupport::ReadAll(Path("base.tqdk"));
   for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      Completion done;
      EXPECT_FALSE(ZestroOffline_DiskPromoteDisk(handle_, Completion::Callback, &done, c.label,
                                                 c.offset, c.numLinks));
      EXPECT_NE(done.text.find(c.message), std::string::npos) << done.text;
      // Configuration and both disk files are compared in full, so even a changed header in a disk
      // would be noticed.
      EXPECT_EQ(testsupport::ReadAll(path_), cfg);
      EXPECT_EQ(testsupport::ReadAll(Path("top.tqdk")), top);
      EXPECT_EQ(testsupport::ReadAll(Path("base.tqdk")), base);
   }
}

}  // namespace
