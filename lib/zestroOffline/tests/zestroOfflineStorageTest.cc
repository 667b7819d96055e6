/*
 * The disk back end's cap texts both ways, and the SCSI controller through
 * its entry points (tolvik has no SCSI module): label rules, the unit
 * search that skips the controller's own unit, the maximum-target default
 * of a pvscsi controller, the WWN keys and the listing.
 */
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zestroOffline/tests/zestroOfflineApiTestUtil.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOffline/zestroOfflineDiskCap.h"

namespace {

using offlinetest::Completion;
using zestrotest::ReadAll;
using zestrotest::WriteAll;

struct CapCase {
   int64_t value;
   int shift;
   const char *text;    /* what writing stores */
   int64_t readBack;    /* what reading that text gives */
};

TEST(DiskCapText, BothWays)
{
   const CapCase cases[] = {
      {2048, 0, "2k", 2048},
      {3072, 10, "3M", 3072},
      {1025, 0, "1025", 1025},
      {0, 0, "0k", 0},
      {-2, 10, "off", -2},
      {-1, 0, "none", -1},
      {-7, 0, "none", -1},
      {1024 * 1024, 0, "1M", 1024 * 1024},
      {1024, 10, "1M", 1024},
      /* Beyond 32 bits the next unit drops the remainder. */
      {(int64_t)5 << 32 | 1, 0, "20971520k", (int64_t)20971520 << 10},
      {4294967295LL, 0, "4294967295", 4294967295LL},
      {4294967296LL, 0, "4G", 4294967296LL},
      {INT64_MAX, 0, "8388607T", (int64_t)8388607 << 40},
      {INT64_MAX, 10, "8388607P", (int64_t)8388607 << 40},
   };
   for (const CapCase &c : cases) {
      SCOPED_TRACE(c.value);
      char text[32];
      ZestroOfflineDiskCapText(c.value, c.shift, text, sizeof text);
      EXPECT_STREQ(text, c.text);
      EXPECT_EQ(ZestroOfflineDiskReadCap(text, c.shift, "key"), c.readBack);
   }

   const struct {
      const char *text;
      int shift;
      int64_t value;
   } reads[] = {
      {"10 G", 10, 10485760},
      {"10\tg", 10, 10485760},
      {"5x", 10, 5},
      {"abc", 10, -1},
      {"0", 0, -2},
      {"", 0, -1},
      {"NONE", 0, -1},
      {"OFF", 10, -2},
      {"3m", 10, 3072},
      {"3K", 10, 3},
      {"2048j", 10, 2},
      {"4294967295e", 0, INT64_MAX},
      {"4294967296", 0, -1},
   };
   for (const auto &r : reads) {
      SCOPED_TRACE(r.text);
      EXPECT_EQ(ZestroOfflineDiskReadCap(r.text, r.shift, "key"), r.value);
   }
}

class ScsiTest : public offlinetest::OfflineTest {
protected:
   void SetUp() override
   {
      OfflineTest::SetUp();
      ZestroOfflineRegisterSCSI();
   }

   void OpenText(const std::string &text)
   {
      path_ = Path("vm.tqx");
      WriteAll(path_, text);
      ASSERT_TRUE(Open(path_));
   }

