// New sparse extent files as the independent reader (sparseRef.py) sees
// them, the requests a create refuses, and the create-parameter records.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/extent/extentInterface.h"
#include "disklib/sparse/sparseCreate.h"
#include "disklib/sparse/sparseExtent.h"
#include "disklib/tests/sparseTestUtil.h"

namespace {

// Builds sparse extent files through SparseExtentCreateFile and compares their header, directories
// and size with what the outside reader extracts. The fixture starts the library over a temporary
// directory; Param gives a valid request which a test then bends, Ref queries the finished file,
// and ExpectOpensToZeros reopens it through the library itself. Further tests cover requests that
// must be refused, create-parameter records with their ownership rules, split naming, and the file
// modes of the object creators. The library options and the umask are process-wide, so the test
// that changes them puts them back.
uint32_t Code(DiskLibError err) { return DISKLIB_ERROR_CODE(err); }

class SparseCreateTest : public filetest::TempDirTest {
protected:
   void SetUp() override
   {
      filetest::TempDirTest::SetUp();
      ASSERT_TRUE(DiskLib_Init());
   }
   // Undoes SetUp in reverse order: the library shuts down before the base fixture's own teardown
   // runs.
   void TearDown() override
   {
      DiskLib_Exit();
      filetest::TempDirTest::TearDown();
   }
   // Returns a zeroed request with the settings of a current-layout create, so a test changes only
   // the fields it is about. fileName points into names_, which owns the bytes; finish with one
   // request before asking for the next, because growing names_ may move the strings.
   ExtentCreateParam Param(const std::string &name, uint64_t capacity)
   {
      ExtentCreateParam p = {};
      names_.push_back(Path(name));
      p.fileName = &names_.back()[0];
      p.access = EXTENT_CREATE_ACCESS_RW;
      // Lengths are in 512-byte sectors, so 2097152 means 1 GiB.
      p.length = capacity;
      p.createBackingObject = true;
      p.extentType = 0;
      p.grainSize = 128;
      p.sparseLayout = EXTENT_SPARSE_LAYOUT_NEW;
      return p;
   }
   std::string Ref(const std::string &name, const std::string &query)
   {
      return sparsetest::Read(Path(name), "-", false, query);
   }
   /* Opens the file, reads a few ranges, expects zeros. */
   void ExpectOpensToZeros(const std::string &name)
   {
      SparseExtent *e = nullptr;
      std::string line = "\"" + name + "\"";
      // An ASSERT in this helper ends the helper alone; the calling test goes on with its next
      // line.
      ASSERT_EQ(Code(SparseExtent_OpenFile(line.c_str(), dir_.c_str(), 0, 0, &e)), 0u) << name;
      uint64_t cap = SparseExtent_Capacity(e);
      // Filled with 'x' so that a first read which succeeds without storing anything cannot pass
      // for zeros.
      std::vector<char> buf(64 * 512, 'x');
      // The start, the middle and the last 64 sectors; cap - 64 needs a capacity of at least 64.
      // For 20000 sectors the reads begin at 0, 10000 and 19936.
      for (uint64_t at : {uint64_t(0), cap / 2, cap - 64}) {
         ASSERT_EQ(Code(SparseExtent_ReadSync(e, at, 64, buf.data())), 0u);
         EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(buf.size(), '\0'));
      }
      EXPECT_EQ(Code(SparseExtent_CloseFile(e)), 0u);
   }
   std::vector<std::string> names_;
};

