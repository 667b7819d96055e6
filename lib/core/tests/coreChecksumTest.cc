/*
 * Checksums against published check values, the hardware and table paths of
 * CRC-32C against each other, the generators against their reference
 * sequences, random bytes and the fixed-point logarithm.
 */
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <random>
#include <vector>

#include "core/checksum.h"

namespace {

// The array also holds a NUL, so callers pass a length of 9 and not sizeof.
const char kCheck[] = "123456789";

TEST(Checksum, CrcCheckValues)
{
   EXPECT_EQ(0xCBF43926u, Crc32_Update(0, kCheck, 9));
   EXPECT_EQ(0xE3069283u, Crc32c_Update(0, kCheck, 9));
   // The last argument selects the polynomial: true gives the CRC-32 value, false the CRC-32C one.
   EXPECT_EQ(0xCBF43926u, CrcUpdateSliced(0, kCheck, 9, true));
   EXPECT_EQ(0xE3069283u, CrcUpdateSliced(0, kCheck, 9, false));
   EXPECT_EQ(0xCBF43926u, Util_Crc32(kCheck, 9));
   EXPECT_EQ(0u, Util_Crc32(kCheck, 0));
   // A negative length counts as empty.
   EXPECT_EQ(0u, Util_Crc32(kCheck, -4));
   // With no data or no length the running value comes back unchanged.
   EXPECT_EQ(1234u, Crc32_Update(1234, nullptr, 5));
   EXPECT_EQ(1234u, Crc32c_Update(1234, kCheck, 0));
   // Continuing from a previous value equals one pass.
   EXPECT_EQ(0xCBF43926u, Crc32_Update(Crc32_Update(0, kCheck, 4), kCheck + 4, 5));
   EXPECT_EQ(0xE3069283u, Crc32c_Update(Crc32c_Update(0, kCheck, 7), kCheck + 7, 2));
}

TEST(Checksum, Crc32cPathsAgreeAtStreamBoundaries)
{
   // 3 * 4080 + 37 = 12277 is also the longest length below, which therefore fits only at offset
   // 0.
   std::vector<unsigned char> data(3 * 4080 + 37);
   std::mt19937 rng(3);
   for (unsigned char &c : data) {
      c = (unsigned char)rng();
   }
   // The lengths lie just below, at and just above 504 and 4080, where a change of block handling
   // could lose or repeat bytes. The offsets add unaligned starts.
   for (size_t len : {0u, 1u, 7u, 8u, 503u, 504u, 505u, 4079u, 4080u, 4081u, 8200u,
                      12277u}) {
      for (size_t off : {0u, 1u, 5u}) {
         if (off + len > data.size()) {
            continue;
         }
         EXPECT_EQ(CrcUpdateSliced(0x1234567u, data.data() + off, len, false),
                   Crc32c_Update(0x1234567u, data.data() + off, len))
            << len << "@" << off;
      }
   }
   // The skip comes after the loop, so the comparisons run on every machine.
   if (!Crc32c_HasHardware()) {
      GTEST_SKIP() << "no SSE4.2 here: only the table path ran";
   }
}

TEST(Checksum, XorChecksums)
{
   const unsigned char bytes[] = {1, 2, 3, 4, 5};
   // The first four bytes form a little-endian word, and the leftover 5 is padded with zeros to
   // 0x05, giving 0x04030204.
   uint32_t word = 0x04030201u ^ 0x05u;
   EXPECT_EQ(word, Util_XorChecksum(bytes, 5));
   // The word form ignores the trailing byte that does not fill a word.
   EXPECT_EQ(0x04030201u, Util_XorChecksumWords(bytes, 5));
   // The split after 3 bytes falls inside a word, so the vector form must carry the byte position
   // from one piece to the next.
   struct iovec v[2] = {{(void *)bytes, 3}, {(void *)(bytes + 3), 2}};
   EXPECT_EQ(word, Util_XorChecksumVector(v, 2));
   const unsigned char seven[] = {9, 8, 7, 6, 5, 4, 3};
   struct iovec w[3] = {{(void *)seven, 1}, {(void *)(seven + 1), 5}, {(void *)(seven + 6), 1}};
   EXPECT_EQ(Util_XorChecksum(seven, 7), Util_XorChecksumVector(w, 3));
   EXPECT_EQ(0u, Util_XorChecksum(bytes, 0));
}

TEST(Checksum, Djb2)
{
   EXPECT_EQ(5381u, Util_HashString(""));
   // 5381 * 33 + 97 = 177670.
   EXPECT_EQ(177670u, Util_HashString("a"));
   // Bytes count as signed characters.
   EXPECT_EQ(5381u * 33 - 1, Util_HashString("\xff"));
}

TEST(Random, Pcg32ReferenceSequence)
{
   // The reference demo's first outputs for initial state 42, stream 54.
   const uint32_t expect[] = {0xa15c02b7, 0x7b47f409, 0xba1d3330, 0x83d2f293,
                              0xbfa4784b, 0xcbed606e};
   RandomPCG32State s;
   Random_PCG32Seed(&s, 42, 54);
   for (uint32_t e : expect) {
      EXPECT_EQ(e, Random_PCG32Next(&s));
   }
   Random_PCG32Seed(&s, 42, 54);
   // The first 32-bit output becomes the high half and the second the low half. Seeding again
   // restarts the sequence that the loop advanced.
   EXPECT_EQ(0xa15c02b77b47f409ull, Random_PCG32Next64(&s));

   // The quick generator's increment is its state word's address, bit 0 set.
   uint64_t q = 7;
   uint64_t copy = 7;
   RandomPCG32State explicitState = {7, (uint64_t)(uintptr_t)&q | 1};
   EXPECT_EQ(Random_PCG32Next(&explicitState), Random_Quick(&q));
   EXPECT_EQ(explicitState.state, q);
   Random_Quick(&copy);
   // Both words start at 7 and take one step, but their addresses differ, and so do the increments
   // added.
   EXPECT_NE(copy, q);  // another word, another stream
}

TEST(Random, ParkMillerAndShiftRegister)
{
   EXPECT_EQ(16807u, Random_ParkMiller(1));
   // Zero would stay zero under multiplication, so it is mapped to 1.
   EXPECT_EQ(1u, Random_ParkMiller(0));
   // 16807 squared is still below 2^31 - 1, so no reduction takes place yet.
   EXPECT_EQ(282475249u, Random_ParkMiller(16807));
   EXPECT_EQ(Random_ParkMiller(99), Random_Simple(99));
   // 10,000 steps from 1 land on the minimal standard's published check value.
   uint32_t x = 1;
   for (int i = 0; i < 10000; i++) {
      x = Random_ParkMiller(x);
   }
   EXPECT_EQ(1043618065u, x);

   RandomGfsrState *a = Random_GfsrSeed(1234);
   RandomGfsrState *b = Random_GfsrSeed(1234);
   RandomGfsrState *c = Random_GfsrSeed(1235);
   bool differs = false;
   for (int i = 0; i < 100; i++) {
      uint32_t va = Random_GfsrNext(a);
      EXPECT_EQ(va, Random_GfsrNext(b));
      // Single outputs of different seeds may coincide, so one difference in 100 draws is enough.
      differs |= va != Random_GfsrNext(c);
   }
   EXPECT_TRUE(differs);
   // The seed function returns heap memory that the caller frees.
   free(a);
   free(b);
   free(c);
}

TEST(Random, BytesFromTheSystem)
{
   EXPECT_TRUE(RandomBytesPosix(0, nullptr));
   unsigned char a[64] = {};
   unsigned char b[64] = {};
   ASSERT_TRUE(RandomBytesPosix(sizeof a, a));
   ASSERT_TRUE(Random_Bytes(sizeof b, b));
   // Two independent 64-byte draws match with a chance of 2^-512; buffers left at zero would match
   // and fail here.
   EXPECT_NE(0, memcmp(a, b, sizeof a));
}

TEST(Math, FixedPointLogarithms)
{
   int32_t num;
   int32_t den;
   Math_FixedLog2(0, &num, &den);
   // Zero has no logarithm; the result is the fraction -65536/65536, that is -1.
   EXPECT_EQ(-65536, num);
   EXPECT_EQ(65536, den);
   for (uint64_t v : {1ull, 2ull, 3ull, 255ull, 256ull, 511ull, 1000ull, 123456789ull,
                      1ull << 40, ~0ull}) {
      Math_FixedLog2(v, &num, &den);
      // The approximation may be off by 2/256, about 0.008. The values include powers of two and
      // their neighbours.
      EXPECT_NEAR(log2((double)v), (double)num / den, 2.0 / 256) << v;
   }
   Math_FixedLog2(1024, &num, &den);
   EXPECT_EQ(10 * 65536, num);
   Math_FixedLog10(1000, &num, &den);
   // The denominator is log2(10) scaled by 65536, so dividing the scaled log2 by it changes the
   // base to 10.
   EXPECT_EQ(217705, den);
   EXPECT_NEAR(3.0, (double)num / den, 0.01);
}

TEST(Sleep, SleepsAtLeastTheRequest)
{
   struct timespec a, b;
   // The monotonic clock is unaffected by changes to the system time. Only a lower bound is
   // checked, since the scheduler may wake the thread late.
   clock_gettime(CLOCK_MONOTONIC, &a);
   Util_Usleep(20000);
   clock_gettime(CLOCK_MONOTONIC, &b);
   double elapsed = (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
   EXPECT_GE(elapsed, 0.02);
}

}  // namespace