   std::string path_;
};

const char kScsiVm[] =
   "config.version = \"8\"\nvirtualHW.version = \"14\"\n"
   "scsi0.present = \"TRUE\"\nscsi0.virtualDev = \"pvscsi\"\nscsi0.maxTargets = \"20\"\n"
   "scsi0:0.present = \"TRUE\"\nscsi0:1.present = \"TRUE\"\nscsi0:2.present = \"TRUE\"\n"
   "scsi0:3.present = \"TRUE\"\nscsi0:4.present = \"TRUE\"\nscsi0:5.present = \"TRUE\"\n"
   "scsi0:6.present = \"TRUE\"\nscsi2.present = \"TRUE\"\nscsi2.pxm = \"1\"\n";

TEST_F(ScsiTest, LabelsAndTheUnitSearch)
{
   OpenText(kScsiVm);
   Completion done;
   EXPECT_FALSE(ZestroOffline_SCSIFindFirstFree(handle_, Completion::Callback, &done, "scsi0"));
   EXPECT_NE(done.text.find("Search results are: 1 scsi0:8."), std::string::npos) << done.text;
   for (const char *bad : {"scsi01", "scsi4", "sata0", "scsi0:7"}) {
      Completion refused;
      EXPECT_FALSE(
         ZestroOffline_SCSIIsChildPresent(handle_, Completion::Callback, &refused, bad));
      EXPECT_EQ(refused.ids, std::vector<std::string>{"msg.zestro.invalidDeviceLabel"}) << bad;
   }
   Completion upper;
   EXPECT_TRUE(ZestroOffline_SCSIIsPresent(handle_, Completion::Callback, &upper, "SCSI0"));
   Completion attached;
   EXPECT_FALSE(ZestroOffline_SCSIHasNoDevice(handle_, Completion::Callback, &attached, "scsi0"));
   EXPECT_EQ(attached.ids, std::vector<std::string>{"msg.zestro.hbaHasDevice"});
   Completion empty;
   EXPECT_TRUE(ZestroOffline_SCSIHasNoDevice(handle_, Completion::Callback, &empty, "scsi2"));
}

TEST_F(ScsiTest, MaxTargetsIsRemovedOnlyAtTheCountAMissingKeyGives)
{
   /* A pvscsi controller from hardware version 14 on reads 65 without the key. */
   OpenText(kScsiVm);
   Completion done;
   ASSERT_TRUE(ZestroOffline_SCSISetMaxDevices(handle_, Completion::Callback, &done, "scsi0", 16));
   EXPECT_NE(ReadAll(path_).find("scsi0.maxTargets = \"16\""), std::string::npos);
   ASSERT_TRUE(ZestroOffline_SCSISetMaxDevices(handle_, Completion::Callback, &done, "scsi0", 65));
   EXPECT_EQ(ReadAll(path_).find("scsi0.maxTargets"), std::string::npos);
   Completion refused;
   EXPECT_FALSE(
      ZestroOffline_SCSISetMaxDevices(handle_, Completion::Callback, &refused, "scsi0", 256));
   EXPECT_EQ(refused.ids, std::vector<std::string>{"msg.zestro.invalidMaxDevices"});
   /* Any other controller reads 16. */
   ASSERT_TRUE(ZestroOffline_SCSISetMaxDevices(handle_, Completion::Callback, &done, "scsi2", 16));
   EXPECT_EQ(ReadAll(path_).find("scsi2.maxTargets"), std::string::npos);
}

TEST_F(ScsiTest, WwnKeysAndTheListing)
{
   OpenText(kScsiVm);
   Completion done;
   ASSERT_TRUE(ZestroOffline_SCSISetWwnEnabled(handle_, Completion::Callback, &done, true));
   ASSERT_TRUE(ZestroOffline_SCSISetWwnNode(handle_, Completion::Callback, &done, "5000"));
   ASSERT_TRUE(ZestroOffline_SCSISetType(handle_, Completion::Callback, &done, "scsi2", 0));
   ASSERT_TRUE(ZestroOffline_SCSISetBusType(handle_, Completion::Callback, &done, "scsi2", 2));
   SCSIFieldsShared *f = nullptr;
   Completion queried;
   ZestroOffline_QuerySCSI(handle_, Completion::Callback, &queried, &f);
   ASSERT_NE(f, nullptr);
   EXPECT_TRUE(f->wwnEnabled);
   EXPECT_STREQ(f->wwnNode, "5000");
   EXPECT_EQ(f->wwnPort, nullptr);
   ASSERT_EQ(f->perHBACount, 2u);
   EXPECT_STREQ(f->perHBA[0].label, "scsi0");
   EXPECT_EQ(f->perHBA[0].hbaType, 3);
   EXPECT_EQ(f->perHBA[0].maxDevices, 20);
   EXPECT_STREQ(f->perHBA[1].label, "scsi2");
   EXPECT_EQ(f->perHBA[1].busType, 2);
   EXPECT_EQ(f->perHBA[1].numaNode, 1);
   EXPECT_EQ(f->perHBA[1].maxDevices, 16);
   ZestroFields_Free(f);
   std::string text = ReadAll(path_);
   EXPECT_NE(text.find("wwn.enabled = \"TRUE\""), std::string::npos);
   EXPECT_EQ(text.find("scsi2.virtualDev"), std::string::npos);
   EXPECT_NE(text.find("scsi2.sharedBus = \"virtual\""), std::string::npos);
}

class DiskTest : public ScsiTest {
protected:
   void SetUp() override
   {
      ScsiTest::SetUp();
      ZestroOfflineRegisterDisk();
   }
};

TEST_F(DiskTest, ResolvingANameLeavesTheSearchPathAlone)
{
   /* A name found nowhere, with a working directory set: the listing joins
    * it to the VM's directory, and a later write-back of the same handle
    * stores no search path. */
   OpenText("config.version = \"8\"\nvirtualHW.version = \"19\"\n"
            "workingDir = \"/nonexistent-working-dir\"\nscsi0.present = \"TRUE\"\n"
            "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"lost.tqdk\"\n");
   DiskFieldsShared *f = nullptr;
   Completion queried;
   ZestroOffline_QueryDisk(handle_, Completion::Callback, &queried, &f);
   ASSERT_NE(f, nullptr);
   ASSERT_EQ(f->perDiskCount, 1u);
   std::string dir = path_.substr(0, path_.rfind('/'));
   char *real = realpath(dir.c_str(), nullptr);
   ASSERT_NE(real, nullptr);
   EXPECT_EQ(std::string(f->perDisk[0].backingPathName), std::string(real) + "/lost.tqdk");
   free(real);
   EXPECT_EQ(f->perCdromCount, 0u);
   EXPECT_EQ(f->perScsipassthruCount, 0u);
   ZestroFields_Free(f);
   Completion done;
   ASSERT_TRUE(ZestroOffline_DiskSetDigest(handle_, Completion::Callback, &done, "scsi0:0", true));
   std::string text = ReadAll(path_);
   EXPECT_NE(text.find("scsi0:0.digest = \"TRUE\""), std::string::npos);
   EXPECT_EQ(text.find("fileSearchPath"), std::string::npos) << text;
}

}  // namespace
