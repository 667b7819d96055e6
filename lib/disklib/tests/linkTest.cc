// The disk link: open and close, capacity and information, the attach
// check and its alternate-parent repair, and the disk-database setters.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "disklib/links/chainCheck.h"
#include "disklib/links/diskLibAllocChunks.h"
#include "disklib/handle/diskLibMisc.h"
#include "disklib/links/link.h"
#include "disklib/links/linkCreate.h"
#include "disklib/links/linkNative.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "disklib/tests/sparseTestUtil.h"
#include "testsupport/testFiles.h"

namespace {

// Composes a complete text descriptor. The IDs are hex text such as "0000000a", and "ffffffff" as
// parentCid marks a disk without a parent. The extents and ddb arguments are pasted in as they
// are, so each of their lines must bring its own newline.
std::string Text(const char *cid, const char *parentCid, const char *type,
                 const std::string &extents, const std::string &ddb = "")
{
   return std::string("# Disk DescriptorFile\nversion=1\nCID=") + cid + "\nparentCID=" +
          parentCid + "\ncreateType=\"" + type + "\"\n\n# Extent description\n" + extents +
          "\n# The Disk Data Base \n#DDB\n\nddb.encoding = \"UTF-8\"\n" + ddb;
}

// Fixture for links over hand-written descriptors. Open returns the status without judging it, so
// the same helper serves opens that should fail.
class LinkTest : public disklibtest::LoggedDiskLibTest {
protected:
   DiskLibError Open(const std::string &name, uint32_t flags, DiskLink **l)
   {
      DiskLibOpenParams p = {};
      // A name that starts with a slash is used unchanged, which lets a test open /dev/null; other
      // names are placed in the test directory.
      std::string path = name[0] == '/' ? name : Path(name);
      p.path = path.c_str();
      p.openFlags = flags;
      return DiskLinkOpen(&p, 104, nullptr, l);
   }

   // Makes the data file behind a FLAT extent, 512 bytes for each sector: 16 sectors give 8192
   // bytes.
   void Flat(const std::string &name, uint64_t sectors)
   {
      filetest::WriteAll(Path(name), std::string(sectors * 512, 'f'));
   }
};

// Opens a disk of three extents, one of them without a file, and checks that the link, its
// information record and its extent lines agree. The capacity is 4 + 16 + 8 = 28 sectors.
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
   // The start of the private area holds a pointer back to the link itself.
   EXPECT_EQ(*static_cast<DiskLink **>(l->privateArea), l);
   // The value comes from the ddb.resumeConsolidateSector entry in the text above, read when the
   // link was opened.
   EXPECT_EQ(l->interface->GetResumeSector(l), 4096u);
   LinkInfo *info = nullptr;
   ASSERT_EQ(DiskLinkGetInfo(l, &info), 0u);
   EXPECT_EQ(info->capacity, 28u);
   EXPECT_EQ(info->extentCount, 3);
   EXPECT_EQ(info->contentId, 1u);
   EXPECT_EQ(info->parentContentId, 0xffffffffu);
   // The descriptor has no deletable entry, and a disk without one counts as deletable.
   EXPECT_TRUE(info->deletable);
   EXPECT_EQ(info->extentInfo[1]->sectors, 16u);
   EXPECT_EQ(info->extentInfo[1]->access, (uint32_t)DESC_ACCESS_RW);
   DiskLinkFreeInfo(info);
   uint32_t count = 0;
   // With false the function returns whole extent lines, newline included. With true it returns
   // just what follows the extent type: the quoted name and offset, or an empty string for a ZERO
   // extent.
   char **lines = DescriptorGetExtentNames(l, dir_.c_str(), false, &count);
   ASSERT_EQ(count, 3u);
   EXPECT_STREQ(lines[0], "RW 4 ZERO\n");
   EXPECT_STREQ(lines[1], "RW 16 FLAT \"a-f1.tqdk\" 0\n");
   char **names = DescriptorGetExtentNames(l, dir_.c_str(), true, &count);
   EXPECT_STREQ(names[0], "");
   EXPECT_STREQ(names[2], "\"a-f2.tqdk\" 0");
   // One loop frees both arrays because both calls describe the same three extents. The strings
   // are freed one by one, then the arrays that held them.
   for (uint32_t i = 0; i < count; i++) {
      free(lines[i]);
      free(names[i]);
   }
   free(lines);
   free(names);
   // Read-only: nothing changes on disk.
   std::string before = filetest::ReadAll(Path("a.tqdk"));
   // Both changes are refused while the link is open, and the file is compared after the close,
   // where a held-back change would otherwise be written.
   EXPECT_EQ(DiskLinkDDBSet(l, "uuid", "1", false), (DiskLibError)DISKLIBERR_RDONLY);
   EXPECT_EQ(l->interface->Rekey(l, nullptr, nullptr), (DiskLibError)DISKLIBERR_RDONLY);
   EXPECT_EQ(DiskLinkClose(l), 0u);
   EXPECT_EQ(filetest::ReadAll(Path("a.tqdk")), before);
}

