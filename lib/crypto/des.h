/*
 * DES key schedules in the "cooked" layout that the VM process uses for
 * the VNC (RFB) password: the schedule of the 8-byte password key, built
 * into one schedule buffer and copied out as 32 words.  Nothing here
 * encrypts; the peer does.
 *
 * Layout (stored, base64, in "RemoteDisplay.vnc.key"; never change it):
 * key bit b (0..63, FIPS 46 numbering from 1 minus one) is bit (b mod 8),
 * least significant first, of key byte b / 8 (the RFB convention).  Round
 * r (0..15) of the FIPS 46 schedule gives the 48-bit subkey K(r+1), eight
 * 6-bit S-box groups g1..g8 (g1 first).  Word pair j holds, for the
 * encryption direction, K(j+1) and, for decryption, K(16-j):
 *    word 2j     = g1 << 24 | g3 << 16 | g5 << 8 | g7
 *    word 2j + 1 = g2 << 24 | g4 << 16 | g6 << 8 | g8
 * Des_CopyKeySchedule writes the words in host byte order (128 bytes).
 *
 * The schedule buffer belongs to the calling thread (set and copy on the
 * same thread) and is wiped when the thread ends.
 */
#ifndef CRYPTO_DES_H
#define CRYPTO_DES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DES_DIRECTION_ENCRYPT 0
#define DES_DIRECTION_DECRYPT 1
#define DES_SCHEDULE_WORDS 32

void Des_SetKey(const uint8_t key[8], int direction);
void Des_CopyKeySchedule(uint32_t schedule[DES_SCHEDULE_WORDS]);

#ifdef __cplusplus
}
#endif

#endif
