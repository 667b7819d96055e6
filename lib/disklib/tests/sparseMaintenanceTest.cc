// Sparse extent upkeep on fixtures of the independent writer: in-place
// shrink, fragmentation and the allocated-chunk bitmap.
#include <gtest/gtest.h>
#include <stdio.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/sparseExtent.h"
#include "disklib/sparseExtentInt.h"
#include "disklib/sparseMaintenance.h"
#include "disklib/tests/sparseTestUtil.h"
#include "misc/bitvector.h"

namespace {

uint32_t Code(DiskLibError err) { return DISKLIB_ERROR_CODE(err); }

class SparseMaintenanceTest : public filetest::TempDirTest {
public:
   void SetUp() override
   {
      filetest::TempDirTest::SetUp();
      ASSERT_TRUE(DiskLib_Init());
   }
   void TearDown() override
   {
      DiskLib_Exit();
      filetest::TempDirTest::TearDown();
   }
   SparseExtent *Open(const std::string &json, const std::string &name = "x.tqdk")
   {
      EXPECT_TRUE(sparsetest::Make(json, Path(name)));
      SparseExtent *e = nullptr;
      std::string line = "\"" + name + "\"";
      EXPECT_EQ(Code(SparseExtent_OpenFile(line.c_str(), dir_.c_str(), 0, 0, &e)), 0u);
      return e;
   }
   std::string Ref(const std::string &name, const std::string &query)
   {
      return sparsetest::Read(Path(name), Path(name + ".raw"), false, query);
   }
};

TEST_F(SparseMaintenanceTest, InPlaceShrinkMovesTheLastGrainIntoTheHole)
{
   const char *json = R"({"capacity":70000,"grains":[[0,1],[5,2]]})";
   ASSERT_TRUE(sparsetest::Make(json, Path("x.tqdk")));
   uint64_t overhead = std::stoull(Ref("x.tqdk", "d[\"header\"][\"overHead\"]"));
   /* Grain 0 is allocated first and holds zeros only. */
   FILE *f = fopen(Path("x.tqdk").c_str(), "r+b");
   ASSERT_NE(f, nullptr);
   std::vector<char> zeros(128 * 512, 0);
   fseek(f, (long)(overhead * 512), SEEK_SET);
   fwrite(zeros.data(), 1, zeros.size(), f);
   fclose(f);
   Ref("x.tqdk", "0");
   std::string before = filetest::ReadAll(Path("x.tqdk.raw"));

   SparseExtent *e = nullptr;
   ASSERT_EQ(Code(SparseExtent_OpenFile("\"x.tqdk\"", dir_.c_str(), 0, 0, &e)), 0u);
   EXPECT_EQ(Code(SparseExtentShrinkInPlace(e, true, nullptr)), (uint32_t)DISKLIBERR_INVAL);
   ASSERT_EQ(Code(SparseExtentShrinkInPlace(e, false, nullptr)), 0u);
   EXPECT_EQ(Code(SparseExtent_CloseFile(e)), 0u);

   EXPECT_EQ(Ref("x.tqdk", "d[\"grains\"], d[\"fileSectors\"] - d[\"header\"][\"overHead\"], "
                           "d[\"problems\"], d[\"gdCanonical\"]"),
             "{'5': 'data'} 128 [] True");
   EXPECT_EQ(filetest::ReadAll(Path("x.tqdk.raw")), before);
   /* Reopened, it reads as before too. */
   ASSERT_EQ(Code(SparseExtent_OpenFile("\"x.tqdk\"", dir_.c_str(), 0, 0, &e)), 0u);
   std::string mine(70000 * 512, 'x');
   ASSERT_EQ(Code(SparseExtent_ReadSync(e, 0, 70000, &mine[0])), 0u);
   EXPECT_TRUE(mine == before);
   EXPECT_EQ(Code(SparseExtent_CloseFile(e)), 0u);
}

TEST_F(SparseMaintenanceTest, InvalidatedChunksDropTheirGrains)
{
   const char *json = R"({"capacity":8192,"grainSize":16,"grains":[[0,1],[1,2],[2,3],[3,4]]})";
   ASSERT_TRUE(sparsetest::Make(json, Path("x.tqdk")));
   Ref("x.tqdk", "0");
   std::string before = filetest::ReadAll(Path("x.tqdk.raw"));
   SparseExtent *e = nullptr;
   ASSERT_EQ(Code(SparseExtent_OpenFile("\"x.tqdk\"", dir_.c_str(), 0, 0, &e)), 0u);
   BitVector *bits = BitVector_SafeAlloc(8192 / 16);
   BitVector_SetRange(bits, 0, 1, true);
   BitVector_SetRange(bits, 2, 1, true);
   /* A chunk larger than a grain cannot select grains. */
   EXPECT_EQ(Code(SparseExtentInvalidateChunks(e, 32, bits, nullptr)), (uint32_t)DISKLIBERR_INVAL);
   ASSERT_EQ(Code(SparseExtentInvalidateChunks(e, 16, bits, nullptr)), 0u);
   EXPECT_EQ(Code(SparseExtent_CloseFile(e)), 0u);
   BitVector_Free(bits);
   EXPECT_EQ(Ref("x.tqdk", "d[\"grains\"], d[\"fileSectors\"] - d[\"header\"][\"overHead\"], "
                           "d[\"problems\"]"),
             "{'1': 'data', '3': 'data'} 32 []");
   std::string after = filetest::ReadAll(Path("x.tqdk.raw"));
   EXPECT_TRUE(after.substr(16 * 512, 16 * 512) == before.substr(16 * 512, 16 * 512));
   EXPECT_TRUE(after.substr(48 * 512, 16 * 512) == before.substr(48 * 512, 16 * 512));
   EXPECT_TRUE(after.substr(0, 16 * 512) == std::string(16 * 512, '\0'));
}

TEST_F(SparseMaintenanceTest, LegacyFilesAreNotShrunkInPlace)
{
   SparseExtent *e = Open(R"({"kind":"cowd","capacity":20000,"grains":[[0,1]]})");
   ASSERT_NE(e, nullptr);
   EXPECT_EQ(Code(SparseExtentShrinkInPlace(e, false, nullptr)), (uint32_t)DISKLIBERR_INVAL);
   SparseExtent_CloseFile(e);
}

TEST_F(SparseMaintenanceTest, FragmentationAndChunkBits)
{
   SparseExtent *e = Open(R"({"capacity":200000,"grains":[[0,1],[2,2],[1,3],[700,4]]})");
   ASSERT_NE(e, nullptr);
   int32_t frag = -1, alloc = -1;
   ASSERT_EQ(Code(SparseExtentFragmentation(e, &frag, &alloc)), 0u);
   EXPECT_EQ(alloc, 4);
   EXPECT_EQ(frag, 2);

   struct Case {
      uint64_t chunk;
      uint64_t start;
      uint64_t count;
      std::vector<uint64_t> bits;
   } cases[] = {
      {64, 0, 512, {0, 1, 2, 3, 4, 5}},
      {256, 0, 1024, {0, 1}},
      {128, 128, 256, {0, 1}},
      {1024, 0, 200000, {0, 87}},
   };
   for (const Case &c : cases) {
      BitVector *bv = BitVector_SafeAlloc((c.count + c.chunk - 1) / c.chunk);
      ASSERT_EQ(Code(SparseExtentAllocatedChunks(e, c.chunk, c.start, c.count, bv)), 0u);
      std::vector<uint64_t> got;
      for (uint64_t b = 0; b < bv->numBits; b++) {
         if (BitVector_Test(bv, b)) {
            got.push_back(b);
         }
      }
      EXPECT_EQ(got, c.bits) << c.chunk << " " << c.start;
      BitVector_Free(bv);
   }
   SparseExtent_CloseFile(e);
}

TEST_F(SparseMaintenanceTest, CopiesPutGrainsInVirtualOrder)
{
   struct Case {
      const char *what;
      const char *json;
      uint32_t mode;
      bool child;
      const char *want;
   } cases[] = {
      {"defragment", R"({"capacity":200000,"descriptor":"# d\n","descriptorSize":20,
          "grains":[[700,1],[0,2],[3,3]]})", 0, false,
       "[0, 3, 700] {'0': 'data', '3': 'data', '700': 'data'} 1 True"},
      {"child shrunk by copy", R"({"capacity":70000,"magicGTE":true,
          "grains":[[9,1],[1,"zero"],[2,5]]})", 1, true,
       "[2, 9] {'1': 'zero', '2': 'data', '9': 'data'} 5 True"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_TRUE(sparsetest::Make(c.json, Path("c.tqdk")));
      Ref("c.tqdk", "0");
      std::string before = filetest::ReadAll(Path("c.tqdk.raw"));
      std::string desc = filetest::ReadAll(Path("c.tqdk")).substr(512, 20 * 512);
      ASSERT_EQ(Code(SparseExtentCopyCompact(Path("c.tqdk").c_str(), c.mode, c.child, nullptr,
                                             nullptr)),
                0u);
      EXPECT_EQ(Ref("c.tqdk", "d[\"allocationOrder\"], d[\"grains\"], d[\"header\"][\"flags\"] & 5, "
                              "d[\"gdCanonical\"]"),
                c.want);
      EXPECT_TRUE(filetest::ReadAll(Path("c.tqdk.raw")) == before);
      if (c.mode == 0) {
         EXPECT_TRUE(filetest::ReadAll(Path("c.tqdk")).substr(512, 20 * 512) == desc);
      }
      EXPECT_FALSE(filetest::Exists(Path("c.tqdk-dfgshkgrw-tmp")));
      unlink(Path("c.tqdk").c_str());
   }
}

