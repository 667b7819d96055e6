/*
 * FreeList: a lock-free cache of fixed-size blocks.  Each block carries one
 * hidden leading word: its owning list while handed out (NULL for a block
 * that is to be freed on release), the next cached block while cached.
 * Allocation takes the whole cache with one exchange and gives the rest back;
 * release pushes with compare-and-swap.  The free count is only a hint.
 */
#ifndef MISC_FREELIST_H
#define MISC_FREELIST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FreeList {
   uint64_t blockSize;
   uint32_t freeCount;   /* atomic */
   void *head;           /* atomic: first cached block (its hidden word) */
} FreeList;

void FreeList_Init(FreeList *list, size_t blockSize);
void *FreeList_Alloc(FreeList *list);
void FreeList_Release(void *block);
/* Frees every cached block. */
void FreeList_Purge(FreeList *list);

#ifdef __cplusplus
}
#endif

#endif
