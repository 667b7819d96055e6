// Open sparse extents: fixtures from the independent writer open and read
// as its reader says; writes against a model leave a file the reader finds
// clean and canonical; bad headers fail cleanly.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/sparse/sparseExtent.h"
#include "disklib/tests/sparseTestUtil.h"

namespace {

// Opens sparse extents written by the reference script, reads and writes them through the library,
// and has the script read the result back. Make writes a file from a JSON description and Open
// forms the quoted extent line. RefRead answers a query and also leaves the flattened contents in
// a .raw file beside the extent, so it has to run before anything looks at that file. The tests
// cover the formats, random writes against a model in memory, headers that must be refused, and
// writers killed in mid-run whose acknowledged writes are then looked for.
uint32_t Code(DiskLibError err) { return DISKLIB_ERROR_CODE(err); }

class SparseExtentTest : public filetest::TempDirTest {
protected:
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
   std::string Make(const std::string &json, const std::string &name = "x.tqdk")
   {
      std::string path = Path(name);
      // A failure is recorded here but does not stop the test, since the helper has to return the
      // path.
      EXPECT_TRUE(sparsetest::Make(json, path));
      return path;
   }
   DiskLibError Open(const std::string &name, uint32_t flags, SparseExtent **e,
                     const std::string &tail = "")
   {
      // The name must stand in quotes and is looked up relative to dir_. The tail follows the
      // closing quote directly.
      std::string line = "\"" + name + "\"" + tail;
      return SparseExtent_OpenFile(line.c_str(), dir_.c_str(), flags, 0, e);
   }
   /* Every sector of e against the reference's flattening at raw, a window
    * at a time: a full-size split member is 2 GiB. */
   bool ReadsAsRaw(SparseExtent *e, const std::string &raw)
   {
      // A window is 1 MiB. The split member of 4192256 sectors takes 2047 of them, with just two
      // window-sized buffers in memory.
      constexpr uint64_t kWindow = 2048;
      uint64_t cap = SparseExtent_Capacity(e);
      struct stat st;
      // The sizes are compared first because the loop below stops at cap sectors and would not
      // notice extra bytes in the raw file.
      if (stat(raw.c_str(), &st) != 0 || (uint64_t)st.st_size != cap * 512) {
         ADD_FAILURE() << raw << " does not hold " << cap << " sectors";
         return false;
      }
      std::ifstream in(raw, std::ios::binary);
      std::string mine(kWindow * 512, '\0'), theirs(kWindow * 512, '\0');
      for (uint64_t at = 0; at < cap; at += kWindow) {
         // The last window may be shorter: 200000 sectors are 97 full windows and 1344 sectors
         // more.
         uint64_t n = std::min(kWindow, cap - at);
         if (Code(SparseExtent_ReadSync(e, at, n, &mine[0])) != 0u ||
             !in.read(&theirs[0], (std::streamsize)(n * 512))) {
            ADD_FAILURE() << "sectors " << at << "+" << n << " unread";
            return false;
         }
         if (memcmp(mine.data(), theirs.data(), n * 512) != 0) {
            ADD_FAILURE() << "sectors " << at << "+" << n << " differ";
            return false;
         }
      }
      return true;
   }
   std::string RefRead(const std::string &name, const std::string &query, bool dunfs = false)
   {
      return sparsetest::Read(Path(name), Path(name + ".raw"), dunfs, query);
   }
};

struct FixtureCase {
   const char *name;
   const char *json;
   const char *tail;
   // The first number is a grain index, not a sector; the test multiplies it by the extent's grain
   // size.
   std::vector<std::pair<uint64_t, SparseGrainState>> states;  // grain, state
};

TEST_F(SparseExtentTest, ReferenceFixturesOpenAndReadAsTheReferenceReads)
{
   // Allocated grains are paired with untouched neighbours so that an off-by-one in the table
   // lookup shows. In the stream row, grain 156 starts at sector 19968, so the capacity cuts it
   // down to 32 sectors.
   const FixtureCase cases[] = {
      {"monolithic", R"({"capacity":200000,"descriptor":"# Disk DescriptorFile\n",
          "descriptorSize":20,"grains":[[0,1],[5,2],[1000,3]]})", "",
       {{0, SPARSE_GRAIN_ALLOCATED}, {1, SPARSE_GRAIN_UNALLOCATED}, {1000, SPARSE_GRAIN_ALLOCATED}}},
      {"split member", R"({"capacity":4192256,"grains":[[7,1],[32000,9]]})", "",
       {{7, SPARSE_GRAIN_ALLOCATED}, {8, SPARSE_GRAIN_UNALLOCATED}}},
      {"no redundant", R"({"capacity":70000,"redundant":false,"grains":[[2,4]]})", "",
       {{2, SPARSE_GRAIN_ALLOCATED}}},
      {"zero grains", R"({"capacity":70000,"magicGTE":true,"grains":[[1,"zero"],[2,5]]})", "",
       {{1, SPARSE_GRAIN_ZERO}, {2, SPARSE_GRAIN_ALLOCATED}, {3, SPARSE_GRAIN_UNALLOCATED}}},
      {"stream", R"({"kind":"stream","capacity":20000,"grains":[[0,1],[3,2],[156,7]]})", "",
       {{0, SPARSE_GRAIN_ALLOCATED}, {1, SPARSE_GRAIN_UNALLOCATED}, {156, SPARSE_GRAIN_ALLOCATED}}},
      {"legacy root", R"({"kind":"cowd","capacity":20000,"grains":[[0,1],[600,2]]})", "",
       {{0, SPARSE_GRAIN_ALLOCATED}, {600, SPARSE_GRAIN_ALLOCATED}, {2, SPARSE_GRAIN_UNALLOCATED}}},
      {"legacy child", R"({"kind":"cowd","capacity":20000,"cowd":{"root":false},
          "grains":[[3,1]]})", "", {{3, SPARSE_GRAIN_ALLOCATED}}},
      {"dunfsSparse", R"({"kind":"cowd","capacity":20000,"grainSize":2,"cowd":{"dunfs":true},
          "grains":[[4097,1]]})", " dunfsSparse",
       {{4097, SPARSE_GRAIN_ALLOCATED}, {4096, SPARSE_GRAIN_UNALLOCATED}}},
   };
   for (const FixtureCase &c : cases) {
      SCOPED_TRACE(c.name);
      Make(c.json);
      // In this test tail serves only as a switch; the text given to Open is the literal further
      // down.
      bool dunfs = strcmp(c.tail, "") != 0;
      // Checks that the reference itself accepts the file, and at the same time writes the
      // x.tqdk.raw that ReadsAsRaw needs later.
      ASSERT_NE(RefRead("x.tqdk", "len(d[\"grains\"])", dunfs).substr(0, 5), "ERROR");
      SparseExtent *e = nullptr;
      ASSERT_EQ(Code(Open("x.tqdk", DISKLIB_OPEN_RDONLY, &e, dunfs ? "dunfsSparse" : "")), 0u);
      for (const auto &s : c.states) {
         SparseGrainState state;
         // For the dunfsSparse row the grain size is 2, so grain 4097 is asked for at sector 8194.
         ASSERT_EQ(Code(SparseExtent_GetGrainState(e, s.first * SparseExtent_GrainSize(e), &state)),
                   0u);
         EXPECT_EQ(state, s.second) << "grain " << s.first;
      }
      EXPECT_TRUE(ReadsAsRaw(e, Path("x.tqdk.raw")));
      EXPECT_EQ(Code(SparseExtent_CloseFile(e)), 0u);
   }
}

