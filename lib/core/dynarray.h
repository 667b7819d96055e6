/*
 * DynArray: an array of fixed-width elements stored back to back in a DynBuf.
 * The element count is the buffer's length divided by width.
 */
#ifndef PUBLIC_DYNARRAY_H
#define PUBLIC_DYNARRAY_H

#include "core/dynbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DynArray {
   DynBuf buf;
   uint64_t width;
} DynArray;

typedef int (*DynArrayCmp)(const void *a, const void *b);

bool DynArray_Init(DynArray *a, uint32_t count, uint64_t width);
void DynArray_Destroy(DynArray *a);
/* FALSE (array unchanged) when the array cannot grow to count elements. */
bool DynArray_SetCount(DynArray *a, uint32_t count);
uint32_t DynArray_AllocCount(const DynArray *a);
void DynArray_QSort(DynArray *a, DynArrayCmp compare);

static inline uint32_t DynArray_Count(const DynArray *a)
{
   return a->width == 0 ? 0 : (uint32_t)(a->buf.length / a->width);
}

/* Address of element i; NULL when i is not below the count. */
static inline void *DynArray_AddressOf(const DynArray *a, uint32_t i)
{
   if (i >= DynArray_Count(a)) {
      return NULL;
   }
   return a->buf.data + (uint64_t)i * a->width;
}

#ifdef __cplusplus
}
#endif

#endif
