// Virtual Hard Disk images opened as disks: fixed, dynamic and differencing
// files written here byte by byte from the published layout, then read,
// written and cloned through the disk library.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "testsupport/crashState.h"
#include "testsupport/testFiles.h"

namespace {

// Builds Virtual Hard Disk images in memory and checks what the disk library reads from them,
// writes into them and refuses. Fixed appends a footer to plain data; Dynamic::Build lays out a
// footer copy, header, block table, parent paths and blocks, and then the footer again. The tests
// write the result to a file, use it through a disk handle and, where writing matters, parse the
// closed file again with Be32. One test also replays recorded writes to see what a power loss
// could leave behind. Numbers are big-endian, unlike in VHDX, and must go through the PutBe
// helpers.
constexpr uint32_t kRW = DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT;
constexpr uint32_t kRO = kRW | DISKLIB_OPEN_RDONLY;
constexpr uint32_t k2M = 2097152;

// Most significant byte first: 0x00010000 is stored as 00 01 00 00. It writes over four bytes the
// string must already have.
void PutBe32(std::string &s, size_t at, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      s[at + i] = (char)(v >> (24 - 8 * i));
   }
}

void PutBe64(std::string &s, size_t at, uint64_t v)
{
   PutBe32(s, at, (uint32_t)(v >> 32));
   PutBe32(s, at + 4, (uint32_t)v);
}

uint32_t Be32(const std::string &s, size_t at)
{
   uint32_t v = 0;
   for (int i = 0; i < 4; i++) {
      // Without the cast a byte such as 0xff could be sign-extended and set all the higher bits of
      // the result.
      v = v << 8 | (uint8_t)s[at + i];
   }
   return v;
}

// The format uses both byte orders: Dynamic::Build takes big-endian for the parent name in the
// header and little-endian for the locator paths.
std::string Utf16(const std::string &ascii, bool bigEndian)
{
   std::string out;
   for (char c : ascii) {
      out += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
   }
   return out;
}

// Rounds up to whole sectors: 513 bytes become 1024, while 512 and 0 stay as they are.
std::string Pad512(std::string s)
{
   s.resize((s.size() + 511) / 512 * 512, '\0');
   return s;
}

std::string Footer(uint64_t capacitySectors, uint32_t type)
{
   std::string f(512, '\0');
   f.replace(0, 8, "conectix");
   PutBe32(f, 8, 2);
   PutBe32(f, 12, 0x00010000);
   // Offset of the dynamic header, which comes right after the leading footer copy. A fixed disk
   // (type 2) has none and stores all ones.
   PutBe64(f, 16, type == 2 ? ~0ull : 512);
   f.replace(28, 4, "tqt ");
   f.replace(36, 4, "Wi2k");
   PutBe64(f, 40, capacitySectors * 512);
   PutBe64(f, 48, capacitySectors * 512);
   PutBe32(f, 60, type);
   // The checksum is the complement of the sum of the bytes, taken while its own field at 64 is
   // still zero; the other fields must be set before this. The bytes are summed as unsigned, or
   // those from 0x80 up would be subtracted.
   uint32_t sum = 0;
   for (unsigned char c : f) {
      sum += c;
   }
   PutBe32(f, 64, ~sum);
   return f;
}

/* A dynamic (type 3) or differencing (type 4) image; blocks maps a block
 * to the sectors it holds (sector in block -> fill byte). */
struct Dynamic {
   uint64_t capacity = 16384;   /* 8 MiB */
   uint32_t type = 3;
   uint32_t blockSize = k2M;
   std::string parentName;      /* the header's UTF-16 name */
   // Their order is kept in the header, so a test can put a path that leads nowhere ahead of a
   // good one.
   std::vector<std::pair<std::string, std::string>> locators;   /* code, path */
   std::map<uint32_t, std::map<uint32_t, char>> blocks;
   bool trailingFooter = true;

