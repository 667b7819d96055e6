/*
 * The lock-free block cache: reuse, purge, blocks made while the cache is
 * taken, and many threads allocating and releasing at once.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <thread>
#include <vector>

#include "thread/freeList.h"

namespace {

TEST(FreeList, ReleasedBlockIsReused)
{
   FreeList list;
   FreeList_Init(&list, 48);

   void *a = FreeList_Alloc(&list);
   void *b = FreeList_Alloc(&list);
   ASSERT_NE(a, b);
   memset(a, 0xAB, 48);
   FreeList_Release(a);
   EXPECT_EQ(list.freeCount, 1u);
   EXPECT_EQ(FreeList_Alloc(&list), a);
   EXPECT_EQ(list.freeCount, 0u);

   FreeList_Release(a);
   FreeList_Release(b);
   EXPECT_EQ(list.freeCount, 2u);
   std::set<void *> again = {FreeList_Alloc(&list), FreeList_Alloc(&list)};
   EXPECT_EQ(again, (std::set<void *>{a, b}));
   for (void *p : again) {
      FreeList_Release(p);
   }
   FreeList_Purge(&list);
   EXPECT_EQ(list.freeCount, 0u);
   FreeList_Release(NULL);
}

TEST(FreeList, BlockMadeWhileCacheIsTakenIsFreedOnRelease)
{
   FreeList list;
   FreeList_Init(&list, 16);
   void *cached = FreeList_Alloc(&list);
   FreeList_Release(cached);

   /* Pretend another thread holds the cached blocks: the count is non-zero
    * but the list is empty. */
   void *head = list.head;
   list.head = NULL;
   void *extra = FreeList_Alloc(&list);
   list.head = head;
   FreeList_Release(extra);          // freed, not cached (ASan checks the free)
   EXPECT_EQ(list.freeCount, 1u);
   EXPECT_EQ(FreeList_Alloc(&list), cached);
   FreeList_Release(cached);
   FreeList_Purge(&list);
}

TEST(FreeList, ConcurrentAllocAndRelease)
{
   FreeList list;
   FreeList_Init(&list, 64);
   constexpr int kThreads = 8;
   constexpr int kRounds = 20000;

   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
         std::vector<void *> mine;
         for (int i = 0; i < kRounds; i++) {
            void *p = FreeList_Alloc(&list);
            memset(p, t, 64);   // nobody else may be using it
            mine.push_back(p);
            if (mine.size() > 4 || i % 7 == 0) {
               for (void *q : mine) {
                  ASSERT_EQ(*(unsigned char *)q, (unsigned char)t);
                  FreeList_Release(q);
               }
               mine.clear();
            }
         }
         for (void *q : mine) {
            FreeList_Release(q);
         }
      });
   }
   for (auto &th : threads) {
      th.join();
   }
   FreeList_Purge(&list);
   EXPECT_EQ(list.freeCount, 0u);
}

} // namespace
