// Files that carry the header of a disk format the library knows but that
// the format's probe turns down: refused with a cause line, never read as
// raw data by their name, and left as they were; files with no such header
// open as before.  Headers whose lengths, counts or offsets point past the
// file are refused without allocating for them.  Every fixture is written
// here from the formats' published layouts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "testsupport/testFiles.h"

namespace {

constexpr uint32_t kRW = DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT;
constexpr uint32_t kRO = kRW | DISKLIB_OPEN_RDONLY;

void PutLe(std::string &s, size_t at, uint64_t v, int bytes)
{
   for (int i = 0; i < bytes; i++) {
      s[at + i] = (char)(v >> (8 * i));
   }
}

void PutBe(std::string &s, size_t at, uint64_t v, int bytes)
{
   for (int i = 0; i < bytes; i++) {
      s[at + bytes - 1 - i] = (char)(v >> (8 * i));
   }
}

/* A Parallels header (64 bytes) in front of sectors of data. */
std::string Parallels(const char *magic, uint32_t heads, uint32_t cylinders,
                      uint32_t sectorsPerBlock, uint32_t entries, uint32_t total,
                      uint64_t fileSectors)
{
   std::string f(fileSectors * 512, '\0');
   f.replace(0, 16, magic);
   PutLe(f, 16, 2, 4);
   PutLe(f, 20, heads, 4);
   PutLe(f, 24, cylinders, 4);
   PutLe(f, 28, sectorsPerBlock, 4);
   PutLe(f, 32, entries, 4);
   PutLe(f, 36, total, 4);
   return f;
}

/* A VHD footer (big-endian) of a disk type and size. */
std::string VhdFooter(uint32_t type, uint64_t bytes)
{
   std::string f(512, '\0');
   f.replace(0, 8, "conectix");
   PutBe(f, 48, bytes, 8);
   PutBe(f, 60, type, 4);
   return f;
}

/* A dynamic VHD head: footer copy and dynamic header. */
std::string VhdHead(uint64_t bytes, uint64_t tableOffset, uint32_t entries)
{
   std::string h = VhdFooter(3, bytes) + std::string(1024, '\0');
   h.replace(512, 8, "cxsparse");
   PutBe(h, 512 + 16, tableOffset, 8);
   PutBe(h, 512 + 28, entries, 4);
   PutBe(h, 512 + 32, 2097152, 4);
   return h;
}

/* A hosted sparse header; the rest of the file zeros. */
std::string SparseHeader(uint64_t capacity, uint64_t descOffset, uint64_t descSize,
                         uint64_t gdOffset, uint64_t fileSectors)
{
   std::string f(fileSectors * 512, '\0');
   PutLe(f, 0, 0x564d444bu, 4);
   PutLe(f, 4, 1, 4);
   PutLe(f, 8, 1, 4);   /* the newline test is valid */
   PutLe(f, 12, capacity, 8);
   PutLe(f, 20, 128, 8);
   PutLe(f, 28, descOffset, 8);
   PutLe(f, 36, descSize, 8);
   PutLe(f, 44, 512, 4);
   PutLe(f, 56, gdOffset, 8);
   PutLe(f, 64, 128, 8);
   f.replace(73, 4, "\n \r\n");
   return f;
}

class ForeignHeaderTest : public disklibtest::ImageExtentTest {
protected:
   std::string CauseLine()
   {
      char *line = DiskLib_GetLastFailedCauseLine();
      std::string out = line != nullptr ? line : "<none>";
      free(line);
      return out;
   }
};

TEST_F(ForeignHeaderTest, AHeaderItsProbeRefusesIsNeverReadAsRawData)
{
   struct Case {
      const char *name;
      std::string bytes;
      const char *cause;
   };
   std::string vhdOnlyAtEnd = std::string(8 * 512, 'v') + VhdFooter(3, 8 * 512);
   std::string vhdSplit = VhdHead(64 * 512, 1536, 1) + std::string(4096, '\xff');
   std::string vhdBadBlock = VhdHead(64 * 512, 1536, 1) + std::string(512, '\xff');
   PutBe(vhdBadBlock, 512 + 32, 1048576, 4);
   vhdBadBlock += VhdFooter(3, 64 * 512);
   std::string vhdx = std::string("vhdxfile") + std::string(256 * 1024, '\0');
   const Case cases[] = {
      /* Another tool's layout: 64 MiB, its table counted in clusters. */
      {"other.hdd", Parallels("WithouFreSpacExt", 16, 8, 2048, 64, 131072, 4096),
       "Parallels header, block table not in sectors"},
      {"split.hdd", Parallels("WithoutFreeSpace", 16, 8, 16, 129, 2048, 64),
       "Parallels header, block count does not match its geometry (a split image)"},
      {"footer.img", vhdOnlyAtEnd, "VHD footer, no footer copy at the file's start"},
      {"footer.hdd", vhdOnlyAtEnd, "VHD footer, no footer copy at the file's start"},
      {"split-vhd.hdd", vhdSplit, "VHD footer, no footer at the file's end (a split file)"},
      {"block.hdd", vhdBadBlock, "VHD footer, block size not valid"},
      {"broken.vhdx", vhdx, "VHDX header, both headers are invalid"},
      {"broken.hdd", vhdx, "VHDX header, both headers are invalid"},
      {"area.hdd", SparseHeader(2048, ~0ull, 1, 1, 16),
       "sparse header, descriptor area out of range"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string path = Path(c.name);
      filetest::WriteAll(path, c.bytes);
      for (uint32_t flags : {kRO, kRW}) {
         DiskLibError err = 0;
         DiskHandle h = OpenPath(path, flags, &err);
         EXPECT_EQ(h, nullptr);
         if (h != nullptr) {
            DiskLib_Close(h);
         }
         if (flags == kRO) {
            EXPECT_EQ(DISKLIB_ERROR_CODE(err), (uint32_t)DISKLIBERR_INVALIDDISK)
               << DiskLib_Err2String(err);
            EXPECT_EQ(CauseLine(), path + ": " + c.cause);
         } else {
            EXPECT_NE(DISKLIB_ERROR_CODE(err), 0u);
         }
      }
      EXPECT_EQ(filetest::ReadAll(path), c.bytes);
   }
}

TEST_F(ForeignHeaderTest, FilesWithNoKnownHeaderOpenAsBefore)
{
   /* A raw .hdd is the flat Parallels kind: its sectors are its data. */
   std::string raw(16 * 512, 'r');
   filetest::WriteAll(Path("raw.hdd"), raw);
   DiskHandle h = OpenPath(Path("raw.hdd"), kRO);
   ASSERT_NE(h, nullptr);
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
   EXPECT_EQ(info->capacity, 16u);
   EXPECT_EQ(info->createType, DISKLIB_CREATETYPE_PARALLELS);
   DiskLib_FreeInfo(info);
   EXPECT_EQ(Read(h, 0, 16), raw);
   ASSERT_EQ(DiskLib_Close(h), 0u);

   /* Any other name with no header is no disk the library knows. */
   filetest::WriteAll(Path("raw.img"), raw);
   DiskLibError err = 0;
   EXPECT_EQ(OpenPath(Path("raw.img"), kRO, &err), nullptr);
   EXPECT_EQ(DISKLIB_ERROR_CODE(err), (uint32_t)DISKLIBERR_INVALIDDISK);
   EXPECT_TRUE(Logged("Unknown descriptor content."));
   EXPECT_EQ(CauseLine(), "<none>");
   EXPECT_EQ(filetest::ReadAll(Path("raw.img")), raw);
}

TEST_F(ForeignHeaderTest, LengthsAndCountsPastTheFileAllocateNothing)
{
   struct Case {
      const char *name;
      std::string bytes;
      const char *text;   /* a descriptor over the file, or nullptr */
   };
   /* A table of 2^26 - 1 entries (256 MiB) in a file of 8 sectors. */
   std::string parTable = Parallels("WithoutFreeSpace", 1, (1u << 26) - 1, 16, (1u << 26) - 1,
                                    0xffffffffu, 8);
   /* A block table of 2^24 entries (64 MiB) said to lie in a 4 KiB file. */
   std::string vhd = VhdHead(32ull << 40, 1536, 1u << 24) + std::string(1024, '\0') +
                     VhdFooter(3, 32ull << 40);
   /* A directory of 2^24 tables for a capacity of 2^40 sectors. */
   std::string sparse = SparseHeader(1ull << 40, 0, 0, 1, 16);
   const Case cases[] = {
      {"table.hdd", parTable, nullptr},
      {"bat.vhd", vhd, nullptr},
      {"gd.tqdk-s", sparse,
       "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
       "createType=\"monolithicSparse\"\nRW 1099511627776 SPARSE \"gd.tqdk-s\"\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      filetest::WriteAll(Path(c.name), c.bytes);
      std::string open = Path(c.name);
      if (c.text != nullptr) {
         open = Path("gd.tqdk");
         filetest::WriteAll(open, c.text);
      }
      DiskLibError err = 0;
      long grown = disklibtest::PeakGrowthKiB([&] {
         DiskHandle h = OpenPath(open, kRO, &err);
         if (h != nullptr) {
            DiskLib_Close(h);
         }
      });
      EXPECT_NE(DISKLIB_ERROR_CODE(err), 0u);
      EXPECT_LT(grown, 64 * 1024) << "KiB";
      EXPECT_EQ(filetest::ReadAll(Path(c.name)), c.bytes);
   }
}

}  // namespace
