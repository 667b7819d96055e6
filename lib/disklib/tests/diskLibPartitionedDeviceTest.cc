// A disk over chosen partitions of a host device (a plain file stands in
// for the device): the extents it maps, its own copy of the partition table
// with hidden partitions marked, its information record's partition list,
// and the open that refuses a device whose table has changed since.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/handle/diskLibDevicePartitions.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "hostblock/hostBlock.h"
#include "testsupport/testFiles.h"

namespace {

// The hooks are lambdas without captures, so the device path and the sector size live at namespace
// scope, where the hooks can read them.
std::string gDevice;
// The answer to both sector-size requests. A test that changes it must do so before the device is
// listed or a disk is created over it; SetUp puts it back to 512.
uint32_t gSectorSize = 512;
// Counted in 512-byte units whatever gSectorSize says, so the device is 4096 * 512 bytes, or 2
// MiB, in every test.
constexpr uint64_t kDeviceSectors = 4096;

// One entry of the partition table as the test writes it. start and count are in units of
// gSectorSize: with 4096-byte sectors a start of 256 is 512-byte sector 2048.
struct Slot {
   uint8_t active;
   uint8_t type;
   uint32_t start;   /* device sectors */
   uint32_t count;
};

/* A device image with an MBR of the given entries; every sector holds its
 * own number so that a mapping shows where it reads from. */
std::string DeviceImage(const std::vector<Slot> &slots)
{
   std::string image(kDeviceSectors * 512, '\0');
   // Sector 0 is skipped because it holds the partition table. The number fills the first eight
   // bytes of a sector and the rest stays zero, so a read from the wrong place, or zeros in place
   // of data, shows in a plain comparison.
   for (uint64_t s = 1; s < kDeviceSectors; s++) {
      memcpy(&image[s * 512], &s, sizeof s);
   }
   for (size_t i = 0; i < slots.size(); i++) {
      // Entries are 16 bytes each from byte 446, so the second starts at 462. Four fill the space
      // up to the signature at 510; a fifth would overwrite it.
      size_t at = 446 + i * 16;
      image[at] = (char)slots[i].active;
      image[at + 4] = (char)slots[i].type;
      // The fields are little-endian on disk and are copied here in host byte order, so the image
      // is right on a little-endian host.
      memcpy(&image[at + 8], &slots[i].start, 4);
      memcpy(&image[at + 12], &slots[i].count, 4);
   }
   image[510] = '\x55';
   image[511] = '\xaa';
   return image;
}

// In sectors: 128 to 1927 is the first partition, 1928 to 2099 a gap, 2100 to 3099 the second
// partition, and 3100 to 4095 the tail. The extent sizes expected below follow from these bounds.
const std::vector<Slot> kTable = {{0x80, 0x07, 128, 1800}, {0, 0x83, 2100, 1000}};

class DiskLibPartitionedDeviceTest : public disklibtest::LoggedDiskLibTest {
protected:
   void SetUp() override
   {
      disklibtest::LoggedDiskLibTest::SetUp();
      gDevice = Path("dev");
      gSectorSize = 512;
      filetest::WriteAll(gDevice, DeviceImage(kTable));
      // The match is on the exact path string, so another file in the test directory does not
      // count as a device.
      HostBlk_SetIsBlockDeviceHook([](const char *path) { return gDevice == path; });
      // A plain file cannot answer block-device requests, so the hook supplies the size and the
      // sector sizes and fails other requests with an errno-class error.
      HostBlk_SetIoctlHook([](ObjLibHandle, uint32_t request, void *argument) -> ObjLibError {
         if (request == HOSTBLK_BLKGETSIZE64) {
            *static_cast<uint64_t *>(argument) = kDeviceSectors * 512;
            return OBJLIB_SUCCESS;
         }
         // These two requests store an int, unlike the size request above, which stores 64 bits,
         // so the casts must differ.
         if (request == HOSTBLK_BLKSSZGET || request == HOSTBLK_BLKPBSZGET) {
            *static_cast<int *>(argument) = (int)gSectorSize;
            return OBJLIB_SUCCESS;
         }
         return OBJLIB_MAKE_ERROR(OBJLIB_CLASS_ERRNO, 25);
      });
   }

   void TearDown() override
   {
      // The hooks outlive the fixture object unless cleared, and a later test would then see this
      // test's device.
      HostBlk_SetIsBlockDeviceHook(nullptr);
      HostBlk_SetIoctlHook(nullptr);
      disklibtest::LoggedDiskLibTest::TearDown();
   }