/* A base of 24 grains of 16 sectors, every other one holding zeros. */
std::string HoledBase(const std::string &path)
{
   std::string json = R"({"capacity":8192,"grainSize":16,"grains":[)";
   for (int g = 0; g < 24; g++) {
      json += (g ? "," : "") + std::string("[") + std::to_string(g * 3) + "," +
              std::to_string(g + 1) + "]";
   }
   json += "]}";
   EXPECT_TRUE(sparsetest::Make(json, path));
   std::string bytes = filetest::ReadAll(path);
   uint64_t overhead = 0;
   memcpy(&overhead, bytes.data() + 64, 8);
   for (int g = 0; g < 24; g += 2) {
      memset(&bytes[(overhead + g * 16) * 512], 0, 16 * 512);
   }
   return bytes;
}

TEST_F(SparseMaintenanceTest, KilledShrinksAndCopiesLeaveTheSameDisk)
{
   std::string base = HoledBase(Path("h.tqdk"));
   sparsetest::WriteText(Path("x.tqdk"), base);
   Ref("x.tqdk", "0");
   const std::string before = filetest::ReadAll(Path("x.tqdk.raw"));
   std::mt19937 rng(11);
   for (int run = 0; run < 16; run++) {
      SCOPED_TRACE(run);
      bool inPlace = run % 2 == 0;
      sparsetest::WriteText(Path("x.tqdk"), base);
      unlink(Path("x.tqdk-dfgshkgrw-tmp").c_str());
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
         close(fds[0]);
         char go = 1;
         if (write(fds[1], &go, 1) != 1) {
            _exit(3);
         }
         if (inPlace) {
            SparseExtent *e = nullptr;
            if (DISKLIB_FAILED(SparseExtent_OpenFile("\"x.tqdk\"", dir_.c_str(), 0, 0, &e)) ||
                DISKLIB_FAILED(SparseExtentShrinkInPlace(e, false, nullptr))) {
               _exit(1);
            }
            _exit(DISKLIB_FAILED(SparseExtent_CloseFile(e)) ? 2 : 0);
         }
         _exit(DISKLIB_FAILED(SparseExtentCopyCompact(Path("x.tqdk").c_str(), 1, false, nullptr,
                                                      nullptr))
                  ? 1
                  : 0);
      }
      close(fds[1]);
      char go = 0;
      ASSERT_EQ(read(fds[0], &go, 1), 1);
      close(fds[0]);
      usleep((useconds_t)(rng() % 6000));
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == 0);
      EXPECT_EQ(Ref("x.tqdk", "[p for p in d[\"problems\"] if \"RGT\" not in p]"), "[]");
      ASSERT_TRUE(filetest::ReadAll(Path("x.tqdk.raw")) == before);
      SparseExtent *e = nullptr;
      DiskLibError err = SparseExtent_OpenFile("\"x.tqdk\"", dir_.c_str(), DISKLIB_OPEN_RDONLY,
                                               0, &e);
      EXPECT_TRUE(Code(err) == 0 || Code(err) == DISKLIBERR_NEEDSREPAIR) << Code(err);
      if (e != nullptr) {
         SparseExtent_CloseFile(e);
      }
   }
}

}  // namespace
