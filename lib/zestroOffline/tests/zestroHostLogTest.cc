/*
 * The host log of file replacements: preparation, recorded replacements and
 * the clean-up by outcome.
 */
#include <gtest/gtest.h>

#include "config/configOps.h"
#include "file/file.h"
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

TEST_F(ZestroHostLogTest, ADiskStaysListedUntilTheDiskLibraryCanDeleteIt)
{
   zestrotest::WriteAll(Path("web.tqdk"), "# Disk DescriptorFile\n");
   Hostlog *hostLog = nullptr;
   ASSERT_TRUE(Zestro_HostLogPrepare(ops_, cfg_.c_str(), false, &hostLog));
   ASSERT_TRUE(Zestro_HostLogAdd(hostLog, cfg_.c_str(), Path("web.tqdk").c_str(),
                                 HOSTLOG_ITEM_DISK, true, true));
   Zestro_HostLogCleanup(cfg_.c_str(), true, &hostLog);
   EXPECT_TRUE(File_Exists(Path("web.tqdk").c_str()));
}

}  // namespace