   std::string Build() const
   {
      uint32_t spb = blockSize / 512;
      // Rounds up so that a last, partial block gets an entry too. The defaults give 16384 / 4096
      // = 4 entries.
      uint32_t entries = (uint32_t)((capacity + spb - 1) / spb);
      std::string foot = Footer(capacity, type);
      std::string header(1024, '\0');
      header.replace(0, 8, "cxsparse");
      PutBe64(header, 8, ~0ull);
      // The block table follows the 512-byte footer copy and the 1024-byte header.
      PutBe64(header, 16, 1536);
      PutBe32(header, 24, 0x00010000);
      PutBe32(header, 28, entries);
      PutBe32(header, 32, blockSize);
      std::string name = Utf16(parentName, true);
      // The name has 512 bytes, up to the locators at 576, so it may be 256 characters long at
      // most.
      header.replace(64, name.size(), name);
      // All ones marks a block that is not in the file; the padding after the last entry is zeros.
      std::string bat = Pad512(std::string(entries * 4, '\xff'));
      std::string tail;
      // File offset at which tail begins. Adding the size of tail before each append gives the
      // place of the next piece, for locator paths and blocks alike.
      uint64_t at = 1536 + bat.size();
      for (size_t i = 0; i < locators.size(); i++) {
         std::string data = Utf16(locators[i].second, false);
         size_t l = 576 + 24 * i;
         header.replace(l, 4, locators[i].first);
         PutBe32(header, l + 4, 1);
         PutBe32(header, l + 8, (uint32_t)data.size());
         PutBe64(header, l + 16, at + tail.size());
         tail += Pad512(data);
      }
      for (const auto &[block, sectors] : blocks) {
         std::string bitmap(512, '\0');
         std::string data(blockSize, '\0');
         for (const auto &[s, fill] : sectors) {
            // Bits count from the highest: sector 2 sets 0x20 in byte 0. The 4096 bits of this one
            // sector cover a block of 2 MiB.
            bitmap[s / 8] = (char)(bitmap[s / 8] | (0x80 >> (s % 8)));
            data.replace(s * 512, 512, std::string(512, fill));
         }
         // The entry is a sector number and points at the bitmap; the block's data starts one
         // sector later.
         PutBe32(bat, block * 4, (uint32_t)((at + tail.size()) / 512));
         tail += bitmap + data;
      }
      return foot + header + bat + tail + (trailingFooter ? foot : std::string());
   }
};

// The data comes first, so disk sector n is file sector n. The data should be whole sectors,
// because the footer's capacity is its size divided by 512. The short form drops the footer's last
// byte.
std::string Fixed(const std::string &data, bool shortFooter = false)
{
   std::string foot = Footer(data.size() / 512, 2);
   return data + (shortFooter ? foot.substr(0, 511) : foot);
}

// Neighbouring sectors hold different letters, so a read that is off by one sector shows. The
// letters repeat after seven sectors.
std::string Pattern(uint64_t sectors, char base)
{
   std::string s;
   for (uint64_t i = 0; i < sectors; i++) {
      s += std::string(512, (char)(base + i % 7));
   }
   return s;
}

class VpcExtentTest : public disklibtest::ImageExtentTest {
protected:
   DiskHandle Open(const std::string &name, uint32_t flags, DiskLibError *err = nullptr)
   {
      return OpenPath(Path(name), flags, err);
   }
};

