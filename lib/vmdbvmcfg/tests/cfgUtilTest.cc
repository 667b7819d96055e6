// A configuration-format host file read into a tree subtree along its
// schema and written back from it (over the policy-state subtree, whose
// schema has arrays).
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "keySafe/keySafe.h"
#include "log/log.h"
#include "log/tests/logCapture.h"
#include "testsupport/testFiles.h"
#include "vmdbschema/vmhsSchema.h"
#include "vmdbvmcfg/vmdbVmCfgUtil.h"
#include "vmdbvmcfg/vmdbvmcfg.h"

namespace {

const char kBase[] = "/vm/#0123456789abcdef/ruz/policyState/val/";

class CfgUtilTest : public testsupport::TempDirTest {
protected:
   void SetUp() override
   {
      TempDirTest::SetUp();
      ASSERT_EQ(VmdbDb_Alloc(&db_), 0);
      ASSERT_EQ(VMHSDeclareSchema(db_), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db_, &ctx_), 0);
      file_ = Path("p.tqpl");
   }
   void TearDown() override
   {
      Vmdb_FreeCtx(ctx_);
      VmdbDb_Release(db_);
      TempDirTest::TearDown();
   }
   std::string Get(const std::string &rel)
   {
      char buffer[256];
      int ret = Vmdb_Get(ctx_, (kBase + rel).c_str(), buffer, sizeof buffer);
      return ret < 0 ? "<" + std::to_string(ret) + ">" : buffer;
   }
   void Set(const std::string &rel, const char *value)
   {
      ASSERT_EQ(Vmdb_Set(ctx_, (kBase + rel).c_str(), value), 0) << rel;
   }
   bool InFile(const std::string &line) const
   {
      return testsupport::ReadAll(file_).find(line + "\n") != std::string::npos;
   }

   VmdbDb *db_ = nullptr;
   VmdbCtx *ctx_ = nullptr;
   std::string file_;
};

TEST_F(CfgUtilTest, ReadMapsNamesAlongTheSchemaAndSkipsTheRest)
{
   logtest::Capture capture{"cfgutil-test"};
   capture.onWrite = nullptr;
   ASSERT_TRUE(Log_AddOutput(&capture.base));
   testsupport::WriteAll(file_, ".encoding = \"UTF-8\"\n"
                                "header.support.restrictedVM = \"TRUE\"\n"
                                "header.support.version = \"9\"\n"
                                "policySet.usbDevices.0.vendorID = \"5\"\n"
                                "policySet.devices._cdrom0.allow = \"FALSE\"\n"
                                "no.such.name = \"x\"\n");
   Set("metadata/instanceid", "stale");
   ASSERT_EQ(Vmdb_SetCurrentPath(ctx_, "/host2/"), 0);
   ASSERT_EQ(VmdbVmCfgUtil_ReadFile(ctx_, kBase, file_.c_str(), nullptr, nullptr, true), 0);
   char current[VMDB_PATH_SIZE];
   ASSERT_EQ(Vmdb_GetCurrentPath(ctx_, current), 0);
   EXPECT_STREQ(current, "/host2/");
   EXPECT_EQ(Get("header/support/restrictedVM"), "1");
   EXPECT_EQ(Get("header/support/version"), "9");
   EXPECT_EQ(Get("policySet/usbDevices/#0/vendorID"), "5");
   EXPECT_EQ(Get("policySet/devices/#_cdrom0/allow"), "0");
   EXPECT_EQ(Get("metadata/instanceid"), "");   // cleared first
   bool skipped = false;
   for (const logtest::Line &l : capture.Lines()) {
      skipped |= l.text.find("No schema for \"no.such.name\". Skipped.") != std::string::npos;
   }
   EXPECT_TRUE(skipped);

   EXPECT_EQ(VmdbVmCfgUtil_ReadFile(ctx_, kBase, Path("none").c_str(), nullptr, nullptr, true),
             VMDB_E_FILENOTFOUND);
   EXPECT_EQ(VmdbVmCfgUtil_ReadFile(ctx_, "", file_.c_str(), nullptr, nullptr, true),
             VMDB_E_INVALIDARG);
}

