/*
 * The host log of file replacements: preparation, recorded replacements and
 * the clean-up by outcome.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "config/configOps.h"
#include "disklib/diskLib.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "file/file.h"
#include "objdesc/objDescLib.h"
#include "objlib/objlib.h"
#include "objlib/objlibSeam.h"
#include "objlib/tests/testBackend.h"
#include "testsupport/testFiles.h"
#include "zestro/tests/zestroTestUtil.h"
#include "zestroOffline/zestroHostLog.h"

namespace {

class ZestroHostLogTest : public zestrotest::TempDirTest {
protected:
   void SetUp() override
   {
      TempDirTest::SetUp();
      cfg_ = Path("web.tqx");
      zestrotest::WriteAll(cfg_, "config.version = \"8\"\n");
      zestrotest::WriteAll(Path("web.nvram"), "old");
      zestrotest::WriteAll(Path("web_1.nvram"), "new");
      ops_ = ConfigOps_CreateDict();
   }
   void TearDown() override
   {
      ConfigOps_FreeDict(ops_);
      TempDirTest::TearDown();
   }

   /* Records web.nvram -> web_1.nvram and cleans up with the outcome. */
   void ReplaceAndCleanUp(bool success)
   {
      Hostlog *hostLog = nullptr;
      ASSERT_TRUE(Zestro_HostLogPrepare(ops_, cfg_.c_str(), false, &hostLog));
      ASSERT_TRUE(Zestro_HostLogAddRename(hostLog, cfg_.c_str(), Path("web.nvram").c_str(),
                                          Path("web_1.nvram").c_str(), HOSTLOG_ITEM_FILE));
      Zestro_HostLogCleanup(cfg_.c_str(), success, &hostLog);
      EXPECT_EQ(hostLog, nullptr);
   }

   std::string cfg_;
   ConfigOps *ops_ = nullptr;
};

TEST_F(ZestroHostLogTest, FailureDeletesTheNewFileAndKeepsTheOld)
{
   ReplaceAndCleanUp(false);
   EXPECT_TRUE(File_Exists(Path("web.nvram").c_str()));
   EXPECT_FALSE(File_Exists(Path("web_1.nvram").c_str()));
}

TEST_F(ZestroHostLogTest, SuccessDeletesTheOldFile)
{
   ReplaceAndCleanUp(true);
   EXPECT_FALSE(File_Exists(Path("web.nvram").c_str()));
   EXPECT_TRUE(File_Exists(Path("web_1.nvram").c_str()));
}

TEST_F(ZestroHostLogTest, ConfiguredHostLogNeedsTheKey)
{
   Hostlog *hostLog = nullptr;
   EXPECT_FALSE(Zestro_HostLogPrepare(ops_, cfg_.c_str(), true, &hostLog));
   EXPECT_EQ(hostLog, nullptr);

   ops_->SetString(ops_, "web.hlog", "migrate.hostlog");
   ASSERT_TRUE(Zestro_HostLogPrepare(ops_, cfg_.c_str(), true, &hostLog));
   ASSERT_TRUE(Zestro_HostLogAdd(hostLog, cfg_.c_str(), Path("web_1.nvram").c_str(),
                                 HOSTLOG_ITEM_FILE, false, true));
   /* Written next to the configuration at once. */
   EXPECT_NE(zestrotest::ReadAll(Path("web.hlog")).find("web_1.nvram"), std::string::npos);
   Zestro_HostLogCleanup(cfg_.c_str(), true, &hostLog);
   EXPECT_TRUE(File_Exists(Path("web_1.nvram").c_str()));
}

TEST_F(ZestroHostLogTest, CleanupWithoutAHostLogDoesNothing)
{
   Hostlog *hostLog = nullptr;
   Zestro_HostLogCleanup(cfg_.c_str(), true, &hostLog);
   EXPECT_EQ(hostLog, nullptr);
}

