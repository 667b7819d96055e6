// Reading tables made by sfdisk and sgdisk, judged by what those tools say
// of the same images.
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "partition/tests/partitionTestUtil.h"

using namespace parttest;

namespace {

// Checks how the partition library reads MBR, GPT and BSD tables, and what it does with broken
// ones. Well-formed images come from sfdisk, and the library's list is compared with that tool's
// view or with expected numbers; malformed ones are made by patching sectors through an Image. An
// Image also provides the read callback and, through its sector count, the capacity that lets the
// library find a backup GPT. Lists returned by the library belong to the test and are freed with
// Partition_FreeList, while the log capture is shared by the process and cleared before messages
// are checked.
logtest::Capture &Cap()
{
   // Initialized once and kept for the life of the process, since the log holds a pointer to its
   // base member. Tests therefore see one growing list of lines unless they clear it.
   static logtest::Capture *cap = [] {
      Log_DiscardPending();
      auto *c = new logtest::Capture("partition");
      Log_AddOutput(&c->base);
      return c;
   }();
   return *cap;
}

class PartitionRead : public filetest::TempDirTest {
protected:
   // The clearing matters because Logged searches the lines of the shared capture; a message left
   // by an earlier test could otherwise pass for one of this test.
   void SetUp() override
   {
      TempDirTest::SetUp();
      Cap().lines.clear();
   }

   // The label line in the script decides the kind of table, so Gpt uses this as well. The text
   // passes through printf in single quotes: write line breaks as a doubled backslash and n, and
   // keep percent signs and single quotes out.
   std::string Dos(const std::string &name, uint64_t sectors, const std::string &script)
   {
      std::string path = Path(name);
      Sh("truncate -s " + std::to_string(sectors * 512) + " " + Q(path) + " && printf '" +
         script + "' | sfdisk -q " + Q(path));
      return path;
   }

   // Starts the usable area at LBA 34, directly behind the 32 sectors of primary entries.
   std::string Gpt(const std::string &name, uint64_t sectors, const std::string &entries)
   {
      return Dos(name, sectors, "label: gpt\\nfirst-lba: 34\\n" + entries);
   }

