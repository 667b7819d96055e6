// A new child takes its parent's filter state: copies of the parent's
// sidecars under its own names, the parent's files untouched; a child that
// cannot record them is not made at all.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/sidecars/diskLibSidecar.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "testsupport/testFiles.h"

namespace {

class DiskLibChildFiltersTest : public disklibtest::LoggedDiskLibTest {
protected:
   DiskLibCreateParam Param(const std::string &name, uint32_t sectorSize)
   {
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      p.adapterType = 3;
      p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
      p.fileName = strdup(name.c_str());
      p.logicalSectorSize = p.physicalSectorSize = sectorSize;
      p.u.sparse.capacity = 8192;
      p.u.sparse.grainSize = 128;
      return p;
   }

   /* An open parent whose registry lists one sidecar file with content. */
   DiskHandle Parent(uint32_t sectorSize)
   {
      DiskLibCreateParam p = Param(Path("p.tqdk"), sectorSize);
      EXPECT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
      DiskLib_FreeCreateParam(&p);
      DiskHandle h = nullptr;
      EXPECT_EQ(DiskLib_Open(Path("p.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
      filetest::WriteAll(Path("p-meta.tqfd"), std::string(4096, 'm'));
      /* In the handle only: the parent's own descriptor stays as it was. */
      EXPECT_EQ(DiskLibDBSet(h, "sidecars", "fmeta,p-meta.tqfd", false, true), 0u);
      EXPECT_EQ(DiskLibSidecarReInit(h, false), 0u);
      return h;
   }

   DiskLibError Child(DiskHandle parent, uint32_t flags = 0)
   {
      DiskLibCreateParam p = Param(Path("c.tqdk"), 0);
      p.createFlags = flags;
      DiskLibError err = DiskLib_CreateChild(parent, &p, nullptr, nullptr);
      DiskLib_FreeCreateParam(&p);
      return err;
   }
};

TEST_F(DiskLibChildFiltersTest, ASidecarTheChildCannotRecordStopsTheChild)
{
   DiskHandle parent = Parent(512);
   ASSERT_NE(parent, nullptr);
   std::string parentDesc = filetest::ReadAll(Path("p.tqdk"));
   /* The copy is made, then the child's descriptor refuses the list: the
    * child and the copy go, the parent keeps its sidecar as it was. */
   EXPECT_EQ(DISKLIB_ERROR_CODE(Child(parent)), (uint32_t)DISKLIBERR_INVAL);
   EXPECT_EQ(filetest::List(dir_),
             (std::vector<std::string>{"p-meta.tqfd", "p.tqdk", "p.tqdk.lck"}));
   EXPECT_EQ(filetest::ReadAll(Path("p-meta.tqfd")), std::string(4096, 'm'));
   EXPECT_EQ(filetest::ReadAll(Path("p.tqdk")), parentDesc);
   char *path = nullptr;
   EXPECT_EQ(DiskLib_SidecarExists(parent, "fmeta", &path), 0u);
   EXPECT_EQ(std::string(path != nullptr ? path : ""), Path("p-meta.tqfd"));
   free(path);

   /* Without the filters the child is made, and no sidecar with it. */
   ASSERT_EQ(Child(parent, 0x100u), 0u);
   EXPECT_EQ(filetest::List(dir_),
             (std::vector<std::string>{"c.tqdk", "p-meta.tqfd", "p.tqdk", "p.tqdk.lck"}));
   EXPECT_EQ(filetest::ReadAll(Path("c.tqdk")).find("sidecars"), std::string::npos);

   EXPECT_EQ(DiskLibDBRemove(parent, "sidecars", true), 0u);
   DiskLibSidecarExit(parent);
   EXPECT_EQ(DiskLib_Close(parent), 0u);
}

TEST_F(DiskLibChildFiltersTest, AParentWithoutSidecarsGivesAChildWithout)
{
   DiskLibCreateParam p = Param(Path("p.tqdk"), 0);
   ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
   DiskLib_FreeCreateParam(&p);
   DiskHandle parent = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("p.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY,
                          nullptr, &parent),
             0u);
   ASSERT_EQ(Child(parent), 0u);
   EXPECT_EQ(DiskLib_Close(parent), 0u);
   DiskHandle child = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("c.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &child), 0u);
   char *path = nullptr;
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_SidecarExists(child, "fmeta", &path)),
             (uint32_t)DISKLIBERR_FILENOTFOUND);
   EXPECT_EQ(DiskLib_Close(child), 0u);
   EXPECT_EQ(filetest::List(dir_), (std::vector<std::string>{"c.tqdk", "p.tqdk"}));
}

}  // namespace