TEST_F(SparseExtentTest, RandomWritesMatchAModelAndCloseClean)
{
   struct Flavour {
      const char *name;
      const char *json;
      bool redundant;
   } flavours[] = {
      {"redundant", R"({"capacity":140000,"grainSize":16,"numGTEsPerGT":512})", true},
      {"plain", R"({"capacity":140000,"grainSize":16,"redundant":false})", false},
      {"zero grains", R"({"capacity":140000,"grainSize":16,"magicGTE":true})", true},
   };
   for (const Flavour &f : flavours) {
      SCOPED_TRACE(f.name);
      Make(f.json);
      // A plain file stays plain only with the setting off.
      DiskLib_GetOptions()->redundantGrainMetadata = f.redundant;
      SparseExtent *e = nullptr;
      ASSERT_EQ(Code(Open("x.tqdk", 0, &e)), 0u);
      uint64_t cap = SparseExtent_Capacity(e);
      // The model holds the whole disk, about 72 MB, and starts as zeros because the fixtures have
      // no grains.
      std::string model(cap * 512, '\0');
      // The fixed seed repeats the same sequence for every flavour and every run, so a failing
      // step number can be replayed.
      std::mt19937 rng(26);
      std::vector<char> buf;
      for (int i = 0; i < 2000; i++) {
         uint64_t n = 1 + rng() % 300;
         // s + n stays below cap, so no request runs past the end. A request of 300 sectors can
         // touch up to 20 grains of 16 sectors, which brings in partial grains at both ends.
         uint64_t s = rng() % (cap - n);
         buf.resize(n * 512);
         // About one buffer in eight is all zeros, which in the zero-grain flavour can turn whole
         // grains into markers.
         bool zeros = rng() % 8 == 0;
         for (char &b : buf) {
            b = zeros ? 0 : (char)rng();
         }
         if (rng() % 3 == 0) {
            ASSERT_EQ(Code(SparseExtent_ReadSync(e, s, n, buf.data())), 0u);
            // Checked while the extent is still open, so the reads must see earlier writes before
            // anything is closed.
            ASSERT_EQ(memcmp(buf.data(), &model[s * 512], buf.size()), 0) << "read " << i;
         } else {
            ASSERT_EQ(Code(SparseExtent_WriteSync(e, s, n, buf.data())), 0u);
            memcpy(&model[s * 512], buf.data(), buf.size());
         }
      }
      EXPECT_EQ(Code(SparseExtent_CloseFile(e)), 0u);
      std::string summary = RefRead(
         "x.tqdk", "d[\"header\"][\"uncleanShutdown\"], d[\"gdCanonical\"], d[\"rgdCanonical\"], "
                   "d[\"problems\"], d[\"allocationOrder\"] == sorted(d[\"allocationOrder\"], "
                   "key=lambda g: 0) , d[\"lastGrainEnd\"] == d[\"fileSectors\"], "
                   "d[\"header\"][\"flags\"]");
      // The expected flags are 1 for the plain file, 2 more with redundant tables and 4 more with
      // zero grains. That flavour is redundant too, hence 7, and its name is tested first.
      std::string flags = strstr(f.name, "zero") ? "7" : f.redundant ? "3" : "1";
      EXPECT_EQ(summary, "0 True True [] True True " + flags);
      // RefRead above has just produced the raw file. EXPECT_TRUE on the comparison keeps a
      // mismatch from printing two strings of 72 MB.
      EXPECT_TRUE(filetest::ReadAll(Path("x.tqdk.raw")) == model);
   }
}

