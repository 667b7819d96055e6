// The disk link: open and close, capacity and information, the attach
// check and its alternate-parent repair, and the disk-database setters.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "disklib/links/link.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "disklib/tests/sparseTestUtil.h"
#include "testsupport/testFiles.h"

namespace {

std::string Text(const char *cid, const char *parentCid, const char *type,
                 const std::string &extents, const std::string &ddb = "")
{
   return std::string("# Disk DescriptorFile\nversion=1\nCID=") + cid + "\nparentCID=" +
          parentCid + "\ncreateType=\"" + type + "\"\n\n# Extent description\n" + extents +
          "\n# The Disk Data Base \n#DDB\n\nddb.encoding = \"UTF-8\"\n" + ddb;
}

class LinkTest : public disklibtest::LoggedDiskLibTest {
protected:
   DiskLibError Open(const std::string &name, uint32_t flags, DiskLink **l)
   {
      DiskLibOpenParams p = {};
      std::string path = name[0] == '/' ? name : Path(name);
      p.path = path.c_str();
      p.openFlags = flags;
      return DiskLinkOpen(&p, 104, nullptr, l);
   }

   void Flat(const std::string &name, uint64_t sectors)
   {
      filetest::WriteAll(Path(name), std::string(sectors * 512, 'f'));
   }
};

TEST_F(LinkTest, CapacityIsTheSumOfTheExtents)
{
   Flat("a-f1.tqdk", 16);
   Flat("a-f2.tqdk", 8);
   filetest::WriteAll(Path("a.tqdk"),
                      Text("00000001", "ffffffff", "twoGbMaxExtentFlat",
                           "RW 4 ZERO\nRW 16 FLAT \"a-f1.tqdk\" 0\nRW 8 FLAT \"a-f2.tqdk\" 0\n",
                           "ddb.resumeConsolidateSector = \"4096\"\n"));
   DiskLink *l = nullptr;
   ASSERT_EQ(Open("a.tqdk", DISKLIB_OPEN_RDONLY, &l), 0u);
   EXPECT_EQ(l->capacity, 28u);
   EXPECT_EQ(l->interface, &DiskLinkInterfaceTable);
   EXPECT_STREQ(l->interface->name, "link");
   EXPECT_EQ(*static_cast<DiskLink **>(l->privateArea), l);
   EXPECT_EQ(l->interface->GetResumeSector(l), 4096u);
   LinkInfo *info = nullptr;
   ASSERT_EQ(DiskLinkGetInfo(l, &info), 0u);
   EXPECT_EQ(info->capacity, 28u);
   EXPECT_EQ(info->extentCount, 3);
   EXPECT_EQ(info->contentId, 1u);
   EXPECT_EQ(info->parentContentId, 0xffffffffu);
   EXPECT_TRUE(info->deletable);
   EXPECT_EQ(info->extentInfo[1]->sectors, 16u);
   EXPECT_EQ(info->extentInfo[1]->access, (uint32_t)DESC_ACCESS_RW);
   DiskLinkFreeInfo(info);
   uint32_t count = 0;
   char **lines = DescriptorGetExtentNames(l, dir_.c_str(), false, &count);
   ASSERT_EQ(count, 3u);
   EXPECT_STREQ(lines[0], "RW 4 ZERO\n");
   EXPECT_STREQ(lines[1], "RW 16 FLAT \"a-f1.tqdk\" 0\n");
   char **names = DescriptorGetExtentNames(l, dir_.c_str(), true, &count);
   EXPECT_STREQ(names[0], "");
   EXPECT_STREQ(names[2], "\"a-f2.tqdk\" 0");
   for (uint32_t i = 0; i < count; i++) {
      free(lines[i]);
      free(names[i]);
   }
   free(lines);
   free(names);
   // Read-only: nothing changes on disk.
   std::string before = filetest::ReadAll(Path("a.tqdk"));
   EXPECT_EQ(DiskLinkDDBSet(l, "uuid", "1", false), (DiskLibError)DISKLIBERR_RDONLY);
   EXPECT_EQ(l->interface->Rekey(l, nullptr, nullptr), (DiskLibError)DISKLIBERR_RDONLY);
   EXPECT_EQ(DiskLinkClose(l), 0u);
   EXPECT_EQ(filetest::ReadAll(Path("a.tqdk")), before);
}

TEST_F(LinkTest, OpensThatFail)
{
   filetest::WriteAll(Path("z.tqdk"), Text("00000001", "ffffffff", "monolithicFlat",
                                           "RW 0 ZERO\n"));
   DiskLink *l = nullptr;
   EXPECT_EQ(Open("z.tqdk", DISKLIB_OPEN_RDONLY, &l), (DiskLibError)DISKLIBERR_INVALIDDISK);
   EXPECT_EQ(l, nullptr);
   EXPECT_EQ(Open("/dev/null", DISKLIB_OPEN_RDONLY, &l), (DiskLibError)DISKLIBERR_INVAL);
   // The probe: a text gives success and no link, a bare sparse extent is refused.
   EXPECT_EQ(Open("z.tqdk", 0x1000000u, &l), 0u);
   EXPECT_EQ(l, nullptr);
   ASSERT_TRUE(sparsetest::Make("{\"capacity\": 2048, \"descriptorSize\": 0}", Path("b.tqdk")));
   EXPECT_EQ(Open("b.tqdk", 0x1000000u, &l), (DiskLibError)DISKLIBERR_INVALIDDISK);
}

TEST_F(LinkTest, AChangeIsWrittenAtCloseUnlessDelayedOrReadOnly)
{
   Flat("c-f.tqdk", 24);
   filetest::WriteAll(Path("c.tqdk"), Text("00000001", "ffffffff", "twoGbMaxExtentSparse",
                                           "RW 16 FLAT \"c-f.tqdk\" 0\n"));
   DiskLink *l = nullptr;
   ASSERT_EQ(Open("c.tqdk", 0, &l), 0u);
   EXPECT_EQ(DiskLinkDDBSet(l, "k", "v", true), 0u);
   EXPECT_EQ(filetest::ReadAll(Path("c.tqdk")).find("ddb.k"), std::string::npos);
   EXPECT_EQ(DiskLinkDDBSet(l, "k", "v", false), 0u);  // unchanged value: nothing
   EXPECT_EQ(DiskLinkClose(l), 0u);
   std::string now = filetest::ReadAll(Path("c.tqdk"));
   EXPECT_NE(now.find("ddb.k = \"v\""), std::string::npos);
   ASSERT_EQ(Open("c.tqdk", 0, &l), 0u);
   EXPECT_EQ(DiskLinkDDBRemove(l, "k", false), 0u);
   EXPECT_EQ(filetest::ReadAll(Path("c.tqdk")).find("ddb.k"), std::string::npos);
   EXPECT_EQ(DiskLinkClose(l), 0u);
}

TEST_F(LinkTest, AttachTable)
{
   Flat("p-f.tqdk", 16);
   Flat("q-f.tqdk", 8);
   struct Case {
      const char *what;
      std::string parent;
      std::string child;
      uint32_t childFlags;
      DiskLibError result;
      const char *childAfter;  // a text the child file holds afterwards, or NULL
   } cases[] = {
      {"capacities differ",
       Text("0000000a", "ffffffff", "monolithicFlat", "RW 16 FLAT \"p-f.tqdk\" 0\n"),
       Text("0000000b", "0000000a", "monolithicFlat", "RW 8 FLAT \"q-f.tqdk\" 0\n"),
       DISKLIB_OPEN_RDONLY, DISKLIBERR_CAPACITY_MISMATCH, nullptr},
      {"a parent type that cannot be one", Text("0000000a", "ffffffff", "dunfsRaw", "RW 16 ZERO\n"),
       Text("0000000b", "0000000a", "monolithicFlat", "RW 16 ZERO\n"), DISKLIB_OPEN_RDONLY,
       DISKLIBERR_PARENT_NOTALLOWED, nullptr},
      {"two roots", Text("0000000a", "ffffffff", "monolithicFlat", "RW 16 ZERO\n"),
       Text("0000000b", "ffffffff", "monolithicFlat", "RW 16 ZERO\n"), DISKLIB_OPEN_RDONLY,
       DISKLIBERR_ATTACH_ROOTLINK, nullptr},
      {"matching", Text("0000000a", "ffffffff", "monolithicFlat", "RW 16 ZERO\n"),
       Text("0000000b", "0000000a", "monolithicFlat", "RW 16 ZERO\n"), DISKLIB_OPEN_RDONLY, 0,
       nullptr},
      {"a mismatch", Text("0000000a", "ffffffff", "monolithicFlat", "RW 16 ZERO\n"),
       Text("0000000b", "0000000c", "monolithicFlat", "RW 16 ZERO\n"), DISKLIB_OPEN_RDONLY,
       DISKLIBERR_CID_MISMATCH, nullptr},
      {"repaired from the alternate",
       Text("0000000a", "ffffffff", "monolithicFlat", "RW 16 ZERO\n"),
       Text("0000000b", "0000000c", "monolithicFlat", "RW 16 ZERO\n",
            "ddb.alternateParentCID = \"0000000a\"\n"),
       0, 0, "parentCID=0000000a\n"},
      {"repaired in memory when read-only",
       Text("0000000a", "ffffffff", "monolithicFlat", "RW 16 ZERO\n"),
       Text("0000000b", "0000000c", "monolithicFlat", "RW 16 ZERO\n",
            "ddb.alternateParentCID = \"0000000a\"\n"),
       DISKLIB_OPEN_RDONLY, 0, "parentCID=0000000c\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      filetest::WriteAll(Path("p.tqdk"), c.parent);
      filetest::WriteAll(Path("k.tqdk"), c.child);
      DiskLink *p = nullptr;
      DiskLink *k = nullptr;
      ASSERT_EQ(Open("p.tqdk", DISKLIB_OPEN_RDONLY, &p), 0u);
      ASSERT_EQ(Open("k.tqdk", c.childFlags, &k), 0u);
      EXPECT_EQ(DiskLinkIsAttachPossible(p, k), c.result);
      if (c.childAfter != nullptr) {
         EXPECT_EQ(k->descriptor->parentCid, 0xau);
      }
      EXPECT_EQ(DiskLinkClose(k), 0u);
      EXPECT_EQ(DiskLinkClose(p), 0u);
      if (c.childAfter != nullptr) {
         std::string after = filetest::ReadAll(Path("k.tqdk"));
         EXPECT_NE(after.find(c.childAfter), std::string::npos) << after;
      }
   }
}

// A legacy COW disk keeps its facts in its members' headers: a change is
// written into every member, as the independent reader sees.
TEST_F(LinkTest, ALegacyCowDiskWritesItsRecordIntoEveryMember)
{
   for (int member = 0; member < 2; member++) {
      ASSERT_TRUE(sparsetest::Make(
         "{\"kind\": \"cowd\", \"capacity\": 4096, \"cowd\": {\"numDisks\": 2, \"diskNum\": " +
            std::to_string(member) +
            ", \"totalCapacity\": 8192, \"singleCOWDiskSize\": 4096, \"generation\": 77}}",
         Path(member == 0 ? "c.tqdk" : "c-02.tqdk")));
   }
   DiskLink *l = nullptr;
   ASSERT_EQ(Open("c.tqdk", 0, &l), 0u);
   EXPECT_EQ(l->capacity, 8192u);
   EXPECT_EQ(DiskLinkDDBSet(l, "toolsVersion", "5", true), 0u);
   EXPECT_EQ(DiskLinkClose(l), 0u);
   for (const char *name : {"c.tqdk", "c-02.tqdk"}) {
      auto field = [&](const char *key) {
         return sparsetest::Read(Path(name), Path("raw"), false,
                                 std::string("d[\"header\"][\"") + key + "\"]");
      };
      EXPECT_EQ(field("toolsVersion"), "5") << name;  // byte 1684
      EXPECT_EQ(field("generation"), "77") << name;
   }
}

}  // namespace
