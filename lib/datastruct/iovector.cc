/*
 * I/O vectors: allocation, splitting, zeroing and the copies between vectors
 * and flat buffers.  Split keeps both halves consistent (sector fields, byte
 * counts and entries always agree); copies never go past either side's end.
 */
#include "datastruct/iovector.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "log/log.h"
#include "thread/idleRecords.h"
#include "core/panic.h"
#include "core/safeAlloc.h"

namespace {

constexpr int kNullBufferBug = 29009;
constexpr int kNullEntryBaseBug = 33859;
const char kSourceName[] = "lib/datastruct/iovector";

// A marker's entry has length 0, so its byte count can't be had from the entries; IOV_Split treats
// it apart for that reason.
bool IsMarker(const IOVector *v)
{
   return v->numEntries > 0 && v->entries[0].iov_base == IOV_MARKER_BASE &&
          v->entries[0].iov_len == 0;
}

/*
 * The entry holding byte offset, with the offset inside it.  An offset at or
 * past the entries' total is logged and answers numEntries, so that callers
 * copy nothing.
 */
uint32_t FindFromOffset(const struct iovec *entries, uint32_t numEntries, size_t offset,
                        size_t *inEntry, int line)
{
   size_t total = 0;
   uint32_t i;
   for (i = 0; i < numEntries; i++) {
      // The comparison is strict, so an offset on a boundary belongs to the next entry and empty
      // entries are passed over. Entries of 512 and 1024 bytes with offset 600 give entry 1 and 88
      // inside it.
      if (total + entries[i].iov_len > offset) {
         *inEntry = offset - total;
         return i;
      }
      total += entries[i].iov_len;
   }
   Log("IOV: %s:%d i %d (of %d), offsets: entry %zu, iov %zu invalid iov offset",
       kSourceName, line, (int)i, (int)numEntries, total, offset);
   *inEntry = 0;
   return numEntries;
}

/*
 * A vector of one inline entry, the shape of most requests: the ones a
 * thread let go of are kept for its next, so that a steady stream of
 * single-buffer requests allocates nothing.  Each is still one heap block
 * as IOV_Allocate(1) makes it.
 */
struct SmallVector {
   // Stays the first member, so that a pointer to it is also one to the whole record; the cast in
   // IOV_Free relies on this.
   IOVector head;
   struct iovec entry;
};
// Inline entries are reached as v + 1, which needs them right behind the header without padding.
static_assert(offsetof(SmallVector, entry) == sizeof(IOVector), "the entry follows the header");

using IdleSmall = IdleRecords<SmallVector, IdleRecordsMalloc<SmallVector>>;

/* A vector whose only entry is its inline first one: at least that room. */
bool IsSmall(const IOVector *v)
{
   // A larger vector cut down to one entry passes too. One whose entries pointer IOV_Split has
   // moved on fails, and IOV_Free gives it back to the heap.
   return v->allocEntries == nullptr && v->numEntries == 1 &&
          v->entries == reinterpret_cast<const struct iovec *>(v + 1);
}

}  // namespace

