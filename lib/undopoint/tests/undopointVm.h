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
#include "disklib/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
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
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      p.adapterType = 3;
      p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
      p.fileName = strdup(Path(name).c_str());
      p.u.sparse.capacity = 2048;
      p.u.sparse.grainSize = 128;
      DiskLibError err = DiskLib_Create(&p, nullptr, nullptr);
      DiskLib_FreeCreateParam(&p);
      ASSERT_EQ(DISKLIB_ERROR_CODE(err), 0u) << name;
   }

   /* A redo log: a new child of parent's top link. */
   void MakeRedo(const std::string &parent, const std::string &child)
   {
      DiskHandle h = nullptr;
      ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(Path(parent).c_str(),
                                                DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, nullptr,
                                                &h)),
                0u);
      DiskLibCreateParam param;
      memset(&param, 0, sizeof param);
      ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_CreateCreateParam(h, Path(child).c_str(), &param)),
                0u);
      ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_CreateChild(h, &param, nullptr, nullptr)), 0u);
      DiskLib_FreeCreateParam(&param);
      DiskLib_Close(h);
   }

   /* 512 bytes of fill at sector, through the chain under disk. */
   void WriteSector(const std::string &disk, uint64_t sector, char fill)
   {
      DiskHandle h = nullptr;
      ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(Path(disk).c_str(),
                                                DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, nullptr,
                                                &h)),
                0u)
         << disk;
      std::string data(512, fill);
      EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Write(h, sector, 1, data.data(), nullptr, nullptr)),
                0u);
      EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Close(h)), 0u);
   }

   /* The first byte of the sector as the chain under disk reads it. */
   char ReadSector(const std::string &disk, uint64_t sector)
   {
      DiskHandle h = nullptr;
      std::string data(512, '?');
      EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(Path(disk).c_str(),
                                                DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK |
                                                   DISKLIB_OPEN_PARENT,
                                                nullptr, &h)),
                0u)
         << disk;
      if (h == nullptr) {
         return '?';
      }
      EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Read(h, sector, 1, &data[0], nullptr, nullptr)), 0u);
      DiskLib_Close(h);
      return data[0];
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