TEST_F(SparseExtentTest, NewGrainsGoToTheDataEndInAllocationOrder)
{
   Make(R"({"capacity":70000,"grainSize":128})");
   SparseExtent *e = nullptr;
   ASSERT_EQ(Code(Open("x.tqdk", 0, &e)), 0u);
   std::vector<char> buf(512, 'a');
   // Grain numbers out of order, so that allocation order and disk order differ. One sector at
   // offset 5 is enough to allocate a whole grain, and the last one must still end exactly at the
   // end of the file.
   for (uint64_t g : {9u, 2u, 300u}) {
      ASSERT_EQ(Code(SparseExtent_WriteSync(e, g * 128 + 5, 1, buf.data())), 0u);
   }
   ASSERT_EQ(Code(SparseExtent_CloseFile(e)), 0u);
   EXPECT_EQ(RefRead("x.tqdk", "d[\"allocationOrder\"], d[\"lastGrainEnd\"] == d[\"fileSectors\"]"),
             "[9, 2, 300] True");
}

TEST_F(SparseExtentTest, AnAllZeroGrainBecomesAMarkerWithoutGrowingTheFile)
{
   Make(R"({"capacity":70000,"magicGTE":true})");
   // Taken before the open, so that growth at open, write or close would be noticed.
   uint64_t before = filetest::ReadAll(Path("x.tqdk")).size();
   SparseExtent *e = nullptr;
   ASSERT_EQ(Code(Open("x.tqdk", 0, &e)), 0u);
   std::vector<char> zero(128 * 512, 0);
   // Sectors 256 to 383 are exactly grain 2. Covering the grain in full lets the zeros be recorded
   // in the table alone.
   ASSERT_EQ(Code(SparseExtent_WriteSync(e, 256, 128, zero.data())), 0u);
   SparseGrainState state;
   ASSERT_EQ(Code(SparseExtent_GetGrainState(e, 256, &state)), 0u);
   EXPECT_EQ(state, SPARSE_GRAIN_ZERO);
   ASSERT_EQ(Code(SparseExtent_CloseFile(e)), 0u);
   EXPECT_EQ(filetest::ReadAll(Path("x.tqdk")).size(), before);
   EXPECT_EQ(RefRead("x.tqdk", "d[\"grains\"]"), "{'2': 'zero'}");
}

