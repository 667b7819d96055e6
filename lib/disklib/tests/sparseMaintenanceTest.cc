// Sparse extent upkeep on fixtures of the independent writer: in-place
// shrink, fragmentation and the allocated-chunk bitmap.
#include <gtest/gtest.h>
#include <stdio.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/sparse/sparseCheck.h"
#include "disklib/sparse/sparseExtent.h"
#include "disklib/sparse/sparseExtentInt.h"
#include "disklib/sparse/sparseExtentTable.h"
#include "disklib/sparse/sparseMaintenance.h"
#include "disklib/tests/sparseTestUtil.h"
#include "datastruct/bitvector.h"
#include "objlib/objlib.h"

namespace {

// Exercises the upkeep of sparse extents: dropping zero or invalidated grains, rewriting a file in
// virtual order, and reporting fragmentation and allocation. A test builds an image from JSON,
// changes it through the library, then has a separate reader judge the resulting file and its raw
// content, so the library's own reading is not the sole witness. Some tests call the sparse
// functions directly, others go through the extent's function table with an async token. Later
// tests route file requests through a recording back end to check sync order, or kill a forked
// process in mid-rewrite and require the same disk content afterwards.
uint32_t Code(DiskLibError err) { return DISKLIB_ERROR_CODE(err); }

class SparseMaintenanceTest : public filetest::TempDirTest {
public:
   void SetUp() override
   {
      // The base fixture goes first on the way up and last on the way down, so the library is live
      // only while the temporary directory exists.
      filetest::TempDirTest::SetUp();
      ASSERT_TRUE(DiskLib_Init());
   }
   void TearDown() override
   {
      DiskLib_Exit();
      filetest::TempDirTest::TearDown();
   }
   // Builds the fixture and opens it in one step. The checks here are EXPECT because gtest's
   // ASSERT macros cannot be used in a function that returns a value, so callers test the pointer
   // themselves before going on.
   SparseExtent *Open(const std::string &json, const std::string &name = "x.tqdk")
   {
      EXPECT_TRUE(sparsetest::Make(json, Path(name)));
      SparseExtent *e = nullptr;
      // The open call takes an extent line rather than a bare path: the file name stands in quotes
      // and a type word may follow, as in "x.tqdk"dunfsSparse further down. The name is resolved
      // against dir_.
      std::string line = "\"" + name + "\"";
      EXPECT_EQ(Code(SparseExtent_OpenFile(line.c_str(), dir_.c_str(), 0, 0, &e)), 0u);
      return e;
   }
   // Evaluates a Python expression over the parsed image d and returns its printed form, which is
   // why expected values look like Python lists and dicts. It also leaves the raw disk content in
   // name.raw; calls with the query "0" are made for that file alone.
   std::string Ref(const std::string &name, const std::string &query)
   {
      return sparsetest::Read(Path(name), Path(name + ".raw"), false, query);
   }
};

// Outcome of one slot call. If the completion never runs, called stays false and error stays 0, so
// a refused call shows up as success here and has to be judged by the slot's return value.
struct Done {
   bool called = false;
   DiskLibError error = 0;
   uint64_t left = 0;
};

void OnDone(void *data, DiskLibError error)
{
   Done *d = static_cast<Done *>(data);
   d->called = true;
   d->error = error;
}

/* What the copy saw of the merge limit while it ran. */
int32_t gMergeSeen = -1;
// Progress callback that samples the process-wide option while the rewrite runs, since the option
// is expected to be back at its old value once the slot returns. Returning true lets the work
// continue.
bool SeeMergeLimit(void *, uint64_t, uint64_t)
{
   gMergeSeen = DiskLib_GetOptions()->maxNumGrainsCoalesced;
   return true;
}
// Returning false from a progress callback asks the operation to stop, which the cancelled case
// expects to see as DISKLIBERR_CANCELLED in the completion.
bool CancelAtOnce(void *, uint64_t, uint64_t) { return false; }

enum SlotOp { DEFRAGMENT, SHRINK };

/* Opens x.tqdk through the table, as a link does. */
DiskExtent *OpenTable(const std::string &dir, const char *line = "\"x.tqdk\"",
                      uint32_t flags = 0)
{
   ExtentOpenParams p = {};
   p.extentType = EXTENT_TYPE_SPARSE;
   p.openFlags = flags;
   DiskExtent *e = nullptr;
   DiskLibError err = SparseExtentInterface.Open(&p, line, dir.c_str(), 0, nullptr, &e);
   EXPECT_EQ(Code(err), 0u);
   return e;
}

/* Runs the slot with a token over the capacity; *returned is its answer. */
Done RunSlot(DiskExtent *e, SlotOp op, bool child, uint32_t mode, const char *tmpDir,
             DiskLibProgressRecord *progress, DiskLibError *returned)
{
   // The token and its client data are locals of this function, so the slot must have finished
   // with both before it returns. An implementation that completed later from another thread would
   // write into a dead stack frame.
   Done d;
   DiskLibAsyncToken token = {};
   // The slot counts this down as it works. Capacity 20000 gives 20000 * 512 = 10240000 bytes, and
   // a successful run must bring it to exactly 0.
   token.bytesRemaining = e->params.sectors * 512;
   token.completion = OnDone;
   token.clientData = &d;
   *returned = op == DEFRAGMENT
                  ? e->iface->Defragment(e, &token, progress, tmpDir)
                  : e->iface->Shrink(e, &token, progress, child, mode, tmpDir);
   // Read after the slot call, because the completion only receves the client data pointer and
   // cannot see the token.
   d.left = token.bytesRemaining;
   return d;
}

// Grains 0 and 5 occupy the first and second places after the overhead. Once grain 0 is zeroed and
// dropped, grain 5 is copied down into its place and the file is cut, leaving 128 sectors of data
// instead of 256.
TEST_F(SparseMaintenanceTest, InPlaceShrinkMovesTheLastGrainIntoTheHole)
{
   const char *json = R"({"capacity":20000,"grains":[[0,1],[5,2]]})";
   ASSERT_TRUE(sparsetest::Make(json, Path("x.tqdk")));
   // The overhead is a sector count: header and tables come before it and the first allocated
   // grain starts there, so multiplied by 512 it is the byte offset to overwrite.
   uint64_t overhead = std::stoull(Ref("x.tqdk", "d[\"header\"][\"overHead\"]"));
   /* Grain 0 is allocated first and holds zeros only. */
   FILE *f = fopen(Path("x.tqdk").c_str(), "r+b");
   ASSERT_NE(f, nullptr);
   std::vector<char> zeros(128 * 512, 0);
   fseek(f, (long)(overhead * 512), SEEK_SET);
   fwrite(zeros.data(), 1, zeros.size(), f);
   fclose(f);
   // Taken after the zeros are written, so the reference content already has grain 0 as zeros.
   // Taking it earlier would make the later comparison fail.
   Ref("x.tqdk", "0");
   std::string before = filetest::ReadAll(Path("x.tqdk.raw"));

   SparseExtent *e = nullptr;
   ASSERT_EQ(Code(SparseExtent_OpenFile("\"x.tqdk\"", dir_.c_str(), 0, 0, &e)), 0u);
   // In-place shrinking is refused for a child. The refusal comes first, on the same open extent,
   // so the next line also shows that it left the extent usable.
   EXPECT_EQ(Code(SparseExtentShrinkInPlace(e, true, nullptr)), (uint32_t)DISKLIBERR_INVAL);
   ASSERT_EQ(Code(SparseExtentShrinkInPlace(e, false, nullptr)), 0u);
   EXPECT_EQ(Code(SparseExtent_CloseFile(e)), 0u);

   EXPECT_EQ(Ref("x.tqdk", "d[\"grains\"], d[\"fileSectors\"] - d[\"header\"][\"overHead\"], "
                           "d[\"problems\"], d[\"gdCanonical\"]"),
             "{'5': 'data'} 128 [] True");
   EXPECT_EQ(filetest::ReadAll(Path("x.tqdk.raw")), before);
   /* Reopened, it reads as before too. */
   ASSERT_EQ(Code(SparseExtent_OpenFile("\"x.tqdk\"", dir_.c_str(), 0, 0, &e)), 0u);
   // The buffer starts as 'x' so that sectors the read fails to fill differ from the reference; a
   // zeroed buffer would hide a skipped hole.
   std::string mine(20000 * 512, 'x');
   ASSERT_EQ(Code(SparseExtent_ReadSync(e, 0, 20000, &mine[0])), 0u);
   EXPECT_TRUE(mine == before);
   EXPECT_EQ(Code(SparseExtent_CloseFile(e)), 0u);
}

// Bit n of the vector stands for chunk n of the given size. With 16-sector chunks equal to the
// grain size, bits 0 and 2 drop grains 0 and 2, and the two survivors take 2 * 16 = 32 sectors
// after the overhead.
TEST_F(SparseMaintenanceTest, InvalidatedChunksDropTheirGrains)
{
   const char *json = R"({"capacity":8192,"grainSize":16,"grains":[[0,1],[1,2],[2,3],[3,4]]})";
   ASSERT_TRUE(sparsetest::Make(json, Path("x.tqdk")));
   Ref("x.tqdk", "0");
   std::string before = filetest::ReadAll(Path("x.tqdk.raw"));
   DiskExtent *e = OpenTable(dir_);
   ASSERT_NE(e, nullptr);
   // One bit for each chunk of the whole capacity: 8192 / 16 = 512 bits. The vector belongs to the
   // test and is freed only after the calls that read it.
   BitVector *bits = BitVector_SafeAlloc(8192 / 16);
   BitVector_SetRange(bits, 0, 1, true);
   BitVector_SetRange(bits, 2, 1, true);
   /* A chunk larger than a grain cannot select grains. */
   EXPECT_EQ(Code(e->iface->InvalidateSectorChunks(e, 32, bits, nullptr)),
             (uint32_t)DISKLIBERR_INVAL);
   ASSERT_EQ(Code(e->iface->InvalidateSectorChunks(e, 16, bits, nullptr)), 0u);
   EXPECT_EQ(Code(e->iface->Close(e)), 0u);
   BitVector_Free(bits);
   EXPECT_EQ(Ref("x.tqdk", "d[\"grains\"], d[\"fileSectors\"] - d[\"header\"][\"overHead\"], "
                           "d[\"problems\"]"),
             "{'1': 'data', '3': 'data'} 32 []");
   std::string after = filetest::ReadAll(Path("x.tqdk.raw"));
   // Grains 1 and 3 start at sectors 16 and 48 and must keep their bytes even if their place in
   // the file moved. Grain 0 has lost its entry and reads as zeros.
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

// Grains are given in file order 0, 2, 1, 700, so neighbouring grains 0 and 1, and 1 and 2, do not
// follow each other in the file, which matches the expected fragmentation of 2. The allocation
// count is simply the 4 grains.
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
      // Rounded up so that a partial last chunk gets a bit too: 200000 sectors in chunks of 1024
      // need 196 bits.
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

// Runs the compacting copy on a closed file by path. Grains allocated as 150, 0, 3 must come out
// as 0, 3, 150 with the same raw content. In a child, a zero grain entry hides the parent's data,
// so it is kept as an entry although it takes no place in the allocation order.
TEST_F(SparseMaintenanceTest, CopiesPutGrainsInVirtualOrder)
{
   struct Case {
      const char *what;
      const char *json;
      uint32_t mode;
      bool child;
      const char *want;
   } cases[] = {
      {"defragment", R"({"capacity":20000,"descriptor":"# d\n","descriptorSize":20,
          "grains":[[150,1],[0,2],[3,3]]})", 0, false,
       "[0, 3, 150] {'0': 'data', '150': 'data', '3': 'data'} 1 True"},
      {"child shrunk by copy", R"({"capacity":20000,"magicGTE":true,
          "grains":[[9,1],[1,"zero"],[2,5]]})", 1, true,
       "[2, 9] {'1': 'zero', '2': 'data', '9': 'data'} 5 True"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_TRUE(sparsetest::Make(c.json, Path("c.tqdk")));
      Ref("c.tqdk", "0");
      std::string before = filetest::ReadAll(Path("c.tqdk.raw"));
      // The 20 descriptor sectors follow the one-sector header. The bytes are compared only for
      // mode 0, the case whose fixture has a descriptor.
      std::string desc = filetest::ReadAll(Path("c.tqdk")).substr(512, 20 * 512);
      ASSERT_EQ(Code(SparseExtentCopyCompact(Path("c.tqdk").c_str(), c.mode, c.child, nullptr,
                                             nullptr)),
                0u);
      // Masking the flags with 5 keeps bits 1 and 4. The fixture made with magicGTE expects 5 and
      // the plain one 1, so the copy must carry the 4 bit over.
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

// Checks that an extent stays usable through a rewrite: it is written before, rewritten through
// its slot, then read and written again through the same pointer. An extent still holding the
// replaced file would lose the late write.
TEST_F(SparseMaintenanceTest, TheSlotsRewriteAnOpenExtentThatStaysInUse)
{
   struct Case {
      const char *what;
      const char *json;
      SlotOp op;
      bool child;
      uint32_t mode;
      const char *want;
   } cases[] = {
      {"defragment", R"({"capacity":20000,"descriptor":"# d\n","descriptorSize":20,
          "grains":[[150,1],[0,2],[3,3]]})", DEFRAGMENT, false, 0,
       "[0, 3, 150] {'0': 'data', '150': 'data', '3': 'data'} 1 []"},
      {"base shrunk by copy loses its zero grains", R"({"capacity":20000,"magicGTE":true,
          "grains":[[9,1],[1,"zero"],[2,5]]})", SHRINK, false, 0,
       "[0, 2, 9] {'0': 'data', '2': 'data', '9': 'data'} 1 []"},
      {"child shrunk by copy keeps them", R"({"capacity":20000,"magicGTE":true,
          "grains":[[9,1],[1,"zero"],[2,5]]})", SHRINK, true, 2,
       "[0, 2, 9] {'0': 'data', '1': 'zero', '2': 'data', '9': 'data'} 5 []"},
      {"stream-optimised defragment", R"({"kind":"stream","capacity":20000,
          "grains":[[9,1],[2,5]]})", DEFRAGMENT, false, 0,
       "[0, 2, 9] {'0': 'data', '2': 'data', '9': 'data'} 196609 []"},
      {"base shrunk in place", R"({"capacity":20000,"grains":[[9,1],[2,5]]})", SHRINK, false, 1,
       "[9, 2, 0] {'0': 'data', '2': 'data', '9': 'data'} 1 []"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_TRUE(sparsetest::Make(c.json, Path("x.tqdk")));
      Ref("x.tqdk", "0");
      std::string before = filetest::ReadAll(Path("x.tqdk.raw"));
      DiskExtent *e = OpenTable(dir_);
      ASSERT_NE(e, nullptr);
      /* A grain written through the open extent before the rewrite is
       * part of what it copies. */
      std::string first = sparsetest::RefGrain(7, 0, 1);
      // Only sector 0 is written, but that gives grain 0 a place where the fixture had none. This
      // is why expected lists contain 0 for fixtures that name only grains 9 and 2, and why the
      // in-place case ends in the order 9, 2, 0.
      ASSERT_EQ(Code(SparseExtent_WriteSync(SparseExtentOf(e), 0, 1, first.data())), 0u);
      before.replace(0, 512, first);

      DiskLibProgressRecord progress = {};
      progress.max = e->params.sectors;
      progress.step = 1;
      progress.callback = SeeMergeLimit;
      // Reset for each case, so that a progress callback that never runs leaves -1 and fails the
      // check below instead of passing on the previous case's value.
      gMergeSeen = -1;
      DiskLibError returned = 0;
      Done d = RunSlot(e, c.op, c.child, c.mode, nullptr, &progress, &returned);
      // DISKLIBERR_ASYNC is the success answer of a slot: the real result travels through the
      // completion, so both have to be checked.
      EXPECT_EQ(Code(returned), (uint32_t)DISKLIBERR_ASYNC);
      EXPECT_TRUE(d.called);
      EXPECT_EQ(Code(d.error), 0u);
      EXPECT_EQ(d.left, 0u);
      // The copying modes run with the merge limit lowered to 1, while mode 1 shrinks in place and
      // leaves it at 10. The next line checks that a copy puts the shared option back.
      EXPECT_EQ(gMergeSeen, c.mode == 1 ? 10 : 1);
      EXPECT_EQ(DiskLib_GetOptions()->maxNumGrainsCoalesced, 10);
      EXPECT_FALSE(filetest::Exists(Path("x.tqdk-dfgshkgrw-tmp")));

      /* The extent reads as before and takes writes into its new file. */
      std::string mine(e->params.sectors * 512, 'x');
      ASSERT_EQ(Code(SparseExtent_ReadSync(SparseExtentOf(e), 0, e->params.sectors, &mine[0])), 0u);
      EXPECT_TRUE(mine == before);
      std::string late = sparsetest::RefGrain(8, 0, 1);
      // Sector 4 * 128 = 512 opens grain 4, which none of the fixtures has, so the write must
      // allocate a new grain at the end of the rewritten file.
      ASSERT_EQ(Code(SparseExtent_WriteSync(SparseExtentOf(e), 4 * 128, 1, late.data())), 0u);
      before.replace(4 * 128 * 512, 512, late);
      ASSERT_EQ(Code(e->iface->Close(e)), 0u);

      // The late write is left out of the comparison: [:-1] drops the last allocated grain and the
      // filter drops key 4. The mask 0x30005 also keeps the two high bits of the stream-optimised
      // fixture, whose expected 196609 is 0x30001.
      EXPECT_EQ(Ref("x.tqdk", "d[\"allocationOrder\"][:-1], "
                              "{k: v for k, v in d[\"grains\"].items() if k != \"4\"}, "
                              "d[\"header\"][\"flags\"] & 0x30005, d[\"problems\"]"),
                c.want);
      EXPECT_TRUE(filetest::ReadAll(Path("x.tqdk.raw")) == before);
   }
}