TEST_F(SparseCreateTest, CurrentLayoutWithoutDescriptorIsByteForByte)
{
   ExtentCreateParam p = Param("a.tqdk", 2097152);
   ASSERT_EQ(Code(SparseExtentIsCreateParamValid(&p)), 0u);
   ASSERT_EQ(Code(SparseExtentCreateFile(&p)), 0u);
   // 1 GiB in 128-sector grains is 16384 grains, or 32 tables of 512 entries. A table of 4-byte
   // entries fills 4 sectors, so one copy is 1 directory sector plus 128 table sectors, 129
   // together. The copies start at 1 and 130 and end at 259, which rounds up to the grain boundary
   // 384.
   EXPECT_EQ(Ref("a.tqdk",
                 "d[\"header\"][\"flags\"], d[\"header\"][\"version\"], d[\"header\"][\"rgdOffset\"], "
                 "d[\"header\"][\"gdOffset\"], d[\"header\"][\"overHead\"], d[\"header\"][\"numGTEsPerGT\"], "
                 "len(d[\"gd\"]), d[\"gdCanonical\"], d[\"rgdCanonical\"], d[\"fileSectors\"], "
                 "d[\"header\"][\"newlineTest\"], d[\"header\"][\"descriptorOffset\"], d[\"grains\"]"),
             "3 1 1 130 384 512 32 True True 384 [10, 32, 13, 10] 0 {}");
   struct stat st;
   ASSERT_EQ(stat(Path("a.tqdk").c_str(), &st), 0);
   // The file stops where the metadata stops: 384 sectors of 512 bytes.
   EXPECT_EQ(st.st_size, 196608);
   /* Entry i of the first directory is its area start + 1 + 4i. */
   EXPECT_EQ(Ref("a.tqdk", "d[\"gd\"][0], d[\"gd\"][31]"), "131 255");
   ExpectOpensToZeros("a.tqdk");
}

TEST_F(SparseCreateTest, GoldensOfEveryLayout)
{
   struct Case {
      const char *name;
      uint64_t capacity;
      uint64_t embedded;
      bool stream;
      int legacy;  // 0 current, 1 root, 2 child
      // True leaves the grain tables out of the new file, so that only the directory is laid down.
      bool dirOnly;
      const char *query;
      const char *want;
   } cases[] = {
      {"area.tqdk", 2097152, 20, false, 0, false,
       "d[\"header\"][\"descriptorOffset\"], d[\"header\"][\"descriptorSize\"], "
       "d[\"header\"][\"rgdOffset\"], d[\"header\"][\"gdOffset\"], d[\"header\"][\"overHead\"], "
       "d[\"gdCanonical\"], d[\"rgdCanonical\"]",
       "1 20 21 150 384 True True"},
      {"stream.tqdk", 2097152, 0, true, 0, false,
       "hex(d[\"header\"][\"flags\"]), d[\"header\"][\"version\"], d[\"header\"][\"rgdOffset\"], "
       "d[\"fileSectors\"] - d[\"header\"][\"overHead\"], d[\"lastSectorZero\"], "
       "d[\"header\"][\"compressAlgorithm\"]",
       "0x30001 3 0 1 True 1"},
      {"root.tqdk", 20000, 0, false, 1, false,
       "d[\"header\"][\"version\"], hex(d[\"header\"][\"flags\"]), d[\"header\"][\"rootOffset\"], "
       "d[\"header\"][\"freeSector\"], hex(d[\"header\"][\"singleCOWDiskSize\"]), "
       "d[\"header\"][\"cylinders\"], d[\"header\"][\"heads\"], d[\"header\"][\"sectors\"], "
       "d[\"header\"][\"numRootEntries\"], d[\"capacity\"], d[\"fileSectors\"]",
       "3 0x1b 4 9 0x3ff800 20000 1 1 1 20000 9"},
      {"child.tqdk", 20000, 0, false, 2, false,
       "hex(d[\"header\"][\"flags\"]), d[\"header\"][\"numSectors\"], d[\"header\"][\"freeSector\"], "
       "d[\"header\"][\"parentFileName\"], d[\"header\"][\"generation\"]",
       "0x1a 20000 9 parent.tqdk 7"},
      {"tables.tqdk", 200000, 0, false, 1, false,
       "d[\"header\"][\"numRootEntries\"], d[\"header\"][\"freeSector\"], d[\"fileSectors\"]",
       "4 21 21"},
      {"dironly.tqdk", 200000, 0, false, 1, true,
       "d[\"header\"][\"numRootEntries\"], d[\"header\"][\"freeSector\"], d[\"fileSectors\"]",
       "4 5 5"},
   };
   // In area.tqdk the descriptor takes sectors 1 to 20, which moves the copies to 21 and 21 + 129
   // = 150. They end at 279, still below 384, so the overhead stays the same.
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      ExtentCreateParam p = Param(c.name, c.capacity);
      p.embeddedDescSize = c.embedded;
      p.streamMarkers = c.stream;
      // Legacy files have their directory at sector 4, and it takes one sector here. tables.tqdk
      // adds 4 tables of 4 sectors, 4 + 1 + 16 = 21, while dironly.tqdk stops at 5.
      p.dynamicAllocGT = c.dirOnly;
      ExtentLegacySparseParams *lp = nullptr;
      if (c.legacy != 0) {
         // The request only points at this block, so it has to live until the create has returned.
         // Zeroing keeps the fields not set below at 0.
         lp = static_cast<ExtentLegacySparseParams *>(calloc(1, sizeof *lp));
         p.sparseLayout = EXTENT_SPARSE_LAYOUT_LEGACY;
         p.grainSize = c.legacy == 1 ? 128 : 128;
         p.legacyHeader = lp;
         // The root row reads its geometry back from the header, the child row its parent's name
         // and generation 7.
         lp->isRoot = c.legacy == 1;
         strcpy(lp->driveType, "ide");
         lp->numDisks = 1;
         lp->totalCapacity = (int32_t)c.capacity;
         // With one head and one sector per track, the geometry multiplies out to exactly the
         // capacity.
         lp->totalCylinders = (int32_t)c.capacity;
         lp->totalHeads = 1;
         lp->totalSectors = 1;
         lp->generation = 7;
         strcpy(lp->parentFileName, "parent.tqdk");
      }
      ASSERT_EQ(Code(SparseExtentIsCreateParamValid(&p)), 0u);
      ASSERT_EQ(Code(SparseExtentCreateFile(&p)), 0u);
      EXPECT_EQ(Ref(c.name, c.query), c.want);
      // The child and the directory-only file are judged by the reference reader alone; the others
      // must also open here and read as zeros.
      if (c.legacy != 2 && !c.dirOnly) {
         ExpectOpensToZeros(c.name);
      }
      free(lp);
   }
}

