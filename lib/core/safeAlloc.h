/*
 * Safe allocation: allocators that never hand a failure back for a non-zero
 * request (they end the process through Panic_Fatal instead), duplication and
 * copying helpers, constant-time comparisons for secrets, two path helpers,
 * and MemPool, an allocator interface over either the process heap or a
 * caller-supplied buffer managed as an arena.
 *
 * Arena layout (all words signed 64-bit, all links byte offsets from the start
 * of the buffer):
 *    0  total size of the buffer      16  0
 *    8  offset of the first free block, -1 when none      24  0
 *   32  first block
 * A block is a 32-byte header followed by the user bytes:
 *    0  size including the header     16  next free block (-1 none; 0 while allocated)
 *    8  size of the block in front (0 for the first)
 *                                     24  previous free block (-1 none; 0 while allocated)
 * A block is free when either link is non-zero.  The user pointer is the block
 * address plus 32.  An arena is not synchronised; the locked operations take
 * the pool's lock around each arena call.
 */
#ifndef MISC_SAFEALLOC_H
#define MISC_SAFEALLOC_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void *Util_SafeMalloc(size_t size);
void *Util_SafeCalloc(size_t count, size_t size);
void *Util_SafeRealloc(void *block, size_t size);
char *Util_SafeStrdup(const char *string);
char *Util_SafeStrndup(const char *buffer, size_t n);

/* Zeroed memory for a large table or arena, straight from the kernel and
 * asked for in huge pages (fewer page faults and TLB misses than heap
 * memory); never NULL.  Util_HugeFree takes the same size. */
void *Util_HugeAlloc(size_t size);
void Util_HugeFree(void *block, size_t size);

/* Keeps the pages holding [start, start + length) out of every core file
 * (MADV_DONTDUMP; they stay marked once the memory is freed, which only
 * leaves more out) and makes the process non-dumpable from then on: a
 * secret held once may linger in freed memory, so the kernel writes no core
 * of it and no other process of the user may trace it.  For passwords, keys
 * and their text forms; a NULL or empty region only does the latter. */
void Util_KeepOutOfCores(const void *start, size_t length);

/* Zeroed memory for a hash table's slot array: from the heap when small,
 * from Util_HugeAlloc at 8 MiB and more (tables of a few hundred thousand
 * entries), where a probe then costs one cache miss, not also a page-table
 * walk.  Never NULL; Util_SlotsFree takes the same size. */
void *Util_SlotsAlloc(size_t size);
void Util_SlotsFree(void *block, size_t size);

/* Located twins: on failure they name the caller's place (bugNumber -1 for
 * none). */
void *Util_SafeInternalMalloc(int bugNumber, size_t size, const char *file, int line);
void *Util_SafeInternalCalloc(int bugNumber, size_t count, size_t size,
                              const char *file, int line);
void *Util_SafeInternalRealloc(int bugNumber, void *block, size_t size,
                               const char *file, int line);
char *Util_SafeInternalStrdup(int bugNumber, const char *string,
                              const char *file, int line);
char *Util_SafeInternalStrndup(int bugNumber, const char *buffer, size_t n,
                               const char *file, int line);

#if defined(__GNUC__)
#define SAFEALLOC_NORETURN __attribute__((noreturn))
#else
#define SAFEALLOC_NORETURN
#endif

void Util_PanicOutOfMemory(void) SAFEALLOC_NORETURN;
void Util_PanicOutOfMemoryAt(int bugNumber, const char *file, int line) SAFEALLOC_NORETURN;

/* A heap copy; NULL for size 0 and (without panicking) when memory runs out. */
void *Util_Memdup(const void *source, size_t size);
/* Copies with 8- or 4-byte moves when everything is aligned to them. */
void *Util_Memcpy(void *destination, const void *source, size_t n);
/* free() as a callable, for free callbacks. */
void Util_Free(void *block);

/* Constant-time comparisons: TRUE when the texts differ.  countOut may be
 * NULL; otherwise it receives the number of differing positions.  The
 * running time of the string form depends only on the candidate's length. */
bool Util_ConstantTimeMemDiff(const void *a, const void *b, size_t n, size_t *countOut);
bool Util_ConstantTimeStrDiff(const char *candidate, const char *secret, size_t *countOut);
bool Util_StrEqual(const char *a, const char *b);

/* The resolved absolute path (caller frees), NULL when it cannot be resolved. */
char *Util_GetCanonicalPath(const char *path);
bool Util_IsAbsolutePath(const char *path);

/* Memory pools. */
typedef struct MXUserExclLock MXUserExclLock;
typedef struct MemPool MemPool;

struct MemPool {
   void *(*alloc)(MemPool *pool, size_t size);
   void *(*calloc)(MemPool *pool, size_t count, size_t size);
   void *(*realloc)(MemPool *pool, void *block, size_t size);
   void (*free)(MemPool *pool, void *block);
   void *arena;
   MXUserExclLock *lock;
};

bool MemPool_InitStdHeap(MemPool *pool);
bool MemPool_InitArena(MemPool *pool, void *buffer, size_t size);
bool MemPool_InitLockedArena(MemPool *pool, void *buffer, size_t size, MXUserExclLock *lock);

#define MEMPOOL_ARENA_HEADER 32
#define MEMPOOL_BLOCK_HEADER 32

/* The arena itself: -1 (buffer untouched) for a size of 64 or less. */
int MemPoolArenaInit(void *buffer, size_t size);
void *MemPoolArenaAlloc(void *arena, size_t size);
void MemPoolArenaFree(void *arena, void *block);
void *MemPoolArenaRealloc(void *arena, void *block, size_t size);

/* The standard-heap operations (panicking on exhaustion). */
void *MemPoolStdHeapAlloc(MemPool *pool, size_t size);
void *MemPoolStdHeapCalloc(MemPool *pool, size_t count, size_t size);
void *MemPoolStdHeapRealloc(MemPool *pool, void *block, size_t size);
void MemPoolStdHeapFree(MemPool *pool, void *block);

#ifdef __cplusplus
}

/* The forms without a count, for C++ callers. */
static inline bool Util_ConstantTimeMemDiff(const void *a, const void *b, size_t n)
{
   return Util_ConstantTimeMemDiff(a, b, n, nullptr);
}
static inline bool Util_ConstantTimeStrDiff(const char *candidate, const char *secret)
{
   return Util_ConstantTimeStrDiff(candidate, secret, nullptr);
}
#endif

#endif
