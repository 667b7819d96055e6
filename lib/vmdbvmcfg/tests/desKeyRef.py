#!/usr/bin/env python3
"""The base64 text of the DES key schedule of a VNC password, computed
here from the FIPS 46 tables alone, in the word layout of lib/crypto/des.h:
key bit n (1..64) is bit (n-1) % 8, least significant first, of byte
(n-1) // 8; word 2j = g1<<24|g3<<16|g5<<8|g7, word 2j+1 = g2<<24|g4<<16|
g6<<8|g8 of subkey K(j+1); 32 little-endian words.  The password is the
first argument, its first 8 bytes, zero-padded."""
import base64
import struct
import sys

PC1 = [57, 49, 41, 33, 25, 17, 9, 1, 58, 50, 42, 34, 26, 18,
       10, 2, 59, 51, 43, 35, 27, 19, 11, 3, 60, 52, 44, 36,
       63, 55, 47, 39, 31, 23, 15, 7, 62, 54, 46, 38, 30, 22,
       14, 6, 61, 53, 45, 37, 29, 21, 13, 5, 28, 20, 12, 4]
PC2 = [14, 17, 11, 24, 1, 5, 3, 28, 15, 6, 21, 10,
       23, 19, 12, 4, 26, 8, 16, 7, 27, 20, 13, 2,
       41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
       44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32]
SHIFTS = [1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1]


def schedule(key):
    bit = lambda n: (key[(n - 1) // 8] >> ((n - 1) % 8)) & 1
    cd = [bit(n) for n in PC1]
    c, d = cd[:28], cd[28:]
    words = []
    for r in range(16):
        s = SHIFTS[r]
        c, d = c[s:] + c[:s], d[s:] + d[:s]
        k = [(c + d)[n - 1] for n in PC2]
        g = [int("".join(map(str, k[6 * i:6 * i + 6])), 2) for i in range(8)]
        words.append(g[0] << 24 | g[2] << 16 | g[4] << 8 | g[6])
        words.append(g[1] << 24 | g[3] << 16 | g[5] << 8 | g[7])
    return words


if __name__ == "__main__":
    raw = sys.argv[1].encode("utf-8")[:8]
    key = raw + b"\0" * (8 - len(raw))
    print(base64.b64encode(struct.pack("<32I", *schedule(key))).decode("ascii"))
