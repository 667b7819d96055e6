/*
 * Checks the NTFS free-space detection against independent references. The NtfsVolume tests build
 * a real volume with the NTFS command-line tools, place it behind a partition table in a memory
 * image, and compare what the parser reads through Disk::Read with the bitmap and run lists those
 * tools report. The FsUtil tests hand-build boot sectors, attributes and partition lists for cases
 * where the expected result can be computed on paper. Partition lists and run lists come back as
 * heap structures that each test releases, and log text is captured where the message is part of
 * the expected behaviour.
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/testFiles.h"
#include "log/tests/logCapture.h"
#include "disklib/fsutil/fsUtil.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Returns the command's standard output. A non-zero exit status is a non-fatal failure, so the
// caller goes on with whatever was printed. Callers chain steps with && so that an early failure
// reaches that status.
std::string Shell(const std::string &cmd)
{
   std::string out;
   FILE *p = popen(cmd.c_str(), "r");
   char buf[4096];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
      out.append(buf, n);
   }
   EXPECT_EQ(pclose(p), 0) << cmd;
   return out;
}

// Looks for the text inside single captured entries, so a phrase split over two log entries does
// not match.
bool Logged(const logtest::Capture &out, const std::string &text)
{
   for (const std::string &t : out.Texts()) {
      if (t.find(text) != std::string::npos) {
         return true;
      }
   }
   return false;
}

/* Sectors of a whole disk image in memory; reads outside it fail. */
struct Disk {
   Bytes bytes;
   static bool Read(void *context, uint64_t first, uint64_t count, void *buffer)
   {
      Disk *d = static_cast<Disk *>(context);
      // The count is compared with what remains after first, not first + count with the size,
      // because that sum could wrap for huge values read from a damaged volume. The left test runs
      // first and keeps the subtraction from going below zero. On a 10-sector disk, first 9 with
      // count 2 fails because 2 > 1.
      if (first > d->bytes.size() / 512 || count > d->bytes.size() / 512 - first) {
         return false;
      }
      memcpy(buffer, d->bytes.data() + first * 512, count * 512);
      return true;
   }
};

void PutMbrEntry(Bytes *disk, int slot, uint8_t type, uint32_t start, uint32_t count)
{
   // The four 16-byte entries start at 0x1BE and end right before the signature at 510, so slot
   // must be 0 to 3. The type is at byte 4, the first sector at 8 and the sector count at 12. The
   // two numbers are copied in host order, which matches the on-disk form on a little-endian
   // machine.
   uint8_t *e = disk->data() + 0x1BE + 16 * slot;
   e[4] = type;
   memcpy(e + 8, &start, 4);
   memcpy(e + 12, &count, 4);
   (*disk)[510] = 0x55;
   (*disk)[511] = 0xAA;
}

struct DataRun {
   int64_t vcn, lcn;
   uint32_t length;
   bool operator==(const DataRun &o) const
   {
      return vcn == o.vcn && lcn == o.lcn && length == o.length;
   }
};

// Copies the linked list into values that stay valid after the list is freed. A null list gives an
// empty vector, so comparing results alone does not tell null from empty.
std::vector<DataRun> RunsOf(const FsUtilDataRuns *runs)
{
   std::vector<DataRun> out;
   for (const FsUtilDataRun *r = runs != nullptr ? runs->first : nullptr; r; r = r->next) {
      out.push_back({r->vcn, r->lcn, r->length});
   }
   return out;
}

/* A volume made with mkntfs and filled with ntfs-3g's tools, inside an MBR at 2,048. */
class NtfsVolume : public filetest::TempDirTest {
protected:
   // First sector of the partition in disk_. Byte x of the volume is at kStart * 512 + x, the sum
   // the tests use to read or patch it.
   static constexpr uint32_t kStart = 2048;

