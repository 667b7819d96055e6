/*
 * FastLZ: streams written by hand from the format decode exactly; round
 * trips at both levels over several kinds of data; malformed streams and
 * small output bounds give 0 without touching memory outside (buffers are
 * sized exactly so that the address sanitizer sees any overrun).
 */
#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fastlz/fastlz.h"
#include "testsupport/testFiles.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::initializer_list<int> v)
{
   // The int list lets hex bytes and character literals such as 'x' mix in one brace list; the
   // cast keeps the low eight bits of each.
   Bytes out;
   for (int x : v) {
      out.push_back(static_cast<uint8_t>(x));
   }
   return out;
}

Bytes S(const std::string &s)
{
   return Bytes(s.begin(), s.end());
}

// a is taken by value and grown, so the caller's copy stays as it was and calls can be nested to
// build a block piece by piece.
Bytes Cat(Bytes a, const Bytes &b)
{
   a.insert(a.end(), b.begin(), b.end());
   return a;
}

/* Expands into an exactly sized heap buffer; {} for 0. */
Bytes Expand(const Bytes &block, size_t maxOut)
{
   // A fresh copy normally allocates just block.size() bytes, without the spare capacity that
   // insert or push_back may have left in block, so a read past the end leaves the allocation.
   std::vector<uint8_t> in(block);
   // At maxOut 0, reached when a one-byte round trip is retried one byte short, one byte is
   // allocated but the decoder is still told 0.
   uint8_t *out = new uint8_t[maxOut > 0 ? maxOut : 1];
   size_t n = FastLZ_Decompress(in.data(), in.size(), out, maxOut);
   Bytes result(out, out + n);
   delete[] out;
   return result;
}

/* Literal runs of up to 32 bytes, the first carrying the level bits. */
Bytes Literals(const Bytes &data, int level)
{
   Bytes out;
   for (size_t i = 0; i < data.size(); i += 32) {
      size_t n = std::min<size_t>(32, data.size() - i);
      // n is 1 to 32, so the operation byte is 0 to 31 and its top three bits stay clear. 9000
      // bytes give 281 full runs with 0x1F and a last run of 8 with 0x07.
      out.push_back(static_cast<uint8_t>(n - 1));
      out.insert(out.end(), data.begin() + i, data.begin() + i + n);
   }
   // Only the first operation carries the level: for level 2 a full run's 0x1F becomes 0x3F. data
   // must not be empty, or there is no out[0].
   out[0] |= static_cast<uint8_t>((level - 1) << 5);
   return out;
}

Bytes Noise(size_t n, uint32_t seed)
{
   // The standard fixes mt19937's sequence, so a seed gives the same bytes on every run and a
   // failure can be repeated.
   std::mt19937 rng(seed);
   Bytes out(n);
   for (auto &b : out) {
      b = static_cast<uint8_t>(rng());
   }
   return out;
}

TEST(FastLZ, HandWrittenStreamsDecodeExactly)
{
   // Worked cases: 0xC0 0x03 has L = 6, so 8 bytes from 4 back turn "wxyz" into twelve. 0x60 0x01
   // copies 5 bytes from 2 back, reading bytes it has just written. In "level 2 summed" the match
   // is 9 + 255 + 255 + 2 = 521 bytes after one literal. In "level 2 exactly 255" the 0x00 after
   // 0xFF is needed to end the sum; level 1 takes a single length byte and has no such terminator.
   struct Case {
      const char *what;
      Bytes block;
      Bytes expected;
   } cases[] = {
      {"literals", Cat(B({0x02}), S("abc")), S("abc")},
      {"short match", Cat(Cat(B({0x02}), S("abc")), B({0x20, 0x02})), S("abcabc")},
      {"length 8", Cat(Cat(B({0x03}), S("wxyz")), B({0xC0, 0x03})), S("wxyzwxyzwxyz")},
      {"overlap by one", B({0x00, 'x', 0x80, 0x00}), Bytes(7, 'x')},
      {"overlap by two", B({0x01, 'a', 'b', 0x60, 0x01}), S("ababab" "a")},
      {"literal after match", B({0x00, 'q', 0x20, 0x00, 0x01, 'r', 's'}), S("qqqqrs")},
      {"level 1 long", B({0x00, 'z', 0xE0, 0x05, 0x00}), Bytes(15, 'z')},
      {"level 1 longest", B({0x00, 'z', 0xE0, 0xFF, 0x00}), Bytes(265, 'z')},
      {"level 2 literals", Cat(B({0x21}), S("hi")), S("hi")},
      {"level 2 long", B({0x20, 'y', 0xE0, 0x03, 0x00}), Bytes(13, 'y')},
      {"level 2 summed", B({0x20, 'y', 0xE0, 0xFF, 0xFF, 0x02, 0x00}), Bytes(1 + 9 + 512, 'y')},
      {"level 2 exactly 255", B({0x20, 'y', 0xE0, 0xFF, 0x00, 0x00}), Bytes(1 + 264, 'y')},
   };
   for (auto &c : cases) {
      // The exact size must be enough, spare room must not change the result, and one byte too few
      // must give nothing rather than a truncated output.
      EXPECT_EQ(Expand(c.block, c.expected.size()), c.expected) << c.what;
      EXPECT_EQ(Expand(c.block, c.expected.size() + 100), c.expected) << c.what;
      EXPECT_TRUE(Expand(c.block, c.expected.size() - 1).empty()) << c.what;
   }
}

