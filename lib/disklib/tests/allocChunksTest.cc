// Chunk queries, chunk invalidation, allocation types, the link's whole-link
// jobs and the sector copy of the library, case by case; native parents and
// their delta bytes.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "disklib/chains/chain.h"
#include "disklib/links/diskLibAllocChunks.h"
#include "disklib/maint/diskLibChainModify.h"
#include "disklib/maint/diskLibCopyData.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/maint/diskLibMaint.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "datastruct/bitvector.h"
#include "testsupport/testFiles.h"

namespace {

// Drives the library's chunk queries, invalidation, shrinking, defragmenting and sector copy
// against real disk files, checking both the error codes and the bytes left behind. The first test
// creates its shared disks once and runs a table of cases over them in order, so later cases see
// what earlier ones wrote. Data is stamped with its own sector number before it goes in, so a read
// from the wrong place shows in the comparison. The second test links three separately created
// disks through disk-database keys alone and checks sums, re-pointing and removal along that
// chain.
uint32_t Code(DiskLibError err)
{
   return DISKLIB_ERROR_CODE(err);
}

// Writes the vector as text with chunk 0 leftmost, so "01100" says that chunks 1 and 2 are set.
// The caller passes n, because the number of chunks comes from the query.
std::string Bits(const BitVector *b, uint64_t n)
{
   std::string s;
   for (uint64_t i = 0; i < n; i++) {
      s += BitVector_Test(b, i) ? '1' : '0';
   }
   return s;
}

// Turns such a text into a vector of exactly as many bits: "10" gives two bits with bit 0 set. The
// caller frees the result with BitVector_Free.
BitVector *MakeBits(const std::string &pattern)
{
   BitVector *b = BitVector_SafeAlloc(pattern.size());
   for (size_t i = 0; i < pattern.size(); i++) {
      if (pattern[i] == '1') {
         BitVector_SetExtent(b, i, 1);
      }
   }
   return b;
}

// err starts as success, so a completion that never came would look like a good one; the tests
// therefore check calls as well.
struct Completion {
   int calls = 0;
   DiskLibError err = DISKLIBERR_SUCCESS;
};

void OnDone(void *data, DiskLibError err)
{
   Completion *c = static_cast<Completion *>(data);
   c->calls++;
   c->err = err;
}

class AllocChunksTest : public disklibtest::LoggedDiskLibTest {
protected:
   void Create(const std::string &name, uint32_t type, uint64_t capacity, uint64_t split = 0,
               int32_t allocateType = 1)
   {
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      p.adapterType = 3;
      p.createType = type;
      p.fileName = strdup(Path(name).c_str());
      if (type == DISKLIB_CREATETYPE_MONOLITHIC_FLAT) {
         p.u.monoFlat.capacity = capacity;
         p.u.monoFlat.allocateType = allocateType;
      } else {
         p.u.sparse.capacity = capacity;
         p.u.sparse.grainSize = 128;
         p.u.sparse.splitSize = split;
      }
      // A failed ASSERT leaves only this helper, not the test, which then goes on and fails again
      // where it opens the disk.
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
      DiskLib_FreeCreateParam(&p);
   }

   DiskHandle Open(const std::string &name, uint32_t extra = 0)
   {
      DiskHandle h = nullptr;
      EXPECT_EQ(DiskLib_Open(Path(name).c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | extra,
                             nullptr, &h),
                0u);
      return h;
   }

   /* Every sector says where it is. */
   static std::string Stamped(uint64_t at, uint64_t n, char tag)
   {
      // The tag fills the data first, then each sector gets the tag and its absolute number at its
      // start: sector 2048 with tag 'a' begins "a2048" and a NUL, followed by more 'a' bytes. The
      // longest stamp is the tag, 20 digits and the NUL, 22 bytes, so it fits the 24 given to
      // snprintf.
      std::string data(n * 512, tag);
      for (uint64_t s = 0; s < n; s++) {
         snprintf(&data[s * 512], 24, "%c%llu", tag, (unsigned long long)(at + s));
      }
      return data;
   }

