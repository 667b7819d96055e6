// Small transfers a chain answers at once on the calling thread (one grain
// of a loaded table): the same bytes, answers and files as the usual road,
// which takes everything else.  Three sparse links made by the independent
// reference writer; the library's log stays at its default level, as a
// program runs it (the debug lines send every request the usual road).
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/diskLibInt.h"
#include "disklib/chains/chain.h"
#include "disklib/links/link.h"
#include "disklib/tests/sparseTestUtil.h"
#include "testsupport/testFiles.h"

namespace {

constexpr uint64_t kSectors = 2048;
constexpr uint64_t kGrain = 16;
constexpr uint64_t kGrains = kSectors / kGrain;

/* Which grains each link holds (seed per link); grain 7 is in none, grain
 * 12 is a zero grain of the middle link over the base's data. */
constexpr uint32_t kSeeds[3] = {2, 3, 1};  // leaf, middle, base
bool Holds(int link, uint64_t g)
{
   switch (link) {
   case 0:
      return g == 3 || g == 4 || g == 5 || g == 40;
   case 1:
      return g == 2 || g == 3 || g == 11 || g == 30;
   default:
      return g != 7 && g != 12;
   }
}

std::string Text(const char *cid, const char *parentCid, const std::string &file,
                 const std::string &hint)
{
   std::string parent = hint.empty() ? "" : "parentFileNameHint=\\\"" + hint + "\\\"\\n";
   return std::string("# Disk DescriptorFile\\nversion=1\\nCID=") + cid + "\\nparentCID=" +
          parentCid + "\\ncreateType=\\\"monolithicSparse\\\"\\n" + parent +
          "\\n# Extent description\\nRW " + std::to_string(kSectors) + " SPARSE \\\"" + file +
          "\\\"\\n\\n# The Disk Data Base \\n#DDB\\n\\nddb.encoding = \\\"UTF-8\\\"\\n";
}

void Done(void *data, DiskLibError err)
{
   static_cast<std::vector<DiskLibError> *>(data)->push_back(err);
}

class ChainAtOnceTest : public filetest::TempDirTest {
protected:
   void SetUp() override
   {
      filetest::TempDirTest::SetUp();
      ASSERT_TRUE(DiskLib_Init());
      const char *names[3] = {"leaf.tqdk", "mid.tqdk", "base.tqdk"};
      const char *cids[4] = {"00000003", "00000002", "00000001", "ffffffff"};
      for (int link = 2; link >= 0; link--) {
         std::string grains;
         for (uint64_t g = 0; g < kGrains; g++) {
            if (Holds(link, g)) {
               grains += (grains.empty() ? "[" : ", [") + std::to_string(g) + ", " +
                         std::to_string(kSeeds[link]) + "]";
            }
         }
         if (link == 1) {
            grains += ", [12, \"zero\"]";
         }
         std::string hint = link < 2 ? Path(names[link + 1]) : "";
         ASSERT_TRUE(sparsetest::Make(
            "{\"capacity\": " + std::to_string(kSectors) + ", \"grainSize\": 16, " +
               (link == 1 ? "\"magicGTE\": true, " : "") + "\"descriptorSize\": 20, \"descriptor\": \"" +
               Text(cids[link], cids[link + 1], names[link], hint) + "\", \"grains\": [" +
               grains + "]}",
            Path(names[link])));
      }
      flat_.assign(kSectors * 512, '\0');
      for (uint64_t g = 0; g < kGrains; g++) {
         for (int link = 0; link < 3; link++) {
            if (link == 1 && g == 12) {
               break;
            }
            if (Holds(link, g)) {
               flat_.replace(g * kGrain * 512, kGrain * 512,
                             sparsetest::RefGrain(kSeeds[link], (uint32_t)g, kGrain));
               break;
            }
         }
      }
   }
   void TearDown() override
   {
      DiskLib_Exit();
      filetest::TempDirTest::TearDown();
   }
   DiskHandle Open()
   {
      DiskHandle h = nullptr;
      EXPECT_EQ(DiskLib_Open(Path("leaf.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT,
                             nullptr, &h),
                0u);
      return h;
   }
   /* The usual road: an asynchronous read, completed by the wait. */
   std::string ReadUsual(DiskHandle h, uint64_t first, uint64_t count)
   {
      std::string out(count * 512, 'u');
      std::vector<DiskLibError> results;
      EXPECT_EQ(DiskLib_Read(h, first, count, &out[0], Done, &results),
                (DiskLibError)DISKLIBERR_ASYNC);
      EXPECT_EQ(DiskLib_Wait(h), 0u);
      EXPECT_EQ(results, std::vector<DiskLibError>{0u});
      return out;
   }
   /* The road alone; the buffer stays as it was when it is not taken. */
   bool AtOnce(DiskHandle h, uint64_t first, uint64_t count, std::string *out, bool read = true)
   {
      IOVector v;
      struct iovec entry;
      IOV_MakeSingle(&v, &entry, first, count, 512, &(*out)[0], read);
      return DiskChainDirectRWv(h->chain, &v, 0);
   }
   std::vector<std::string> Files()
   {
      std::vector<std::string> all;
      for (const char *name : {"leaf.tqdk", "mid.tqdk", "base.tqdk"}) {
         all.push_back(filetest::ReadAll(Path(name)));
      }
      return all;
   }

   std::string flat_;
};

TEST_F(ChainAtOnceTest, ReadsGiveTheUsualRoadsBytesWhereverTheGrainLies)
{
   DiskHandle h = Open();
   ASSERT_NE(h, nullptr);
   // No table is loaded yet: every request takes the usual road, which loads them.
   std::string untouched(8 * 512, 'x');
   std::string buf = untouched;
   EXPECT_FALSE(AtOnce(h, 20 * kGrain, 8, &buf));
   EXPECT_EQ(buf, untouched);
   EXPECT_EQ(ReadUsual(h, 0, kSectors), flat_);

   struct {
      const char *name;
      uint64_t first;
      uint64_t count;
      bool atOnce;
   } cases[] = {
      {"in the leaf", 4 * kGrain + 4, 8, true},
      {"in the leaf over the middle link", 3 * kGrain, 8, true},
      {"in the middle link", 2 * kGrain + 8, 8, true},
      {"in the base", 20 * kGrain, 8, true},
      {"a whole grain in the base", 21 * kGrain, kGrain, true},
      {"unallocated everywhere (zeros)", 7 * kGrain + 2, 8, true},
      {"a zero grain over the base's data", 12 * kGrain, 8, true},
      {"across a grain boundary", 4 * kGrain + 12, 8, false},
      {"two grains of two links", 2 * kGrain, 2 * kGrain, false},
      {"the last sectors", kSectors - 8, 8, true},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      std::string want = flat_.substr(c.first * 512, c.count * 512);
      std::string direct(c.count * 512, 'x');
      EXPECT_EQ(AtOnce(h, c.first, c.count, &direct), c.atOnce);
      EXPECT_EQ(direct, c.atOnce ? want : std::string(c.count * 512, 'x'));
      EXPECT_EQ(ReadUsual(h, c.first, c.count), want);
      std::string plain(c.count * 512, 'p');
      EXPECT_EQ(DiskLib_Read(h, c.first, c.count, &plain[0], nullptr, nullptr), 0u);
      EXPECT_EQ(plain, want);
   }
   EXPECT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(ChainAtOnceTest, RewritesOfTheLeafsGrainsLandWhereTheUsualRoadPutsThem)
{
   DiskHandle h = Open();
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(ReadUsual(h, 0, kSectors), flat_);
   std::string data(8 * 512, 'w');
   // The first write renews the content ID, and a grain the leaf lacks is
   // allocated: both the usual road's; nothing is written before it.
   std::vector<std::string> before = Files();
   EXPECT_FALSE(AtOnce(h, 4 * kGrain, 8, &data, false));
   EXPECT_FALSE(AtOnce(h, 2 * kGrain, 8, &data, false));
   EXPECT_EQ(Files(), before);

   std::mt19937 rng(5);
   std::vector<DiskLibError> results;
   size_t queued = 0;
   const uint64_t leafGrains[] = {3, 4, 5, 40};
   for (int i = 0; i < 300; i++) {
      uint64_t g = leafGrains[rng() % 4];
      uint64_t n = 1 + rng() % 8;
      uint64_t at = g * kGrain + rng() % (kGrain - n + 1);
      std::string bytes(n * 512, '\0');
      for (char &ch : bytes) {
         ch = (char)(rng() | 1);
      }
      flat_.replace(at * 512, bytes.size(), bytes);
      if (i % 3 == 1) {
         // Asynchronous rewrites stay in flight while a synchronous read and
         // rewrite of other grains go; the wait completes them.
         std::string *kept = new std::string(bytes);
         ASSERT_EQ(DiskLib_Write(h, at, n, kept->data(), Done, &results),
                   (DiskLibError)DISKLIBERR_ASYNC);
         queued++;
         uint64_t other = leafGrains[(std::find(leafGrains, leafGrains + 4, g) - leafGrains +
                                      1) % 4];
         std::string seen(512, 's');
         ASSERT_EQ(DiskLib_Read(h, other * kGrain, 1, &seen[0], nullptr, nullptr), 0u);
         EXPECT_EQ(seen, flat_.substr(other * kGrain * 512, 512));
         ASSERT_EQ(DiskLib_Wait(h), 0u);
         delete kept;
      } else {
         ASSERT_EQ(DiskLib_Write(h, at, n, bytes.data(), nullptr, nullptr), 0u) << i;
      }
   }
   EXPECT_EQ(results, std::vector<DiskLibError>(queued, 0u));
   EXPECT_EQ(ReadUsual(h, 0, kSectors), flat_);
   std::string one(8 * 512, 'a');
   EXPECT_TRUE(AtOnce(h, 40 * kGrain, 8, &one, false));
   flat_.replace(40 * kGrain * 512, one.size(), one);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(Files()[1], before[1]);
   EXPECT_EQ(Files()[2], before[2]);

   // The reference reader finds every rewritten sector in the leaf's grains.
   ASSERT_EQ(sparsetest::Read(Path("leaf.tqdk"), Path("raw")).rfind("ERROR", 0),
             std::string::npos);
   std::string raw = filetest::ReadAll(Path("raw"));
   for (uint64_t g : leafGrains) {
      EXPECT_EQ(raw.substr(g * kGrain * 512, kGrain * 512),
                flat_.substr(g * kGrain * 512, kGrain * 512))
         << g;
   }
   h = Open();
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(ReadUsual(h, 0, kSectors), flat_);
   EXPECT_EQ(DiskLib_Close(h), 0u);
}

}  // namespace
