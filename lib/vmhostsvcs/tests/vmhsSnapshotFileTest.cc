/*
 * The snapshot-file commands at their edges (a VM without a snapshot
 * tree, a list of no items) and
 * the host disk command defragmentDisk: a plain disk, a disk of a VM with
 * a snapshot database, and the refusals.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "disklib/diskLib.h"
#include "testsupport/testDisks.h"
#include "testsupport/testFiles.h"
#include "vmhostsvcs/tests/vmhsTestUtil.h"
#include "vmhostsvcs/vmhsSnapshotInt.h"

namespace {

using vmhstest::Get;
using vmhstest::Has;

class VmhsSnapshotFileTest : public vmhstest::VmTest {
protected:
   std::string DiskCommand(const std::map<std::string, std::string> &in)
   {
      std::string entry =
         vmhstest::BeginEntry(client_, Root() + "util/disk/cmd/", "defragmentDisk", in);
      vmhstest::EndEntry(client_);
      return entry;
   }

   /* A sparse disk with 'a' in sector 1 and 'b' far beyond it. */
   void MakeDisk(const std::string &path)
   {
      testsupport::CreateSparseDisk(path, 8192);
      DiskHandle h = nullptr;
      ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(path.c_str(), DISKLIB_OPEN_LOCK, nullptr, &h)),
                0u);
      for (auto [sector, fill] : {std::pair<uint64_t, char>{4000, 'b'}, {1, 'a'}}) {
         std::string data(512, fill);
         EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Write(h, sector, 1, data.data(), nullptr, nullptr)),
                   0u);
      }
      DiskLib_Close(h);
   }

   char SectorOf(const std::string &path, uint64_t sector)
   {
      DiskHandle h = nullptr;
      std::string data(512, '?');
      if (DISKLIB_ERROR_CODE(DiskLib_Open(path.c_str(), DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK, nullptr, &h)) == 0) {
         DiskLib_Read(h, sector, 1, &data[0], nullptr, nullptr);
         DiskLib_Close(h);
      }
      return data[0];
   }
};

TEST_F(VmhsSnapshotFileTest, AVmWithoutASnapshotTreeHasNoMissingFiles)
{
   std::string dir = Path("vms/old");
   mkdir(dir.c_str(), 0755);
   cfg_ = dir + "/old.tqx";
   testsupport::WriteAll(cfg_, ".encoding = \"UTF-8\"\nconfig.version = \"7\"\n"
                               "virtualHW.version = \"4\"\ndisplayName = \"old\"\n");
   char vmPath[VMDB_PATH_SIZE];
   ASSERT_EQ(VMHS_ManageVM(instance_, cfg_.c_str(), nullptr, 0, nullptr, nullptr, nullptr,
                           vmPath, nullptr),
             0);
   vmPath_ = vmPath;
   std::string cmd = Command("checkMissingFiles");
   EXPECT_EQ(Outcome(cmd), "done");
   EXPECT_FALSE(Has(client_, cmd + "op/checkMissingFiles/out/filename"));
   /* The others have no snapshot tree to work on. */
   EXPECT_EQ(Outcome(Command("poweredOffEstimateShrink")).substr(0, 8), "error -3");
}

TEST_F(VmhsSnapshotFileTest, AListOfNoItemsLeavesThePublishedOneAlone)
{
   Manage();
   ASSERT_EQ(Outcome(Command("createSnapshot", {{"displayName", "s1"}})), "done");
   ASSERT_EQ(Outcome(Command("snapshotSetMRU", {{"maxItems", "3"}})), "done");
   ASSERT_EQ(Get(client_, vmPath_ + "snapshot/mru/maxItems"), "3");
   /* No items: the list is not touched. */
   EXPECT_EQ(Outcome(Command("snapshotSetMRU", {{"maxItems", "0"}})), "done");
   EXPECT_EQ(Get(client_, vmPath_ + "snapshot/mru/maxItems"), "3");
}

/* A host sub-command of a client-numbered command is named after the
 * client and a process-wide count; any other gets a new element. */
TEST(VmhsSnapshotSubCmdName, FollowsTheClientNumber)
{
   std::string first = vmhssnap::VMHSSnapshotNewSubCmdPath("/vm/#a/cmd/#1A_2/op/x/");
   ASSERT_EQ(first.rfind("##1A_u", 0), 0u) << first;
   unsigned count = (unsigned)strtoul(first.c_str() + 6, nullptr, 16);
   char next[32];
   snprintf(next, sizeof next, "##1A_u%X", count + 1);
   EXPECT_EQ(vmhssnap::VMHSSnapshotNewSubCmdPath("/vm/#a/cmd/#1A_u5/op/x/"), next);
   for (const char *plain : {"/vm/#a/cmd/#3/op/x/", "/vm/#a/cmd/#zz_1/op/x/"}) {
      EXPECT_EQ(vmhssnap::VMHSSnapshotNewSubCmdPath(plain), "") << plain;
   }
}

TEST_F(VmhsSnapshotFileTest, APlainDiskIsDefragmentedInPlace)
{
   std::string disk = Path("vms/plain.tqdk");
   MakeDisk(disk);
   EXPECT_EQ(Outcome(DiskCommand({{"file", disk}, {"progress", "1"}})), "done");
   EXPECT_EQ(SectorOf(disk, 1), 'a');
   EXPECT_EQ(SectorOf(disk, 4000), 'b');

   std::string noFile = "error -6 " + std::string(Vmdb_Err2String(-6));
   EXPECT_EQ(Outcome(DiskCommand({{"progress", "1"}})), noFile);
   /* A configuration whose undo points cannot be read. */
   vmhstest::LogLines log;
   EXPECT_EQ(Outcome(DiskCommand({{"file", disk}, {"cfgFile", Path("vms/none.tqx")}})), noFile);
   EXPECT_TRUE(log.Contains("Unable to initialize undopoint info for"));
   EXPECT_EQ(SectorOf(disk, 1), 'a');
}

TEST_F(VmhsSnapshotFileTest, ADiskOfAVmWithSnapshotsGoesThroughItsSnapshots)
{
   Manage("scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
          "scsi0:0.fileName = \"d.tqdk\"\n");
   std::string disk = cfg_.substr(0, cfg_.rfind('/')) + "/d.tqdk";
   MakeDisk(disk);
   std::string noNode = "error -6 " + std::string(Vmdb_Err2String(-6));
   EXPECT_EQ(Outcome(DiskCommand({{"file", disk}, {"vmPath", vmPath_}})), noNode);
   EXPECT_EQ(Outcome(DiskCommand({{"file", disk}, {"vmPath", vmPath_}, {"node", "scsi0:0"}})),
             "done");
   EXPECT_EQ(SectorOf(disk, 4000), 'b');
   uint32_t busy = 1;
   EXPECT_GE(Vmdb_GetNumChildren(client_, (vmPath_ + "vmhsBusy/#").c_str(), &busy), 0);
   EXPECT_EQ(busy, 0u);
}

}  // namespace
