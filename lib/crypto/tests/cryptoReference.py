#!/usr/bin/python3
"""Independent computations for the crypto tests (python3-cryptography).

Usage, every argument and the output in hex:
  xts-sectors KEY FIRST DATA          XTS over 512-byte sectors, tweak = sector
  cbc-sectors KEY IVMATERIAL FIRST DATA   CBC sectors with the encrypted-IV rule
  gcm KEY IV AAD DATA                 prints ciphertext then ":" then tag
  gcm-open KEY IV AAD DATA TAG        prints plaintext, or exits 1
  seal KEY IV HASH DATA               IV || CBC || HMAC (HASH sha1 or sha256)
  sector-run MODE KEY IVMATERIAL SECTOR EXTRA DATA
                                      a MAC-protected run (MODE xts or cbc)
"""
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives import hashes, hmac, padding
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def xts_sectors(key, first, data):
    out = b""
    for i in range(0, len(data), 512):
        tweak = (first + i // 512).to_bytes(8, "little") + bytes(8)
        enc = Cipher(algorithms.AES(key), modes.XTS(tweak)).encryptor()
        out += enc.update(data[i:i + 512]) + enc.finalize()
    return out


def cbc_sectors(key, material, first, data):
    out = b""
    for i in range(0, len(data), 512):
        number = (first + i // 512).to_bytes(8, "big") + bytes(8)
        mixed = bytes(a ^ b for a, b in zip(material, number))
        ecb = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
        iv = ecb.update(mixed) + ecb.finalize()
        enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
        out += enc.update(data[i:i + 512]) + enc.finalize()
    return out


def hkdf(key, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=info).derive(key)


def mac(algorithm, key, data):
    h = hmac.HMAC(key, algorithm)
    h.update(data)
    return h.finalize()


def seal(key, iv, hash_name, data):
    padder = padding.PKCS7(128).padder()
    padded = padder.update(data) + padder.finalize()
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    body = iv + enc.update(padded) + enc.finalize()
    algorithm = hashes.SHA1() if hash_name == "sha1" else hashes.SHA256()
    return body + mac(algorithm, hkdf(key, b"norvane EncryptWithMAC v1"), body)


def sector_run(mode, key, material, sector, extra, data):
    padded = data + bytes((16 - len(data) % 16) % 16)
    if mode == "xts":
        body = xts_sectors(key, sector, padded)
    else:
        body = cbc_sectors(key, material, sector, padded)
    header = (sector.to_bytes(8, "little") + len(data).to_bytes(8, "little") +
              len(extra).to_bytes(8, "little"))
    return body + mac(hashes.SHA256(), hkdf(key, b"norvane sector MAC v1"),
                      header + extra + body)


def main(argv):
    cmd, a = argv[1], argv[2:]
    h = bytes.fromhex
    if cmd == "xts-sectors":
        print(xts_sectors(h(a[0]), int(a[1]), h(a[2])).hex())
    elif cmd == "cbc-sectors":
        print(cbc_sectors(h(a[0]), h(a[1]), int(a[2]), h(a[3])).hex())
    elif cmd == "seal":
        print(seal(h(a[0]), h(a[1]), a[2], h(a[3])).hex())
    elif cmd == "sector-run":
        print(sector_run(a[0], h(a[1]), h(a[2]), int(a[3]), h(a[4]), h(a[5])).hex())
    elif cmd == "gcm":
        sealed = AESGCM(h(a[0])).encrypt(h(a[1]), h(a[3]), h(a[2]))
        print(sealed[:-16].hex() + ":" + sealed[-16:].hex())
    elif cmd == "gcm-open":
        try:
            print(AESGCM(h(a[0])).decrypt(h(a[1]), h(a[3]) + h(a[4]), h(a[2])).hex())
        except Exception:
            return 1
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