TEST(FastLZ, HandWrittenDistances)
{
   // 9000 bytes cover the largest distance in the table, 8192 + 0x0102 = 8450, and noise makes a
   // copy from a wrong offset show up as different bytes.
   Bytes history = Noise(9000, 1);
   struct Case {
      int level;
      Bytes match;
      size_t length;
      size_t distance;
   } cases[] = {
      /* Level 1 reaches 8192 with c & 31 = 31, d = 255. */
      {1, B({0x3F, 0xFF}), 3, 8192},
      {1, B({0x5E, 0x10}), 4, (30 << 8) + 0x10 + 1},
      /* Level 2: 31/254 is near, 31/255 escapes to 8192 + v. */
      {2, B({0x3F, 0xFE}), 3, 8191},
      {2, B({0x3F, 0xFF, 0x00, 0x00}), 3, 8192},
      {2, B({0x3F, 0xFF, 0x01, 0x02}), 3, 8192 + 0x0102},
      {2, B({0xFF, 0x04, 0xFF, 0x00, 0x10}), 13, 8192 + 0x10},
   };
   for (auto &c : cases) {
      Bytes block = Cat(Literals(history, c.level), c.match);
      Bytes expected = history;
      for (size_t i = 0; i < c.length; i++) {
         // The index is taken from the current size, so the source moves forward with each byte
         // appended, as in the decoder's own copy.
         expected.push_back(expected[expected.size() - c.distance]);
      }
      EXPECT_EQ(Expand(block, expected.size()), expected) << c.level << " " << c.distance;
   }
   /* The farthest level-2 distance, 8192 + 65535. */
   Bytes big = Noise(8192 + 65535 + 10, 2);
   // 0x3F gives length 3 and, with 0xFF, the far form; v = 0xFFFF makes the distance 73727. big
   // holds 73737 bytes, so the copy starts at its offset 10.
   Bytes block = Cat(Literals(big, 2), B({0x3F, 0xFF, 0xFF, 0xFF}));
   Bytes expected = big;
   for (int i = 0; i < 3; i++) {
      expected.push_back(expected[expected.size() - (8192 + 65535)]);
   }
   EXPECT_EQ(Expand(block, expected.size()), expected);
}

TEST(FastLZ, MalformedStreamsGiveZero)
{
   // 0x40 >> 5 is 2 and 0xE0 >> 5 is 7, hence levels 3 and 8. "distance before the start" asks for
   // 2 back with one byte written. The last case decodes four good bytes first, yet the whole
   // result must still be 0.
   struct Case {
      const char *what;
      Bytes block;
   } cases[] = {
      {"level 3", B({0x40, 'a'})},
      {"level 8", B({0xE0, 'a'})},
      {"literals cut", B({0x05, 'a', 'b'})},
      {"distance byte missing", B({0x00, 'a', 0x20})},
      {"level 1 length byte missing", B({0x00, 'a', 0xE0})},
      {"level 2 length run cut", B({0x20, 'a', 0xE0, 0xFF})},
      {"far distance cut", B({0x20, 'a', 0x3F, 0xFF, 0x00})},
      {"distance before the start", B({0x00, 'a', 0x20, 0x01})},
      {"far before the start", B({0x20, 'a', 0x3F, 0xFF, 0x00, 0x00})},
      {"trailing literal cut", B({0x00, 'a', 0x20, 0x00, 0x03, 'x'})},
   };
   for (auto &c : cases) {
      EXPECT_TRUE(Expand(c.block, 1 << 16).empty()) << c.what;
   }
   uint8_t out[4];
   EXPECT_EQ(FastLZ_Decompress(out, 0, out, sizeof out), 0u);
   EXPECT_EQ(FastLZ_Decompress(NULL, 3, out, sizeof out), 0u);
   /* A huge level-2 length stops at the bound, not after summing it all. */
   Bytes huge = B({0x20, 'a', 0xE0});
   // These bytes claim a match of more than 25500000 bytes against a bound of 1048576.
   huge.insert(huge.end(), 100000, 0xFF);
   EXPECT_TRUE(Expand(huge, 1 << 20).empty());
}