   // The library prints to a FILE, so the text takes a detour through the temporary directory.
   // Closing the file flushes it, which has to happen before it is read back. The next call
   // overwrites the same file.
   std::string Printed(const PartitionList *list, bool skipContainers)
   {
      std::string out = Path("printed");
      FILE *f = fopen(out.c_str(), "w");
      Partition_PrintList(f, skipContainers, list->partitions);
      fclose(f);
      return filetest::ReadAll(out);
   }
};

// Tests depend on this order: number 1 is the EFI partition, number 3 has no name, and number 4 is
// called root until a test renames it. Sectors 13312 to 16383 are a gap between the last two.
std::string FourPartitionGpt()
{
   return "start=2048, size=2048, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name=boot\\n"
          "start=4096, size=8192, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=data\\n"
          "start=12288, size=1024, type=0657FD6D-A4AB-43C4-84E5-0933C84B4F4F\\n"
          "start=16384, size=4096, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name=root\\n";
}

TEST_F(PartitionRead, ThreePrimariesAndAnExtendedChainOfTwoLogicals)
{
   // sfdisk puts the second logical's boot record at 16384, right behind the first logical, which
   // ends at 16383. The link to it therefore covers 16384 to 20479, 4096 sectors. On disk it is
   // stored relative to the extended partition, as 6144; the library's list gives absolute
   // sectors.
   std::string img = Dos("dos.img", 40960,
                         "label: dos\\nlabel-id: 0x1234abcd\\n"
                         "start=2048, size=2048, type=83, bootable\\n"
                         "start=4096, size=4096, type=7\\n"
                         "start=8192, size=1024, type=82\\n"
                         "start=10240, size=30000, type=5\\n"
                         "start=12288, size=4096, type=83\\n"
                         "start=18432, size=2048, type=b\\n");
   Image im(img);
   PartitionList *list = Partition_GetList(Image::Read, &im, im.sectors, 512);
   ASSERT_NE(list, nullptr);
   EXPECT_EQ(list->tableType, (uint32_t)PARTITION_TABLE_MBR);
   EXPECT_EQ(ListView(list).size(), 7u);   // the extended link counts too
   // sfdisk lists the extended entry of the MBR but not the links.
   std::vector<std::string> notLinks;
   for (const Partition *p = list->partitions; p != nullptr; p = p->next) {
      // Numbers up to 4 come from the MBR itself, so the extended entry there is kept. Of this
      // image, the filter drops number 6, the link between the boot records.
      if (!(p->container && p->number > 4)) {
         char t[8];
         // Lowercase hex without padding, the form SfdiskView gives, so that the strings can be
         // compared directly.
         snprintf(t, sizeof t, "%x", p->typeId);
         notLinks.push_back(std::to_string(p->startSector) + " " +
                            std::to_string(p->numSectors) + " " + t);
      }
   }
   EXPECT_EQ(notLinks, SfdiskView(img));

   // Numbers, depths and slots: the logicals and the link between them
   // count from 5 in reading order.
   struct Want {
      uint32_t number, container, active, depth, slot;
      uint64_t start;
   };
   // A container has the depth of the record it opens, not of the one it stands in: number 4 is in
   // the MBR yet has depth 1, like the logical 5 it contains. The slot is the position in the
   // record holding the entry, so the link, number 6, is in slot 1 of the boot record at 10240.
   const Want want[] = {
      {1, 0, 0x80, 0, 0, 2048}, {2, 0, 0, 0, 1, 4096},    {3, 0, 0, 0, 2, 8192},
      {4, 1, 0, 1, 3, 10240},   {5, 0, 0, 1, 0, 12288},   {6, 1, 0, 2, 1, 16384},
      {7, 0, 0, 2, 0, 18432},
   };
   const Partition *p = list->partitions;
   for (const Want &w : want) {
      SCOPED_TRACE(w.number);
      // Stops the test if the list is too short, before the null pointer is used; the check after
      // the loop catches a list that is too long.
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->number, w.number);
      EXPECT_EQ(p->container, w.container);
      EXPECT_EQ(p->active, w.active);
      EXPECT_EQ(p->depth, w.depth);
      EXPECT_EQ(p->slot, w.slot);
      EXPECT_EQ(p->startSector, w.start);
      EXPECT_EQ(p->scheme, (uint32_t)PARTITION_SCHEME_BIOS);
      p = p->next;
   }
   EXPECT_EQ(p, nullptr);
   // One group per record: the MBR and both extended boot records.
   ASSERT_EQ(list->numGroups, 3u);
   EXPECT_EQ(list->groups[0].firstSector, 0u);
   EXPECT_EQ(list->groups[1].firstSector, 10240u);
   EXPECT_EQ(list->groups[2].firstSector, 16384u);
   // A group holds more than the record itself: the boot record is its first sector, and the
   // sectors behind it are kept with it.
   EXPECT_EQ(list->groups[1].numSectors, PARTITION_GROUP_SECTORS);

   // The text is compared exactly, heading included, so its spelling and column widths are part of
   // what callers get. Types are uppercase hex padded to two places.
   EXPECT_EQ(Printed(list, false),
             "Nr      Start       Size Type Id Sytem                   \n"
             "-- ---------- ---------- ---- -- ------------------------\n"
             " 1       2048       2048 BIOS 83 Linux\n"
             " 2       4096       4096 BIOS  7 HPFS/NTFS\n"
             " 3       8192       1024 BIOS 82 Linux swap\n"
             " 4      10240      30000 BIOS  5 Extended\n"
             " 5      12288       4096 BIOS 83 Linux\n"
             " 6      16384       4096 BIOS  5 Extended\n"
             " 7      18432       2048 BIOS  B Win95 FAT32\n");
   // Skipping containers leaves gaps in the numbering; the last logical is still printed as 7.
   EXPECT_EQ(Printed(list, true).find(" 4      10240"), std::string::npos);
   EXPECT_NE(Printed(list, true).find(" 7      18432"), std::string::npos);
   EXPECT_TRUE(Partition_IsExtended(list->partitions->next->next->next));
   EXPECT_FALSE(Partition_IsExtended(list->partitions));

   uint32_t signature = 0;
   EXPECT_TRUE(Partition_GetMbrSignature(Image::Read, &im, 512, &signature));
   EXPECT_EQ(signature, 0x1234abcdu);
   EXPECT_EQ(Partition_GetTableType(Image::Read, &im, im.sectors, 512, false),
             (uint32_t)PARTITION_TABLE_MBR);
   // The GUID output is optional, as the null pointer here shows.
   EXPECT_FALSE(Partition_IsGpt(Image::Read, &im, im.sectors, 512, nullptr));