   void SetUp() override
   {
      TempDirTest::SetUp();
      volume_ = Path("volume");
      std::string q = "'" + volume_ + "'";
      std::string d = "'" + dir_ + "'";
      // The order of the copies shapes the volume. after.bin is written behind frag.bin before
      // frag.bin is extended from 20,000 to 40,000 bytes (5 to 10 clusters), so that the extension
      // lands elsewhere and gives a second run. The 60 long names push the root directory's index
      // out of its record into index blocks. pagefile.sys.bak shares a prefix with the page file
      // and must not be mistaken for it. The page file is filled with 'p' so that its clusters
      // hold non-zero data.
      Shell("truncate -s 8M " + q + " && mkntfs -F -f -q -p 2048 -c 4096 -L t " + q +
            " >/dev/null 2>&1 && head -c 100000 /dev/zero | tr '\\0' 'p' > " + d + "/pf && " +
            "ntfscp -q " + q + " " + d + "/pf pagefile.sys.bak && " +
            "ntfscp -q " + q + " " + d + "/pf pagefile.sys && " +
            "head -c 20000 /dev/zero > " + d + "/small && " +
            "ntfscp -q " + q + " " + d + "/small frag.bin && " +
            "ntfscp -q " + q + " " + d + "/small after.bin && " +
            "ntfsfallocate -l 40000 " + q + " frag.bin >/dev/null 2>&1 && " +
            "for i in $(seq 1 60); do ntfscp -q " + q + " " + d +
            "/small file_with_a_long_name_$i.txt || exit 1; done");
      std::string image = filetest::ReadAll(volume_);
      Bytes vol(image.begin(), image.end());
      // The image starts as the 2,048 sectors before the partition; the table entry goes into
      // sector 0, then the volume is appended so that it begins exactly at kStart.
      disk_.bytes.assign(kStart * 512, 0);
      PutMbrEntry(&disk_.bytes, 0, 7, kStart, (uint32_t)(vol.size() / 512));
      disk_.bytes.insert(disk_.bytes.end(), vol.begin(), vol.end());
      // The reference bitmap comes from ntfscat, not from the code under test. The single quotes
      // keep the shell from expanding $Bitmap as a variable.
      std::string bm = Shell("ntfscat -f " + q + " '$Bitmap'");
      bitmap_.assign(bm.begin(), bm.end());
   }

   /* The run list that ntfsinfo prints for a file. */
   std::vector<DataRun> NtfsInfoRuns(const std::string &file)
   {
      std::string out = Shell("ntfsinfo -v -F '" + file + "' '" + volume_ + "'");
      std::vector<DataRun> runs;
      // Takes the first run list after the $DATA heading, because other attributes of the file can
      // print run lists too. The line with "Runlist:" is dropped, and reading stops at the first
      // line that is not three hex columns (VCN, LCN, length). If either heading is absent, substr
      // throws and the test fails instead of comparing an empty list.
      size_t at = out.find("Dumping attribute $DATA");
      std::regex line("^\\s*0x([0-9a-f]+)\\s+0x([0-9a-f]+)\\s+0x([0-9a-f]+)\\s*$");
      std::string rest = out.substr(at);
      std::istringstream in(rest.substr(rest.find("Runlist:")));
      std::string l;
      std::getline(in, l);
      while (std::getline(in, l)) {
         std::smatch m;
         if (!std::regex_match(l, m, line)) {
            break;
         }
         runs.push_back({std::stoll(m[1], nullptr, 16), std::stoll(m[2], nullptr, 16),
                         (uint32_t)std::stoul(m[3], nullptr, 16)});
      }
      return runs;
   }

   bool Used(uint64_t cluster) const
   {
      // Bits count from the low end of each byte: cluster 10 is bit 2 of byte 1. Clusters past the
      // end of the tool's bitmap read as free.
      return cluster / 8 < bitmap_.size() && ((bitmap_[cluster / 8] >> (cluster % 8)) & 1);
   }

   std::string volume_;
   Disk disk_;
   Bytes bitmap_;
};

