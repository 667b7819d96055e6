/*
 * Lock-free block cache.  A cached block's hidden word links to the next
 * cached block.  Blocks are only ever taken out by exchanging the whole list
 * for NULL, so the ABA case of a lock-free pop cannot arise: no thread walks
 * a list that another thread may change.
 */
#include "thread/freeList.h"

#include <stdlib.h>

#include "core/safeAlloc.h"

namespace {

struct Block {
   void *word;   // owner while handed out, next cached block while cached
};

void
Push(FreeList *list, Block *block)
{
   void *head = __atomic_load_n(&list->head, __ATOMIC_ACQUIRE);
   do {
      block->word = head;
   } while (!__atomic_compare_exchange_n(&list->head, &head, (void *)block, true,
                                         __ATOMIC_RELEASE, __ATOMIC_ACQUIRE));
}

} // namespace

extern "C" {

void
FreeList_Init(FreeList *list, size_t blockSize)
{
   list->blockSize = blockSize;
   __atomic_store_n(&list->freeCount, 0, __ATOMIC_RELAXED);
   __atomic_store_n(&list->head, (void *)NULL, __ATOMIC_RELEASE);
}

void *
FreeList_Alloc(FreeList *list)
{
   Block *taken = (Block *)__atomic_exchange_n(&list->head, (void *)NULL, __ATOMIC_ACQ_REL);

   if (taken != NULL) {
      __atomic_fetch_sub(&list->freeCount, 1, __ATOMIC_RELAXED);
      Block *rest = (Block *)taken->word;
      taken->word = list;
      while (rest != NULL) {
         void *expected = NULL;
         if (__atomic_compare_exchange_n(&list->head, &expected, (void *)rest, false,
                                         __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
            break;
         }
         /* Releases came in meanwhile: take them and hang our remainder
          * behind them, then try again. */
         Block *more = (Block *)__atomic_exchange_n(&list->head, (void *)NULL,
                                                    __ATOMIC_ACQ_REL);
         if (more != NULL) {
            Block *last = more;
            while (last->word != NULL) {
               last = (Block *)last->word;
            }
            last->word = rest;
            rest = more;
         }
      }
      return taken + 1;
   }

   Block *block = (Block *)Util_SafeMalloc(list->blockSize + sizeof(Block));
   /* A non-zero count means another thread holds the cached blocks for a
    * moment; a block made now would grow the cache beyond its use, so it is
    * freed on release instead. */
   block->word = __atomic_load_n(&list->freeCount, __ATOMIC_RELAXED) == 0 ? list : NULL;
   return block + 1;
}

void
FreeList_Release(void *p)
{
   if (p == NULL) {
      return;
   }
   Block *block = (Block *)p - 1;
   FreeList *owner = (FreeList *)block->word;
   if (owner == NULL) {
      free(block);
      return;
   }
   Push(owner, block);
   __atomic_fetch_add(&owner->freeCount, 1, __ATOMIC_RELAXED);
}

void
FreeList_Purge(FreeList *list)
{
   Block *block = (Block *)__atomic_exchange_n(&list->head, (void *)NULL, __ATOMIC_ACQ_REL);
   while (block != NULL) {
      Block *next = (Block *)block->word;
      free(block);
      __atomic_fetch_sub(&list->freeCount, 1, __ATOMIC_RELAXED);
      block = next;
   }
}

} // extern "C"
