/* The VM's NVRAM file, beside its configuration unless the path is full. */
#include <string>

#include <gtest/gtest.h>

#include "nvram/nvram.h"
#include "objlib/objlib.h"
#include "zestroOffline/tests/offlineTestUtil.h"

namespace {

// Opens the VM's NVRAM through a loaded handle with the "nvram" key unset, relative and full, and
// checks both the resolved path and the bytes on disk. The object library starts before the
// configuration is opened and stops after the base teardown has released the handle. The handle's
// lock is taken last and is held for the whole test body.
class OfflineNvramTest : public offlinetest::OfflineTest {
protected:
   void SetUp() override
   {
      OfflineTest::SetUp();
      ASSERT_TRUE(ObjLib_Init());
      ASSERT_TRUE(Open(Fixture("vm.tqx")));
      ZestroOfflineLock(handle_);
   }
   void TearDown() override
   {
      ZestroOfflineUnlock(handle_);
      OfflineTest::TearDown();
      ObjLib_Exit();
   }
};

TEST_F(OfflineNvramTest, OpensTheFileNamedByTheConfiguration)
{
   struct Case {
      std::string value;    // empty: unset
      std::string file;
   };
   const Case cases[] = {{"", Path("nvram")}, {"vm.nvram", Path("vm.nvram")},
                         {Path("full.nvram"), Path("full.nvram")}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.file);
      if (!c.value.empty()) {
         // The unset case has to come first, since a value set here stays in the configuration for
         // the later rows.
         Ops()->SetString(Ops(), c.value.c_str(), "nvram");
      }
      NvramMgr *nvram = nullptr;
      ASSERT_EQ(ZestroOfflineOpenNvram(handle_, &nvram), 0u);
      EXPECT_EQ(std::string(Nvrammgr_GetPath(nvram)), c.file);
      EXPECT_EQ(Nvrammgr_WriteEntry(nvram, "VTPM NVM", "tpm", 3), 0u);
      Nvrammgr_Close(nvram);
      EXPECT_TRUE(zestrotest::ReadAll(c.file).find("VTPM NVM") != std::string::npos);
   }
   EXPECT_EQ(ZestroOfflineNvramKey(handle_), nullptr);   // no data-file key
}

}  // namespace
