#!/usr/bin/python3
"""An independent reader and writer of encrypted files (python3-cryptography),
written from the layout in encFile.h.

Usage (keys in hex):
  read PATH KEY OUT                   writes the plaintext to OUT; exit 3 when
                                      a MAC fails, 4 when the file is malformed
  write PATH KEY FLAGS BLOCKSIZE IN   writes IN encrypted (compressed blocks
                                      alternate FastLZ literal runs and raw)
"""
import hashlib
import hmac
import os
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

MAGIC = b"NVENCFIL"
COMPRESSED, NO_MAC = 1, 2
RAW = 0x80000000


class Malformed(Exception):
    pass


def derive(key, nonce, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=nonce, info=info).derive(key)


def fastlz_expand(block, size):
    level = (block[0] >> 5) + 1
    if level not in (1, 2):
        raise Malformed("level")
    out = bytearray()
    i, c = 1, block[0] & 31
    while True:
        if c < 32:
            out += block[i:i + c + 1]
            if i + c + 1 > len(block):
                raise Malformed("literals")
            i += c + 1
        else:
            n = (c >> 5) + 2
            if n == 9:
                if level == 1:
                    n += block[i]
                    i += 1
                else:
                    while True:
                        b = block[i]
                        i += 1
                        n += b
                        if b != 255:
                            break
            d = block[i]
            i += 1
            dist = ((c & 31) << 8) + d + 1
            if level == 2 and (c & 31) == 31 and d == 255:
                dist = 8192 + (block[i] << 8 | block[i + 1])
                i += 2
            if dist > len(out):
                raise Malformed("distance")
            for _ in range(n):
                out.append(out[-dist])
        if i >= len(block):
            break
        c = block[i]
        i += 1
    if len(out) != size:
        raise Malformed("expanded size")
    return bytes(out)


def aad(index, plain, word):
    return struct.pack("<QII", index, plain, word)


def read(path, key, out):
    data = open(path, "rb").read()
    if len(data) < 64 or data[:8] != MAGIC:
        raise Malformed("magic")
    version, flags, length, bsize, zero = struct.unpack("<IIQII", data[8:32])
    nonce = data[32:48]
    kh = derive(key, nonce, b"norvane encFile v1 header")
    if not hmac.compare_digest(hmac.new(kh, data[:48], hashlib.sha256).digest()[:16],
                               data[48:64]):
        sys.exit(3)
    if version != 1 or zero != 0 or flags & ~3:
        raise Malformed("fields")
    kd = derive(key, nonce, b"norvane encFile v1 data")
    tag = 0 if flags & NO_MAC else 16
    at, plain_out = 64, bytearray()
    count = (length + bsize - 1) // bsize
    for i in range(count):
        n = min(bsize, length - i * bsize)
        word = 0
        payload = n
        if flags & COMPRESSED:
            (word,) = struct.unpack("<I", data[at:at + 4])
            payload = word & ~RAW
            at += 4
        iv = data[at:at + 12]
        body = data[at + 12:at + 12 + payload + tag]
        if len(body) != payload + tag:
            raise Malformed("cut")
        at += 12 + payload + tag
        if tag:
            try:
                clear = AESGCM(kd).decrypt(iv, body, aad(i, n, word))
            except Exception:
                sys.exit(3)
        else:
            dec = Cipher(algorithms.AES(kd), modes.CTR(iv + b"\0\0\0\2")).decryptor()
            clear = dec.update(body) + dec.finalize()
        if flags & COMPRESSED and not word & RAW:
            clear = fastlz_expand(clear, n)
        if len(clear) != n:
            raise Malformed("block size")
        plain_out += clear
    if at != len(data):
        raise Malformed("trailing bytes")
    open(out, "wb").write(plain_out)


def literal_block(chunk):
    out = bytearray()
    for j in range(0, len(chunk), 32):
        part = chunk[j:j + 32]
        out.append(len(part) - 1)
        out += part
    return bytes(out)


def write(path, key, flags, bsize, src):
    plain = open(src, "rb").read()
    nonce = os.urandom(16)
    header = MAGIC + struct.pack("<IIQII", 1, flags, len(plain), bsize, 0) + nonce
    kh = derive(key, nonce, b"norvane encFile v1 header")
    kd = derive(key, nonce, b"norvane encFile v1 data")
    header += hmac.new(kh, header, hashlib.sha256).digest()[:16]
    out = bytearray(header)
    for i in range(0, (len(plain) + bsize - 1) // bsize):
        chunk = plain[i * bsize:(i + 1) * bsize]
        word, payload = 0, chunk
        if flags & COMPRESSED:
            if i % 2 == 0:
                payload = literal_block(chunk)
                word = len(payload)
            else:
                word = RAW | len(chunk)
            out += struct.pack("<I", word)
        iv = os.urandom(12)
        sealed = AESGCM(kd).encrypt(iv, payload, aad(i, len(chunk), word))
        if flags & NO_MAC:
            sealed = sealed[:-16]
        out += iv + sealed
    open(path, "wb").write(out)


def main():
    try:
        if sys.argv[1] == "read":
            read(sys.argv[2], bytes.fromhex(sys.argv[3]), sys.argv[4])
        elif sys.argv[1] == "write":
            write(sys.argv[2], bytes.fromhex(sys.argv[3]), int(sys.argv[4]),
                  int(sys.argv[5]), sys.argv[6])
        else:
            sys.exit(2)
    except (Malformed, IndexError, struct.error):
        sys.exit(4)


if __name__ == "__main__":
    main()