TEST_F(LinkTest, OpensThatFail)
{
   // The only extent has zero sectors, so the capacity adds up to 0 and a normal open refuses the
   // disk.
   filetest::WriteAll(Path("z.tqdk"), Text("00000001", "ffffffff", "monolithicFlat",
                                           "RW 0 ZERO\n"));
   DiskLink *l = nullptr;
   EXPECT_EQ(Open("z.tqdk", DISKLIB_OPEN_RDONLY, &l), (DiskLibError)DISKLIBERR_INVALIDDISK);
   EXPECT_EQ(l, nullptr);
   EXPECT_EQ(Open("/dev/null", DISKLIB_OPEN_RDONLY, &l), (DiskLibError)DISKLIBERR_INVAL);
   // The probe: a text gives success and no link, a bare sparse extent is refused.
   EXPECT_EQ(Open("z.tqdk", 0x1000000u, &l), 0u);
   EXPECT_EQ(l, nullptr);
   // A descriptorSize of 0 makes a sparse file with no embedded descriptor, so it is an extent and
   // not a disk that can be opened by itself.
   ASSERT_TRUE(sparsetest::Make("{\"capacity\": 2048, \"descriptorSize\": 0}", Path("b.tqdk")));
   EXPECT_EQ(Open("b.tqdk", 0x1000000u, &l), (DiskLibError)DISKLIBERR_INVALIDDISK);
}

// The last argument of the setters chooses when the file changes: true holds the change back until
// the link is closed, false writes it during the call.
TEST_F(LinkTest, AChangeIsWrittenAtCloseUnlessDelayedOrReadOnly)
{
   Flat("c-f.tqdk", 24);
   filetest::WriteAll(Path("c.tqdk"), Text("00000001", "ffffffff", "twoGbMaxExtentSparse",
                                           "RW 16 FLAT \"c-f.tqdk\" 0\n"));
   DiskLink *l = nullptr;
   ASSERT_EQ(Open("c.tqdk", 0, &l), 0u);
   EXPECT_EQ(DiskLinkDDBSet(l, "k", "v", true), 0u);
   EXPECT_EQ(filetest::ReadAll(Path("c.tqdk")).find("ddb.k"), std::string::npos);
   // This repeats the value set before. The earlier change still has to reach the file at close,
   // which the next read checks.
   EXPECT_EQ(DiskLinkDDBSet(l, "k", "v", false), 0u);  // unchanged value: nothing
   EXPECT_EQ(DiskLinkClose(l), 0u);
   std::string now = filetest::ReadAll(Path("c.tqdk"));
   EXPECT_NE(now.find("ddb.k = \"v\""), std::string::npos);
   ASSERT_EQ(Open("c.tqdk", 0, &l), 0u);
   // Removed with false, so the key must be gone from the file while the link is still open.
   EXPECT_EQ(DiskLinkDDBRemove(l, "k", false), 0u);
   EXPECT_EQ(filetest::ReadAll(Path("c.tqdk")).find("ddb.k"), std::string::npos);
   EXPECT_EQ(DiskLinkClose(l), 0u);
}

