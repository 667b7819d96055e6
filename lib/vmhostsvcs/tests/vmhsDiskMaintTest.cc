// The in-place disk commands as a client writes them: shrinkDisk of a
// managed VM's disk reclaims its zeroed grains, and refuses a command
// without a disk or with a disk the VM does not use.
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "disklib/diskLib.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "testsupport/testDisks.h"
#include "vmhsTestUtil.h"

namespace {

using vmhstest::Get;
using vmhstest::WaitFor;

// Each test writes a command entry through client_, waits for its outcome text, and then opens or
// reads the disk files themselves, so a command that merely reports success does not pass.
class VmhsDiskMaintTest : public vmhstest::StartedHostTest {
protected:
   // The inputs go in while the entry is still open, and EndEntry then hands it over as a whole.
   // The returned path ends in a slash, because callers append nodes such as
   // "op/growDisk/out/didResizePartition" to it.
   std::string Command(const std::string &op, const std::map<std::string, std::string> &in)
   {
      std::string entry = vmhstest::BeginEntry(client_, Root() + "util/disk/cmd/", op, in);
      vmhstest::EndEntry(client_);
      return entry;
   }

   // The text is "done", or "error" with a code and usually a message, which is why most refusals
   // below compare just the front of it.
   std::string Outcome(const std::string &entry)
   {
      return vmhstest::CommandOutcome(client_, entry);
   }

   // Sectors are 512 bytes, so the buffer is exactly the one sector that the call asks to write.
   void WriteSector(DiskHandle h, uint64_t sector, char fill)
   {
      std::string data(512, fill);
      EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Write(h, sector, 1, data.data(), nullptr, nullptr)),
                0u);
   }

   /* vms/a/d.tqdk: grain 0 holds 'a' at sector 1, grains 1..9 were written
    * and zeroed again. */
   std::string MakeDisk()
   {
      // The result is not checked, since a directory that is already there does no harm.
      mkdir(Path("vms/a").c_str(), 0755);
      std::string path = Path("vms/a/d.tqdk");
      testsupport::CreateSparseDisk(path);
      DiskHandle h = nullptr;
      EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(path.c_str(), DISKLIB_OPEN_LOCK, nullptr, &h)),
                0u);
      if (h != nullptr) {
         WriteSector(h, 1, 'a');
         // A grain is 128 sectors here, so g * 128 is the first sector of grain g: g = 3 writes
         // sector 384. One sector is enough to make the disk hold that grain.
         for (uint64_t g = 1; g < 10; g++) {
            WriteSector(h, g * 128, 'x');
         }
         // Zeroing the one sector written in each of these grains leaves nine grains that take up
         // room but hold nothing but zeros, which is what shrinkDisk is there to give back.
         for (uint64_t g = 1; g < 10; g++) {
            WriteSector(h, g * 128, '\0');
         }
         // The disk was opened with a lock, so the handle has to be closed before a command opens
         // the same disk.
         DiskLib_Close(h);
      }
      return path;
   }

   /* vms/a with its disk d.tqdk, managed: the disk's path and the VM's. */
   void ManageVmWithDisk(std::string *disk, char *vmPath)
   {
      // The file name in the configuration is relative and names the disk that MakeDisk puts into
      // the same directory, vms/a.
      std::string cfg = MakeVm("a", "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                                    "scsi0:0.fileName = \"d.tqdk\"\n");
      *disk = MakeDisk();
      // A fatal assertion leaves this helper but not the test that called it, so callers wrap the
      // call in ASSERT_NO_FATAL_FAILURE. Otherwise they would go on with a vmPath that was never
      // filled in.
      ASSERT_EQ(VMHS_ManageVM(instance_, cfg.c_str(), nullptr, 0, nullptr, nullptr, nullptr,
                              vmPath, nullptr),
                0);
   }
};

