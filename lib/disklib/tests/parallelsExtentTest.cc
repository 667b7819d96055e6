// Parallels images opened as disks: 2.x sparse and flat files and a 3.x
// bundle with a snapshot, written here from the published layout.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "disklib/diskLib.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "testsupport/testFiles.h"

namespace {

constexpr uint32_t kRW = DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT;
constexpr uint32_t kRO = kRW | DISKLIB_OPEN_RDONLY;

void Put32(std::string &s, size_t at, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      s[at + i] = (char)(v >> (8 * i));
   }
}

/* A sparse image: 16-sector blocks; blocks maps a block to its fill byte,
 * stored one after the other from sector 1. */
std::string Sparse(uint32_t heads, uint32_t cylinders, uint32_t entries, uint32_t total,
                   const std::map<uint32_t, char> &blocks)
{
   std::string f(512, '\0');
   f.replace(0, 16, "WithoutFreeSpace");
   Put32(f, 16, 2);
   Put32(f, 20, heads);
   Put32(f, 24, cylinders);
   Put32(f, 28, 16);
   Put32(f, 32, entries);
   Put32(f, 36, total);
   uint32_t sector = 1;
   for (const auto &[block, fill] : blocks) {
      Put32(f, 64 + 4 * block, sector);
      f += std::string(16 * 512, fill);
      sector += 16;
   }
   return f;
}

std::string Fill(uint64_t sectors, char c)
{
   return std::string(sectors * 512, c);
}

class ParallelsExtentTest : public disklibtest::ImageExtentTest {
protected:
   DiskHandle Open(const std::string &path, uint32_t flags, DiskLibError *err = nullptr)
   {
      return OpenPath(path, flags, err);
   }
};

TEST_F(ParallelsExtentTest, ASparse2xImageReadsItsBlocksAndWritesOnlyWhereTheyLie)
{
   /* 4 heads x 2 cylinders = 8 blocks of 16 sectors. */
   std::string image = Sparse(4, 2, 8, 128, {{0, 'a'}, {3, 'd'}});
   filetest::WriteAll(Path("old.img"), image);
   DiskHandle h = Open(Path("old.img"), kRW);
   ASSERT_NE(h, nullptr);
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
   EXPECT_EQ(info->capacity, 128u);
   EXPECT_EQ(info->createType, DISKLIB_CREATETYPE_PARALLELS);
   DiskLib_FreeInfo(info);
   EXPECT_EQ(Read(h, 14, 4), Fill(2, 'a') + Fill(2, '\0'));
   EXPECT_EQ(Read(h, 48, 1), Fill(1, 'd'));
   std::string w = Fill(1, 'W');
   ASSERT_EQ(DiskLib_Write(h, 50, 1, w.data(), nullptr, nullptr), 0u);
   /* Block 1 has no place in the file. */
   EXPECT_NE(DiskLib_Write(h, 20, 1, w.data(), nullptr, nullptr), 0u);
   ASSERT_EQ(DiskLib_Close(h), 0u);

   std::string file = filetest::ReadAll(Path("old.img"));
   image.replace((17 + 2) * 512, 512, w);   /* block 3 lies at sector 17 */
   EXPECT_EQ(file, image);
}