TEST_F(CfgUtilTest, WriteTracksArraysReplacesAndExcludes)
{
   const std::string old = ".encoding = \"UTF-8\"\n"
                           "other.name = \"kept\"\n"
                           "header.support.zuvavi = \"old-id\"\n"
                           "policySet.usbDevices.0.vendorID = \"1\"\n"
                           "policySet.usbDevices.2.vendorID = \"3\"\n";
   Set("header/support/zuvavi", "new-id");
   Set("policySet/usbDevices/#0/vendorID", "7");
   Set("policySet/usbDevices/#1/vendorID", "8");
   struct Case {
      const char *name;
      uint32_t flags;
      const char *const *exclude;
      std::vector<std::string> present;
      std::vector<std::string> absent;
   };
   static const char *const kExclude[] = {"header/support/zuvavi", nullptr};
   const Case cases[] = {
      {"tracking", 0, nullptr,
       {"other.name = \"kept\"", "header.support.zuvavi = \"new-id\"",
        "policySet.usbDevices.0.vendorID = \"7\"", "policySet.usbDevices.1.vendorID = \"8\""},
       {"policySet.usbDevices.2.vendorID = \"3\""}},
      {"replacing", VMDBVMCFGUTIL_REPLACE | VMDBVMCFGUTIL_LOCK, nullptr,
       {"header.support.zuvavi = \"new-id\"", "policySet.usbDevices.1.vendorID = \"8\""},
       {"other.name = \"kept\"", "policySet.usbDevices.2.vendorID = \"3\""}},
      {"excluding", VMDBVMCFGUTIL_MUST_EXIST, kExclude,
       {"header.support.zuvavi = \"old-id\"", "policySet.usbDevices.0.vendorID = \"7\""},
       {"header.support.zuvavi = \"new-id\""}},
   };
   for (const Case &c : cases) {
      testsupport::WriteAll(file_, old);
      ASSERT_EQ(VmdbVmCfgUtil_WriteFile(ctx_, kBase, file_.c_str(), c.flags, nullptr, nullptr,
                                        c.exclude),
                0)
         << c.name;
      for (const std::string &line : c.present) {
         EXPECT_TRUE(InFile(line)) << c.name << ": " << line << "\n" << testsupport::ReadAll(file_);
      }
      for (const std::string &line : c.absent) {
         EXPECT_FALSE(InFile(line)) << c.name << ": " << line;
      }
      // Nodes without a value are not written.
      EXPECT_FALSE(InFile("policySet.thinPrint.enabled = \"0\"")) << c.name;
   }
}

TEST_F(CfgUtilTest, WriteRefusalsLeaveTheFile)
{
   Set("header/support/zuvavi", "id");
   // Flag 1 is tested before flag 8 for a file that does not exist.
   EXPECT_EQ(VmdbVmCfgUtil_WriteFile(ctx_, kBase, Path("none").c_str(),
                                     VMDBVMCFGUTIL_MUST_EXIST | VMDBVMCFGUTIL_MUST_ENCRYPT,
                                     nullptr, nullptr, nullptr),
             VMDB_E_FILENOTFOUND);
   EXPECT_FALSE(testsupport::Exists(Path("none")));
   const std::string plain = ".encoding = \"UTF-8\"\nheader.support.zuvavi = \"x\"\n";
   testsupport::WriteAll(file_, plain);
   EXPECT_EQ(VmdbVmCfgUtil_WriteFile(ctx_, kBase, file_.c_str(), VMDBVMCFGUTIL_MUST_ENCRYPT,
                                     nullptr, nullptr, nullptr),
             VMDB_E_NEEDKEY);
   EXPECT_EQ(testsupport::ReadAll(file_), plain);
   EXPECT_EQ(VmdbVmCfgUtil_WriteFile(ctx_, "", file_.c_str(), 0, nullptr, nullptr, nullptr),
             VMDB_E_INVALIDARG);

   // A sealed file: the wrong ring neither writes nor reads its sealed part.
   KeySafeUserRing *right = nullptr;
   KeySafeUserRing *wrong = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&right), 0);
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(right, "right", "AES-256", nullptr), 0);
   ASSERT_EQ(KeySafeUserRing_Create(&wrong), 0);
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(wrong, "wrong", "AES-256", nullptr), 0);
   const std::string sealedPath = Path("s.tqpl");
   ASSERT_EQ(VmdbVmCfgUtil_WriteFile(ctx_, kBase, sealedPath.c_str(), 0, nullptr, right, nullptr),
             0);
   const std::string sealed = testsupport::ReadAll(sealedPath);
   EXPECT_EQ(sealed.find("zuvavi"), std::string::npos);
   EXPECT_EQ(VmdbVmCfgUtil_WriteFile(ctx_, kBase, sealedPath.c_str(), 0, nullptr, wrong, nullptr),
             VMDB_E_NEEDKEY);
   EXPECT_EQ(testsupport::ReadAll(sealedPath), sealed);
   EXPECT_EQ(VmdbVmCfgUtil_ReadFile(ctx_, kBase, sealedPath.c_str(), nullptr, wrong, true),
             VMDB_E_NEEDKEY);
   EXPECT_EQ(Get("header/support/zuvavi"), "");
   EXPECT_EQ(VmdbVmCfgUtil_ReadFile(ctx_, kBase, sealedPath.c_str(), nullptr, right, true), 0);
   EXPECT_EQ(Get("header/support/zuvavi"), "id");
   KeySafeUserRing_Destroy(right);
   KeySafeUserRing_Destroy(wrong);
}

}  // namespace
