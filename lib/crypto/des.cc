/*
 * The DES key schedule of des.h: the FIPS 46 key permutations (PC-1, the
 * rotations, PC-2) applied as tables, then packed into the cooked layout.
 * This is a bit selection only; OpenSSL offers no export of a schedule in
 * this layout, and no data is ever enciphered here.
 */
#include <openssl/crypto.h>

#include <cstring>

#include "crypto/des.h"

namespace {

/* FIPS 46-3 tables, bit numbers counted from 1. */
const uint8_t pc1[56] = {
   57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
   10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
   63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
   14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4,
};

const uint8_t pc2[48] = {
   14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
   23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
   41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
   44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};

/* Left rotations of C and D before each round. */
const uint8_t shifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

struct Schedule {
   uint32_t words[DES_SCHEDULE_WORDS] = {};
   ~Schedule() { OPENSSL_cleanse(words, sizeof words); }
};

thread_local Schedule schedule;

}  // namespace

extern "C" {

void Des_SetKey(const uint8_t key[8], int direction)
{
   uint8_t cd[56];
   for (int i = 0; i < 56; i++) {
      int bit = pc1[i] - 1;
      cd[i] = (key[bit >> 3] >> (bit & 7)) & 1;
   }
   uint8_t rotated[56];
   int rotation = 0;
   for (int round = 0; round < 16; round++) {
      rotation += shifts[round];
      for (int i = 0; i < 28; i++) {
         rotated[i] = cd[(i + rotation) % 28];
         rotated[28 + i] = cd[28 + (i + rotation) % 28];
      }
      uint32_t group[8] = {};
      for (int i = 0; i < 48; i++) {
         group[i / 6] = group[i / 6] << 1 | rotated[pc2[i] - 1];
      }
      int pair = direction == DES_DIRECTION_DECRYPT ? 15 - round : round;
      schedule.words[2 * pair] = group[0] << 24 | group[2] << 16 | group[4] << 8 | group[6];
      schedule.words[2 * pair + 1] = group[1] << 24 | group[3] << 16 | group[5] << 8 | group[7];
      OPENSSL_cleanse(group, sizeof group);
   }
   OPENSSL_cleanse(cd, sizeof cd);
   OPENSSL_cleanse(rotated, sizeof rotated);
}

void Des_CopyKeySchedule(uint32_t out[DES_SCHEDULE_WORDS])
{
   std::memcpy(out, schedule.words, sizeof schedule.words);
}

}  // extern "C"