TEST_F(ParallelsExtentTest, ImagesTheExtentCannotServeAreRefused)
{
   struct Case {
      const char *what;
      std::string image;
      const char *logged;
   };
   std::string beyond = Sparse(4, 2, 8, 128, {{0, 'a'}});
   Put32(beyond, 64, (uint32_t)(beyond.size() / 512) - 15);   /* a 16-sector block */
   const Case cases[] = {
      {"a split header", Sparse(4, 2, 9, 128, {}),
       "Parallels 2.x sparse disk seems to be split. Expected blocks =8 numBlocks=9"},
      {"a block past the end", beyond, "blockTable pointing beyond EOF"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      filetest::WriteAll(Path("bad.img"), c.image);
      DiskLibError err = 0;
      EXPECT_EQ(Open(Path("bad.img"), kRO, &err), nullptr);
      EXPECT_EQ(DISKLIB_ERROR_CODE(err), (uint32_t)DISKLIBERR_INVALIDDISK);
      EXPECT_TRUE(Logged(c.logged));
   }
}

TEST_F(ParallelsExtentTest, AFlat2xImageIsItsOwnData)
{
   filetest::WriteAll(Path("plain.hdd"), Fill(16, 'f'));
   DiskHandle h = Open(Path("plain.hdd"), kRO);
   ASSERT_NE(h, nullptr);
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
   EXPECT_EQ(info->capacity, 16u);
   EXPECT_EQ(info->createType, DISKLIB_CREATETYPE_PARALLELS);
   DiskLib_FreeInfo(info);
   EXPECT_EQ(Read(h, 0, 16), Fill(16, 'f'));
   char *adapter = nullptr;
   ASSERT_EQ(DiskLib_DBGet(h, "adapterType", &adapter), 0u);
   EXPECT_STREQ(adapter, "buslogic");
   free(adapter);
   ASSERT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(ParallelsExtentTest, ASnapshotOfABundleReadsThroughToItsParentImage)
{
   std::string dir = Path("vm.hdd");
   ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
   const char *zero = "{00000000-0000-0000-0000-000000000000}";
   /* The storages are listed out of order; each is found by its Start. */
   std::string xml = std::string("<?xml version='1.0' encoding='UTF-8'?>\n") +
                     "<Parallels_disk_image Version=\"1.0\">\n"
                     " <Disk_Parameters><Disk_size>128</Disk_size><Cylinders>2</Cylinders>"
                     "<Heads>4</Heads><Sectors>16</Sectors></Disk_Parameters>\n"
                     " <StorageData>\n"
                     "  <Storage><Start>64</Start><End>128</End><Blocksize>16</Blocksize>"
                     "<Image><GUID>{a}</GUID><Type>Plain</Type><File>base-1.hds</File></Image>"
                     "<Image><GUID>{b}</GUID><Type>Compressed</Type><File>snap-1.hds</File>"
                     "</Image></Storage>\n"
                     "  <Storage><Start>0</Start><End>64</End><Blocksize>16</Blocksize>"
                     "<Image><GUID>{a}</GUID><Type>Plain</Type><File>base-0.hds</File></Image>"
                     "<Image><GUID>{b}</GUID><Type>Compressed</Type><File>snap-0.hds</File>"
                     "</Image></Storage>\n"
                     " </StorageData>\n"
                     " <Snapshots><Shot><GUID>{a}</GUID><ParentGUID>" +
                     zero +
                     "</ParentGUID></Shot><Shot><GUID>{b}</GUID><ParentGUID>{a}</ParentGUID>"
                     "</Shot></Snapshots>\n"
                     "</Parallels_disk_image>\n";
   filetest::WriteAll(dir + "/DiskDescriptor.xml", xml);
   filetest::WriteAll(dir + "/base-0.hds", Fill(64, 'p'));
   filetest::WriteAll(dir + "/base-1.hds", Fill(64, 'q'));
   /* Each storage file's table covers the whole disk; block 0 lies in the
    * first, block 5 in the second. */
   filetest::WriteAll(dir + "/snap-0.hds", Sparse(4, 2, 8, 128, {{0, 'c'}}));
   filetest::WriteAll(dir + "/snap-1.hds", Sparse(4, 2, 8, 128, {{5, 'e'}}));

   DiskHandle h = Open(dir + "/snap-0.hds", kRO);
   ASSERT_NE(h, nullptr);
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
   EXPECT_EQ(info->capacity, 128u);
   EXPECT_EQ(info->numLinks, 2);
   DiskLib_FreeInfo(info);
   std::string want = Fill(16, 'c') + Fill(48, 'p') + Fill(16, 'q') + Fill(16, 'e') +
                      Fill(32, 'q');
   EXPECT_EQ(Read(h, 0, 128), want);
   ASSERT_EQ(DiskLib_Close(h), 0u);

   /* A bundle whose descriptor no longer parses opens nothing. */
   filetest::WriteAll(dir + "/DiskDescriptor.xml", "<Parallels_disk_image>");
   DiskLibError err = 0;
   EXPECT_EQ(Open(dir + "/base-0.hds", kRO, &err), nullptr);
   EXPECT_EQ(DISKLIB_ERROR_CODE(err), (uint32_t)DISKLIBERR_INVALIDDISK);
   EXPECT_TRUE(Logged("Failed to parse descriptor"));
}

/* A bundle of two 64-sector storages that its descriptor calls plain. */
void PlainBundle(const std::string &dir, const std::string &first, const std::string &second)
{
   const char *zero = "{00000000-0000-0000-0000-000000000000}";
   std::string xml = std::string("<?xml version='1.0' encoding='UTF-8'?>\n") +
                     "<Parallels_disk_image Version=\"1.0\">\n"
                     " <Disk_Parameters><Disk_size>128</Disk_size><Cylinders>2</Cylinders>"
                     "<Heads>4</Heads><Sectors>16</Sectors></Disk_Parameters>\n"
                     " <StorageData>\n"
                     "  <Storage><Start>0</Start><End>64</End><Blocksize>16</Blocksize>"
                     "<Image><GUID>{a}</GUID><Type>Plain</Type><File>base-0.hds</File></Image>"
                     "</Storage>\n"
                     "  <Storage><Start>64</Start><End>128</End><Blocksize>16</Blocksize>"
                     "<Image><GUID>{a}</GUID><Type>Plain</Type><File>base-1.hds</File></Image>"
                     "</Storage>\n"
                     " </StorageData>\n"
                     " <Snapshots><Shot><GUID>{a}</GUID><ParentGUID>" +
                     zero + "</ParentGUID></Shot></Snapshots>\n</Parallels_disk_image>\n";
   filetest::WriteAll(dir + "/DiskDescriptor.xml", xml);
   filetest::WriteAll(dir + "/base-0.hds", first);
   filetest::WriteAll(dir + "/base-1.hds", second);
}

TEST_F(ParallelsExtentTest, APlainStorageIsJudgedByItsOwnHeader)
{
   std::string dir = Path("vm.hdd");
   ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
   std::string base = dir + "/base-0.hds", next = dir + "/base-1.hds";
   /* Sparse headers in both storages (each table covers the whole disk):
    * their blocks are read, the headers and tables are no guest data. */
   std::string first = Sparse(4, 2, 8, 128, {{1, 'b'}});
   std::string second = Sparse(4, 2, 8, 128, {{6, 'g'}});
   PlainBundle(dir, first, second);
   DiskHandle h = Open(base, kRO);
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(Read(h, 0, 128), Fill(16, '\0') + Fill(16, 'b') + Fill(64, '\0') + Fill(16, 'g') +
                                 Fill(16, '\0'));
   ASSERT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(filetest::ReadAll(base), first);
   EXPECT_EQ(filetest::ReadAll(next), second);

   /* Any other header the library knows, in the storage the open reaches
    * through the bundle, is refused with its cause. */
   std::string vhd = Fill(63, 'v') + std::string(512, '\0');
   vhd.replace(63 * 512, 8, "conectix");
   vhd[63 * 512 + 63] = 2;   /* fixed */
   std::string vhdx = std::string("vhdxfile") + std::string(64 * 512 - 8, '\0');
   std::string other = Sparse(4, 2, 8, 128, {});
   other.replace(0, 16, "WithouFreSpacExt");
   std::string sparseExtent = Fill(64, '\0');
   sparseExtent.replace(0, 4, "KDMV");
   struct Case {
      const char *name;
      std::string bytes;
      const char *cause;
   };
   const Case cases[] = {
      {"fixed VHD", vhd, "VHD footer, not a Parallels storage"},
      {"VHDX", vhdx, "VHDX header, not a Parallels storage"},
      {"other layout", other, "Parallels header, block table not in sectors"},
      {"hosted sparse", sparseExtent, "sparse header, not a Parallels storage"},
   };
   std::string raw = Fill(64, 'r');
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      PlainBundle(dir, raw, c.bytes);
      DiskLibError err = 0;
      EXPECT_EQ(Open(base, kRO, &err), nullptr);
      EXPECT_EQ(DISKLIB_ERROR_CODE(err), (uint32_t)DISKLIBERR_INVALIDDISK);
      char *line = DiskLib_GetLastFailedCauseLine();
      EXPECT_EQ(std::string(line != nullptr ? line : "<none>"), next + ": " + c.cause);
      free(line);
      EXPECT_EQ(filetest::ReadAll(next), c.bytes);
   }

   /* Storages of plain data are their own data, as before. */
   PlainBundle(dir, raw, Fill(64, 's'));
   h = Open(base, kRW);
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(Read(h, 0, 128), raw + Fill(64, 's'));
   ASSERT_EQ(DiskLib_Close(h), 0u);
}

}  // namespace