/* Split sparse disks (a descriptor and its extents) beside the VM. */
class ZestroHostLogDiskTest : public ZestroHostLogTest {
protected:
   void SetUp() override
   {
      ZestroHostLogTest::SetUp();
      ASSERT_TRUE(DiskLib_Init());
   }
   void TearDown() override
   {
      DiskLib_Exit();
      ZestroHostLogTest::TearDown();
   }
   void MakeDisk(const std::string &name)
   {
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      p.createType = DISKLIB_CREATETYPE_2GB_SPARSE;
      p.adapterType = 3;
      p.u.sparse.capacity = 8192;
      p.u.sparse.grainSize = 128;
      p.u.sparse.splitSize = 4096;
      p.fileName = strdup(Path(name).c_str());
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
      DiskLib_FreeCreateParam(&p);
   }
   std::map<std::string, std::string> Folder()
   {
      std::map<std::string, std::string> out;
      for (const std::string &f : filetest::List(Path("."))) {
         out[f] = zestrotest::ReadAll(Path(f));
      }
      return out;
   }
   void CleanUp(const std::vector<std::string> &disks, bool deleteOnSuccess, bool success)
   {
      Hostlog *hostLog = nullptr;
      ASSERT_TRUE(Zestro_HostLogPrepare(ops_, cfg_.c_str(), false, &hostLog));
      for (const std::string &d : disks) {
         ASSERT_TRUE(Zestro_HostLogAdd(hostLog, cfg_.c_str(), Path(d).c_str(), HOSTLOG_ITEM_DISK,
                                       deleteOnSuccess, true));
      }
      Zestro_HostLogCleanup(cfg_.c_str(), success, &hostLog);
   }
};

TEST_F(ZestroHostLogDiskTest, AFailedOperationLeavesNoneOfItsNewDisks)
{
   MakeDisk("old.tqdk");
   auto before = Folder();
   MakeDisk("new1.tqdk");
   MakeDisk("new2.tqdk");
   ASSERT_GT(Folder().size(), before.size() + 4) << "each new disk has extents";
   CleanUp({"new1.tqdk", "new2.tqdk"}, false, false);
   EXPECT_TRUE(Folder() == before);
}

TEST_F(ZestroHostLogDiskTest, ASuccessfulOperationDeletesItsOldDisksWhole)
{
   auto before = Folder();
   MakeDisk("old1.tqdk");
   MakeDisk("old2.tqdk");
   CleanUp({"old1.tqdk", "old2.tqdk"}, true, true);
   EXPECT_TRUE(Folder() == before);
}

/* Paths below it are backed by the objlib test back end ("xvol"). */
std::string gStore;

ObjLibError StoreType(const char *path, uint32_t *type)
{
   *type = strncmp(path, gStore.c_str(), gStore.size()) == 0 ? OBJLIB_TYPE_XVOL
                                                              : OBJLIB_TYPE_FILE;
   return OBJLIB_SUCCESS;
}

/* A file item that is an object descriptor goes with its object. */
TEST_F(ZestroHostLogTest, AnObjectDescriptorItemLosesItsObject)
{
   ASSERT_TRUE(ObjLib_Init());
   ASSERT_EQ(mkdir(Path("store").c_str(), 0700), 0);
   ASSERT_EQ(mkdir(Path("objects").c_str(), 0700), 0);
   testbe::Reset(Path("objects"));
   ASSERT_TRUE(testbe::RegisterAll());
   gStore = Path("store");
   ObjLib_SetBackingObjTypeSeam(StoreType);
   const std::string swap = Path("store/web.vswp");
   ASSERT_EQ(ObjDescLib_Create(swap.c_str(), nullptr, 4, 0, 4096), 0u);
   ASSERT_EQ(filetest::List(Path("objects")).size(), 1u);
   ASSERT_TRUE(ObjDescLib_IsDescriptor(swap.c_str()));

   Hostlog *hostLog = nullptr;
   ASSERT_TRUE(Zestro_HostLogPrepare(ops_, cfg_.c_str(), false, &hostLog));
   ASSERT_TRUE(Zestro_HostLogAdd(hostLog, cfg_.c_str(), swap.c_str(), HOSTLOG_ITEM_FILE, false,
                                 true));
   Zestro_HostLogCleanup(cfg_.c_str(), false, &hostLog);
   EXPECT_EQ(hostLog, nullptr);
   EXPECT_FALSE(File_Exists(swap.c_str()));
   EXPECT_FALSE(File_Exists((swap + ".lck").c_str()));
   EXPECT_TRUE(filetest::List(Path("objects")).empty()) << "the object stays";
   /* The rest of the VM's files are not touched. */
   EXPECT_TRUE(File_Exists(Path("web.nvram").c_str()));

   ObjLib_SetBackingObjTypeSeam(nullptr);
   ObjLib_Exit();
}

}  // namespace
