/*
 * The two-level changed-block bitmap; see chunkBitmap.h.  Counts are kept
 * exact as bits are set: setCount is the number of set bits, memoryUsed
 * the slot table and record (16,416 bytes) plus 512 per allocated chunk.
 */
#include "disklib/chunkBitmap.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Keeps a growing set of block numbers in chunks that cost memory only while they are partly
// filled. Setting a bit or a range allocates a zeroed chunk on first touch, and a chunk that fills
// up is freed and replaced by a marker pointer, so a reader has to tell empty, marker and real
// chunk apart before it dereferences a slot. The counts are adjusted together with the slots,
// which lets them be answered without a scan. Merging, also from a serialised buffer, works chunk
// by chunk through the same helpers. Bitmaps must be destroyed while the allocator that made them
// is still in force.
constexpr uint32_t kWords = 64;
constexpr uint32_t kChunkBytes = kWords * 8;
// With 8-byte pointers this is 2048 * 8 + 32 = 16,416. The 32 covers the record: one pointer, five
// 32-bit counts and the 16-bit flags, padded.
constexpr uint32_t kBaseMemory = CHUNKBITMAP_NUM_CHUNKS * sizeof(void *) + 32;
// Valid chunk indexes end at 2047, so the end mark can never be mistaken for a chunk.
constexpr uint16_t kEndIndex = 0xffff;

// The marker is compared by address only; it must never be dereferenced or passed to Free.
uint64_t *const kAllSet = reinterpret_cast<uint64_t *>(UINTPTR_MAX);

// Shared by all bitmaps of the process. The functions in a may be called only while installed is
// true.
struct {
   ChunkBitmapAllocator a;
   bool installed;
} gAllocator;

void *MallocAlloc(void *, size_t bytes)
{
   return malloc(bytes);
}

void MallocFree(void *, void *memory)
{
   free(memory);
}

/* Before the disk library installs an allocator (unit use), malloc serves. */
void *Alloc(size_t bytes)
{
   if (!gAllocator.installed) {
      return malloc(bytes);
   }
   return gAllocator.a.alloc(gAllocator.a.clientData, bytes);
}

// Memory goes back through whatever allocator is in force now, not the one that supplied it, so a
// change of allocator while a bitmap lives would hand memory to the wrong one.
void Free(void *memory)
{
   if (!gAllocator.installed) {
      free(memory);
      return;
   }
   gAllocator.a.free(gAllocator.a.clientData, memory);
}

// True only for a slot that owns memory, which makes it the test for what may be freed or written
// out word by word.
bool IsChunk(const uint64_t *slot)
{
   return slot != nullptr && slot != kAllSet;
}

uint32_t PopCount(const uint64_t *chunk)
{
   uint32_t n = 0;
   for (uint32_t w = 0; w < kWords; w++) {
      n += (uint32_t)__builtin_popcountll(chunk[w]);
   }
   return n;
}

// Stops at the first word with a clear bit, so the check after each newly set bit is cheap until
// the chunk is nearly full.
bool AllOnes(const uint64_t *chunk)
{
   for (uint32_t w = 0; w < kWords; w++) {
      if (chunk[w] != ~0ull) {
         return false;
      }
   }
   return true;
}

/* The slot becomes the marker; a real chunk is freed. */
void Collapse(ChunkBitmap *b, uint32_t index)
{
   // setCount is left alone here because only the caller knows how many bits were already counted.
   // A caller that fills an empty slot adds 4096, one that fills a chunk holding 100 bits adds
   // 3996.
   uint64_t *&slot = b->slots[index];
   if (slot == kAllSet) {
      return;
   }
   if (slot != nullptr) {
      Free(slot);
      b->memoryUsed -= kChunkBytes;
   }
   slot = kAllSet;
   b->allSetChunks++;
}

/* A zeroed chunk for an empty slot; in degrade mode an allocation failure
 * makes the slot all set (its 4096 bits counted). */
ChunkBitmapResult AllocChunk(ChunkBitmap *b, uint32_t index)
{
   void *mem = Alloc(kChunkBytes);
   if (mem == nullptr) {
      if (!(b->flags & CHUNKBITMAP_FLAG_DEGRADE)) {
         return CHUNKBITMAP_NOMEM;
      }
      // The 4096 bits are counted here, at once, so callers must look at the slot again after a
      // successful return and must not count or write bits when they find the marker.
      b->slots[index] = kAllSet;
      b->allSetChunks++;
      b->setCount += CHUNKBITMAP_BITS_PER_CHUNK;
      return CHUNKBITMAP_OK;
   }
   memset(mem, 0, kChunkBytes);
   b->slots[index] = static_cast<uint64_t *>(mem);
   b->memoryUsed += kChunkBytes;
   return CHUNKBITMAP_OK;
}

