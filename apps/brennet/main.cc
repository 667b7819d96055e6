// brennet: see brennet.h.
#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "brennet/brennet.h"

namespace {

/*
 * Starting the host services in this process fills some megabytes of tree
 * and schema in small blocks, and touching them page by page costs thousands
 * of faults, more than the work itself.  The heap is grown in one step and
 * offered to the kernel for huge pages (taken only where the system allows
 * them on request); a command that uses less never touches the rest.
 */
void ReserveHeap()
{
   const size_t kPad = (size_t)32 << 20;
   const uintptr_t kHuge = (uintptr_t)2 << 20;
   if (mallopt(M_TOP_PAD, (int)kPad) == 0) {
      return;
   }
   char *before = static_cast<char *>(sbrk(0));
   /* Larger than what is left at the top of the first heap, below the size
    * that goes to a mapping of its own: the heap grows by it and the pad. */
   char *volatile grow = static_cast<char *>(malloc(120 << 10));
   if (grow == nullptr) {
      return;
   }
   grow[0] = 0;   /* kept: a block never used may be left out by the compiler */
   char *after = static_cast<char *>(sbrk(0));
   free(grow);
   if (before == reinterpret_cast<char *>(-1) || after == reinterpret_cast<char *>(-1) ||
       after <= before) {
      return;
   }
   uintptr_t begin = ((uintptr_t)before + kHuge - 1) & ~(kHuge - 1);
   uintptr_t end = (uintptr_t)after & ~(kHuge - 1);
   if (begin < end) {
      madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
   }
}

}  // namespace

int main(int argc, char **argv)
{
   ReserveHeap();
   return BrennetMain(argc, argv);
}
