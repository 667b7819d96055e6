// Space accounting of open disks: size figures over ranges of links.
#include <gtest/gtest.h>

#include <string>

#include "disklib/diskLibSize.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "testsupport/testFiles.h"

namespace {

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
   struct Case {
      uint32_t offset, count;
      uint64_t bytes;
   } cases[] = {{0, 1, 96 * 512}, {1, 1, 96 * 512}, {0, 2, 192 * 512}};
   for (const Case &c : cases) {
      DiskLinkSize size;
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
   for (auto range : {std::pair<uint32_t, uint32_t>{2, 1}, {1, 2}, {0, 0}, {0, 3}}) {
      EXPECT_EQ(DiskLib_GetSize(h, range.first, range.second, 0, &size),
                (DiskLibError)DISKLIBERR_INVAL);
   }
   EXPECT_EQ(DiskLib_GetSizeAll(h, 0, 1, nullptr), (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_GetSizeAll(nullptr, 0, 1, &size), (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_Close(h), 0u);
}

}  // namespace