TEST_F(SparseExtentTest, AWriterLeavesTheFileUncleanUntilClose)
{
   Make(R"({"capacity":70000})");
   SparseExtent *e = nullptr;
   ASSERT_EQ(Code(Open("x.tqdk", 0, &e)), 0u);
   std::vector<char> buf(512, 'q');
   ASSERT_EQ(Code(SparseExtent_WriteSync(e, 3, 1, buf.data())), 0u);
   // The mark has to be in the file while the writer is still open; if it came only at close, a
   // writer that died would leave no trace.
   EXPECT_EQ(RefRead("x.tqdk", "d[\"header\"][\"uncleanShutdown\"]"), "1");
   SparseExtent *again = nullptr;
   // Even a read-only open is refused while the mark stands. The close below clears it, and the
   // same open then succeeds.
   EXPECT_EQ(Code(Open("x.tqdk", DISKLIB_OPEN_RDONLY, &again)), DISKLIBERR_NEEDSREPAIR);
   ASSERT_EQ(Code(SparseExtent_CloseFile(e)), 0u);
   EXPECT_EQ(RefRead("x.tqdk", "d[\"header\"][\"uncleanShutdown\"]"), "0");
   ASSERT_EQ(Code(Open("x.tqdk", DISKLIB_OPEN_RDONLY, &again)), 0u);
   SparseExtent_CloseFile(again);
}

struct OpenCase {
   const char *name;
   const char *json;
   uint32_t code;
};

