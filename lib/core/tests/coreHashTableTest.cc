/*
 * HashTable: the bucket function, the semantics of every operation, tables of
 * 10^5 entries for each key type, and concurrent insertion into an atomic
 * table.
 */
#include <gtest/gtest.h>

#include "core/panic.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/hashTable.h"
#include "core/safeAlloc.h"

namespace {

/* Only the panic's own text on standard error, not the posted copy. */
inline void QuietPanic()
{
   // Has to run in the child process of a death test, ahead of the call that panics, so that the
   // anchored patterns match all of standard error.
   Panic_SetPostMsg(false);
}

}  // namespace

namespace {

constexpr int kMany = 100000;

// Counts how often a table gives up a value. The values are addresses of local variables, so the
// callback only counts and must not free them.
int gFreed;
void CountFree(void *) { gFreed++; }

TEST(HashTable, BucketFunction)
{
   // The value can be worked out by hand. XOR each byte into a 32-bit word and rotate it left by
   // 5: a, b and c give 3104, 100416 and 3212384. Then XOR the low 6 bits with the rest until the
   // result fits in 6 bits: 50225, 801, 45.
   EXPECT_EQ(45u, HashTable_ComputeHash(6, HASHTABLE_KEY_STRING, "abc"));
   // Upper case must hash like lower case, or equal caseless keys would land in different buckets.
   EXPECT_EQ(45u, HashTable_ComputeHash(6, HASHTABLE_KEY_CASELESS, "ABC"));
   EXPECT_EQ(54u, HashTable_ComputeHash(6, HASHTABLE_KEY_INTEGER, HASHTABLE_INT_KEY(1)));
   EXPECT_EQ(0u, HashTable_ComputeHash(6, HASHTABLE_KEY_STRING, ""));
   EXPECT_EQ(0u, HashTable_ComputeHash(6, HASHTABLE_KEY_CASELESS, ""));
   // Unfolded, "abc" is 3,212,384: with 31 bits nothing folds.
   EXPECT_EQ(3212384u, HashTable_ComputeHash(31, HASHTABLE_KEY_STRING, "abc"));
   HashTable *t = HashTable_Alloc(64, HASHTABLE_KEY_STRING, nullptr);
   EXPECT_EQ(6u, HashTable_GetNumBits(t));
   HashTable_Free(t);
   HashTable_Free(nullptr);
}

TEST(HashTable, BadBucketCountsPanic)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // 1 is a power of two and is refused all the same; 2, allocated after the loop, is the smallest
   // count accepted.
   for (uint32_t n : {48u, 0u, 1u, 3u}) {
      EXPECT_EXIT((QuietPanic(), HashTable_Alloc(n, HASHTABLE_KEY_STRING, nullptr)),
                  ::testing::ExitedWithCode(255), "^HashTable_Alloc only takes powers of 2 \n$")
         << n;
   }
   HashTable_Free(HashTable_Alloc(2, HASHTABLE_KEY_INTEGER, nullptr));
}

