/*
 * Disks and snapshots of a running VM through tolvik alone: the stand-in
 * started by "Power Start" runs each command on its own offline handle of
 * the VM, so what it says lands in the VM's disk files and snapshot
 * database, and the running VM's listings show it.
 */
#include <string>

#include "disklib/diskLib.h"
#include "zestroOnline/tests/zestroOnlineTestUtil.h"

namespace {

using onlinetest::Tolvik;

// The disk is named without a directory, so the test creates disk.tqdk next to the configuration
// file.
const char kVm[] = ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"19\"\n"
                   "memsize = \"1024\"\nscsi0.present = \"TRUE\"\nscsi0.virtualDev = \"lsilogic\"\n"
                   "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"disk.tqdk\"\n";

// Reads a disk's capacity, in sectors, straight from the disk file, independently of what tolvik
// prints. On failure it records a test failure and returns 0, which matches none of the sizes
// expected below.
uint64_t Capacity(const std::string &path)
{
   DiskHandle h = nullptr;
   DiskLibInfo *info = nullptr;
   DiskLibError err = DiskLib_Open(path.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY, nullptr, &h);
   // When the open succeeded but the info could not be read, the handle is closed here, because
   // the error branch below returns without closing anything.
   if (err == 0 && (err = DiskLib_GetInfo(h, &info)) != 0) {
      DiskLib_Close(h);
   }
   if (err != 0) {
      ADD_FAILURE() << path << ": " << DiskLib_Err2String(err);
      return 0;
   }
   // Copied out before the info is freed, since the return comes after both releases.
   uint64_t capacity = info->capacity;
   DiskLib_FreeInfo(info);
   DiskLib_Close(h);
   return capacity;
}

class StorageLifeTest : public onlinetest::OnlineStartTest {
protected:
   // The library is initialised in the test process as well, because Capacity opens disks here and
   // not through tolvik.
   void SetUp() override
   {
      OnlineStartTest::SetUp();
      DiskLib_Init();
   }
};

TEST_F(StorageLifeTest, DisksAndSnapshotsOfARunningVm)
{
   std::string vm = MakeVm("storage", "");
   filetest::WriteAll(vm, kVm);
   vms_.push_back(vm);
   std::string dir = vm.substr(0, vm.rfind('/'));
   std::string disk = dir + "/disk.tqdk";
   // Ends in a space so that a command can be appended directly; the quotes keep the path one
   // argument.
   std::string q = "'" + vm + "' ";
   auto [created, createdStatus] =
      Tolvik("Disk Create -f '" + disk + "' -a lsilogic -s 64MB -t 0");
   ASSERT_EQ(createdStatus, 0) << created;
   // 64 MB in 512-byte sectors: 64 * 1048576 / 512 = 131072.
   ASSERT_EQ(Capacity(disk), 131072u);
   auto [start, startStatus] = Tolvik(q + "Power Start");
   ASSERT_EQ(startStatus, 0) << start;

   // The number is the new total in sectors, not an increment: 262144 sectors are 128 MB, twice
   // the size at creation.
   auto [extend, extendStatus] = Tolvik(q + "Disk Extend scsi0:0 262144");
   EXPECT_EQ(extendStatus, 0) << extend;
   EXPECT_EQ(Capacity(disk), 262144u);

   auto [query, queryStatus] = Tolvik(q + "Disk query -f json");
   EXPECT_EQ(queryStatus, 0) << query;
   for (const char *key : {"\"numShrinkable\"", "\"reclaimableSpace\"", "\"shrinkableDiskNames\"",
                           "\"shrinkableDisks\"", "\"label\" : \"scsi0:0\""}) {
      EXPECT_NE(query.find(key), std::string::npos) << key << "\n" << query;
   }

   // With no branch operation running, the command has to fail with exit status 255 and say why.
   auto [cancel, cancelStatus] = Tolvik(q + "Disk BranchCancel");
   EXPECT_EQ(cancelStatus, 255);
   EXPECT_NE(cancel.find("A disk branch operation is not running."), std::string::npos)
      << cancel;

   auto [take, takeStatus] = Tolvik(q + "Snapshot Take snapA");
   EXPECT_EQ(takeStatus, 0) << take;
   std::string tqsd = dir + "/storage.tqsd";
   // Fatal on failure, because the steps that follow read this database.
   ASSERT_TRUE(filetest::Exists(tqsd)) << take;
   EXPECT_NE(filetest::ReadAll(tqsd).find("snapA"), std::string::npos);
   auto [tree, treeStatus] = Tolvik(q + "Snapshot query -f json");
   EXPECT_EQ(treeStatus, 0) << tree;
   EXPECT_NE(tree.find("\"displayName\" : \"snapA\""), std::string::npos) << tree;
   size_t at = tree.find("\"currentUID\" : ");
   ASSERT_NE(at, std::string::npos) << tree;
   // 15 is the length of the key searched for above, with its quotes, spaces and colon. The value
   // runs up to the next comma or line end, so "currentUID" : 1, gives "1".
   std::string uid = tree.substr(at + 15, tree.find_first_of(",\n", at + 15) - at - 15);
   EXPECT_NE(tree.find("\"uid\" : " + uid), std::string::npos) << tree;
   auto [del, delStatus] = Tolvik(q + "Snapshot Delete " + uid);
   EXPECT_EQ(delStatus, 0) << del;
   // Deleting the snapshot must remove its name from the database, while the file itself remains
   // and is read again for snapB.
   EXPECT_EQ(filetest::ReadAll(tqsd).find("snapA"), std::string::npos);
   /* With memory: taken as the simulated VM takes one, marked powered on. */
   auto [memory, memoryStatus] = Tolvik(q + "Snapshot Take -m snapB");
   EXPECT_EQ(memoryStatus, 0) << memory;
   std::string db = filetest::ReadAll(tqsd);
   EXPECT_NE(db.find("snapB"), std::string::npos) << db;
   EXPECT_NE(db.find(".type = \"1\""), std::string::npos) << db;

   // The log shows where the commands ran: both the extend and the snapshot must have been handed
   // to the worker.
   std::string log = filetest::ReadAll(dir + "/norvane-tqx.log");
   EXPECT_NE(log.find("Disk_Extend runs on the worker"), std::string::npos) << log;
   EXPECT_NE(log.find("Snapshot_Take runs on the worker"), std::string::npos) << log;

   auto [stop, stopStatus] = Tolvik(q + "Power Stop -o hard");
   EXPECT_EQ(stopStatus, 0) << stop;
   End(vm);
}

}  // namespace