   // The older table form leaves the containers out.
   PartitionTable *table = Partition_ReadTable(Image::Read, &im, 0, 512);
   // The older reader returns a separate structure with its own release call, so both it and the
   // list must be freed.
   ASSERT_NE(table, nullptr);
   std::vector<uint64_t> starts;
   for (const PartitionEntry *e = table->partitions; e != nullptr; e = e->next) {
      starts.push_back(e->startSector);
   }
   EXPECT_EQ(starts, (std::vector<uint64_t>{2048, 4096, 8192, 12288, 18432}));
   Partition_FreeTable(table);
   Partition_FreeList(list);
}

TEST_F(PartitionRead, GptWithFourPartitions)
{
   std::string img = Gpt("gpt.img", 40960, FourPartitionGpt());
   Image im(img);
   PartitionList *list = Partition_GetList(Image::Read, &im, im.sectors, 512);
   ASSERT_NE(list, nullptr);
   EXPECT_EQ(list->tableType, (uint32_t)PARTITION_TABLE_GPT);
   EXPECT_EQ(ListView(list), SfdiskView(img));
   ASSERT_EQ(list->numGroups, 2u);
   EXPECT_TRUE(list->groups[0].gptPrimary);
   // The primary group starts at sector 0 and includes the protective MBR: 1 + 1 + 32 sectors. The
   // backup has no MBR, so it takes 33 and starts at 40960 - 33 = 40927.
   EXPECT_EQ(list->groups[0].numSectors, 34u);
   EXPECT_EQ(list->groups[1].firstSector, 40960u - 33);
   // For GPT entries the active field is 1 or 0, unlike the 0x80 that an MBR entry carries.
   EXPECT_EQ(list->partitions->active, 1u);   // EFI System
   EXPECT_EQ(list->partitions->next->active, 0u);
   EXPECT_STREQ(Partition_GetTypeName(list->partitions), "Efi System");
   EXPECT_STREQ(Partition_GetTypeName(list->partitions->next), "Basic Data");
   EXPECT_STREQ(Partition_GetTypeName(list->partitions->next->next), "Linux Swap");
   EXPECT_STREQ(Partition_GetTypeName(list->partitions->next->next->next), "Linux FS");
   EXPECT_EQ(list->partitions->next->number, 2u);
   // Every GPT partition gets the same type number, printed as EE below. The real type is found in
   // its GUID.
   EXPECT_EQ(list->partitions->next->typeId, (uint32_t)PARTITION_TYPE_GPT);
   uint8_t guid[16];
   ASSERT_TRUE(Partition_GetGptTypeGuid(list->partitions->next, guid));
   EXPECT_EQ(GuidText(guid), "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7");
   EXPECT_EQ(Printed(list, false),
             "Nr      Start       Size Type Id Sytem                   \n"
             "-- ---------- ---------- ---- -- ------------------------\n"
             " 1       2048       2048  GPT EE Efi System\n"
             " 2       4096       8192  GPT EE Basic Data\n"
             " 3      12288       1024  GPT EE Linux Swap\n"
             " 4      16384       4096  GPT EE Linux FS\n");

   // sgdisk prints the GUID in capitals, and tr lowers them to match GuidText. The line break that
   // sed leaves at the end is why the comparisons append one.
   std::string diskGuid = Sh("sgdisk -p " + Q(img) +
                             " | sed -n 's/^Disk identifier (GUID): //p' | tr A-Z a-z");
   uint8_t dg[16];
   ASSERT_TRUE(Partition_GetDiskGuid(Image::Read, &im, 512, dg));
   EXPECT_EQ(GuidText(dg) + "\n", diskGuid);
   ASSERT_TRUE(Partition_IsGpt(Image::Read, &im, im.sectors, 512, dg));
   EXPECT_EQ(GuidText(dg) + "\n", diskGuid);
   EXPECT_EQ(Partition_GetTableType(Image::Read, &im, im.sectors, 512, false),
             (uint32_t)PARTITION_TABLE_GPT);
   // The last argument makes the library ignore GPT; the protective MBR then counts as an ordinary
   // one. The same choice decides the two Partition_IsMbr results below.
   EXPECT_EQ(Partition_GetTableType(Image::Read, &im, im.sectors, 512, true),
             (uint32_t)PARTITION_TABLE_MBR);
   EXPECT_TRUE(Partition_IsProtectiveMbr(Image::Read, &im, 512));
   EXPECT_FALSE(Partition_IsMbr(Image::Read, &im, 512, false));
   EXPECT_TRUE(Partition_IsMbr(Image::Read, &im, 512, true));
   Partition_FreeList(list);
}