TEST_F(VmhsDiskMaintTest, ShrinkDiskReclaimsZeroedGrainsOfAManagedVmsDisk)
{
   std::string disk;
   char vmPath[VMDB_PATH_SIZE];
   ASSERT_NO_FATAL_FAILURE(ManageVmWithDisk(&disk, vmPath));
   struct stat before, after;
   ASSERT_EQ(stat(disk.c_str(), &before), 0);
   std::string entry = Command("shrinkDisk", {{"file", disk}, {"vmPath", vmPath}});
   EXPECT_EQ(Outcome(entry), "done");
   ASSERT_EQ(stat(disk.c_str(), &after), 0);
   // The size of the file itself must drop, not merely some count in the disk's tables.
   EXPECT_LT(after.st_size, before.st_size);
   DiskHandle h = nullptr;
   ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(disk.c_str(), DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK,
                                             nullptr, &h)),
             0u);
   // The buffer starts as '?' so that a read which delivers nothing cannot look like the expected
   // data. Sector 1 lies in grain 0, the one grain with contents to keep.
   std::string data(512, '?');
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Read(h, 1, 1, &data[0], nullptr, nullptr)), 0u);
   EXPECT_EQ(data, std::string(512, 'a'));
   DiskLib_Close(h);
   /* The busy mark went with the report. */
   EXPECT_EQ(Get(client_, std::string(vmPath) + "vmhsBusy"), "");

   /* Refusals: no disk named, a disk the VM does not use, no VM at all. */
   struct Case {
      std::map<std::string, std::string> in;
      std::string want;
   } cases[] = {
      {{{"vmPath", vmPath}}, "error -6"},
      {{{"file", Path("vms/a/none.tqdk")}, {"vmPath", vmPath}},
       "error -1 A required file was not found"},
      {{{"file", disk}}, "error -1 One of the parameters is invalid"},
   };
   // Each outcome is cut to the length of the expected text, so a case may give the code alone or
   // the code with the start of its message.
   for (const Case &c : cases) {
      std::string outcome = Outcome(Command("shrinkDisk", c.in));
      EXPECT_EQ(outcome.substr(0, c.want.size()), c.want) << outcome;
   }
}

// Both versions are stamped on the same disk in turn. After "14" the descriptor says 14, so the 21
// found after "1" must come from the second command.
TEST_F(VmhsDiskMaintTest, ConvertHwVersionStampsTheDiskAndAnOldVersionBecomesTheNewest)
{
   std::string disk;
   char vmPath[VMDB_PATH_SIZE];
   ASSERT_NO_FATAL_FAILURE(ManageVmWithDisk(&disk, vmPath));
   struct Case {
      const char *version;
      const char *stamped;
   } cases[] = {{"14", "14"}, {"1", "21"}};
   for (const Case &c : cases) {
      // The disk is given by its bare name this time, so it has to be found by way of the VM in
      // vmPath.
      std::string entry = Command("convertHwVersion",
                                  {{"file", "d.tqdk"}, {"vmPath", vmPath}, {"hwVersion", c.version}});
      EXPECT_EQ(Outcome(entry), "done") << c.version;
      std::string desc = filetest::ReadAll(disk);
      EXPECT_NE(desc.find(std::string("ddb.virtualHWVersion = \"") + c.stamped + "\""),
                std::string::npos)
         << c.version << "\n" << desc.substr(0, 600);
   }
   std::string missing = Outcome(Command("convertHwVersion", {{"file", Path("none.tqdk")}}));
   EXPECT_EQ(missing.substr(0, 8), "error -1") << missing;
}

TEST_F(VmhsDiskMaintTest, ConvertingAVmStampsItsIdeAndScsiDisksButNotItsSataDisk)
{
   std::string cfg = MakeVm("a", "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"i.tqdk\"\n"
                                 "scsi0.present = \"TRUE\"\nscsi0:3.present = \"TRUE\"\n"
                                 "scsi0:3.fileName = \"s.tqdk\"\n"
                                 "sata0.present = \"TRUE\"\nsata0:0.present = \"TRUE\"\n"
                                 "sata0:0.fileName = \"t.tqdk\"\n");
   for (const char *d : {"i", "s", "t"}) {
      testsupport::CreateSparseDisk(Path(std::string("vms/a/") + d + ".tqdk"));
   }
   char vmPath[VMDB_PATH_SIZE];
   ASSERT_EQ(VMHS_ManageVM(instance_, cfg.c_str(), nullptr, 0, nullptr, nullptr, nullptr, vmPath,
                           nullptr),
             0);
   // The stamp must be absent from all three disks first, or finding it afterwards would prove
   // nothing about the conversion.
   const std::string stamp = "ddb.virtualHWVersion = \"18\"";
   for (const char *d : {"i", "s", "t"}) {
      std::string desc = filetest::ReadAll(Path(std::string("vms/a/") + d + ".tqdk"));
      ASSERT_EQ(desc.find(stamp), std::string::npos) << d;
   }
   // This calls the function directly instead of writing a command entry, and it names the VM, not
   // a disk: the disks come from the VM's configuration.
   EXPECT_EQ(VMHSUtilDiskConvertHwVersion(client_, Root().c_str(), vmPath, 18), 0);
   struct Case {
      const char *disk;
      bool stamped;
   } cases[] = {{"i", true}, {"s", true}, {"t", false}};
   for (const Case &c : cases) {
      std::string desc = filetest::ReadAll(Path(std::string("vms/a/") + c.disk + ".tqdk"));
      EXPECT_EQ(desc.find(stamp) != std::string::npos, c.stamped) << c.disk;
   }
   // The commands it ran never reached the tree.
   uint32_t count = 1;
   // The count starts at 1, so a call that succeeds without setting it fails the next check.
   EXPECT_EQ(Vmdb_GetNumChildren(client_, (Root() + "util/disk/cmd/##").c_str(), &count), 0);
   EXPECT_EQ(count, 0u);
}

