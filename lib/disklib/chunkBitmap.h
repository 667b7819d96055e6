/*
 * A sparse set of 8,388,608 bits, the changed blocks of one change set of
 * the change tracker.  Two levels: a fixed table of 2048 chunk slots, each
 * empty (all clear), the all-set marker (all 4096 bits set, no memory) or a
 * chunk of 64 64-bit words (bit k in bit k%64 of word k/64).  Bits are only
 * ever set, never cleared; a chunk whose bits are all set collapses into the
 * marker.
 *
 * Every allocation goes through one process-wide allocator that the disk
 * library installs at its first start and removes at its last stop.  With
 * CHUNKBITMAP_FLAG_DEGRADE a chunk that cannot be allocated becomes all set
 * instead of failing: the set may grow, never lose a bit.
 *
 * Serialised form (little-endian): per non-empty chunk in ascending order a
 * u16 chunk index and a u16 data size (0 for an all-set chunk, 512 for an
 * allocated one, followed by its 64 words as u64), then the end mark: index
 * 0xffff, size 0.
 */
#ifndef DISKLIB_CHUNKBITMAP_H
#define DISKLIB_CHUNKBITMAP_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum ChunkBitmapResult {
   CHUNKBITMAP_OK = 0,
   CHUNKBITMAP_INVAL = 1,
   CHUNKBITMAP_DUPLICATE = 2,
   CHUNKBITMAP_RANGE = 3,
   CHUNKBITMAP_NOMEM = 4,
   CHUNKBITMAP_ALLOCATOR_SET = 5,
   CHUNKBITMAP_STOPPED = 6,
} ChunkBitmapResult;

#define CHUNKBITMAP_FLAG_DEGRADE 0x1u

#define CHUNKBITMAP_MAX_BITS 0x800000u
#define CHUNKBITMAP_BITS_PER_CHUNK 4096u
#define CHUNKBITMAP_NUM_CHUNKS 2048u

typedef struct ChunkBitmapAllocator {
   void *(*alloc)(void *clientData, size_t bytes);
   void (*free)(void *clientData, void *memory);
   void *clientData;
} ChunkBitmapAllocator;

typedef struct ChunkBitmap {
   uint64_t **slots;
   uint32_t bitCount;
   uint32_t bitsPerChunk;
   uint32_t setCount;
   uint32_t memoryUsed;
   uint32_t allSetChunks;
   uint16_t flags;
} ChunkBitmap;

/* true: go on; false: stop. */
typedef bool (*ChunkBitmapBitFunc)(void *clientData, uint32_t bit);
typedef bool (*ChunkBitmapRunFunc)(void *clientData, uint32_t first, uint32_t last);

/* NULL installs malloc and free. */
ChunkBitmapResult ChunkBitmap_SetAllocator(const ChunkBitmapAllocator *allocator);
void ChunkBitmap_ResetAllocator(void);

ChunkBitmapResult ChunkBitmap_Create(uint16_t flags, ChunkBitmap **bitmap);
void ChunkBitmap_Destroy(ChunkBitmap *bitmap);
ChunkBitmapResult ChunkBitmap_SetBit(ChunkBitmap *bitmap, uint32_t bit, bool *previous);
/* last is inclusive; past the end it is taken as the last bit. */
ChunkBitmapResult ChunkBitmap_SetRange(ChunkBitmap *bitmap, uint32_t first, uint32_t last);
ChunkBitmapResult ChunkBitmap_TestBit(const ChunkBitmap *bitmap, uint32_t bit, bool *value);
ChunkBitmapResult ChunkBitmap_ForEachSetBit(const ChunkBitmap *bitmap, uint32_t first,
                                            uint32_t last, ChunkBitmapBitFunc callback,
                                            void *clientData);
/* One call per maximal run of set bits inside [first, last], ascending. */
ChunkBitmapResult ChunkBitmap_ForEachRun(const ChunkBitmap *bitmap, uint32_t first,
                                         uint32_t last, ChunkBitmapRunFunc callback,
                                         void *clientData);
void ChunkBitmap_Swap(ChunkBitmap *a, ChunkBitmap *b);
ChunkBitmapResult ChunkBitmap_Merge(ChunkBitmap *destination, const ChunkBitmap *source);
/* The buffer size Serialize demands (a little more than it writes). */
size_t ChunkBitmap_SerializedSize(const ChunkBitmap *bitmap);
ChunkBitmapResult ChunkBitmap_Serialize(const ChunkBitmap *bitmap, void *buffer, size_t size);
ChunkBitmapResult ChunkBitmap_MergeSerialized(ChunkBitmap *destination, const void *buffer,
                                              size_t size);
ChunkBitmapResult ChunkBitmap_MemoryForBits(uint32_t lastBit, uint32_t *bytes);
uint32_t ChunkBitmap_CountSet(const ChunkBitmap *bitmap);
uint32_t ChunkBitmap_MemoryUsed(const ChunkBitmap *bitmap);
uint32_t ChunkBitmap_MaxBits(void);

#ifdef __cplusplus
}
#endif

#endif