TEST_F(SparseExtentTest, BadFilesFailToOpenCleanly)
{
   // The header and footer entries override single fields of an otherwise ordinary file. Flags
   // 262147 are 0x40000 plus the usual 3. Grain size 8192 is a power of two and still refused, so
   // there is an upper bound as well.
   const OpenCase cases[] = {
      {"grainSize 4", R"({"capacity":70000,"header":{"grainSize":4}})", DISKLIBERR_NEEDSREPAIR},
      {"grainSize 24", R"({"capacity":70000,"header":{"grainSize":24}})", DISKLIBERR_NEEDSREPAIR},
      {"version 4", R"({"capacity":70000,"header":{"version":4}})",
       DISKLIBERR_UNSUPPORTEDDISKVERSION},
      {"version 3 0x40000", R"({"capacity":70000,"header":{"version":3,"flags":262147}})",
       DISKLIBERR_UNSUPPORTEDFEATURE},
      {"compressAlgorithm 2", R"({"kind":"stream","capacity":20000,"header":{"compressAlgorithm":2},
          "footer":{"compressAlgorithm":2}})", DISKLIBERR_CMPUNSUP},
      {"footer not KDMV", R"({"kind":"stream","capacity":20000,"footer":{"magicNumber":1}})",
       DISKLIBERR_INVALIDDISK},
      {"footer at end again", R"({"kind":"stream","capacity":20000,
          "footer":{"gdOffset":18446744073709551615}})", DISKLIBERR_INVALIDDISK},
      {"marker file gdOffset 0", R"({"kind":"stream","capacity":20000,"useFooter":false,
          "header":{"gdOffset":0}})", DISKLIBERR_NEEDSREPAIR},
      {"numGTEsPerGT 0", R"({"capacity":70000,"header":{"numGTEsPerGT":0}})",
       DISKLIBERR_NEEDSREPAIR},
      {"numGTEsPerGT 1000", R"({"capacity":70000,"header":{"numGTEsPerGT":1000}})",
       DISKLIBERR_NEEDSREPAIR},
      {"numGTEsPerGT 2^30", R"({"capacity":70000,"header":{"numGTEsPerGT":1073741824}})",
       DISKLIBERR_NEEDSREPAIR},
      {"grainSize 8192", R"({"capacity":70000,"header":{"grainSize":8192}})",
       DISKLIBERR_NEEDSREPAIR},
      {"GD past the end", R"({"capacity":70000,"header":{"gdOffset":100000}})",
       DISKLIBERR_NEEDSREPAIR},
      {"capacity 2^33", R"({"capacity":70000,"header":{"capacity":8589934592}})",
       DISKLIBERR_NEEDSREPAIR},
      {"not a sparse file", R"({"capacity":70000,"header":{"magicNumber":7}})",
       DISKLIBERR_INVALIDDISK},
   };
   for (const OpenCase &c : cases) {
      SCOPED_TRACE(c.name);
      Make(c.json);
      std::string before = filetest::ReadAll(Path("x.tqdk"));
      SparseExtent *e = nullptr;
      // Opened for writing, where a careless open could already mark or mend the header; the
      // comparison that follows demands unchanged bytes.
      EXPECT_EQ(Code(Open("x.tqdk", 0, &e)), c.code);
      EXPECT_TRUE(filetest::ReadAll(Path("x.tqdk")) == before);
   }
   // The extent line itself must be well formed: a name without quotes or without the closing
   // quote is refused. A well-formed line naming an absent file gets a different code.
   SparseExtent *e = nullptr;
   EXPECT_EQ(Code(SparseExtent_OpenFile("x.tqdk", dir_.c_str(), 0, 0, &e)),
             DISKLIBERR_INVALIDDISK);
   EXPECT_EQ(Code(SparseExtent_OpenFile("\"x.tqdk", dir_.c_str(), 0, 0, &e)),
             DISKLIBERR_INVALIDDISK);
   EXPECT_EQ(Code(Open("missing.tqdk", 0, &e)), DISKLIBERR_FILENOTFOUND);
}

TEST_F(SparseExtentTest, AnOldVersionWithTheCompressedFlagOpensAndIsRewrittenAtClose)
{
   // 65539 is 0x10000, the compressed flag, plus the usual 3.
   Make(R"({"capacity":70000,"header":{"version":2,"flags":65539}})");
   SparseExtent *e = nullptr;
   ASSERT_EQ(Code(Open("x.tqdk", DISKLIB_OPEN_RDONLY, &e)), 0u);
   ASSERT_EQ(Code(SparseExtent_CloseFile(e)), 0u);
   // A read-only open and close must leave the header as it was.
   EXPECT_EQ(RefRead("x.tqdk", "d[\"header\"][\"flags\"]"), "65539");
   ASSERT_EQ(Code(Open("x.tqdk", 0, &e)), 0u);
   ASSERT_EQ(Code(SparseExtent_CloseFile(e)), 0u);
   // A writable open and close is enough to drop the flag, even though no data was written.
   EXPECT_EQ(RefRead("x.tqdk", "d[\"header\"][\"flags\"]"), "3");
}