// Each row writes a fresh parent and child and asks whether the child may be attached. The refused
// rows are built so that one property is wrong: with capacities of 16 and 8 sectors, for instance,
// the IDs still match, so nothing but the capacity can be the reason.
TEST_F(LinkTest, AttachTable)
{
   Flat("p-f.tqdk", 16);
   Flat("q-f.tqdk", 8);
   // parent and child are whole descriptor texts. The parent is always opened read-only, so
   // childFlags alone decides whether a repair can be saved. In the two repair rows the child
   // names parent 0000000c while the real one is 0000000a, which the alternateParentCID entry
   // confirms. The child is accepted in both; opened writable, its file then says 0000000a, opened
   // read-only it keeps 0000000c.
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
      // The same two names are rewritten for each row, which relies on both links having been
      // closed at the end of the previous one.
      filetest::WriteAll(Path("p.tqdk"), c.parent);
      filetest::WriteAll(Path("k.tqdk"), c.child);
      DiskLink *p = nullptr;
      DiskLink *k = nullptr;
      ASSERT_EQ(Open("p.tqdk", DISKLIB_OPEN_RDONLY, &p), 0u);
      ASSERT_EQ(Open("k.tqdk", c.childFlags, &k), 0u);
      EXPECT_EQ(DiskLinkIsAttachPossible(p, k), c.result);
      // A non-null childAfter also marks the repair rows. The link in memory must name the real
      // parent in both of them, whatever the file says later.
      if (c.childAfter != nullptr) {
         EXPECT_EQ(k->descriptor->parentCid, 0xau);
      }
      EXPECT_EQ(DiskLinkClose(k), 0u);
      EXPECT_EQ(DiskLinkClose(p), 0u);
      if (c.childAfter != nullptr) {
         // The file is read after the close, so a repair saved either during the check or at close
         // is seen.
         std::string after = filetest::ReadAll(Path("k.tqdk"));
         EXPECT_NE(after.find(c.childAfter), std::string::npos) << after;
      }
   }
}

// A legacy COW disk keeps its facts in its members' headers: a change is
// written into every member, as the independent reader sees.
TEST_F(LinkTest, ALegacyCowDiskWritesItsRecordIntoEveryMember)
{
   // Makes two members of 4096 sectors that together declare 8192. Their headers differ just in
   // diskNum, and the second member takes the -02 name.
   for (int member = 0; member < 2; member++) {
      ASSERT_TRUE(sparsetest::Make(
         "{\"kind\": \"cowd\", \"capacity\": 4096, \"cowd\": {\"numDisks\": 2, \"diskNum\": " +
            std::to_string(member) +
            ", \"totalCapacity\": 8192, \"singleCOWDiskSize\": 4096, \"generation\": 77}}",
         Path(member == 0 ? "c.tqdk" : "c-02.tqdk")));
   }
   DiskLink *l = nullptr;
   ASSERT_EQ(Open("c.tqdk", 0, &l), 0u);
   // Only c.tqdk was named in the open, so a total of 8192 shows that the second member was found
   // and joined.
   EXPECT_EQ(l->capacity, 8192u);
   // Held back with true, so it is the close that has to put the value into both headers.
   EXPECT_EQ(DiskLinkDDBSet(l, "toolsVersion", "5", true), 0u);
   EXPECT_EQ(DiskLinkClose(l), 0u);
   for (const char *name : {"c.tqdk", "c-02.tqdk"}) {
      // Fetches one header field as text through the sparsetest reader, so the result does not
      // depend on the link code that wrote it.
      auto field = [&](const char *key) {
         return sparsetest::Read(Path(name), Path("raw"), false,
                                 std::string("d[\"header\"][\"") + key + "\"]");
      };
      EXPECT_EQ(field("toolsVersion"), "5") << name;  // byte 1684
      // The generation given at creation must survive, which shows that writing the record leaves
      // this neighbouring field alone.
      EXPECT_EQ(field("generation"), "77") << name;
   }
}

}  // namespace

