/*
 * Heap_ReserveHugePages: see heap.h.
 */
#include "core/heap.h"

#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace {

constexpr uintptr_t kHugePage = (uintptr_t)2 << 20;

std::atomic<bool> gShaped{false};

/* Kept for the life of the process: it holds the next block's alignment. */
void *gAlignment;

}  // namespace

extern "C" bool
Heap_ReserveHugePages(size_t grow, bool padLater, bool alignNext)
{
   if (grow == 0 || gShaped.exchange(true)) {
      return false;
   }
   if (padLater && mallopt(M_TOP_PAD, (int)grow) == 0) {
      return false;
   }
   const uintptr_t before = (uintptr_t)sbrk(0);
   /*
    * Padded, a block larger than what is left at the top of the first heap
    * (and below the size that gets a mapping of its own) grows it by itself
    * and the pad; else the block is the growth.  Through a volatile pointer
    * and touched: the pair must not be optimised away.
    */
   char *volatile block = static_cast<char *>(malloc(padLater ? (size_t)120 << 10 : grow));
   if (block == nullptr) {
      return false;
   }
   block[0] = 0;
   /* The block came from the start of the heap's top, where the next one will. */
   const uintptr_t top = (uintptr_t)block;
   const uintptr_t after = (uintptr_t)sbrk(0);
   free(block);
   if (before == (uintptr_t)-1 || after == (uintptr_t)-1 || after < before + grow ||
       top + kHugePage < before) {
      return false;
   }
   const uintptr_t start = ((alignNext ? top : before) + kHugePage - 1) & ~(kHugePage - 1);
   const uintptr_t end = after & ~(kHugePage - 1);
   if (start >= end) {
      return false;
   }
   if (alignNext) {
      /* A chunk's header precedes it: the next one then starts at start. */
      const size_t header = 2 * sizeof(size_t);
      if (start - top > 4 * header) {
         gAlignment = malloc(start - top - 2 * header);
      }
   }
   return madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE) == 0;
}
