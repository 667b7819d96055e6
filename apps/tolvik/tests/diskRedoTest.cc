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

TEST_F(DiskRedoTest, ADiskThatIsNotThisDisksChildIsNeverDeletedAsItsRedoLog)
{
   /* Another VM's disk, and a child of it, named as the redo log (the
    * configuration's workingDir leading there changes nothing). */
   Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "other.tqdk", nullptr);
   DiskHandle other = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("other.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY,
                          nullptr, &other),
             0u);
   Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "other-child.tqdk", other);
   ASSERT_EQ(DiskLib_Close(other), 0u);
   struct Case {
      const char *redo;
      const char *why;
   } cases[] = {
      {"other.tqdk", "it has no parent disk"},
      {"other-child.tqdk", "its parent is \""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.redo);
      WriteVm();
      std::string text = tolvikTest::ReadFile(vm_);
      size_t at = text.find("main.tqdk.REDO_a1");
      ASSERT_NE(at, std::string::npos);
      text.replace(at, strlen("main.tqdk.REDO_a1"), c.redo);
      text += "workingDir = \"" + dir_.path() + "\"\n";
      vm_ = dir_.Write("vm.tqx", text);
      std::string before = tolvikTest::ReadFile(Path(c.redo));
      RunResult r = Tolvik({vm_, "Disk", "Purge", "scsi0:0"});
      EXPECT_EQ(r.status, 255);
      EXPECT_NE(r.err.find("it is not this disk's redo log: "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
      EXPECT_EQ(tolvikTest::ReadFile(Path(c.redo)), before);
      EXPECT_EQ(tolvikTest::ReadFile(vm_), text);
   }
}

}  // namespace