uint64_t NoSpace(const char *) { return 0; }
// Reports 2^40 bytes for a directory whose path contains "spare" and none elsewhere, so a copy can
// succeed only by using the other directory.
uint64_t RoomOnlyInSpare(const char *dir) { return strstr(dir, "spare") != nullptr ? 1ull << 40 : 0; }

// Separates two kinds of failure. Bad arguments and unsupported files are refused in the return
// value with no completion, while trouble met by the work itself returns DISKLIBERR_ASYNC and
// reaches the caller through the token. Neither may leave a temporary file behind in either
// directory.
TEST_F(SparseMaintenanceTest, TheSlotsRefuseOrFailLeavingTheFile)
{
   const char *base = R"({"capacity":20000,"grains":[[9,1],[2,5]]})";
   ASSERT_EQ(mkdir(Path("spare").c_str(), 0755), 0);
   struct Case {
      const char *what;
      const char *json;
      const char *line;
      SlotOp op;
      bool child;
      uint32_t mode;
      uint64_t (*space)(const char *);
      const char *tmpDir;
      bool cancel;
      DiskLibErrorCode returned;   /* ASYNC: the token carries done */
      DiskLibErrorCode done;
   } cases[] = {
      {"in place on a child", base, "\"x.tqdk\"", SHRINK, true, 1, nullptr, nullptr, false,
       DISKLIBERR_INVAL, DISKLIBERR_SUCCESS},
      {"unknown mode", base, "\"x.tqdk\"", SHRINK, false, 3, nullptr, nullptr, false,
       DISKLIBERR_INVAL, DISKLIBERR_SUCCESS},
      {"in place on a legacy file", R"({"kind":"cowd","capacity":20000,"grains":[[0,1]]})",
       "\"x.tqdk\"", SHRINK, false, 1, nullptr, nullptr, false, DISKLIBERR_INVAL,
       DISKLIBERR_SUCCESS},
      {"dunfsSparse defragment", R"({"kind":"cowd","capacity":20000,"grainSize":2,
          "cowd":{"dunfs":true},"grains":[[4097,1]]})", "\"x.tqdk\"dunfsSparse", DEFRAGMENT,
       false, 0, nullptr, nullptr, false, DISKLIBERR_NOTSUPPORTED, DISKLIBERR_SUCCESS},
      {"dunfsSparse shrink", R"({"kind":"cowd","capacity":20000,"grainSize":2,
          "cowd":{"dunfs":true},"grains":[[4097,1]]})", "\"x.tqdk\"dunfsSparse", SHRINK,
       false, 0, nullptr, nullptr, false, DISKLIBERR_NOTSUPPORTED, DISKLIBERR_SUCCESS},
      {"no room anywhere", base, "\"x.tqdk\"", DEFRAGMENT, false, 0, NoSpace,
       "spare", false, DISKLIBERR_ASYNC, DISKLIBERR_NOSPACE},
      {"no room and no other directory", base, "\"x.tqdk\"", SHRINK, false, 0,
       RoomOnlyInSpare, nullptr, false, DISKLIBERR_ASYNC, DISKLIBERR_NOSPACE},
      {"cancelled", base, "\"x.tqdk\"", DEFRAGMENT, false, 0, nullptr, nullptr, true,
       DISKLIBERR_ASYNC, DISKLIBERR_CANCELLED},
      {"read-only", base, nullptr, SHRINK, false, 0, nullptr, nullptr, false,
       DISKLIBERR_ASYNC, DISKLIBERR_RDONLY},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_TRUE(sparsetest::Make(c.json, Path("x.tqdk")));
      std::string bytes = filetest::ReadAll(Path("x.tqdk"));
      // A null line in the table selects a read-only open of the ordinary file name; the other
      // cases open with their own line and no flags.
      DiskExtent *e = c.line != nullptr ? OpenTable(dir_, c.line)
                                        : OpenTable(dir_, "\"x.tqdk\"", DISKLIB_OPEN_RDONLY);
      ASSERT_NE(e, nullptr);
      SparseExtentTestSetFreeSpace(c.space);
      DiskLibProgressRecord progress = {};
      progress.max = e->params.sectors;
      progress.step = 1;
      progress.callback = c.cancel ? CancelAtOnce : nullptr;
      std::string tmpDir = c.tmpDir != nullptr ? Path(c.tmpDir) : "";
      DiskLibError returned = 0;
      // A missing directory is passed on as null and not as an empty string, so the case without
      // another directory really offers none.
      Done d = RunSlot(e, c.op, c.child, c.mode, c.tmpDir != nullptr ? tmpDir.c_str() : nullptr,
                       &progress, &returned);
      // The free space hook is global, so it is taken out before any check can leave the test,
      // otherwise the false figures would reach later work.
      SparseExtentTestSetFreeSpace(nullptr);
      EXPECT_EQ(Code(returned), (uint32_t)c.returned);
      EXPECT_EQ(d.called, c.returned == DISKLIBERR_ASYNC);
      EXPECT_EQ(Code(d.error), (uint32_t)c.done);
      EXPECT_FALSE(filetest::Exists(Path("x.tqdk-dfgshkgrw-tmp")));
      EXPECT_FALSE(filetest::Exists(Path("spare/x.tqdk-dfgshkgrw-tmp")));
      ASSERT_EQ(Code(e->iface->Close(e)), 0u);
      // The byte comparison is limited to fixtures whose JSON does not mention cowd, so legacy
      // files are checked here only by their error codes.
      if (strstr(c.json, "cowd") == nullptr) {
         EXPECT_TRUE(filetest::ReadAll(Path("x.tqdk")) == bytes);
      }
   }
   // Continues on the file left by the last case, which still has its grains in the order 9, 2.
   // The defragment that follows must therefore turn the allocation order into 2, 9.
   DiskExtent *e = OpenTable(dir_);
   ASSERT_NE(e, nullptr);
   DiskLibAsyncToken token = {};
   EXPECT_EQ(Code(e->iface->ShrinkCancel(e, &token)), (uint32_t)DISKLIBERR_NOTSUPPORTED);
   /* The other directory is used when the file's own is full. */
   SparseExtentTestSetFreeSpace(RoomOnlyInSpare);
   std::string spare = Path("spare/");
   DiskLibError returned = 0;
   Done d = RunSlot(e, DEFRAGMENT, false, 0, spare.c_str(), nullptr, &returned);
   SparseExtentTestSetFreeSpace(nullptr);
   EXPECT_EQ(Code(returned), (uint32_t)DISKLIBERR_ASYNC);
   EXPECT_EQ(Code(d.error), 0u);
   EXPECT_FALSE(filetest::Exists(Path("spare/x.tqdk-dfgshkgrw-tmp")));
   ASSERT_EQ(Code(e->iface->Close(e)), 0u);
   EXPECT_EQ(Ref("x.tqdk", "d[\"allocationOrder\"], d[\"problems\"]"), "[2, 9] []");
}