TEST_F(SparseCreateTest, LargeCreateAllocatesLittle)
{
   ExtentCreateParam p = Param("big.tqdk", 134217728);  // 64 GiB
   p.embeddedDescSize = 20;
   ASSERT_EQ(Code(SparseExtentCreateFile(&p)), 0u);
   struct stat st;
   ASSERT_EQ(stat(Path("big.tqdk").c_str(), &st), 0);
   // 64 GiB needs 2048 tables of 4 sectors, 8 MiB for the two copies, yet less than 1 MiB may be
   // allocated, so the empty tables have to stay holes. On Linux st_blocks counts 512-byte units
   // whatever the file system's block size is.
   EXPECT_LT((uint64_t)st.st_blocks * 512, 1u << 20);
   ExpectOpensToZeros("big.tqdk");
}

TEST_F(SparseCreateTest, RefusedRequests)
{
   // One block serves the rows that pass legacy parameters. In the embedded-area row its presence
   // leaves the area as the ground for refusal.
   ExtentLegacySparseParams lp = {};
   lp.isRoot = true;
   struct Case {
      const char *what;
      uint64_t grain;
      int32_t layout;
      bool legacyHeader;
      uint64_t embedded;
      bool dirOnly;
      uint64_t capacity;
   } cases[] = {
      {"grain 7", 7, 1, false, 0, false, 20000},
      {"grain 24", 24, 1, false, 0, false, 20000},
      {"type 3", 128, 3, false, 0, false, 20000},
      {"legacy without its parameters", 128, 2, false, 0, false, 20000},
      {"legacy with an embedded area", 128, 2, true, 20, false, 20000},
      {"current with parameters", 128, 1, true, 0, false, 20000},
      {"current directory-only", 128, 1, false, 0, true, 20000},
      {"capacity and metadata above 32 bits", 128, 1, false, 0, false, 0xFFFFFFFFull - 100},
   };
   // Each row departs from a valid request in one respect. Grain 24 is a multiple of 8 but not a
   // power of two. In the last row the capacity alone fits in 32 bits, but it needs 65536 tables,
   // 262144 sectors for one copy, and the sum no longer fits.
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      ExtentCreateParam p = Param("r.tqdk", c.capacity);
      p.grainSize = c.grain;
      p.sparseLayout = c.layout;
      p.legacyHeader = c.legacyHeader ? &lp : nullptr;
      p.embeddedDescSize = c.embedded;
      p.dynamicAllocGT = c.dirOnly;
      EXPECT_EQ(Code(SparseExtentIsCreateParamValid(&p)), (uint32_t)DISKLIBERR_INVAL);
   }
   ExtentCreateParam p = Param("cmp.tqdk", 20000);
   p.compressionAlgorithm = 2;
   // An unknown algorithm has an error code of its own, and the refusal must leave no file behind.
   EXPECT_EQ(Code(SparseExtentCreateFile(&p)), (uint32_t)DISKLIBERR_CMPUNSUP);
   EXPECT_FALSE(testsupport::Exists(Path("cmp.tqdk")));
}

