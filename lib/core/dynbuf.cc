/*
 * DynBuf: the growable byte buffer.  Every operation that cannot grow the
 * buffer reports FALSE and leaves it as it was; only the located forms and
 * DynBuf_GetString panic.
 */
#include "core/dynbuf.h"

#include <stdlib.h>
#include <string.h>

#include "core/panic.h"

namespace {

// Keeps bytes in one heap block that grows through realloc in DynBuf_Enlarge. DynBuf_Append is an
// insert at the end, and DynBuf_Insert secures room before it moves a byte, so a refused growth
// leaves the contents intact. The located forms wrap these calls and turn a false result into a
// panic. Growth may move the block, so a pointer into data goes stale once the buffer is enlarged.
constexpr uint64_t kFirstCapacity = 128;
constexpr uint64_t kLinearStep = 262144;

void PanicAt(const char *file, unsigned int line) PANIC_NORETURN;
void PanicAt(const char *file, unsigned int line)
{
   Panic_Fatal("Unrecoverable memory allocation failure at %s:%u\n", file, line);
}

}  // namespace

extern "C" {

void DynBuf_Init(DynBuf *b)
{
   b->data = nullptr;
   b->length = 0;
   b->capacity = 0;
}

// The block must come from malloc or its kin, since growth hands it to realloc and DynBuf_Destroy
// to free.
void DynBuf_InitWithMemory(DynBuf *b, uint64_t capacity, void *block)
{
   b->data = static_cast<char *>(block);
   b->length = 0;
   b->capacity = capacity;
}

void DynBuf_InitWithString(DynBuf *b, char *string)
{
   if (string == nullptr) {
      DynBuf_Init(b);
      return;
   }
   uint64_t len = strlen(string);
   b->data = string;
   b->length = len;
   // The terminator counts as capacity but not as length: "abc" gives length 3 and capacity 4, so
   // DynBuf_GetString need not grow.
   b->capacity = len + 1;
}

void DynBuf_Destroy(DynBuf *b)
{
   free(b->data);
   DynBuf_Init(b);
}

// The block held before is freed first, so the new one must be a different block.
void DynBuf_Attach(DynBuf *b, uint64_t size, void *block)
{
   free(b->data);
   b->data = static_cast<char *>(block);
   b->length = size;
   b->capacity = size;
}

// The caller now owns the block; length keeps its old value.
void *DynBuf_Detach(DynBuf *b)
{
   void *data = b->data;
   b->data = nullptr;
   b->capacity = 0;
   return data;
}

bool DynBuf_Enlarge(DynBuf *b, uint64_t minimum)
{
   uint64_t capacity;
   if (b->capacity == 0) {
      capacity = minimum > kFirstCapacity ? minimum : kFirstCapacity;
   } else {
      capacity = b->capacity < kLinearStep ? b->capacity * 2 : b->capacity + kLinearStep;
      if (minimum > capacity) {
         capacity = minimum;
      }
      // Adding the linear step can wrap past 64 bits, which shows as a result below the present
      // capacity.
      if (capacity < b->capacity) {
         return false;
      }
   }
   if (capacity > SIZE_MAX) {
      return false;
   }
   void *p = realloc(b->data, (size_t)capacity);
   // A failed realloc leaves the old block alive, and the fields still describe it.
   if (p == nullptr) {
      return false;
   }
   b->data = static_cast<char *>(p);
   b->capacity = capacity;
   return true;
}

bool DynBuf_Insert(DynBuf *b, uint64_t offset, const void *bytes, uint64_t n)
{
   if (n == 0) {
      return true;
   }
   VERIFY(offset <= b->length);
   uint64_t newLength = b->length + n;
   if (newLength < b->length) {
      return false;
   }
   if (b->capacity < newLength && !DynBuf_Enlarge(b, newLength)) {
      return false;
   }
   // The tail must move before the new bytes land on it, and the ranges may overlap: putting "cd"
   // at 2 in "abef" first shifts "ef" to 4.
   memmove(b->data + offset + n, b->data + offset, (size_t)(b->length - offset));
   memcpy(b->data + offset, bytes, (size_t)n);
   b->length = newLength;
   return true;
}

bool DynBuf_Append(DynBuf *b, const void *bytes, uint64_t n)
{
   return DynBuf_Insert(b, b->length, bytes, n);
}

bool DynBuf_Trim(DynBuf *b)
{
   // Handled apart because realloc to zero bytes may return NULL, which would read as failure.
   if (b->length == 0) {
      free(b->data);
      b->data = nullptr;
      b->capacity = 0;
      return true;
   }
   void *p = realloc(b->data, (size_t)b->length);
   if (p == nullptr) {
      return false;
   }
   b->data = static_cast<char *>(p);
   b->capacity = b->length;
   return true;
}

// The destination's fields are overwritten without a free, so it must not own a block yet.
bool DynBuf_Copy(const DynBuf *source, DynBuf *destination)
{
   destination->data = static_cast<char *>(malloc((size_t)source->capacity));
   if (destination->data == nullptr && source->capacity != 0) {
      return false;
   }
   destination->length = source->length;
   destination->capacity = source->capacity;
   if (source->length != 0) {
      memcpy(destination->data, source->data, (size_t)source->length);
   }
   return true;
}

char *DynBuf_GetString(DynBuf *b)
{
   // An empty, unallocated buffer also grows here, so the result is "" and not NULL.
   if (b->length == b->capacity && !DynBuf_Enlarge(b, b->length + 1)) {
      VERIFY_MEM_ALLOC(false);
   }
   b->data[b->length] = '\0';
   return static_cast<char *>(DynBuf_Detach(b));
}

void DynBuf_SafeInternalEnlarge(DynBuf *b, uint64_t minimum, const char *file,
                                unsigned int line)
{
   if (!DynBuf_Enlarge(b, minimum)) {
      PanicAt(file, line);
   }
}

void DynBuf_SafeInternalInsert(DynBuf *b, uint64_t offset, const void *bytes, uint64_t n,
                               const char *file, unsigned int line)
{
   if (!DynBuf_Insert(b, offset, bytes, n)) {
      PanicAt(file, line);
   }
}

void DynBuf_SafeInternalAppend(DynBuf *b, const void *bytes, uint64_t n, const char *file,
                               unsigned int line)
{
   if (!DynBuf_Append(b, bytes, n)) {
      PanicAt(file, line);
   }
}

}  // extern "C"
