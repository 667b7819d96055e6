// Changing tables made by sfdisk, judged by sgdisk -v and sfdisk --json.
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disklib/diskLib.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "partition/tests/partitionTestUtil.h"

using namespace parttest;

namespace {

// Checks the partition library's changing calls (moving a backup GPT, hiding, inserting and
// resizing partitions) by running them on sparse image files and letting outside tools read the
// result. Tests mostly follow one path: sfdisk writes a table into an image, an Image object gives
// the library its Read and Write callbacks, and the outcome is compared with raw sectors, sfdisk's
// view, sgdisk's verdict or a hash taken earlier. The log capture is one object shared by the
// whole process, so its lines must be cleared before a step whose messages are checked. The resize
// tests also depend on call order, because the saved table filled by one call is what a later call
// restores.
logtest::Capture &Cap()
{
   // The lambda runs once, on the first call. The capture is never deleted here, because the log
   // has been handed the address of its base member and may write to it until the process ends.
   static logtest::Capture *cap = [] {
      Log_DiscardPending();
      auto *c = new logtest::Capture("partition");
      Log_AddOutput(&c->base);
      return c;
   }();
   return *cap;
}

// Text form of the GPT type for basic data partitions. On disk the first three groups are stored
// little-endian, so this string can't be compared with raw entry bytes; NewGptPartition spells out
// the stored order.
const char kBasicData[] = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

// Gives each test its own temporary directory and an empty log. Images are built by shell tools,
// not by the library, so a mistake in the library cannot hide in its own test input.
class PartitionChange : public filetest::TempDirTest {
protected:
   void SetUp() override
   {
      TempDirTest::SetUp();
      Cap().lines.clear();
   }

   // Creates a sparse file of the given size and pipes the script into sfdisk. The script becomes
   // a printf format inside single quotes: callers write a doubled backslash before n so that
   // printf makes the line breaks, and a percent sign or a single quote in it would change the
   // command.
   std::string Made(const std::string &name, uint64_t sectors, const std::string &script)
   {
      std::string path = Path(name);
      Sh("truncate -s " + std::to_string(sectors * 512) + " " + Q(path) + " && printf '" +
         script + "' | sfdisk -q " + Q(path));
      return path;
   }

   // Sets the first usable LBA to 34, the sector right after the MBR (0), the header (1) and 32
   // sectors of entries (2 to 33). This keeps the area between 34 and the first partition usable
   // for the insertion cases.
   std::string Gpt(const std::string &name, uint64_t sectors, const std::string &entries)
   {
      return Made(name, sectors, "label: gpt\\nfirst-lba: 34\\n" + entries);
   }

   // Feeds the file through standard input so that its name is not part of the output; two results
   // are equal exactly when the hashes of the contents are.
   std::string Sha(const std::string &path) { return Sh("sha256sum < " + Q(path)); }

   // Looks for the verdict in the output and prints all of it on failure, so the log shows which
   // part of the table sgdisk objected to.
   void Verified(const std::string &path)
   {
      std::string out = Sh("sgdisk -v " + Q(path));
      EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
   }