TEST(HashTable, InsertLookupReplaceDelete)
{
   // The counter is global, so it is reset before the checks that depend on exact totals.
   gFreed = 0;
   HashTable *t = HashTable_Alloc(16, HASHTABLE_KEY_STRING | HASHTABLE_COPY_KEY, CountFree);
   int v1, v2, v3;
   char key[] = "alpha";
   EXPECT_TRUE(HashTable_Insert(t, key, &v1));
   strcpy(key, "omega");  // the table holds its own copy
   void *got = nullptr;
   EXPECT_TRUE(HashTable_Lookup(t, "alpha", &got));
   EXPECT_EQ(&v1, got);
   EXPECT_FALSE(HashTable_Lookup(t, "omega", nullptr));
   // Inserting a key that exists changes nothing: the call returns FALSE, v1 stays, and the
   // rejected v2 is not passed to the free callback.
   EXPECT_FALSE(HashTable_Insert(t, "alpha", &v2));
   EXPECT_TRUE(HashTable_Lookup(t, "alpha", &got));
   EXPECT_EQ(&v1, got);
   EXPECT_EQ(&v1, HashTable_LookupOrInsert(t, "alpha", &v2));
   EXPECT_EQ(0, gFreed);
   EXPECT_EQ(&v2, HashTable_LookupOrInsert(t, "beta", &v2));

   // The result tells whether a value was replaced: FALSE for the new key, TRUE the second time,
   // when the old v1 goes to the free callback.
   EXPECT_FALSE(HashTable_ReplaceOrInsert(t, "gamma", &v1));
   EXPECT_TRUE(HashTable_ReplaceOrInsert(t, "gamma", &v3));
   EXPECT_EQ(1, gFreed);
   // The swap happens only if the stored value is the expected one. gamma holds &v3 by now, so
   // expecting &v1 changes nothing and frees nothing.
   EXPECT_FALSE(HashTable_ReplaceIfEqual(t, "gamma", &v1, &v2));  // stale old value
   EXPECT_TRUE(HashTable_Lookup(t, "gamma", &got));
   EXPECT_EQ(&v3, got);
   EXPECT_TRUE(HashTable_ReplaceIfEqual(t, "gamma", &v3, &v2));
   EXPECT_EQ(2, gFreed);
   EXPECT_FALSE(HashTable_ReplaceIfEqual(t, "nothere", &v3, &v2));

   EXPECT_EQ(3u, HashTable_GetNumElements(t));
   EXPECT_TRUE(HashTable_LookupAndDelete(t, "alpha", &got));
   EXPECT_EQ(&v1, got);
   EXPECT_EQ(2, gFreed);  // handed out, not freed
   EXPECT_TRUE(HashTable_Delete(t, "beta"));
   EXPECT_EQ(3, gFreed);
   EXPECT_FALSE(HashTable_Delete(t, "beta"));
   EXPECT_EQ(1u, HashTable_GetNumElements(t));
   HashTable_Free(t);
   // Freeing the table releases the value of gamma, the one entry left, which makes the fourth
   // call.
   EXPECT_EQ(4, gFreed);
}

TEST(HashTable, CaseInsensitiveAndExactKeys)
{
   HashTable *exact = HashTable_Alloc(8, HASHTABLE_KEY_STRING, nullptr);
   HashTable *caseless = HashTable_Alloc(8, HASHTABLE_KEY_CASELESS, nullptr);
   int v;
   EXPECT_TRUE(HashTable_Insert(exact, "ABC", &v));
   EXPECT_TRUE(HashTable_Insert(exact, "abc", &v));
   EXPECT_TRUE(HashTable_Insert(caseless, "ABC", &v));
   EXPECT_FALSE(HashTable_Insert(caseless, "abc", &v));
   EXPECT_TRUE(HashTable_Lookup(caseless, "aBc", nullptr));
   EXPECT_EQ(2u, HashTable_GetNumElements(exact));
   EXPECT_EQ(1u, HashTable_GetNumElements(caseless));
   HashTable_Free(exact);
   HashTable_Free(caseless);
}

int StopAtThird(const void *, void *, void *clientData)
{
   int *seen = static_cast<int *>(clientData);
   // A non-zero result ends the walk and becomes the result of HashTable_ForEach; zero lets it go
   // on.
   return ++*seen == 3 ? 77 : 0;
}

TEST(HashTable, WalksAndArrays)
{
   HashTable *t = HashTable_Alloc(4, HASHTABLE_KEY_INTEGER, nullptr);
   const void **keys;
   uint64_t n;
   HashTable_KeyArray(t, &keys, &n);
   EXPECT_EQ(nullptr, keys);
   EXPECT_EQ(0u, n);
   for (uintptr_t i = 1; i <= 10; i++) {
      // Each value is 100 times its key, so the two arrays fetched below can be checked against
      // each other.
      HashTable_Insert(t, HASHTABLE_INT_KEY(i), reinterpret_cast<void *>(i * 100));
   }
   int seen = 0;
   EXPECT_EQ(77, HashTable_ForEach(t, StopAtThird, &seen));
   EXPECT_EQ(3, seen);
   // Ten entries take the counter from -100 to -90. It does not reach 3, so the walk runs to its
   // end and returns 0.
   seen = -100;
   EXPECT_EQ(0, HashTable_ForEach(t, StopAtThird, &seen));
   HashTable_KeyArray(t, &keys, &n);
   void **values;
   uint64_t m;
   HashTable_ToArray(t, &values, &m);
   ASSERT_EQ(10u, n);
   ASSERT_EQ(10u, m);
   uint32_t lastBucket = 0;
   for (uint64_t i = 0; i < n; i++) {
      // Keys and values come from separate calls, so both must walk the table in the same order
      // for index i to mean the same entry.
      EXPECT_EQ((uintptr_t)keys[i] * 100, (uintptr_t)values[i]);
      // Two bits, because the table has four buckets.
      uint32_t bucket = HashTable_ComputeHash(2, HASHTABLE_KEY_INTEGER, keys[i]);
      EXPECT_LE(lastBucket, bucket);  // buckets in index order
      lastBucket = bucket;
   }
   // The caller owns the arrays. The keys here are integers held in pointers, so there is nothing
   // behind them to free.
   free(keys);
   free(values);
   // In one bucket the newest entry comes first.
   HashTable *one = HashTable_Alloc(2, HASHTABLE_KEY_STRING, nullptr);
   const char *a = "a";
   const char *c = "b";  // "a" and "b" share bucket 1 of 2
   ASSERT_EQ(HashTable_ComputeHash(1, 0, a), HashTable_ComputeHash(1, 0, c));
   HashTable_Insert(one, a, nullptr);
   HashTable_Insert(one, c, nullptr);
   HashTable_KeyArray(one, &keys, &n);
   ASSERT_EQ(2u, n);
   EXPECT_STREQ("b", static_cast<const char *>(keys[0]));
   free(keys);
   HashTable_Free(one);
   HashTable_Clear(t);
   EXPECT_EQ(0u, HashTable_GetNumElements(t));
   EXPECT_FALSE(HashTable_Lookup(t, HASHTABLE_INT_KEY(1), nullptr));
   HashTable_Free(t);
}