TEST_F(VpcExtentTest, AFixedImageReadsAndWritesItsSectorsInPlace)
{
   for (bool shortFooter : {false, true}) {
      SCOPED_TRACE(shortFooter ? "511-byte footer" : "512-byte footer");
      std::string data = Pattern(64, 'a');
      filetest::WriteAll(Path("fixed.vhd"), Fixed(data, shortFooter));
      DiskHandle h = Open("fixed.vhd", kRW);
      ASSERT_NE(h, nullptr);
      DiskLibInfo *info = nullptr;
      ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
      EXPECT_EQ(info->capacity, 64u);
      EXPECT_EQ(info->createType, DISKLIB_CREATETYPE_VPC_FLAT);
      DiskLib_FreeInfo(info);
      EXPECT_EQ(Read(h, 0, 64), data);
      std::string two(1024, 'Z');
      ASSERT_EQ(DiskLib_Write(h, 10, 2, two.data(), nullptr, nullptr), 0u);
      ASSERT_EQ(DiskLib_Close(h), 0u);

      std::string file = filetest::ReadAll(Path("fixed.vhd"));
      data.replace(10 * 512, 1024, two);
      EXPECT_EQ(file.substr(0, data.size()), data);
      // The write must leave the footer alone, and a short one must not be extended to a full
      // sector.
      EXPECT_EQ(file.substr(data.size()), Footer(64, 2).substr(0, shortFooter ? 511 : 512));
   }
}

TEST_F(VpcExtentTest, AWriteIntoAnEmptyBlockAppendsTheBlockBeforeTheFooter)
{
   Dynamic d;
   std::string image = d.Build();
   filetest::WriteAll(Path("dyn.vhd"), image);
   // With no blocks the image is 512 + 1024 + 512 + 512 = 2560 bytes, ending in the footer at
   // 2048.
   uint64_t before = image.size();

   DiskHandle h = Open("dyn.vhd", kRW);
   ASSERT_NE(h, nullptr);
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
   EXPECT_EQ(info->capacity, 16384u);
   EXPECT_EQ(info->createType, DISKLIB_CREATETYPE_VPC_SPARSE);
   DiskLib_FreeInfo(info);
   EXPECT_EQ(Read(h, 4096, 16), std::string(16 * 512, '\0'));

   /* Eight sectors in the middle of block 1. */
   std::string eight = Pattern(8, 'k');
   ASSERT_EQ(DiskLib_Write(h, 4096 + 100, 8, eight.data(), nullptr, nullptr), 0u);
   EXPECT_EQ(Read(h, 4096 + 96, 16),
             std::string(4 * 512, '\0') + eight + std::string(4 * 512, '\0'));
   /* A second write into the same block adds no block. */
   std::string one(512, 'q');
   ASSERT_EQ(DiskLib_Write(h, 4096 + 3000, 1, one.data(), nullptr, nullptr), 0u);
   ASSERT_EQ(DiskLib_Close(h), 0u);

   std::string file = filetest::ReadAll(Path("dyn.vhd"));
   // The file grows by exactly one bitmap sector and one block, although two writes were made.
   ASSERT_EQ(file.size(), before + 512 + k2M);
   // The footer has moved to the new end and still equals the copy at the start.
   EXPECT_EQ(file.substr(file.size() - 512), image.substr(0, 512));
   uint32_t entry = Be32(file, 1536 + 4);
   // The new block begins where the footer used to be: (2560 - 512) / 512 = sector 4.
   EXPECT_EQ(entry, (before - 512) / 512);
   EXPECT_EQ(Be32(file, 1536), 0xffffffffu);
   std::string bitmap = file.substr((uint64_t)entry * 512, 512);
   EXPECT_EQ((uint8_t)bitmap[100 / 8], 0x0fu);   /* sectors 100-103 */
   EXPECT_EQ((uint8_t)bitmap[104 / 8], 0xf0u);   /* sectors 104-107 */
   EXPECT_EQ((uint8_t)bitmap[3000 / 8], 0x80u);
   // The 1 steps over the bitmap sector, the 100 to the first sector written.
   EXPECT_EQ(file.substr((uint64_t)(entry + 1 + 100) * 512, eight.size()), eight);

   h = Open("dyn.vhd", kRO);
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(Read(h, 4096 + 100, 8), eight);
   EXPECT_EQ(Read(h, 4096 + 3000, 1), one);
   EXPECT_EQ(Read(h, 0, 4), std::string(4 * 512, '\0'));
   ASSERT_EQ(DiskLib_Close(h), 0u);
}