// The grain lists show what each rewrite keeps: shrinking a root drops the zeroed grain 3,
// defragmenting keeps it, and so does shrinking a child. The expected flags differ in the lowest
// bit, 27 for a root and 26 for a child, and header fields such as generation and parent name must
// survive the copy.
TEST_F(SparseMaintenanceTest, LegacyFilesAreCopiedWithTheirHeader)
{
   struct Case {
      const char *what;
      bool root;
      SlotOp op;
      const char *want;
   } cases[] = {
      {"root defragmented", true, DEFRAGMENT, "[0, 3, 5] 27"},
      {"root shrunk by copy", true, SHRINK, "[0, 5] 27"},
      /* A legacy child has no zero-grain entry: its zeros stay data. */
      {"child shrunk by copy", false, SHRINK, "[0, 3, 5] 26"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::string json = std::string(R"({"kind":"cowd","capacity":20000,"cowd":{"root":)") +
                         (c.root ? "true" : "false") +
                         R"(,"generation":7,"parentFileName":"p.tqdk"},
                         "grains":[[5,1],[3,2],[0,3]]})";
      ASSERT_TRUE(sparsetest::Make(json, Path("x.tqdk")));
      /* Grain 3, the second in the file, holds zeros. */
      std::string bytes = filetest::ReadAll(Path("x.tqdk"));
      uint32_t freeSector = 0;
      memcpy(&freeSector, bytes.data() + 28, 4);
      // The free sector field at byte 28 points just past the last grain. With three grains of 16
      // sectors, they start at 48, 32 and 16 sectors before it, so going back 2 * 16 reaches the
      // second one, grain 3.
      memset(&bytes[(freeSector - 2 * 16) * 512], 0, 16 * 512);
      sparsetest::WriteText(Path("x.tqdk"), bytes);
      std::string header = "d[\"header\"][\"generation\"], d[\"header\"][\"numSectors\"], "
                           "d[\"header\"][\"totalCapacity\"], d[\"header\"][\"version\"], "
                           "d[\"header\"].get(\"parentFileName\")";
      std::string headerBefore = Ref("x.tqdk", header);
      std::string before = filetest::ReadAll(Path("x.tqdk.raw"));
      DiskExtent *e = OpenTable(dir_);
      ASSERT_NE(e, nullptr);
      DiskLibError returned = 0;
      Done d = RunSlot(e, c.op, !c.root, 0, nullptr, nullptr, &returned);
      EXPECT_EQ(Code(returned), (uint32_t)DISKLIBERR_ASYNC);
      EXPECT_EQ(Code(d.error), 0u);
      ASSERT_EQ(Code(e->iface->Close(e)), 0u);
      EXPECT_EQ(Ref("x.tqdk", "[int(g) for g in d[\"grains\"]], d[\"header\"][\"flags\"]"),
                c.want);
      EXPECT_EQ(Ref("x.tqdk", header), headerBefore);
      EXPECT_TRUE(filetest::ReadAll(Path("x.tqdk.raw")) == before);
   }
}

