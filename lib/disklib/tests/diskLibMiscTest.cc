// The small disk queries: the extent files of a disk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disklib/diskLibMisc.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "testsupport/testFiles.h"

namespace {

std::string Descriptor(const char *cid, const char *parentCid, const char *type,
                       const std::string &extents, const std::string &hint = "")
{
   std::string parent = hint.empty() ? "" : "parentFileNameHint=\"" + hint + "\"\n";
   return std::string("# Disk DescriptorFile\nversion=1\nCID=") + cid + "\nparentCID=" +
          parentCid + "\ncreateType=\"" + type + "\"\n" + parent +
          "\n# Extent description\n" + extents +
          "\n# The Disk Data Base \n#DDB\n\nddb.encoding = \"UTF-8\"\n";
}

struct Seen {
   std::vector<std::string> names;
   std::vector<int32_t> counts;
   std::vector<int32_t> indexes;
};

void Collect(void *data, const char *fileName, int32_t numExtents, int32_t index)
{
   Seen *s = static_cast<Seen *>(data);
   s->names.push_back(fileName != nullptr ? fileName : "(null)");
   s->counts.push_back(numExtents);
   s->indexes.push_back(index);
}

class DiskLibMiscTest : public disklibtest::LoggedDiskLibTest {
protected:
   std::string Logged()
   {
      std::string all;
      for (const std::string &t : cap_.Texts()) {
         all += t;
      }
      return all;
   }

   /* A split flat base (two extent files) and a flat child over it. */
   void MakeSplitChain()
   {
      filetest::WriteAll(Path("split-f001.tqdk"), std::string(64 * 512, 'a'));
      filetest::WriteAll(Path("split-f002.tqdk"), std::string(32 * 512, 'b'));
      filetest::WriteAll(Path("split.tqdk"),
                         Descriptor("0000000a", "ffffffff", "twoGbMaxExtentFlat",
                                    "RW 64 FLAT \"split-f001.tqdk\" 0\n"
                                    "RW 32 FLAT \"split-f002.tqdk\" 0\n"));
      filetest::WriteAll(Path("child-flat.tqdk"), std::string(96 * 512, '\0'));
      filetest::WriteAll(Path("child.tqdk"),
                         Descriptor("0000000b", "0000000a", "monolithicFlat",
                                    "RW 96 FLAT \"child-flat.tqdk\" 0\n", "split.tqdk"));
   }
};

TEST_F(DiskLibMiscTest, EnumExtentsOfASplitDisk)
{
   MakeSplitChain();
   std::string before = filetest::ReadAll(Path("split.tqdk"));
   for (bool fileBacked : {false, true}) {
      Seen seen;
      DiskLibError err =
         fileBacked ? DiskLib_EnumFileBackedExtents(Path("split.tqdk").c_str(), nullptr,
                                                    Collect, &seen)
                    : DiskLib_EnumExtents(Path("split.tqdk").c_str(), nullptr, Collect, &seen);
      ASSERT_EQ(err, 0u);
      ASSERT_EQ(seen.names.size(), 2u);
      EXPECT_NE(seen.names[0].find("split-f001.tqdk"), std::string::npos);
      EXPECT_NE(seen.names[1].find("split-f002.tqdk"), std::string::npos);
      EXPECT_EQ(seen.counts, (std::vector<int32_t>{2, 2}));
      EXPECT_EQ(seen.indexes, (std::vector<int32_t>{0, 1}));
   }
   // Opened for information only: nothing written, nothing left locked.
   EXPECT_EQ(filetest::ReadAll(Path("split.tqdk")), before);
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("split.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
   EXPECT_EQ(DiskLib_Close(h), 0u);

   // The child path alone opens one link: its own extent.
   Seen child;
   ASSERT_EQ(DiskLib_EnumExtents(Path("child.tqdk").c_str(), nullptr, Collect, &child), 0u);
   ASSERT_EQ(child.names.size(), 1u);
   EXPECT_NE(child.names[0].find("child-flat.tqdk"), std::string::npos);
}

TEST_F(DiskLibMiscTest, EnumExtentsRefusesTwoLinksAndBadArguments)
{
   MakeSplitChain();
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("child.tqdk").c_str(),
                          DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY, nullptr,
                          &h),
             0u);
   Seen seen;
   cap_.lines.clear();
   EXPECT_EQ(DiskLib_EnumExtentsFromHandle(h, false, Collect, &seen),
             (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_NE(Logged().find("expecting 1 link; got 2"), std::string::npos);
   ChainInfo *info = nullptr;
   ASSERT_EQ(DiskChainGetInfo(h->chain, &info), 0u);
   EXPECT_EQ(DiskLibEnumExtentsFromInfo(info, true, Collect, &seen),
             (DiskLibError)DISKLIBERR_INVAL);
   DiskChainFreeInfo(info);
   EXPECT_TRUE(seen.names.empty());
   EXPECT_EQ(DiskLib_Close(h), 0u);

   EXPECT_EQ(DiskLib_EnumExtents(nullptr, nullptr, Collect, &seen),
             (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_EnumExtents(Path("split.tqdk").c_str(), nullptr, nullptr, nullptr),
             (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_NE(Logged().find("Called with invalid parameters."), std::string::npos);
   cap_.lines.clear();
   EXPECT_NE(DISKLIB_ERROR_CODE(DiskLib_EnumExtents(Path("missing.tqdk").c_str(), nullptr,
                                                    Collect, &seen)),
             0u);
   EXPECT_NE(Logged().find("Failed to open '"), std::string::npos);
   EXPECT_TRUE(seen.names.empty());

   DiskLib_Exit();
   EXPECT_EQ(DiskLib_EnumExtents(Path("split.tqdk").c_str(), nullptr, Collect, &seen),
             (DiskLibError)DISKLIBERR_NOINIT);
   EXPECT_TRUE(DiskLib_Init());
}

}  // namespace