// The order matters: LevelTwoReachesFarther takes entry 4, and the round trips pick out "zero" by
// name.
std::vector<std::pair<std::string, Bytes>> Corpus()
{
   std::vector<std::pair<std::string, Bytes>> out;
   out.push_back({"random", Noise(1 << 20, 7)});
   out.push_back({"zero", Bytes(1 << 20, 0)});
   std::string text;
   for (int i = 0; text.size() < (1 << 20); i++) {
      text += "line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog\n";
   }
   text.resize(1 << 20);
   out.push_back({"text", S(text)});
   std::string exe = filetest::ReadAll("/proc/self/exe");
   // The running test program is capped at 1 MiB but not padded, so this entry may be shorter than
   // the others.
   exe.resize(std::min<size_t>(exe.size(), 1 << 20));
   out.push_back({"binary", S(exe)});
   /* Long-range repeats only level 2 reaches. */
   Bytes tile = Noise(20000, 9);
   // The copies lie 20000 bytes apart, beyond level 1's 8192 and within level 2's 73727; fifteen
   // of them make exactly 300000 bytes.
   Bytes far;
   while (far.size() < 300000) {
      far.insert(far.end(), tile.begin(), tile.end());
   }
   out.push_back({"far repeats", far});
   return out;
}

TEST(FastLZ, RoundTripsAtBothLevels)
{
   // 31, 32 and 33 surround the longest literal run; 65535 and 65536 sit on either side of the
   // switch that level 0 makes.
   const size_t sizes[] = {1, 2, 3, 4, 31, 32, 33, 100, 4096, 65535, 65536, 1 << 20};
   for (auto &[name, data] : Corpus()) {
      for (size_t size : sizes) {
         if (size > data.size()) {
            continue;
         }
         for (int level : {0, 1, 2}) {
            Bytes in(data.begin(), data.begin() + size);
            size_t bound = FASTLZ_BOUND(size);
            Bytes packed(bound);
            size_t n = FastLZ_Compress(level, in.data(), size, packed.data(), bound);
            ASSERT_GT(n, 0u) << name << " " << size << " " << level;
            ASSERT_LE(n, bound);
            int expectLevel = level != 0 ? level : (size < 65536 ? 1 : 2);
            EXPECT_EQ(packed[0] >> 5, expectLevel - 1);
            // Cutting packed to n matters because the decoder reads until its input ends and would
            // take the unused tail for operations.
            packed.resize(n);
            EXPECT_EQ(Expand(packed, size), in) << name << " " << size << " " << level;
            EXPECT_TRUE(Expand(packed, size - 1).empty());
            if (name == "zero" && size >= 4096) {
               EXPECT_LT(n, size / 20) << level;
            }
            /* Too little room for the block gives 0. */
            Bytes tight(n - 1);
            EXPECT_EQ(FastLZ_Compress(level, in.data(), size, tight.data(), n - 1), 0u);
         }
      }
   }
}

TEST(FastLZ, LevelTwoReachesFarther)
{
   Bytes data = Corpus()[4].second;
   Bytes p1(FASTLZ_BOUND(data.size())), p2(FASTLZ_BOUND(data.size()));
   size_t n1 = FastLZ_Compress(1, data.data(), data.size(), p1.data(), p1.size());
   size_t n2 = FastLZ_Compress(2, data.data(), data.size(), p2.data(), p2.size());
   // The first tile is noise that neither level can shorten much, so level 2's limit of 30000
   // leaves about 10000 bytes for the remaining 280000.
   EXPECT_GT(n1, data.size() * 9 / 10);
   EXPECT_LT(n2, data.size() / 10);
}

TEST(FastLZ, EveryPrefixIsSafe)
{
   std::string text;
   for (int i = 0; i < 200; i++) {
      text += "abc" + std::to_string(i % 17) + "defabc";
   }
   // The run of 'z' brings in long matches, so some cuts fall inside a match's length and distance
   // bytes.
   Bytes in = Cat(S(text), Bytes(5000, 'z'));
   for (int level : {1, 2}) {
      Bytes packed(FASTLZ_BOUND(in.size()));
      size_t n = FastLZ_Compress(level, in.data(), in.size(), packed.data(), packed.size());
      packed.resize(n);
      for (size_t cut = 0; cut < n; cut++) {
         Bytes prefix(packed.begin(), packed.begin() + cut);
         Bytes out = Expand(prefix, in.size());
         /* A cut between operations is a valid shorter block. */
         ASSERT_LE(out.size(), in.size());
         // The size check above keeps this comparison inside in, since it reads out.size() bytes
         // from there. A refused prefix gives an empty range, which compares equal.
         EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin())) << cut;
      }
   }
}

TEST(FastLZ, CompressRefusesBadArguments)
{
   // out exceeds FASTLZ_BOUND(8) = 74, so lack of room explains only the last refusal, where
   // outSize is 0.
   uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8}, out[100];
   EXPECT_EQ(FastLZ_Compress(3, in, sizeof in, out, sizeof out), 0u);
   EXPECT_EQ(FastLZ_Compress(-1, in, sizeof in, out, sizeof out), 0u);
   EXPECT_EQ(FastLZ_Compress(1, in, 0, out, sizeof out), 0u);
   EXPECT_EQ(FastLZ_Compress(1, NULL, 8, out, sizeof out), 0u);
   EXPECT_EQ(FastLZ_Compress(1, in, sizeof in, out, 0), 0u);
}

}  // namespace