/* Rewrites the header at lba with one field changed and a right CRC. */
void PatchHeader(Image *im, uint64_t lba, size_t at, uint32_t value)
{
   // Works for either copy: pass LBA 1 for the primary or the last sector for the backup. The
   // entry array is not touched, so its CRC in the header stays right unless offset 88 itself is
   // patched.
   std::vector<uint8_t> h = im->Sector(lba);
   memcpy(h.data() + at, &value, 4);
   memset(h.data() + 16, 0, 4);
   // Read after the field was changed. When the patch sets the header size at offset 12 to 91, the
   // CRC is computed over 91 bytes, so the size check is what the library trips over and not the
   // checksum.
   uint32_t size = Le32At(h, 12);
   uint32_t crc = Partition_Crc32(h.data(), size);
   memcpy(h.data() + 16, &crc, 4);
   im->Put(lba * 512, h.data(), 512);
}

TEST_F(PartitionRead, TheBackupEntriesAreUsedAndEachCopyIsCheckedAlone)
{
   std::string img = Gpt("gpt.img", 40960, FourPartitionGpt());
   // Only the primary changes: partition 4 renamed there, the primary's
   // CRCs made right again.
   std::string renamed = Path("renamed.img");
   // The label is changed in a copy, where sfdisk updates both tables. Copying the first 34
   // sectors back gives the image a primary that says other and a backup that still says root,
   // each with CRCs of its own that are right. notrunc keeps the rest of the image, and with it
   // the backup.
   Sh("cp " + Q(img) + " " + Q(renamed) + " && sfdisk -q --part-label " + Q(renamed) +
      " 4 other && dd if=" + Q(renamed) + " of=" + Q(img) +
      " bs=512 count=34 conv=notrunc status=none");
   {
      Image im(img);
      PartitionList *list = Partition_GetList(Image::Read, &im, im.sectors, 512);
      ASSERT_NE(list, nullptr);
      // Two accepted copies that disagree are the one way to see whose entries the list takes.
      EXPECT_EQ(GptName(list->partitions->next->next->next), "root");   // the backup's
      Partition_FreeList(list);
      list = Partition_GetList(Image::Read, &im, 0, 512);   // no capacity: primary only
      ASSERT_NE(list, nullptr);
      EXPECT_EQ(list->numGroups, 1u);
      EXPECT_EQ(GptName(list->partitions->next->next->next), "other");
      Partition_FreeList(list);
   }

   // A flipped byte of the primary header leaves the backup only; of the
   // backup header, the primary only.
   struct Case {
      const char *what;
      uint64_t lba;
      bool primaryLeft;
      const char *log;
   };
   // 40959 is the last of the 40960 sectors, where the backup header lies.
   const Case cases[] = {
      {"primary", 1, false, "Partition:gpt header crc invalid"},
      {"backup", 40959, true, "Partition:gpt header crc invalid"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::string flipped = Path(std::string(c.what) + ".img");
      Sh("cp " + Q(img) + " " + Q(flipped));
      Image im(flipped);
      std::vector<uint8_t> h = im.Sector(c.lba);
      // Turns the first usable LBA from 34 into 35 and leaves the stored CRC alone, so the
      // checksum no longer fits and that copy is rejected.
      h[40] ^= 0x01;
      im.Put(c.lba * 512, h.data(), 512);
      Cap().lines.clear();
      PartitionList *list = Partition_GetList(Image::Read, &im, im.sectors, 512);
      ASSERT_NE(list, nullptr);
      ASSERT_EQ(list->numGroups, 1u);
      EXPECT_EQ(list->groups[0].gptPrimary, c.primaryLeft);
      // The remaining copy is enough for the full list of four, whichever one it is.
      EXPECT_EQ(ListView(list).size(), 4u);
      EXPECT_TRUE(Logged(Cap(), c.log));
      EXPECT_TRUE(Logged(Cap(), c.primaryLeft ? "Partition:Secondary GPT partition table corrupt"
                                              : "Partition:Primary GPT partition table corrupt"));
      Partition_FreeList(list);
   }

   // Header fields out of range in both copies: no list.
   struct Bad {
      size_t at;
      uint32_t value;
      const char *log;
   };
   // Offset 84 is the entry size, 80 the entry count, 12 the header size, 88 the CRC of the entry
   // array and 24 the header's own LBA. The values lie just outside what is accepted: a GPT header
   // has at least 92 bytes, an entry at least 128. 1024 entries would fill 131072 bytes, more than
   // the library makes room for. An own LBA of 7 is wrong for both copies.
   const Bad bad[] = {
      {84, 127, "Partition:invalid GPT partition entry size (127)"},
      {84, 4097, "Partition:invalid GPT partition entry size (4097)"},
      {80, 0, "Partition: invalid number of GPT partition entries (0)"},
      {80, 65537, "Partition: invalid number of GPT partition entries (65537)"},
      {12, 91, "Partition:invalid GPT header size (91)"},
      {80, 1024, "Partition:Insufficient memory to read the gpt partition table"},
      {88, 0x12345678, "Partition:partition entry crc invalid. origCrc=0x12345678"},
      {24, 7, "Partition:invalid myLba 0x7 in gpt hdr"},
   };
   for (const Bad &b : bad) {
      SCOPED_TRACE(b.log);
      std::string broken = Path("broken.img");
      Sh("cp " + Q(img) + " " + Q(broken));
      Image im(broken);
      // Both copies get the fault; with one left intact the library would still return a list, as
      // the cases above show.
      PatchHeader(&im, 1, b.at, b.value);
      PatchHeader(&im, 40959, b.at, b.at == 24 ? 7 : b.value);
      Cap().lines.clear();
      EXPECT_EQ(Partition_GetList(Image::Read, &im, im.sectors, 512), nullptr);
      EXPECT_TRUE(Logged(Cap(), b.log));
      EXPECT_TRUE(Logged(Cap(), "Partition:Both Primary and Secondary GPT tables are corrupt"));
   }
}

TEST_F(PartitionRead, AProtectiveOnlyMbrIsAPartitionOnlyWhenGptIsIgnored)
{
   // The protective entry spans the disk from sector 1, but there is no GPT header behind it.
   std::string img = Dos("ee.img", 8192, "label: dos\\nstart=1, size=8191, type=ee\\n");
   Image im(img);
   EXPECT_EQ(Partition_GetList(Image::Read, &im, im.sectors, 512), nullptr);
   EXPECT_EQ(Partition_GetTableType(Image::Read, &im, im.sectors, 512, false),
             (uint32_t)PARTITION_TABLE_NONE);
   // This reader does not look for a GPT, so it reports the ee entry as a plain partition, the way
   // sfdisk does for a dos label.
   PartitionList *list = Partition_ReadMbrList(Image::Read, &im, im.sectors, 512);
   ASSERT_NE(list, nullptr);
   EXPECT_EQ(ListView(list), (std::vector<std::string>{"1 8191 ee"}));
   EXPECT_EQ(ListView(list), SfdiskView(img));
   Partition_FreeList(list);

   // A GPT signature over a plain MBR is no GPT either.
   std::string gpt = Gpt("gpt.img", 40960, FourPartitionGpt());
   Image g(gpt);
   std::vector<uint8_t> mbr = g.Sector(0);
   // Changes the type in the first MBR slot from EE. The GPT headers and entries stay intact, and
   // still the disk is read as MBR: the protective entry is what gives the GPT its standing.
   mbr[446 + 4] = 0x83;
   g.Put(0, mbr.data(), 512);
   Cap().lines.clear();
   EXPECT_FALSE(Partition_IsGpt(Image::Read, &g, g.sectors, 512, nullptr));
   EXPECT_TRUE(Logged(Cap(), "Protective MBR is not valid"));
   list = Partition_GetList(Image::Read, &g, g.sectors, 512);
   ASSERT_NE(list, nullptr);
   EXPECT_EQ(list->tableType, (uint32_t)PARTITION_TABLE_MBR);
   Partition_FreeList(list);
}

/* A BSD slice holding a disklabel, written by hand after sfdisk. */
TEST_F(PartitionRead, ABsdLabelInsideABsdSlice)
{
   // The slice begins at 8192. Its label belongs in the slice's second sector, which is why it is
   // written to 8193 below.
   std::string img = Dos("bsd.img", 40960,
                         "label: dos\\nstart=2048, size=2048, type=83\\n"
                         "start=8192, size=30000, type=a5\\n");
   Image im(img);
   std::vector<uint8_t> label(512, 0);
   uint32_t magic = 0x82564557;
   // The magic number appears twice in a label, at offsets 0 and 132.
   memcpy(label.data(), &magic, 4);
   memcpy(label.data() + 132, &magic, 4);
   struct Entry {
      uint32_t size, offset;
      uint8_t type;
   };
   // Offsets are absolute disk sectors, not relative to the slice, so the first entry at 8192
   // begins exactly where the slice does. The one at 100 lies before it and is dropped.
   const Entry entries[] = {
      {4096, 8192, 7},       // a: 4.2BSD
      {2048, 12288, 1},      // b: swap
      {30000, 8192, 0},      // c: unused
      {1000, 100, 7},        // before the slice: ignored
      {0, 20000, 7},         // empty: ignored
      {8192, 16384, 0x11},   // Linux
   };
   uint16_t count = sizeof entries / sizeof entries[0];
   // The 16-bit count is at offset 138 and the entries start at 148, 16 bytes each: size, offset,
   // and the type at byte 12.
   memcpy(label.data() + 138, &count, 2);
   for (uint16_t i = 0; i < count; i++) {
      uint8_t *e = label.data() + 148 + 16 * i;
      memcpy(e, &entries[i].size, 4);
      memcpy(e + 4, &entries[i].offset, 4);
      e[12] = entries[i].type;
   }
   im.Put(8193 * 512, label.data(), 512);
   Cap().lines.clear();
   PartitionList *list = Partition_GetList(Image::Read, &im, im.sectors, 512);
   ASSERT_NE(list, nullptr);
   // BSD partitions are numbered from 5, after the four MBR slots, even though two of those are
   // empty here. Entries left out use up no number: the sixth entry of the label becomes 7.
   EXPECT_EQ(Printed(list, false),
             "Nr      Start       Size Type Id Sytem                   \n"
             "-- ---------- ---------- ---- -- ------------------------\n"
             " 1       2048       2048 BIOS 83 Linux\n"
             " 2       8192      30000 BIOS A5 BSD/386\n"
             " 5       8192       4096  BSD  7 4.2BSD\n"
             " 6      12288       2048  BSD  1 Swap\n"
             " 7      16384       8192  BSD 11 Linux\n");
   EXPECT_TRUE(Logged(Cap(), "Partition: Ignoring BSD partition with invalid offset."));
   EXPECT_TRUE(Logged(Cap(), "Partition: Ignoring BSD partition with size 0."));
   EXPECT_FALSE(Partition_IsExtended(list->partitions->next->next));
   Partition_FreeList(list);

   // A slice without a label, or with a count its sector cannot hold, fails
   // the whole table.
   for (uint32_t at : {0u, 138u}) {
      std::vector<uint8_t> broken = label;
      if (at == 0) {
         broken[0] ^= 1;
      } else {
         // 23 entries would end at 148 + 23 * 16 = 516, past the sector's 512 bytes; 22 would end
         // at 500 and fit.
         uint16_t many = 23;
         memcpy(broken.data() + 138, &many, 2);
      }
      im.Put(8193 * 512, broken.data(), 512);
      Cap().lines.clear();
      EXPECT_EQ(Partition_GetList(Image::Read, &im, im.sectors, 512), nullptr);
      EXPECT_TRUE(Logged(Cap(), at == 0 ? "Partition:Invalid slice magic number."
                                        : "Partition: Too many BSD partitions (23)"));
   }
}

/* Tables the tools would not write, made by hand in sector 0 and the
 * extended boot records. */
TEST_F(PartitionRead, MalformedRecords)
{
   std::string path = Path("hand.img");
   Sh("truncate -s " + std::to_string(8192 * 512) + " " + Q(path));
   Image im(path);
   // Reads the sector before changing it, so several calls build up one record slot by slot. The
   // signature is set each time; a record that must lack it is simply never written. Sizes and
   // starts are stored as given, which means relative values inside an extended chain.
   auto put = [&](uint64_t lba, int slot, uint8_t type, uint32_t start, uint32_t size) {
      std::vector<uint8_t> s = im.Sector(lba);
      uint8_t *e = s.data() + 446 + 16 * slot;
      e[4] = type;
      memcpy(e + 8, &start, 4);
      memcpy(e + 12, &size, 4);
      s[510] = 0x55;
      s[511] = 0xAA;
      im.Put(lba * 512, s.data(), 512);
   };
   // Also removes the signature, and with it the record.
   auto clear = [&](uint64_t lba) {
      std::vector<uint8_t> z(512, 0);
      im.Put(lba * 512, z.data(), 512);
   };
   struct Case {
      const char *what;
      std::function<void()> make;
      std::vector<std::string> view;   // empty: no list
      const char *log;
   };
   // A logical's start counts from its own record: 10 in the record at 1000 gives 1010. A link's
   // start counts from the outer extended partition. So 500 leads to 1500, and the 400 found there
   // means 1400, which lies behind the record naming it and is ignored. A link of 0 would lead
   // back to 1000. Some faults drop one entry, while others, such as two logicals in one record,
   // cost the whole table.
   const Case cases[] = {
      {"start 0 and size 0 skipped",
       [&] { put(0, 0, 0x83, 0, 10); put(0, 1, 0x83, 100, 0); put(0, 2, 0x83, 200, 10); },
       {"200 10 83"}, "Partition: Ignoring partition with starting sector 0."},
      {"a second extended entry ignored",
       [&] {
          put(0, 0, 0x05, 1000, 2000);
          put(0, 1, 0x0f, 4000, 100);
          put(1000, 0, 0x83, 10, 20);
       },
       {"1000 2000 5", "1010 20 83"}, "Ignoring additional extended partition."},
      {"a looping link ignored",
       [&] {
          put(0, 0, 0x05, 1000, 2000);
          put(1000, 0, 0x83, 10, 20);
          put(1000, 1, 0x05, 0, 2000);
       },
       {"1000 2000 5", "1010 20 83"}, "Partition: Ignoring partition with starting sector 0."},
      {"a backward link ignored",
       [&] {
          put(0, 0, 0x05, 1000, 2000);
          put(1000, 0, 0x83, 10, 20);
          put(1000, 1, 0x05, 500, 100);
          put(1500, 0, 0x05, 400, 100);
       },
       {"1000 2000 5", "1010 20 83", "1500 100 5"},
       "Partition: Ignoring extended partition with invalid starting sector."},
      {"two logicals in one record",
       [&] {
          put(0, 0, 0x05, 1000, 2000);
          put(1000, 0, 0x83, 10, 20);
          put(1000, 1, 0x83, 40, 20);
       },
       {}, "Partition: Bad table format(multiple entries in non-MBR desc. sector)"},
      {"a BSD slice in a logical record",
       [&] {
          put(0, 0, 0x05, 1000, 2000);
          put(1000, 0, 0xa5, 10, 20);
       },
       {"1000 2000 5"}, "Partition: Invalid entry (BSD slice in non-MBR desc. sector)"},
      {"an unsigned extended record fails the table",
       [&] { put(0, 0, 0x05, 1000, 2000); }, {}, "Partition:Invalid sector magic number."},
      {"an extended entry past the disk",
       [&] { put(0, 0, 0x83, 100, 10); put(0, 1, 0x05, 100000, 10); }, {},
       "Partition:Invalid sector magic number."},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // These are the records the cases write to, so nothing is carried over. The unsigned case
      // relies on it: sector 1000 must be blank when its entry points there.
      for (uint64_t lba : {0, 1000, 1500}) {
         clear(lba);
      }
      c.make();
      Cap().lines.clear();
      // Capacity 0 means unknown, so the entry at 100000 is not measured against the disk size; it
      // fails when its record turns out to have no signature.
      PartitionList *list = Partition_GetList(Image::Read, &im, 0, 512);
      if (c.view.empty()) {
         EXPECT_EQ(list, nullptr);
      } else {
         ASSERT_NE(list, nullptr);
         EXPECT_EQ(ListView(list), c.view);
      }
      EXPECT_TRUE(Logged(Cap(), c.log));
      // Also reached with a null list, which the call accepts.
      Partition_FreeList(list);
   }

   // A chain deeper than 128 records stops there.
   clear(0);
   // The outer extended partition starts at 10, and link starts count from there.
   put(0, 0, 0x05, 10, 8000);
   // Record d lies at 10 + 10 * d, with a logical five sectors further on, and its link leads to
   // the next. Record 0 at 10 stores 10, which gives 10 + 10 = 20, the place of record 1. With 140
   // records the chain is longer than the limit.
   for (uint32_t d = 0; d < 140; d++) {
      clear(10 + 10 * d);
      put(10 + 10 * d, 0, 0x83, 5, 1);
      put(10 + 10 * d, 1, 0x05, 10 * (d + 1), 10);
   }
   Cap().lines.clear();
   PartitionList *list = Partition_GetList(Image::Read, &im, 0, 512);
   ASSERT_NE(list, nullptr);
   // 128 boot records and the MBR. The list is kept up to that point instead of being given up.
   EXPECT_EQ(list->numGroups, 129u);
   EXPECT_TRUE(Logged(Cap(), "Partition: Too many partitions. Ignoring additional extended"));
   Partition_FreeList(list);
}

TEST(PartitionNames, TablesAndEdges)
{
   struct Case {
      uint32_t scheme, type;
      const char *name;
   };
   // Scheme 0 is BIOS and 1 is BSD, and the same type number can mean different things in each:
   // 0x11 is Linux for BSD. A number missing from the table gives Unknown, whereas a scheme that
   // does not exist gives a text of its own.
   const Case cases[] = {
      {0, 0, "Empty"},          {0, 0x2d, "Norvane Hidden"}, {0, 0xff, "BBT"},
      {0, 0xf2, "DOS secondary"}, {0, 0x99, "Unknown"},     {0, 0xdb, "CP/M / CTOS / ..."},
      {1, 0, "Empty"},          {1, 0xa, "Unknown"},         {1, 0x11, "Linux"},
      {1, 0xf, "Unknown"},      {7, 0, "Bug!"},
   };
   for (const Case &c : cases) {
      Partition p{};
      p.scheme = c.scheme;
      p.typeId = c.type;
      EXPECT_STREQ(Partition_GetTypeName(&p), c.name) << c.scheme << " " << c.type;
   }
   // An entry whose type GUID is all zero is unused by the GPT standard, so it is called Empty.
   // One byte that differs makes it a type, though not a known one.
   Partition g{};
   g.scheme = PARTITION_SCHEME_GPT;
   EXPECT_STREQ(Partition_GetTypeName(&g), "Empty");
   g.raw[0] = 1;
   EXPECT_STREQ(Partition_GetTypeName(&g), "Unknown");
   uint8_t guid[16];
   Partition bios{};
   // A value-initialized partition has scheme 0, BIOS, which has no type GUID to return.
   EXPECT_FALSE(Partition_GetGptTypeGuid(&bios, guid));
   EXPECT_STREQ(Partition_GetSchemeName(0), "BIOS");
   EXPECT_STREQ(Partition_GetSchemeName(1), "BSD");
   EXPECT_STREQ(Partition_GetSchemeName(2), "GPT");
   EXPECT_STREQ(Partition_GetSchemeName(3), "Unknown");
   EXPECT_EQ(strlen("Nr      Start       Size Type Id Sytem                   \n"), 58u);
   // The CRC of the published check string.
   EXPECT_EQ(Partition_Crc32("123456789", 9), 0xCBF43926u);
   // Missing reader, zero capacity and zero sector size all at once: the calls must give their
   // empty result without using the callback.
   EXPECT_EQ(Partition_GetList(nullptr, nullptr, 0, 0), nullptr);
   EXPECT_EQ(Partition_GetTableType(nullptr, nullptr, 0, 0, false),
             (uint32_t)PARTITION_TABLE_NONE);
   EXPECT_EQ(Partition_ReadTable(nullptr, nullptr, 0, 0), nullptr);
   // Freeing null does nothing, which lets callers release a list without checking whether reading
   // it worked.
   Partition_FreeList(nullptr);
   Partition_FreeTable(nullptr);
}

/* A disk shorter than a record's 63 sectors still has its table read. */
TEST_F(PartitionRead, ATinyDiskKeepsOnlyTheSectorsItHas)
{
   // The single partition covers sectors 1 to 39, up to the end of the disk.
   std::string img = Dos("tiny.img", 40, "label: dos\\nstart=1, size=39, type=7\\n");
   Image im(img);
   // The braces give both values the type uint64_t, which the initializer list needs to deduce a
   // single element type.
   for (uint64_t capacity : {uint64_t{0}, im.sectors}) {
      PartitionList *list = Partition_GetList(Image::Read, &im, capacity, 512);
      ASSERT_NE(list, nullptr);
      EXPECT_EQ(ListView(list), SfdiskView(img));
      // With no known capacity the library keeps the one sector it must have, as asking for all 63
      // could run past the end. Knowing the size, it takes what exists, here 40.
      EXPECT_EQ(list->groups[0].numSectors, capacity == 0 ? 1u : 40u);
      Partition_FreeList(list);
   }
}

}  // namespace