extern "C" {

IOVector *IOV_Allocate(uint32_t numEntries)
{
   // A count of 0 takes a small record as well. Larger vectors keep header and entries in one
   // block, so a single free releases both.
   IOVector *v = numEntries <= 1
                    ? &IdleSmall::Take()->head
                    : static_cast<IOVector *>(Util_SafeMalloc(
                         sizeof(IOVector) + (size_t)numEntries * sizeof(struct iovec)));
   // Clears only the header; the entries stay unset until the caller fills them.
   memset(v, 0, sizeof *v);
   v->entries = reinterpret_cast<struct iovec *>(v + 1);
   v->allocEntries = nullptr;
   v->numEntries = numEntries;
   return v;
}

void IOV_MakeSingle(IOVector *v, struct iovec *entry, uint64_t startSector,
                    uint64_t numSectors, uint32_t sectorSize, void *buffer, bool read)
{
   v->startSector = startSector;
   v->numSectors = numSectors;
   v->numBytes = numSectors * sectorSize;
   v->numEntries = 1;
   v->read = read;
   entry->iov_base = buffer;
   entry->iov_len = (size_t)v->numBytes;
   v->entries = entry;
   // IOV_Free frees allocEntries and then the vector, so entry and v must each be a heap block of
   // their own if the vector is to go there.
   v->allocEntries = entry;
}

IOVector *IOV_Duplicate(const IOVector *v)
{
   IOVector *copy = IOV_Allocate(v->numEntries);
   // The assignment of the whole header overwrites the pointer to the copy's own room, so it is
   // saved first and put back.
   struct iovec *inline_ = copy->entries;
   *copy = *v;
   copy->entries = inline_;
   // The copy's entries are inline, and it must not free the source's array. The data buffers are
   // shared, not copied.
   copy->allocEntries = nullptr;
   memcpy(copy->entries, v->entries, (size_t)v->numEntries * sizeof(struct iovec));
   return copy;
}

void IOV_Clone(const IOVector *v, uint32_t capacity, struct iovec *callerEntries,
               IOVector *dest)
{
   *dest = *v;
   // With enough capacity the entries go to the caller's array, which must then outlive dest.
   // Otherwise they get a heap array, and allocEntries records it as the one to free.
   if (v->numEntries <= capacity) {
      dest->entries = callerEntries;
      dest->allocEntries = nullptr;
   } else {
      dest->entries = static_cast<struct iovec *>(
         Util_SafeMalloc((size_t)v->numEntries * sizeof(struct iovec)));
      dest->allocEntries = dest->entries;
   }
   // An empty vector may have a null entries pointer, and memcpy needs valid pointers even for 0
   // bytes.
   if (v->numEntries > 0) {
      memcpy(dest->entries, v->entries, (size_t)v->numEntries * sizeof(struct iovec));
   }
}

void IOV_Free(IOVector *v)
{
   if (v == nullptr) {
      return;
   }
   // Tested first, so that a small vector returns to the idle records instead of the heap. For the
   // others, free ignores a null allocEntries, and inline entries go with the block of v.
   if (IsSmall(v)) {
      IdleSmall::Release(reinterpret_cast<SmallVector *>(v));
      return;
   }
   free(v->allocEntries);
   free(v);
}

// The result takes the first numSectors and v keeps the rest, adjusted in place. No data is
// copied: both point into the same buffers. The result gets room for as many entries as v has, the
// most it can need.
IOVector *IOV_Split(IOVector *v, uint64_t numSectors, uint32_t sectorSize)
{
   VERIFY(numSectors <= v->numSectors);

   IOVector *result = IOV_Allocate(v->numEntries);
   struct iovec *room = result->entries;
   *result = *v;
   result->entries = room;
   result->allocEntries = nullptr;
   result->numSectors = numSectors;

   // Adding up entry lengths would give 0 bytes here, so the byte count comes from the sectors,
   // and both halves keep the marker entry.
   if (IsMarker(v)) {
      result->entries[0] = v->entries[0];
      result->numEntries = 1;
      result->numBytes = (uint64_t)sectorSize * numSectors;
      v->startSector += numSectors;
      v->numSectors -= numSectors;
      v->numBytes -= result->numBytes;
      return result;
   }

   // When everything is taken the entries go over unchanged, and v is left empty at the sector
   // after its old end.
   if (numSectors == v->numSectors) {
      memcpy(result->entries, v->entries, (size_t)v->numEntries * sizeof(struct iovec));
      v->startSector += numSectors;
      v->numSectors = 0;
      v->numEntries = 0;
      v->numBytes = 0;
      return result;
   }

   v->startSector += numSectors;
   v->numSectors -= numSectors;

   uint64_t want = numSectors * sectorSize;
   uint64_t taken = 0;
   uint32_t i = 0;
   // Takes whole entries until they cover the wanted bytes, the last one perhaps too far: entries
   // of 1024 and 2048 bytes split at 3 sectors of 512 want 1536 and take 3072.
   while (i < v->numEntries && taken < want) {
      result->entries[i] = v->entries[i];
      taken += v->entries[i].iov_len;
      i++;
   }

   bool cut = false;
   if (taken > want) {
      struct iovec *last = &v->entries[i - 1];
      uint64_t excess = taken - want;
      // Before the last entry was added, taken was below want, so the excess is smaller than that
      // entry and neither part of it is empty.
      VERIFY(excess > 0 && excess < last->iov_len);
      result->entries[i - 1].iov_len = last->iov_len - (size_t)excess;
      // In the example the excess is 1536: the result keeps 512 bytes of the entry, and v goes on
      // 512 bytes into the buffer with 1536 left. The base must move while iov_len still holds the
      // old length.
      last->iov_base = static_cast<char *>(last->iov_base) + last->iov_len - excess;
      last->iov_len = (size_t)excess;
      taken = want;
      cut = true;
   }

   // A cut entry belongs to both sides, so v doesn't step past it: in the example the result has 2
   // entries and v keeps 1.
   uint32_t consumed = cut ? i - 1 : i;
   result->numEntries = i;
   result->numBytes = taken;
   // Only the view moves; allocEntries stays at the start of the array, the address that free
   // needs.
   v->entries += consumed;
   v->numEntries -= consumed;
   v->numBytes -= result->numBytes;
   return result;
}

void IOV_Zero(IOVector *v)
{
   // Goes by numBytes, not by the entries' lengths: longer entries are zeroed only up to it, and
   // entries that end too early are an internal error.
   uint64_t left = v->numBytes;
   for (uint32_t i = 0; left > 0; i++) {
      VERIFY(i < v->numEntries);
      size_t n = v->entries[i].iov_len < left ? v->entries[i].iov_len : (size_t)left;
      memset(v->entries[i].iov_base, 0, n);
      left -= n;
   }
}

bool IOV_IsZero(const IOVector *v)
{
   // Goes by the entries' lengths, not numBytes, so a vector without entries, or with empty ones
   // only, counts as zero.
   for (uint32_t i = 0; i < v->numEntries; i++) {
      const unsigned char *p = static_cast<const unsigned char *>(v->entries[i].iov_base);
      size_t left = v->entries[i].iov_len;
      // Single bytes up to an 8-byte boundary, then words, then the remainder: 20 bytes from an
      // address ending in 5 go as 3 bytes, 2 words and 1 byte.
      while (left > 0 && ((uintptr_t)p & 7) != 0) {
         if (*p != 0) {
            return false;
         }
         p++;
         left--;
      }
      while (left >= 8) {
         uint64_t word;
         memcpy(&word, p, sizeof word);  // p is aligned here; memcpy keeps it well defined
         if (word != 0) {
            return false;
         }
         p += 8;
         left -= 8;
      }
      while (left > 0) {
         if (*p != 0) {
            return false;
         }
         p++;
         left--;
      }
   }
   return true;
}

void IOV_WriteIovToBuf(const struct iovec *entries, uint32_t numEntries, void *buffer,
                       size_t size)
{
   char *out = static_cast<char *>(buffer);
   // Stops at whichever side ends first. When the entries hold fewer than size bytes, the rest of
   // the buffer stays as it was, and no count is returned, unlike in IOV_WriteIovToBufAt.
   for (uint32_t i = 0; i < numEntries && size > 0; i++) {
      size_t n = entries[i].iov_len < size ? entries[i].iov_len : size;
      if (n > 0) {
         Util_Memcpy(out, entries[i].iov_base, n);
      }
      out += n;
      size -= n;
   }
}

void IOV_WriteBufToIov(const void *buffer, size_t size, const struct iovec *entries,
                       uint32_t numEntries)
{
   // Checked ahead of the loop, so a null buffer is an error even with size 0.
   VERIFY_BUG(kNullBufferBug, buffer != nullptr);
   const char *in = static_cast<const char *>(buffer);
   for (uint32_t i = 0; i < numEntries && size > 0; i++) {
      size_t n = entries[i].iov_len < size ? entries[i].iov_len : size;
      if (n > 0) {
         Util_Memcpy(entries[i].iov_base, in, n);
      }
      in += n;
      size -= n;
   }
}

size_t IOV_WriteIovToBufAt(const struct iovec *entries, uint32_t numEntries, void *buffer,
                           size_t size, size_t offset)
{
   VERIFY_BUG(kNullBufferBug, buffer != nullptr);
   size_t inEntry;
   uint32_t i = FindFromOffset(entries, numEntries, offset, &inEntry, __LINE__);
   char *out = static_cast<char *>(buffer);
   size_t done = 0;
   // inEntry applies to the first entry only; the loop step resets it, also after continue.
   // Entries of 512 and 1024 bytes with offset 600 and size 2000 copy 936 bytes, and that is
   // returned.
   for (; i < numEntries && done < size; i++, inEntry = 0) {
      if (entries[i].iov_len == 0) {
         continue;
      }
      size_t n = entries[i].iov_len - inEntry;
      if (n > size - done) {
         n = size - done;
      }
      Util_Memcpy(out + done, static_cast<const char *>(entries[i].iov_base) + inEntry, n);
      done += n;
   }
   return done;
}

size_t IOV_WriteBufToIovAt(const void *buffer, size_t size, const struct iovec *entries,
                           uint32_t numEntries, size_t offset)
{
   VERIFY_BUG(kNullBufferBug, buffer != nullptr);
   size_t inEntry;
   uint32_t i = FindFromOffset(entries, numEntries, offset, &inEntry, __LINE__);
   const char *in = static_cast<const char *>(buffer);
   size_t done = 0;
   for (; i < numEntries && done < size; i++, inEntry = 0) {
      if (entries[i].iov_len == 0) {
         continue;
      }
      // Comes after the skip of empty entries, so those may have a null base.
      VERIFY_BUG(kNullEntryBaseBug, entries[i].iov_base != nullptr);
      size_t n = entries[i].iov_len - inEntry;
      if (n > size - done) {
         n = size - done;
      }
      Util_Memcpy(static_cast<char *>(entries[i].iov_base) + inEntry, in + done, n);
      done += n;
   }
   return done;
}

size_t IOV_WriteIovToIov(const IOVector *source, IOVector *destination, uint32_t sectorShift)
{
   // Puts both vectors on one byte scale and copies the overlap. With shift 9, 8 sectors at 10 and
   // 8 at 12 cover 5120 to 9216 and 6144 to 10240, so the copy starts 1024 bytes into the source
   // and at 0 in the destination.
   uint64_t srcStart = source->startSector << sectorShift;
   uint64_t srcEnd = srcStart + source->numBytes;
   uint64_t dstStart = destination->startSector << sectorShift;
   uint64_t dstEnd = dstStart + destination->numBytes;
   uint64_t start = srcStart > dstStart ? srcStart : dstStart;
   uint64_t end = srcEnd < dstEnd ? srcEnd : dstEnd;

   if (end <= start) {
      Log("IOV: %s:%d iov [%lu:%lu] and [%lu:%lu] - no overlap!", kSourceName, __LINE__,
          (unsigned long)source->startSector, (unsigned long)source->numSectors,
          (unsigned long)destination->startSector, (unsigned long)destination->numSectors);
      return 0;
   }

   size_t inEntry;
   uint32_t i = FindFromOffset(source->entries, source->numEntries,
                               (size_t)(start - srcStart), &inEntry, __LINE__);
   size_t dstOffset = (size_t)(start - dstStart);
   size_t left = (size_t)(end - start);
   size_t copied = 0;
   for (; i < source->numEntries && left > 0; i++, inEntry = 0) {
      size_t run = source->entries[i].iov_len - inEntry;
      if (run == 0) {
         continue;  // an empty entry holds nothing to copy; it does not end the copy
      }
      if (run > left) {
         run = left;
      }
      // One source run may spread over several destination entries; the callee finds the place
      // anew from dstOffset.
      size_t n = IOV_WriteBufToIovAt(static_cast<const char *>(source->entries[i].iov_base) +
                                        inEntry,
                                     run, destination->entries, destination->numEntries,
                                     dstOffset);
      copied += n;
      dstOffset += n;
      left -= n;
      // A short copy means the destination's entries are used up, even if its numBytes promised
      // more, so later runs would find no room.
      if (n < run) {
         break;
      }
   }
   return copied;
}

void IOV_Log(const IOVector *v)
{
   if (v == nullptr) {
      Log("###### iov is NULL!! ######");
      return;
   }
   Log("###### dumping content of iov ######");
   Log("%s", v->read ? "READ" : "WRITE");
   Log("startSector = %ld", (long)v->startSector);
   Log("numSectors = %ld", (long)v->numSectors);
   Log("numBytes = %ld", (long)v->numBytes);
   Log("numEntries = %d", (int)v->numEntries);
   // Logs the address and length of an entry without touching the data behind it, so markers and
   // null bases can be shown too.
   for (uint32_t i = 0; i < v->numEntries; i++) {
      Log("  entries[%d] = %p / %zu", (int)i, v->entries[i].iov_base, v->entries[i].iov_len);
   }
}

}  // extern "C"
