/*
 * DynArray: fixed-width elements back to back in a DynBuf.  The count is
 * the buffer's length over width; growing never moves elements relative to
 * each other.
 */
#include "core/dynarray.h"

#include <stdlib.h>

extern "C" {

bool DynArray_Init(DynArray *a, uint32_t count, uint64_t width)
{
   DynBuf_Init(&a->buf);
   a->width = width;
   return DynArray_SetCount(a, count);
}

void DynArray_Destroy(DynArray *a)
{
   DynBuf_Destroy(&a->buf);
}

bool DynArray_SetCount(DynArray *a, uint32_t count)
{
   uint64_t needed;
   // A product beyond 64 bits would leave a short block behind a large count.
   if (__builtin_mul_overflow((uint64_t)count, a->width, &needed)) {
      return false;
   }
   if (a->buf.capacity < needed && !DynBuf_Enlarge(&a->buf, needed)) {
      return false;
   }
   a->buf.length = needed;
   return true;
}

uint32_t DynArray_AllocCount(const DynArray *a)
{
   return a->width == 0 ? 0 : (uint32_t)(a->buf.capacity / a->width);
}

void DynArray_QSort(DynArray *a, DynArrayCmp compare)
{
   uint32_t count = DynArray_Count(a);
   if (count > 1) {
      qsort(a->buf.data, count, (size_t)a->width, compare);
   }
}

}  // extern "C"