// 10^5 keys of each type: all found with their values, deletes of half leave
// the other half.
class HashTableScale : public ::testing::TestWithParam<int> {};

// The caseless keys mix upper and lower case so that the upper-cased probe differs from the stored
// text.
std::string KeyText(int i, int keyType)
{
   char buf[32];
   snprintf(buf, sizeof buf, keyType == HASHTABLE_KEY_CASELESS ? "Key-%d-MiXeD" : "key-%d", i);
   return buf;
}

TEST_P(HashTableScale, HundredThousandEntries)
{
   const int keyType = GetParam();
   const bool strings = keyType != HASHTABLE_KEY_INTEGER;
   // The bucket count is fixed here, so 100000 entries share 4096 buckets, about 24 in each.
   // Integer keys are the pointer values themselves and have no text to copy.
   HashTable *t = HashTable_Alloc(4096, keyType | (strings ? HASHTABLE_COPY_KEY : 0), nullptr);
   std::vector<std::string> texts;
   // For strings this returns a pointer into texts, so it is called only once that vector is
   // filled. Integer keys are multiplied by an odd constant, which is one-to-one modulo 2^64: with
   // 64-bit pointers they are all different and spread over the whole width.
   auto key = [&](int i) -> const void * {
      return strings ? static_cast<const void *>(texts[i].c_str())
                     : HASHTABLE_INT_KEY((uintptr_t)i * 0x9E3779B97F4A7C15ull);
   };
   for (int i = 0; i < kMany; i++) {
      texts.push_back(KeyText(i, keyType));
   }
   for (int i = 0; i < kMany; i++) {
      // Adding one keeps the value for i = 0 from being a null pointer.
      ASSERT_TRUE(HashTable_Insert(t, key(i), reinterpret_cast<void *>((uintptr_t)i + 1)));
   }
   EXPECT_EQ((uint64_t)kMany, HashTable_GetNumElements(t));
   for (int i = 0; i < kMany; i++) {
      void *v;
      const void *probe = key(i);
      // Declared outside the if because probe points into it until the look-up is done.
      std::string upper;
      if (keyType == HASHTABLE_KEY_CASELESS) {
         upper = texts[i];
         for (char &c : upper) {
            c = (char)toupper((unsigned char)c);
         }
         probe = upper.c_str();
      }
      ASSERT_TRUE(HashTable_Lookup(t, probe, &v)) << i;
      ASSERT_EQ((uintptr_t)i + 1, (uintptr_t)v);
   }
   // Deletes the even numbers, so the last loop expects just the odd ones.
   for (int i = 0; i < kMany; i += 2) {
      ASSERT_TRUE(HashTable_Delete(t, key(i)));
   }
   EXPECT_EQ((uint64_t)kMany / 2, HashTable_GetNumElements(t));
   for (int i = 0; i < kMany; i++) {
      ASSERT_EQ(i % 2 == 1, HashTable_Lookup(t, key(i), nullptr)) << i;
   }
   HashTable_Free(t);
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, HashTableScale,
                         ::testing::Values(HASHTABLE_KEY_STRING, HASHTABLE_KEY_CASELESS,
                                           HASHTABLE_KEY_INTEGER));