TEST_F(SparseCreateTest, AnExistingFileIsNeverTruncated)
{
   testsupport::WriteAll(Path("old.tqdk"), "keep me");
   ExtentCreateParam p = Param("old.tqdk", 20000);
   // The exact code is left open; what counts is that the create fails and the old bytes survive.
   EXPECT_NE(Code(SparseExtentCreateFile(&p)), 0u);
   EXPECT_EQ(testsupport::ReadAll(Path("old.tqdk")), "keep me");
}

/* Parameter records. */

TEST_F(SparseCreateTest, GetOrSetPerCreateType)
{
   DiskLibCreateParam p = {};
   p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
   // Allocated on the heap because DiskLib_FreeCreateParam releases the name with the record.
   p.fileName = strdup("a.tqdk");
   p.u.sparse.capacity = 1000;
   p.u.sparse.grainSize = 64;
   DiskLibCreateParamRequest r = {};
   // flags works both ways: on entry it asks, on return it says what was done. When get and set of
   // the capacity come together, the set wins and the get bit is dropped, so the record ends at
   // 2048 instead of 1000.
   r.flags = DISKLIB_CPGS_GET_CAPACITY | DISKLIB_CPGS_SET_CAPACITY | DISKLIB_CPGS_GET_GRAINSIZE |
             DISKLIB_CPGS_GET_FILENAME;
   r.capacity = 2048;
   DiskLibCreateParamGetOrSet(&p, &r);
   EXPECT_EQ(r.flags, DISKLIB_CPGS_SET_CAPACITY | DISKLIB_CPGS_GET_GRAINSIZE |
                         DISKLIB_CPGS_GET_FILENAME);
   EXPECT_EQ(p.u.sparse.capacity, 2048u);
   EXPECT_EQ(r.grainSize, 64u);
   EXPECT_STREQ(r.fileName, "a.tqdk");
   // The returned name is the caller's own copy, freed apart from the record.
   free(r.fileName);
   DiskLib_FreeCreateParam(&p);

   /* A custom record's capacity is its extents' sum; no grain size. */
   p.createType = DISKLIB_CREATETYPE_CUSTOM;
   p.u.custom.numExtents = 3;
   p.u.custom.extentParams = static_cast<ExtentCreateParam *>(calloc(3, sizeof(ExtentCreateParam)));
   for (int i = 0; i < 3; i++) {
      // Lengths 100, 200 and 400, which add up to the 700 expected below.
      p.u.custom.extentParams[i].length = 100u << i;
   }
   // A custom record answers with the name of its first extent. The other two names stay null, and
   // the free has to accept that.
   p.u.custom.extentParams[0].fileName = strdup("x-s001.tqdk");
   r = {};
   r.flags = DISKLIB_CPGS_GET_CAPACITY | DISKLIB_CPGS_GET_FILENAME | DISKLIB_CPGS_GET_GRAINSIZE;
   DiskLibCreateParamGetOrSet(&p, &r);
   EXPECT_EQ(r.flags, DISKLIB_CPGS_GET_CAPACITY | DISKLIB_CPGS_GET_FILENAME);
   EXPECT_EQ(r.capacity, 700u);
   EXPECT_STREQ(r.fileName, "x-s001.tqdk");
   free(r.fileName);
   DiskLib_FreeCreateParam(&p);

   /* Types without fields give an empty answer; a zeroed record frees. */
   const DiskLibCreateType none[] = {0, 5, 6, 18, 20, 21, 23, 25, 28, 29, 4000};
   for (DiskLibCreateType t : none) {
      DiskLibCreateParam q = {};
      q.createType = t;
      r = {};
      // Asks for the six lowest bits at once. Each must come back cleared, even for type 4000, far
      // beyond the small type numbers.
      r.flags = 0x3f;
      DiskLibCreateParamGetOrSet(&q, &r);
      EXPECT_EQ(r.flags, 0u) << t;
      DiskLib_FreeCreateParam(&q);
   }
   /* DUNFS kinds: the granularity is the grain size. */
   DiskLibCreateParam d = {};
   d.createType = DISKLIB_CREATETYPE_DUNFS_SPARSE;
   d.u.dunfs.cowGranularity = 8;
   r = {};
   r.flags = DISKLIB_CPGS_GET_GRAINSIZE;
   DiskLibCreateParamGetOrSet(&d, &r);
   EXPECT_EQ(r.grainSize, 8u);
   DiskLib_FreeCreateParam(&d);
}

