/*
 * String interning: capacities, case folding, growth that keeps indexes,
 * collection of unreferenced strings, and lock-free persistent lookups
 * beside an adding thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "datastruct/strIntern.h"
#include "datastruct/tests/sysmiscTestUtil.h"

namespace {

// Exercises the two interning tables through their calls and judges growth and collection by the
// log lines an AttachedCapture catches. PStrIntern keeps its strings and numbers them from 0;
// StrIntern counts references and may drop strings nobody holds. Capacity adds distinct numbers as
// strings until one add logs an expansion, and returns that index, which equals the number of
// strings held before growing. Each test calls Init first and Destroy last, and a test with
// threads joins them before Destroy.
uint32_t Capacity(uint32_t buckets)
{
   PStrIntern t;
   PStrIntern_Init(&t, buckets, false, true, false);
   uint32_t cap = 0;
   for (int i = 0;; i++) {  // the index the first expansion logs
      // A fresh capture for each add starts empty, so the count below belongs to this add alone.
      sysmisctest::AttachedCapture log;
      PStrIntern_Add(&t, std::to_string(i).c_str());
      if (log.Count("PStrIntern expansion") > 0) {
         cap = (uint32_t)i;
         break;
      }
   }
   PStrIntern_Destroy(&t);
   return cap;
}

TEST(PStrInternTest, CapacityIsABucketCountRaisedToAPowerOfTwo)
{
   // "0" to "127" go in silently and adding "128" logs the expansion, so 100 was raised to 128.
   EXPECT_EQ(Capacity(100), 128u);
   EXPECT_EQ(Capacity(128), 128u);
   EXPECT_EQ(Capacity(1), 1u);
}

TEST(PStrInternTest, SameStringSameIndexAndCaseFolding)
{
   for (bool copy : {true, false}) {
      PStrIntern t;
      PStrIntern_Init(&t, 16, true, copy, false);
      int32_t foo = PStrIntern_Add(&t, "Foo");
      EXPECT_EQ(PStrIntern_Add(&t, "FOO"), foo);
      EXPECT_EQ(PStrIntern_Add(&t, "foo"), foo);
      EXPECT_EQ(PStrIntern_Lookup(&t, "fOO"), foo);
      EXPECT_EQ(PStrIntern_Lookup(&t, "bar"), -1);
      // With copying the table stores the folded text; without it the caller's literal comes back
      // unchanged and folding affects only the comparison.
      EXPECT_STREQ(PStrIntern_GetString(&t, foo), copy ? "foo" : "Foo");
      PStrIntern_Destroy(&t);
   }
   PStrIntern t;
   PStrIntern_Init(&t, 16, false, true, true);
   EXPECT_NE(PStrIntern_Add(&t, "Foo"), PStrIntern_Add(&t, "foo"));
   PStrIntern_Destroy(&t);
}

TEST(PStrInternTest, GrowthLogsOnceAndKeepsIndexes)
{
   PStrIntern t;
   PStrIntern_Init(&t, 128, false, true, false);
   std::vector<std::string> names;
   for (int i = 0; i < 128; i++) {
      names.push_back("feature" + std::to_string(i));
      ASSERT_EQ(PStrIntern_Add(&t, names.back().c_str()), i);
   }
   // Attached after the table is full, so it sees only what the 129th string causes.
   sysmisctest::AttachedCapture log;
   EXPECT_EQ(PStrIntern_Add(&t, "feature128"), 128);
   EXPECT_EQ(log.Count("PStrIntern expansion: nBkts=256"), 1);
   EXPECT_EQ(log.Count("PStrIntern expansion"), 1);
   for (int i = 0; i < 128; i++) {
      ASSERT_EQ(PStrIntern_Lookup(&t, names[i].c_str()), i);
      ASSERT_EQ(names[i], PStrIntern_GetString(&t, i));
   }
   PStrIntern_Destroy(&t);
}

TEST(PStrInternTest, LookupsWithoutLockBesideAnAddingThread)
{
   PStrIntern t;
   // Starting at 2 buckets forces many expansions while the other thread looks strings up.
   PStrIntern_Init(&t, 2, false, true, false);
   constexpr int kStrings = 3000;
   std::atomic<int> added{0};
   std::thread writer([&] {
      for (int i = 0; i < kStrings; i++) {
         // The temporary string dies with this statement, so the table has to be one that copies.
         PStrIntern_Add(&t, ("s" + std::to_string(i)).c_str());
         // The release store pairs with the acquire loads below: every index under the value read
         // has been added completely.
         added.store(i + 1, std::memory_order_release);
      }
   });
   bool ok = true;
   while (added.load(std::memory_order_acquire) < kStrings && ok) {
      int seen = added.load(std::memory_order_acquire);
      for (int i = 0; i < seen; i += 7) {
         std::string s = "s" + std::to_string(i);
         int32_t idx = PStrIntern_Lookup(&t, s.c_str());
         // The order matters: a failed lookup gives -1, and the short circuit keeps that from
         // reaching GetString.
         ok = ok && idx == i && s == PStrIntern_GetString(&t, idx);
      }
   }
   // Joined before the result is checked and before Destroy, because the writer uses the table
   // until it ends.
   writer.join();
   EXPECT_TRUE(ok);
   PStrIntern_Destroy(&t);
}

TEST(StrInternTest, CollectionWhenMoreThanHalfIsUnreferenced)
{
   StrIntern t;
   StrIntern_Init(&t, false);
   int32_t idx[10];
   for (int i = 0; i < 10; i++) {
      idx[i] = StrIntern_Add(&t, ("s" + std::to_string(i)).c_str());
   }
   EXPECT_EQ(StrIntern_Add(&t, "s3"), idx[3]);  // s3 now holds two references
   sysmisctest::AttachedCapture log;
   for (int i = 0; i < 5; i++) {
      StrIntern_Release(&t, idx[i]);
   }
   EXPECT_EQ(log.Count("StrIntern GC"), 0);  // 4 unreferenced of 10
   StrIntern_Release(&t, idx[3]);
   EXPECT_EQ(log.Count("StrIntern GC"), 0);  // 5 of 10: not more than half
   EXPECT_EQ(StrIntern_Lookup(&t, "s3"), idx[3]);
   // s0 to s5 are now unreferenced, 6 of 10, which is more than half; s6 to s9 remain with one
   // reference each.
   StrIntern_Release(&t, idx[5]);
   EXPECT_EQ(log.Count("StrIntern GC: numStrings: 10->4, numRefs=4"), 1);
   EXPECT_EQ(StrIntern_Lookup(&t, "s0"), -1);
   EXPECT_EQ(StrIntern_Lookup(&t, "s9"), idx[9]);
   EXPECT_STREQ(StrIntern_GetString(&t, idx[9]), "s9");

   // The slot freed last is handed out first.
   int32_t next = StrIntern_Add(&t, "new");
   // The new string must reuse one of the six collected slots; find returns idx + 6 when it does
   // not.
   EXPECT_NE(std::find(idx, idx + 6, next), idx + 6);
   EXPECT_EQ(StrIntern_Lookup(&t, "new"), next);
   StrIntern_Destroy(&t);
}

TEST(StrInternTest, AddRefRevivesAnUnreferencedString)
{
   StrIntern t;
   StrIntern_Init(&t, true);
   int32_t a = StrIntern_Add(&t, "Alpha");
   EXPECT_EQ(StrIntern_Add(&t, "ALPHA"), a);
   EXPECT_STREQ(StrIntern_GetString(&t, a), "alpha");
   int32_t b = StrIntern_Add(&t, "beta");
   int32_t c = StrIntern_Add(&t, "gamma");
   StrIntern_Release(&t, a);
   StrIntern_Release(&t, a);
   StrIntern_AddRef(&t, a);  // back in use before any collection
   sysmisctest::AttachedCapture log;
   // One of three is unreferenced here, because alpha counts as used again; the lookup of alpha
   // below confirms that it was spared.
   StrIntern_Release(&t, b);
   StrIntern_Release(&t, c);  // b and c: 2 of 3 unreferenced
   EXPECT_EQ(log.Count("StrIntern GC: numStrings: 3->1, numRefs=1"), 1);
   EXPECT_EQ(StrIntern_Lookup(&t, "alpha"), a);
   StrIntern_Destroy(&t);
}

TEST(StrInternTest, GrowthKeepsSlotsAndStrings)
{
   StrIntern t;
   StrIntern_Init(&t, false);
   std::vector<int32_t> idx;
   sysmisctest::AttachedCapture log;
   for (int i = 0; i < 300; i++) {
      idx.push_back(StrIntern_Add(&t, ("k" + std::to_string(i)).c_str()));
   }
   // 300 strings exceed 256 but fit in 512, so each of these sizes is logged once.
   EXPECT_EQ(log.Count("StrIntern expansion: nBkts=256"), 1);
   EXPECT_EQ(log.Count("StrIntern expansion: nBkts=512"), 1);
   for (int i = 0; i < 300; i++) {
      ASSERT_EQ(StrIntern_Lookup(&t, ("k" + std::to_string(i)).c_str()), idx[i]);
      ASSERT_EQ(StrIntern_GetString(&t, idx[i]), "k" + std::to_string(i));
   }
   StrIntern_Destroy(&t);
}

TEST(StrInternTest, ThreadsAddAndReleaseTogether)
{
   StrIntern t;
   StrIntern_Init(&t, false);
   std::vector<std::thread> threads;
   {
      // The threads are joined inside this scope, so the capture stays attached while they log.
      sysmisctest::AttachedCapture quiet;
      for (int n = 0; n < 4; n++) {
         threads.emplace_back([&t, n] {
            for (int round = 0; round < 300; round++) {
               // 7 and 50 share no factor, so each thread walks through all 50 names, and the
               // threads meet on the same strings.
               std::string s = "t" + std::to_string((round * 7 + n) % 50);
               int32_t i = StrIntern_Add(&t, s.c_str());
               // The reference taken by Add keeps the index valid until the Release below.
               EXPECT_EQ(s, StrIntern_GetString(&t, i));
               StrIntern_Release(&t, i);
            }
         });
      }
      for (std::thread &th : threads) {
         th.join();
      }
   }
   // Every string was released as often as it was added: whatever was not
   // collected yet is still found under its own index.
   for (int i = 0; i < 50; i++) {
      std::string s = "t" + std::to_string(i);
      int32_t idx = StrIntern_Lookup(&t, s.c_str());
      if (idx >= 0) {
         EXPECT_EQ(s, StrIntern_GetString(&t, idx));
      }
   }
   // Only 50 different names are used; a higher count would mean that racing adds stored a name
   // twice.
   EXPECT_LE(t.numStrings, 50u);
   StrIntern_Destroy(&t);
}

}  // namespace