TEST_F(SparseExtentTest, StreamOptimisedWritesAppendRecordsAndEndOnAZeroSector)
{
   Make(R"({"kind":"stream","capacity":20000})");
   SparseExtent *e = nullptr;
   ASSERT_EQ(Code(Open("x.tqdk", 0, &e)), 0u);
   std::string model(20000 * 512, '\0');
   std::vector<char> buf(128 * 512);
   for (uint64_t g = 0; g < 6; g++) {
      for (size_t i = 0; i < buf.size(); i++) {
         // The period of 251 does not divide the sector size, so neighbouring sectors differ, and
         // adding g makes each grain differ from the others. Swapped sectors or grains would
         // therefore show.
         buf[i] = (char)(i % 251 + g);
      }
      ASSERT_EQ(Code(SparseExtent_WriteSync(e, g * 128, 128, buf.data())), 0u);
      memcpy(&model[g * 128 * 512], buf.data(), buf.size());
   }
   // The last record may be rewritten in place, an interior one not.
   std::vector<char> tail(512, 'z');
   // Sector 767 is the last one of grain 5, the grain written last, so its record is the final one
   // in the file.
   ASSERT_EQ(Code(SparseExtent_WriteSync(e, 5 * 128 + 127, 1, tail.data())), 0u);
   memcpy(&model[(5 * 128 + 127) * 512], tail.data(), 512);
   // Sector 128 belongs to grain 1, whose record has others behind it. The model is left alone, so
   // the comparison at the end also shows that the refused write changed nothing.
   EXPECT_NE(Code(SparseExtent_WriteSync(e, 128, 1, tail.data())), 0u);
   std::vector<char> back(512);
   ASSERT_EQ(Code(SparseExtent_ReadSync(e, 5 * 128 + 127, 1, back.data())), 0u);
   EXPECT_EQ(memcmp(back.data(), tail.data(), 512), 0);
   ASSERT_EQ(Code(SparseExtent_CloseFile(e)), 0u);
   EXPECT_EQ(RefRead("x.tqdk", "d[\"lastSectorZero\"], d[\"problems\"], len(d[\"grains\"])"),
             "True [] 6");
   EXPECT_TRUE(filetest::ReadAll(Path("x.tqdk.raw")) == model);
}

TEST_F(SparseExtentTest, ACompressedRecordForAnotherSectorIsCorruption)
{
   Make(R"({"kind":"stream","capacity":20000,"grains":[[2,1]]})");
   std::string bytes = filetest::ReadAll(Path("x.tqdk"));
   // The only record sits at the first grain boundary; its LBA field is first.
   bytes[128 * 512] ^= 0x40;
   sparsetest::WriteText(Path("x.tqdk"), bytes);
   SparseExtent *e = nullptr;
   // The open still succeeds because the mismatch lies in a grain record, which is looked at only
   // when the grain is read.
   ASSERT_EQ(Code(Open("x.tqdk", DISKLIB_OPEN_RDONLY, &e)), 0u);
   std::vector<char> buf(512);
   EXPECT_EQ(Code(SparseExtent_ReadSync(e, 256, 1, buf.data())), DISKLIBERR_IOMGR);
   SparseExtent_CloseFile(e);
}

TEST_F(SparseExtentTest, LegacyWritesKeepFreeSectorAndConsistencyMarks)
{
   // The two generations differ at first; the writable open accepts that, and after the close the
   // saved one has caught up at 4.
   Make(R"({"kind":"cowd","capacity":20000,"cowd":{"generation":4,"savedGeneration":3}})");
   SparseExtent *e = nullptr;
   ASSERT_EQ(Code(Open("x.tqdk", 0, &e)), 0u);
   std::vector<char> buf(16 * 512, 'L');
   // Sectors 32 to 47 are exactly grain 2 at 16 sectors a grain, the one grain expected in the
   // listing.
   ASSERT_EQ(Code(SparseExtent_WriteSync(e, 32, 16, buf.data())), 0u);
   ASSERT_EQ(Code(SparseExtent_CloseFile(e)), 0u);
   EXPECT_EQ(RefRead("x.tqdk", "d[\"header\"][\"savedGeneration\"], d[\"header\"][\"freeSector\"]"
                               " == d[\"fileSectors\"], d[\"grains\"]"),
             "4 True {'2': 'data'}");
}

} // namespace