TEST_F(VmhsDiskMaintTest, GrowDiskGrowsTheDiskAndLeavesThePartitionAlone)
{
   std::string disk = MakeDisk();
   // The capacity is in sectors: 4096 of them make 2 MiB, and the same number is expected back
   // from the disk's info below.
   std::string entry = Command("growDisk", {{"file", disk}, {"capacity", "4096"}});
   EXPECT_EQ(Outcome(entry), "done");
   std::string resized = Get(client_, entry + "op/growDisk/out/didResizePartition");
   // Either spelling of a false boolean is accepted.
   EXPECT_TRUE(resized == "0" || resized == "false") << resized;
   DiskHandle h = nullptr;
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_OpenWithInfo(disk.c_str(),
                                                     DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK,
                                                     nullptr, &h, &info)),
             0u);
   EXPECT_EQ(info->capacity, 4096u);
   std::string data(512, '?');
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Read(h, 1, 1, &data[0], nullptr, nullptr)), 0u);
   EXPECT_EQ(data, std::string(512, 'a'));
   // The info was handed out along with the handle but is released by its own call.
   DiskLib_FreeInfo(info);
   DiskLib_Close(h);

   // A named file that does not exist and a missing "file" input fail with different codes, -1 and
   // -6.
   std::string missing =
      Outcome(Command("growDisk", {{"file", Path("none.tqdk")}, {"capacity", "4096"}}));
   EXPECT_EQ(missing.substr(0, 8), "error -1") << missing;
   EXPECT_EQ(Outcome(Command("growDisk", {{"capacity", "4096"}})).substr(0, 8), "error -6");
}

TEST_F(VmhsDiskMaintTest, MigrateDiskRewritesTheDiskIntoTheAskedType)
{
   std::string disk;
   char vmPath[VMDB_PATH_SIZE];
   ASSERT_NO_FATAL_FAILURE(ManageVmWithDisk(&disk, vmPath));
   // The cases run on one disk in order, so the second conversion starts from the flat disk that
   // the first one made, and the data at sector 1 has to survive both.
   struct Case {
      const char *type;
      DiskLibCreateType want;
   } cases[] = {
      {"3", DISKLIB_CREATETYPE_MONOLITHIC_FLAT},
      {"7", DISKLIB_CREATETYPE_2GB_SPARSE},
   };
   for (const Case &c : cases) {
      std::string entry =
         Command("migrateDisk", {{"file", disk}, {"vmPath", vmPath}, {"createType", c.type}});
      EXPECT_EQ(Outcome(entry), "done") << c.type;
      DiskHandle h = nullptr;
      DiskLibInfo *info = nullptr;
      ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_OpenWithInfo(disk.c_str(),
                                                        DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK,
                                                        nullptr, &h, &info)),
                0u);
      EXPECT_EQ(info->createType, c.want) << c.type;
      std::string data(512, '?');
      EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Read(h, 1, 1, &data[0], nullptr, nullptr)), 0u);
      EXPECT_EQ(data, std::string(512, 'a'));
      DiskLib_FreeInfo(info);
      DiskLib_Close(h);
      // A finished conversion must leave no working file with this suffix beside the disk.
      EXPECT_FALSE(filetest::Exists(disk + "-converttmp"));
   }
   EXPECT_EQ(Get(client_, std::string(vmPath) + "vmhsBusy"), "");

   /* Types it does not make, no type at all, no disk. */
   std::map<std::string, std::string> before;
   // Names and contents of every file in the VM's directory are kept, so the comparison at the end
   // notices a file that was added, removed or altered by a refused command.
   for (const std::string &f : filetest::List(Path("vms/a"))) {
      before[f] = filetest::ReadAll(Path("vms/a/" + f));
   }
   struct Refusal {
      std::map<std::string, std::string> in;
      std::string want;
   } refusals[] = {
      {{{"file", disk}, {"createType", "22"}}, "error -6"},
      {{{"file", disk}}, "error -6"},
      {{{"createType", "2"}}, "error -6"},
      {{{"file", Path("vms/a/none.tqdk")}, {"createType", "2"}}, "error -1"},
   };
   for (const Refusal &r : refusals) {
      std::string outcome = Outcome(Command("migrateDisk", r.in));
      EXPECT_EQ(outcome.substr(0, r.want.size()), r.want) << outcome;
   }
   std::map<std::string, std::string> after;
   for (const std::string &f : filetest::List(Path("vms/a"))) {
      after[f] = filetest::ReadAll(Path("vms/a/" + f));
   }
   EXPECT_EQ(after, before);
}

}  // namespace
