#include "core/heap.h"

#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>

#include <gtest/gtest.h>

/* Once shaped, the next block starts at a huge page, and the heap is shaped once. */
TEST(HeapTest, TheNextBlockStartsAtAHugePageAndOnlyOnce)
{
   mallopt(M_MMAP_THRESHOLD, 32 << 20);
   mallopt(M_TRIM_THRESHOLD, 64 << 20);
   const bool shaped = Heap_ReserveHugePages((size_t)8 << 20, false, true);
   /* Under a sanitizer's allocator, which does not grow the heap by brk, nothing is done. */
   if (shaped) {
      /* Large enough to come from the heap's top, not from a free list. */
      void *next = malloc((size_t)1 << 20);
      EXPECT_LT((uintptr_t)next % ((uintptr_t)2 << 20), 64u);
      free(next);
   }
   EXPECT_FALSE(Heap_ReserveHugePages((size_t)8 << 20, false, true));
   EXPECT_FALSE(Heap_ReserveHugePages((size_t)32 << 20, true, false));
}
