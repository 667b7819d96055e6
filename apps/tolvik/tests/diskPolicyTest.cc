/*
 * tolvik's Disk SetPolicy and SetSpifFilters on a powered-off VM: a plain
 * policy and an empty filter list go through the disk library on the
 * device's disk; a filter policy (for which this build has no filter
 * library), a CD-ROM, a missing disk file and an invalid label are refused
 * with the message a user reads, exit 255, and leave the configuration and
 * the disk files byte for byte as they were.  On a VM with snapshots the
 * same commands work on the current link: its descriptor ends as a base
 * disk's does, and every parent stays byte for byte as it was.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testsupport/testFiles.h"
#include "tolvikTestUtil.h"

namespace {

using tolvikTest::ReadFile;
using tolvikTest::RunResult;

const char kFilterPolicy[] =
   "<storageProfile><namespace>IOFILTERS</namespace><rule>cache</rule></storageProfile>";

class DiskPolicyTest : public tolvikTest::BuiltProgramTest {
protected:
   void SetUp() override
   {
      vm_ = CopyFixture("storage.tqx", "storage.tqx");
      dir_.Write("main-flat.tqdk", std::string(16 * 512, '\0'));
      dir_.Write("main.tqdk",
                 "# Disk DescriptorFile\nversion=1\nCID=0000000a\nparentCID=ffffffff\n"
                 "createType=\"monolithicFlat\"\n\n# Extent description\n"
                 "RW 16 FLAT \"main-flat.tqdk\" 0\n\n# The Disk Data Base \n#DDB\n\n"
                 "ddb.adapterType = \"lsilogic\"\nddb.encoding = \"UTF-8\"\n");
   }

   /* Everything a refusal must leave alone. */
   std::string Files()
   {
      return ReadFile(vm_) + "|" + ReadFile(dir_.path() + "/main.tqdk") + "|" +
             ReadFile(dir_.path() + "/main-flat.tqdk");
   }

   std::string vm_;
};

TEST_F(DiskPolicyTest, APlainPolicyAndAFilterListReachTheDisk)
{
   std::string before = Files();
   for (const char *command : {"SetPolicy", "SetSpifFilters"}) {
      SCOPED_TRACE(command);
      RunResult r = Tolvik({vm_, "Disk", command, "scsi0:0", ""});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "");
   }
   /* Neither changes a configuration key, so the file is not written. */
   EXPECT_EQ(Files(), before);
}

TEST_F(DiskPolicyTest, RefusalsLeaveEveryFileAsItWas)
{
   struct Case {
      const char *command, *label, *text, *message;
   } cases[] = {
      {"SetPolicy", "scsi0:0", kFilterPolicy, "Storage policy change failure: "},
      {"SetPolicy", "scsi0:3", "", "Cannot modify 'scsi0:3' because it is not a virtual disk."},
      {"SetSpifFilters", "scsi0:3", "",
       "Cannot modify 'scsi0:3' because it is not a virtual disk."},
      {"SetPolicy", "nvme0:0", "", "Storage policy change failure: "},
      {"SetSpifFilters", "nvme0:0", "", "SPIF filters change failure: "},
      {"SetSpifFilters", "scsi0:16", "", "Device label 'scsi0:16' is invalid."},
   };
   std::string before = Files();
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.command) + " " + c.label);
      RunResult r = Tolvik({vm_, "Disk", c.command, c.label, c.text});
      EXPECT_EQ(r.status, 255);
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.out << r.err;
      EXPECT_EQ(Files(), before);
   }
}

/* A sparse disk made by "tolvik Disk Create", with n snapshots over it. */
class DiskPolicyChainTest : public tolvikTest::BuiltProgramTest {
protected:
   void MakeVM(const std::string &name, int snapshots)
   {
      root_ = dir_.path() + "/" + name;
      std::filesystem::create_directory(root_);
      RunResult r = Tolvik({"Disk", "Create", "-a", "lsilogic", "-s", "1MB", "-f",
                            root_ + "/d0.tqdk", "-t", "0"});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      vm_ = root_ + "/vm.tqx";
      testsupport::WriteAll(vm_, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                                 "virtualHW.version = \"21\"\ndisplayName = \"vm\"\n"
                                 "memsize = \"256\"\nfileSearchPath = \".\"\n"
                                 "scsi0.present = \"TRUE\"\n"
                                 "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"d0.tqdk\"\n");
      for (int i = 1; i <= snapshots; i++) {
         r = Tolvik({vm_, "Snapshot", "Take", "s" + std::to_string(i)});
         ASSERT_EQ(r.status, 0) << r.out << r.err;
      }
   }

   std::string Leaf(int snapshots) const
   {
      if (snapshots == 0) {
         return "d0.tqdk";
      }
      char name[32];
      snprintf(name, sizeof name, "d0-%06d.tqdk", snapshots);
      return name;
   }

   /* Every disk file of the VM by name. */
   std::map<std::string, std::string> Disks(int snapshots) const
   {
      std::map<std::string, std::string> files;
      for (int i = 0; i <= snapshots; i++) {
         files[Leaf(i)] = ReadFile(root_ + "/" + Leaf(i));
      }
      return files;
   }

   std::string root_;
   std::string vm_;
};

TEST_F(DiskPolicyChainTest, TheCurrentLinkChangesAndItsParentsStay)
{
   for (const char *command : {"SetPolicy", "SetSpifFilters"}) {
      /* What a base disk's descriptor becomes is what the leaf's becomes. */
      MakeVM(std::string(command) + "-base", 0);
      std::string baseBefore = ReadFile(root_ + "/d0.tqdk");
      RunResult r = Tolvik({vm_, "Disk", command, "scsi0:0", ""});
      ASSERT_EQ(r.status, 0) << command << ": " << r.err;
      bool baseChanged = ReadFile(root_ + "/d0.tqdk") != baseBefore;
      for (int snapshots : {1, 3}) {
         SCOPED_TRACE(std::string(command) + " with " + std::to_string(snapshots));
         MakeVM(std::string(command) + "-" + std::to_string(snapshots), snapshots);
         std::map<std::string, std::string> before = Disks(snapshots);
         r = Tolvik({vm_, "Disk", command, "scsi0:0", ""});
         EXPECT_EQ(r.status, 0) << r.out << r.err;
         EXPECT_EQ(r.err.find("partial chain"), std::string::npos) << r.err;
         std::map<std::string, std::string> after = Disks(snapshots);
         for (int i = 0; i < snapshots; i++) {
            EXPECT_EQ(after[Leaf(i)], before[Leaf(i)]) << Leaf(i);
         }
         EXPECT_EQ(after[Leaf(snapshots)] != before[Leaf(snapshots)], baseChanged);
         /* The query still names the current link as the disk. */
         r = Tolvik({vm_, "Disk", "query"});
         EXPECT_EQ(r.status, 0) << r.err;
         EXPECT_NE(r.out.find(Leaf(snapshots)), std::string::npos) << r.out;
      }
   }
}

}  // namespace