/* A base of 24 grains of 16 sectors, every other one holding zeros. */
std::string HoledBase(const std::string &path)
{
   // Place g in the file holds virtual grain g * 3, so grains 0, 3, 6 up to 69 are allocated with
   // gaps between them. The seed g + 1 gives each its own content.
   std::string json = R"({"capacity":8192,"grainSize":16,"grains":[)";
   for (int g = 0; g < 24; g++) {
      json += (g ? "," : "") + std::string("[") + std::to_string(g * 3) + "," +
              std::to_string(g + 1) + "]";
   }
   json += "]}";
   EXPECT_TRUE(sparsetest::Make(json, path));
   std::string bytes = filetest::ReadAll(path);
   uint64_t overhead = 0;
   // Reads the overhead straight from the header at byte 64, in sectors. Places 0, 2, 4 and so on
   // are then zeroed in memory only: the file at path keeps its data, and callers write the
   // returned bytes where they need them.
   memcpy(&overhead, bytes.data() + 64, 8);
   for (int g = 0; g < 24; g += 2) {
      memset(&bytes[(overhead + g * 16) * 512], 0, 16 * 512);
   }
   return bytes;
}

/* What the recording back end saw, in order. */
struct RecordedOp {
   char kind;   /* 'W' write, 'S' sync, 'T' truncate */
   uint64_t offset;
   uint64_t length;
};
std::vector<RecordedOp> gRecorded;
const ObjLibBackendOps *gFileOps = nullptr;
constexpr char kRecScheme[] = "rec://";

