/*
 * Safe allocation, the comparison helpers and the memory pools, the arena
 * above all: its layout, splitting and merging, and that any order of frees
 * gives the whole arena back.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/panic.h"
#include "core/safeAlloc.h"

namespace {

/* Only the panic's own text on standard error, not the posted copy. */
inline void QuietPanic()
{
   Panic_SetPostMsg(false);
}

}  // namespace

namespace {

class AllocDeathTest : public ::testing::Test {
protected:
   // The threadsafe style runs the test binary again for each EXPECT_EXIT, and that child repeats
   // the test body from the top up to its own statement. Whatever stands before an EXPECT_EXIT
   // must therefore be repeatable.
   void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST(SafeAlloc, ZeroSizesNeverPanic)
{
   // malloc(0) may return NULL or a unique pointer, so the result is only freed and not compared.
   void *p = Util_SafeMalloc(0);
   free(p);
   void *q = Util_SafeMalloc(16);
   // A reallocation to 0 releases q and returns NULL, which is why no free(q) follows.
   EXPECT_EQ(nullptr, Util_SafeRealloc(q, 0));
   free(Util_SafeCalloc(0, 8));
   EXPECT_EQ(nullptr, Util_Memdup("x", 0));
}

TEST(SafeAlloc, HugeBlocksComeZeroedAndWritable)
{
   const size_t size = 6u << 20;
   unsigned char *p = static_cast<unsigned char *>(Util_HugeAlloc(size));
   ASSERT_NE(p, nullptr);
   // The bytes are unsigned, so a maximum of 0 proves that all 6 MiB are zero.
   EXPECT_EQ(*std::max_element(p, p + size), 0);
   memset(p, 0xa5, size);
   EXPECT_EQ(p[size - 1], 0xa5);
   Util_HugeFree(p, size);
   Util_HugeFree(nullptr, size);
}

TEST(SafeAlloc, DuplicatesAndCopies)
{
   EXPECT_EQ(nullptr, Util_SafeStrdup(nullptr));
   EXPECT_EQ(nullptr, Util_SafeStrndup(nullptr, 3));
   struct Case {
      const char *in;
      size_t inLen;
      size_t n;
      const char *out;
   } cases[] = {{"abc", 3, 2, "ab"}, {"ab\0cd", 5, 5, "ab"}, {"abc", 3, 3, "abc"}, {"", 0, 0, ""}};
   for (const Case &c : cases) {
      // The extra byte keeps the request non-zero for the empty case. It stays uninitialised, so a
      // copy that looks for a NUL beyond n would read an undefined byte.
      char *buf = static_cast<char *>(malloc(c.inLen + 1));
      memcpy(buf, c.in, c.inLen);  // the tested bytes only: no NUL after them
      char *s = Util_SafeStrndup(buf, c.n);
      EXPECT_STREQ(c.out, s);
      free(s);
      char *t = Util_SafeInternalStrndup(-1, buf, c.n, __FILE__, __LINE__);
      EXPECT_STREQ(c.out, t);
      free(t);
      free(buf);
   }
   char *d = static_cast<char *>(Util_Memdup("hello", 5));
   EXPECT_EQ(0, memcmp(d, "hello", 5));
   free(d);

   alignas(8) unsigned char src[40];
   for (int i = 0; i < 40; i++) {
      src[i] = (unsigned char)(i * 7);
   }
   // The pairs select different moves: offset 0 with 8 or 32 bytes is aligned to 8, offset 4 with
   // 12 only to 4, and offset 1 or a length of 3 to neither. The furthest byte touched is 4 + 32 =
   // 36, within the 40.
   for (size_t off : {0, 1, 4}) {
      for (size_t n : {0, 3, 8, 12, 32}) {
         alignas(8) unsigned char dst[40] = {};
         EXPECT_EQ(dst + off, Util_Memcpy(dst + off, src + off, n));
         EXPECT_EQ(0, memcmp(dst + off, src + off, n));
      }
   }
}

TEST(SafeAlloc, ConstantTimeDiffs)
{
   // Starting from 99 shows that the count is really written, also when it is 0.
   size_t count = 99;
   // The candidate's "c" is held against the secret's NUL, which makes one difference.
   EXPECT_TRUE(Util_ConstantTimeStrDiff("abc", "ab", &count));
   EXPECT_EQ(1u, count);
   EXPECT_FALSE(Util_ConstantTimeStrDiff("secret", "secret", &count));
   EXPECT_EQ(0u, count);
   EXPECT_TRUE(Util_ConstantTimeStrDiff("ab", "abc", &count));
   EXPECT_EQ(1u, count);  // the candidate's NUL against the secret's "c"
   EXPECT_TRUE(Util_ConstantTimeStrDiff("", "x", nullptr));
   EXPECT_TRUE(Util_ConstantTimeMemDiff("abcd", "abxy", 4, &count));
   EXPECT_EQ(2u, count);
   EXPECT_FALSE(Util_ConstantTimeMemDiff("abcd", "abcd", 4, nullptr));
   EXPECT_TRUE(Util_StrEqual("a", "a"));
   EXPECT_FALSE(Util_StrEqual("a", "b"));
}

TEST(SafeAlloc, Paths)
{
   EXPECT_TRUE(Util_IsAbsolutePath("/x"));
   EXPECT_FALSE(Util_IsAbsolutePath("x/y"));
   EXPECT_FALSE(Util_IsAbsolutePath(nullptr));
   // The path goes up one level and back down through "tests", so it resolves to the data
   // directory only while that directory itself is called tests.
   char *p = Util_GetCanonicalPath(NORVANE_TEST_DATA "/../tests/.");
   ASSERT_NE(nullptr, p);
   char *want = realpath(NORVANE_TEST_DATA, nullptr);
   EXPECT_STREQ(want, p);
   free(p);
   free(want);
   EXPECT_EQ(nullptr, Util_GetCanonicalPath(NORVANE_TEST_DATA "/no/such/dir"));
}

TEST_F(AllocDeathTest, OutOfMemoryTexts)
{
   // The comma expression runs QuietPanic() in the child only, so the parent's panic settings stay
   // as they were. The anchored pattern also rejects any other text on standard error.
   EXPECT_EXIT((QuietPanic(), Util_PanicOutOfMemory()), ::testing::ExitedWithCode(255),
               "^Unrecoverable memory allocation failure\n$");
   EXPECT_EXIT((QuietPanic(), Util_PanicOutOfMemoryAt(-1, "a.c", 12)), ::testing::ExitedWithCode(255),
               "^Unrecoverable memory allocation failure at a.c:12\n$");
   EXPECT_EXIT((QuietPanic(), Util_PanicOutOfMemoryAt(555, "a.c", 12)), ::testing::ExitedWithCode(255),
               "^Unrecoverable memory allocation failure at a.c:12.  Bug number: 555\n$");
}

TEST_F(AllocDeathTest, StdHeapCallocOverflowPanics)
{
   MemPool pool;
   ASSERT_TRUE(MemPool_InitStdHeap(&pool));
   EXPECT_EQ(nullptr, pool.arena);
   void *p = pool.calloc(&pool, 4, 4);
   EXPECT_EQ(0, memcmp(p, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
   p = pool.realloc(&pool, p, 64);
   pool.free(&pool, p);
   // SIZE_MAX / 2 times 3 does not fit in size_t; the product must be refused before a wrapped,
   // smaller size reaches the heap.
   EXPECT_EXIT((QuietPanic(), pool.calloc(&pool, SIZE_MAX / 2, 3)), ::testing::ExitedWithCode(255),
               "^MemPoolStdHeapCalloc: integer overflow \\([0-9]+, 3$");
}

// --- arena ----------------------------------------------------------------

int64_t Word(const void *base, int64_t offset)
{
   int64_t v;
   // Copied rather than read through an int64_t pointer, since blocks are only 4-byte aligned: a
   // 36-byte block at offset 32 puts the next one at 68.
   memcpy(&v, static_cast<const char *>(base) + offset, sizeof v);
   return v;
}

// Walks the arena physically and through the free list; checks that the two
// agree and that front sizes chain.  Returns the number of free blocks.
int CheckArena(const void *arena)
{
   int64_t total = Word(arena, 0);
   int64_t front = 0;
   int physicalFree = 0;
   // Stepping by each block's size must land exactly on the total; a wrong size shows up as a bad
   // front size or as a block that runs past the end.
   for (int64_t b = 32; b < total;) {
      int64_t size = Word(arena, b);
      EXPECT_GE(size, 32);  // a zero-byte request takes a bare header
      EXPECT_EQ(front, Word(arena, b + 8)) << "block " << b;
      // A lone free block has -1 in both links and an allocated one has 0 in both. Offset 0 is the
      // arena header, so no real link is ever 0.
      bool isFree = Word(arena, b + 16) != 0 || Word(arena, b + 24) != 0;
      physicalFree += isFree;
      front = size;
      b += size;
      EXPECT_LE(b, total);
   }
   int listed = 0;
   int64_t prev = -1;
   // Each block's back link must name the block just visited, and the head's must be -1.
   for (int64_t b = Word(arena, 8); b != -1; b = Word(arena, b + 16)) {
      EXPECT_EQ(prev, Word(arena, b + 24));
      prev = b;
      listed++;
      // A damaged list could form a cycle, so the cap turns a hang into a failure.
      if (listed > 100000) {
         ADD_FAILURE() << "free list loops";
         break;
      }
   }
   // A merged block left on the list, or a free block missing from it, makes these two counts
   // differ.
   EXPECT_EQ(physicalFree, listed);
   return listed;
}

TEST(Arena, SizesAndLayout)
{
   alignas(8) unsigned char buf[200];
   memset(buf, 0xAA, sizeof buf);
   // 64 bytes are just the arena header and one block header, with no user byte left.
   EXPECT_EQ(-1, MemPoolArenaInit(buf, 64));
   EXPECT_EQ(0xAA, buf[0]);  // untouched
   ASSERT_EQ(0, MemPoolArenaInit(buf, 65));
   EXPECT_EQ(65, Word(buf, 0));
   EXPECT_EQ(32, Word(buf, 8));
   EXPECT_EQ(0, Word(buf, 16));
   EXPECT_EQ(0, Word(buf, 24));
   // The single free block covers everything after the arena header: 65 - 32 = 33.
   EXPECT_EQ(33, Word(buf, 32));
   EXPECT_EQ(0, Word(buf, 40));
   EXPECT_EQ(-1, Word(buf, 48));
   EXPECT_EQ(-1, Word(buf, 56));
   // 1 usable byte: a one-byte request needs 4, only an empty one fits.
   EXPECT_EQ(nullptr, MemPoolArenaAlloc(buf, 1));
   // A bare header needs 32 of the 33 bytes. The 1 left over cannot hold a header, so the whole
   // block is handed out and the free list becomes empty.
   void *p = MemPoolArenaAlloc(buf, 0);
   EXPECT_EQ(buf + 64, p);
   EXPECT_EQ(-1, Word(buf, 8));
}

TEST(Arena, SplitRoundsToFourAndHandsOutSmallRemaindersWhole)
{
   alignas(8) unsigned char buf[1024];
   ASSERT_EQ(0, MemPoolArenaInit(buf, sizeof buf));
   char *a = static_cast<char *>(MemPoolArenaAlloc(buf, 1));
   EXPECT_EQ(36, Word(a - 32, 0));  // 4 usable bytes
   char *b = static_cast<char *>(MemPoolArenaAlloc(buf, 5));
   EXPECT_EQ(a + 36, b);
   // 5 rounds up to 8, and the 32-byte header makes 40.
   EXPECT_EQ(40, Word(b - 32, 0));
   EXPECT_EQ(1, CheckArena(buf));
   // What is left is 1024 - 32 - 36 - 40 = 916 bytes; asking for 916 - 32 - 32
   // leaves exactly a header's worth, so the block is handed out whole.
   char *c = static_cast<char *>(MemPoolArenaAlloc(buf, 916 - 64));
   ASSERT_NE(nullptr, c);
   EXPECT_EQ(916, Word(c - 32, 0));
   EXPECT_EQ(0, CheckArena(buf));
   EXPECT_EQ(nullptr, MemPoolArenaAlloc(buf, 1));
}

TEST(Arena, ReallocKeepsAtUsableSizeAndFreesAtZero)
{
   alignas(8) unsigned char buf[1024];
   ASSERT_EQ(0, MemPoolArenaInit(buf, sizeof buf));
   // Reallocating NULL allocates, so this block has 12 usable bytes and a size of 44.
   char *p = static_cast<char *>(MemPoolArenaRealloc(buf, nullptr, 10));
   memcpy(p, "0123456789", 10);
   EXPECT_EQ(p, MemPoolArenaRealloc(buf, p, 12));  // 10 rounds to 12 usable
   char *q = static_cast<char *>(MemPoolArenaRealloc(buf, p, 100));
   // The block moves although the space right behind it is free, so callers must use the returned
   // pointer.
   EXPECT_NE(p, q);
   EXPECT_EQ(0, memcmp(q, "0123456789", 10));
   EXPECT_EQ(nullptr, MemPoolArenaRealloc(buf, q, 0));
   EXPECT_EQ(1, CheckArena(buf));
   // Freeing q merges it with the hole left by p and with the tail, giving one block of 992 bytes
   // at offset 32.
   EXPECT_EQ(1024 - 32, Word(buf, 32));
   // A failed grow keeps the old block.
   char *r = static_cast<char *>(MemPoolArenaAlloc(buf, 8));
   EXPECT_EQ(nullptr, MemPoolArenaRealloc(buf, r, 5000));
   // r is still owned by the caller after the failed grow and is released here, once.
   MemPoolArenaFree(buf, r);
   MemPoolArenaFree(buf, nullptr);
   EXPECT_EQ(1, CheckArena(buf));
}

TEST(Arena, AnyFreeOrderGivesTheWholeArenaBack)
{
   alignas(8) static unsigned char buf[64 * 1024];
   // The fixed seed makes a failing sequence repeat on the next run.
   std::mt19937 rng(7);
   for (int round = 0; round < 20; round++) {
      ASSERT_EQ(0, MemPoolArenaInit(buf, sizeof buf));
      std::vector<char *> blocks;
      for (;;) {
         char *p = static_cast<char *>(MemPoolArenaAlloc(buf, rng() % 300));
         if (p == nullptr) {
            break;
         }
         // Fills every usable byte, including any remainder handed out with the block, so that a
         // size that is too large overwrites a neighbour's header and CheckArena notices.
         memset(p, 0x5A, (size_t)(Word(p - 32, 0) - 32));
         blocks.push_back(p);
         // Early frees leave holes between live blocks, so later requests also split and reuse
         // those, not just the tail.
         if (rng() % 4 == 0) {  // free some along the way
            size_t i = rng() % blocks.size();
            MemPoolArenaFree(buf, blocks[i]);
            blocks.erase(blocks.begin() + (long)i);
         }
      }
      CheckArena(buf);
      std::shuffle(blocks.begin(), blocks.end(), rng);
      for (char *p : blocks) {
         MemPoolArenaFree(buf, p);
      }
      ASSERT_EQ(1, CheckArena(buf));
      // One free block alone could still sit beside allocated ones; only the full size of 65504
      // shows that nothing was lost.
      EXPECT_EQ((int64_t)sizeof buf - 32, Word(buf, 32));
   }
}

TEST(Arena, PoolOperations)
{
   alignas(8) unsigned char buf[4096];
   MemPool pool;
   ASSERT_TRUE(MemPool_InitArena(&pool, buf, sizeof buf));
   EXPECT_EQ(buf, pool.arena);
   // The stack buffer starts out with arbitrary contents, so the zeros must come from calloc
   // clearing the block.
   unsigned char *p = static_cast<unsigned char *>(pool.calloc(&pool, 10, 10));
   ASSERT_NE(nullptr, p);
   EXPECT_TRUE(std::all_of(p, p + 100, [](unsigned char c) { return c == 0; }));
   EXPECT_EQ(nullptr, pool.calloc(&pool, SIZE_MAX / 2, 4));  // overflow refused
   // A plain arena reports exhaustion with NULL, whereas the locked arena ends the process.
   EXPECT_EQ(nullptr, pool.alloc(&pool, 5000));
   p = static_cast<unsigned char *>(pool.realloc(&pool, p, 200));
   pool.free(&pool, p);
   // Re-attaching with size 0 keeps what the buffer holds.
   MemPool again;
   ASSERT_TRUE(MemPool_InitArena(&again, buf, 0));
   // The earlier pool freed its only block, so the buffer still holds a valid arena with one free
   // block.
   EXPECT_EQ(1, CheckArena(buf));
}

TEST_F(AllocDeathTest, LockedArenaPanicsOnExhaustionAndOverflow)
{
   alignas(8) static unsigned char buf[4096];
   MemPool pool;
   // A NULL lock is accepted here, and the operations below run without one.
   ASSERT_TRUE(MemPool_InitLockedArena(&pool, buf, sizeof buf, nullptr));
   void *p = pool.calloc(&pool, 3, 5);
   ASSERT_NE(nullptr, p);
   pool.free(&pool, pool.realloc(&pool, p, 64));
   EXPECT_EQ(1, CheckArena(buf));
   // 8000 bytes can never fit in the 4096-byte buffer, so this fails however the earlier blocks
   // were placed.
   EXPECT_EXIT((QuietPanic(), pool.alloc(&pool, 8000)), ::testing::ExitedWithCode(255),
               "^Out of memory trying to allocate 8000 bytes.$");
   EXPECT_EXIT((QuietPanic(), pool.calloc(&pool, SIZE_MAX / 4, 8)), ::testing::ExitedWithCode(255),
               "integer overflow \\([0-9]+, 8$");
}

}  // namespace
