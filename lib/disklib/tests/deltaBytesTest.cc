// An estimated delta-bytes figure refreshed to the exact one: the bytes a
// base disk's file uses, or the chunks a native child really holds.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "disklib/links/link.h"
#include "disklib/tests/diskFilesTestUtil.h"

namespace {

// Checks that DiskLib_RefreshDeltaBytes replaces an estimated byte figure in a disk's descriptor
// with a counted one. SetUp builds a filled base disk and a child with a known set of written
// grains, so the right figure is fixed before a test starts. The tests plant descriptor keys with
// Set, run the refresh by path and read the keys back with Get. Set and Get open and close the
// link themselves, so the test holds no handle while the refresh works on the disk. Follow is the
// progress callback, with its state in Pieces.
class DeltaBytesTest : public disklibtest::DiskFilesTest {
protected:
   void SetUp() override
   {
      disklibtest::DiskFilesTest::SetUp();
      ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "p.tqdk", 4096), 0u);
      Fill("p.tqdk");
      DiskHandle h = Open("p.tqdk", DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY);
      ASSERT_NE(h, nullptr);
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      p.adapterType = 3;
      p.createType = DISKLIB_CREATETYPE_2GB_SPARSE;
      p.fileName = strdup(Path("c.tqdk").c_str());
      ASSERT_EQ(DiskLib_CreateChild(h, &p, nullptr, nullptr), 0u);
      DiskLib_FreeCreateParam(&p);
      ASSERT_EQ(DiskLib_Close(h), 0u);
      // Three whole grains of the child's own, one of them written twice.
      DiskHandle c = Open("c.tqdk", DISKLIB_OPEN_LOCK);
      ASSERT_NE(c, nullptr);
      std::string data(128 * 512, 'x');
      // A write covers 128 sectors from a multiple of 128 (2944 is 23 * 128), so it fills one
      // whole grain and touches no neighbour. Writing sector 0 again must not raise the count.
      for (uint64_t sector : {0u, 1024u, 0u, 2944u}) {
         ASSERT_EQ(DiskLib_Write(c, sector, 128, data.data(), nullptr, nullptr), 0u);
      }
      ASSERT_EQ(DiskLib_Close(c), 0u);
   }

   DiskHandle Open(const std::string &name, uint32_t flags)
   {
      DiskHandle h = nullptr;
      return DiskLib_Open(Path(name).c_str(), flags, nullptr, &h) == 0 ? h : nullptr;
   }

   // The keys of one disk's own descriptor, not of its chain.
   DiskLink *OpenLink(const std::string &name, uint32_t flags)
   {
      DiskLibOpenParams p = {};
      std::string path = Path(name);
      p.path = path.c_str();
      p.openFlags = flags;
      DiskLink *l = nullptr;
      EXPECT_EQ(DiskLinkOpen(&p, 104, nullptr, &l), 0u) << name;
      return l;
   }

   void Set(const std::string &name, const char *key, const char *value)
   {
      DiskLink *l = OpenLink(name, DISKLIB_OPEN_LOCK);
      ASSERT_NE(l, nullptr);
      ASSERT_EQ(DiskLinkDDBSet(l, key, value, false), 0u);
      ASSERT_EQ(DiskLinkClose(l), 0u);
   }

   std::string Get(const std::string &name, const char *key)
   {
      DiskLink *l = OpenLink(name, DISKLIB_OPEN_RDONLY);
      EXPECT_NE(l, nullptr);
      char *v = nullptr;
      EXPECT_EQ(DiskLinkDDBGet(l, key, &v), 0u);
      std::string s = v != nullptr ? v : "<none>";
      free(v);
      DiskLinkClose(l);
      return s;
   }
};

struct Pieces {
   std::vector<uint64_t> done;
   bool goOn = true;
};

// The return value decides whether the count goes on. With goOn false the first call stops it,
// after its position has been noted.
bool Follow(void *data, uint64_t sectorsDone, uint64_t, uint64_t)
{
   Pieces *p = static_cast<Pieces *>(data);
   p->done.push_back(sectorsDone);
   return p->goOn;
}

