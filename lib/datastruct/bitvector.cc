/*
 * Bit vectors.  Whole-word operations clear the meaningless bits past numBits
 * first (TailClear), so that stale bits set by earlier word operations never
 * show through a count, a search or a resize.
 */
#include "datastruct/bitvector.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "core/panic.h"

namespace {

// The largest size whose word count still fits the 32-bit numWords: at this many bits WordCount
// gives exactly UINT32_MAX.
constexpr uint64_t kMaxBits = (uint64_t)UINT32_MAX * 32;

// The header up to words plus whole 64-bit units: 1 to 64 bits take the same block, 65 bits take 8
// bytes more, and 0 bits leave the header alone.
size_t BlockSize(uint64_t numBits)
{
   uint64_t units = (numBits + 63) / 64;
   return offsetof(BitVector, words) + (size_t)units * 8;
}

uint32_t WordCount(uint64_t numBits)
{
   return (uint32_t)((numBits + 31) / 32);
}

// Bits of the last word that belong to the vector.
uint32_t TailMask(uint64_t numBits)
{
   // 35 bits use 3 bits of the last word, so the mask is 7. A multiple of 32 uses the whole word
   // and needs its own case, as the shift would give 0.
   uint32_t rest = (uint32_t)(numBits & 31);
   return rest == 0 ? UINT32_MAX : (1u << rest) - 1;
}

void TailClear(BitVector *bv)
{
   // An empty vector has no last word, and numWords - 1 would wrap.
   if (bv->numWords > 0) {
      bv->words[bv->numWords - 1] &= TailMask(bv->numBits);
   }
}

// The parallel bit count.
uint32_t PopCount(uint32_t v)
{
   // Adds neighbouring fields in place: pairs, then nibbles, then bytes; the multiplication sums
   // the four bytes in the top one. 0xff becomes 0xaa, 0x44 and 0x08, and the product 0x08080808
   // shifted down gives 8.
   v = v - ((v >> 1) & 0x55555555u);
   v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
   v = (v + (v >> 4)) & 0x0f0f0f0fu;
   return (v * 0x01010101u) >> 24;
}

// The word w as the search for value sees it, its bits past numBits clear.
uint32_t SearchWord(const BitVector *bv, uint32_t w, bool value)
{
   uint32_t word = value ? bv->words[w] : ~bv->words[w];
   // Inverting turns clear bits past the end into apparent matches, so the mask comes after it.
   // The vector is const here, which rules out TailClear.
   if (w == bv->numWords - 1) {
      word &= TailMask(bv->numBits);
   }
   return word;
}

bool Next(const BitVector *bv, uint64_t start, bool value, uint64_t *index)
{
   if (start >= bv->numBits) {
      *index = bv->numBits;
      return false;
   }
   uint32_t w = (uint32_t)(start >> 5);
   // Drops the bits below start, in the first word only: start 35 looks in word 1 from bit 3 up.
   uint32_t word = SearchWord(bv, w, value) & ~((1u << (start & 31)) - 1);
   while (word == 0) {
      if (++w >= bv->numWords) {
         *index = bv->numBits;
         return false;
      }
      word = SearchWord(bv, w, value);
   }
   *index = (uint64_t)w * 32 + (uint32_t)__builtin_ctz(word);
   return true;
}

bool Prev(const BitVector *bv, uint64_t bit, bool value, uint64_t *index)
{
   *index = bv->numBits;
   // The bound is exclusive, so numBits itself is accepted and searches the whole vector, while 0
   // has nothing below it.
   if (bit > bv->numBits || bit == 0) {
      return false;
   }
   uint64_t last = bit - 1;
   uint32_t w = (uint32_t)(last >> 5);
   // Keeps the bits up to and including last: bit 35 gives last 34, word 1 and a mask of 7.
   uint32_t keep = (last & 31) == 31 ? UINT32_MAX : (2u << (last & 31)) - 1;
   uint32_t word = SearchWord(bv, w, value) & keep;
   while (word == 0) {
      // w is unsigned, so the search has to end at word 0 before --w would wrap.
      if (w == 0) {
         return false;
      }
      word = SearchWord(bv, --w, value);
   }
   *index = (uint64_t)w * 32 + 31 - (uint32_t)__builtin_clz(word);
   return true;
}

// Finds the first bit holding value, then the first one after it that doesn't. A start in the
// middle of a run gives only the rest of that run.
bool NextExtent(const BitVector *bv, uint64_t start, bool value, uint64_t *extentStart,
                uint64_t *extentLength)
{
   uint64_t first;
   if (!Next(bv, start, value, &first)) {
      *extentStart = bv->numBits;
      *extentLength = 0;
      return false;
   }
   uint64_t end;
   Next(bv, first, !value, &end);  // numBits when the run reaches the end
   *extentStart = first;
   *extentLength = end - first;
   return true;
}

void CheckRange(const BitVector *bv, uint64_t start, uint64_t count)
{
   // Compares count with the room left instead of adding it to start, a sum that could wrap and
   // pass the check.
   VERIFY(start <= bv->numBits && count <= bv->numBits - start);
}

}  // namespace

