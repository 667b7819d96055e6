#!/usr/bin/env python3
"""An independent sector cipher, written from the disk data encryption
rules: 512-byte sectors; XTS-AES with the tweak le64(sector) + 8 zero
bytes; AES-CBC with IV(s) = AES-ECB(K, M xor (be64(s) + 8 zero bytes)).

  sectorCryptRef.py decrypt|encrypt xts|cbc KEYHEX IVHEX FIRSTSECTOR IN OUT
"""
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def sector_cipher(kind, key, iv, s):
    if kind == "xts":
        return Cipher(algorithms.AES(key), modes.XTS(struct.pack("<Q", s) + bytes(8)))
    mixed = bytes(a ^ b for a, b in zip(iv, struct.pack(">Q", s) + bytes(8)))
    ecb = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return Cipher(algorithms.AES(key), modes.CBC(ecb.update(mixed) + ecb.finalize()))


def main():
    op, kind, key, iv, first, src, dst = sys.argv[1:8]
    key, iv, first = bytes.fromhex(key), bytes.fromhex(iv), int(first)
    data = open(src, "rb").read()
    out = bytearray()
    for i in range(0, len(data), 512):
        c = sector_cipher(kind, key, iv, first + i // 512)
        f = c.decryptor() if op == "decrypt" else c.encryptor()
        out += f.update(data[i:i + 512]) + f.finalize()
    open(dst, "wb").write(out)


if __name__ == "__main__":
    main()