// Not const because RegisterRecorder fills it at run time from the file back end's table, while
// the const backend record below only holds its address.
ObjLibBackendOps gRecOps;
const ObjLibBackend gRecBackend = {"rec", &gRecOps, nullptr, nullptr};

ObjLibError RecOpen(const ObjLibObjParams *params, uint32_t areaSize, ObjLibObject **object)
{
   ObjLibObjParams plain = *params;
   plain.path = params->path + strlen(kRecScheme);
   ObjLibError err = gFileOps->open(&plain, areaSize, object);
   if (err == OBJLIB_SUCCESS) {
      /* Its requests come back here. */
      (*object)->backend = &gRecBackend;
   }
   return err;
}
// Records a write when it is queued, before the file back end handles it, so the log shows the
// order of issue. Reads pass through without an entry.
ObjLibError RecQueue(ObjLibObject *obj, ObjLibIORequest *request)
{
   if (request->write) {
      gRecorded.push_back({'W', request->offset, request->length});
   }
   return gFileOps->queue(obj, request);
}
ObjLibError RecSync(ObjLibObject *obj)
{
   gRecorded.push_back({'S', 0, 0});
   return gFileOps->sync(obj);
}
ObjLibError RecTruncate(ObjLibObject *obj, uint64_t size, void *pointer)
{
   gRecorded.push_back({'T', size, 0});
   return gFileOps->truncate(obj, size, pointer);
}