extern "C" {

BitVector *BitVector_Alloc(uint64_t numBits)
{
   if (numBits > kMaxBits) {
      return nullptr;
   }
   BitVector *bv = static_cast<BitVector *>(calloc(1, BlockSize(numBits)));
   if (bv == nullptr) {
      return nullptr;
   }
   bv->numBits = numBits;
   bv->numWords = WordCount(numBits);
   return bv;
}

BitVector *BitVector_SafeAlloc(uint64_t numBits)
{
   BitVector *bv = BitVector_Alloc(numBits);
   VERIFY(bv != nullptr);
   return bv;
}

BitVector *BitVector_Clone(const BitVector *bv)
{
   // Copies the block as it is, stale bits past numBits included; they mean as little in the copy
   // as in the source.
   size_t size = BlockSize(bv->numBits);
   BitVector *copy = static_cast<BitVector *>(malloc(size));
   if (copy != nullptr) {
      memcpy(copy, bv, size);
   }
   return copy;
}

BitVector *BitVector_SafeClone(const BitVector *bv)
{
   BitVector *copy = BitVector_Clone(bv);
   VERIFY(copy != nullptr);
   return copy;
}

bool BitVector_Resize(BitVector **bvp, uint64_t numBits)
{
   BitVector *bv = *bvp;
   if (numBits > kMaxBits) {
      return false;
   }
   uint32_t oldWords = bv->numWords;
   uint32_t newWords = WordCount(numBits);
   // Nothing has been written to the vector yet, and a failing realloc leaves the old block valid,
   // so the early return keeps it whole.
   if (newWords != oldWords) {
      BitVector *grown = static_cast<BitVector *>(realloc(bv, BlockSize(numBits)));
      if (grown == nullptr) {
         return false;
      }
      bv = grown;
      *bvp = bv;
   }
   // Must run before numBits and numWords change, because TailClear finds the old end through
   // them. Going from 35 to 40 bits adds no word, yet bits 3 to 7 of word 1 may be stale.
   if (numBits > bv->numBits) {
      // New bits read 0, also those of the old last word.
      TailClear(bv);
      if (newWords > oldWords) {
         memset(&bv->words[oldWords], 0, (size_t)(newWords - oldWords) * 4);
      }
   }
   // A shrink leaves the bits past the new end of the last word in place; a later count or growth
   // clears them.
   bv->numBits = numBits;
   bv->numWords = newWords;
   return true;
}

void BitVector_Free(BitVector *bv)
{
   free(bv);
}

uint64_t BitVector_Count(BitVector *bv)
{
   // Clears in the vector itself, which is why a mere count takes a non-const pointer.
   TailClear(bv);
   uint64_t count = 0;
   for (uint32_t w = 0; w < bv->numWords; w++) {
      count += PopCount(bv->words[w]);
   }
   return count;
}

bool BitVector_IsEmpty(BitVector *bv)
{
   TailClear(bv);
   for (uint32_t w = 0; w < bv->numWords; w++) {
      if (bv->words[w] != 0) {
         return false;
      }
   }
   return true;
}

bool BitVector_IsFull(BitVector *bv)
{
   TailClear(bv);
   // The words before the last must be all ones, the last equal to its mask. Written as w + 1
   // because numWords - 1 would wrap for an empty vector, which counts as full and as empty.
   for (uint32_t w = 0; w + 1 < bv->numWords; w++) {
      if (bv->words[w] != UINT32_MAX) {
         return false;
      }
   }
   return bv->numWords == 0 || bv->words[bv->numWords - 1] == TailMask(bv->numBits);
}

// Flips the bits past numBits as well; the searches mask them and the counts clear them, so they
// need no care here.
void BitVector_Invert(BitVector *bv)
{
   for (uint32_t w = 0; w < bv->numWords; w++) {
      bv->words[w] = ~bv->words[w];
   }
}

bool BitVector_NextBit(const BitVector *bv, uint64_t start, bool value, uint64_t *index)
{
   return Next(bv, start, value, index);
}

// Searches in 64 bits and narrows the index at the end, so numBits should fit 32 bits: a failed
// search reports it too.
bool BitVector_NextBit32(const BitVector *bv, uint32_t start, bool value, uint32_t *index)
{
   uint64_t i;
   bool found = Next(bv, start, value, &i);
   *index = (uint32_t)i;
   return found;
}

bool BitVector_PrevBit(const BitVector *bv, uint64_t bit, bool value, uint64_t *index)
{
   return Prev(bv, bit, value, index);
}

bool BitVector_PrevBit32(const BitVector *bv, uint32_t bit, bool value, uint32_t *index)
{
   uint64_t i;
   bool found = Prev(bv, bit, value, &i);
   *index = (uint32_t)i;
   return found;
}

bool BitVector_NextExtent(const BitVector *bv, uint64_t start, bool value,
                          uint64_t *extentStart, uint64_t *extentLength)
{
   return NextExtent(bv, start, value, extentStart, extentLength);
}

bool BitVector_NextExtent32(const BitVector *bv, uint32_t start, bool value,
                            uint32_t *extentStart, uint32_t *extentLength)
{
   uint64_t s, l;
   bool found = NextExtent(bv, start, value, &s, &l);
   *extentStart = (uint32_t)s;
   *extentLength = (uint32_t)l;
   return found;
}

uint64_t BitVector_GetExtent(const BitVector *bv, uint64_t bit, bool *value,
                             uint64_t *length)
{
   if (bit >= bv->numBits) {
      *value = false;
      *length = 0;
      return 0;
   }
   bool v = BitVector_Test(bv, bit);
   uint64_t end;
   // The bit itself holds v, so the search for the opposite gives the end of its run, or numBits,
   // and the length is at least 1.
   Next(bv, bit, !v, &end);
   *value = v;
   *length = end - bit;
   return *length;
}

int64_t BitVector_SetRange(BitVector *bv, uint64_t start, uint64_t count, bool value)
{
   CheckRange(bv, start, count);
   int64_t changed = 0;
   // Walks down from the end, comparing k before lowering it, so a start of 0 and a count of 0
   // both end the loop. Bits go one by one since only those that differ are flipped and counted.
   for (uint64_t k = start + count; k-- > start;) {
      uint32_t mask = 1u << (k & 31);
      uint32_t *word = &bv->words[k >> 5];
      if (((*word & mask) != 0) != value) {
         *word ^= mask;
         changed++;
      }
   }
   return value ? changed : -changed;
}

void BitVector_SetExtent(BitVector *bv, uint64_t start, uint64_t count)
{
   CheckRange(bv, start, count);
   uint64_t k = start, end = start + count;
   // Single bits up to a word boundary, then whole words, then the rest: start 30 with count 40
   // sets bits 30 and 31, word 1, and bits 64 to 69.
   while (k < end && (k & 31) != 0) {
      bv->words[k >> 5] |= 1u << (k & 31);
      k++;
   }
   while (end - k >= 32) {
      bv->words[k >> 5] = UINT32_MAX;
      k += 32;
   }
   while (k < end) {
      bv->words[k >> 5] |= 1u << (k & 31);
      k++;
   }
}

void BitVector_Or(BitVector *source, BitVector *destination)
{
   BitVector_OrCount(source, destination);
}

uint64_t BitVector_OrCount(BitVector *source, BitVector *destination)
{
   // Without this, stale bits past the source's end would become real bits of a longer
   // destination.
   TailClear(source);
   TailClear(destination);
   uint32_t n = source->numWords < destination->numWords ? source->numWords
                                                         : destination->numWords;
   uint64_t added = 0;
   for (uint32_t w = 0; w < n; w++) {
      uint32_t in = source->words[w];
      // A longer source may hold real bits past the destination's end; they must be neither set
      // nor counted.
      if (w == destination->numWords - 1) {
         in &= TailMask(destination->numBits);
      }
      added += PopCount(in & ~destination->words[w]);
      destination->words[w] |= in;
   }
   return added;
}

void BitVector_And(BitVector *source, BitVector *destination)
{
   // Source positions past its numBits act as 0, so the destination loses its bits there, in the
   // shared last word as well as in the words beyond.
   TailClear(source);
   uint32_t w = 0;
   for (; w < source->numWords && w < destination->numWords; w++) {
      destination->words[w] &= source->words[w];
   }
   for (; w < destination->numWords; w++) {
      destination->words[w] = 0;
   }
}

void BitVector_OrAt(BitVector *source, BitVector *destination, uint64_t offset)
{
   TailClear(source);
   TailClear(destination);
   uint64_t firstWord = offset >> 5;
   uint32_t shift = (uint32_t)(offset & 31);
   // A source word can straddle two destination words. Offset 35 gives firstWord 1 and shift 3:
   // source word 0 fills word 1 from bit 3 up, and its top 3 bits go to the bottom of word 2.
   for (uint32_t i = 0; i < source->numWords; i++) {
      uint64_t w = firstWord + i;
      if (w >= destination->numWords) {
         break;
      }
      uint32_t in = source->words[i];
      destination->words[w] |= in << shift;
      // With shift 0 nothing spills over, and shifting a 32-bit word by 32 would be undefined.
      if (shift != 0 && w + 1 < destination->numWords) {
         destination->words[w + 1] |= in >> (32 - shift);
      }
   }
   // Drops what landed in the last word past numBits.
   TailClear(destination);
}

}  // extern "C"