namespace {

// One write of the crash writer: slot j of 350 sectors, its own bytes.
struct CrashWrite {
   uint64_t start;
   uint64_t count;
   char fill;
};

// Depends on run and j alone, so the parent can work out what the killed child wrote without being
// told. The highest end inside a slot is 49 + 300 = 349, below 350, so writes never overlap and no
// later write can hide the loss of an earlier one.
CrashWrite CrashWriteAt(uint32_t run, uint32_t j)
{
   std::mt19937 rng(run * 1000 + j);
   CrashWrite w;
   w.start = j * 350 + rng() % 50;
   w.count = 1 + rng() % 300;
   // Ranges from 1 to 250, never 0, so written data cannot be mistaken for an unallocated grain.
   w.fill = (char)(1 + rng() % 250);
   return w;
}

// Fifty killed writers in five groups of ten, so that each group stays well
// inside the test time limit when the machine's syncs are slow; every run
// draws the same kill point as it would in one sequence.
class SparseExtentCrashTest : public SparseExtentTest,
                              public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SparseExtentCrashTest, AKilledWriterLeavesEveryAcknowledgedWriteAndSaneEntries)
{
   constexpr uint32_t kRunsPerGroup = 10;
   Make(R"({"capacity":140000,"grainSize":16})", "base.tqdk");
   std::string base = filetest::ReadAll(Path("base.tqdk"));
   std::mt19937 rng(6);
   const uint32_t first = GetParam() * kRunsPerGroup;
   // Each run takes one number from rng, so a group skips those of the runs before it: group 2
   // begins at run 20 and drops 20 numbers.
   rng.discard(first);
   for (uint32_t run = first; run < first + kRunsPerGroup; run++) {
      SCOPED_TRACE(run);
      // Each run starts from the same clean bytes, not from the file the previous writer left
      // behind.
      sparsetest::WriteText(Path("x.tqdk"), base);
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
         close(fds[0]);
         SparseExtent *e = nullptr;
         if (DISKLIB_FAILED(Open("x.tqdk", 0, &e))) {
            // The child leaves through _exit so that it does not run the exit handlers or flush
            // the buffered output it inherited from the test process.
            _exit(1);
         }
         // 400 slots of 350 sectors make up the capacity of 140000 exactly.
         for (uint32_t j = 0; j < 400; j++) {
            CrashWrite w = CrashWriteAt(run, j);
            std::vector<char> buf(w.count * 512, w.fill);
            if (DISKLIB_FAILED(SparseExtent_WriteSync(e, w.start, w.count, buf.data()))) {
               _exit(2);
            }
            // Every fourth write is followed by a sync, and only if that succeeds is the count j +
            // 1 reported. A number in the pipe thus stands for writes that have been synced, 4 for
            // the first report.
            if (j % 4 == 3 && DISKLIB_SUCCEEDED(SparseExtent_SyncData(e))) {
               uint32_t acked = j + 1;
               if (write(fds[1], &acked, sizeof acked) != sizeof acked) {
                  _exit(3);
               }
            }
         }
         // Leaves without closing the extent, so the file stays marked unclean even if the child
         // finishes before the kill.
         _exit(0);
      }
      // The parent must give up its own write end; otherwise the read below would wait for ever if
      // the child died early.
      close(fds[1]);
      // At most 40 reports, or 160 acknowledged writes, are awaited out of 400, so the kill
      // usually falls while the child is still writing.
      uint32_t want = 1 + rng() % 40, acked = 0, got = 0;
      while (got < want && read(fds[0], &acked, sizeof acked) == sizeof acked) {
         got++;
      }
      kill(pid, SIGKILL);
      int status = 0;
      // Waits until the child is gone, so that nothing changes the file while it is being
      // examined.
      waitpid(pid, &status, 0);
      close(fds[0]);
      // Zero means the child never reported, for instance because its open failed; without this
      // check the loop over acknowledged writes would verify nothing.
      ASSERT_GT(acked, 0u);
      // A redundant table may lag its primary: the checker's to mend.
      EXPECT_EQ(RefRead("x.tqdk", "[p for p in d[\"problems\"] if \"RGT\" not in p], "
                                  "d[\"header\"][\"uncleanShutdown\"]"),
                "[] 1");
      std::string raw = filetest::ReadAll(Path("x.tqdk.raw"));
      // Only acknowledged writes are required. Later ones may be present, partial or absent, and
      // nothing is said about them.
      for (uint32_t j = 0; j < acked; j++) {
         CrashWrite w = CrashWriteAt(run, j);
         ASSERT_EQ(raw.substr(w.start * 512, w.count * 512), std::string(w.count * 512, w.fill))
            << "write " << j;
      }
      SparseExtent *e = nullptr;
      EXPECT_EQ(Code(Open("x.tqdk", DISKLIB_OPEN_RDONLY, &e)), DISKLIBERR_NEEDSREPAIR);
   }
}

// Range leaves out its upper end, so the groups are 0 to 4 and cover runs 0 to 49.
INSTANTIATE_TEST_SUITE_P(Groups, SparseExtentCrashTest, ::testing::Range(0u, 5u));

} // namespace
