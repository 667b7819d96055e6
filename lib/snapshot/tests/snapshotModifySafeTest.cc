/*
 * Whether a disk may be changed in place, judged from the VMs whose
 * configurations lie beside it: a disk no VM's snapshots hold is safe, a
 * snapshot's read-only parent is not (and the user is told which disks
 * are), a disk with snapshots is not for operations that need a disk
 * without any, and a suspended VM's disk is not when that is asked.
 */
#include <gtest/gtest.h>

#include <string>

#include "snapshot/snapshot.h"
#include "snapshot/files/snapshotModifySafe.h"
#include "snapshotVmTest.h"


namespace {

using testsupport::WriteAll;

class SnapshotModifySafeTest : public snapshottest::SnapshotVmTest {
protected:
   SnapshotModifySafeTest() : SnapshotVmTest("modifysafe") {}

   void MakeVM(const std::string &extra = "")
   {
      CreateDisk("d0.tqdk");
      WriteAll(tqx_, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                     "virtualHW.version = \"21\"\ndisplayName = \"vm\"\n"
                     "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                     "scsi0:0.fileName = \"d0.tqdk\"\n" +
                        extra);
      WriteAll(Path("vm.tqsd"), ".encoding = \"UTF-8\"\n");
   }

   void Take()
   {
      int32_t uid = 0;
      ASSERT_EQ(Snapshot_Take(tqx_.c_str(), nullptr, nullptr, "snap", "", 0, 0, nullptr, 0,
                              nullptr, nullptr, &uid, nullptr)
                   .code,
                SNAPSHOT_SUCCESS);
   }
};

TEST_F(SnapshotModifySafeTest, ADiskNoSnapshotHoldsIsSafe)
{
   CreateDisk("alone.tqdk");
   EXPECT_TRUE(Snapshot_IsDiskModifySafe(Path("alone.tqdk").c_str()));
   EXPECT_TRUE(Snapshot_IsBaseDiskModifySafe(Path("alone.tqdk").c_str()));

   MakeVM();
   EXPECT_TRUE(Snapshot_IsDiskModifySafe(Path("d0.tqdk").c_str()));
   EXPECT_TRUE(Snapshot_IsBaseDiskModifySafe(Path("d0.tqdk").c_str()));
   EXPECT_TRUE(Logged("disk file found as part of current state."));
}

TEST_F(SnapshotModifySafeTest, ASnapshotsParentIsReadOnlyAndTheCurrentChildIsNamed)
{
   MakeVM();
   Take();
   EXPECT_FALSE(Snapshot_IsDiskModifySafe(Path("d0.tqdk").c_str()));
   EXPECT_TRUE(Logged("This disk is read-only in the snapshot chain in '" + tqx_ + "'."));
   EXPECT_TRUE(Logged("In this chain you may only modify the following disk(s):"));
   EXPECT_TRUE(Logged("   - " + Path("d0-000001.tqdk")));

   // The running state's child may change, except by operations that need a
   // disk without snapshots.
   cap_.lines.clear();
   EXPECT_TRUE(Snapshot_IsDiskModifySafe(Path("d0-000001.tqdk").c_str()));
   for (auto check : {Snapshot_IsBaseDiskModifySafe, Snapshot_IsDiskShrinkSafe,
                      Snapshot_IsDiskDefragmentSafe}) {
      cap_.lines.clear();
      EXPECT_FALSE(check(Path("d0-000001.tqdk").c_str()));
      EXPECT_TRUE(Logged("This disk is part of a snapshot chain in '" + tqx_ + "'."));
   }
}

TEST_F(SnapshotModifySafeTest, WhatTheScanPassesOverOrRefuses)
{
   MakeVM();
   Take();
   WriteAll(tqx_, Cfg() + "checkpoint.vmState = \"vm.tqss\"\n");
   std::string base = Path("d0.tqdk");
   std::string child = Path("d0-000001.tqdk");
   // A suspended VM's disk, only when asked.
   EXPECT_FALSE(Snapshot_IsDiskModifySafe(child.c_str()));
   EXPECT_TRUE(Logged("The disk " + child + " is attached to a suspended virtual machine."));
   EXPECT_TRUE(Snapshot_IsDiskModifySafeIgnoreSuspend(child.c_str()));

   // A configuration whose name is in upper case is not read.
   ASSERT_EQ(rename(tqx_.c_str(), Path("VM.TQX").c_str()), 0);
   EXPECT_TRUE(Snapshot_IsDiskModifySafe(base.c_str()));
   ASSERT_EQ(rename(Path("VM.TQX").c_str(), tqx_.c_str()), 0);

   // A configuration that cannot be read leaves no informed answer.
   ASSERT_EQ(mkdir(Path("broken.cfg").c_str(), 0700), 0);
   cap_.lines.clear();
   EXPECT_FALSE(Snapshot_IsDiskModifySafeIgnoreSuspend(child.c_str()));
   EXPECT_TRUE(Logged("Failed to analyze snapshot chain '" + Path("broken.cfg") + "'."));
}

TEST_F(SnapshotModifySafeTest, AConfigurationNamesTheDiskByPathOrBaseName)
{
   MakeVM("scsi0:0.mode = \"independent-nonpersistent\"\nscsi0:0.redo = \"d0.REDO\"\n"
          "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"" +
          Path("other.tqdk") + "\"\nscsi0:2.present = \"TRUE\"\n");
   const struct {
      std::string disk;
      bool found;
      bool hasRedo;
      const char *mode;
   } cases[] = {
      {Path("d0.tqdk"), true, true, "independent-nonpersistent"},
      {Path("OTHER.tqdk"), true, false, "persistent"},
      {"/elsewhere/D0.TQDK", true, true, "independent-nonpersistent"},
      {Path("none.tqdk"), false, false, nullptr},
   };
   for (const auto &c : cases) {
      bool found = false, hasRedo = false, suspended = true;
      char *mode = nullptr;
      ASSERT_TRUE(FindDiskInConfig(tqx_.c_str(), c.disk.c_str(), &found, &hasRedo, &mode,
                                   &suspended))
         << c.disk;
      EXPECT_EQ(found, c.found) << c.disk;
      EXPECT_EQ(hasRedo, c.hasRedo) << c.disk;
      EXPECT_FALSE(suspended);
      EXPECT_EQ(mode != nullptr ? std::string(mode) : "<none>", c.mode ? c.mode : "<none>");
      free(mode);
   }
   EXPECT_TRUE(Logged("fileName for scsi0:2 is missing in the config file " + tqx_ + "."));
   bool found, hasRedo, suspended;
   EXPECT_FALSE(FindDiskInConfig(Path("absent.tqx").c_str(), "d0.tqdk", &found, &hasRedo,
                                 nullptr, &suspended));
}

}  // namespace