TEST_F(DeltaBytesTest, ANativeChildCountsTheChunksItHolds)
{
   Set("c.tqdk", "nativeParentHint", "p.tqdk");
   // The planted 1 is not a possible count of whole grains, so a refresh that wrote nothing would
   // show. The right figure is 3 * 128 * 512 = 196608.
   Set("c.tqdk", "nativeDeltaBytes", "1");
   Set("c.tqdk", "nativeDeltaBytesIsEstimate", "yes");
   Pieces pieces;
   ASSERT_EQ(DiskLib_RefreshDeltaBytes(Path("c.tqdk").c_str(), nullptr, Follow, &pieces), 0u);
   // Grains of 128 sectors: the writes filled three of them.
   EXPECT_EQ(Get("c.tqdk", "nativeDeltaBytes"), std::to_string(3 * 128 * 512));
   EXPECT_EQ(Get("c.tqdk", "nativeDeltaBytesIsEstimate"), "no");
   ASSERT_FALSE(pieces.done.empty());
   // Progress runs over the capacity of 4096 sectors, not over the 384 sectors the child holds.
   EXPECT_EQ(pieces.done.back(), 4096u);
}

TEST_F(DeltaBytesTest, ABaseDiskTakesTheBytesItsFileUses)
{
   Set("p.tqdk", "nativeDeltaBytesIsEstimate", "yes");
   ASSERT_EQ(DiskLib_RefreshDeltaBytes(Path("p.tqdk").c_str(), nullptr, nullptr, nullptr), 0u);
   struct stat st;
   ASSERT_EQ(stat(Path("p.tqdk").c_str(), &st), 0);
   uint64_t figure = strtoull(Get("p.tqdk", "nativeDeltaBytes").c_str(), nullptr, 10);
   // The header, the tables and the two grains Fill wrote, all inside the file.
   EXPECT_GE(figure, 2u * 128 * 512);
   // A range, since the space taken by header and tables is not fixed here. The floor is 2 * 128 *
   // 512 = 131072.
   EXPECT_LE(figure, (uint64_t)st.st_size);
   EXPECT_EQ(Get("p.tqdk", "nativeDeltaBytesIsEstimate"), "no");
}

TEST_F(DeltaBytesTest, WhatCannotBeRefreshedStaysAsItWas)
{
   struct Case {
      const char *what;
      const char *estimate;   // "nativeDeltaBytesIsEstimate" of the child
      bool native;
      bool stop;
      uint32_t want;
      const char *logged;
   } cases[] = {
      {"an exact figure", "no", true, false, DISKLIBERR_SUCCESS, nullptr},
      {"a plain redo log", "yes", false, false, DISKLIBERR_INVAL, "Cannot apply to redo log."},
      {"a stopped count", "yes", true, true, DISKLIBERR_CANCELLED,
       "Failed to get accurate delta bytes for '"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Set("c.tqdk", "nativeDeltaBytes", "1");
      Set("c.tqdk", "nativeDeltaBytesIsEstimate", c.estimate);
      Set("c.tqdk", "nativeParentHint", c.native ? "p.tqdk" : "");
      // Taken after the three Set calls, which change the file themselves, so a difference can
      // come only from the refresh.
      std::map<std::string, std::string> before = Files();
      Pieces pieces;
      pieces.goOn = !c.stop;
      DiskLibError err = DiskLib_RefreshDeltaBytes(Path("c.tqdk").c_str(), nullptr, Follow, &pieces);
      EXPECT_EQ(DISKLIB_ERROR_CODE(err), c.want) << DiskLib_Err2String(err);
      if (c.logged != nullptr) {
         EXPECT_TRUE(Logged(c.logged)) << c.logged;
      }
      EXPECT_EQ(Files(), before);
   }
   PrintLogIfFailed();
}

}  // namespace