TEST_F(NtfsVolume, PartitionsAndBitmapAgreeWithTheVolumeTools)
{
   FsUtilPartition *list = nullptr;
   ASSERT_TRUE(FsUtilGetPartitions(Disk::Read, &disk_, false, &list));
   ASSERT_NE(list, nullptr);
   EXPECT_EQ(list->next, nullptr);
   EXPECT_EQ(list->type, 7);
   EXPECT_EQ(list->startSector, kStart);
   EXPECT_EQ(FsUtilSectorsPerCluster(list), 8u);
   EXPECT_EQ(list->mftRecordSize, 1024u);
   ASSERT_NE(list->bitmap, nullptr);
   // The parsed bitmap may be longer than the tool's copy; this check must come first, as the next
   // line reads bitmap_.size() bytes from it.
   ASSERT_GE(list->bitmapBytes, bitmap_.size());
   EXPECT_EQ(Bytes(list->bitmap, list->bitmap + bitmap_.size()), bitmap_);

   FsUtilDataRuns *runs = nullptr;
   ASSERT_EQ(FsUtil_GetFileBlocks(Disk::Read, &disk_, list, "frag.bin", &runs), 0u);
   EXPECT_EQ(RunsOf(runs), NtfsInfoRuns("/frag.bin"));
   EXPECT_EQ(RunsOf(runs).size(), 2u);
   FsUtilFreeDataRuns(runs);
   // The upper-case spelling has to find pagefile.sys, so name lookup ignores case.
   ASSERT_EQ(FsUtil_GetFileBlocks(Disk::Read, &disk_, list, "PAGEFILE.SYS", &runs), 0u);
   EXPECT_EQ(RunsOf(runs), NtfsInfoRuns("/pagefile.sys"));
   FsUtilFreeDataRuns(runs);
   /* Found in an index block of the root directory. */
   ASSERT_EQ(FsUtil_GetFileBlocks(Disk::Read, &disk_, list, "file_with_a_long_name_60.txt",
                                  &runs), 0u);
   EXPECT_EQ(RunsOf(runs), NtfsInfoRuns("/file_with_a_long_name_60.txt"));
   FsUtilFreeDataRuns(runs);

   /* A whole name, not a prefix. */
   const char *missing[] = {"pagefile.sy", "file_with_a_long_name_6", "nothing", "frag.bin\\x"};
   // The first two names are prefixes of existing ones, and the last asks for an entry below a
   // plain file. On entry runs still holds the pointer freed above, so the null check also shows
   // that a failed lookup overwrites it.
   for (const char *name : missing) {
      SCOPED_TRACE(name);
      EXPECT_EQ(FsUtil_GetFileBlocks(Disk::Read, &disk_, list, name, &runs), FSUTIL_NOT_FOUND);
      EXPECT_EQ(runs, nullptr);
   }
   EXPECT_EQ(FsUtil_GetFileBlocks(Disk::Read, &disk_, list, "", &runs), FSUTIL_BAD_ARGS);

   /* Used sectors: the gap before the partition and every used cluster. */
   uint64_t sectors = disk_.bytes.size() / 512;
   BitVector *used = FsUtil_GetUsedSectors(list, 0, sectors);
   ASSERT_NE(used, nullptr);
   for (uint64_t s = 0; s < sectors; s++) {
      // Outside the volume's whole clusters everything counts as used: the sectors before the
      // partition, and a tail too short for a cluster. With a total of 16,383 sectors there are
      // 2,047 whole clusters, so relative sectors from 16,376 on are expected in use.
      bool expected = s < kStart || (s - kStart) / 8 >= FsUtilTotalSectors(list) / 8 ||
                      Used((s - kStart) / 8);
      ASSERT_EQ(BitVector_Test(used, s), expected) << "sector " << s;
   }
   BitVector_Free(used);
   // Bit 0 of the result stands for the first sector asked for, not for sector 0 of the disk.
   // Starting 8 sectors into the partition, bits 0 to 63 cover clusters 1 to 8.
   BitVector *inside = FsUtil_GetUsedSectors(list, kStart + 8, 64);
   for (uint64_t s = 0; s < 64; s++) {
      EXPECT_EQ(BitVector_Test(inside, s), Used(1 + s / 8));
   }
   BitVector_Free(inside);
   FsUtilFreePartitions(list);
}

TEST_F(NtfsVolume, ThePageFileCountsAsFree)
{
   // The capture has to be registered before the partitions are read, since the expected lines are
   // logged during that call.
   logtest::Capture out("ntfs");
   ASSERT_TRUE(Log_AddOutput(&out.base));
   FsUtilPartition *list = nullptr;
   ASSERT_TRUE(FsUtilGetPartitions(Disk::Read, &disk_, true, &list));
   ASSERT_NE(list->bitmap, nullptr);
   std::vector<DataRun> page = NtfsInfoRuns("/pagefile.sys");
   std::vector<DataRun> bak = NtfsInfoRuns("/pagefile.sys.bak");
   ASSERT_FALSE(page.empty());
   auto inRuns = [](const std::vector<DataRun> &runs, uint64_t c) {
      for (const DataRun &r : runs) {
         if (c >= (uint64_t)r.lcn && c < (uint64_t)r.lcn + r.length) {
            return true;
         }
      }
      return false;
   };
   // Walks the whole reference bitmap, so a page file cluster left set and a foreign cluster
   // cleared by mistake both show up. The .bak clusters are checked apart because a prefix match
   // on the name would free them.
   for (uint64_t c = 0; c < bitmap_.size() * 8; c++) {
      bool bit = (list->bitmap[c / 8] >> (c % 8)) & 1;
      ASSERT_EQ(bit, Used(c) && !inRuns(page, c)) << "cluster " << c;
      if (inRuns(bak, c)) {
         ASSERT_TRUE(bit);
      }
   }
   char serial[16];
   snprintf(serial, sizeof serial, "%08x", FsUtilVolumeSerial(list));
   EXPECT_TRUE(Logged(out, std::string("Page file is removed for volume ") + serial));
   EXPECT_TRUE(Logged(out, std::string("NTFS Optimization is active for volume ") + serial));
   FsUtilFreePartitions(list);
}

/*
 * The volume as a monolithicSparse disk: grains where the image holds data,
 * plus stale data in some wholly free grains.  The unused chunks are exactly
 * the allocated ones inside the volume whose clusters are all free (the
 * page file counting as free).
 */
