// The changed-block bitmap: counts and memory as ranges are set, runs
// across chunk boundaries, merging, the serialised form and degrade mode,
// and a random model check against a plain vector of bits.
#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "disklib/chunkBitmap.h"

namespace {

// Ties a handle to a scope, so a test that an ASSERT leaves early still gives its bitmap back.
// Creation uses EXPECT because a constructor cannot hold a fatal gtest assertion.
struct Bitmap {
   explicit Bitmap(uint16_t flags = CHUNKBITMAP_FLAG_DEGRADE)
   {
      EXPECT_EQ(ChunkBitmap_Create(flags, &b), CHUNKBITMAP_OK);
   }
   ~Bitmap() { ChunkBitmap_Destroy(b); }
   ChunkBitmap *b = nullptr;
};

using Runs = std::vector<std::pair<uint32_t, uint32_t>>;

// Gathers the runs in the order the walk reports them. The vector goes through the void pointer
// because a lambda can turn into a plain function pointer only when it captures nothing. The
// default end lies far past the last bit, 0x7fffff, so a plain call covers the whole bitmap.
Runs RunsOf(const ChunkBitmap *b, uint32_t first = 0, uint32_t last = 0xffffffffu)
{
   Runs runs;
   EXPECT_EQ(ChunkBitmap_ForEachRun(
                b, first, last,
                [](void *d, uint32_t f, uint32_t l) {
                   static_cast<Runs *>(d)->push_back({f, l});
                   // True asks for the next run; a callback that returns false ends the walk with
                   // CHUNKBITMAP_STOPPED instead of OK.
                   return true;
                },
                &runs),
             CHUNKBITMAP_OK);
   return runs;
}

TEST(ChunkBitmapTest, RangesCountBitsAndCollapseFullChunks)
{
   struct Case {
      const char *name;
      std::vector<std::pair<uint32_t, uint32_t>> ranges;
      uint32_t setCount, memory, allSet;
      Runs runs;
   };
   // Memory of a bitmap with no chunk data. A partly set chunk adds 4096 / 8 = 512 bytes, while an
   // empty or completely set one adds nothing.
   const uint32_t base = 16416;
   // Worked example for 4000 to 8200: chunk 0 gets 96 bits, chunk 1 all 4096 and chunk 2 nine,
   // together 4201. Chunks 0 and 2 hold data (2 * 512 = 1024 bytes) and chunk 1 counts as all set.
   // In the two-halves case the first range needs a data block, and memory must be back at the
   // base once the second half fills the chunk.
   const std::vector<Case> cases = {
      {"new", {}, 0, base, 0, {}},
      {"one whole chunk", {{0, 4095}}, 4096, base, 1, {{0, 4095}}},
      {"a chunk in two halves", {{0, 2047}, {2048, 4095}}, 4096, base, 1, {{0, 4095}}},
      {"across three chunks", {{4000, 8200}}, 4201, base + 1024, 1, {{4000, 8200}}},
      {"two runs in one chunk", {{10, 20}, {30, 40}}, 22, base + 512, 0, {{10, 20}, {30, 40}}},
      {"overlapping ranges", {{10, 100}, {50, 200}}, 191, base + 512, 0, {{10, 200}}},
      {"last bit clamped", {{0x7fffff - 9, 0xffffffffu}}, 10, base + 512, 0,
       {{0x7fffff - 9, 0x7fffff}}},
      {"a run over a word edge", {{60, 70}}, 11, base + 512, 0, {{60, 70}}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Bitmap m;
      for (auto [f, l] : c.ranges) {
         ASSERT_EQ(ChunkBitmap_SetRange(m.b, f, l), CHUNKBITMAP_OK);
      }
      // Overlaps must not count twice: 10 to 100 and 50 to 200 are 91 and 151 bits long but set
      // just 191.
      EXPECT_EQ(ChunkBitmap_CountSet(m.b), c.setCount);
      EXPECT_EQ(ChunkBitmap_MemoryUsed(m.b), c.memory);
      EXPECT_EQ(m.b->allSetChunks, c.allSet);
      EXPECT_EQ(RunsOf(m.b), c.runs);
   }
}

TEST(ChunkBitmapTest, RefusesBadArgumentsAndIndexesPastTheEnd)
{
   Bitmap m;
   bool v = false;
   EXPECT_EQ(ChunkBitmap_SetRange(m.b, 10, 9), CHUNKBITMAP_INVAL);
   // A range that starts past the last bit is refused, whereas one that starts inside and ends
   // past it is clamped, as the "last bit clamped" case above shows.
   EXPECT_EQ(ChunkBitmap_SetRange(m.b, 0x800000, 0x800001), CHUNKBITMAP_RANGE);
   EXPECT_EQ(ChunkBitmap_SetBit(m.b, 0x800000, nullptr), CHUNKBITMAP_RANGE);
   EXPECT_EQ(ChunkBitmap_TestBit(m.b, 0x800000, &v), CHUNKBITMAP_RANGE);
   // The result pointer is required here, unlike the previous-value pointer of ChunkBitmap_SetBit,
   // which may be null.
   EXPECT_EQ(ChunkBitmap_TestBit(m.b, 1, nullptr), CHUNKBITMAP_INVAL);
   EXPECT_EQ(ChunkBitmap_ForEachRun(m.b, 0, 1, nullptr, nullptr), CHUNKBITMAP_INVAL);
   EXPECT_EQ(ChunkBitmap_Create(0, nullptr), CHUNKBITMAP_INVAL);
   uint32_t bytes = 0;
   EXPECT_EQ(ChunkBitmap_MemoryForBits(0x800000, &bytes), CHUNKBITMAP_RANGE);
   // Bit 8191 is the last of chunk 1, so bits 0 to 8191 fill two chunks; the expected figure is
   // one chunk's worth more, 1536 bytes.
   EXPECT_EQ(ChunkBitmap_MemoryForBits(8191, &bytes), CHUNKBITMAP_OK);
   EXPECT_EQ(bytes, 3u * 512);
   EXPECT_EQ(ChunkBitmap_MaxBits(), 0x800000u);
}

TEST(ChunkBitmapTest, SetBitTellsThePreviousValueAndStopsWhenAsked)
{
   Bitmap m;
   // Starts as true so that the first check fails if the call leaves it unwritten.
   bool prev = true;
   ASSERT_EQ(ChunkBitmap_SetBit(m.b, 5000, &prev), CHUNKBITMAP_OK);
   EXPECT_FALSE(prev);
   ASSERT_EQ(ChunkBitmap_SetBit(m.b, 5000, &prev), CHUNKBITMAP_OK);
   EXPECT_TRUE(prev);
   ASSERT_EQ(ChunkBitmap_SetBit(m.b, 5002, nullptr), CHUNKBITMAP_OK);
   EXPECT_EQ(ChunkBitmap_CountSet(m.b), 2u);
   std::vector<uint32_t> bits;
   EXPECT_EQ(ChunkBitmap_ForEachSetBit(
                m.b, 0, 0xffffffffu,
                [](void *d, uint32_t bit) {
                   static_cast<std::vector<uint32_t> *>(d)->push_back(bit);
                   // Stops at the first bit, so 5002 must not reach the vector although it is set
                   // too.
                   return false;
                },
                &bits),
             CHUNKBITMAP_STOPPED);
   EXPECT_EQ(bits, std::vector<uint32_t>{5000});
}

TEST(ChunkBitmapTest, MergeOrsChunksAndMergingItselfChangesNothing)
{
   Bitmap a, b;
   ASSERT_EQ(ChunkBitmap_SetRange(a.b, 0, 99), CHUNKBITMAP_OK);
   ASSERT_EQ(ChunkBitmap_SetRange(b.b, 50, 149), CHUNKBITMAP_OK);
   ASSERT_EQ(ChunkBitmap_SetRange(b.b, 8192, 12287), CHUNKBITMAP_OK);   // chunk 2 all set
   // Bits 0 to 99 and 50 to 149 overlap and give 150. Chunk 2 has no counterpart in the
   // destination and has to arrive as a full chunk of 4096.
   ASSERT_EQ(ChunkBitmap_Merge(a.b, b.b), CHUNKBITMAP_OK);
   EXPECT_EQ(ChunkBitmap_CountSet(a.b), 150u + 4096u);
   EXPECT_EQ(RunsOf(a.b), (Runs{{0, 149}, {8192, 12287}}));
   ASSERT_EQ(ChunkBitmap_Merge(a.b, a.b), CHUNKBITMAP_OK);
   EXPECT_EQ(ChunkBitmap_CountSet(a.b), 150u + 4096u);
   EXPECT_EQ(ChunkBitmap_Merge(a.b, nullptr), CHUNKBITMAP_INVAL);
   ChunkBitmap_Swap(a.b, b.b);
   EXPECT_EQ(ChunkBitmap_CountSet(b.b), 150u + 4096u);
}

TEST(ChunkBitmapTest, SerialisedFormRoundTripsAndRefusesDuplicates)
{
   Bitmap m;
   ASSERT_EQ(ChunkBitmap_SetRange(m.b, 5 * 4096 + 1, 5 * 4096 + 3), CHUNKBITMAP_OK);
   ASSERT_EQ(ChunkBitmap_SetRange(m.b, 7 * 4096, 8 * 4096 - 1), CHUNKBITMAP_OK);
   // This is the buffer size the caller must provide, not the length written: the stream below
   // takes 524 bytes, yet a buffer of 2055 is refused.
   ASSERT_EQ(ChunkBitmap_SerializedSize(m.b), 2056u);
   // The 0xee filler makes visible where the serialiser stopped writing.
   std::vector<uint8_t> buf(2056, 0xee);
   EXPECT_EQ(ChunkBitmap_Serialize(m.b, buf.data(), 2055), CHUNKBITMAP_INVAL);
   ASSERT_EQ(ChunkBitmap_Serialize(m.b, buf.data(), buf.size()), CHUNKBITMAP_OK);
   // A record opens with the chunk number and the data length, both 16 bits with the low byte
   // first: chunk 5, 0x0200 = 512 bytes. The first data byte 0x0e has bits 1, 2 and 3 set.
   EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 5),
             (std::vector<uint8_t>{0x05, 0x00, 0x00, 0x02, 0x0e}));
   // The second record begins at 4 + 512 = 516. Length 0 stands for a chunk that is all set and
   // has no data. Chunk number 0xffff ends the stream at byte 524, where the filler is still
   // intact.
   EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 516, buf.begin() + 525),
             (std::vector<uint8_t>{0x07, 0x00, 0x00, 0x00, 0xff, 0xff, 0x00, 0x00, 0xee}));

   Bitmap back;
   ASSERT_EQ(ChunkBitmap_MergeSerialized(back.b, buf.data(), 524), CHUNKBITMAP_OK);
   EXPECT_EQ(RunsOf(back.b), RunsOf(m.b));
   EXPECT_EQ(ChunkBitmap_CountSet(back.b), 4099u);

   // Chunk 3 twice (all set, then data): refused, the destination unchanged.
   std::vector<uint8_t> dup = {0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0xff, 0xff, 0, 0};
   Bitmap d;
   ASSERT_EQ(ChunkBitmap_SetBit(d.b, 1, nullptr), CHUNKBITMAP_OK);
   EXPECT_EQ(ChunkBitmap_MergeSerialized(d.b, dup.data(), dup.size()), CHUNKBITMAP_DUPLICATE);
   // The first record for chunk 3 is valid by itself, so a merge that applied records while
   // reading them would leave 4097 bits here.
   EXPECT_EQ(ChunkBitmap_CountSet(d.b), 1u);
   std::vector<uint8_t> cut = {0x03, 0x00, 0x00, 0x02, 0x01};   // data cut short
   EXPECT_EQ(ChunkBitmap_MergeSerialized(d.b, cut.data(), cut.size()), CHUNKBITMAP_RANGE);
   // Chunk 2048 would start at bit 2048 * 4096 = 0x800000, one past the last valid bit.
   std::vector<uint8_t> far = {0x00, 0x08, 0x00, 0x00};   // chunk 2048
   EXPECT_EQ(ChunkBitmap_MergeSerialized(d.b, far.data(), far.size()), CHUNKBITMAP_RANGE);
   EXPECT_EQ(RunsOf(d.b), (Runs{{1, 1}}));
}