/* Keys built so that the fixed hash sends every one to one bucket. */
std::vector<std::string> CollidingKeys(int count)
{
   std::vector<std::string> keys;
   for (int i = 0; keys.size() < (size_t)count; i++) {
      /* Hashing s from the state h(s) gives rotate(h(s)) ^ h(s), and a
       * 32-byte s rotates by a whole word: h(s + s) is 0. */
      char half[40];
      snprintf(half, sizeof half, "k%031d", i);
      // The 'k' and 31 digits make 32 bytes, and the key is that text twice. The list depends on i
      // alone, so a longer list starts with the keys of a shorter one.
      keys.push_back(std::string(half) + half);
   }
   return keys;
}

TEST(HashTable, GrowingTableKeepsOneEntryPerBucketOnAverage)
{
   for (int keyType : {HASHTABLE_KEY_STRING, HASHTABLE_KEY_CASELESS}) {
      SCOPED_TRACE(keyType);
      // Eight buckets at the start force many growths on the way to 20000 entries.
      HashTable *t = HashTable_Alloc(8, keyType | HASHTABLE_GROW | HASHTABLE_COPY_KEY, nullptr);
      std::vector<std::string> keys = CollidingKeys(20000);
      for (size_t i = 0; i < keys.size(); i++) {
         ASSERT_TRUE(HashTable_Insert(t, keys[i].c_str(), reinterpret_cast<void *>(i + 1)));
         // The table must have grown by the time an insert returns, so there are never more
         // entries than buckets here.
         ASSERT_GE(1u << HashTable_GetNumBits(t), HashTable_GetNumElements(t));
      }
      EXPECT_FALSE(HashTable_Insert(t, keys[7].c_str(), nullptr));
      // 2^14 is 16384, too few for 20000 entries; 2^15 is 32768.
      EXPECT_EQ(15u, HashTable_GetNumBits(t));
      // Only the caseless table may find a key whose 'k' has become 'K'.
      std::string upper = keys[3];
      upper[0] = 'K';
      EXPECT_EQ(keyType == HASHTABLE_KEY_CASELESS, HashTable_Lookup(t, upper.c_str(), nullptr));
      for (size_t i = 0; i < keys.size(); i++) {
         void *v = nullptr;
         ASSERT_TRUE(HashTable_Lookup(t, keys[i].c_str(), &v)) << keys[i];
         ASSERT_EQ(i + 1, (uintptr_t)v);
      }
      for (size_t i = 0; i < keys.size(); i += 2) {
         ASSERT_TRUE(HashTable_Delete(t, keys[i].c_str()));
      }
      uint64_t count = 0;
      const void **all = nullptr;
      HashTable_KeyArray(t, &all, &count);
      EXPECT_EQ(keys.size() / 2, count);
      free(all);
      /* Deleted entries are reused, and a later growth skips them. */
      std::vector<std::string> more = CollidingKeys(60000);
      // The first 20000 keys of the longer list are the ones already used, so the loop starts
      // after them and adds 40000 new ones.
      for (size_t i = keys.size(); i < more.size(); i++) {
         ASSERT_TRUE(HashTable_Insert(t, more[i].c_str(), nullptr));
      }
      // 60000 keys less the 10000 deleted above leave 50000.
      EXPECT_EQ(more.size() - keys.size() / 2, HashTable_GetNumElements(t));
      for (size_t i = 0; i < more.size(); i++) {
         // Present are the newly added keys and the odd-numbered ones of the first batch.
         ASSERT_EQ(i >= keys.size() || i % 2 == 1, HashTable_Lookup(t, more[i].c_str(), nullptr));
      }
      HashTable_Clear(t);
      EXPECT_FALSE(HashTable_Lookup(t, more[1].c_str(), nullptr));
      // A cleared table can be used again, and the old key counts as new.
      EXPECT_TRUE(HashTable_Insert(t, more[1].c_str(), nullptr));
      EXPECT_EQ(1u, HashTable_GetNumElements(t));
      HashTable_Free(t);
   }
   /* The fixed hash really does put these keys in one bucket. */
   for (const std::string &key : CollidingKeys(50)) {
      EXPECT_EQ(HashTable_ComputeHash(9, HASHTABLE_KEY_STRING, CollidingKeys(1)[0].c_str()),
                HashTable_ComputeHash(9, HASHTABLE_KEY_STRING, key.c_str()))
         << key;
   }
}