/* The file back end with its writes, syncs and truncates recorded. */
void RegisterRecorder()
{
   gFileOps = ObjLib_GetBackendOps(OBJLIB_TYPE_FILE);
   ASSERT_NE(gFileOps, nullptr);
   gRecOps = *gFileOps;
   gRecOps.init = nullptr;
   gRecOps.exit = nullptr;
   gRecOps.open = RecOpen;
   gRecOps.queue = RecQueue;
   gRecOps.sync = RecSync;
   gRecOps.truncate = RecTruncate;
   ASSERT_TRUE(ObjLib_RegisterDynamicBE(&gRecBackend, nullptr));
}

/*
 * In-place shrink and invalidation never switch between grain data and
 * tables without a sync between: a dropped grain's entry is stable before
 * its place takes other data, moved data before an entry points at it, and
 * the tables before the file is cut.
 */
TEST_F(SparseMaintenanceTest, RewritesInPlaceSyncBetweenDataAndTables)
{
   RegisterRecorder();
   for (bool invalidate : {false, true}) {
      SCOPED_TRACE(invalidate ? "invalidate" : "shrink");
      std::string base = HoledBase(Path("x.tqdk"));
      sparsetest::WriteText(Path("x.tqdk"), base);
      uint64_t overhead = 0;
      memcpy(&overhead, base.data() + 64, 8);
      DiskLib_GetOptions()->sparseMaxFileSizeCheck = 0;
      std::string line = "\"" + std::string(kRecScheme) + Path("x.tqdk") + "\"";
      SparseExtent *e = nullptr;
      ASSERT_EQ(Code(SparseExtent_OpenFile(line.c_str(), nullptr, 0, 0, &e)), 0u);
      gRecorded.clear();
      BitVector *bits = BitVector_SafeAlloc(8192 / 16);
      // Selects places 1, 5, 9, 13, 17 and 21, which hold real data, by their grain numbers 3, 15,
      // 27 and so on. Only the invalidate round uses the bits; the shrink round finds its own
      // victims among the zeroed places.
      for (int g = 1; g < 24; g += 4) {
         BitVector_SetRange(bits, (uint64_t)g * 3, 1, true);
      }
      ASSERT_EQ(Code(invalidate ? SparseExtentInvalidateChunks(e, 16, bits, nullptr)
                                : SparseExtentShrinkInPlace(e, false, nullptr)),
                0u);
      BitVector_Free(bits);
      // Copied before the close, so that the requests of closing do not count as part of the
      // rewrite.
      std::vector<RecordedOp> ops = gRecorded;
      EXPECT_EQ(Code(SparseExtent_CloseFile(e)), 0u);
      DiskLib_GetOptions()->sparseMaxFileSizeCheck = 1;

      int dataWrites = 0, tableWrites = 0;
      // Walks the log as a small state machine: a sync clears the state, and a write may only
      // repeat the kind already pending. A log of M, S, D, S, M, S, T passes, while D followed
      // directly by M fails.
      char last = 0;   /* 'D' data or 'M' tables since the last sync */
      bool truncated = false;
      for (const RecordedOp &op : ops) {
         if (op.kind == 'S') {
            last = 0;
         } else if (op.kind == 'T') {
            EXPECT_EQ(last, 0) << "the cut follows synced tables";
            truncated = true;
         } else if (op.offset == 0 && op.length == 512) {
            /* the header's unclean mark */
         } else {
            char now = op.offset >= overhead * 512 ? 'D' : 'M';
            (now == 'D' ? dataWrites : tableWrites)++;
            EXPECT_TRUE(last == 0 || last == now)
               << (now == 'D' ? "data after unsynced tables" : "tables after unsynced data")
               << " at " << op.offset;
            last = now;
         }
      }
      // Guards against an empty pass: with no data moved, no tables written or no cut, the
      // ordering checks above would hold without testing anything.
      EXPECT_GT(dataWrites, 0);
      EXPECT_GT(tableWrites, 0);
      EXPECT_TRUE(truncated);
      /* It reads as the reference reads it. */
      EXPECT_EQ(Ref("x.tqdk", "d[\"problems\"]"), "[]");
   }
}

