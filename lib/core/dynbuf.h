/*
 * DynBuf: a growable byte buffer that callers embed and read directly (data,
 * length).  The buffer owns data and frees it with free(); the contents are
 * not NUL-terminated unless a caller adds the terminator.  Invariant: length
 * never exceeds capacity, except after DynBuf_Detach, after which the buffer
 * must be initialised again (or destroyed) before it is used.
 *
 * Growth: the first block is max(128, minimum); then doubling below 256 KiB
 * and steps of 256 KiB above, or minimum when that is larger.
 */
#ifndef PUBLIC_DYNBUF_H
#define PUBLIC_DYNBUF_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DynBuf {
   char *data;
   uint64_t length;
   uint64_t capacity;
} DynBuf;

void DynBuf_Init(DynBuf *b);
void DynBuf_InitWithMemory(DynBuf *b, uint64_t capacity, void *block);
void DynBuf_InitWithString(DynBuf *b, char *string);
void DynBuf_Destroy(DynBuf *b);
void DynBuf_Attach(DynBuf *b, uint64_t size, void *block);
void *DynBuf_Detach(DynBuf *b);
bool DynBuf_Enlarge(DynBuf *b, uint64_t minimum);
bool DynBuf_Insert(DynBuf *b, uint64_t offset, const void *bytes, uint64_t n);
bool DynBuf_Append(DynBuf *b, const void *bytes, uint64_t n);
bool DynBuf_Trim(DynBuf *b);
bool DynBuf_Copy(const DynBuf *source, DynBuf *destination);
/* Terminates, detaches and returns the contents; panics when it cannot grow. */
char *DynBuf_GetString(DynBuf *b);

/* Located forms: failure panics naming the caller's file and line. */
void DynBuf_SafeInternalEnlarge(DynBuf *b, uint64_t minimum, const char *file,
                                unsigned int line);
void DynBuf_SafeInternalInsert(DynBuf *b, uint64_t offset, const void *bytes, uint64_t n,
                               const char *file, unsigned int line);
void DynBuf_SafeInternalAppend(DynBuf *b, const void *bytes, uint64_t n,
                               const char *file, unsigned int line);

#define DynBuf_SafeEnlarge(b, min) \
   DynBuf_SafeInternalEnlarge((b), (min), __FILE__, __LINE__)
#define DynBuf_SafeInsert(b, off, bytes, n) \
   DynBuf_SafeInternalInsert((b), (off), (bytes), (n), __FILE__, __LINE__)
#define DynBuf_SafeAppend(b, bytes, n) \
   DynBuf_SafeInternalAppend((b), (bytes), (n), __FILE__, __LINE__)

/* Small conveniences over the fields. */
static inline void *DynBuf_Get(const DynBuf *b) { return b->data; }
static inline uint64_t DynBuf_GetSize(const DynBuf *b) { return b->length; }
static inline uint64_t DynBuf_GetAllocatedSize(const DynBuf *b) { return b->capacity; }
static inline void DynBuf_SetSize(DynBuf *b, uint64_t size) { b->length = size; }

#ifdef __cplusplus
}
#endif

#endif
