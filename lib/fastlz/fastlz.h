/*
 * The FastLZ block format: byte-oriented LZ77 used for checkpoint pages and
 * compressed encrypted files.  A block is a sequence of operations, read
 * until the input ends:
 *
 *    c < 32         a literal run: the next c + 1 bytes are copied
 *    c >= 32        a match: L = c >> 5 (1..7) and
 *                      length = L + 2 for L < 7,
 *                      for L = 7: 9 + the next byte (level 1), or 9 + the
 *                      following bytes summed while each is 255 (level 2);
 *                   then a byte d, distance = ((c & 31) << 8) + d + 1; in
 *                   level 2, c & 31 = 31 with d = 255 is followed by two
 *                   big-endian bytes v and the distance is 8192 + v.
 *                   The length bytes are copied from distance bytes back in
 *                   the output; a match may overlap what it writes.
 *
 * The first operation is a literal run whose top three bits carry the
 * level: 0 for level 1, 1 for level 2 (other values are refused).  Level 1
 * reaches 8192 bytes back and 264 bytes long; level 2 reaches 73727 back
 * with unbounded lengths.
 */
#ifndef FASTLZ_FASTLZ_H
#define FASTLZ_FASTLZ_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Output room that always suffices for an input of n bytes. */
#define FASTLZ_BOUND(n) ((n) + (n) / 16 + 66)

/*
 * Compresses length bytes at level 1 or 2, or 0 to choose (level 1 below
 * 64 KiB, else level 2).  Returns the block's size, 0 for an empty input,
 * an unknown level or when outSize is too small.
 */
size_t FastLZ_Compress(int level, const void *input, size_t length, void *output,
                       size_t outSize);

/*
 * Expands a block into at most maxOut bytes.  Returns the size produced, 0
 * when the block is malformed (unknown level, cut short, a distance before
 * the start) or needs more than maxOut bytes.  Nothing outside the two
 * buffers is read or written.
 */
size_t FastLZ_Decompress(const void *input, size_t length, void *output, size_t maxOut);

#ifdef __cplusplus
}
#endif

#endif