/*
 * A write session syncs before its clean mark; one that only read leaves the
 * file untouched and asks nothing of the disk at its close.
 */
TEST_F(SparseMaintenanceTest, AClosedSessionSyncsOnlyWhatItWrote)
{
   RegisterRecorder();
   std::string base = HoledBase(Path("x.tqdk"));
   for (bool write : {false, true}) {
      SCOPED_TRACE(write ? "written" : "read only");
      sparsetest::WriteText(Path("x.tqdk"), base);
      std::string line = "\"" + std::string(kRecScheme) + Path("x.tqdk") + "\"";
      SparseExtent *e = nullptr;
      ASSERT_EQ(Code(SparseExtent_OpenFile(line.c_str(), nullptr, 0, 0, &e)), 0u);
      gRecorded.clear();
      std::vector<char> sector(512, 'w');
      std::vector<char> mine(16 * 512);
      ASSERT_EQ(Code(SparseExtent_ReadSync(e, 0, 16, mine.data())), 0u);
      if (write) {
         // Sector 20 lies in grain 1, which covers sectors 16 to 31 and has no place in the base,
         // so this write allocates a grain and changes the tables as well as data.
         ASSERT_EQ(Code(SparseExtent_WriteSync(e, 20, 1, sector.data())), 0u);
      }
      EXPECT_EQ(Code(SparseExtent_CloseFile(e)), 0u);
      std::vector<RecordedOp> ops = gRecorded;
      if (!write) {
         // gtest evaluates the streamed message only when the check fails, so ops[0] is not
         // touched while the list is empty.
         EXPECT_TRUE(ops.empty()) << ops.size() << " requests, the first " << ops[0].kind;
         EXPECT_EQ(filetest::ReadAll(Path("x.tqdk")), base);
         continue;
      }
      /* The last request is the clean header, after a sync of what came before. */
      ASSERT_GE(ops.size(), 3u);
      EXPECT_EQ(ops.back().kind, 'S');
      EXPECT_EQ(ops[ops.size() - 2].kind, 'W');
      EXPECT_EQ(ops[ops.size() - 2].offset, 0u);
      EXPECT_EQ(ops[ops.size() - 3].kind, 'S');
      Ref("x.tqdk", "0");
      std::string raw = filetest::ReadAll(Path("x.tqdk.raw"));
      EXPECT_EQ(raw.substr(20 * 512, 512), std::string(512, 'w'));
   }
}

// Reuses the fixture and adds a flag: true kills an in-place shrink, false a defragment by copy.
class SparseCrashTest : public SparseMaintenanceTest,
                        public ::testing::WithParamInterface<bool> {};

