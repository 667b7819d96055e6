// VHDX images opened as read-only disks: files written here from the
// published layout (headers, regions, metadata, block table, log), then
// read through the disk library.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "core/checksum.h"
#include "testsupport/testFiles.h"

namespace {

// Builds VHDX images in memory, writes them to the test folder and compares what the disk library
// reads from them with what went in. A test changes fields of an Image and calls Build, which lays
// out a 4 MiB file and then adds the payload given by file offset. LogEntry makes the log entries
// a test joins into the image's log; they and the headers carry the same log GUID, and Seal stamps
// the checksum of both. The tests then cover block states, refused headers and metadata, parents
// and log replay, and several compare the file's bytes after the close to show that nothing was
// written.
constexpr uint32_t kRO = DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY;
constexpr uint64_t k1M = 1048576;
constexpr uint64_t kMetadataAt = 1 * k1M;
constexpr uint64_t kBatAt = 2 * k1M;
constexpr uint64_t kLogAt = 3 * k1M;

// Setting bit 0x20 folds capitals onto small letters, so 'F' and 'f' both give 15. The input is
// not checked: the caller must pass a hex digit.
uint8_t Hex(char c)
{
   return (uint8_t)(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
}

/* A GUID as the format stores it: its first three fields little-endian. */
std::string Guid(const char *t)
{
   auto b = [&](int at) { return (char)(Hex(t[at]) << 4 | Hex(t[at + 1])); };
   // Positions in the text of each byte's first digit, in stored order; the dashes at 8, 13, 18
   // and 23 are stepped over. "2DC27766-F623-..." thus starts 66 77 C2 2D 23 F6, while the last
   // eight bytes keep the order of the text.
   const int order[16] = {6, 4, 2, 0, 11, 9, 16, 14, 19, 21, 24, 26, 28, 30, 32, 34};
   std::string g;
   for (int at : order) {
      g += b(at);
   }
   return g;
}

// Stores the low bytes of v little-endian over what is there: 0x1234 in two bytes becomes 34 12.
// The string must already reach at + bytes, since nothing here grows it, and bytes may be 8 at
// most.
void Put(std::string &s, size_t at, uint64_t v, int bytes)
{
   for (int i = 0; i < bytes; i++) {
      s[at + i] = (char)(v >> (8 * i));
   }
}

uint32_t Crc32c(const std::string &s)
{
   return Crc32c_Update(0, s.data(), s.size());
}

/* The checksum field at 4 computed over the whole structure. */
void Seal(std::string &s)
{
   // The sum is defined with its own field as zero, so the field is cleared before it is computed.
   // A change to the structure after this call makes the checksum stale, which is why callers seal
   // last.
   Put(s, 4, 0, 4);
   Put(s, 4, Crc32c(s), 4);
}

// Little-endian UTF-16 for ASCII input only: a zero byte follows each character, so "ab" becomes
// four bytes. Lengths taken from the result are in bytes, not characters.
std::string Utf16(const std::string &ascii)
{
   std::string out;
   for (char c : ascii) {
      out += std::string{c, '\0'};
   }
   return out;
}

// Shared by the headers and the log entries: the format counts an entry as part of the log only
// when its GUID equals the one in the current header.
const std::string kLogGuid = Guid("11111111-2222-3333-4444-555555555555");

// One change a log entry makes to the file: a range set to zeros, or one 4096-byte page put at
// fileOffset. LogEntry reads data only when zero is false, and zeroLength only when it is true.
struct Descriptor {
   bool zero;
   uint64_t fileOffset;
   uint64_t zeroLength;   /* zero descriptors */
   std::string data;      /* data descriptors: 4096 bytes */
};

// Lays out one log entry: a 64-byte header and 32-byte descriptors padded to whole 4096-byte
// sectors, then one data sector per data descriptor. One zero and one data descriptor give 64 + 64
// = 128 bytes, so one descriptor sector and one data sector, 8192 bytes. The tail is the log
// offset of the oldest entry of the sequence; flushed and last are file sizes the entry vouches
// for.
std::string LogEntry(uint64_t seq, uint32_t tail, const std::vector<Descriptor> &descs,
                     uint64_t flushed, uint64_t last)
{
   // Rounds up to whole sectors: 126 descriptors fill the first one exactly (64 + 32 * 126 =
   // 4096), and the 127th opens a second.
   uint64_t descSectors = (64 + 32 * descs.size() + 4095) / 4096;
   uint64_t dataSectors = 0;
   for (const Descriptor &d : descs) {
      dataSectors += d.zero ? 0 : 1;
   }
   std::string e((descSectors + dataSectors) * 4096, '\0');
   e.replace(0, 4, "loge");
   Put(e, 8, e.size(), 4);
   Put(e, 12, tail, 4);
   Put(e, 16, seq, 8);
   Put(e, 24, descs.size(), 4);
   e.replace(32, 16, kLogGuid);
   Put(e, 48, flushed, 8);
   Put(e, 56, last, 8);
   // Data sectors follow in the order of their descriptors. A zero descriptor has none, so this
   // index moves on only for data descriptors.
   uint64_t sector = descSectors;
   for (size_t i = 0; i < descs.size(); i++) {
      size_t at = 64 + 32 * i;
      const Descriptor &d = descs[i];
      Put(e, at + 16, d.fileOffset, 8);
      Put(e, at + 24, seq, 8);
      if (d.zero) {
         e.replace(at, 4, "zero");
         Put(e, at + 8, d.zeroLength, 8);
         continue;
      }
      e.replace(at, 4, "desc");
      // A data sector keeps its first 8 and last 4 bytes for its signature and the sequence
      // number, so the page's own bytes from those places travel in the descriptor. The remaining
      // 4084 go into the sector: 8 + 4084 + 4 = 4096.
      e.replace(at + 4, 4, d.data.substr(4092, 4));
      e.replace(at + 8, 8, d.data.substr(0, 8));
      size_t s = sector * 4096;
      e.replace(s, 4, "data");
      // The sequence number is split, its high half near the start of the sector and its low half
      // at the very end, so that a sector written only in part does not match its descriptor.
      Put(e, s + 4, seq >> 32, 4);
      e.replace(s + 8, 4084, d.data.substr(8, 4084));
      Put(e, s + 4092, (uint32_t)seq, 4);
      sector++;
   }
   Seal(e);
   return e;
}

// Describes an image whose defaults make an 8 MiB disk with no blocks present. Build is const and
// makes a new file each time, so a test can build, change a field and build again.
struct Image {
   uint64_t virtualSize = 8 * k1M;
   uint32_t blockSize = (uint32_t)k1M;
   // The header with the greater number is the current one, so by default the second header
   // counts.
   uint64_t seq[2] = {5, 7};
   uint16_t version[2] = {1, 1};
   bool hasParent = false;
   std::vector<std::pair<std::string, std::string>> locator;
   // An entry is a file offset with the block's state in its low three bits. Offsets are whole
   // MiB, which leaves those bits free: 4 * k1M | 6 is a fully present block at 4 MiB. An index
   // not named here stays zero, a block that is not present.
   std::map<uint64_t, uint64_t> bat;           /* index -> entry */
   // Written last, over anything already built at that offset, and may lie beyond the first 4 MiB.
   std::map<uint64_t, std::string> at;         /* file offset -> bytes */
   std::string log;                            /* the log region's bytes */
   uint64_t logLength = 0;                     /* the header's claim, when not 0 */
   bool onlyParams = false;                    /* the file parameters named four times */

   std::string Build() const
   {
      // The first MiB holds the signature, headers and region table; metadata, block table and log
      // take one MiB each after it. Payload blocks can therefore start at 4 MiB.
      std::string f(4 * k1M, '\0');
      f.replace(0, 8, "vhdxfile");
      for (int i = 0; i < 2; i++) {
         std::string h(4096, '\0');
         h.replace(0, 4, "head");
         Put(h, 8, seq[i], 8);
         // A zero log GUID tells a reader that there is nothing to replay, so the GUID is set only
         // when the image has a log or claims one.
         if (!log.empty() || logLength != 0) {
            h.replace(48, 16, kLogGuid);
         }
         Put(h, 66, version[i], 2);
         Put(h, 68, logLength != 0 ? logLength : log.empty() ? k1M : log.size(), 4);
         Put(h, 72, kLogAt, 8);
         Seal(h);
         // The two headers go to 64 KiB and 128 KiB; the region table follows at 192 KiB.
         f.replace(65536 * (i + 1), 4096, h);
      }
      std::string r(16 + 64, '\0');
      r.replace(0, 4, "regi");
      Put(r, 8, 2, 4);
      r.replace(16, 16, Guid("2DC27766-F623-4200-9D64-115E9BFD4A08"));
      Put(r, 32, kBatAt, 8);
      Put(r, 40, k1M, 4);
      Put(r, 44, 1, 4);
      r.replace(48, 16, Guid("8B7CA206-4790-4B9A-B8FE-575F050F886E"));
      Put(r, 64, kMetadataAt, 8);
      Put(r, 72, k1M, 4);
      Put(r, 76, 1, 4);
      f.replace(196608, r.size(), r);

      std::vector<std::pair<std::string, std::string>> items;
      std::string params(8, '\0');
      Put(params, 0, blockSize, 4);
      // Bit 1 of the flags marks a differencing disk, one that needs a parent.
      Put(params, 4, hasParent ? 2 : 0, 4);
      items.push_back({Guid("CAA16737-FA36-4D43-B3B6-33F0AA44E76B"), params});
      std::string size(8, '\0');
      Put(size, 0, virtualSize, 8);
      items.push_back({Guid("2FA54224-CD1B-4876-B211-5DBED83BF4B8"), size});
      std::string sector(4, '\0');
      Put(sector, 0, 512, 4);
      items.push_back({Guid("8141BF1D-A96F-4709-BA47-F233A8FAAB5F"), sector});
      items.push_back({Guid("CDA348C7-445D-4471-9CC9-E9885251C556"), sector});
      if (onlyParams) {
         items.assign(4, items[0]);
      }
      // A differencing image with no locator entries gets no locator item at all, which one of the
      // refusal cases relies on.
      if (hasParent && !locator.empty()) {
         std::string loc(20 + 12 * locator.size(), '\0');
         loc.replace(0, 16, Guid("B04AEFB7-D19E-4A81-B789-25B8E9445913"));
         Put(loc, 18, locator.size(), 2);
         for (size_t i = 0; i < locator.size(); i++) {
            std::string k = Utf16(locator[i].first);
            std::string v = Utf16(locator[i].second);
            // Offsets count from the start of the locator and are taken just before the string is
            // appended, so they name the place where it lands. With two entries the strings start
            // at 20 + 24 = 44; the 22 bytes of "volume_path" put its value at 66.
            Put(loc, 20 + 12 * i, loc.size(), 4);
            Put(loc, 20 + 12 * i + 8, k.size(), 2);
            loc += k;
            Put(loc, 20 + 12 * i + 4, loc.size(), 4);
            Put(loc, 20 + 12 * i + 10, v.size(), 2);
            loc += v;
         }
         items.push_back({Guid("A8D35F2D-B30B-454D-ABF7-D3D84834AB0C"), loc});
      }
      std::string table(32 + 32 * items.size(), '\0');
      table.replace(0, 8, "metadata");
      Put(table, 10, items.size(), 2);
      // Item offsets count from the start of the metadata region, and the first 64 KiB belong to
      // the table. Items stand 4096 bytes apart, so a longer one would be overwritten by the next.
      uint64_t itemAt = 65536;
      for (size_t i = 0; i < items.size(); i++) {
         size_t e = 32 + 32 * i;
         table.replace(e, 16, items[i].first);
         Put(table, e + 16, itemAt, 4);
         Put(table, e + 20, items[i].second.size(), 4);
         Put(table, e + 24, 4, 4);
         f.replace(kMetadataAt + itemAt, items[i].second.size(), items[i].second);
         itemAt += 4096;
      }
      f.replace(kMetadataAt, table.size(), table);
      for (const auto &[index, entry] : bat) {
         // The region has room for 131072 entries of 8 bytes; a higher index would land in the
         // log.
         Put(f, kBatAt + 8 * index, entry, 8);
      }
      // The tests pad their log to exactly 1 MiB, which fills its region and gives the header a
      // whole number of MiB as the length.
      if (!log.empty()) {
         f.replace(kLogAt, log.size(), log);
      }
      for (const auto &[offset, bytes] : at) {
         // Bytes past the end grow the file, with zeros in any gap: 1 MiB placed at 4 MiB makes a
         // file of 5 MiB.
         if (f.size() < offset + bytes.size()) {
            f.resize(offset + bytes.size(), '\0');
         }
         f.replace(offset, bytes.size(), bytes);
      }
      return f;
   }
};

std::string Fill(uint64_t bytes, char c)
{
   return std::string(bytes, c);
}

class VhdxExtentTest : public disklibtest::ImageExtentTest {
protected:
   DiskHandle Open(const std::string &name, uint32_t flags, DiskLibError *err = nullptr)
   {
      return OpenPath(Path(name), flags, err);
   }
};

TEST_F(VhdxExtentTest, TheChecksumIsTheStandardCrc32c)
{
   // Seal stamps the images with this function, and a mistake the reader shared would go unseen in
   // the other tests. The well-known check value for these nine digits pins it down independently.
   EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
}

TEST_F(VhdxExtentTest, BlocksReadByTheirStateAndTheFileIsNeverWritten)
{
   Image img;
   img.version[0] = 2;   /* the older header is not the one used */
   img.bat[0] = 4 * k1M | 6;
   img.at[4 * k1M] = Fill(k1M, 'a');
   img.bat[1] = 5 * k1M | 2;   /* zero: whatever lies there reads as zeros */
   img.at[5 * k1M] = Fill(k1M, 'g');
   std::string file = img.Build();
   filetest::WriteAll(Path("d.vhdx"), file);

   DiskLibError err = 0;
   // The flags lack DISKLIB_OPEN_RDONLY, so this is an open for writing: it must fail with the
   // error that says so, not with a general one.
   EXPECT_EQ(Open("d.vhdx", DISKLIB_OPEN_LOCK, &err), nullptr);
   EXPECT_EQ(DISKLIB_ERROR_CODE(err), (uint32_t)DISKLIBERR_OPENRDONLY);

   DiskHandle h = Open("d.vhdx", kRO);
   ASSERT_NE(h, nullptr);
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
   EXPECT_EQ(info->capacity, 16384u);
   EXPECT_EQ(info->createType, DISKLIB_CREATETYPE_VHDX);
   DiskLib_FreeInfo(info);
   /* Across the end of block 0 into the zero block, and an absent block. */
   EXPECT_EQ(Read(h, 2046, 4), Fill(1024, 'a') + Fill(1024, '\0'));
   // Blocks are 2048 sectors, so sector 4096 starts block 2, which has no table entry.
   EXPECT_EQ(Read(h, 4096, 2), Fill(1024, '\0'));
   ASSERT_EQ(DiskLib_Close(h), 0u);
   // Compared after the close, so that a write made while closing would show too.
   EXPECT_EQ(filetest::ReadAll(Path("d.vhdx")), file);
}

TEST_F(VhdxExtentTest, HeadersAndMetadataOutsideWhatIsServedAreRefused)
{
   struct Case {
      const char *what;
      Image img;
      uint32_t code;        /* 0: opens */
      const char *logged;
   };
   std::vector<Case> cases;
   // Each case starts from a default image and changes it in one respect, so a refusal can be
   // traced to that change.
   auto add = [&](const char *what, auto change, uint32_t code, const char *logged) {
      Image img;
      change(img);
      cases.push_back({what, img, code, logged});
   };
   add("equal sequence numbers", [](Image &i) { i.seq[0] = i.seq[1] = 7; },
       DISKLIBERR_INVALIDDISK, "Both headers have the same sequence number: 7.");
   add("version 2", [](Image &i) { i.version[0] = i.version[1] = 2; },
       DISKLIBERR_UNSUPPORTEDDISKVERSION, "VHDX version 2 not supported.");
   // A block size must be a whole number of MiB but need not be a power of two, so 3 MiB opens.
   // 1.5 MiB breaks the first rule, and 512 MiB is above the format's limit of 256 MiB.
   add("3 MiB blocks", [](Image &i) { i.blockSize = 3 * k1M; }, 0, nullptr);
   add("1.5 MiB blocks", [](Image &i) { i.blockSize = 3 * k1M / 2; }, DISKLIBERR_INVALIDDISK,
       "1572864 - Invalid block size.");
   add("512 MiB blocks", [](Image &i) { i.blockSize = 512 * k1M; }, DISKLIBERR_INVALIDDISK,
       "536870912 - Invalid block size.");
   // 64 TiB is itself still allowed; the next case is one byte over.
   add("64 TiB", [](Image &i) { i.virtualSize = 70368744177664ull; }, 0, nullptr);
   add("64 TiB and a byte", [](Image &i) { i.virtualSize = 70368744177665ull; },
       DISKLIBERR_INVALIDDISK, "70368744177665 - virtual disk size too big.");
   add("a differencing disk without a locator", [](Image &i) { i.hasParent = true; },
       DISKLIBERR_INVALIDDISK, "Could not read the parent locator entry.");
   // The table still lists four items, so counting entries is not enough: the reader must count
   // the distinct required ones it found.
   add("one required item named four times", [](Image &i) { i.onlyParams = true; },
       DISKLIBERR_INVALIDDISK,
       "Could not read all of the required metadata entries (1 read, 4 required).");
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      filetest::WriteAll(Path("c.vhdx"), c.img.Build());
      DiskLibError err = 0;
      DiskHandle h = Open("c.vhdx", kRO | DISKLIB_OPEN_NOIO, &err);
      EXPECT_EQ(DISKLIB_ERROR_CODE(err), c.code) << DiskLib_Err2String(err);
      // The handle is closed before the next case writes over the same file.
      if (h != nullptr) {
         DiskLib_Close(h);
      }
      if (c.logged != nullptr) {
         EXPECT_TRUE(Logged(c.logged));
      }
   }
}

TEST_F(VhdxExtentTest, ALogLongerThanTheFileIsRefusedWithoutAllocatingIt)
{
   Image img;
   img.logLength = 0xFFFFF000u;   /* 4 GiB in a file of 4 MiB */
   std::string file = img.Build();
   filetest::WriteAll(Path("long.vhdx"), file);
   DiskLibError err = 0;
   // The peak is measured around the open alone. The bound of 64 MiB leaves ample room for
   // ordinary work but is far below the length the header claims.
   long grown = disklibtest::PeakGrowthKiB([&] {
      DiskHandle h = Open("long.vhdx", kRO, &err);
      if (h != nullptr) {
         DiskLib_Close(h);
      }
   });
   EXPECT_NE(DISKLIB_ERROR_CODE(err), 0u);
   EXPECT_LT(grown, 64 * 1024) << "KiB";
   EXPECT_TRUE(Logged("Could not read the log."));
   EXPECT_TRUE(Logged("Failed to load the redo log."));
   char *cause = DiskLib_GetLastFailedCauseLine();
   EXPECT_STREQ(cause, (Path("long.vhdx") + ": VHDX header, log not inside the file").c_str());
   // The caller owns the returned line and frees it.
   free(cause);
   EXPECT_EQ(filetest::ReadAll(Path("long.vhdx")), file);
}

TEST_F(VhdxExtentTest, AChildReadsUnsetSectorsOfAPartlyPresentBlockFromItsParent)
{
   Image parent;
   parent.bat[0] = 4 * k1M | 6;
   parent.at[4 * k1M] = Fill(k1M, 'P');
   filetest::WriteAll(Path("parent.vhdx"), parent.Build());

   struct Locator {
      const char *what;
      std::vector<std::pair<std::string, std::string>> entries;
   };
   // Each list names two paths of which only one leads to the parent, so finding the parent's data
   // shows which entry was followed.
   const Locator locators[] = {
      {"relative path beside the child",
       {{"volume_path", "\\\\?\\Volume{0}\\elsewhere.vhdx"}, {"relative_path", ".\\parent.vhdx"}}},
      {"volume path over absolute path",
       {{"absolute_win32_path", "C:\\nowhere\\parent.vhdx"}, {"volume_path", Path("parent.vhdx")}}},
   };
   for (const Locator &l : locators) {
      SCOPED_TRACE(l.what);
      Image child;
      child.hasParent = true;
      child.locator = l.entries;
      /* Chunk ratio 4096: data block 0 at index 0, its bitmap at index 4096. */
      child.bat[0] = 4 * k1M | 7;
      // The second sector is in the child's block but its bit is clear, so an 'x' in the result
      // would mean the bitmap had been ignored.
      child.at[4 * k1M] = Fill(512, 'C') + Fill(512, 'x');
      // One bitmap block covers 2^23 sectors, 4 GiB, or 4096 blocks of 1 MiB. Its entry therefore
      // comes after those of data blocks 0 to 4095.
      child.bat[4096] = 5 * k1M | 6;
      // Bits count from the lowest, so 0x01 marks sector 0 alone as the child's.
      child.at[5 * k1M] = std::string(1, '\x01');
      filetest::WriteAll(Path("child.vhdx"), child.Build());

      DiskHandle h = Open("child.vhdx", kRO);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(Read(h, 0, 3), Fill(512, 'C') + Fill(1024, 'P'));
      ASSERT_EQ(DiskLib_Close(h), 0u);
   }
}

TEST_F(VhdxExtentTest, TheLogIsReplayedIntoReadsAndNeverIntoTheFile)
{
   /* On disk block 0 is absent; the log's two entries give it a place, the
    * newer one the place that counts. */
   auto batPage = [](uint64_t entry) {
      std::string page(4096, '\0');
      // The page stands for the first 512 entries of the block table and sets only entry 0.
      Put(page, 0, entry, 8);
      return page;
   };
   // Three results can be told apart: zeros if the log is ignored, 'o' if the older entry wins,
   // 'n' if the newer one does.
   Image img;
   img.at[4 * k1M] = Fill(k1M, 'o');
   img.at[5 * k1M] = Fill(k1M, 'n');
   std::string first = LogEntry(10, 0, {{false, kBatAt, 0, batPage(4 * k1M | 6)}}, 0, 0);
   std::string second = LogEntry(
      11, 0, {{false, kBatAt, 0, batPage(5 * k1M | 6)}, {true, kBatAt + 4096, 4096, ""}}, 0, 0);
   // The entries stand back to back from offset 0, the tail both of them name, and zeros end the
   // sequence.
   img.log = first + second + std::string(k1M - first.size() - second.size(), '\0');
   std::string file = img.Build();
   filetest::WriteAll(Path("l.vhdx"), file);

   DiskHandle h = Open("l.vhdx", kRO);
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(Read(h, 0, 2), Fill(1024, 'n'));
   ASSERT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(filetest::ReadAll(Path("l.vhdx")), file);

   /* A file shorter than the log says it was flushed to needs repair. */
   img.log = LogEntry(3, 0, {{true, kBatAt, 4096, ""}}, 64 * k1M, 64 * k1M);
   // Both blocks are still in the image, so the file is 6 MiB long, well short of the 64 MiB the
   // entry names.
   img.log.resize(k1M, '\0');
   filetest::WriteAll(Path("t.vhdx"), img.Build());
   DiskLibError err = 0;
   EXPECT_EQ(Open("t.vhdx", kRO, &err), nullptr);
   EXPECT_EQ(DISKLIB_ERROR_CODE(err), (uint32_t)DISKLIBERR_NEEDSREPAIR);
   EXPECT_TRUE(Logged("File has been truncated."));
}

/* Newer descriptors over older ones, where one covers the middle of the
 * other: what the newer one names wins, and the older one's parts on both
 * sides stay. */
TEST_F(VhdxExtentTest, ANewerDescriptorInsideAnOlderOneSplitsIt)
{
   auto batPage = [](uint64_t entry) {
      std::string page(4096, '\0');
      Put(page, 0, entry, 8);
      return page;
   };
   Image img;
   // The block is in the file but not in the on-disk table, so its data can be read only through
   // the log's page.
   img.at[5 * k1M] = Fill(k1M, 'n');
   /* Zeros around the block table's first page, then that page. */
   std::string zeros = LogEntry(10, 0, {{true, kBatAt - 4096, 12288, ""}}, 0, 0);
   std::string page = LogEntry(11, 0, {{false, kBatAt, 0, batPage(5 * k1M | 6)}}, 0, 0);
   // The zeros cover three pages, from 4096 bytes before the table to 8192 bytes into it, and the
   // page replaces the middle one. Losing it would make block 0 read as zeros.
   img.log = zeros + page + std::string(k1M - zeros.size() - page.size(), '\0');
   filetest::WriteAll(Path("split.vhdx"), img.Build());
   DiskHandle h = Open("split.vhdx", kRO);
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(Read(h, 0, 2), Fill(1024, 'n'));
   ASSERT_EQ(DiskLib_Close(h), 0u);

   /* The other order: the zeros are newer and take the page away. */
   page = LogEntry(10, 0, {{false, kBatAt, 0, batPage(5 * k1M | 6)}}, 0, 0);
   zeros = LogEntry(11, 0, {{true, kBatAt - 4096, 12288, ""}}, 0, 0);
   // The older entry again comes first in the log, as sequence numbers must rise from the tail.
   // Entry 0 ends up zero, so the block is absent although its bytes are still at 5 MiB.
   img.log = page + zeros + std::string(k1M - zeros.size() - page.size(), '\0');
   filetest::WriteAll(Path("gone.vhdx"), img.Build());
   h = Open("gone.vhdx", kRO);
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(Read(h, 0, 2), Fill(1024, '\0'));
   ASSERT_EQ(DiskLib_Close(h), 0u);
}

/* The fuzz seeds whose logs the campaign starts from: a sequence of two
 * entries, one that wraps around the log's end and descriptors that
 * overlap all replay, and the image opens. */
TEST_F(VhdxExtentTest, TheLogSeedsOfTheFuzzCorpusReplay)
{
   for (const char *name : {"log-sequence", "log-wrapped", "log-overlap"}) {
      SCOPED_TRACE(name);
      std::string seed = std::string(NORVANE_SOURCE_ROOT) + "/fuzz/corpus/vhdx/" + name;
      std::string file = filetest::ReadAll(seed);
      ASSERT_FALSE(file.empty());
      // The seed is copied so that the corpus file itself is never opened as a disk.
      filetest::WriteAll(Path("seed.vhdx"), file);
      DiskHandle h = Open("seed.vhdx", kRO);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(Read(h, 0, 8), Fill(4096, '\0'));
      ASSERT_EQ(DiskLib_Close(h), 0u);
      // An open and a read of zeros do not prove a replay, so the messages about an unusable log
      // must be absent as well.
      EXPECT_FALSE(Logged("Could not find an active sequence"));
      EXPECT_FALSE(Logged("Zero log entry count"));
   }
}

}  // namespace