/* The bits lo..hi (inside one chunk) of a slot, set; returns the bits newly set. */
uint32_t SetInChunk(ChunkBitmap *b, uint32_t index, uint32_t lo, uint32_t hi)
{
   uint64_t *chunk = b->slots[index];
   if (chunk == kAllSet) {
      return 0;
   }
   // A whole chunk needs no memory, so this path also takes an empty slot. The paths below
   // dereference the chunk, and the caller must have allocated it first.
   if (lo == 0 && hi == CHUNKBITMAP_BITS_PER_CHUNK - 1) {
      uint32_t had = chunk != nullptr ? PopCount(chunk) : 0;
      Collapse(b, index);
      return CHUNKBITMAP_BITS_PER_CHUNK - had;
   }
   uint32_t before = 0, after = 0;
   // Only the words that the range touches are visited. For bits 60 to 70, word 0 gets bits 60 to
   // 63 and word 1 gets bits 0 to 6, eleven bits in all.
   for (uint32_t w = lo / 64; w <= hi / 64; w++) {
      uint32_t from = w == lo / 64 ? lo % 64 : 0;
      uint32_t to = w == hi / 64 ? hi % 64 : 63;
      // A full word has its own case because shifting a 64-bit value by 64 is undefined.
      uint64_t mask = (to - from == 63) ? ~0ull : (((1ull << (to - from + 1)) - 1) << from);
      // Counting under the mask before and after gives the newly set bits alone, so overlapping
      // ranges are not counted twice.
      before += (uint32_t)__builtin_popcountll(chunk[w] & mask);
      chunk[w] |= mask;
      after += (uint32_t)__builtin_popcountll(chunk[w] & mask);
   }
   if (AllOnes(chunk)) {
      Collapse(b, index);
   }
   return after - before;
}

/* Bits of chunk set into a slot that is empty or allocated. */
ChunkBitmapResult OrChunk(ChunkBitmap *d, uint32_t index, const uint64_t *chunk)
{
   if (d->slots[index] == kAllSet) {
      return CHUNKBITMAP_OK;
   }
   if (d->slots[index] == nullptr) {
      ChunkBitmapResult r = AllocChunk(d, index);
      // In degrade mode the new slot may be the marker: it already holds every source bit and its
      // count is done, so there is nothing left to merge.
      if (r != CHUNKBITMAP_OK || d->slots[index] == kAllSet) {
         return r;
      }
   }
   uint64_t *dst = d->slots[index];
   uint32_t before = PopCount(dst);
   for (uint32_t w = 0; w < kWords; w++) {
      dst[w] |= chunk[w];
   }
   uint32_t after = PopCount(dst);
   d->setCount += after - before;
   if (after == CHUNKBITMAP_BITS_PER_CHUNK) {
      Collapse(d, index);
   }
   return CHUNKBITMAP_OK;
}

// Written byte by byte, so the result is little-endian and needs no alignment, whatever the host.
void PutU16(uint8_t *p, uint16_t v)
{
   p[0] = (uint8_t)v;
   p[1] = (uint8_t)(v >> 8);
}

uint16_t GetU16(const uint8_t *p)
{
   return (uint16_t)(p[0] | (p[1] << 8));
}

bool TestInChunk(const uint64_t *chunk, uint32_t k)
{
   return (chunk[k / 64] >> (k % 64)) & 1u;
}

/* The argument checks of the range walks; a last past the bitmap is cut to its end. */
ChunkBitmapResult CheckWalk(const ChunkBitmap *b, bool hasCallback, uint32_t first,
                            uint32_t *last)
{
   // The order of the checks matters: with first known to be inside the bitmap, cutting last to
   // the end cannot put it below first. The callback arrives as a flag because the two walks use
   // different function types.
   if (b == nullptr || !hasCallback || *last < first) {
      return CHUNKBITMAP_INVAL;
   }
   if (first >= CHUNKBITMAP_MAX_BITS) {
      return CHUNKBITMAP_RANGE;
   }
   if (*last >= CHUNKBITMAP_MAX_BITS) {
      *last = CHUNKBITMAP_MAX_BITS - 1;
   }
   return CHUNKBITMAP_OK;
}

}  // namespace

