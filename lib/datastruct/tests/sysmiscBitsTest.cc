/*
 * Sparse bitmaps and bit vectors: node accounting, searches at the edges of
 * the bit space, the stale bits past the end of a vector, and seeded random
 * operations checked against a std::vector<bool> model.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "datastruct/bitvector.h"
#include "datastruct/sparseBitmap.h"

namespace {

TEST(BitmapTest, NodesComeAndGoWithTheBits)
{
   Bitmap *b = Bitmap_Create();
   // An empty bitmap already accounts for one node of 4104 bytes. Bits at the two ends of the
   // range bring it to five, which fits one shared node and two more for each bit.
   EXPECT_EQ(Bitmap_MemoryUsed(b), 4104u);
   EXPECT_FALSE(Bitmap_Set(b, 0, true));
   EXPECT_FALSE(Bitmap_Set(b, Bitmap_MaxBit(), true));
   EXPECT_EQ(Bitmap_MemoryUsed(b), 5u * 4104);
   EXPECT_TRUE(Bitmap_Test(b, 0));
   EXPECT_TRUE(Bitmap_Test(b, 2147483647u));
   EXPECT_FALSE(Bitmap_Test(b, 1));
   EXPECT_TRUE(Bitmap_Set(b, 0, true));  // already set: nothing changes
   EXPECT_EQ(Bitmap_MemoryUsed(b), 5u * 4104);
   EXPECT_TRUE(Bitmap_Set(b, 0, false));
   EXPECT_TRUE(Bitmap_Set(b, 2147483647u, false));
   EXPECT_FALSE(Bitmap_Set(b, 2147483647u, false));
   EXPECT_EQ(Bitmap_MemoryUsed(b), 4104u);
   Bitmap_Destroy(&b);
   EXPECT_EQ(b, nullptr);
}

TEST(BitmapTest, NextBitSearchesForSetAndClearBits)
{
   Bitmap *b = Bitmap_Create();
   Bitmap_Set(b, 3, true);
   Bitmap_Set(b, 40000, true);
   // The search begins after the given bit: bit 2 is itself clear, yet the next clear bit from 2
   // is 4, because 3 is set. When nothing is found the start comes back, so callers tell failure
   // by comparing the two.
   EXPECT_EQ(Bitmap_NextBit(b, 5, true), 40000u);
   EXPECT_EQ(Bitmap_NextBit(b, 40000, true), 40000u);  // none further
   EXPECT_EQ(Bitmap_NextBit(b, 0, true), 3u);
   EXPECT_EQ(Bitmap_NextBit(b, 2, false), 4u);
   // The run 100-169 crosses the multiples of 32 at 128 and 160, so the search must carry on
   // through full words.
   for (uint32_t k = 0; k < 70; k++) {
      Bitmap_Set(b, 100 + k, true);
   }
   EXPECT_EQ(Bitmap_NextBit(b, 99, false), 170u);
   Bitmap_Set(b, UINT32_MAX, true);
   EXPECT_EQ(Bitmap_NextBit(b, 40000, true), UINT32_MAX);
   EXPECT_EQ(Bitmap_NextBit(b, UINT32_MAX, true), UINT32_MAX);
   Bitmap_Destroy(&b);
}

TEST(BitmapTest, RandomOperationsAgreeWithASet)
{
   std::mt19937 rng(7);
   Bitmap *b = Bitmap_Create();
   std::set<uint32_t> model;
   // Bits clustered in a few regions, so that nodes fill and empty.
   const uint32_t bases[] = {0, 1u << 14, 123456789, 2147483647u - 70000};
   for (int i = 0; i < 20000; i++) {
      // The first two regions overlap, 0-69999 and 16384-86383, and the last one ends at
      // 2147483646.
      uint32_t bit = bases[rng() % 4] + rng() % 70000;
      bool value = rng() % 3 != 0;
      bool previous = model.count(bit) != 0;
      ASSERT_EQ(Bitmap_Set(b, bit, value), previous);
      if (value) {
         model.insert(bit);
      } else {
         model.erase(bit);
      }
      if (i % 97 == 0) {
         uint32_t from = bases[rng() % 4] + rng() % 70000;
         auto next = model.upper_bound(from);
         // upper_bound is strictly greater, matching a search that excludes its start, and from
         // stands for no result.
         ASSERT_EQ(Bitmap_NextBit(b, from, true), next == model.end() ? from : *next);
         uint32_t clear = from + 1;
         while (model.count(clear) != 0) {
            clear++;
         }
         ASSERT_EQ(Bitmap_NextBit(b, from, false), clear);
      }
   }
   for (uint32_t bit : std::set<uint32_t>(model)) {
      ASSERT_TRUE(Bitmap_Test(b, bit));
      Bitmap_Set(b, bit, false);
   }
   EXPECT_EQ(Bitmap_MemoryUsed(b), 4104u);
   Bitmap_Destroy(&b);
}

TEST(BitVectorTest, TheLastWordCountsOnlyUpToNumBits)
{
   // 33 bits take two 32-bit words, and only bit 0 of word 1 belongs to the vector. Inverting
   // turns that word from 0x00000001 into 0xfffffffe, so a count over whole words would give 31
   // instead of 0.
   BitVector *v = BitVector_SafeAlloc(33);
   EXPECT_EQ(v->numWords, 2u);
   BitVector_SetExtent(v, 0, 33);
   EXPECT_TRUE(BitVector_IsFull(v));
   EXPECT_EQ(BitVector_Count(v), 33u);
   BitVector_Invert(v);  // sets the 31 meaningless bits of word 1
   EXPECT_TRUE(BitVector_IsEmpty(v));
   EXPECT_EQ(BitVector_Count(v), 0u);
   BitVector_Free(v);

   BitVector *empty = BitVector_SafeAlloc(0);
   // With no bits at all, both claims hold: none is set and none is clear. A failed search stores
   // numBits in at, here 0.
   EXPECT_EQ(BitVector_Count(empty), 0u);
   EXPECT_TRUE(BitVector_IsEmpty(empty));
   EXPECT_TRUE(BitVector_IsFull(empty));
   uint64_t at;
   EXPECT_FALSE(BitVector_NextBit(empty, 0, false, &at));
   EXPECT_EQ(at, 0u);
   BitVector_Free(empty);
}

TEST(BitVectorTest, SetRangeCountsTheChangedBits)
{
   BitVector *v = BitVector_SafeAlloc(64);
   // Bits 2 and 3 are set beforehand, so setting 0-9 changes eight bits. Clearing reports its
   // changes as a negative number, and a second clearing changes none.
   BitVector_SetRange(v, 2, 2, true);
   EXPECT_EQ(BitVector_SetRange(v, 0, 10, true), 8);
   EXPECT_EQ(BitVector_SetRange(v, 0, 10, false), -10);
   EXPECT_EQ(BitVector_SetRange(v, 0, 10, false), 0);
   BitVector_Free(v);
}

TEST(BitVectorTest, ResizeShowsNoStaleBits)
{
   BitVector *v = BitVector_SafeAlloc(40);
   BitVector_SetExtent(v, 0, 40);
   BitVector_Invert(v);
   BitVector_Invert(v);  // whole words: bits 40-63 are set in memory now
   // Growth has to present bits 40-99 as clear whatever the old last word held past bit 39, so the
   // count stays 40.
   ASSERT_TRUE(BitVector_Resize(&v, 100));
   EXPECT_EQ(v->numBits, 100u);
   EXPECT_EQ(v->numWords, 4u);
   EXPECT_EQ(BitVector_Count(v), 40u);
   uint64_t at;
   EXPECT_TRUE(BitVector_NextBit(v, 0, false, &at));
   EXPECT_EQ(at, 40u);
   EXPECT_FALSE(BitVector_NextBit(v, 40, true, &at));
   EXPECT_EQ(at, 100u);
   ASSERT_TRUE(BitVector_Resize(&v, 10));
   EXPECT_EQ(BitVector_Count(v), 10u);
   BitVector_Free(v);
}

TEST(BitVectorTest, PrevBitAndExtents)
{
   BitVector *v = BitVector_SafeAlloc(64);
   BitVector_SetRange(v, 31, 1, true);
   uint64_t at;
   // The start is excluded: 32 finds 31, but 31 finds nothing and stores numBits, 64. A start
   // equal to numBits is allowed and searches the whole vector, while 65 finds nothing.
   EXPECT_TRUE(BitVector_PrevBit(v, 32, true, &at));
   EXPECT_EQ(at, 31u);
   EXPECT_FALSE(BitVector_PrevBit(v, 31, true, &at));
   EXPECT_EQ(at, 64u);
   EXPECT_FALSE(BitVector_PrevBit(v, 65, true, &at));
   uint32_t at32;
   EXPECT_TRUE(BitVector_PrevBit32(v, 64, true, &at32));
   EXPECT_EQ(at32, 31u);

   BitVector_SetRange(v, 40, 10, true);
   uint64_t start, length;
   EXPECT_TRUE(BitVector_NextExtent(v, 32, true, &start, &length));
   EXPECT_EQ(start, 40u);
   EXPECT_EQ(length, 10u);
   EXPECT_TRUE(BitVector_NextExtent(v, 45, false, &start, &length));
   EXPECT_EQ(start, 50u);
   EXPECT_EQ(length, 14u);
   EXPECT_FALSE(BitVector_NextExtent(v, 50, true, &start, &length));
   EXPECT_EQ(length, 0u);
   bool value;
   // The run is measured from the bit asked for, not from its beginning at 40: bits 42-49 are
   // eight.
   EXPECT_EQ(BitVector_GetExtent(v, 42, &value, &length), 8u);
   EXPECT_TRUE(value);
   BitVector_Free(v);
}

TEST(BitVectorTest, SetOperations)
{
   BitVector *a = BitVector_SafeAlloc(70);
   BitVector *b = BitVector_SafeAlloc(40);
   BitVector_SetRange(a, 0, 4, true);
   BitVector_SetRange(b, 2, 4, true);
   BitVector_SetRange(b, 39, 1, true);
   // The first argument is ORed into the second, and the result counts only the bits that were new
   // there.
   EXPECT_EQ(BitVector_OrCount(b, a), 3u);  // bits 4, 5 and 39
   EXPECT_EQ(BitVector_Count(a), 7u);
   BitVector_SetRange(a, 60, 5, true);
   // At this point a holds 0-5, 39 and 60-64, of which only 2-5 and 39 are also in b. Bit 64 lies
   // in a third word that b does not have, and it must be cleared too.
   BitVector_And(b, a);  // a's bits past b's words go
   EXPECT_EQ(BitVector_Count(a), 5u);
   BitVector *c = BitVector_SafeClone(a);
   EXPECT_EQ(BitVector_Count(c), 5u);

   BitVector *d = BitVector_SafeAlloc(100);
   BitVector_OrAt(b, d, 50);  // b's bits 2-5 and 39 land on 52-55 and 89
   EXPECT_EQ(BitVector_Count(d), 5u);
   EXPECT_TRUE(BitVector_Test(d, 52));
   EXPECT_TRUE(BitVector_Test(d, 89));
   // Bits 5 and 39 would land on 100 and 134, past the end of d, and are dropped.
   BitVector_OrAt(b, d, 95);  // only bits 2-4 of b still land (97-99)
   EXPECT_EQ(BitVector_Count(d), 8u);
   for (BitVector *v : {a, b, c, d}) {
      BitVector_Free(v);
   }
}

TEST(BitVectorTest, RandomOperationsAgreeWithAModel)
{
   std::mt19937 rng(99);
   for (int round = 0; round < 40; round++) {
      uint64_t n = 1 + rng() % 300;
      BitVector *v = BitVector_SafeAlloc(n);
      std::vector<bool> model(n, false);
      for (int op = 0; op < 200; op++) {
         // s stays below n and s + c never passes n; c may be 0, so empty ranges are tried as
         // well.
         uint64_t s = rng() % n, c = rng() % (n - s + 1);
         switch (rng() % 5) {
         case 0: {
            bool value = rng() % 2;
            int64_t changed = 0;
            for (uint64_t k = s; k < s + c; k++) {
               changed += model[k] != value;
               model[k] = value;
            }
            ASSERT_EQ(BitVector_SetRange(v, s, c, value), value ? changed : -changed);
            break;
         }
         case 1:
            BitVector_SetExtent(v, s, c);
            for (uint64_t k = s; k < s + c; k++) {
               model[k] = true;
            }
            break;
         case 2:
            // The inversion can leave set bits past the end of a partial last word, which the
            // later steps of the round then have to ignore.
            BitVector_Invert(v);
            model.flip();
            break;
         case 3: {
            uint64_t newN = 1 + rng() % 300;
            ASSERT_TRUE(BitVector_Resize(&v, newN));
            model.resize(newN, false);
            // n must follow the new size, because later ranges and the full comparison below are
            // built on it.
            n = newN;
            break;
         }
         default: {
            bool value = rng() % 2;
            uint64_t at, expect = n;
            for (uint64_t k = s; k < n; k++) {
               if (model[k] == value) {
                  expect = k;
                  break;
               }
            }
            // The start itself counts here, unlike in Bitmap_NextBit; with no match, at must be n.
            ASSERT_EQ(BitVector_NextBit(v, s, value, &at), expect < n);
            ASSERT_EQ(at, expect);
            uint64_t prevExpect = n;
            // Visits s - 1 down to 0, leaving out s. Comparing before the decrement ends the loop
            // at once when s is 0, so a wrapped k never becomes an index.
            for (uint64_t k = s; k-- > 0;) {
               if (model[k] == value) {
                  prevExpect = k;
                  break;
               }
            }
            ASSERT_EQ(BitVector_PrevBit(v, s, value, &at), prevExpect < n);
            ASSERT_EQ(at, prevExpect);
         }
         }
         uint64_t count = 0;
         for (uint64_t k = 0; k < n; k++) {
            ASSERT_EQ(BitVector_Test(v, k), model[k]) << "bit " << k;
            count += model[k];
         }
         ASSERT_EQ(BitVector_Count(v), count);
         ASSERT_EQ(BitVector_IsEmpty(v), count == 0);
         ASSERT_EQ(BitVector_IsFull(v), count == n);
      }
      BitVector_Free(v);
   }
}

}  // namespace
