#include "core/heap.h"

#include <malloc.h>
#include <stdint.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

/* Whether a part of the heap's mapping is marked for huge pages. */
bool HeapOfferedForHugePages()
{
   std::ifstream smaps("/proc/self/smaps");
   std::string line;
   bool inHeap = false;
   while (std::getline(smaps, line)) {
      if (line.find(" [heap]") != std::string::npos) {
         inHeap = true;
      } else if (inHeap && line.rfind("VmFlags:", 0) == 0) {
         if (line.find(" hg") != std::string::npos) {
            return true;
         }
         inHeap = false;
      }
   }
   return false;
}

}  // namespace

/* The heap grows once, by at least what was asked, offered for huge pages;
 * a second call does nothing.  Under a sanitizer's allocator, which does not
 * grow the heap by brk, the first does nothing either. */
TEST(HeapTest, TheHeapGrowsOnceAndIsOfferedForHugePages)
{
   mallopt(M_MMAP_THRESHOLD, 32 << 20);
   mallopt(M_TRIM_THRESHOLD, 64 << 20);
   const uintptr_t before = (uintptr_t)sbrk(0);
   if (Heap_ReserveHugePages((size_t)8 << 20, false, true)) {
      EXPECT_GE((uintptr_t)sbrk(0), before + ((uintptr_t)8 << 20));
      EXPECT_TRUE(HeapOfferedForHugePages());
   }
   EXPECT_FALSE(Heap_ReserveHugePages((size_t)8 << 20, false, true));
   EXPECT_FALSE(Heap_ReserveHugePages((size_t)32 << 20, true, false));
}
