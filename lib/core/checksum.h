/*
 * Integrity codes and small number generators: CRC-32 and CRC-32C (slicing
 * by 8, and for CRC-32C the SSE4.2 instruction over three interleaved
 * streams), XOR word checksums, the djb2 string hash, PCG32, Park-Miller and a
 * 25-word shift-register generator, random bytes from the operating system,
 * sleeping against the monotonic clock, and 16.16 fixed-point logarithms.
 *
 * None of the generators here except Random_Bytes/RandomBytesPosix is fit for
 * keys, nonces or anything an attacker may try to predict.
 */
#ifndef MISC_CHECKSUM_H
#define MISC_CHECKSUM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The update functions build their tables on first use as well; the init
 * functions let a program do it before threads start. */
void Crc32_Init(void);
uint32_t Crc32_Update(uint32_t crc, const void *data, size_t length);
void Crc32c_Init(void);
uint32_t Crc32c_Update(uint32_t crc, const void *data, size_t length);
/* The table-driven path of both (isCrc32 TRUE: CRC-32, FALSE: CRC-32C). */
uint32_t CrcUpdateSliced(uint32_t crc, const void *data, size_t length, bool isCrc32);
/* TRUE when CRC-32C runs on the processor's instruction. */
bool Crc32c_HasHardware(void);

uint32_t Util_Crc32(const void *data, int32_t length);
uint32_t Util_XorChecksum(const void *data, int32_t length);
uint32_t Util_XorChecksumWords(const void *data, size_t length);
uint32_t Util_XorChecksumVector(const struct iovec *vector, size_t count);
uint32_t Util_HashString(const char *string);

typedef struct RandomPCG32State {
   uint64_t state;
   uint64_t increment; /* odd */
} RandomPCG32State;

void Random_PCG32Seed(RandomPCG32State *state, uint64_t initialState, uint64_t stream);
uint32_t Random_PCG32Next(RandomPCG32State *state);
uint64_t Random_PCG32Next64(RandomPCG32State *state);
/* The increment is the state word's own address with bit 0 set. */
uint32_t Random_Quick(uint64_t *state);
uint64_t Random_Quick64(uint64_t *state);

uint32_t Random_ParkMiller(uint32_t seed);
uint32_t Random_Simple(uint32_t seed); /* the same step */

typedef struct RandomGfsrState RandomGfsrState;
/* A new state (free with free()). */
RandomGfsrState *Random_GfsrSeed(uint32_t seed);
uint32_t Random_GfsrNext(RandomGfsrState *state);

/* Random bytes from the operating system's generator; TRUE on success. */
bool RandomBytesPosix(size_t size, void *buffer);
bool Random_Bytes(size_t size, void *buffer);

void Util_Usleep(uint64_t microseconds);
void Util_Sleep(uint32_t seconds);

/* log2(value) as *numerator / *denominator (denominator 65536); 0 gives
 * -65536.  The log10 form has denominator 217705. */
void Math_FixedLog2(uint64_t value, int32_t *numerator, int32_t *denominator);
void Math_FixedLog10(uint64_t value, int32_t *numerator, int32_t *denominator);

#ifdef __cplusplus
}
#endif

#endif