// A growing table against a plain map over a long random mix of inserts,
// replacements, deletes and look-ups on few keys: deletes in the middle of
// runs of neighbouring entries, and across the end of the array, keep every
// other key findable.
TEST(HashTable, GrowingTableMatchesAMapUnderInsertsAndDeletes)
{
   // Starts at two buckets so that growth happens in the middle of the mixed operations.
   HashTable *t = HashTable_Alloc(2, HASHTABLE_KEY_STRING | HASHTABLE_GROW | HASHTABLE_COPY_KEY,
                                  nullptr);
   std::map<std::string, uintptr_t> model;
   uint64_t seed = 12345;
   auto next = [&seed](uint32_t bound) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      // Takes the high bits because the low bits of a generator modulo 2^64 repeat after short
      // periods.
      return (uint32_t)(seed >> 33) % bound;
   };
   for (int op = 0; op < 200000; op++) {
      // With 64 keys in the first half, the operations often meet a key that exists; 3000 in the
      // second half make the table grow further.
      std::string key = "key" + std::to_string(next(op < 100000 ? 64 : 3000));
      // Not zero, and different for each operation, so a stale value left by an earlier one would
      // show.
      uintptr_t value = (uintptr_t)op + 1;
      switch (next(4)) {
      case 0:
         // The model is asked before it changes, so it still tells whether the key was there.
         // emplace leaves an existing entry alone, just as HashTable_Insert does.
         ASSERT_EQ(HashTable_Insert(t, key.c_str(), (void *)value), model.count(key) == 0);
         model.emplace(key, value);
         break;
      case 1:
         // Here the model overwrites, matching a replacement; again the count is taken first.
         ASSERT_EQ(HashTable_ReplaceOrInsert(t, key.c_str(), (void *)value), model.count(key) != 0);
         model[key] = value;
         break;
      case 2:
         ASSERT_EQ(HashTable_Delete(t, key.c_str()), model.erase(key) == 1) << key;
         break;
      default: {
         void *found = nullptr;
         auto it = model.find(key);
         ASSERT_EQ(HashTable_Lookup(t, key.c_str(), &found), it != model.end()) << key;
         if (it != model.end()) {
            ASSERT_EQ((uintptr_t)found, it->second);
         }
      }
      }
      ASSERT_EQ(HashTable_GetNumElements(t), model.size());
   }
   for (const auto &kv : model) {
      void *found = nullptr;
      ASSERT_TRUE(HashTable_Lookup(t, kv.first.c_str(), &found)) << kv.first;
      ASSERT_EQ((uintptr_t)found, kv.second);
   }
   uint64_t count = 0;
   const void **keys = nullptr;
   HashTable_KeyArray(t, &keys, &count);
   EXPECT_EQ(count, model.size());
   free(keys);
   HashTable_Free(t);
}

TEST(HashTable, AtomicTableTakesConcurrentInserts)
{
   HashTable *location = nullptr;
   constexpr int kThreads = 4;
   constexpr int kPerThread = 20000;
   std::vector<std::thread> threads;
   // One slot per thread, so the threads write their results without a lock.
   std::vector<HashTable *> seen(kThreads);
   for (int t = 0; t < kThreads; t++) {
      // t is captured by value because the loop changes it while earlier threads are running.
      threads.emplace_back([&, t] {
         // The threads race to create the table. Whichever wins, all of them must get the one
         // stored in location, which is checked after the joins.
         HashTable *table = HashTable_AllocOnce(&location, 1024,
                                                HASHTABLE_KEY_INTEGER | HASHTABLE_ATOMIC, nullptr);
         seen[t] = table;
         // Every thread offers every key; exactly one value per key wins.
         for (uintptr_t k = 1; k <= kPerThread; k++) {
            void *v = HashTable_LookupOrInsert(table, HASHTABLE_INT_KEY(k),
                                               reinterpret_cast<void *>(k * 10 + t));
            // Thread t offers k * 10 + t with t below 4, so dividing by 10 gives k back whichever
            // thread's value was stored.
            EXPECT_EQ(k, (uintptr_t)v / 10);
         }
      });
   }
   for (std::thread &th : threads) {
      th.join();
   }
   for (HashTable *t : seen) {
      EXPECT_EQ(location, t);
   }
   uint64_t n;
   const void **keys;
   HashTable_KeyArray(location, &keys, &n);
   // 20000 entries and not 80000: the four offers for a key must end up as one entry.
   EXPECT_EQ((uint64_t)kPerThread, n);
   free(keys);
   HashTable_Free(location);
}

}  // namespace
