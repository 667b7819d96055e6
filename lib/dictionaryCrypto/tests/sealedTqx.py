#!/usr/bin/python3
"""Opens a sealed configuration file from the documented formats alone
(python3-cryptography), as an independent reader.

Usage:
  sealedTqx.py open PATH PASSWORD   prints the sealed part's entry lines
  sealedTqx.py golden-safe          prints a key safe for the password "pw"
                                    with fixed salt, IV and data key
Exits 1 when a MAC does not verify or no pair opens.
"""
import base64
import hmac as std_hmac
import sys

from cryptography.hazmat.primitives import hashes, hmac, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

KEY_SIZES = {"AES-128": 16, "AES-256": 32, "XTS-AES-128": 32, "XTS-AES-256": 64}
MACS = {"HMAC-SHA-1": hashes.SHA1, "HMAC-SHA-256": hashes.SHA256}


def line_unescape(text):
    raw, out, i = text.encode(), bytearray(), 0
    while i < len(raw):
        digits = raw[i + 1:i + 3]
        if raw[i] == 0x7C and len(digits) == 2 and all(c in b"0123456789abcdefABCDEF"
                                                        for c in digits):
            out.append(int(digits, 16))
            i += 3
        else:
            out.append(raw[i])
            i += 1
    return out.decode()


def read_entries(path):
    entries = {}
    for line in open(path, encoding="utf-8").read().split("\n"):
        stripped = line.strip()
        if not stripped or stripped.startswith("#") or "=" not in stripped:
            continue
        name, value = stripped.split("=", 1)
        value = value.strip()
        if value.startswith('"'):
            value = value[1:value.index('"', 1)]
        entries[name.strip()] = line_unescape(value)
    return entries


def dict_unescape(text):
    out, i = bytearray(), 0
    raw = text.encode()
    while i < len(raw):
        if raw[i:i + 1] == b"%":
            out.append(int(raw[i + 1:i + 3], 16))
            i += 3
        else:
            out.append(raw[i])
            i += 1
    return out.decode()


def dict_parse(text):
    result = {}
    for entry in text.replace("\n", ";").split(";"):
        if entry:
            name, value = entry.split("=", 1)
            result[dict_unescape(name)] = dict_unescape(value)
    return result


def dict_escape(value):
    return "".join("%%%02X" % ord(c) if c in "%;" or ord(c) < 0x20 or ord(c) == 0x7F else c
                   for c in value)


def dict_text(pairs):
    return ";".join(name + "=" + dict_escape(value) for name, value in pairs)


def mac_key(key):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None,
                info=b"norvane EncryptWithMAC v1").derive(key)


def seal(key, iv, mac_name, data):
    padder = padding.PKCS7(128).padder()
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    body = iv + enc.update(padder.update(data) + padder.finalize()) + enc.finalize()
    h = hmac.HMAC(mac_key(key), MACS[mac_name]())
    h.update(body)
    return body + h.finalize()


def unseal(key, mac_name, data):
    size = MACS[mac_name].digest_size
    body, tag = data[:-size], data[-size:]
    h = hmac.HMAC(mac_key(key), MACS[mac_name]())
    h.update(body)
    if not std_hmac.compare_digest(h.finalize(), tag):
        return None
    dec = Cipher(algorithms.AES(key), modes.CBC(body[:16])).decryptor()
    padded = dec.update(body[16:]) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(padded) + unpadder.finalize()


def wrap_key(key, cipher):
    if cipher.startswith("XTS-"):
        return HKDF(algorithm=hashes.SHA256(), length=32, salt=None,
                    info=b"norvane key safe wrap v1").derive(key)
    return key


def derive(locator, password):
    assert locator["derivation"] == "PBKDF2-HMAC-SHA-1"
    kdf = PBKDF2HMAC(algorithm=hashes.SHA1(), length=KEY_SIZES[locator["cipher"]],
                     salt=base64.b64decode(locator["salt"]), iterations=int(locator["rounds"]))
    return kdf.derive(password.encode())


def open_safe(safe_text, password):
    top = dict_parse(safe_text)
    assert top["type"] == "list"
    for i in range(int(top["count"])):
        pair = dict_parse(top["m%d" % i])
        locator = dict_parse(pair["locator"])
        if pair["type"] != "pair" or locator["type"] != "passphrase":
            continue
        wrap = wrap_key(derive(locator, password), locator["cipher"])
        material = unseal(wrap, pair["mac"], base64.b64decode(pair["data"]))
        if material is not None:
            key = dict_parse(material.decode())
            return base64.b64decode(key["key"]), pair["mac"]
    return None, None


def main(argv):
    if argv[1] == "golden-safe":
        material = dict_text([("type", "key"), ("cipher", "AES-128"),
                              ("key", base64.b64encode(bytes(range(16, 32))).decode())])
        locator = dict_text([("type", "passphrase"), ("derivation", "PBKDF2-HMAC-SHA-1"),
                             ("rounds", "1000"), ("salt", base64.b64encode(bytes(16)).decode()),
                             ("cipher", "AES-256")])
        key = derive(dict_parse(locator), "pw")
        sealed = seal(key, bytes(range(0xA0, 0xB0)), "HMAC-SHA-256", material.encode())
        pair = dict_text([("type", "pair"), ("locator", locator), ("mac", "HMAC-SHA-256"),
                          ("data", base64.b64encode(sealed).decode())])
        print(dict_text([("type", "list"), ("count", "1"), ("m0", pair)]))
        return 0
    entries = read_entries(argv[2])
    data_key, mac_name = open_safe(entries["encryption.keySafe"], argv[3])
    if data_key is None:
        return 1
    plain = unseal(data_key, mac_name, base64.b64decode(entries["encryption.data"]))
    if plain is None:
        return 1
    sys.stdout.write(plain.decode())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
