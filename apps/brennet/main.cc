// brennet: see brennet.h.
#include "brennet/brennet.h"
#include "core/heap.h"

int main(int argc, char **argv)
{
   /* Starting the host services in this process fills some megabytes of
    * tree and schema in small blocks, and touching them page by page costs
    * thousands of faults, more than the work itself: the heap grows in
    * steps of 32 MiB offered for huge pages; a command that uses less never
    * touches the rest. */
   Heap_ReserveHugePages((size_t)32 << 20, true, false);
   return BrennetMain(argc, argv);
}