namespace {

// The link's table, slot by slot: the name "link", then each slot's
// operation in its documented order.  No slot is a bare "not supported"
// stand-in; the three with no public name are called instead.
const void *Fn(const void *f)
{
   // Gives all functions one plain pointer type, so that operations with different signatures fit
   // in one table and can be compared with the words of the interface.
   return f;
}

// Reads the interface as an array of pointers and compares each slot with the function expected
// there. A swapped, missing or doubled entry fails here even when the signatures are alike and the
// compiler would accept it.
TEST_F(LinkTest, EverySlotOfTheTableIsItsOperation)
{
   const struct {
      // Index of the pointer within the interface. Index 0 is the name string, so operations start
      // at 1.
      int slot;
      const char *name;
      // Null for the operations without a public function; these are checked for presence and
      // uniqueness here and then called further down.
      const void *fn;
   } slots[] = {
      {1, "DiskLinkOpen", Fn((void *)DiskLinkOpen)},
      {2, "DiskLinkClose", Fn((void *)DiskLinkClose)},
      {3, "extent-to-link forward", Fn((void *)DiskLinkExtentToLink)},
      {4, "DiskLinkRWv", Fn((void *)DiskLinkRWv)},
      {5, "link-to-extent forward", Fn((void *)DiskLinkExtentIO)},
      {6, "DiskLinkIsCreateParamValid", Fn((void *)DiskLinkIsCreateParamValid)},
      {7, "create space check", Fn((void *)DiskLinkCreateSpaceCheck)},
      {8, "DiskLinkCreate", Fn((void *)DiskLinkCreate)},
      {9, "DiskLinkGrow", Fn((void *)DiskLinkGrow)},
      {10, "dump line", nullptr},
      {11, "DiskLinkIsAttachPossible", Fn((void *)DiskLinkIsAttachPossible)},
      {12, "DiskLinkGetInfo", Fn((void *)DiskLinkGetInfo)},
      {13, "DiskLinkSetInfo", Fn((void *)DiskLinkSetInfo)},
      {14, "free information", Fn((void *)DiskLinkFreeInfo)},
      {15, "disk-database get", Fn((void *)DiskLinkDDBGet)},
      {16, "DiskLinkDDBSet", Fn((void *)DiskLinkDDBSet)},
      {17, "DiskLinkDDBRemove", Fn((void *)DiskLinkDDBRemove)},
      {18, "DiskLinkGetFragmentation", Fn((void *)DiskLinkGetFragmentation)},
      {19, "DiskLinkDefragment", Fn((void *)DiskLinkDefragment)},
      {20, "DiskLinkShrink", Fn((void *)DiskLinkShrink)},
      {21, "DiskLinkRekey", Fn((void *)DiskLinkRekey)},
      {22, "DiskLinkReencryptDescriptor", Fn((void *)DiskLinkReencryptDescriptor)},
      {23, "work estimate", Fn((void *)DiskLinkWorkEstimate)},
      {24, "disk-database key list", Fn((void *)DiskLinkDDBKeyList)},
      {25, "DiskLinkCheck", Fn((void *)DiskLinkCheck)},
      {26, "DiskLinkRepair", Fn((void *)DiskLinkRepair)},
      {27, "free check result", Fn((void *)DiskLinkFreeCheckResult)},
      {28, "wait", Fn((void *)DiskLinkWait)},
      {29, "DiskLinkSetPerformanceHint", Fn((void *)DiskLinkSetPerformanceHint)},
      {30, "flush", Fn((void *)DiskLinkFlush)},
      {31, "DiskLinkInvalidateSectorChunks", Fn((void *)DiskLinkInvalidateSectorChunks)},
      {32, "DiskLinkGetAllocatedSectorChunks", Fn((void *)DiskLinkGetAllocatedSectorChunks)},
      {33, "DiskLinkNativeDunfsClone", Fn((void *)DiskLinkNativeDunfsClone)},
      {34, "set change-tracking file name", Fn((void *)DiskLinkSetChangeTrackFileName)},
      {35, "DiskLinkRefreshDescriptor", Fn((void *)DiskLinkRefreshDescriptor)},
      {36, "DiskLinkSyncData", Fn((void *)DiskLinkSyncData)},
      {37, "DiskLinkUpdateConsolidateInfo", Fn((void *)DiskLinkUpdateConsolidateInfo)},
      {38, "get resume sector", nullptr},
      {39, "set resume sector", nullptr},
      {40, "DiskLinkGetSize", Fn((void *)DiskLinkGetSize)},
      {41, "DiskLinkGetSpaceUsedInfo", Fn((void *)DiskLinkGetSpaceUsedInfo)},
      {42, "free space-used information", Fn((void *)DiskLinkFreeSpaceUsedInfo)},
      {43, "DiskLinkCloneFileCopy", Fn((void *)DiskLinkCloneFileCopy)},
      {44, "DiskLinkShrinkCancel", Fn((void *)DiskLinkShrinkCancel)},
      {45, "DiskLinkUnmap", Fn((void *)DiskLinkUnmap)},
      {46, "DiskLinkNativeClone", Fn((void *)DiskLinkNativeClone)},
      {47, "DiskLinkNativeSnap", Fn((void *)DiskLinkNativeSnap)},
      {48, "DiskLinkPrepareNativeSnap", Fn((void *)DiskLinkPrepareNativeSnap)},
      {49, "DiskLinkRevert", Fn((void *)DiskLinkRevert)},
      {50, "DiskLinkCopyDiffs", Fn((void *)DiskLinkCopyDiffs)},
      {51, "first-extent forward", Fn((void *)DiskLinkGetExtendedInfo)},
      {52, "DiskLinkFinalizeCreateNativeChild", Fn((void *)DiskLinkFinalizeCreateNativeChild)},
      {53, "DiskLinkGetKeySafe", Fn((void *)DiskLinkGetKeySafe)},
      {54, "DiskLinkSetEncryptionKey", Fn((void *)DiskLinkSetEncryptionKey)},
      {55, "DiskLinkGetBlockSizes", Fn((void *)DiskLinkGetBlockSizes)},
      {56, "DiskLinkDDBEntriesSet", Fn((void *)DiskLinkDDBEntriesSet)},
      {57, "DiskLinkDDBEntriesRemove", Fn((void *)DiskLinkDDBEntriesRemove)},
      {58, "set extent callback", Fn((void *)DiskLinkSetExtentCallback)},
      {59, "DiskLinkMoveDescriptor", Fn((void *)DiskLinkMoveDescriptor)},
      {60, "first-extent progress call", Fn((void *)DiskLinkFirstExtentProgress)},
   };
   // The word-by-word reading below holds only if the structure is nothing but pointers. A slot
   // that is added or removed stops the build here until the table is brought into line.
   static_assert(sizeof(DiskLinkInterface) == 61 * sizeof(void *),
                 "the name and 60 slots, nothing else");
   const void *const *words = reinterpret_cast<const void *const *>(&DiskLinkInterfaceTable);
   EXPECT_STREQ(static_cast<const char *>(words[0]), "link");
   ASSERT_EQ(sizeof slots / sizeof slots[0], 60u);
   for (const auto &s : slots) {
      SCOPED_TRACE(s.name);
      // Fatal, so that the remaining checks of an empty slot are not attempted.
      ASSERT_NE(words[s.slot], nullptr) << s.slot;
      if (s.fn != nullptr) {
         EXPECT_EQ(words[s.slot], s.fn) << "slot " << s.slot;
      }
      // No two slots share one function.
      for (const auto &o : slots) {
         if (o.slot != s.slot) {
            EXPECT_NE(words[s.slot], words[o.slot]) << s.slot << " and " << o.slot;
         }
      }
   }

   // The unnamed ones do what they say.
   Flat("a-flat.tqdk", 16);
   filetest::WriteAll(Path("a.tqdk"), Text("00000001", "ffffffff", "monolithicFlat",
                                           "RW 16 FLAT \"a-flat.tqdk\" 0\n"));
   DiskLink *l = nullptr;
   ASSERT_EQ(Open("a.tqdk", DISKLIB_OPEN_RDONLY, &l), 0u);
   // The link is read-only, yet the resume sector can be set: the call changes the value held in
   // the link, visible through the getter and the field.
   l->interface->SetResumeSector(l, 77);
   EXPECT_EQ(l->interface->GetResumeSector(l), 77u);
   EXPECT_EQ(l->resumeConsolidateSector, 77u);
   // Emptied so that the path found below can come from the dump and not from the earlier open.
   cap_.lines.clear();
   l->interface->DumpLine(l);
   bool dumped = false;
   // Looks for the path after a separator anywhere in the captured text, which leaves the rest of
   // the dump line free to change.
   for (const std::string &t : cap_.Texts()) {
      dumped = dumped || t.find(" | " + Path("a.tqdk")) != std::string::npos;
   }
   EXPECT_TRUE(dumped);
   // Revert reaches the link's revert: its flag check, then the format's answer.
   EXPECT_EQ(DISKLIB_ERROR_CODE(l->interface->Revert(l, l, nullptr, nullptr, 3)),
             (uint32_t)DISKLIBERR_INVAL);
   // The previous call with flags 3 stopped at DISKLIBERR_INVAL. With 0 the request passes that
   // check and the flat disk answers that it cannot revert.
   EXPECT_EQ(DISKLIB_ERROR_CODE(l->interface->Revert(l, l, nullptr, nullptr, 0)),
             (uint32_t)DISKLIBERR_UNSUPPORTEDDEVICE);
   // Calls through the slot with null outputs; on this flat disk the answer is an unsupported
   // feature, so no result is expected.
   EXPECT_EQ(DISKLIB_ERROR_CODE(l->interface->GetBlockSizes(l, nullptr, nullptr)),
             (uint32_t)DISKLIBERR_UNSUPPORTEDFEATURE);
   EXPECT_EQ(DISKLIB_ERROR_CODE(l->interface->FirstExtentProgress(l, 0, nullptr, nullptr)),
             (uint32_t)DISKLIBERR_UNSUPPORTEDFEATURE);
   EXPECT_EQ(DiskLinkClose(l), 0u);
}

}  // namespace