/* What a power loss can leave of new blocks and a sync: every state opens,
 * each sector reads zeros or its data, a block added after the crash takes
 * space of its own, and once the sync returned every sector is written. */
TEST_F(VpcExtentTest, EveryPowerLossStateOfNewBlocksReadsOldOrNewAndSharesNoSpace)
{
   // One folder is recorded while it is written; the other receives each state to be tried.
   std::string dir = Path("vhd"), crash = Path("crash");
   ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
   ASSERT_EQ(mkdir(crash.c_str(), 0755), 0);
   filetest::WriteAll(dir + "/dyn.vhd", Dynamic().Build());
   // These lie in blocks 1 and 2, both absent at the start, so each write has to add a block.
   const uint64_t sectors[] = {4096 + 10, 8192 + 20};
   const std::string eight[] = {Pattern(8, 'k'), Pattern(8, 'r')};
   DiskHandle h = OpenPath(dir + "/dyn.vhd", kRW);
   ASSERT_NE(h, nullptr);
   // Recording starts after the open and stops before the close, so the record holds only what the
   // two writes and the sync did.
   crashstate::Start(dir);
   for (int i = 0; i < 2; i++) {
      ASSERT_EQ(DiskLib_Write(h, sectors[i], 8, eight[i].data(), nullptr, nullptr), 0u);
   }
   ASSERT_EQ(DiskLib_Sync(h, nullptr, nullptr), 0u);
   crashstate::Record r = crashstate::Stop();
   crashstate::Folder after = crashstate::Snapshot(dir);
   ASSERT_EQ(DiskLib_Close(h), 0u);
   // Replaying the whole record must give the folder as it is, or the states derived from it would
   // prove nothing.
   EXPECT_TRUE(crashstate::Replay(r) == after);

   for (const crashstate::CrashState &s : crashstate::States(r, 21, 12)) {
      SCOPED_TRACE("state after " + std::to_string(s.point) + " of " +
                   std::to_string(r.ops.size()));
      crashstate::Materialize(crash, s.folder);
      DiskHandle c = OpenPath(crash + "/dyn.vhd", kRW);
      ASSERT_NE(c, nullptr);
      std::string fresh = Pattern(8, 'x');
      // Sector 12288 is in block 3, so this write adds a block to the recovered file. It comes
      // before the older sectors are read: if the new block shared their space, its bytes would
      // show there. At each of the eight positions the three patterns differ.
      ASSERT_EQ(DiskLib_Write(c, 12288, 8, fresh.data(), nullptr, nullptr), 0u);
      for (int i = 0; i < 2; i++) {
         std::string back = Read(c, sectors[i], 8);
         for (size_t k = 0; k < 8; k++) {
            std::string one = back.substr(k * 512, 512);
            bool isNew = one == eight[i].substr(k * 512, 512);
            EXPECT_TRUE(isNew || one == std::string(512, '\0'))
               << "block " << i << " sector " << k;
            // At this point the state includes the recorded sync, so zeros are no longer an
            // acceptable answer.
            if (s.point == r.ops.size()) {
               EXPECT_TRUE(isNew) << "block " << i << " after the sync returned";
            }
         }
      }
      EXPECT_EQ(Read(c, 12288, 8), fresh);
      ASSERT_EQ(DiskLib_Close(c), 0u);
   }
}