TEST_F(SparseCreateTest, SplitBuilderNamesAndSizes)
{
   ExtentCreateParam *arr = nullptr;
   int32_t n = 0;
   std::string name = Path("disk.tqdk");
   // 4194304 sectors with a limit of 4192256 give one full extent and a remainder of 2048.
   // Numbering starts at s001 and goes in front of the extension.
   ASSERT_EQ(Code(DiskLibCreateSplitSparseExtCreateParam(4194304, 0, name.c_str(), nullptr, 0,
                                                         128, 0, false, 4192256, nullptr, &arr,
                                                         &n)),
             0u);
   ASSERT_EQ(n, 2);
   EXPECT_EQ(std::string(arr[0].fileName), Path("disk-s001.tqdk"));
   EXPECT_EQ(arr[0].length, 4192256u);
   EXPECT_EQ(std::string(arr[1].fileName), Path("disk-s002.tqdk"));
   EXPECT_EQ(arr[1].length, 2048u);
   EXPECT_EQ(arr[1].sparseLayout, EXTENT_SPARSE_LAYOUT_NEW);
   // Handing the array to a custom record lets one free call release the names and the array
   // together.
   DiskLibCreateParam custom = {};
   custom.createType = DISKLIB_CREATETYPE_CUSTOM;
   custom.u.custom.numExtents = n;
   custom.u.custom.extentParams = arr;
   DiskLib_FreeCreateParam(&custom);

   uint64_t split = 0;
   // The answer is the same at 0xfc00000 and one above it; for the far larger 0xfe000000 it equals
   // the capacity passed in.
   ASSERT_EQ(Code(DiskLibMaxSplitExtentSize(nullptr, 0xfc00000, &split)), 0u);
   EXPECT_EQ(split, 0x7f0000u);
   ASSERT_EQ(Code(DiskLibMaxSplitExtentSize(nullptr, 0xfc00001, &split)), 0u);
   EXPECT_EQ(split, 0x7f0000u);
   ASSERT_EQ(Code(DiskLibMaxSplitExtentSize(nullptr, 0xfe000000, &split)), 0u);
   EXPECT_EQ(split, 0xfe000000u);

   char *flat = DiskLibSuffixExtentName("a/disk.tqdk", "flat");
   EXPECT_STREQ(flat, "a/disk-flat.tqdk");
   free(flat);
   // The dot in a.b belongs to the directory, so the file has no extension and the suffix goes at
   // the very end.
   flat = DiskLibSuffixExtentName("a.b/disk", "flat");
   EXPECT_STREQ(flat, "a.b/disk-flat");
   free(flat);
}