/* 50 kills at random moments of one rewrite. */
TEST_P(SparseCrashTest, KilledRewritesLeaveTheSameDisk)
{
   const bool inPlace = GetParam();
   std::string base = HoledBase(Path("h.tqdk"));
   sparsetest::WriteText(Path("x.tqdk"), base);
   Ref("x.tqdk", "0");
   const std::string before = filetest::ReadAll(Path("x.tqdk.raw"));
   const uint64_t sectors = before.size() / 512;
   // A fixed seed repeats the same series of delays, though where each kill lands still depends on
   // how fast the child runs.
   std::mt19937 rng(inPlace ? 11 : 12);
   int unclean = 0;
   int leftovers = 0;
   for (int run = 0; run < 50; run++) {
      SCOPED_TRACE(run);
      sparsetest::WriteText(Path("x.tqdk"), base);
      // Removes what a killed earlier run left, so that the leftovers count below reflects this
      // run alone.
      unlink(Path("x.tqdk-dfgshkgrw-tmp").c_str());
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
         close(fds[0]);
         DiskExtent *e = OpenTable(dir_);
         char go = 1;
         // The byte tells the parent that the extent is open, so the delay is spent on the rewrite
         // and not on process start or opening.
         if (e == nullptr || write(fds[1], &go, 1) != 1) {
            // The child leaves through _exit so that it does not run the test program's exit
            // handlers or clean up the directory it shares with the parent. The codes tell the
            // stages apart: 3 for the open, 1 for the rewrite, 2 for the close.
            _exit(3);
         }
         DiskLibError returned = 0;
         Done d = RunSlot(e, inPlace ? SHRINK : DEFRAGMENT, false, inPlace ? 1 : 0, nullptr,
                          nullptr, &returned);
         if (DISKLIB_ERROR_CODE(returned) != DISKLIBERR_ASYNC || DISKLIB_FAILED(d.error)) {
            _exit(1);
         }
         _exit(DISKLIB_FAILED(e->iface->Close(e)) ? 2 : 0);
      }
      // The parent must close its write end first. If the child dies before sending its byte, the
      // read then returns 0 and fails the check instead of waiting forever.
      close(fds[1]);
      char go = 0;
      ASSERT_EQ(read(fds[0], &go, 1), 1);
      close(fds[0]);
      usleep((useconds_t)(rng() % 4000));
      // The child may already have finished; until waitpid collects it the process id stays taken,
      // so the signal cannot hit another process. Its status is then a normal exit 0, which the
      // check below accepts.
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
      /* A killed copy leaves its temporary file for the next one to remove. */
      leftovers += filetest::Exists(Path("x.tqdk-dfgshkgrw-tmp"));
      /* An unclean file asks for the check; its repair loses nothing. */
      SparseExtent *e = nullptr;
      DiskLibError err =
         SparseExtent_OpenFile("\"x.tqdk\"", dir_.c_str(), DISKLIB_OPEN_RDONLY, 0, &e);
      if (Code(err) == DISKLIBERR_NEEDSREPAIR) {
         unclean++;
         // A file that needs repair is opened with the no-I/O flag for the check and the repair,
         // then opened again as an ordinary reader. The check's findings drive the repair and are
         // freed only after it.
         ASSERT_EQ(Code(SparseExtent_OpenFile("\"x.tqdk\"", dir_.c_str(), DISKLIB_OPEN_NOIO, 0,
                                              &e)),
                   0u);
         DiskLibCheckResult summary = {};
         void *found = nullptr;
         ASSERT_EQ(Code(SparseExtentCheckInternal(e, false, &summary, &found)), 0u);
         EXPECT_FALSE(summary.dataLoss || summary.unrepairable);
         EXPECT_EQ(summary.sectorsLost, 0u);
         ASSERT_EQ(Code(SparseExtentRepairInternal(e, found)), 0u);
         SparseChecker_FreeResult(found);
         SparseExtent_CloseFile(e);
         err = SparseExtent_OpenFile("\"x.tqdk\"", dir_.c_str(), DISKLIB_OPEN_RDONLY, 0, &e);
      }
      ASSERT_EQ(Code(err), 0u);
      std::string mine(sectors * 512, 'x');
      ASSERT_EQ(Code(SparseExtent_ReadSync(e, 0, sectors, &mine[0])), 0u);
      SparseExtent_CloseFile(e);
      // The comparison holds whether or not the kill came in time, because a dropped zero grain
      // and a stored one read the same.
      ASSERT_TRUE(mine == before);
      /* Now and then the independent reader agrees. */
      if (run % 25 == 0) {
         // Runs 0 and 25 are also given to the independent reader. Problems whose text mentions
         // RGT are tolerated; others fail the test.
         EXPECT_EQ(Ref("x.tqdk", "[p for p in d[\"problems\"] if \"RGT\" not in p]"), "[]");
         ASSERT_TRUE(filetest::ReadAll(Path("x.tqdk.raw")) == before);
      }
   }
   /* Some kills land in the middle of the work. */
   EXPECT_GT(inPlace ? unclean : leftovers, 0);
}

INSTANTIATE_TEST_SUITE_P(Rewrites, SparseCrashTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) {
                            // gtest appends this text to the test name, so it must be unique and
                            // made of letters, digits or underscores.
                            return i.param ? std::string("InPlaceShrink")
                                           : std::string("CopyDefragment");
                         });

}  // namespace
