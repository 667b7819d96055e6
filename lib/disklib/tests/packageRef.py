#!/usr/bin/env python3
"""An independent reader of the encrypted descriptor package, written from
its format: three items, each a little-endian u32 byte count and its bytes;
item 1 exactly 24 bytes (adapterType NUL-padded to 16, u32
virtualHWVersion, u32 CID); item 2 a key-safe text; item 3 the descriptor
text sealed as IV || AES-CBC(K, IV, text || pad) || HMAC-SHA-1(Km, IV || C)
with Km = HKDF-SHA-256(raw K, no salt, "norvane EncryptWithMAC v1", 32).

  packageRef.py FILE OFFSET KEYTEXT   (KEYTEXT: "type=key;cipher=...;key=b64")
prints adapter, hw version, CID (hex), the key-safe length, then the text.
"""
import base64
import hashlib
import hmac
import struct
import sys

from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def items(data):
    out, at = [], 0
    while len(out) < 3 and at + 4 <= len(data):
        (n,) = struct.unpack_from("<I", data, at)
        if at + 4 + n > len(data):
            break
        out.append(data[at + 4:at + 4 + n])
        at += 4 + n
    return out


def main():
    path, offset, keytext = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    data = open(path, "rb").read()[offset:]
    one, two, three = items(data)
    assert len(one) == 24, len(one)
    adapter = one[:16].rstrip(b"\0").decode()
    hw, cid = struct.unpack_from("<II", one, 16)
    fields = dict(f.split("=", 1) for f in keytext.split(";"))
    key = base64.b64decode(fields["key"])
    km = HKDF(hashes.SHA256(), 32, None, b"norvane EncryptWithMAC v1").derive(key)
    iv, body, tag = three[:16], three[16:-20], three[-20:]
    assert hmac.compare_digest(hmac.new(km, iv + body, hashlib.sha1).digest(), tag)
    dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    padded = dec.update(body) + dec.finalize()
    unpad = padding.PKCS7(128).unpadder()
    text = unpad.update(padded) + unpad.finalize()
    sys.stdout.write("%s\n%d\n%08x\n%d\n" % (adapter, hw, cid, len(two)))
    sys.stdout.write(text.decode())


if __name__ == "__main__":
    main()