TEST(ChunkBitmapTest, WithoutMemoryADegradingBitmapSetsTheWholeChunk)
{
   ChunkBitmap_ResetAllocator();
   ChunkBitmap *degrade = nullptr, *strict = nullptr;
   // Both bitmaps are created before the failing allocator goes in, so that what fails later is
   // the memory for a chunk and not the bitmap itself.
   ASSERT_EQ(ChunkBitmap_Create(CHUNKBITMAP_FLAG_DEGRADE, &degrade), CHUNKBITMAP_OK);
   ASSERT_EQ(ChunkBitmap_Create(0, &strict), CHUNKBITMAP_OK);
   ChunkBitmapAllocator failing = {
      [](void *, size_t) -> void * { return nullptr; },
      [](void *, void *mem) { free(mem); },
      nullptr,
   };
   ASSERT_EQ(ChunkBitmap_SetAllocator(&failing), CHUNKBITMAP_OK);
   // Bit 4097 lies in chunk 1. The degrading bitmap gives up precision and marks 4096 to 8191, so
   // a set bit is never lost; the strict one reports the failure and stays empty.
   EXPECT_EQ(ChunkBitmap_SetBit(degrade, 4097, nullptr), CHUNKBITMAP_OK);
   EXPECT_EQ(ChunkBitmap_SetBit(strict, 4097, nullptr), CHUNKBITMAP_NOMEM);
   ChunkBitmap *none = nullptr;
   EXPECT_EQ(ChunkBitmap_Create(0, &none), CHUNKBITMAP_NOMEM);
   EXPECT_EQ(none, nullptr);
   ChunkBitmap_ResetAllocator();
   EXPECT_EQ(ChunkBitmap_SetAllocator(&failing), CHUNKBITMAP_OK);
   // A second allocator, even a null one, is refused until a reset. The setting outlives the test,
   // hence the reset that follows.
   EXPECT_EQ(ChunkBitmap_SetAllocator(nullptr), CHUNKBITMAP_ALLOCATOR_SET);
   ChunkBitmap_ResetAllocator();
   EXPECT_EQ(ChunkBitmap_CountSet(degrade), 4096u);
   EXPECT_EQ(RunsOf(degrade), (Runs{{4096, 8191}}));
   EXPECT_EQ(ChunkBitmap_CountSet(strict), 0u);
   ChunkBitmap_Destroy(degrade);
   ChunkBitmap_Destroy(strict);
}

