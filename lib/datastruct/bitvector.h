/*
 * BitVector: a dense, resizable array of bits with counting, searching,
 * extent and set operations (allocation and change maps of the disk layers,
 * the result of the NTFS free-space scan).
 *
 * Layout: one heap block: numBits, numWords ((numBits + 31) / 32), then the
 * 32-bit words; bit k is bit k & 31 of word k >> 5 (so also bit k & 63 of the
 * 64-bit word k >> 6).  Word storage is allocated in whole 64-bit units.  Bits
 * past numBits in the last word carry no meaning: every operation that reads
 * whole words clears them first.
 *
 * Ranges handed to the setters must lie within the vector (an internal error
 * otherwise).  Not synchronised: callers serialise access.
 */
#ifndef MISC_BITVECTOR_H
#define MISC_BITVECTOR_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BitVector {
   uint64_t numBits;
   uint32_t numWords;
   uint32_t words[];
} BitVector;

/* A zeroed vector; NULL when memory runs out (or numBits is too large). */
BitVector *BitVector_Alloc(uint64_t numBits);
/* The same; failure is an internal error. */
BitVector *BitVector_SafeAlloc(uint64_t numBits);
BitVector *BitVector_Clone(const BitVector *bv);
BitVector *BitVector_SafeClone(const BitVector *bv);
/* Keeps the bits below the smaller size, new bits read 0; may move the block
 * (*bv is updated).  FALSE, the vector unchanged, when memory runs out. */
bool BitVector_Resize(BitVector **bv, uint64_t numBits);
void BitVector_Free(BitVector *bv);

static inline bool BitVector_Test(const BitVector *bv, uint64_t bit)
{
   return (bv->words[bit >> 5] >> (bit & 31)) & 1;
}

uint64_t BitVector_Count(BitVector *bv);
bool BitVector_IsEmpty(BitVector *bv);
bool BitVector_IsFull(BitVector *bv);
void BitVector_Invert(BitVector *bv);

/* TRUE and the smallest index >= start holding value, when below numBits;
 * else FALSE with numBits as the index. */
bool BitVector_NextBit(const BitVector *bv, uint64_t start, bool value, uint64_t *index);
bool BitVector_NextBit32(const BitVector *bv, uint32_t start, bool value, uint32_t *index);
/* TRUE and the largest index < bit holding value; else FALSE with numBits as
 * the index (also for a bit above numBits). */
bool BitVector_PrevBit(const BitVector *bv, uint64_t bit, bool value, uint64_t *index);
bool BitVector_PrevBit32(const BitVector *bv, uint32_t bit, bool value, uint32_t *index);
/* The next run of bits holding value at or after start; FALSE with length 0
 * when there is none. */
bool BitVector_NextExtent(const BitVector *bv, uint64_t start, bool value,
                          uint64_t *extentStart, uint64_t *extentLength);
bool BitVector_NextExtent32(const BitVector *bv, uint32_t start, bool value,
                            uint32_t *extentStart, uint32_t *extentLength);
/* The value of bit and the length of the run of equal bits from it (0 for a
 * bit at or past numBits); returns the length. */
uint64_t BitVector_GetExtent(const BitVector *bv, uint64_t bit, bool *value,
                             uint64_t *length);

/* Sets (value TRUE) or clears count bits from start; the number of bits that
 * changed, positive when setting, negative when clearing. */
int64_t BitVector_SetRange(BitVector *bv, uint64_t start, uint64_t count, bool value);
/* Sets count bits from start. */
void BitVector_SetExtent(BitVector *bv, uint64_t start, uint64_t count);

/* Over the words both vectors have. */
void BitVector_Or(BitVector *source, BitVector *destination);
/* The same; the number of bits newly set in the destination. */
uint64_t BitVector_OrCount(BitVector *source, BitVector *destination);
/* The destination's words beyond the source's are cleared. */
void BitVector_And(BitVector *source, BitVector *destination);
/* ORs the source in from bit offset on; bits that would land past the
 * destination's words are dropped. */
void BitVector_OrAt(BitVector *source, BitVector *destination, uint64_t offset);

#ifdef __cplusplus
}
#endif

#endif