   /* Creates raw.tqdk over the device with the given partitions shown. */
   DiskLibError Create(const std::vector<bool> &shown, bool hideLeading = false)
   {
      DiskLibDevicePartitions *list = nullptr;
      DiskLibError err = DiskLib_GetDevicePartitions(gDevice.c_str(), &list);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      // Flags go to partitions in table order. A partition beyond the end of shown keeps the flag
      // the listing gave it.
      for (uint32_t i = 0; i < list->count && i < shown.size(); i++) {
         list->entries[i].accessible = shown[i] ? 1 : 0;
      }
      DiskLibCreateParam p;
      // Fields not set below must read as zero or null; the last test relies on this to pass no
      // partition list.
      memset(&p, 0, sizeof p);
      p.adapterType = 3;
      p.createType = DISKLIB_CREATETYPE_PARTITIONED_DEVICE;
      p.fileName = strdup(Path("raw.tqdk").c_str());
      p.u.partitioned.hideLeadingArea = hideLeading;
      p.u.partitioned.partitions = list;
      err = DiskLib_Create(&p, nullptr, nullptr);
      // The list is detached first, which leaves DiskLib_FreeDevicePartitions as the one call that
      // frees it.
      p.u.partitioned.partitions = nullptr;
      DiskLib_FreeCreateParam(&p);
      DiskLib_FreeDevicePartitions(list);
      return err;
   }

   /* The extent lines of a descriptor, in order. */
   std::vector<std::string> Extents(const std::string &path)
   {
      std::string text = filetest::ReadAll(path);
      std::vector<std::string> out;
      size_t at = 0;
      // A line is taken from the character after a newline, so the very first line of the text is
      // not looked at.
      while ((at = text.find('\n', at)) != std::string::npos) {
         size_t end = text.find('\n', at + 1);
         // When no newline follows, end is npos and is passed on as the length, which takes the
         // rest of the text.
         std::string line = text.substr(at + 1, end == std::string::npos ? end : end - at - 1);
         if (line.rfind("RW ", 0) == 0 || line.rfind("RDONLY ", 0) == 0) {
            out.push_back(line);
         }
         // Stepping past the newline just found lets the next search reach the following one;
         // without it the loop would not advance.
         at++;
      }
      return out;
   }

