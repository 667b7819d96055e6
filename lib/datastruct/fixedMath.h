/*
 * Fixed-point arithmetic helpers.  FixedMath_Log2 is the base-2 logarithm the
 * log histograms bucket durations by: exact for small values, interpolated
 * from a 256-entry table above, so it needs no floating point at run time.
 */
#ifndef MISC_FIXEDMATH_H
#define MISC_FIXEDMATH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * 65536 x log2(value) with 16 fraction bits: the position of the highest set
 * bit, plus T[i] = floor(log2(1 + i/256) x 65536) for the next eight bits
 * (exact below 512), linearly interpolated towards T[i + 1] from the bits
 * below those.  0 gives -65536.
 */
int32_t FixedMath_Log2(uint64_t value);

#ifdef __cplusplus
}
#endif

#endif