TEST_F(VpcExtentTest, ADifferencingImageReadsItsParentWhereItsBitsAreClear)
{
   Dynamic parent;
   parent.blocks[0] = {{0, 'P'}, {1, 'P'}, {2, 'P'}, {3, 'P'}, {8, 'R'}};
   filetest::WriteAll(Path("parent.vhd"), parent.Build());
   Dynamic child;
   child.type = 4;
   child.parentName = "C:\\gone\\parent.vhd";
   /* The absolute locator comes first and names nothing that exists; the
    * relative one beside the child wins. */
   child.locators = {{"W2ku", "/nowhere/parent.vhd"}, {"W2ru", "parent.vhd"}};
   // The child has block 0, but with only two bits set. Its other sectors are zeros in the child's
   // file, so reading them there would give zeros in place of the parent's 'P' and 'R'.
   child.blocks[0] = {{2, 'C'}, {3, 'C'}};
   filetest::WriteAll(Path("child.vhd"), child.Build());

   DiskHandle h = Open("child.vhd", kRO);
   ASSERT_NE(h, nullptr);
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
   EXPECT_EQ(info->numLinks, 2);
   DiskLib_FreeInfo(info);
   // Sectors 0-1 come from the parent and 2-3 from the child; 4-7 are set in neither, and 8 is the
   // parent's again.
   std::string want = std::string(1024, 'P') + std::string(1024, 'C') +
                      std::string(4 * 512, '\0') + std::string(512, 'R');
   EXPECT_EQ(Read(h, 0, 9), want);
   // Block 1 is absent from both files.
   EXPECT_EQ(Read(h, 4096, 2), std::string(1024, '\0'));
   ASSERT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(VpcExtentTest, ACloneTurnsAnImageIntoAHostedSparseDisk)
{
   Dynamic d;
   d.blocks[0] = {{0, 'x'}, {511, 'y'}};
   // The last sector of the disk: 3 * 4096 + 4095 = 16383.
   d.blocks[3] = {{4095, 'z'}};
   filetest::WriteAll(Path("src.vhd"), d.Build());
   DiskHandle src = Open("src.vhd", kRO);
   ASSERT_NE(src, nullptr);
   std::string all = Read(src, 0, 16384);
   DiskLibCreateParam p;
   ASSERT_EQ(DiskLib_CloneCreateParam(src, DISKLIB_CLONE_KIND_GIVEN, Path("copy.tqdk").c_str(), 3,
                                      DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 0, nullptr, &p),
             0u);
   ASSERT_EQ(DiskLib_Clone(src, &p, nullptr, nullptr), 0u);
   DiskLib_FreeCreateParam(&p);
   // The source is closed before the copy is opened, so the copy is read on its own.
   ASSERT_EQ(DiskLib_Close(src), 0u);

   DiskHandle copy = Open("copy.tqdk", kRO);
   ASSERT_NE(copy, nullptr);
   EXPECT_EQ(Read(copy, 0, 16384), all);
   // Equality alone would also hold if both disks read as zeros; this shows that real data came
   // through.
   EXPECT_EQ(all.substr(16383 * 512, 512), std::string(512, 'z'));
   ASSERT_EQ(DiskLib_Close(copy), 0u);
}

TEST_F(VpcExtentTest, ImagesTheExtentCannotServeAreRefused)
{
   struct Case {
      const char *what;
      std::string image;
      const char *logged;
   };
   Dynamic oneMiB;
   oneMiB.blockSize = 1048576;
   Dynamic split;
   split.trailingFooter = false;
   std::string fixedWrongType = Fixed(Pattern(8, 'a'));
   // The type is the big-endian number at 60 in the footer, so its low byte is at 63; this turns
   // type 2 into 5.
   fixedWrongType.replace(fixedWrongType.size() - 512 + 63, 1, "\x05");
   const Case cases[] = {
      {"1 MiB blocks", oneMiB.Build(), "is not a valid block size"},
      {"no trailing footer", split.Build(), "The VHD specified is a split file. Not supported"},
      {"fixed footer of an unknown type", fixedWrongType,
       "refused: VHD footer, disk type not known."},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      filetest::WriteAll(Path("bad.vhd"), c.image);
      DiskLibError err = 0;
      DiskHandle h = Open("bad.vhd", kRO, &err);
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(DISKLIB_ERROR_CODE(err), (uint32_t)DISKLIBERR_INVALIDDISK);
      EXPECT_TRUE(Logged(c.logged));
      // A refused image must be left exactly as it was.
      EXPECT_EQ(filetest::ReadAll(Path("bad.vhd")), c.image);
   }
}

}  // namespace