   // The buffer starts as question marks, so bytes the read did not fill differ from both zeros
   // and device data. A failed read is recorded but the buffer is still returned, and the caller's
   // comparison then fails as well.
   std::string Read(DiskHandle h, uint64_t first, uint64_t count)
   {
      std::string buf(count * 512, '?');
      EXPECT_EQ(DiskLib_Read(h, first, count, buf.data(), nullptr, nullptr), 0u);
      return buf;
   }
};

TEST_F(DiskLibPartitionedDeviceTest, ShownPartitionsMapTheDeviceAndHiddenOnesReadAsZeros)
{
   std::string device = filetest::ReadAll(gDevice);
   ASSERT_EQ(Create({true, false}), 0u);
   // The extents cover the disk without a hole: 63 + 65 + 1800 + 172 + 1000 + 996 = 4096. Sectors
   // 63 to 127 before the first partition map the device read-only, while the gap, the hidden
   // partition and the tail are three separate zero extents.
   EXPECT_EQ(Extents(Path("raw.tqdk")),
             (std::vector<std::string>{"RW 63 FLAT \"raw-pt.tqdk\" 0",
                                       "RDONLY 65 FLAT \"dev\" 63",
                                       "RW 1800 FLAT \"dev\" 128",
                                       "RW 172 ZERO \"*!?\\/@#$\"",
                                       "RW 1000 ZERO \"*!?\\/@#$\"",
                                       "RW 996 ZERO \"*!?\\/@#$\""}));
   EXPECT_NE(filetest::ReadAll(Path("raw.tqdk")).find("createType=\"partitionedDevice\""),
             std::string::npos);
   /* The shadow table: the device's first track, with the hidden entry's
    * type and boot flag changed; the device itself is untouched. */
   std::string pt = filetest::ReadAll(Path("raw-pt.tqdk"));
   ASSERT_EQ(pt.size(), 63u * 512);
   std::string want = device.substr(0, 63 * 512);
   // Byte 466 is the type of the second entry: 446 + 16 + 4. Its boot flag is already 0 in kTable,
   // so the type is the one byte that differs from the device.
   want[446 + 16 + 4] = '\x2d';
   EXPECT_TRUE(pt == want);
   EXPECT_TRUE(filetest::ReadAll(gDevice) == device);

   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("raw.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
   EXPECT_TRUE(Read(h, 0, 63) == want);
   // The 1865 sectors are the 65 leading ones and the 1800 of the shown partition, read across the
   // border between two extents.
   EXPECT_TRUE(Read(h, 63, 1865) == device.substr(63 * 512, 1865 * 512));
   // The device holds sector numbers from 1928 on, so zeros here prove that the hidden partition
   // and the unpartitioned space are not read from it.
   EXPECT_TRUE(Read(h, 1928, kDeviceSectors - 1928) ==
               std::string((kDeviceSectors - 1928) * 512, '\0'));
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
   EXPECT_EQ(info->capacity, kDeviceSectors);
   DiskLib_FreeInfo(info);
   EXPECT_EQ(DiskLib_Close(h), 0u);

   /* A second create on the same name keeps the first disk; deleting the
    * disk takes its own files and leaves the device. */
   std::string desc = filetest::ReadAll(Path("raw.tqdk"));
   // The second call asks for different partitions, so a descriptor or table that had been
   // overwritten would differ from the saved text.
   EXPECT_TRUE(DISKLIB_FAILED(Create({true, true})));
   EXPECT_EQ(filetest::ReadAll(Path("raw.tqdk")), desc);
   EXPECT_TRUE(filetest::ReadAll(Path("raw-pt.tqdk")) == want);
   ASSERT_EQ(DiskLib_Unlink(Path("raw.tqdk").c_str(), nullptr), 0u);
   EXPECT_EQ(filetest::List(dir_), (std::vector<std::string>{"dev"}));
   EXPECT_TRUE(filetest::ReadAll(gDevice) == device);
}

TEST_F(DiskLibPartitionedDeviceTest, TheInformationListsWhichPartitionsTheDiskShows)
{
   // With the leading area hidden, sectors 63 to 127 become a zero extent instead of the read-only
   // mapping of the device.
   ASSERT_EQ(Create({false, true}, true), 0u);
   EXPECT_EQ(Extents(Path("raw.tqdk")).at(1), "RW 65 ZERO \"*!?\\/@#$\"");
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("raw.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY,
                          nullptr, &h),
             0u);
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
   EXPECT_EQ(info->createType, (uint32_t)DISKLIB_CREATETYPE_PARTITIONED_DEVICE);
   // Building a std::string from a null pointer is undefined, so a missing name is turned into an
   // empty one and fails the comparison.
   EXPECT_EQ(std::string(info->deviceName != nullptr ? info->deviceName : ""), gDevice);
   // The list belongs to the information record, so it is examined before DiskLib_FreeInfo.
   const auto *list = static_cast<const DiskLibDevicePartitions *>(info->partitions);
   ASSERT_NE(list, nullptr);
   ASSERT_EQ(list->count, 2u);
   EXPECT_EQ(list->entries[0].start, 128u);
   EXPECT_EQ(list->entries[0].accessible, 0u);
   EXPECT_EQ(list->entries[1].start, 2100u);
   EXPECT_EQ(list->entries[1].size, 1000u);
   EXPECT_EQ(list->entries[1].accessible, 1u);
   DiskLib_FreeInfo(info);
   EXPECT_EQ(DiskLib_Close(h), 0u);

   /* Without partitions the record names no list and reads no device. */
   ASSERT_EQ(DiskLib_Open(Path("raw.tqdk").c_str(),
                          DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_NOPARTITIONS,
                          nullptr, &h),
             0u);
   // From here no path counts as a device and a listing of the partitions would fail, so a
   // successful DiskLib_GetInfo shows that it did not try one. The hook is changed after the open.
   HostBlk_SetIsBlockDeviceHook([](const char *) { return false; });
   ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
   EXPECT_EQ(info->partitions, nullptr);
   DiskLib_FreeInfo(info);
   EXPECT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(DiskLibPartitionedDeviceTest, AChangedDeviceTableRefusesTheOpenForIO)
{
   ASSERT_EQ(Create({true, false}), 0u);
   struct Case {
      const char *what;
      std::vector<Slot> table;
   } cases[] = {
      {"a partition resized", {{0x80, 0x07, 128, 1800}, {0, 0x83, 2100, 900}}},
      {"a partition gone", {{0x80, 0x07, 128, 1800}}},
      {"a type changed", {{0x80, 0x0c, 128, 1800}, {0, 0x83, 2100, 1000}}},
   };
   // Each case rewrites the whole device image and leaves the disk's own files alone, so the cases
   // do not build on one another.
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      filetest::WriteAll(gDevice, DeviceImage(c.table));
      DiskHandle h = nullptr;
      EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(Path("raw.tqdk").c_str(), DISKLIB_OPEN_LOCK,
                                                nullptr, &h)),
                (uint32_t)DISKLIBERR_PARTMISMATCH);
      EXPECT_EQ(h, nullptr);
      // An information-only open of the same disk still succeeds, so a disk with a mismatched
      // table can be described though not read or written.
      ASSERT_EQ(DiskLib_Open(Path("raw.tqdk").c_str(), DISKLIB_OPEN_INFOONLY, nullptr, &h), 0u);
      EXPECT_EQ(DiskLib_Close(h), 0u);
   }
   /* A hidden partition may change its type: the disk shows it hidden. */
   filetest::WriteAll(gDevice, DeviceImage({{0x80, 0x07, 128, 1800}, {0, 0x82, 2100, 1000}}));
   DiskHandle h = nullptr;
   // Here the second type goes from 0x83 to 0x82 and the open succeeds, while the same kind of
   // change to the shown first partition was refused above.
   ASSERT_EQ(DiskLib_Open(Path("raw.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
   EXPECT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(DiskLibPartitionedDeviceTest, DeviceListsReadTheTableInDeviceSectors)
{
   // Starts are reported in 512-byte sectors: 256 sectors of 4096 bytes give 256 * 8 = 2048. The
   // last two tables are refused whole, one for a boot flag that is neither 0 nor 0x80, the other
   // because 63 + 5000 = 5063 exceeds the 4096 sectors of the device.
   struct Case {
      const char *what;
      std::vector<Slot> table;
      uint32_t sectorSize;
      uint32_t want;            /* error code */
      std::vector<uint64_t> starts;
   } cases[] = {
      {"512-byte sectors", kTable, 512, 0, {128, 2100}},
      {"4096-byte sectors", {{0, 0x83, 256, 128}}, 4096, 0, {2048}},
      {"a start at sector 0 is left out", {{0, 0x83, 0, 100}}, 512, 0, {}},
      {"a bad boot flag", {{0x81, 0x83, 63, 100}}, 512, DISKLIBERR_INVALIDPARTITIONTABLE, {}},
      {"past the end", {{0, 0x83, 63, 5000}}, 512, DISKLIBERR_INVALIDPARTITIONTABLE, {}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Set before the listing, which asks the ioctl hook for the size.
      gSectorSize = c.sectorSize;
      filetest::WriteAll(gDevice, DeviceImage(c.table));
      DiskLibDevicePartitions *list = nullptr;
      DiskLibError err = DiskLib_GetDevicePartitions(gDevice.c_str(), &list);
      ASSERT_EQ(DISKLIB_ERROR_CODE(err), c.want);
      // A refused table must leave the list null, so there is nothing to free on this path.
      if (c.want != 0) {
         EXPECT_EQ(list, nullptr);
         continue;
      }
      ASSERT_NE(list, nullptr);
      std::vector<uint64_t> starts;
      for (uint32_t i = 0; i < list->count; i++) {
         starts.push_back(list->entries[i].start);
      }
      EXPECT_EQ(starts, c.starts);
      EXPECT_EQ(std::string(list->devicePath), gDevice);
      DiskLib_FreeDevicePartitions(list);
   }
   // With a good table back in place, the error below can come from the path alone, which the hook
   // does not accept as a device.
   gSectorSize = 512;
   filetest::WriteAll(gDevice, DeviceImage(kTable));
   DiskLibDevicePartitions *list = nullptr;
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_GetDevicePartitions(Path("raw.tqdk").c_str(), &list)),
             (uint32_t)DISKLIBERR_INVALIDDEVICE);
}

TEST_F(DiskLibPartitionedDeviceTest, ADeviceOf4096ByteSectorsGivesADiskOfThem)
{
   gSectorSize = 4096;
   // The partition ends at 256 + 128 = 384, within the 512 sectors of 4096 bytes that the 2 MiB
   // device has.
   filetest::WriteAll(gDevice, DeviceImage({{0, 0x83, 256, 128}}));
   ASSERT_EQ(Create({true}), 0u);
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("raw.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
   EXPECT_EQ(info->logicalSectorSize, 4096u);
   const auto *list = static_cast<const DiskLibDevicePartitions *>(info->partitions);
   ASSERT_NE(list, nullptr);
   ASSERT_EQ(list->count, 1u);
   EXPECT_EQ(list->entries[0].start, 2048u);
   EXPECT_EQ(list->entries[0].accessible, 1u);
   DiskLib_FreeInfo(info);
   EXPECT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(DiskLibPartitionedDeviceTest, ACreateWithoutADescriptionMakesNothing)
{
   DiskLibCreateParam p;
   // Clearing the record leaves the partition list null, which is the missing description this
   // test is about.
   memset(&p, 0, sizeof p);
   p.adapterType = 3;
   p.createType = DISKLIB_CREATETYPE_PARTITIONED_DEVICE;
   p.fileName = strdup(Path("raw.tqdk").c_str());
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Create(&p, nullptr, nullptr)),
             (uint32_t)DISKLIBERR_INVAL);
   DiskLib_FreeCreateParam(&p);
   EXPECT_EQ(filetest::List(dir_), (std::vector<std::string>{"dev"}));
}

}  // namespace
