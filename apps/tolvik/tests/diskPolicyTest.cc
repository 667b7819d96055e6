/*
 * tolvik's Disk SetPolicy and SetSpifFilters on a powered-off VM: a plain
 * policy and an empty filter list go through the disk library on the
 * device's disk; a filter policy (for which this build has no filter
 * library), a CD-ROM, a missing disk file and an invalid label are refused
 * with the message a user reads, exit 255, and leave the configuration and
 * the disk files byte for byte as they were.
 */
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
