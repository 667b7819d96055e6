// A VM directory with real disks and redo logs for the undo-point tests:
// sparse disks made by the disk library, redo logs as their children,
// sectors written and read back through a disk's chain.
#ifndef UNDOPOINT_TESTS_UNDOPOINTVM_H
#define UNDOPOINT_TESTS_UNDOPOINTVM_H

#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>

#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "testsupport/testDisks.h"
#include "testsupport/testFiles.h"
#include "undopoint/undopoint.h"

namespace undotest {

class UndopointVmTest : public filetest::TempDirTest {
protected:
   void SetUp() override
   {
      TempDirTest::SetUp();
      ASSERT_TRUE(DiskLib_Init());
      tqx_ = Path("vm.tqx");
   }
   void TearDown() override
   {
      DiskLib_Exit();
      TempDirTest::TearDown();
   }

   void WriteConfig(const std::string &text)
   {
      filetest::WriteAll(tqx_, ".encoding = \"UTF-8\"\n" + text);
   }

   /* A 1 MiB sparse disk. */
   void MakeDisk(const std::string &name)
   {
      testsupport::CreateSparseDisk(Path(name));
   }

   /* A redo log: a new child of parent's top link. */
   void MakeRedo(const std::string &parent, const std::string &child)
   {
      testsupport::CreateChildDisk(Path(parent), Path(child));
   }

   /* 512 bytes of fill at sector, through the chain under disk. */
   void WriteSector(const std::string &disk, uint64_t sector, char fill)
   {
      testsupport::WriteDiskSector(Path(disk), sector, fill);
   }

   /* The first byte of the sector as the chain under disk reads it. */
   char ReadSector(const std::string &disk, uint64_t sector)
   {
      std::string data = testsupport::ReadDiskSector(Path(disk), sector);
      return data.empty() ? '?' : data[0];
   }

   /* Every file of the directory with its bytes. */
   std::map<std::string, std::string> Files() { return filetest::FilesBelow(dir_, ""); }
   std::string Names() { return filetest::NamesOf(Files()); }

   /* The value of a key in the configuration file ("(unset)" when absent). */
   std::string ConfigValue(const std::string &key)
   {
      std::string text = "\n" + filetest::ReadAll(tqx_);
      size_t at = text.find("\n" + key + " = \"");
      if (at == std::string::npos) {
         return "(unset)";
      }
      size_t start = at + key.size() + 5;
      return text.substr(start, text.find('"', start) - start);
   }

   std::string tqx_;
};

}  // namespace undotest

#endif