TEST(ChunkBitmapTest, RandomRangesMatchAPlainVectorOfBits)
{
   // The fixed seed makes a failing round repeatable.
   std::mt19937 rng(7);
   const uint32_t span = 5 * 4096;   // a few chunks, so that runs cross them
   for (int round = 0; round < 20; round++) {
      Bitmap m, other;
      std::vector<bool> model(span, false);
      for (int i = 0; i < 40; i++) {
         uint32_t f = rng() % span;
         // About a third of the ranges may reach 6000 bits, more than a chunk, so that full chunks
         // occur; the others stay below 71 bits.
         uint32_t len = (rng() % 3 == 0) ? rng() % 6000 : rng() % 70;
         uint32_t l = std::min(span - 1, f + len);
         // Every fourth range goes to the second bitmap, while the model takes them all, so the
         // two agree only after the merge.
         ChunkBitmap *target = (i % 4 == 0) ? other.b : m.b;
         ASSERT_EQ(ChunkBitmap_SetRange(target, f, l), CHUNKBITMAP_OK);
         for (uint32_t k = f; k <= l; k++) {
            model[k] = true;
         }
      }
      ASSERT_EQ(ChunkBitmap_Merge(m.b, other.b), CHUNKBITMAP_OK);
      Runs expect;
      uint32_t count = 0;
      for (uint32_t k = 0; k < span; k++) {
         if (!model[k]) {
            continue;
         }
         count++;
         // No wrap at k = 0: the list is still empty then, and the first half of the condition
         // decides.
         if (!expect.empty() && expect.back().second == k - 1) {
            expect.back().second = k;
         } else {
            expect.push_back({k, k});
         }
      }
      EXPECT_EQ(ChunkBitmap_CountSet(m.b), count);
      EXPECT_EQ(RunsOf(m.b), expect);
      // The window ends inside the span, because the remainder is at most span - lo - 1.
      uint32_t lo = rng() % span, hi = lo + rng() % (span - lo);
      Runs window;
      for (auto [f, l] : expect) {
         if (l >= lo && f <= hi) {
            // Runs that stick out of the window are cut to it: a run 100 to 300 seen through 200
            // to 250 becomes 200 to 250.
            window.push_back({std::max(f, lo), std::min(l, hi)});
         }
      }
      EXPECT_EQ(RunsOf(m.b, lo, hi), window);
   }
}

}  // namespace