TEST_F(NtfsVolume, UnusedChunksOfASparseDiskHoldingTheVolume)
{
   constexpr uint64_t kGrain = 128;
   constexpr uint64_t kSpc = 8;
   uint64_t capacity = disk_.bytes.size() / 512;
   // Whole grains are needed below: the grain pointers and chunkFree both cover 128 full sectors
   // and would run past the image if the last grain were partial.
   ASSERT_EQ(capacity % kGrain, 0u);
   uint64_t volumeSectors = 0;
   // The volume's sector count is read straight from its boot sector at 0x28, which keeps the
   // expectation independent of the parser being tested.
   memcpy(&volumeSectors, disk_.bytes.data() + kStart * 512 + 0x28, 8);
   uint64_t clusters = volumeSectors / kSpc;
   std::vector<DataRun> page = NtfsInfoRuns("/pagefile.sys");
   auto freeCluster = [&](uint64_t c) {
      if (c >= clusters) {
         return false;
      }
      for (const DataRun &r : page) {
         if (c >= (uint64_t)r.lcn && c < (uint64_t)r.lcn + r.length) {
            return true;
         }
      }
      return !Used(c);
   };
   // One sector in front of the partition or in a used cluster is enough to keep the chunk. A
   // 128-sector chunk spans 16 clusters of 8 sectors, and chunk 16 is the first inside the
   // partition (16 * 128 = 2,048).
   auto chunkFree = [&](uint64_t g) {
      for (uint64_t s = g * kGrain; s < (g + 1) * kGrain; s++) {
         if (s < kStart || !freeCluster((s - kStart) / kSpc)) {
            return false;
         }
      }
      return true;
   };

   ASSERT_TRUE(DiskLib_Init());
   std::string path = Path("volume.tqdk");
   DiskLibCreateParam p;
   memset(&p, 0, sizeof p);
   p.adapterType = 3;
   p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
   p.fileName = strdup(path.c_str());
   p.u.sparse.capacity = capacity;
   p.u.sparse.grainSize = kGrain;
   ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
   DiskLib_FreeCreateParam(&p);
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(path.c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
   std::vector<bool> allocated(capacity / kGrain);
   uint32_t stale = 0;
   for (uint64_t g = 0; g < allocated.size(); g++) {
      const uint8_t *grain = disk_.bytes.data() + g * kGrain * 512;
      bool data = std::any_of(grain, grain + kGrain * 512, [](uint8_t b) { return b != 0; });
      Bytes bytes(grain, grain + kGrain * 512);
      // Every third grain number is considered, and filled with 0x5a if the grain is all zero and
      // wholly free. That makes it allocated in the sparse disk while the volume has no use for
      // it, which is the case the function has to report. Zero grains that are not chosen are not
      // written, so they must be absent from the result even though they are free.
      if (!data && g % 3 == 0 && chunkFree(g)) {
         std::fill(bytes.begin(), bytes.end(), 0x5a);
         data = true;
         stale++;
      }
      if (data) {
         ASSERT_EQ(DiskLib_Write(h, g * kGrain, kGrain, bytes.data(), nullptr, nullptr), 0u);
      }
      allocated[g] = data;
   }
   // The locked handle is closed before the query, because FsUtil_GetUnusedChunks takes the path
   // and opens the disk itself.
   ASSERT_EQ(DiskLib_Close(h), 0u);
   ASSERT_GT(stale, 0u);

   uint32_t chunkKb = 0;
   BitVector *unused = FsUtil_GetUnusedChunks(path.c_str(), nullptr, &chunkKb);
   ASSERT_NE(unused, nullptr);
   // The chunk is the disk's grain: 128 sectors of 512 bytes are 64 KB.
   EXPECT_EQ(chunkKb, 64u);
   ASSERT_EQ(unused->numBits, allocated.size());
   uint32_t count = 0;
   for (uint64_t g = 0; g < allocated.size(); g++) {
      bool expected = allocated[g] && chunkFree(g);
      EXPECT_EQ(BitVector_Test(unused, g), expected) << "chunk " << g;
      count += expected;
   }
   /* The stale ones at least; every other allocated chunk holds a cluster in use. */
   EXPECT_GE(count, stale);
   BitVector_Free(unused);
   DiskLib_Exit();
}

/* The volume behind a partition table made by the partitioning tools: a
 * logical partition of an extended chain, and a GPT behind its protective
 * MBR.  Both give the volume's bitmap; an 0xEE entry without a GPT gives no
 * table at all. */
TEST_F(NtfsVolume, TheVolumeIsFoundInALogicalPartitionAndBehindAProtectiveMbr)
{
   uint64_t volSectors = filetest::ReadAll(volume_).size() / 512;
   struct Case {
      const char *what;
      uint64_t start;
      std::string tool;
      uint32_t others;   // partitions listed besides the volume
   };
   std::string n = std::to_string(volSectors);
   // In the first case the extended partition covers 3,072 up to the end of the logical one at
   // 4,096. The extended entry is a container and is not listed itself, so the extra partition is
   // the type 83 one at 2,048. In the GPT case the protective entry is not listed either, which
   // leaves the volume alone.
   const Case cases[] = {
      {"logical", 4096,
       "printf 'label: dos\\nstart=2048, size=1000, type=83\\nstart=3072, size=" +
          std::to_string(volSectors + 1024) + ", type=5\\nstart=4096, size=" + n +
          ", type=7\\n' | sfdisk -q ",
       1},
      {"gpt", 2048,
       "printf 'label: gpt\\nfirst-lba: 34\\nstart=2048, size=" + n +
          ", type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n' | sfdisk -q ",
       0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::string img = "'" + Path(std::string(c.what) + ".img") + "'";
      // The 2,048 sectors behind the volume leave room for the backup GPT at the end of the disk.
      // conv=notrunc makes dd write the volume in place; without it the image would be cut off
      // after the copy and lose that part.
      Shell("truncate -s " + std::to_string((c.start + volSectors + 2048) * 512) + " " + img +
            " && " + c.tool + img + " >/dev/null && dd if='" + volume_ + "' of=" + img +
            " bs=512 seek=" + std::to_string(c.start) + " conv=notrunc status=none");
      std::string bytes = filetest::ReadAll(Path(std::string(c.what) + ".img"));
      Disk d;
      d.bytes.assign(bytes.begin(), bytes.end());
      FsUtilPartition *list = nullptr;
      ASSERT_TRUE(FsUtilGetPartitions(Disk::Read, &d, false, &list));
      uint32_t count = 0;
      const FsUtilPartition *vol = nullptr;
      for (const FsUtilPartition *p = list; p != nullptr; p = p->next, count++) {
         if (p->startSector == c.start) {
            vol = p;
         }
      }
      EXPECT_EQ(count, c.others + 1);
      ASSERT_NE(vol, nullptr);
      EXPECT_EQ(vol->type, 7);
      EXPECT_EQ(vol->numSectors, volSectors);
      ASSERT_NE(vol->bitmap, nullptr);
      ASSERT_GE(vol->bitmapBytes, bitmap_.size());
      EXPECT_EQ(Bytes(vol->bitmap, vol->bitmap + bitmap_.size()), bitmap_);
      // For a volume of 16,384 sectors this is cluster 1,923, in the empty space near the end. It
      // comes out free if the sector is taken relative to the partition's own start, which differs
      // between the cases.
      EXPECT_FALSE(FsUtilIsSectorInUse(list, c.start + volSectors - 1000));
      FsUtilFreePartitions(list);
   }

   // Clears the four table entries but leaves the signature. Sector 1 of this image is zero, so no
   // GPT header follows the 0xEE entry. The call still succeeds, because an unusable table is not
   // a read failure.
   memset(disk_.bytes.data() + 0x1BE, 0, 64);
   PutMbrEntry(&disk_.bytes, 0, 0xEE, kStart, (uint32_t)(disk_.bytes.size() / 512 - kStart));
   FsUtilPartition *list = nullptr;
   ASSERT_TRUE(FsUtilGetPartitions(Disk::Read, &disk_, true, &list));
   EXPECT_EQ(list, nullptr);
}

/* A damaged volume keeps no bitmap and so counts as fully used. */
TEST_F(NtfsVolume, DamageMakesThePartitionFullyUsed)
{
   struct Damage {
      const char *what;
      uint64_t offset;   // into the volume
      Bytes bytes;
   };
   uint64_t mft = 0;
   memcpy(&mft, disk_.bytes.data() + kStart * 512 + 0x30, 8);
   // Byte offset of the MFT in the volume. Records are 1,024 bytes, so record n is at rec + n *
   // 1024: with the MFT at cluster 4, rec is 16,384 and the bitmap's record 6 starts at 22,528.
   uint64_t rec = mft * 4096;
   // Each row breaks one check. Bytes per sector becomes 1,024; 0xF9 is -7, a record of 2^7 bytes;
   // the MFT cluster becomes 0x00FFFFFF. Offset 510 is the end of the record's first sector, where
   // the fixup value must match. The attribute offset 0x03FC is 1,020, four bytes before the
   // record's end. The "volume version" row zeroes the attribute offset of record 3, so the
   // version cannot be found, rather than changing the version itself.
   const Damage cases[] = {
      {"OEM id", 3, {'X'}},
      {"bytes per sector", 0x0B, {0x00, 0x04}},
      {"media descriptor", 0x15, {0xF0}},
      {"sectors per cluster not a power of two", 0x0D, {3}},
      {"record size of 128 bytes", 0x40, {0xF9}},
      {"MFT cluster past the volume", 0x30, {0xff, 0xff, 0xff, 0x00}},
      {"bitmap record magic", rec + 6 * 1024, {'X'}},
      {"bitmap record fixup", rec + 6 * 1024 + 510, {0x12, 0x34}},
      {"bitmap record attributes past the record", rec + 6 * 1024 + 0x14, {0xfc, 0x03}},
      {"volume version", rec + 3 * 1024 + 0x14, {0x00, 0x00}},
   };
   for (const Damage &c : cases) {
      SCOPED_TRACE(c.what);
      // Every case patches a fresh copy, so damage does not add up and a null bitmap can be put
      // down to that one row.
      Disk damaged = disk_;
      memcpy(damaged.bytes.data() + kStart * 512 + c.offset, c.bytes.data(), c.bytes.size());
      FsUtilPartition *list = nullptr;
      // Damage inside a volume does not fail the call: the partition stays listed without a
      // bitmap, and the sector query then answers "in use".
      ASSERT_TRUE(FsUtilGetPartitions(Disk::Read, &damaged, true, &list));
      ASSERT_NE(list, nullptr);
      EXPECT_EQ(list->bitmap, nullptr);
      EXPECT_TRUE(FsUtilIsSectorInUse(list, kStart + 4000));
      FsUtilFreePartitions(list);
   }
}

TEST(FsUtil, RecordSizes)
{
   struct Case {
      uint8_t perRecord, spc;
      uint32_t size;
   };
   // The byte at 0x40 is signed. Positive values count clusters: 2 * 8 sectors * 512 is 8,192.
   // Negative ones are a power of two: 0xF6 is -10, giving 2^10 = 1,024, and 0xF4 is -12, giving
   // 4,096.
   const Case cases[] = {{0xF6, 8, 1024}, {2, 8, 8192}, {0xF4, 1, 4096}, {1, 2, 1024}};
   for (const Case &c : cases) {
      Disk d;
      d.bytes.assign(64 * 512, 0);
      // The partition covers sectors 1 to 63, and its boot sector claims 62, one fewer than the
      // partition holds. The boot fields are enough for a record size, but the MFT area is zero,
      // so no record parses and the bitmap stays null.
      PutMbrEntry(&d.bytes, 0, 7, 1, 63);
      uint8_t *b = d.bytes.data() + 512;
      memcpy(b + 3, "NTFS    ", 8);
      b[0x0B] = 0;
      b[0x0C] = 2;
      b[0x0D] = c.spc;
      b[0x15] = 0xF8;
      b[0x28] = 62;
      b[0x30] = 2;
      b[0x40] = c.perRecord;
      b[510] = 0x55;
      b[511] = 0xAA;
      FsUtilPartition *list = nullptr;
      ASSERT_TRUE(FsUtilGetPartitions(Disk::Read, &d, false, &list));
      EXPECT_EQ(list->mftRecordSize, c.size) << (int)c.perRecord;
      EXPECT_EQ(list->bitmap, nullptr);
      FsUtilFreePartitions(list);
   }
   FsUtilPartition *none = nullptr;
   Disk empty;
   empty.bytes.assign(512, 0);
   // A disk without a table is a success with an empty list; the missing read callback below is
   // what makes the call return false.
   EXPECT_TRUE(FsUtilGetPartitions(Disk::Read, &empty, false, &none));
   EXPECT_EQ(none, nullptr);
   EXPECT_FALSE(FsUtilGetPartitions(nullptr, &empty, false, &none));
}

TEST(FsUtil, SignedLittleEndian)
{
   const uint8_t b[] = {0xfe, 0xff, 0x7f, 0x80, 0x01, 0x02, 0x03, 0x84};
   struct Case {
      uint32_t count;
      int64_t value;
   };
   // The top byte of the counted range decides the sign: three bytes end in 0x7f and stay
   // positive, four end in 0x80 and turn negative. Counts outside 1 to 8 are expected to give the
   // same -2 as a count of 1.
   const Case cases[] = {{1, -2},         {2, -2},        {3, 0x7ffffe},
                         {4, (int32_t)0x807ffffe},        {0, -2},
                         {9, -2},         {8, (int64_t)0x84030201807ffffeull}};
   for (const Case &c : cases) {
      EXPECT_EQ(FsUtilReadSignedLittleEndian(b, c.count), c.value) << c.count;
   }
}

/* A non-resident attribute: the header, the pairs and their terminating
 * zero, padded to 8 bytes; sized once, so that nothing grows it. */
Bytes NonResident(const Bytes &pairs, int64_t startVcn = 0)
{
   const size_t kHeader = 0x40;
   // The 1 is the terminating zero and the 7 rounds up: four bytes of pairs give (64 + 4 + 1 + 7)
   // / 8 * 8 = 72. The fields set below are the type at 0, the length at 4, the non-resident flag
   // at 8, the start VCN at 0x10 and the offset of the pairs at 0x20.
   size_t size = (kHeader + pairs.size() + 1 + 7) / 8 * 8;
   Bytes a(size, 0);
   a[0] = 0x80;
   a[8] = 1;
   memcpy(&a[0x10], &startVcn, 8);
   a[0x20] = (uint8_t)kHeader;
   std::copy(pairs.begin(), pairs.end(), a.begin() + (ptrdiff_t)kHeader);
   uint32_t len = (uint32_t)size;
   memcpy(&a[4], &len, 4);
   return a;
}

TEST(FsUtil, MappingPairs)
{
   struct Case {
      const char *what;
      Bytes pairs;
      int64_t startVcn;
      bool ok;
      std::vector<DataRun> runs;
      const char *line;
   };
   // The low half of a pair's first byte is the size of the length field, the high half that of
   // the offset field. 0x21, 0x10, 0x00, 0x01 is thus 16 clusters at 0x0100 = 256. Offsets are
   // signed and relative to the previous run: in "backwards", 0xF0 is -16, so the second run
   // starts at 512 - 16 = 496 and its VCN follows on at 4.
   const Case cases[] = {
      {"one byte length, two byte offset", {0x21, 0x10, 0x00, 0x01}, 0, true, {{0, 256, 16}}, ""},
      {"no offset field", {0x01, 0x10}, 0, false, {}, "lcnBytes = 0"},
      {"a length field of 9", {0x19, 1}, 0, false, {}, "lenBytes = 9"},
      {"backwards", {0x21, 0x04, 0x00, 0x02, 0x11, 0x08, 0xF0}, 0, true,
       {{0, 512, 4}, {4, 496, 8}}, ""},
      {"negative start", {0x11, 0x01, 0x01}, -1, false, {}, "Negative start VCN found."},
      {"runs past the attribute", {0x48, 0x01}, 0, false, {}, ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      logtest::Capture out("runs");
      ASSERT_TRUE(Log_AddOutput(&out.base));
      Bytes attr = NonResident(c.pairs, c.startVcn);
      if (std::string(c.what) == "runs past the attribute") {
         // Shortens the stated length, not the buffer. With the pairs at 0x40, two bytes remain,
         // while 0x48 announces 8 length and 4 offset bytes, so decoding has to stop at the
         // attribute's length.
         uint32_t len = 0x42;
         memcpy(&attr[4], &len, 4);
      }
      FsUtilDataRuns *runs = FsUtilGetDataRuns(attr.data());
      EXPECT_EQ(runs != nullptr, c.ok);
      if (c.ok) {
         EXPECT_EQ(RunsOf(runs), c.runs);
      }
      if (c.line[0] != '\0') {
         EXPECT_TRUE(Logged(out, c.line));
      }
      FsUtilFreeDataRuns(runs);
   }
}

FsUtilPartition *Synthetic(uint64_t start, uint64_t sectors, uint8_t spc, uint64_t totalSectors,
                           const Bytes &bitmap)
{
   // calloc leaves next, mftRuns and bitmap null, and a null bitmap means fully used, which is
   // what an empty bitmap argument selects. The node ends up in FsUtilFreePartitions, which takes
   // it over.
   FsUtilPartition *p = static_cast<FsUtilPartition *>(calloc(1, sizeof *p));
   p->type = 7;
   p->startSector = start;
   p->numSectors = sectors;
   // bootParams begins at boot-sector byte 0x0B, hence the subtraction from the usual offsets.
   p->bootParams[0x0D - 0x0B] = spc;
   memcpy(p->bootParams + 0x28 - 0x0B, &totalSectors, 8);
   if (!bitmap.empty()) {
      p->bitmap = static_cast<uint8_t *>(malloc(bitmap.size()));
      memcpy(p->bitmap, bitmap.data(), bitmap.size());
      p->bitmapBytes = bitmap.size();
   }
   return p;
}

TEST(FsUtil, ChunksKeptAndFreed)
{
   /* 128-sector chunks, a gap from 1,000 to 1,099 between two partitions. */
   struct Case {
      const char *what;
      std::vector<FsUtilPartition *> parts;
      uint64_t capacity;
      std::string unused;     // one letter per chunk: 1 unused, 0 kept
   };
   Bytes freeMap(64, 0);
   Bytes oneUsed(64, 0);
   oneUsed[2] = 0x01;          // cluster 16: sectors 2,048 + 128 onwards (spc 8)
   // In the gap case, sectors 1,000 to 1,099 touch chunk 7 (896 to 1,023) and chunk 8 (1,024 to
   // 1,151), so both are kept. Its last chunk is cut short by the capacity of 3,100 and still
   // counts as unused. The used cluster 16 starts at sector 2,176, which is chunk 17. In the last
   // case the volume ends 512 sectors into its partition, so chunks 20 to 23 are kept.
   std::vector<Case> cases = {
      {"no partitions", {}, 1024, "00000000"},
      {"a gap between partitions",
       {Synthetic(0, 1000, 8, 1000, freeMap), Synthetic(1100, 2000, 8, 2000, freeMap)},
       3100, "1111111001111111111111111"},
      {"an NTFS partition at 2,048", {Synthetic(2048, 1024, 8, 1024, freeMap)}, 3072,
       "000000000000000011111111"},
      {"one used cluster", {Synthetic(2048, 1024, 8, 1024, oneUsed)}, 3072,
       "000000000000000010111111"},
      {"no bitmap", {Synthetic(2048, 1024, 8, 1024, {})}, 3072, "000000000000000000000000"},
      {"sectors past the volume", {Synthetic(2048, 1024, 8, 512, freeMap)}, 3072,
       "000000000000000011110000"},
   };
   for (Case &c : cases) {
      SCOPED_TRACE(c.what);
      FsUtilPartition *list = nullptr;
      // Prepending in reverse leaves the list in the order written in the case, by ascending start
      // sector.
      for (auto it = c.parts.rbegin(); it != c.parts.rend(); ++it) {
         (*it)->next = list;
         list = *it;
      }
      uint64_t chunks = (c.capacity + 127) / 128;
      BitVector *bv = BitVector_Alloc(chunks);
      // Starts with every chunk marked allocated, so each 0 in the result was cleared by the call
      // under test.
      BitVector_SetRange(bv, 0, chunks, true);
      FsUtilKeepUsedChunks(list, c.capacity, 128, bv);
      std::string got;
      for (uint64_t i = 0; i < chunks; i++) {
         got += BitVector_Test(bv, i) ? '1' : '0';
      }
      EXPECT_EQ(got, c.unused);
      BitVector_Free(bv);
      FsUtilFreePartitions(list);
   }
}

TEST(FsUtil, AVolumeBeyondTwoToThe32SectorsIsWalkedWhole)
{
   // There are 2^25 + 8 clusters of 128 sectors, and the last one is marked used. With chunks of
   // 2^20 sectors, chunk 4,096 holds just the 1,024 sectors beyond 2^32. A sector counter of 32
   // bits would wrap before reaching it and leave its bit set.
   uint64_t total = (1ull << 32) + 1024;
   uint64_t clusters = total / 128;
   Bytes bitmap((clusters + 7) / 8, 0);
   bitmap[(clusters - 1) / 8] |= (uint8_t)(1u << ((clusters - 1) % 8));
   FsUtilPartition *p = Synthetic(0, total, 128, total, bitmap);
   uint64_t chunkSectors = 1ull << 20;
   uint64_t chunks = (total + chunkSectors - 1) / chunkSectors;
   BitVector *bv = BitVector_Alloc(chunks);
   BitVector_SetRange(bv, 0, chunks, true);
   FsUtilKeepUsedChunks(p, total, chunkSectors, bv);
   EXPECT_FALSE(BitVector_Test(bv, chunks - 1));   // the last cluster is used
   EXPECT_TRUE(BitVector_Test(bv, chunks - 2));
   BitVector_Free(bv);
   FsUtilFreePartitions(p);
}

TEST(FsUtil, UnusedChunksNeedADisk)
{
   logtest::Capture out("chunks");
   ASSERT_TRUE(Log_AddOutput(&out.base));
   uint32_t kb = 0;
   // Relies on no disk.tqdk in the working directory. The log check stops at the colon, since the
   // error text after it is not fixed here.
   EXPECT_EQ(FsUtil_GetUnusedChunks("disk.tqdk", nullptr, &kb), nullptr);
   EXPECT_TRUE(Logged(out, "FsUtil_GetUnusedChunks: Cannot open disk.tqdk: "));
}

TEST(FsUtil, DumpBitmap)
{
   // An array and not a pointer to a literal, because mkdtemp writes the generated name into it.
   char dir[] = "/tmp/fsutil-XXXXXX";
   ASSERT_NE(mkdtemp(dir), nullptr);
   std::string path = std::string(dir) + "/bits";
   const uint8_t bits[] = {0x05};
   ASSERT_TRUE(FsUtil_DumpBitmap(bits, 4, path.c_str()));
   // 0x05 has bits 0 and 2 set, and the dump goes from the low bit up, one line per bit: 'a' for
   // set, '-' for clear. With a count of 4 the upper half of the byte is left out.
   EXPECT_EQ(filetest::ReadAll(path), "a\n-\na\n-\n");
   unlink(path.c_str());
   rmdir(dir);
   EXPECT_FALSE(FsUtil_DumpBitmap(bits, 4, "/nonexistent-dir/x"));
}

}  // namespace

namespace {

/* The fuzz seeds: a tiny volume whose page file is found in the root's own
 * entries or in an index block. */
TEST(FsUtil, TheFuzzSeedsParse)
{
   for (const char *seed : {"root-entry", "index-block"}) {
      SCOPED_TRACE(seed);
      Disk d;
      std::string bytes = filetest::ReadAll(std::string(NORVANE_SOURCE_ROOT "/fuzz/corpus/ntfs/") +
                                            seed);
      d.bytes.assign(bytes.begin(), bytes.end());
      FsUtilPartition *list = nullptr;
      ASSERT_TRUE(FsUtilGetPartitions(Disk::Read, &d, true, &list));
      ASSERT_NE(list, nullptr);
      ASSERT_NE(list->bitmap, nullptr);
      EXPECT_EQ(list->bitmap[3], 0x00);    // clusters 24-27, the page file, now free
      // 0x3f means clusters 16 to 21 are still in use, so removing the page file did not spill
      // into the byte before it.
      EXPECT_EQ(list->bitmap[2], 0x3f);
      FsUtilFreePartitions(list);
   }
}

}  // namespace