   void Write(DiskHandle h, uint64_t at, uint64_t n, char tag)
   {
      std::string data = Stamped(at, n, tag);
      ASSERT_EQ(DiskLib_Write(h, at, n, data.data(), nullptr, nullptr), 0u);
   }

   std::string Read(DiskHandle h, uint64_t at, uint64_t n)
   {
      // Filled with 'x' beforehand, so that a read which succeeds without storing anything cannot
      // pass for zeros or for stamped data.
      std::string data(n * 512, 'x');
      EXPECT_EQ(DiskLib_Read(h, at, n, &data[0], nullptr, nullptr), 0u);
      return data;
   }

   // Asks about one link only, the leaf, from sector 0 to the end of the disk, and gives the
   // answer as text. The bitmap is freed here, and a query that hands out none gives an empty
   // string.
   std::string Allocated(DiskHandle h, uint64_t chunk)
   {
      uint64_t n = ~0ull;
      BitVector *bits = nullptr;
      DiskLibError err =
         DiskLib_GetAllocatedSectorChunksInRange(h, 0, 1, chunk, 0, 0, nullptr, nullptr, &n, &bits);
      EXPECT_EQ(err, 0u) << DiskLib_Err2String(err);
      std::string s = bits != nullptr ? Bits(bits, n) : "";
      BitVector_Free(bits);
      return s;
   }
};

TEST_F(AllocChunksTest, ChunkQueriesInvalidationConversionAndLinkJobs)
{
   Create("sparse.tqdk", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 4096);
   // 4106 is 32 chunks of 128 sectors plus 10 sectors, which gives the tail case its partial last
   // chunk.
   Create("flat.tqdk", DISKLIB_CREATETYPE_MONOLITHIC_FLAT, 4106);
   Create("eager.tqdk", DISKLIB_CREATETYPE_MONOLITHIC_FLAT, 256, 0, 5);
   // A split size of 384 cuts the 1152 sectors into three extents, and 384 is not a multiple of
   // 256, the chunk size that the straddling case asks for.
   Create("split.tqdk", DISKLIB_CREATETYPE_2GB_SPARSE, 1152, 384);
   Create("copy.tqdk", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 4096);

   // The name goes into the failure trace. An ASSERT inside run leaves only that lambda, so the
   // remaining cases still run after a failure.
   struct Case {
      const char *name;
      std::function<void()> run;
   };
   const std::vector<Case> cases = {
      {"chunk sizes 96 and 0 are refused by the range query and the invalidation",
       [&] {
          DiskHandle h = Open("sparse.tqdk");
          BitVector *mask = MakeBits("1");
          // 0 names no chunk at all, and 96 is not a power of two, unlike the sizes 64, 128, 256
          // and 2048 that other cases get accepted.
          for (uint64_t bad : {0u, 96u}) {
             uint64_t n = ~0ull;
             BitVector *bits = nullptr;
             EXPECT_EQ(Code(DiskLib_GetAllocatedSectorChunksInRange(h, 0, 0, bad, 0, 0, nullptr,
                                                                    nullptr, &n, &bits)),
                       (uint32_t)DISKLIBERR_INVAL);
             // A refused query leaves the pointer null, so there is nothing to free on this path.
             EXPECT_EQ(bits, nullptr);
             EXPECT_EQ(Code(DiskLib_InvalidateSectorChunks(h, 0, 0, nullptr, nullptr, bad, mask)),
                       (uint32_t)DISKLIBERR_INVAL);
          }
          BitVector_Free(mask);
          EXPECT_EQ(DiskLib_Close(h), 0u);
       }},
      {"chunk size 128 at start 64 is refused",
       [&] {
          DiskHandle h = Open("sparse.tqdk");
          uint64_t n = ~0ull;
          BitVector *bits = nullptr;
          // Sector 64 lies in the middle of the first 128-sector chunk; a start has to be a
          // multiple of the chunk size.
          EXPECT_EQ(Code(DiskLib_GetAllocatedSectorChunksInRange(h, 0, 0, 128, 64, 0, nullptr,
                                                                 nullptr, &n, &bits)),
                    (uint32_t)DISKLIBERR_INVAL);
          EXPECT_EQ(DiskLib_Close(h), 0u);
       }},
      {"a start at the capacity gives no chunks and no bitmap",
       [&] {
          DiskHandle h = Open("sparse.tqdk");
          uint64_t n = ~0ull;
          BitVector *bits = nullptr;
          // 4096 is one past the last sector, so the range is empty. That counts as success: n
          // drops from ~0 to 0 and the bitmap stays null, which callers must expect before they
          // test a bit.
          EXPECT_EQ(DiskLib_GetAllocatedSectorChunksInRange(h, 0, 0, 128, 4096, 0, nullptr,
                                                            nullptr, &n, &bits),
                    0u);
          EXPECT_EQ(n, 0u);
          EXPECT_EQ(bits, nullptr);
          EXPECT_EQ(DiskLib_Close(h), 0u);
       }},
      {"a 10-sector tail is one chunk, and a single flat link's chunk is 128",
       [&] {
          DiskHandle h = Open("flat.tqdk");
          uint64_t n = ~0ull;
          BitVector *bits = nullptr;
          // The start 4096 is 32 x 128 and so aligned, with 4106 - 4096 = 10 sectors left. The
          // count rounds up to one chunk, which is reported as allocated although no case has
          // written to the flat disk yet.
          ASSERT_EQ(DiskLib_GetAllocatedSectorChunksInRange(h, 0, 0, 128, 4096, 0, nullptr,
                                                            nullptr, &n, &bits),
                    0u);
          EXPECT_EQ(n, 1u);
          EXPECT_EQ(Bits(bits, 1), "1");
          BitVector_Free(bits);
          uint64_t chunk = 0;
          EXPECT_EQ(DiskLib_GetSectorChunkSize(h, 0, 0, &chunk), 0u);
          EXPECT_EQ(chunk, 128u);
          EXPECT_EQ(DiskLib_Close(h), 0u);
       }},
      {"a chunk straddling an extent boundary that is not chunk-aligned is counted in place",
       [&] {
          /* Extents of 384 sectors: chunks of 256 straddle 384 and 768. */
          DiskHandle h = Open("split.tqdk");
          Write(h, 400, 8, 's');
          Write(h, 520, 8, 't');
          // Sector 400 lies in chunk 1 (256 to 511), which straddles the extent boundary at 384,
          // and sector 520 lies in chunk 2 (512 to 767). 1152 / 256 rounds up to five chunks.
          // Counted from the start of its extent instead, sector 520 would be at 136 and fall into
          // that extent's first chunk.
          EXPECT_EQ(Allocated(h, 256), "01100");
          // The same two writes in chunks of 128: 400 / 128 = 3 and 520 / 128 = 4, out of nine
          // chunks.
          EXPECT_EQ(Allocated(h, 128), "000110000");
          EXPECT_EQ(DiskLib_Close(h), 0u);
       }},
      {"invalidation by 2048-sector chunks on 128-sector grains drops 16 grains each",
       [&] {
          BitVector *mask = MakeBits("10");
          // Each mask bit stands for 2048 / 128 = 16 grains, and the 4096 sectors make 32 bits in
          // the result.
          BitVector *disk = DiskLibRescaleChunks(mask, 2048, 128, 4096);
          EXPECT_EQ(Bits(disk, 32), std::string(16, '1') + std::string(16, '0'));
          EXPECT_EQ(BitVector_Count(disk), 16u);
          BitVector_Free(disk);
          DiskHandle h = Open("sparse.tqdk");
          Write(h, 0, 4096, 'a');
          EXPECT_EQ(DiskLib_InvalidateSectorChunks(h, 0, 0, nullptr, nullptr, 2048, mask), 0u);
          EXPECT_EQ(Allocated(h, 128), std::string(16, '0') + std::string(16, '1'));
          // Sector 2048 is the first one after the dropped half, so an invalidation that went one
          // grain too far would show here.
          EXPECT_EQ(Read(h, 2048, 1), Stamped(2048, 1, 'a'));
          BitVector_Free(mask);
          EXPECT_EQ(DiskLib_Close(h), 0u);
       }},
      {"invalidation by 64-sector chunks folds two into one and keeps a half-named grain",
       [&] {
          BitVector *mask = MakeBits("11100000");
          // Grain 0 is made of mask bits 0 and 1, both set, so it goes. Grain 1 is made of bits 2
          // and 3, and only bit 2 is set, so it stays: a grain is dropped only when the mask names
          // all of it, as the unnamed half may hold data that is still wanted.
          BitVector *disk = DiskLibRescaleChunks(mask, 64, 128, 512);
          EXPECT_EQ(Bits(disk, 4), "1000");
          BitVector_Free(disk);
          DiskHandle h = Open("sparse.tqdk");
          Write(h, 0, 512, 'b');
          EXPECT_EQ(DiskLib_InvalidateSectorChunks(h, 0, 0, nullptr, nullptr, 64, mask), 0u);
          EXPECT_EQ(Allocated(h, 128).substr(0, 4), "0111");
          EXPECT_EQ(Read(h, 0, 1), std::string(512, '\0'));
          // The whole of grain 1 is compared, including sectors 128 to 191, which the mask did
          // name.
          EXPECT_EQ(Read(h, 128, 128), Stamped(128, 128, 'b'));
          BitVector_Free(mask);
          EXPECT_EQ(DiskLib_Close(h), 0u);
       }},
      {"conversion to allocation type 3 is refused and to the current type does nothing",
       [&] {
          DiskHandle h = Open("eager.tqdk");
          EXPECT_EQ(Code(DiskLib_ConvertAllocationType(h, 3, nullptr, nullptr)),
                    (uint32_t)DISKLIBERR_INVAL);
          EXPECT_EQ(DiskLib_ConvertAllocationType(h, 4, nullptr, nullptr), 0u);
          EXPECT_EQ(DiskLib_Close(h), 0u);
          h = Open("sparse.tqdk");
          // The same type 4 that the flat disk accepts is refused here with another code than type
          // 3 was: the number is valid, but this disk's format has no such conversion.
          EXPECT_EQ(Code(DiskLib_ConvertAllocationType(h, 4, nullptr, nullptr)),
                    (uint32_t)DISKLIBERR_UNSUPPORTEDFEATURE);
          EXPECT_EQ(DiskLib_Close(h), 0u);
          EXPECT_STREQ(DiskLibAllocTypeName(DiskLibAllocTypeFromObjAlloc(1)), "ZERO_PRE_ALLOCATE");
          EXPECT_EQ(DiskLibObjAllocFromAllocType(DiskLibAllocTypeFromExtentAlloc(0)), 2u);
       }},
      {"shrinking a read-only link completes with RDONLY and answers ASYNC",
       [&] {
          DiskHandle h = Open("sparse.tqdk", DISKLIB_OPEN_RDONLY);
          DiskLink *leaf = h->chain->links->link;
          Completion done;
          // The link is called directly, below the handle layer. ASYNC says only that the outcome
          // goes to the completion, which here has already run by the time the call returns, with
          // no wait in between.
          EXPECT_EQ(Code(leaf->interface->Shrink(leaf, nullptr, nullptr, OnDone, &done, 0,
                                                 nullptr)),
                    (uint32_t)DISKLIBERR_ASYNC);
          EXPECT_EQ(done.calls, 1);
          EXPECT_EQ(Code(done.err), (uint32_t)DISKLIBERR_RDONLY);
          Completion cancel;
          // With no shrink running the cancel still reports through its completion, so a caller
          // must look there and not at the returned ASYNC.
          EXPECT_EQ(Code(leaf->interface->ShrinkCancel(leaf, OnDone, &cancel)),
                    (uint32_t)DISKLIBERR_ASYNC);
          EXPECT_EQ(cancel.calls, 1);
          EXPECT_EQ(Code(cancel.err), (uint32_t)DISKLIBERR_NOTSUPPORTED);
          EXPECT_EQ(DiskLib_Close(h), 0u);
       }},
      {"shrinking a writable base in place gives back its all-zero grains",
       [&] {
          Create("shrink.tqdk", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 4096);
          DiskHandle h = Open("shrink.tqdk");
          Write(h, 0, 128, 'z');
          // Real data goes in before the zeros, so that these eight grains (1024 / 128) have space
          // in the file whatever the library does with a write of zeros to a free grain.
          Write(h, 128, 1024, 'y');
          std::string zeros(1024 * 512, '\0');
          ASSERT_EQ(DiskLib_Write(h, 128, 1024, zeros.data(), nullptr, nullptr), 0u);
          ASSERT_EQ(DiskLib_Close(h), 0u);
          uint64_t before = filetest::ReadAll(Path("shrink.tqdk")).size();
          h = Open("shrink.tqdk");
          Completion done;
          EXPECT_EQ(Code(DiskLib_Shrink(h, nullptr, nullptr, OnDone, &done, 1, 0)),
                    (uint32_t)DISKLIBERR_ASYNC);
          // The shrink is finished only after this wait; until then neither done nor the file's
          // size says anything.
          EXPECT_EQ(DiskLib_Wait(h), 0u);
          EXPECT_EQ(done.calls, 1);
          EXPECT_EQ(done.err, 0u);
          EXPECT_EQ(Read(h, 0, 128), Stamped(0, 128, 'z'));
          EXPECT_EQ(Read(h, 128, 1024), zeros);
          ASSERT_EQ(DiskLib_Close(h), 0u);
          /* The eight grains overwritten with zeros are gone from the file. */
          EXPECT_LE(filetest::ReadAll(Path("shrink.tqdk")).size() + 1024 * 512, before);
       }},
      {"defragmenting a one-link disk succeeds and keeps its data",
       [&] {
          DiskHandle h = Open("sparse.tqdk");
          // The higher address is written before the lower one, and both are read back by their
          // stamps, so a grain moved without its table entry would be noticed.
          Write(h, 3000, 64, 'd');
          Write(h, 10, 8, 'e');
          EXPECT_EQ(DiskLib_Defragment(h, nullptr, nullptr, 0), 0u);
          EXPECT_EQ(Read(h, 3000, 64), Stamped(3000, 64, 'd'));
          EXPECT_EQ(Read(h, 10, 8), Stamped(10, 8, 'e'));
          EXPECT_EQ(DiskLib_Close(h), 0u);
       }},
      {"block sizes are no format's",
       [&] {
          DiskHandle h = Open("sparse.tqdk");
          DiskLink *leaf = h->chain->links->link;
          EXPECT_EQ(Code(leaf->interface->GetBlockSizes(leaf, nullptr, nullptr)),
                    (uint32_t)DISKLIBERR_UNSUPPORTEDFEATURE);
          uint64_t logical = 0, physical = 0;
          EXPECT_EQ(Code(DiskLib_GetStorageBlockSizes(h, &logical, &physical)),
                    (uint32_t)DISKLIBERR_UNSUPPORTEDFEATURE);
          /* No format reports unmap information; the checks come first. */
          struct DiskLibUnmapInfo *info = reinterpret_cast<DiskLibUnmapInfo *>(&logical);
          // With a handle and a non-null info the call gets as far as the format's answer; the two
          // calls below leave out one of them each and get INVAL instead.
          EXPECT_EQ(Code(DiskLib_GetUnmapInfo(h, info)),
                    (uint32_t)DISKLIBERR_UNSUPPORTEDFEATURE);
          EXPECT_EQ(Code(DiskLib_GetUnmapInfo(h, nullptr)), (uint32_t)DISKLIBERR_INVAL);
          EXPECT_EQ(Code(DiskLib_GetUnmapInfo(nullptr, info)), (uint32_t)DISKLIBERR_INVAL);
          EXPECT_EQ(DiskLib_GetAllocatedChunksBeginHint(h, 4096), 0u);
          EXPECT_EQ(DiskLib_GetAllocatedChunksEndHint(h), 0u);
          EXPECT_EQ(Code(DiskLib_SetPerformanceHint(h, 4)), (uint32_t)DISKLIBERR_INVAL);
          EXPECT_EQ(DiskLib_SetPerformanceHint(h, 0), 0u);
          EXPECT_EQ(DiskLib_Close(h), 0u);
       }},
      {"the sector copy refuses regions that share one sector and copies adjacent ones",
       [&] {
          DiskHandle src = Open("flat.tqdk");
          DiskHandle dst = Open("copy.tqdk");
          Write(src, 0, 64, 'c');
          // Each entry is source start, length and destination start. The destinations are 100 to
          // 109 and 109 to 118, so they share sector 109, although the sources are apart.
          const DiskLibCopyDataChunk touching[] = {{0, 10, 100}, {20, 10, 109}};
          EXPECT_EQ(Code(DiskLibCopyDataInt(src, dst, touching, 2, false, nullptr, nullptr)),
                    (uint32_t)DISKLIBERR_INVAL);
          // Here the sources 0 to 9 and 9 to 18 share sector 9 while the destinations are apart;
          // overlap is refused on either side.
          const DiskLibCopyDataChunk sourceTouching[] = {{0, 10, 100}, {9, 10, 200}};
          EXPECT_EQ(Code(DiskLibCopyDataInt(src, dst, sourceTouching, 2, false, nullptr,
                                            nullptr)),
                    (uint32_t)DISKLIBERR_INVAL);
          // 4090 + 10 = 4100 runs past the destination's 4096 sectors, though the source has room
          // for the region.
          const DiskLibCopyDataChunk beyond[] = {{0, 10, 4090}};
          EXPECT_EQ(Code(DiskLibCopyDataInt(src, dst, beyond, 1, false, nullptr, nullptr)),
                    (uint32_t)DISKLIBERR_INVAL);
          // The list is checked before anything is copied: even the valid first region of the
          // refused lists left no trace.
          EXPECT_EQ(Read(dst, 100, 20), std::string(20 * 512, '\0'));
          // The destinations 100 to 109 and 110 to 119 touch without sharing a sector. The third
          // region reads source sectors that were never written and goes to sector 300, which is
          // in grain 2 (256 to 383).
          const DiskLibCopyDataChunk adjacent[] = {{0, 10, 100}, {20, 10, 110}, {2000, 8, 300}};
          EXPECT_EQ(DiskLibCopyDataInt(src, dst, adjacent, 3, true, nullptr, nullptr), 0u);
          EXPECT_EQ(Read(dst, 100, 10), Stamped(0, 10, 'c'));
          EXPECT_EQ(Read(dst, 110, 10), Stamped(20, 10, 'c'));
          /* The all-zero region was not written: its grain stays free. */
          EXPECT_EQ(Allocated(dst, 128).substr(2, 1), "0");
          EXPECT_EQ(DiskLibCopyDataInt(src, dst, nullptr, 0, false, nullptr, nullptr), 0u);
          EXPECT_EQ(DiskLib_Close(dst), 0u);
          EXPECT_EQ(DiskLib_Close(src), 0u);
       }},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      c.run();
   }
}

/* A native snapshot child made by hand: its native parent and delta bytes
 * are disk-database keys. */
TEST_F(AllocChunksTest, NativeParentsAndTheirDeltaBytes)
{
   Create("np.tqdk", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 256);
   Create("mid.tqdk", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 256);
   Create("nc.tqdk", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 256);
   // Each key is set through its own open and close, so the next open reads it from the file. A
   // failed ASSERT in here ends only this lambda.
   auto set = [&](const std::string &name, const char *key, const char *value) {
      DiskHandle h = Open(name);
      ASSERT_EQ(DiskLib_DBSet(h, key, value), 0u);
      ASSERT_EQ(DiskLib_Close(h), 0u);
   };
   set("np.tqdk", "nativeDeltaBytes", "7");
   set("mid.tqdk", "nativeDeltaBytes", "50");
   set("mid.tqdk", "nativeParentHint", "np.tqdk");
   set("mid.tqdk", "nativeParentCID", "12345678");
   set("nc.tqdk", "nativeDeltaBytes", "100");
   set("nc.tqdk", "nativeParentHint", "mid.tqdk");
   set("nc.tqdk", "nativeParentCID", "12345678");

   DiskHandle h = Open("nc.tqdk");
   uint64_t bytes = 0;
   // Without a stopping point the sum covers the child and both native parents: 100 + 50 + 7 =
   // 157.
   EXPECT_EQ(DiskLibGetEstimateDeltaBytes(h, nullptr, nullptr, &bytes), 0u);
   EXPECT_EQ(bytes, 157u);
   // The named disk ends the walk and is itself left out: 100 + 50 = 150.
   EXPECT_EQ(DiskLibGetEstimateDeltaBytes(h, Path("np.tqdk").c_str(), nullptr, &bytes), 0u);
   EXPECT_EQ(bytes, 150u);
   // This path is not on the chain that the hints describe, so there is no point at which to stop
   // and the call is refused.
   EXPECT_EQ(Code(DiskLibGetEstimateDeltaBytes(h, Path("copy.tqdk").c_str(), nullptr, &bytes)),
             (uint32_t)DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_Close(h), 0u);

   /* A saved request re-points the native child at the base. */
   DiskLibReparentRequest *r = DiskLibReparentRequestCreate(
      Path("nc.tqdk").c_str(), Path("np.tqdk").c_str(), nullptr, false, false, true, false);
   EXPECT_EQ(DiskLibReparentRun(r), 0u);
   DiskLibReparentRequestFree(r);
   h = Open("nc.tqdk");
   char *hint = nullptr;
   EXPECT_EQ(DiskLib_DBGet(h, "nativeParentHint", &hint), 0u);
   // The request was given full paths, but the hint is stored as the bare name of a disk in the
   // same directory.
   EXPECT_STREQ(hint, "np.tqdk");
   free(hint);
   /* Against its native parent every chunk counts (no format here tells
    * the difference); the whole chain of an OPEN_PARENT open asks for the
    * link's own chunks. */
   Write(h, 0, 8, 'n');
   // The disk has 256 / 128 = 2 chunks and the write touched only the first. A link count of 0
   // stands for the whole chain.
   for (uint32_t numLinks : {1u, 0u}) {
      uint64_t n = ~0ull;
      BitVector *bits = nullptr;
      ASSERT_EQ(DiskLib_GetAllocatedSectorChunksInRange(h, 0, numLinks, 128, 0, 0, nullptr,
                                                        nullptr, &n, &bits),
                0u);
      EXPECT_EQ(Bits(bits, n), numLinks == 1 ? "11" : "10");
      BitVector_Free(bits);
   }
   EXPECT_EQ(DiskLib_Close(h), 0u);

   // The base was never given a native parent, so there is nothing to remove.
   EXPECT_EQ(Code(DiskLib_RemoveNativeParent(Path("np.tqdk").c_str(), nullptr, false)),
             (uint32_t)DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_RemoveNativeParent(Path("mid.tqdk").c_str(), nullptr, true), 0u);
   h = Open("mid.tqdk");
   char *value = nullptr;
   EXPECT_EQ(DiskLib_DBGet(h, "nativeParentHint", &value), 0u);
   // A missing key is no error: the get succeeds and gives a null value, so only the pointer tells
   // whether the key is there.
   EXPECT_EQ(value, nullptr);
   EXPECT_EQ(DiskLib_DBGet(h, "nativeParentCID", &value), 0u);
   EXPECT_EQ(value, nullptr);
   /* The estimate over the native chain it had. */
   EXPECT_EQ(DiskLib_DBGet(h, "nativeDeltaBytes", &value), 0u);
   // The disk's own 50 plus the base's 7. The sum needs the parent hint, so it has to be taken
   // before the hint is removed.
   EXPECT_STREQ(value, "57");
   free(value);
   EXPECT_EQ(DiskLib_Close(h), 0u);
}

}  // namespace
