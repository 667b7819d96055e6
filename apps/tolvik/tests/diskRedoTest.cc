/*
 * tolvik's Disk Purge and SetPresent FALSE on a powered-off VM whose disk
 * has a nonpersistent redo log: the redo-log disk's files are deleted
 * through the disk library, the base disk stays.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "testsupport/testFiles.h"
#include "tolvikTestUtil.h"

namespace {

using tolvikTest::RunResult;

class DiskRedoTest : public tolvikTest::BuiltProgramTest {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "main.tqdk", nullptr);
      DiskHandle base = nullptr;
      ASSERT_EQ(DiskLib_Open(Path("main.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY,
                             nullptr, &base),
                0u);
      Make(DISKLIB_CREATETYPE_2GB_SPARSE, "main.tqdk.REDO_a1", base);
      ASSERT_EQ(DiskLib_Close(base), 0u);
   }
   void TearDown() override { DiskLib_Exit(); }

   std::string Path(const std::string &name) { return dir_.path() + "/" + name; }

   void Make(DiskLibCreateType type, const std::string &name, DiskHandle parent)
   {
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      p.adapterType = 3;
      p.createType = type;
      p.fileName = strdup(Path(name).c_str());
      p.u.sparse.capacity = parent != nullptr ? 0 : 8192;
      p.u.sparse.grainSize = 128;
      p.u.sparse.splitSize = 4096;
      ASSERT_EQ(parent != nullptr ? DiskLib_CreateChild(parent, &p, nullptr, nullptr)
                                  : DiskLib_Create(&p, nullptr, nullptr),
                0u);
      DiskLib_FreeCreateParam(&p);
   }

   void WriteVm()
   {
      vm_ = dir_.Write("vm.tqx",
                       ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                       "virtualHW.version = \"19\"\nscsi0.present = \"TRUE\"\n"
                       "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"main.tqdk\"\n"
                       "scsi0:0.mode = \"nonpersistent\"\n"
                       "scsi0:0.redo = \"main.tqdk.REDO_a1\"\n");
   }

   std::string vm_;
};

TEST_F(DiskRedoTest, PurgeAndSetPresentDeleteTheRedoLogDisk)
{
   for (const char *command : {"Purge", "SetPresent"}) {
      SCOPED_TRACE(command);
      if (std::string(command) == "SetPresent") {
         DiskHandle base = nullptr;
         ASSERT_EQ(DiskLib_Open(Path("main.tqdk").c_str(),
                                DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY, nullptr, &base),
                   0u);
         Make(DISKLIB_CREATETYPE_2GB_SPARSE, "main.tqdk.REDO_a1", base);
         ASSERT_EQ(DiskLib_Close(base), 0u);
      }
      WriteVm();
      EXPECT_EQ(filetest::List(dir_.path()),
                (std::vector<std::string>{"main.tqdk", "main.tqdk-s001.REDO_a1",
                                          "main.tqdk-s002.REDO_a1", "main.tqdk.REDO_a1",
                                          "vm.tqx"}));
      std::vector<std::string> args = {vm_, "Disk", command, "scsi0:0"};
      if (std::string(command) == "SetPresent") {
         args.push_back("FALSE");
      }
      RunResult r = Tolvik(args);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(filetest::List(dir_.path()), (std::vector<std::string>{"main.tqdk", "vm.tqx"}));
      std::string vm = tolvikTest::ReadFile(vm_);
      EXPECT_EQ(vm.find("scsi0:0.present = \"TRUE\""), std::string::npos) << vm;
   }
}

}  // namespace
