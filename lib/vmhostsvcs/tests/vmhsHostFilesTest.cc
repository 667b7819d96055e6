/*
 * The host files of a VM: the configuration, every disk with its
 * ancestors (grandparent first) and extents, and the side files.
 */
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disklib/diskLib.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "testsupport/testDisks.h"
#include "testsupport/testFiles.h"
#include "vmhostsvcs/vmhsInt.h"

namespace {

struct Reported {
   std::string path;
   int isParent;
   int group;
   int index;
};

void Collect(void *data, const char *path, int isParent, int group, int index)
{
   static_cast<std::vector<Reported> *>(data)->push_back({path, isParent, group, index});
}

class VmhsHostFilesTest : public testsupport::TempDirTest {
protected:
   void SetUp() override
   {
      TempDirTest::SetUp();
      ASSERT_TRUE(DiskLib_Init());
   }
   void TearDown() override
   {
      DiskLib_Exit();
      TempDirTest::TearDown();
   }

   void Create(const std::string &name)
   {
      testsupport::CreateSparseDisk(Path(name));
   }

   void Child(const std::string &parent, const std::string &name)
   {
      DiskHandle h = nullptr;
      ASSERT_EQ(DiskLib_Open(Path(parent).c_str(),
                             DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY,
                             nullptr, &h),
                0u);
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      p.adapterType = 3;
      p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
      p.fileName = strdup(Path(name).c_str());
      ASSERT_EQ(DiskLib_CreateChild(h, &p, nullptr, nullptr), 0u);
      DiskLib_FreeCreateParam(&p);
      ASSERT_EQ(DiskLib_Close(h), 0u);
   }

   std::vector<Reported> Enumerate(const std::string &cfg)
   {
      std::vector<Reported> out;
      EXPECT_TRUE(VMHSEnumHostFilesForVm(cfg.c_str(), nullptr, nullptr, Collect, &out));
      return out;
   }

   std::string Cfg(const std::string &devices)
   {
      std::string cfg = Path("vm.tqx");
      filetest::WriteAll(cfg, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n" + devices);
      return cfg;
   }
};

TEST_F(VmhsHostFilesTest, AChildComesAfterItsAncestorsEachDescriptorBeforeItsExtents)
{
   Create("gp.tqdk");
   Child("gp.tqdk", "p.tqdk");
   Child("p.tqdk", "c.tqdk");
   filetest::WriteAll(Path("nvram"), "x");
   std::string cfg = Cfg("scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                         "scsi0:0.fileName = \"c.tqdk\"\n");
   std::vector<Reported> got = Enumerate(cfg);
   ASSERT_GE(got.size(), 5u);
   EXPECT_EQ(got[0].path, cfg);
   // Each disk: its descriptor (a group of one), then its extents.
   std::vector<std::pair<std::string, int>> disks;
   for (size_t i = 1; i < got.size(); i++) {
      if (got[i].path.find(".tqdk") != std::string::npos && got[i].group == 1 &&
          (disks.empty() || disks.back().first != got[i].path)) {
         disks.push_back({got[i].path, got[i].isParent});
      }
   }
   ASSERT_EQ(disks.size(), 3u);
   EXPECT_EQ(disks[0], std::make_pair(Path("gp.tqdk"), 1));
   EXPECT_EQ(disks[1], std::make_pair(Path("p.tqdk"), 1));
   EXPECT_EQ(disks[2], std::make_pair(Path("c.tqdk"), 0));
   // The side file is last.
   EXPECT_EQ(got.back().path, Path("nvram"));
   EXPECT_EQ(got.back().group, 1);
}

TEST_F(VmhsHostFilesTest, PvscsiTargetsAreBoundedBySixteenAndTwoFiftyFive)
{
   Create("t15.tqdk");
   Create("t16.tqdk");
   Create("t254.tqdk");
   Create("t255.tqdk");
   auto devices = [](int ctlr, const std::string &max) {
      std::string c = "scsi" + std::to_string(ctlr);
      std::string text = c + ".present = \"TRUE\"\n" + c + ".virtualDev = \"pvscsi\"\n" + c +
                         ".maxTargets = \"" + max + "\"\n";
      for (int t : {15, 16, 254, 255}) {
         std::string d = c + ":" + std::to_string(t);
         text += d + ".present = \"TRUE\"\n" + d + ".fileName = \"t" + std::to_string(t) +
                 ".tqdk\"\n";
      }
      return text;
   };
   struct Case {
      const char *max;
      std::vector<std::string> seen;
   } cases[] = {
      {"300", {"t15.tqdk", "t16.tqdk", "t254.tqdk"}},
      {"8", {"t15.tqdk"}},
   };
   for (const Case &c : cases) {
      std::vector<Reported> got = Enumerate(Cfg(devices(1, c.max)));
      std::vector<std::string> seen;
      for (const Reported &r : got) {
         std::string leaf = r.path.substr(r.path.rfind('/') + 1);
         if (leaf.find(".tqdk") != std::string::npos &&
             (seen.empty() || seen.back() != leaf)) {
            seen.push_back(leaf);
         }
      }
      EXPECT_EQ(seen, c.seen) << c.max;
   }
}

TEST_F(VmhsHostFilesTest, AMissingConfigurationGivesNothingAndSucceeds)
{
   std::vector<Reported> got;
   EXPECT_TRUE(VMHSEnumHostFilesForVm(Path("none.tqx").c_str(), nullptr, nullptr, Collect, &got));
   EXPECT_TRUE(got.empty());
   EXPECT_TRUE(VMHSEnumHostFilesForVm(nullptr, nullptr, nullptr, Collect, &got));
}

}  // namespace
