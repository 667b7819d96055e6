// Space accounting of open disks: size figures over ranges of links.
#include <gtest/gtest.h>

#include <string>

#include "disklib/maint/diskLibMaint.h"
#include "disklib/handle/diskLibSize.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "testsupport/testFiles.h"

namespace {

// Builds small chains of flat disks and checks what the library reports for ranges of links, given
// as an offset and a count. Each test writes extent files and text descriptors, opens the top disk
// read-only with its parents, and compares the figures with the sizes of the extent files. A child
// finds its parent through the file name hint, and its parent CID equals the CID of the disk
// below. Ranges outside the chain, null arguments and changes to a read-only disk have to come
// back as errors.
std::string FlatDescriptor(const char *cid, const char *parentCid, const std::string &extents,
                           const std::string &hint = "")
{
   std::string parent = hint.empty() ? "" : "parentFileNameHint=\"" + hint + "\"\n";
   return std::string("# Disk DescriptorFile\nversion=1\nCID=") + cid + "\nparentCID=" +
          parentCid + "\ncreateType=\"twoGbMaxExtentFlat\"\n" + parent +
          "\n# Extent description\n" + extents +
          "\n# The Disk Data Base \n#DDB\n\nddb.encoding = \"UTF-8\"\n";
}

class DiskLibSizeTest : public disklibtest::LoggedDiskLibTest {
protected:
   /* A base of two extents (64 + 32 sectors) under a one-extent child. */
   DiskHandle OpenChain()
   {
      // 64 and 32 sectors add up to 96, the length of the child's single extent, so both links
      // describe a disk of the same size.
      filetest::WriteAll(Path("base-f001.tqdk"), std::string(64 * 512, 'a'));
      filetest::WriteAll(Path("base-f002.tqdk"), std::string(32 * 512, 'b'));
      filetest::WriteAll(Path("base.tqdk"),
                         FlatDescriptor("0000000a", "ffffffff",
                                        "RW 64 FLAT \"base-f001.tqdk\" 0\n"
                                        "RW 32 FLAT \"base-f002.tqdk\" 0\n"));
      filetest::WriteAll(Path("child-f001.tqdk"), std::string(96 * 512, '\0'));
      filetest::WriteAll(Path("child.tqdk"),
                         FlatDescriptor("0000000b", "0000000a",
                                        "RW 96 FLAT \"child-f001.tqdk\" 0\n", "base.tqdk"));
      DiskHandle h = nullptr;
      // The helper returns a value, so it cannot use ASSERT here; callers check the handle for
      // null themselves.
      EXPECT_EQ(DiskLib_Open(Path("child.tqdk").c_str(),
                             DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY,
                             nullptr, &h),
                0u);
      return h;
   }
};

TEST_F(DiskLibSizeTest, RangesOfLinksAddUp)
{
   DiskHandle h = OpenChain();
   ASSERT_NE(h, nullptr);
   // Each link holds 96 * 512 = 49152 bytes, and the range of both holds 98304.
   struct Case {
      uint32_t offset, count;
      uint64_t bytes;
   } cases[] = {{0, 1, 96 * 512}, {1, 1, 96 * 512}, {0, 2, 192 * 512}};
   for (const Case &c : cases) {
      DiskLinkSize size;
      // The pattern makes a figure that the call leaves unwritten show up, above all count[3],
      // which has to be set to zero.
      memset(&size, 0x5a, sizeof size);
      ASSERT_EQ(DiskLib_GetSize(h, c.offset, c.count, 0, &size), 0u) << c.offset;
      EXPECT_EQ(size.count[0], c.bytes);
      EXPECT_EQ(size.count[1], c.bytes);
      EXPECT_EQ(size.count[2], c.bytes);
      EXPECT_EQ(size.count[3], 0u);
      uint64_t figures[4] = {};
      ASSERT_EQ(DiskLib_GetLinkSpaceUsed(h, c.offset, c.count, figures), 0u);
      EXPECT_EQ(figures[1], c.bytes);
   }
   DiskLinkSize size = {};
   // With two links, {2, 1} starts past the end, {1, 2} and {0, 3} run past it, and {0, 0} is
   // empty.
   for (auto range : {std::pair<uint32_t, uint32_t>{2, 1}, {1, 2}, {0, 0}, {0, 3}}) {
      EXPECT_EQ(DiskLib_GetSize(h, range.first, range.second, 0, &size),
                (DiskLibError)DISKLIBERR_INVAL);
   }
   EXPECT_EQ(DiskLib_GetSizeAll(h, 0, 1, nullptr), (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_GetSizeAll(nullptr, 0, 1, &size), (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(DiskLibSizeTest, SpaceListsAndTheJobWrappers)
{
   filetest::WriteAll(Path("top-f001.tqdk"), std::string(96 * 512, '\0'));
   filetest::WriteAll(Path("top.tqdk"), FlatDescriptor("0000000c", "0000000b",
                                                       "RW 96 FLAT \"top-f001.tqdk\" 0\n",
                                                       "child.tqdk"));
   // OpenChain is called for the files it writes; its handle is closed before the top disk opens
   // the same chain.
   DiskHandle two = OpenChain();
   ASSERT_NE(two, nullptr);
   ASSERT_EQ(DiskLib_Close(two), 0u);
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("top.tqdk").c_str(),
                          DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY, nullptr,
                          &h),
             0u);
   DiskLibSpaceList *list = nullptr;
   ASSERT_EQ(DiskLib_LinksSpaceUsed(h, 1, 2, true, &list), 0u);
   // The child has one extent and the base two, which gives three entries, so offset 0 is the top
   // link and the range 1, 2 leaves it out.
   ASSERT_EQ(list->count, 3u);
   uint64_t sum = 0;
   for (uint32_t i = 0; i < list->count; i++) {
      sum += list->entries[i].bytes;
   }
   EXPECT_EQ(sum, 192u * 512);
   DiskLib_FreeSpaceList(list);
   // Three links allow offsets 0 to 2, so offset 3 is refused, and so is 1 + 3 = 4.
   EXPECT_EQ(DiskLib_LinksSpaceUsed(h, 3, 1, true, &list), (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_LinksSpaceUsed(h, 1, 3, true, &list), (DiskLibError)DISKLIBERR_INVAL);
   uint64_t bytes = 0;
   EXPECT_EQ(DiskLib_BottomLinkSpaceUsed(h, 1, &bytes), 0u);
   EXPECT_EQ(bytes, 96u * 512);

   EXPECT_EQ(DiskLib_Unmap(h, 0, 8, nullptr, nullptr, nullptr, nullptr),
             (DiskLibError)DISKLIBERR_RDONLY);
   EXPECT_EQ(DiskLib_Rekey(h, nullptr), DiskLib_MakeError(DISKLIBERR_NOKEY, 0));
   // A combine needs at least two links, all inside the chain: 2 + 2 = 4 exceeds three, while 0 +
   // 2 fits.
   EXPECT_EQ(DiskLib_IsCombinePossible(h, 0, 1, nullptr, nullptr),
             (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_IsCombinePossible(h, 2, 2, nullptr, nullptr),
             (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_IsCombinePossible(h, 0, 2, nullptr, nullptr)), 0u);
   /* Nothing of a read-only disk can be rewritten. */
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Defragment(h, nullptr, nullptr, 0)),
             (uint32_t)DISKLIBERR_RDONLY);
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Shrink(h, nullptr, nullptr, nullptr, nullptr, 0, 0)),
             (uint32_t)DISKLIBERR_RDONLY);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   // A null handle gives the invalid-argument error, not the read-only one seen above.
   EXPECT_EQ(DiskLib_Unmap(nullptr, 0, 8, nullptr, nullptr, nullptr, nullptr),
             (DiskLibError)DISKLIBERR_INVAL);
}

}  // namespace