   /* An 8 MiB NTFS volume put into image at start. */
   void Ntfs(const std::string &image, uint64_t start, uint32_t heads = 16,
             uint32_t perTrack = 63)
   {
      std::string vol = Path("ntfs.vol");
      // The start sector, heads and sectors per track are recorded in the volume's boot sector,
      // which the resize reads later. 8 MiB is 16384 sectors, the size of the partitions that
      // receive it. Without conv=notrunc, dd would cut the image off at the seek position and lose
      // everything behind the volume, including a backup GPT.
      Sh("rm -f " + Q(vol) + " && truncate -s 8M " + Q(vol) + " && mkntfs -F -f -q -p " +
         std::to_string(start) + " -H " + std::to_string(heads) + " -S " +
         std::to_string(perTrack) + " " + Q(vol) + " >/dev/null 2>&1 && dd if=" + Q(vol) +
         " of=" + Q(image) + " bs=512 seek=" + std::to_string(start) +
         " conv=notrunc status=none");
   }
};

struct Header {
   // Little-endian 64-bit fields at byte offsets 24, 32, 48 and 72 of a GPT header sector.
   uint64_t myLba, alternate, lastUsable, entryLba;
};

Header HeaderAt(const Image &im, uint64_t lba)
{
   std::vector<uint8_t> h = im.Sector(lba);
   // EXPECT is used because ASSERT cannot return from a function that yields a value; with a wrong
   // signature the fields are still decoded and later checks fail as well.
   EXPECT_EQ(memcmp(h.data(), "EFI PART", 8), 0) << lba;
   return {Le64At(h, 24), Le64At(h, 32), Le64At(h, 48), Le64At(h, 72)};
}

TEST_F(PartitionChange, TheBackupGptMovesToTheEndOfAGrownDisk)
{
   // 20 GiB grown to 40 GiB. The new last sector is 83886080 - 1 = 83886079 and holds the backup
   // header; its 32 entry sectors start at 83886080 - 33 = 83886047, so the last usable LBA is
   // 83886046.
   const uint64_t before = 41943040, after = 83886080;
   std::string img = Gpt("grow.img", before,
                         "start=2048, size=1048576, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\\n"
                         "start=1050624, size=40890368, type=" +
                            std::string(kBasicData) + ", name=data\\n");
   // Taken before the disk grows, so the comparison further down proves that the move left starts,
   // sizes, types and names alone.
   std::vector<std::string> tables = SfdiskView(img);
   // Growing the file leaves the old backup where it was, now in the middle of the disk. The call
   // has to bring it to the new end.
   Sh("truncate -s " + std::to_string(after * 512) + " " + Q(img));
   Image im(img);
   bool moved = false;
   ASSERT_TRUE(Partition_UpdateBackupGpt(Image::Read, &im, Image::Write, &im, 512, after,
                                         &moved));
   EXPECT_TRUE(moved);
   // Entries before the header that names them, the primary last.
   EXPECT_EQ(im.written, (std::vector<uint64_t>{83886047, 83886079, 1}));
   // With this order, a write that fails before the last one leaves the old primary in place,
   // still naming the old backup. Changing the primary first would point it at sectors not yet
   // filled.
   Header backup = HeaderAt(im, after - 1);
   EXPECT_EQ(backup.myLba, 83886079u);
   EXPECT_EQ(backup.alternate, 1u);
   EXPECT_EQ(backup.entryLba, 83886047u);
   EXPECT_EQ(backup.lastUsable, 83886046u);
   Header primary = HeaderAt(im, 1);
   EXPECT_EQ(primary.myLba, 1u);
   EXPECT_EQ(primary.alternate, 83886079u);
   // The primary's own entry array stays at LBA 2; what changes in that header is where the backup
   // lies and how far partitions may reach.
   EXPECT_EQ(primary.entryLba, 2u);
   EXPECT_EQ(primary.lastUsable, 83886046u);
   Verified(img);
   EXPECT_EQ(SfdiskView(img), tables);
   // Given the real capacity, the library finds the backup from the end of the disk. Two groups
   // mean that it accepted both copies.
   PartitionList *list = Partition_GetList(Image::Read, &im, after, 512);
   ASSERT_NE(list, nullptr);
   EXPECT_EQ(list->numGroups, 2u);
   Partition_FreeList(list);

   // A disk without a GPT succeeds with nothing done.
   std::string dos = Made("dos.img", 8192, "label: dos\\nstart=2048, size=2048, type=83\\n");
   Image d(dos);
   // Preset to true so that the check below shows the call itself clears the flag, rather than
   // leaving it untouched.
   moved = true;
   EXPECT_TRUE(Partition_UpdateBackupGpt(Image::Read, &d, Image::Write, &d, 512, 16384, &moved));
   EXPECT_FALSE(moved);
   EXPECT_TRUE(d.written.empty());
}

/* Patches four bytes of the primary header and, unless asked not to, makes
 * its CRC right again. */
void Patch(Image *im, size_t at, uint32_t value, bool fixCrc = true)
{
   // LBA 1 is the primary header. The value is copied over four bytes, which is enough for the
   // 64-bit fields too, as their upper halves are zero on disks this small.
   std::vector<uint8_t> h = im->Sector(1);
   memcpy(h.data() + at, &value, 4);
   if (fixCrc) {
      // The header's CRC covers its own field at offset 16 as zero, so that field is cleared
      // before the sum is taken. The length comes from the header size at offset 12, not from the
      // whole sector. With a right CRC the library gets past that check and reaches the field
      // under test.
      memset(h.data() + 16, 0, 4);
      uint32_t crc = Partition_Crc32(h.data(), Le32At(h, 12));
      memcpy(h.data() + 16, &crc, 4);
   }
   // Put takes a byte offset, so 512 is LBA 1. The next test relies on Put not being recorded in
   // written, which is there to show the library's writes.
   im->Put(512, h.data(), 512);
}

TEST_F(PartitionChange, ABackupMoveOverBadInputWritesNothing)
{
   // The second partition covers 20480 to 38479. That makes a capacity of 38000 too small for any
   // backup above it, while 40960 leaves room.
   std::string img = Gpt("g.img", 40960,
                         "start=2048, size=8192, type=" + std::string(kBasicData) + "\\n"
                         "start=20480, size=18000, type=" + kBasicData + "\\n");
   std::string copy = Path("copy.img");
   struct Case {
      const char *what;
      std::function<void(Image *)> damage;
      uint64_t capacity;
      const char *log;
   };
   // The capacity 81920 equals the 40 MiB the copy is grown to. Offset 40 holds the first usable
   // LBA, 34, so writing 35 without a new CRC breaks the checksum and nothing else. A count of
   // 1024 entries of 128 bytes needs 131072 bytes, eight times the usual 16384. Sector 3 is the
   // second sector of the entry array, which makes the header readable and its table not.
   const Case cases[] = {
      {"header CRC", [](Image *im) { Patch(im, 40, 35, false); }, 81920,
       "Partition:gpt header crc invalid"},
      {"entry size 127", [](Image *im) { Patch(im, 84, 127); }, 81920,
       "Partition:invalid GPT partition entry size (127)"},
      {"entry count past the buffer", [](Image *im) { Patch(im, 80, 1024); }, 81920,
       "Primary GPT header corrupt"},
      {"my LBA", [](Image *im) { Patch(im, 24, 5); }, 81920, "Partition:invalid myLba 0x5"},
      {"entry array CRC", [](Image *im) { Patch(im, 88, 0x1234); }, 81920,
       "Primary partition table corrupt"},
      {"over the last partition", [](Image *) {}, 38000,
       "Partition:Backup GPT would not fit above the partitions"},
      {"smaller than the table", [](Image *) {}, 20, "Backup GPT would not fit"},
      {"unreadable header", [](Image *im) { im->unreadable.insert(1); }, 81920,
       "Partition:Failed reading primary GPT header."},
      {"unreadable entries", [](Image *im) { im->unreadable.insert(3); }, 81920,
       "Partition:Failed reading primary partition table."},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Damage is written into the file itself, so every case starts from a fresh copy. It is
      // grown before the Image opens it, and the two small capacities are merely told to the
      // library.
      Sh("cp " + Q(img) + " " + Q(copy) + " && truncate -s 40M " + Q(copy));
      Image im(copy);
      c.damage(&im);
      // Cleared after the damage and just before the call, so a message from an earlier case
      // cannot satisfy this one.
      Cap().lines.clear();
      // Starts as true because a refusal must also reset the flag; a caller that looks at it
      // without the result would otherwise believe in a move.
      bool moved = true;
      EXPECT_FALSE(Partition_UpdateBackupGpt(Image::Read, &im, Image::Write, &im, 512,
                                             c.capacity, &moved));
      EXPECT_FALSE(moved);
      EXPECT_TRUE(im.written.empty());   // the library writes through nothing else
      EXPECT_TRUE(Logged(Cap(), c.log));
   }
}

/* The disk library's road: a GPT made for 41943040 sectors on a disk of
 * 83886080 sectors, moved through DiskLib_UpdateGptHeader. */
TEST_F(PartitionChange, TheDiskLibraryMovesTheBackupGptOfItsDisk)
{
   const uint64_t before = 41943040, after = 83886080;
   std::string img = Gpt("small.img", before,
                         "start=2048, size=41000000, type=" + std::string(kBasicData) +
                            ", name=data\\n");
   std::vector<uint8_t> primary;
   {
      Image small(img);
      // These 34 sectors are the MBR, the primary header and its 32 entry sectors. The small
      // image's backup is not copied, so the disk library has to build the new one from the
      // primary alone.
      for (uint64_t s = 0; s < 34; s++) {
         std::vector<uint8_t> b = small.Sector(s);
         primary.insert(primary.end(), b.begin(), b.end());
      }
   }

   ASSERT_TRUE(DiskLib_Init());
   DiskLibCreateParam p;
   // Fields that are not set below reach the library as zero instead of stack contents.
   memset(&p, 0, sizeof p);
   p.adapterType = 3;
   p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
   // Path returns a temporary string whose buffer is gone at the end of the statement; the
   // duplicate stays valid until the parameters are released.
   p.fileName = strdup(Path("disk.tqdk").c_str());
   p.u.sparse.capacity = after;
   p.u.sparse.grainSize = 128;
   DiskLibError err = DiskLib_Create(&p, nullptr, nullptr);
   // Released before the result is asserted, since a failing ASSERT leaves the function at once
   // and would skip it.
   DiskLib_FreeCreateParam(&p);
   ASSERT_EQ(err, 0u);
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("disk.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
   // At this point the disk of 83886080 sectors carries a header that describes one of 41943040,
   // the state a disk is in after being enlarged.
   ASSERT_EQ(DiskLib_Write(h, 0, 34, primary.data(), nullptr, nullptr), 0u);
   bool changed = false;
   ASSERT_EQ(DiskLib_UpdateGptHeader(h, &changed), 0u);
   EXPECT_TRUE(changed);
   // Sized for the two places a GPT occupies: 34 sectors at the front including the MBR, and 33 at
   // the end, starting at 83886047.
   std::vector<uint8_t> head(34 * 512), tail(33 * 512);
   ASSERT_EQ(DiskLib_Read(h, 0, 34, head.data(), nullptr, nullptr), 0u);
   ASSERT_EQ(DiskLib_Read(h, after - 33, 33, tail.data(), nullptr, nullptr), 0u);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   DiskLib_Exit();

   // The tools judge the disk's sectors laid out as a raw image.
   std::string raw = Path("raw.img");
   // The raw file gets the disk's full size because sgdisk looks for the backup header in the last
   // sector. It stays sparse, as just 67 sectors are filled in.
   Sh("truncate -s " + std::to_string(after * 512) + " " + Q(raw));
   {
      Image im(raw);
      im.Put(0, head.data(), head.size());
      im.Put((after - 33) * 512, tail.data(), tail.size());
      Header b = HeaderAt(im, after - 1);
      EXPECT_EQ(b.myLba, 83886079u);
      EXPECT_EQ(b.entryLba, 83886047u);
      EXPECT_EQ(b.lastUsable, 83886046u);
      EXPECT_EQ(HeaderAt(im, 1).lastUsable, 83886046u);
      EXPECT_EQ(HeaderAt(im, 1).alternate, 83886079u);
   }
   Verified(raw);
   EXPECT_EQ(SfdiskView(raw), (std::vector<std::string>{
                                 "2048 41000000 ebd0a0a2-b9e5-4433-87c0-68b6b72699c7 data"}));
}

TEST_F(PartitionChange, HidingChangesOnlyTheEntryItNames)
{
   // The first three lines and the type 5 entry fill the four MBR slots; the last line lies inside
   // the extended range, so it becomes partition 5 and is described in the boot record at 10240.
   std::string img = Made("dos.img", 40960,
                          "label: dos\\nstart=2048, size=2048, type=83\\n"
                          "start=4096, size=4096, type=7, bootable\\n"
                          "start=8192, size=1024, type=82\\n"
                          "start=10240, size=30000, type=5\\n"
                          "start=12288, size=4096, type=83\\n");
   Image im(img);
   PartitionList *list = Partition_GetList(Image::Read, &im, im.sectors, 512);
   ASSERT_NE(list, nullptr);
   // A copy, because hiding edits the group's bytes in memory and the comparison needs the earlier
   // state.
   std::vector<uint8_t> before(list->groups[0].bytes, list->groups[0].bytes + 512);
   const Partition *second = list->partitions->next;
   ASSERT_EQ(second->number, 2u);
   ASSERT_TRUE(Partition_HidePartition(list, second, 512));
   std::vector<size_t> changed;
   for (size_t i = 0; i < 512; i++) {
      if (before[i] != list->groups[0].bytes[i]) {
         changed.push_back(i);
      }
   }
   // Slot 1 starts at 446 + 16 = 462, where the active flag goes from 0x80 to 0. The type byte is
   // four further on, at 466, and goes from 7 to 0x2d. Start and size must not move, or the
   // partition could not be brought back.
   EXPECT_EQ(changed, (std::vector<size_t>{462, 466}));
   EXPECT_EQ(list->groups[0].bytes[466], 0x2d);
   EXPECT_EQ(list->groups[0].bytes[462], 0);

   // A logical partition is hidden in its extended boot record; the
   // container itself never.
   const Partition *logical = second->next->next->next;
   ASSERT_EQ(logical->number, 5u);
   ASSERT_TRUE(Partition_HidePartition(list, logical, 512));
   // Group 1 is the boot record at sector 10240; its slot 0 describes the logical partition.
   EXPECT_EQ(list->groups[1].bytes[446 + 4], 0x2d);
   // Two steps after the second partition comes number 4, the extended one. Changing its type
   // would cut off the chain behind it.
   EXPECT_FALSE(Partition_HidePartition(list, second->next->next, 512));
   for (uint32_t g = 0; g < list->numGroups; g++) {
      // Hiding touches the list alone, so the caller has to write the groups back. One sector per
      // group is enough here, since the record sits in the group's first sector.
      ASSERT_TRUE(Image::Write(&im, list->groups[g].firstSector, 1, list->groups[g].bytes));
   }
   EXPECT_EQ(SfdiskView(img), (std::vector<std::string>{"2048 2048 83", "4096 4096 2d",
                                                        "8192 1024 82", "10240 30000 5",
                                                        "12288 4096 2d"}));
   Partition_FreeList(list);

   // GPT: both copies, and a protective entry that matches the partition.
   std::string gpt = Gpt("gpt.img", 40960,
                         "start=2048, size=2048, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\\n"
                         "start=4096, size=8192, type=" +
                            std::string(kBasicData) + "\\n");
   Image g(gpt);
   std::vector<uint8_t> mbr = g.Sector(0);
   // Slot 0 keeps the protective entry, so the disk still counts as GPT. Slot 1 gets an active
   // type 7 entry with the same start and size as the second GPT partition, which is how the
   // library can tell that the two belong together.
   uint8_t *e = mbr.data() + 446 + 16;
   e[0] = 0x80;
   e[4] = 0x07;
   uint32_t start = 4096, size = 8192;
   memcpy(e + 8, &start, 4);
   memcpy(e + 12, &size, 4);
   g.Put(0, mbr.data(), 512);
   // Read after the patch, so that the primary group, which begins with sector 0, contains the
   // added entry.
   list = Partition_GetList(Image::Read, &g, g.sectors, 512);
   ASSERT_NE(list, nullptr);
   ASSERT_TRUE(Partition_HidePartition(list, list->partitions->next, 512));
   EXPECT_EQ(list->groups[0].bytes[446 + 16 + 4], 0x2d);
   EXPECT_EQ(list->groups[0].bytes[446 + 16], 0);
   for (uint32_t i = 0; i < list->numGroups; i++) {
      const PartitionGroup &grp = list->groups[i];
      // Whole groups are written this time: a changed type GUID alters an entry sector and,
      // through the array's CRC, the header as well.
      ASSERT_TRUE(Image::Write(&g, grp.firstSector, grp.numSectors, grp.bytes));
   }
   Partition_FreeList(list);
   std::vector<std::string> view = SfdiskView(gpt);
   ASSERT_EQ(view.size(), 2u);
   EXPECT_EQ(view[1], "4096 8192 9198effc-31c0-11db-8f78-000c2911d1b8");
   list = Partition_GetList(Image::Read, &g, g.sectors, 512);
   ASSERT_NE(list, nullptr);
   EXPECT_EQ(list->numGroups, 2u);   // both copies' CRCs are right
   EXPECT_STREQ(Partition_GetTypeName(list->partitions->next), "Norvane Reserved");
   // Made by hand and not part of the list; its scheme is reason enough for a refusal.
   Partition bsd{};
   bsd.scheme = PARTITION_SCHEME_BSD;
   EXPECT_FALSE(Partition_HidePartition(list, &bsd, 512));
   Partition_FreeList(list);
}

// Builds the proposal as a caller would: the range in the plain fields, and type, unique GUID and
// name in the raw entry. The partition number is left at zero, as insertion assigns it. The name
// must be ASCII and fit the entry's name field.
Partition NewGptPartition(uint64_t start, uint64_t size, const char *name)
{
   Partition p{};
   p.startSector = start;
   p.numSectors = size;
   // Basic Data, stored form; a unique GUID of our own.
   const uint8_t type[16] = {0xa2, 0xa0, 0xd0, 0xeb, 0xe5, 0xb9, 0x33, 0x44,
                             0x87, 0xc0, 0x68, 0xb6, 0xb7, 0x26, 0x99, 0xc7};
   memcpy(p.raw + PARTITION_GPT_RAW_TYPE, type, 16);
   for (int i = 0; i < 16; i++) {
      // Gives 0x11, 0x22 and so on up to 0xff; the sixteenth value, 0x110, is cut to 0x10. The
      // result is fixed and not zero.
      p.raw[PARTITION_GPT_RAW_UNIQUE + i] = (uint8_t)(0x11 * (i + 1));
   }
   for (size_t i = 0; name[i] != '\0'; i++) {
      // GPT names are UTF-16LE. The character goes into the low byte, and the high byte and the
      // terminator are already zero from the value initialization.
      p.raw[PARTITION_GPT_RAW_NAME + 2 * i] = (uint8_t)name[i];
   }
   return p;
}

TEST_F(PartitionChange, InsertingAGptPartition)
{
   std::string img = Gpt("gpt.img", 40960,
                         "start=2048, size=2048, type=" + std::string(kBasicData) + "\\n");
   Image im(img);
   PartitionList *list = Partition_GetList(Image::Read, &im, im.sectors, 512);
   ASSERT_NE(list, nullptr);
   // 40926, the last sector a partition may use: the 33 sectors of the backup follow it.
   const uint64_t lastUsable = 40960 - 34;
   struct Refused {
      uint64_t start, size;
      const char *log;
   };
   // The existing partition covers 2048 to 4095. The first case has start + size = 40926, equal to
   // the last usable LBA, and is refused already. The range 10 to 109 begins below LBA 34. The
   // last case ends at 1000 + 1049 - 1 = 2048, so a single shared sector counts as an overlap.
   const Refused refused[] = {
      {lastUsable - 100, 100, "Partition:proposed partition does not fit into the disk."},
      {lastUsable - 99, 100, "Partition:proposed partition does not fit into the disk."},
      {lastUsable - 100, 200, "Partition:proposed partition does not fit into the disk."},
      {10, 100, "Partition:proposed partition does not fit into the disk."},
      {8192, 0, "Partition:proposed partition does not fit into the disk."},
      {4000, 100, "Partition:proposed partition would overlay an existing partition."},
      {1000, 1049, "Partition:proposed partition would overlay an existing partition."},
   };
   // One hash around the whole loop is enough: if any refused insertion wrote to the image, the
   // comparison after it fails.
   std::string sha = Sha(img);
   for (const Refused &r : refused) {
      SCOPED_TRACE(r.start);
      Partition p = NewGptPartition(r.start, r.size, "x");
      Cap().lines.clear();
      // The list is passed by address, so use the pointer afresh after the call and keep no
      // Partition pointers from before it.
      EXPECT_FALSE(Partition_Insert(&list, &p, 512, Image::Read, &im, Image::Write, &im));
      EXPECT_TRUE(Logged(Cap(), r.log));
   }
   EXPECT_EQ(Sha(img), sha);

   // The size is 40926 - 101 - 8192 = 32633 sectors, which puts start + size at 40825, below the
   // refused bound.
   Partition p = NewGptPartition(8192, lastUsable - 101 - 8192, "added");
   ASSERT_TRUE(Partition_Insert(&list, &p, 512, Image::Read, &im, Image::Write, &im));
   ASSERT_NE(list->partitions->next, nullptr);
   EXPECT_EQ(list->partitions->next->number, 2u);
   EXPECT_EQ(GptName(list->partitions->next), "added");
   Partition_FreeList(list);
   Verified(img);
   EXPECT_EQ(SfdiskView(img),
             (std::vector<std::string>{"2048 2048 ebd0a0a2-b9e5-4433-87c0-68b6b72699c7",
                                       "8192 32633 ebd0a0a2-b9e5-4433-87c0-68b6b72699c7 added"}));

   // Not a GPT, or only one copy: refused.
   std::string dos = Made("dos.img", 8192, "label: dos\\nstart=2048, size=2048, type=83\\n");
   Image d(dos);
   list = Partition_GetList(Image::Read, &d, d.sectors, 512);
   ASSERT_NE(list, nullptr);
   EXPECT_FALSE(Partition_Insert(&list, &p, 512, Image::Read, &d, Image::Write, &d));
   Partition_FreeList(list);
   // A capacity of 0 tells the library no disk end to look for the backup at, so the list holds
   // the primary alone. Insertion would then leave the copies different, and is refused.
   list = Partition_GetList(Image::Read, &im, 0, 512);
   ASSERT_NE(list, nullptr);
   Cap().lines.clear();
   EXPECT_FALSE(Partition_Insert(&list, &p, 512, Image::Read, &im, Image::Write, &im));
   EXPECT_TRUE(Logged(Cap(), "Partition:PartitionList does not contain both GPT headers"));
   Partition_FreeList(list);
}

TEST_F(PartitionChange, TheLastNtfsPartitionOfAnMbrDiskEndsOnACylinder)
{
   std::string img = Made("dos.img", 32768,
                          "label: dos\\nstart=63, size=1000, type=83\\n"
                          "start=2048, size=16384, type=7\\n");
   Ntfs(img, 2048);
   Sh("truncate -s 32M " + Q(img));   // grown to 65536 sectors
   // 65 cylinders of 16 heads and 63 sectors are 65520 sectors, the most whole cylinders that fit
   // into 65536.
   const PartitionGeometry geo{65, 16, 63};
   Image im(img);
   std::vector<uint8_t> saved(PARTITION_SAVED_TABLE_SIZE(512));
   // No valid MBR slot has this number, so finding 1 later proves that the call stored it.
   uint32_t slot = 9;
   uint64_t bytes = 0;
   std::string sha = Sha(img);
   // The first flag asks for a trial run: slot and new size are reported, yet the hash below stays
   // the same. The second flag, used at the end, asks for the saved table to be restored.
   EXPECT_EQ(Partition_ResizeLastPartition(Image::Read, &im, Image::Write, &im, 512, 65536, &geo,
                                           true, false, saved.data(), &slot, &bytes),
             PARTITION_RESIZE_DONE);
   EXPECT_EQ(Sha(img), sha);
   EXPECT_EQ(slot, 1u);
   // 65520 - 2048 = 63472 sectors. The 16 sectors behind the last full cylinder stay unused.
   const uint64_t size = 65 * 16 * 63 - 2048;
   EXPECT_EQ(bytes, size * 512);

   EXPECT_EQ(Partition_ResizeLastPartition(Image::Read, &im, Image::Write, &im, 512, 65536, &geo,
                                           false, false, saved.data(), &slot, &bytes),
             PARTITION_RESIZE_DONE);
   EXPECT_EQ(SfdiskView(img), (std::vector<std::string>{"63 1000 83",
                                                        "2048 " + std::to_string(size) + " 7"}));
   std::vector<uint8_t> mbr = im.Sector(0);
   // The entry's last sector is 65519. With 1008 sectors per cylinder that is cylinder 64, head
   // 15, sector 63. The sector byte lends its two top bits to the cylinder number, hence the mask
   // and the shift.
   const uint8_t *e = mbr.data() + 446 + 16;
   EXPECT_EQ((2048 + size) % (16 * 63), 0u);
   EXPECT_EQ(e[5], 15);                    // end head
   EXPECT_EQ(e[6] & 0x3f, 63);             // end sector
   EXPECT_EQ(e[7] | (e[6] >> 6) << 8, 64); // end cylinder

   // The saved table puts it back.
   EXPECT_EQ(Partition_ResizeLastPartition(Image::Read, &im, Image::Write, &im, 512, 65536, &geo,
                                           false, true, saved.data(), &slot, &bytes),
             PARTITION_RESIZE_DONE);
   // A restore reports no new size, which tells the caller that there is nothing to extend.
   EXPECT_EQ(bytes, 0u);
   EXPECT_EQ(Sha(img), sha);
}

TEST_F(PartitionChange, TheLastBasicDataPartitionReachesTheLastUsableLba)
{
   std::string img = Gpt("gpt.img", 32768,
                         "start=2048, size=16384, type=" + std::string(kBasicData) + "\\n");
   Ntfs(img, 2048);
   Sh("truncate -s 32M " + Q(img));
   Image im(img);
   bool moved = false;
   // Needed before the resize. Until the backup moves, the header's last usable LBA is 32768 - 34
   // = 32734, and the partition could not grow beyond it.
   ASSERT_TRUE(Partition_UpdateBackupGpt(Image::Read, &im, Image::Write, &im, 512, 65536, &moved));
   const PartitionGeometry geo{65, 16, 63};
   std::vector<uint8_t> saved(PARTITION_SAVED_TABLE_SIZE(512));
   uint32_t slot = 9;
   uint64_t bytes = 0;
   // Hashed after the move, because the restore returns to the table as it was before the resize,
   // not to the one sfdisk wrote.
   std::string sha = Sha(img);
   EXPECT_EQ(Partition_ResizeLastPartition(Image::Read, &im, Image::Write, &im, 512, 65536, &geo,
                                           true, false, saved.data(), &slot, &bytes),
             PARTITION_RESIZE_DONE);
   EXPECT_EQ(Sha(img), sha);
   EXPECT_EQ(Partition_ResizeLastPartition(Image::Read, &im, Image::Write, &im, 512, 65536, &geo,
                                           false, false, saved.data(), &slot, &bytes),
             PARTITION_RESIZE_DONE);
   EXPECT_EQ(slot, 0u);
   // The last usable LBA, 65502, is included, hence the + 1: 65502 - 2048 + 1 = 63455 sectors. A
   // GPT partition is not rounded down to a cylinder.
   EXPECT_EQ(bytes, (65536 - 34 - 2048 + 1) * 512ull);
   Verified(img);
   EXPECT_EQ(SfdiskView(img), (std::vector<std::string>{
                                 "2048 63455 ebd0a0a2-b9e5-4433-87c0-68b6b72699c7"}));
   EXPECT_EQ(Partition_ResizeLastPartition(Image::Read, &im, Image::Write, &im, 512, 65536, &geo,
                                           false, true, saved.data(), &slot, &bytes),
             PARTITION_RESIZE_DONE);
   EXPECT_EQ(Sha(img), sha);
   // The restored table must be consistent in both copies, not just equal in its partition
   // entries.
   Verified(img);
}

TEST_F(PartitionChange, AResizeRefusesWhatItCannotExtend)
{
   std::string ntfs = Made("ntfs.img", 32768, "label: dos\\nstart=2048, size=16384, type=7\\n");
   Ntfs(ntfs, 2048);
   // Holds a real NTFS volume under a Linux type GUID, so the refusal can only come from the
   // partition type.
   std::string gpt = Gpt("g.img", 32768,
                         "start=2048, size=16384, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\\n");
   Ntfs(gpt, 2048);
   /* Variants of the NTFS disk, patched by hand. */
   auto variant = [&](const std::string &name, uint64_t at, std::vector<uint8_t> bytes) {
      std::string path = Path(name);
      Sh("cp " + Q(ntfs) + " " + Q(path));
      Image im(path);
      im.Put(at, bytes.data(), bytes.size());
      return path;
   };
   // Byte offset of the volume's boot sector. Offset 3 begins the NTFS signature; offset 24 holds
   // sectors per track and heads, two bytes each. In the MBR, 446 is the first of four 16-byte
   // entries and 510 the signature, without which there is no table at all.
   const uint64_t boot = 2048 * 512;
   std::string linux83 = variant("l.img", 446 + 4, {0x83});
   std::string plain7 = variant("p.img", boot + 3, {'X'});
   std::string zeroGeo = variant("z.img", boot + 24, {0, 0, 0, 0});
   std::string empty = variant("e.img", 446, std::vector<uint8_t>(64, 0));
   std::string none = variant("n.img", 510, {0, 0});
   struct Case {
      const char *what;
      std::string image;
      PartitionGeometry geo;
      bool saved;
      // Zero stands for no unreadable sector, so this field cannot be used to fail reads of the
      // MBR.
      uint64_t unreadable;
      int result;
      const char *log;
   };
   // 32 cylinders are 32256 sectors, more than the present end at 18432, so the geometry alone
   // would allow growth. The large one gives 300000 * 255 * 63 = 4819500000 sectors, above the
   // 4294967296 that 32-bit MBR fields can address. Type 0x83 appears in the log as decimal 131. A
   // failed read of the boot record is reported with the write-failed code.
   const Case cases[] = {
      {"not NTFS", plain7, {32, 16, 63}, true, 0, PARTITION_RESIZE_UNSUPPORTED,
       "Partition:Resize skipped because filesystem signature is not NTFS."},
      {"type 83", linux83, {32, 16, 63}, true, 0, PARTITION_RESIZE_UNSUPPORTED,
       "Partition:Resize skipped; unsupported for partition type 131."},
      {"GPT Linux", gpt, {32, 16, 63}, true, 0, PARTITION_RESIZE_UNSUPPORTED,
       "Partition:Skipped; unsupported for partition type."},
      {"unreadable boot record", ntfs, {32, 16, 63}, true, 2048, PARTITION_RESIZE_WRITE_FAILED,
       "Partition:Resize skipped; can't read volume boot record at sector 2048."},
      {"no geometry in the boot record", zeroGeo, {32, 16, 63}, true, 0,
       PARTITION_RESIZE_UNSUPPORTED, "gives no larger partition"},
      {"above 2 TiB", ntfs, {300000, 255, 63}, true, 0, PARTITION_RESIZE_TOO_LARGE,
       "Partition:Resize skipped because capacity > 2TB"},
      {"no partitions", empty, {32, 16, 63}, true, 0, PARTITION_RESIZE_NO_PARTITION,
       "Partition:Resize skipped because no partitions were found."},
      {"no table", none, {32, 16, 63}, true, 0, PARTITION_RESIZE_NO_TABLE,
       "Partition:Resize skipped; partition list not available."},
      {"nowhere to save", ntfs, {32, 16, 63}, false, 0, PARTITION_RESIZE_SAVE_FAILED,
       "Partition:Resize skipped; failed to do epilogue."},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Image im(c.image);
      if (c.unreadable != 0) {
         im.unreadable.insert(c.unreadable);
      }
      std::vector<uint8_t> saved(PARTITION_SAVED_TABLE_SIZE(512));
      uint32_t slot = 0;
      uint64_t bytes = 0;
      Cap().lines.clear();
      // Neither a trial nor a restore, so the library is free to write, and the empty list of
      // writes below really shows a refusal. It also lets several cases share one image.
      EXPECT_EQ(Partition_ResizeLastPartition(Image::Read, &im, Image::Write, &im, 512, 32768,
                                              &c.geo, false, false,
                                              c.saved ? saved.data() : nullptr, &slot, &bytes),
                c.result);
      EXPECT_TRUE(Logged(Cap(), c.log));
      EXPECT_TRUE(im.written.empty());   // the library writes through nothing else
   }
}

}  // namespace