TEST_F(SparseCreateTest, DumpsOfOddRecordsNeverStop)
{
   // A fixed start value yields the same 300 records on every run, and unsigned arithmetic keeps
   // the generator's overflow well defined.
   uint32_t seed = 1;
   for (int i = 0; i < 300; i++) {
      DiskLibCreateParam p = {};
      seed = seed * 1103515245 + 12345;
      p.createType = (seed >> 8) % 32;
      p.adapterType = (seed >> 4) % 8;
      /* Only the fields of the record's own per-type part. */
      switch (p.createType) {
      case DISKLIB_CREATETYPE_CUSTOM:
         // A count of 1 or 2 beside a null array: neither the dump nor the free may walk the
         // extents on the strength of the count alone.
         p.u.custom.numExtents = (int32_t)(seed % 3);  // and no array
         break;
      case DISKLIB_CREATETYPE_MONOLITHIC_SPARSE:
      case DISKLIB_CREATETYPE_2GB_SPARSE:
      case DISKLIB_CREATETYPE_STREAM_OPTIMIZED:
         p.u.sparse.capacity = seed;
         p.u.sparse.grainSize = seed % 300;
         p.u.sparse.compressionAlgorithm = (int32_t)(seed % 3);
         break;
      case DISKLIB_CREATETYPE_MONOLITHIC_FLAT:
         p.u.monoFlat.capacity = seed;
         p.u.monoFlat.allocateType = (int32_t)(seed % 7);
         break;
      case DISKLIB_CREATETYPE_DUNFS:
      case DISKLIB_CREATETYPE_KOVAS_SPARSE:
         p.u.dunfs.capacity = seed;
         p.u.dunfs.allocateType = (int32_t)(seed % 7);
         p.u.dunfs.cowGranularity = seed % 17;
         break;
      default:
         break;
      }
      // Nothing is compared; the test passes if the calls return. Each record is dumped with both
      // flag values, the seed's low bit deciding which comes first.
      DiskLibDumpCreateParam(&p, (seed & 1) != 0);
      DiskLibDumpCreateParam(&p, (seed & 1) == 0);
      DiskLib_FreeCreateParam(&p);
   }
   DiskLib_FreeCreateParam(nullptr);
}

TEST_F(SparseCreateTest, CreatorsGiveTheirModes)
{
   // The umask belongs to the whole process, so the old one is kept and restored at the end. With
   // 022 a file asked for as 0666 comes out as 0644.
   mode_t old = umask(022);
   testsupport::WriteAll(Path("hint"), "h");
   chmod(Path("hint").c_str(), 0644);
   struct Case {
      DiskLibCreateObjFunc func;
      const char *hint;
      mode_t want;
   } cases[] = {
      {nullptr, "hint", 0600},
      {DiskLibCreateObjPosixCloneMode, "hint", 0644},
      {DiskLibCreateObjPosixCloneMode, nullptr, 0600},
      {DiskLibCreateObjPosixCloneMode, "missing", 0600},
      {DiskLibCreateObjPosixUmask, nullptr, 0644},
   };
   int i = 0;
   for (const Case &c : cases) {
      // With no function set the mode is 0600 even though a hint exists. The clone creator copies
      // the hint's mode and falls back to 0600 when the hint is null or cannot be found.
      DiskLib_GetOptions()->createObjFunc = c.func;
      std::string f = Path("f" + std::to_string(i++));
      // Holds the path for the length of the call. A null hint is passed on as null, not as an
      // empty string.
      std::string hint = c.hint != nullptr ? Path(c.hint) : "";
      ASSERT_EQ(DiskLib_CreateObjPosixClone(f.c_str(), c.hint != nullptr ? hint.c_str() : nullptr,
                                            false),
                OBJLIB_SUCCESS);
      struct stat st;
      ASSERT_EQ(stat(f.c_str(), &st), 0);
      // i has already moved on, so a failure message counts the rows from 1.
      EXPECT_EQ(st.st_mode & 0777, c.want) << i;
      /* A second create of the same file is refused. */
      EXPECT_NE(DiskLib_CreateObjPosixClone(f.c_str(), nullptr, false), OBJLIB_SUCCESS);
   }
   umask(022 | 0);
   DiskLib_GetOptions()->createObjFunc = DiskLibCreateObjPosixUmask;
   // A second mask shows that the mode follows the umask: 0666 without 027 is 0640.
   umask(027);
   ASSERT_EQ(DiskLib_CreateObjPosixClone(Path("u").c_str(), nullptr, false), OBJLIB_SUCCESS);
   struct stat st;
   ASSERT_EQ(stat(Path("u").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0640u);
   DiskLib_GetOptions()->createObjFunc = nullptr;
   umask(old);
}

}  // namespace