extern "C" {

ChunkBitmapResult ChunkBitmap_SetAllocator(const ChunkBitmapAllocator *allocator)
{
   // A second installation is refused rather than replacing the first, since chunks of the first
   // may still be in use. After a refusal for a missing function nothing is installed.
   if (gAllocator.installed) {
      return CHUNKBITMAP_ALLOCATOR_SET;
   }
   if (allocator == nullptr) {
      gAllocator.a = {MallocAlloc, MallocFree, nullptr};
   } else {
      if (allocator->alloc == nullptr || allocator->free == nullptr) {
         return CHUNKBITMAP_INVAL;
      }
      gAllocator.a = *allocator;
   }
   gAllocator.installed = true;
   return CHUNKBITMAP_OK;
}

void ChunkBitmap_ResetAllocator(void)
{
   gAllocator.installed = false;
   gAllocator.a = {nullptr, nullptr, nullptr};
}

// The degrade flag does not help here: without the record and the slot table there is no bitmap,
// so either failure returns CHUNKBITMAP_NOMEM and leaves *bitmap null.
ChunkBitmapResult ChunkBitmap_Create(uint16_t flags, ChunkBitmap **bitmap)
{
   if (bitmap == nullptr) {
      return CHUNKBITMAP_INVAL;
   }
   *bitmap = nullptr;
   ChunkBitmap *b = static_cast<ChunkBitmap *>(Alloc(sizeof(ChunkBitmap)));
   if (b == nullptr) {
      return CHUNKBITMAP_NOMEM;
   }
   size_t tableBytes = CHUNKBITMAP_NUM_CHUNKS * sizeof(uint64_t *);
   b->slots = static_cast<uint64_t **>(Alloc(tableBytes));
   if (b->slots == nullptr) {
      Free(b);
      return CHUNKBITMAP_NOMEM;
   }
   memset(b->slots, 0, tableBytes);
   b->bitCount = CHUNKBITMAP_MAX_BITS;
   b->bitsPerChunk = CHUNKBITMAP_BITS_PER_CHUNK;
   b->setCount = 0;
   b->memoryUsed = kBaseMemory;
   b->allSetChunks = 0;
   b->flags = flags;
   *bitmap = b;
   return CHUNKBITMAP_OK;
}

void ChunkBitmap_Destroy(ChunkBitmap *bitmap)
{
   if (bitmap == nullptr) {
      return;
   }
   for (uint32_t i = 0; i < CHUNKBITMAP_NUM_CHUNKS; i++) {
      if (IsChunk(bitmap->slots[i])) {
         Free(bitmap->slots[i]);
      }
   }
   Free(bitmap->slots);
   Free(bitmap);
}

ChunkBitmapResult ChunkBitmap_SetBit(ChunkBitmap *b, uint32_t bit, bool *previous)
{
   if (b == nullptr) {
      return CHUNKBITMAP_INVAL;
   }
   uint32_t index = bit / CHUNKBITMAP_BITS_PER_CHUNK;
   if (index >= CHUNKBITMAP_NUM_CHUNKS) {
      return CHUNKBITMAP_RANGE;
   }
   // In degrade mode this may turn the slot into the marker, in which case the bit is reported
   // below as previously set.
   if (b->slots[index] == nullptr) {
      ChunkBitmapResult r = AllocChunk(b, index);
      if (r != CHUNKBITMAP_OK) {
         return r;
      }
   }
   uint64_t *chunk = b->slots[index];
   if (chunk == kAllSet) {
      if (previous != nullptr) {
         *previous = true;
      }
      return CHUNKBITMAP_OK;
   }
   uint32_t k = bit % CHUNKBITMAP_BITS_PER_CHUNK;
   bool was = TestInChunk(chunk, k);
   if (previous != nullptr) {
      *previous = was;
   }
   if (!was) {
      chunk[k / 64] |= 1ull << (k % 64);
      b->setCount++;
      if (AllOnes(chunk)) {
         Collapse(b, index);
      }
   }
   return CHUNKBITMAP_OK;
}

// Splits the range into a partial first chunk, whole middle chunks and a partial last chunk. Bits
// 4000 to 9000 become 4000 to 4095 of chunk 0, all of chunk 1 and 0 to 808 of chunk 2; only chunks
// 0 and 2 may need memory.
ChunkBitmapResult ChunkBitmap_SetRange(ChunkBitmap *b, uint32_t first, uint32_t last)
{
   if (b == nullptr || last < first) {
      return CHUNKBITMAP_INVAL;
   }
   if (first / CHUNKBITMAP_BITS_PER_CHUNK >= CHUNKBITMAP_NUM_CHUNKS) {
      return CHUNKBITMAP_RANGE;
   }
   if (last >= CHUNKBITMAP_MAX_BITS) {
      last = CHUNKBITMAP_MAX_BITS - 1;
   }
   const uint32_t per = CHUNKBITMAP_BITS_PER_CHUNK;
   uint32_t firstChunk = first / per, lastChunk = last / per;
   uint32_t added = 0;
   auto part = [&](uint32_t index, uint32_t lo, uint32_t hi) -> ChunkBitmapResult {
      bool whole = lo == 0 && hi == per - 1;
      if (b->slots[index] == nullptr && !whole) {
         ChunkBitmapResult r = AllocChunk(b, index);
         if (r != CHUNKBITMAP_OK) {
            return r;
         }
      }
      added += SetInChunk(b, index, lo, hi);
      return CHUNKBITMAP_OK;
   };
   ChunkBitmapResult r =
      part(firstChunk, first % per, firstChunk == lastChunk ? last % per : per - 1);
   for (uint32_t i = firstChunk + 1; r == CHUNKBITMAP_OK && i < lastChunk; i++) {
      added += SetInChunk(b, i, 0, per - 1);
   }
   if (r == CHUNKBITMAP_OK && lastChunk != firstChunk) {
      r = part(lastChunk, 0, last % per);
   }
   // Added even after a failure, because the chunks before the failing one keep their new bits and
   // setCount must match them.
   b->setCount += added;
   return r;
}

ChunkBitmapResult ChunkBitmap_TestBit(const ChunkBitmap *b, uint32_t bit, bool *value)
{
   if (b == nullptr || value == nullptr) {
      return CHUNKBITMAP_INVAL;
   }
   if (bit >= CHUNKBITMAP_MAX_BITS) {
      return CHUNKBITMAP_RANGE;
   }
   const uint64_t *chunk = b->slots[bit / CHUNKBITMAP_BITS_PER_CHUNK];
   *value = chunk == kAllSet || (chunk != nullptr &&
                                 TestInChunk(chunk, bit % CHUNKBITMAP_BITS_PER_CHUNK));
   return CHUNKBITMAP_OK;
}

ChunkBitmapResult ChunkBitmap_ForEachSetBit(const ChunkBitmap *b, uint32_t first, uint32_t last,
                                            ChunkBitmapBitFunc callback, void *clientData)
{
   ChunkBitmapResult checked = CheckWalk(b, callback != nullptr, first, &last);
   if (checked != CHUNKBITMAP_OK) {
      return checked;
   }
   const uint32_t per = CHUNKBITMAP_BITS_PER_CHUNK;
   for (uint32_t index = first / per; index <= last / per; index++) {
      const uint64_t *chunk = b->slots[index];
      if (chunk == nullptr) {
         continue;
      }
      uint32_t lo = index == first / per ? first % per : 0;
      uint32_t hi = index == last / per ? last % per : per - 1;
      for (uint32_t k = lo; k <= hi; k++) {
         if (chunk != kAllSet) {
            // Shifting drops the bits below k, so a zero rest means that no set bit remains in
            // this word. Setting k to the word's last bit lets the loop step move to the next
            // word.
            uint64_t rest = chunk[k / 64] >> (k % 64);
            if (rest == 0) {
               k |= 63;   /* the rest of this word is clear */
               continue;
            }
            if (!(rest & 1u)) {
               continue;
            }
         }
         if (!callback(clientData, index * per + k)) {
            return CHUNKBITMAP_STOPPED;
         }
      }
   }
   return CHUNKBITMAP_OK;
}

// A run stays open across chunk borders and is reported when the first clear bit is met. With bits
// 4090 to 4100 set, the run opens in chunk 0 and closes at bit 5 of chunk 1 as one call with 4090
// and 4100.
ChunkBitmapResult ChunkBitmap_ForEachRun(const ChunkBitmap *b, uint32_t first, uint32_t last,
                                         ChunkBitmapRunFunc callback, void *clientData)
{
   ChunkBitmapResult checked = CheckWalk(b, callback != nullptr, first, &last);
   if (checked != CHUNKBITMAP_OK) {
      return checked;
   }
   const uint32_t per = CHUNKBITMAP_BITS_PER_CHUNK;
   bool open = false;
   uint32_t start = 0;
   for (uint32_t index = first / per; index <= last / per; index++) {
      const uint64_t *chunk = b->slots[index];
      uint32_t lo = index == first / per ? first % per : 0;
      uint32_t hi = index == last / per ? last % per : per - 1;
      uint32_t base = index * per;
      if (chunk == kAllSet) {
         if (!open) {
            open = true;
            start = base + lo;
         }
         continue;
      }
      if (chunk == nullptr) {
         if (open) {
            open = false;
            // An open run began in an earlier chunk, so base is above 0 here and base - 1 is the
            // last bit of the chunk before.
            if (!callback(clientData, start, base - 1)) {
               return CHUNKBITMAP_STOPPED;
            }
         }
         continue;
      }
      for (uint32_t k = lo; k <= hi; k++) {
         uint64_t word = chunk[k / 64];
         uint32_t shift = k % 64;
         if (open && (~word >> shift) == 0) {
            k |= 63;   /* the rest of this word is set: the run goes on */
            continue;
         }
         if (!open && (word >> shift) == 0) {
            k |= 63;   /* the rest of this word is clear */
            continue;
         }
         bool set = (word >> shift) & 1u;
         if (set && !open) {
            open = true;
            start = base + k;
         } else if (!set && open) {
            open = false;
            if (!callback(clientData, start, base + k - 1)) {
               return CHUNKBITMAP_STOPPED;
            }
         }
      }
   }
   // The word skips may carry k past hi in the last chunk. A run still open then is closed at
   // last, so no bit outside the range is reported.
   if (open && !callback(clientData, start, last)) {
      return CHUNKBITMAP_STOPPED;
   }
   return CHUNKBITMAP_OK;
}

// Exchanges the whole records, flags and counts included; the pointers that callers hold stay
// valid and simply see the other contents.
void ChunkBitmap_Swap(ChunkBitmap *a, ChunkBitmap *b)
{
   if (a == nullptr || b == nullptr || a == b) {
      return;
   }
   ChunkBitmap t = *a;
   *a = *b;
   *b = t;
}

ChunkBitmapResult ChunkBitmap_Merge(ChunkBitmap *d, const ChunkBitmap *s)
{
   if (d == nullptr || s == nullptr) {
      return CHUNKBITMAP_INVAL;
   }
   if (d == s) {
      return CHUNKBITMAP_OK;
   }
   for (uint32_t i = 0; i < CHUNKBITMAP_NUM_CHUNKS; i++) {
      const uint64_t *src = s->slots[i];
      if (src == nullptr) {
         continue;
      }
      if (src == kAllSet) {
         if (d->slots[i] != kAllSet) {
            uint32_t had = d->slots[i] != nullptr ? PopCount(d->slots[i]) : 0;
            Collapse(d, i);
            d->setCount += CHUNKBITMAP_BITS_PER_CHUNK - had;
         }
         continue;
      }
      ChunkBitmapResult r = OrChunk(d, i, src);
      // Chunks merged before a failure stay in d with correct counts. Setting bits twice changes
      // nothing, so the merge can be repeated.
      if (r != CHUNKBITMAP_OK) {
         return r;
      }
   }
   return CHUNKBITMAP_OK;
}

// This is an upper bound. One allocated chunk asks for 4 * (512 + 0 + 1) = 2052 bytes, while
// Serialize writes 4 + 512 + 4 = 520.
size_t ChunkBitmap_SerializedSize(const ChunkBitmap *b)
{
   if (b == nullptr) {
      return 0;
   }
   size_t allocated = 0;
   for (uint32_t i = 0; i < CHUNKBITMAP_NUM_CHUNKS; i++) {
      allocated += IsChunk(b->slots[i]) ? 1 : 0;
   }
   return 4 * (512 * allocated + b->allSetChunks + 1);
}

ChunkBitmapResult ChunkBitmap_Serialize(const ChunkBitmap *b, void *buffer, size_t size)
{
   if (b == nullptr || buffer == nullptr || size == 0 || size < ChunkBitmap_SerializedSize(b)) {
      return CHUNKBITMAP_INVAL;
   }
   uint8_t *p = static_cast<uint8_t *>(buffer);
   for (uint32_t i = 0; i < CHUNKBITMAP_NUM_CHUNKS; i++) {
      const uint64_t *chunk = b->slots[i];
      if (chunk == nullptr) {
         continue;
      }
      // For chunk 0 with only bit 0 set, the record is 00 00 00 02, then 01 and 511 zero bytes.
      PutU16(p, (uint16_t)i);
      PutU16(p + 2, chunk == kAllSet ? 0 : (uint16_t)kChunkBytes);
      p += 4;
      if (chunk == kAllSet) {
         continue;
      }
      for (uint32_t w = 0; w < kWords; w++) {
         for (uint32_t byte = 0; byte < 8; byte++) {
            *p++ = (uint8_t)(chunk[w] >> (8 * byte));
         }
      }
   }
   PutU16(p, kEndIndex);
   PutU16(p + 2, 0);
   return CHUNKBITMAP_OK;
}

ChunkBitmapResult ChunkBitmap_MergeSerialized(ChunkBitmap *d, const void *buffer, size_t size)
{
   if (d == nullptr || buffer == nullptr || size == 0) {
      return CHUNKBITMAP_INVAL;
   }
   // The buffer is parsed into a temporary bitmap and merged only when all of it was accepted, so
   // malformed input leaves d unchanged.
   ChunkBitmap *t = nullptr;
   ChunkBitmapResult r = ChunkBitmap_Create(d->flags, &t);
   if (r != CHUNKBITMAP_OK) {
      return r;
   }
   const uint8_t *p = static_cast<const uint8_t *>(buffer);
   size_t pos = 0;
   while (r == CHUNKBITMAP_OK && pos < size) {
      if (size - pos < 4) {
         r = CHUNKBITMAP_RANGE;   /* a record header cut short */
         break;
      }
      uint16_t index = GetU16(p + pos), bytes = GetU16(p + pos + 2);
      pos += 4;
      if (index == kEndIndex) {
         break;
      }
      if (index >= CHUNKBITMAP_NUM_CHUNKS) {
         r = CHUNKBITMAP_RANGE;
      } else if (t->slots[index] != nullptr) {
         // Works for a chunk of zeros too: it is allocated as well, so its slot is no longer null
         // when the index comes again.
         r = CHUNKBITMAP_DUPLICATE;
      } else if (bytes == 0) {
         t->slots[index] = kAllSet;
         t->allSetChunks++;
         t->setCount += CHUNKBITMAP_BITS_PER_CHUNK;
      } else if (size - pos < kChunkBytes) {
         r = CHUNKBITMAP_RANGE;
      } else {
         r = AllocChunk(t, index);
         if (r == CHUNKBITMAP_OK && t->slots[index] != kAllSet) {
            uint64_t *chunk = t->slots[index];
            for (uint32_t w = 0; w < kWords; w++) {
               uint64_t v = 0;
               for (uint32_t byte = 0; byte < 8; byte++) {
                  v |= (uint64_t)p[pos + w * 8 + byte] << (8 * byte);
               }
               chunk[w] = v;
            }
            uint32_t n = PopCount(chunk);
            t->setCount += n;
            if (n == CHUNKBITMAP_BITS_PER_CHUNK) {
               Collapse(t, index);
            }
         }
         // Stepped over even when degrade mode made the slot the marker and the words were not
         // read; otherwise the next record would be looked for inside the data.
         pos += kChunkBytes;
      }
   }
   if (r == CHUNKBITMAP_OK) {
      r = ChunkBitmap_Merge(d, t);
   }
   ChunkBitmap_Destroy(t);
   return r;
}

// Chunk memory only, without the record and the table: lastBit 0 gives 512 bytes, lastBit 5000
// gives 1024.
ChunkBitmapResult ChunkBitmap_MemoryForBits(uint32_t lastBit, uint32_t *bytes)
{
   if (bytes == nullptr) {
      return CHUNKBITMAP_INVAL;
   }
   if (lastBit > CHUNKBITMAP_MAX_BITS - 1) {
      return CHUNKBITMAP_RANGE;
   }
   *bytes = ((lastBit + 1) / CHUNKBITMAP_BITS_PER_CHUNK + 1) * kChunkBytes;
   return CHUNKBITMAP_OK;
}

uint32_t ChunkBitmap_CountSet(const ChunkBitmap *b)
{
   return b != nullptr ? b->setCount : 0;
}

uint32_t ChunkBitmap_MemoryUsed(const ChunkBitmap *b)
{
   return b != nullptr ? b->memoryUsed : 0;
}

uint32_t ChunkBitmap_MaxBits(void)
{
   return CHUNKBITMAP_MAX_BITS;
}

}  // extern "C"
