// Host block-device facts: a loop device over a 64 MiB file (skipped where
// loop devices cannot be set up), refusals before any open, and the IDE and
// HDIO_GETGEO branches through the device-request seam.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "testsupport/testFiles.h"
#include "hostblock/hostBlock.h"
#include "objlib/objlib.h"

namespace {

std::string Shell(const std::string &command)
{
   std::string out;
   FILE *p = popen(command.c_str(), "r");
   if (p == nullptr) {
      return out;
   }
   char buf[256];
   while (fgets(buf, sizeof buf, p) != nullptr) {
      out += buf;
   }
   if (pclose(p) != 0) {
      return "";
   }
   while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
      out.pop_back();
   }
   return out;
}

class HostBlockTest : public filetest::TempDirTest {
protected:
   void SetUp() override
   {
      filetest::TempDirTest::SetUp();
      ASSERT_TRUE(ObjLib_Init());
   }
   void TearDown() override
   {
      HostBlk_SetIoctlHook(nullptr);
      if (!loop_.empty()) {
         Shell("losetup -d " + loop_);
      }
      ObjLib_Exit();
      filetest::TempDirTest::TearDown();
   }

   // The loop device's path, or "" when none could be set up.
   std::string Loop()
   {
      std::string file = Path("disk.raw");
      if (truncate(file.c_str(), 0) != 0) {
         filetest::WriteAll(file, "");
      }
      if (truncate(file.c_str(), 64ll << 20) != 0) {
         return "";
      }
      loop_ = Shell("losetup -f --show " + file + " 2>/dev/null");
      return loop_;
   }

   std::string loop_;
};

TEST_F(HostBlockTest, ARegularFileIsNoDevice)
{
   filetest::WriteAll(Path("plain.img"), std::string(4096, 'x'));
   HostBlkFacts f;
   EXPECT_FALSE(HostBlk_IsBlockDevice(Path("plain.img").c_str()));
   EXPECT_FALSE(HostBlk_IsBlockDevice(Path("missing").c_str()));
   EXPECT_EQ(HostBlk_GetFacts(Path("plain.img").c_str(), &f), (ObjLibError)OBJLIB_CLASS_BAD_DEVICE);
   EXPECT_EQ(HostBlk_GetFacts("/dev/null", &f), (ObjLibError)OBJLIB_CLASS_BAD_DEVICE);
   EXPECT_EQ(HostBlk_GetPartitionUUID("/dev/null"), nullptr);
   char *path = nullptr;
   EXPECT_EQ(HostBlk_PartitionUUIDToPath("1234", &path), 0xb0004u);
   EXPECT_EQ(path, nullptr);
}

TEST_F(HostBlockTest, ALoopDeviceIsAScsiDisk)
{
   std::string dev = Loop();
   if (dev.empty()) {
      GTEST_SKIP() << "no loop device";
   }
   HostBlkFacts f;
   ASSERT_TRUE(HostBlk_IsBlockDevice(dev.c_str()));
   ASSERT_EQ(HostBlk_GetFacts(dev.c_str(), &f), 0u);
   EXPECT_EQ(std::to_string(f.capacityBytes), Shell("blockdev --getsize64 " + dev));
   EXPECT_EQ(f.capacityBytes, 64ull << 20);
   EXPECT_EQ(f.logicalSectorSize, 512u);
   EXPECT_FALSE(f.isIDE);
   EXPECT_TRUE(DiskGeo_Equal(&f.physGeo, &f.biosGeo));
   EXPECT_NE(f.biosGeo.cylinders, 0u);
}

ObjLibError IdeDevice(ObjLibHandle handle, uint32_t request, void *argument)
{
   switch (request) {
   case HOSTBLK_SCSI_IOCTL_GET_IDLUN:
      return OBJLIB_MAKE_ERROR(OBJLIB_CLASS_ERRNO, 25);
   case HOSTBLK_HDIO_GET_IDENTITY: {
      uint16_t *id = static_cast<uint16_t *>(argument);
      id[1] = 1000;
      id[3] = 16;
      id[6] = 63;
      return OBJLIB_SUCCESS;
   }
   case HOSTBLK_HDIO_GETGEO: {
      unsigned char *g = static_cast<unsigned char *>(argument);
      g[0] = 255;
      g[1] = 63;
      unsigned short cylinders = 1500;
      memcpy(g + 2, &cylinders, 2);
      return OBJLIB_SUCCESS;
   }
   default: {
      ObjLibIoctlRequest r = {};
      r.opCode = request;
      r.argument = argument;
      return ObjLib_Ioctl(handle, &r);
   }
   }
}

TEST_F(HostBlockTest, AnIdeAnswerAndTheKernelGeometry)
{
   std::string dev = Loop();
   if (dev.empty()) {
      GTEST_SKIP() << "no loop device";
   }
   HostBlk_SetIoctlHook(IdeDevice);
   HostBlkFacts f;
   ASSERT_EQ(HostBlk_GetFacts(dev.c_str(), &f), 0u);
   EXPECT_TRUE(f.isIDE);
   DiskGeometry phys = {1000, 16, 63};
   DiskGeometry bios = {1024, 255, 63};
   EXPECT_TRUE(DiskGeo_Equal(&f.physGeo, &phys));
   EXPECT_TRUE(DiskGeo_Equal(&f.biosGeo, &bios))
      << f.biosGeo.cylinders << "/" << f.biosGeo.heads << "/" << f.biosGeo.sectors;
}

}  // namespace
