#!/usr/bin/env python3
"""An independent SHAREFS encoder/decoder, written from the packet tables.

  sharefs_wire.py check DIR     every DIR/*.bin is a request; exit 1 on a bad one
  sharefs_wire.py replies DIR   writes reply packets for the C++ side to read
"""
import os
import struct
import sys

REQUEST_ID = 0x80000000
HEADER = struct.Struct("<B3xB3xIIIIIIIQQ")   # 52 bytes
assert HEADER.size == 52
ATTR = struct.Struct("<QIQQQQQBBBBQQII24s")  # 104 bytes
assert ATTR.size == 104
ATTR_V1 = struct.Struct("<IQQQQQB")          # 45 bytes
assert ATTR_V1.size == 45

# Request bodies: fixed size before the name or data, and how the tail is counted.
#   op: (fixed, tail)  tail: None, "name" (counted name + 1), "data" (size field),
#   "link" (name, then counted target + 1), "name3" (op 24: length at 64, name at 80 + 1)
LEGACY = {
    0: (9, "name"), 1: (16, None), 2: (17, "data"), 3: (4, None), 4: (0, "name"),
    5: (8, None), 6: (4, None), 7: (0, "name"), 8: (46, "name"), 9: (1, "name"),
    15: (12, "name"), 16: (116, "name"), 17: (8, None), 18: (0, "link"),
}
V3 = {24: (80, "name3"), 25: (24, None), 26: (25, "data"), 40: (24, "data"),
      41: (24, None), 42: (8, None)}
DATA_SIZE_AT = {2: 13, 26: 13, 40: 12}


def fail(msg):
    raise ValueError(msg)


def check_body(op, body):
    table = LEGACY if op <= 18 else V3
    if op not in table:
        fail("op %d is not one the copy sends" % op)
    fixed, tail = table[op]
    if tail is None:
        want = fixed
    elif tail == "name":
        (n,) = struct.unpack_from("<I", body, fixed)
        want = fixed + 4 + n + 1
        if body[fixed + 4 + n] != 0:
            fail("op %d: byte after the name is not 0" % op)
    elif tail == "data":
        (n,) = struct.unpack_from("<I", body, DATA_SIZE_AT[op])
        want = fixed + n
    elif tail == "link":
        (n,) = struct.unpack_from("<I", body, 0)
        (t,) = struct.unpack_from("<I", body, 4 + n + 1)
        want = 4 + n + 1 + 4 + t + 1
        if b"/" in body[4 + n + 5:4 + n + 5 + t]:
            fail("op 18: target still has slashes")
    elif tail == "name3":
        (n,) = struct.unpack_from("<I", body, 64)
        want = 80 + n + 1
        mask, mode, oflags = struct.unpack_from("<QII", body, 0)
        if body[17] != 6 or oflags != 4 or mask & 0x80B != 0x80B:
            fail("op 24: mask, flags or permissions wrong")
        zero = bytearray(body[:80])
        for lo, hi in ((0, 16), (17, 18), (36, 40), (64, 68)):
            zero[lo:hi] = bytes(hi - lo)
        if any(zero):
            fail("op 24: reserved bytes not zero")
    if len(body) != want:
        fail("op %d: body of %d bytes, expected %d" % (op, len(body), want))
    if op == 41:
        count, proposal, flags, reserved, slot = struct.unpack_from("<IIIIQ", body)
        if count or flags or reserved or slot or proposal not in (63488, 522240):
            fail("op 41: body wrong")
    if op == 42 and any(body):
        fail("op 42: body not zero")


def check_request(pkt):
    if len(pkt) >= 52 and pkt[4] == 0xFF and pkt[5:8] == b"\0\0\0":
        (version, marker, size, hsize, rid, op, status, flags, info, session,
         reserved) = HEADER.unpack_from(pkt)
        if size != len(pkt) or hsize != 52 or rid != REQUEST_ID or status or info \
                or reserved or flags != 1:
            fail("session header wrong")
        if pkt[1:4] != b"\0\0\0":
            fail("reserved header bytes")
        body = pkt[52:]
        if op in (41, 42):
            if op == 41 and (version != 1 or session != 0):
                fail("op 41: version or session")
            if len(pkt) != (76 if op == 41 else 60):
                fail("op %d: %d bytes" % (op, len(pkt)))
        if op <= 23:
            lrid, lop = struct.unpack_from("<II", body)
            if lrid != REQUEST_ID or lop != op:
                fail("legacy header inside the session header")
            body = body[8:]
        check_body(op, body)
        return op, True
    rid, op = struct.unpack_from("<II", pkt)
    if rid != REQUEST_ID:
        fail("legacy request id")
    check_body(op, pkt[8:])
    return op, False


def attr(**kw):
    f = dict(mask=0, type=0, size=0, ctime=0, atime=0, wtime=0, chtime=0, special=0,
             owner=0, group=0, other=0, flags=0, unused=0, uid=0, gid=0, extra=bytes(24))
    f.update(kw)
    return ATTR.pack(f["mask"], f["type"], f["size"], f["ctime"], f["atime"], f["wtime"],
                     f["chtime"], f["special"], f["owner"], f["group"], f["other"],
                     f["flags"], f["unused"], f["uid"], f["gid"], f["extra"])


def reply(op, status, fields, session=0x1122334455667788, framed=True, version=1):
    """fields: the bytes after the legacy header (ops 0-23) or the body."""
    if not framed:
        return struct.pack("<II", REQUEST_ID, status) + fields
    payload = (struct.pack("<II", REQUEST_ID, status) if op <= 23 else b"") + fields
    return HEADER.pack(version, 0xFF, 52 + len(payload), 52, REQUEST_ID, op, status, 2, 0,
                       session, 0) + payload


SAMPLE_ATTR = dict(mask=0x3FBF, type=0, size=3, atime=116444736000000000 + 10000000,
                   wtime=116444736000000000 + 20000000, owner=6, group=4, other=4,
                   uid=1000, gid=1000)


def write_replies(out):
    a = attr(**SAMPLE_ATTR)
    files = {
        "getattr-v2.bin": reply(15, 0, a + struct.pack("<I", 0) + b"\0"),
        "getattr-v1.bin": reply(7, 0, ATTR_V1.pack(1, 4096, 1, 2, 3, 4, 5), framed=False),
        "session.bin": reply(41, 0, struct.pack("<QIIQQ", 0x1122334455667788, 0, 63488, 0, 0)
                             + bytes(4), session=0, version=3),
    }
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


def main():
    mode, out = sys.argv[1], sys.argv[2]
    if mode == "replies":
        write_replies(out)
        return 0
    seen = set()
    bad = 0
    for name in sorted(os.listdir(out)):
        if not name.endswith(".bin"):
            continue
        with open(os.path.join(out, name), "rb") as f:
            pkt = f.read()
        try:
            seen.add(check_request(pkt))
        except (ValueError, struct.error, IndexError) as e:
            print("%s: %s" % (name, e))
            bad += 1
    print(" ".join("%d%s" % (op, "s" if s else "l") for op, s in sorted(seen)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
