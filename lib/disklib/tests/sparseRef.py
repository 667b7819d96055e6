#!/usr/bin/env python3
"""An independent writer and reader of hosted sparse extent files, for the tests.

    sparseRef.py make JSON OUT      write the extent JSON describes to OUT
    sparseRef.py read FILE RAW [dunfs|-] [CIPHERJSON]
                                    read FILE, write its virtual sectors to RAW
                                    (RAW "-": only the summary, for big files),
                                    print a JSON summary of what was found;
                                    with CIPHERJSON ({kind, key, iv}) grains
                                    are opened as the writer below seals them

Written from the file format's tables, not from the library.  JSON for make:
  kind: "kdmv" (default), "stream" or "cowd"
  capacity, grainSize (sectors), numGTEsPerGT (512), redundant (true),
  magicGTE (false), descriptor (text, embedded in descriptorSize sectors),
  descriptorSize (sectors), grains: [[grain, fill]] fill an int byte pattern
  seed or "zero" for a MAGIC_GTE entry, header: {field: value} overrides
  written last, cowd: {root, parentFileName, generation, savedGeneration,
  dunfs, big, numDisks, diskNum, totalCapacity, singleCOWDiskSize},
  damage (written last): setGTE / setRGTE: [[table, entry, value]] (the
  tables at their pre-allocated places), setGDE: [[index, value]] (legacy),
  newline: four bytes of the newline test as text, excess: bytes appended,
  cutEnd / growEnd: sectors cut off or zeros appended at the end,
  cipher: {kind: "xts"|"cbc", key, iv (hex)} seals grain data by the sector
  cipher of sectorCryptRef.py (the disk sector as sector number); a
  compressed record's bytes are sealed as a MAC-protected run over the
  record's 4-byte length field:
    pad to 16 with zeros, 512-byte pieces as sectors d, d+1, ...;
    T = HMAC-SHA-256(HKDF-SHA-256(key, no salt, "norvane sector MAC v1"),
                     le64(d) le64(n) le64(|X|) X C), stored C then T
"""
import json
import struct
import sys
import zlib

SECTOR = 512
KDMV = 0x564D444B
COWD = 0x44574F43
HDR = [("magicNumber", "I", 0), ("version", "I", 4), ("flags", "I", 8),
       ("capacity", "Q", 12), ("grainSize", "Q", 20), ("descriptorOffset", "Q", 28),
       ("descriptorSize", "Q", 36), ("numGTEsPerGT", "I", 44), ("rgdOffset", "Q", 48),
       ("gdOffset", "Q", 56), ("overHead", "Q", 64), ("uncleanShutdown", "B", 72),
       ("compressAlgorithm", "H", 77)]
COWD_FIELDS = [("magicNumber", 0), ("version", 4), ("flags", 8), ("numSectors", 12),
               ("grainSize", 16), ("rootOffset", 20), ("numRootEntries", 24),
               ("freeSector", 28), ("cylinders", 32), ("heads", 36), ("sectors", 40),
               ("parentGeneration", 1056), ("generation", 1060), ("savedGeneration", 1636),
               ("diskNum", 1648), ("numDisks", 1652), ("totalCylinders", 1656),
               ("totalHeads", 1660), ("totalSectors", 1664), ("totalCapacity", 1668),
               ("sequenceNumber", 1672), ("singleCOWDiskSize", 1676),
               ("virtualHWVersion", 1680), ("toolsVersion", 1684)]


def ceil_div(a, b):
    return -(-a // b)


def pattern(seed, grain, size):
    """Deterministic grain bytes: seed, grain number and byte position."""
    out = bytearray(size * SECTOR)
    for s in range(size):
        stamp = struct.pack("<IIQ", seed, grain, s) * 32
        out[s * SECTOR:(s + 1) * SECTOR] = stamp
    return bytes(out)


def seal_sectors(cipher, first, data):
    from sectorCryptRef import sector_cipher
    key, iv = bytes.fromhex(cipher["key"]), bytes.fromhex(cipher.get("iv", "00" * 16))
    out = bytearray()
    for i in range(0, len(data), SECTOR):
        enc = sector_cipher(cipher["kind"], key, iv, first + i // SECTOR).encryptor()
        out += enc.update(data[i:i + SECTOR]) + enc.finalize()
    return bytes(out)


def open_sectors(cipher, first, data):
    from sectorCryptRef import sector_cipher
    key, iv = bytes.fromhex(cipher["key"]), bytes.fromhex(cipher.get("iv", "00" * 16))
    out = bytearray()
    for i in range(0, len(data), SECTOR):
        dec = sector_cipher(cipher["kind"], key, iv, first + i // SECTOR).decryptor()
        out += dec.update(data[i:i + SECTOR]) + dec.finalize()
    return bytes(out)


def open_run(cipher, sector, sealed, n, extra):
    """The n plain bytes of a sealed run, or None when its MAC is wrong."""
    padded = n + (-n % 16)
    c = sealed[:padded]
    mac_end = seal_run_mac(cipher, sector, n, extra, c)
    if sealed[padded:padded + 32] != mac_end:
        return None
    return open_sectors(cipher, sector, c)[:n]


def seal_run_mac(cipher, sector, n, extra, c):
    from cryptography.hazmat.primitives import hashes, hmac
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
    ks = HKDF(algorithm=hashes.SHA256(), length=32, salt=None,
              info=b"norvane sector MAC v1").derive(bytes.fromhex(cipher["key"]))
    mac = hmac.HMAC(ks, hashes.SHA256())
    mac.update(struct.pack("<QQQ", sector, n, len(extra)) + extra + c)
    return mac.finalize()


def seal_run(cipher, sector, data, extra):
    from cryptography.hazmat.primitives import hashes, hmac
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
    n = len(data)
    c = seal_sectors(cipher, sector, data + bytes(-n % 16))
    ks = HKDF(algorithm=hashes.SHA256(), length=32, salt=None,
              info=b"norvane sector MAC v1").derive(bytes.fromhex(cipher["key"]))
    mac = hmac.HMAC(ks, hashes.SHA256())
    mac.update(struct.pack("<QQQ", sector, n, len(extra)) + extra + c)
    return c + mac.finalize()


def pack_header(h, newline=b"\n \r\n"):
    b = bytearray(SECTOR)
    for name, fmt, off in HDR:
        struct.pack_into("<" + fmt, b, off, h[name])
    b[73:77] = newline
    return bytes(b)


def damage(layout, out, gt_at=None, rgt_at=None, gd_at=None):
    """Applies the layout's "damage" to the finished file bytes."""
    d = layout.get("damage", {})
    for key, at in (("setGTE", gt_at), ("setRGTE", rgt_at)):
        for t, e, v in d.get(key, []):
            struct.pack_into("<I", out, (at(t)) * SECTOR + 4 * e, v)
    for i, v in d.get("setGDE", []):
        struct.pack_into("<I", out, gd_at * SECTOR + 4 * i, v)
    if "newline" in d:
        out[73:77] = d["newline"].encode("latin-1")
    if d.get("cutEnd"):
        del out[len(out) - d["cutEnd"] * SECTOR:]
    out += bytes(d.get("growEnd", 0) * SECTOR)
    out += b"e" * d.get("excess", 0)
    return bytes(out)


def unpack_header(b):
    h = {name: struct.unpack_from("<" + fmt, b, off)[0] for name, fmt, off in HDR}
    h["newlineTest"] = list(b[73:77])
    return h


def version_for(flags):
    return 3 if flags & ~0xFFFF else (2 if flags & 4 else 1)


def make_kdmv(layout):
    cap = layout["capacity"]
    gs = layout.get("grainSize", 128)
    per = layout.get("numGTEsPerGT", 512)
    stream = layout.get("kind") == "stream"
    redundant = layout.get("redundant", True) and not stream
    desc = layout.get("descriptor", "").encode()
    dsize = layout.get("descriptorSize", ceil_div(len(desc), SECTOR) if desc else 0)
    n_gt = ceil_div(cap, gs * per)
    gd_sec = ceil_div(n_gt * 4, SECTOR)
    gt_sec = ceil_div(per * 4, SECTOR)
    area = gd_sec + n_gt * gt_sec
    first = 1 + dsize
    second = first + area
    overhead = ceil_div(1 + dsize + 2 * area, gs) * gs
    flags = 0x1
    if stream:
        flags = 0x30001
    elif redundant:
        flags |= 0x2
    if layout.get("magicGTE"):
        flags |= 0x4
    gd_off, rgd_off = (first, 0) if stream else (second, first)
    gts = [[0] * per for _ in range(n_gt)]
    data = bytearray()
    end = overhead
    for grain, fill in layout.get("grains", []):
        t, e = divmod(grain, per)
        if fill == "zero":
            gts[t][e] = 1
            continue
        raw = pattern(fill, grain, gs)
        gts[t][e] = end
        cipher = layout.get("cipher")
        if stream:
            comp = zlib.compress(raw, 1)
            length = struct.pack("<I", len(comp))
            if cipher:
                comp = seal_run(cipher, grain * gs, comp, length)
            rec = struct.pack("<Q", grain * gs) + length + comp
            rec += bytes(-len(rec) % SECTOR)
        else:
            rec = seal_sectors(cipher, grain * gs, raw) if cipher else raw
        data += rec
        end += len(rec) // SECTOR
    h = {"magicNumber": KDMV, "version": version_for(flags), "flags": flags,
         "capacity": cap, "grainSize": gs, "descriptorOffset": 1 if dsize else 0,
         "descriptorSize": dsize, "numGTEsPerGT": per, "rgdOffset": rgd_off,
         "gdOffset": gd_off, "overHead": overhead, "uncleanShutdown": 0,
         "compressAlgorithm": 1 if stream else 0}
    out = bytearray(overhead * SECTOR)
    out[SECTOR:SECTOR + len(desc)] = desc

    def put_area(start, tables):
        for i in range(n_gt):
            gt_at = start + gd_sec + i * gt_sec
            struct.pack_into("<I", out, start * SECTOR + 4 * i, gt_at)
            if tables:
                struct.pack_into("<%dI" % per, out, gt_at * SECTOR, *gts[i])

    put_area(first, True)
    put_area(second, not stream)
    if not redundant and not stream:
        # The redundant area exists but is neither referenced nor kept.
        put_area(first, False)
        for i in range(n_gt):
            out[(first + gd_sec + i * gt_sec) * SECTOR:(first + gd_sec + (i + 1) * gt_sec)
                * SECTOR] = bytes(gt_sec * SECTOR)
        h["rgdOffset"] = first
    out += data
    h.update(layout.get("header", {}))
    out[0:SECTOR] = pack_header(h)
    if stream:
        footer = dict(h)
        footer.update(layout.get("footer", {}))
        if layout.get("useFooter", True):
            h["gdOffset"] = 0xFFFFFFFFFFFFFFFF
            h.update(layout.get("header", {}))
            out[0:SECTOR] = pack_header(h)
            out += pack_header(footer)
        out += bytes(SECTOR)
    return damage(layout, out, lambda t: gd_off + gd_sec + t * gt_sec,
                  lambda t: rgd_off + gd_sec + t * gt_sec)


def make_cowd(layout):
    c = layout.get("cowd", {})
    cap = layout["capacity"]
    gs = layout.get("grainSize", 16)
    dunfs = c.get("dunfs", False)
    per = 4096 if dunfs else 512
    root = c.get("root", True)
    n_gt = ceil_div(cap, gs * per)
    gd_sec = ceil_div(n_gt * 4, SECTOR)
    gt_bytes = per * 4
    gt_sec = gt_bytes // SECTOR
    meta = 4 + gd_sec + n_gt * gt_sec
    gts = [[0] * per for _ in range(n_gt)]
    data = bytearray()
    end = meta
    for grain, fill in layout.get("grains", []):
        t, e = divmod(grain, per)
        gts[t][e] = end
        data += pattern(fill, grain, gs)
        end += gs
    out = bytearray(meta * SECTOR)
    for i in range(n_gt):
        at = 4 + gd_sec + i * gt_sec
        struct.pack_into("<I", out, 4 * SECTOR + 4 * i, at)
        struct.pack_into("<%dI" % per, out, at * SECTOR, *gts[i])
    out += data
    f = {"magicNumber": COWD, "version": 3, "flags": 0x1B if root else 0x1A,
         "numSectors": cap, "grainSize": gs, "rootOffset": 4, "numRootEntries": n_gt,
         "freeSector": end, "cylinders": cap if root else 0, "heads": 1 if root else 0,
         "sectors": 1 if root else 0, "parentGeneration": 0,
         "generation": c.get("generation", 1),
         "savedGeneration": c.get("savedGeneration", c.get("generation", 1)),
         "diskNum": c.get("diskNum", 0), "numDisks": c.get("numDisks", 1),
         "totalCylinders": cap, "totalHeads": 1, "totalSectors": 1,
         "totalCapacity": c.get("totalCapacity", cap), "sequenceNumber": 0,
         "singleCOWDiskSize": c.get("singleCOWDiskSize", 0x3FF800),
         "virtualHWVersion": 2, "toolsVersion": 0}
    if not c.get("big", True):
        f["flags"] &= ~0x8
    f.update(layout.get("header", {}))
    for name, off in COWD_FIELDS:
        if root or name not in ("cylinders", "heads", "sectors"):
            struct.pack_into("<I", out, off, f[name])
    if not root:
        pn = c.get("parentFileName", "parent.tqdk").encode()
        out[32:32 + len(pn)] = pn
    out[1640:1643] = b"ide"
    return damage(layout, out, lambda t: 4 + gd_sec + t * gt_sec, None, 4)


class RawImage:
    """The virtual sectors written to path ("-": nowhere) as a sparse file:
    its length set once, only the grains that hold data written, so a large
    capacity costs neither memory nor disk space."""

    def __init__(self, path, size):
        self.path, self.size, self.pieces = path, size, []

    def put(self, lo, data):
        if self.path != "-":
            self.pieces.append((lo, data[:max(0, self.size - lo)]))

    def save(self):
        if self.path == "-":
            return
        with open(self.path, "wb") as f:
            f.truncate(self.size)
            for lo, data in self.pieces:
                f.seek(lo)
                f.write(data)


def read_kdmv(b, raw_path, cipher=None):
    h = unpack_header(b[:SECTOR])
    hdr = dict(h)
    if h["flags"] & 0x20000 and h["gdOffset"] == 0xFFFFFFFFFFFFFFFF:
        h = unpack_header(b[len(b) - 2 * SECTOR:len(b) - SECTOR])
    cap, gs, per = h["capacity"], h["grainSize"], h["numGTEsPerGT"]
    n_gt = ceil_div(cap, gs * per)
    gd_sec = ceil_div(n_gt * 4, SECTOR)
    gt_sec = ceil_div(per * 4, SECTOR)
    gd = list(struct.unpack_from("<%dI" % n_gt, b, h["gdOffset"] * SECTOR))
    compressed = bool(h["flags"] & 0x10000)
    markers = bool(h["flags"] & 0x20000)
    disk = RawImage(raw_path, cap * SECTOR)
    grains = {}
    problems = []
    order = []
    for t, at in enumerate(gd):
        if at == 0:
            continue
        gt = struct.unpack_from("<%dI" % per, b, at * SECTOR)
        if h["flags"] & 2 and h["rgdOffset"]:
            rgt = struct.unpack_from("<%dI" % per, b, (at + h["rgdOffset"] - h["gdOffset"])
                                     * SECTOR)
            if rgt != gt:
                problems.append("RGT %d differs" % t)
        for e, v in enumerate(gt):
            g = t * per + e
            if v == 0 or g * gs >= cap:
                continue
            if v == 1:
                grains[g] = "zero"
                continue
            grains[g] = "data"
            order.append((v, g))
            if v < h["overHead"]:
                problems.append("grain %d below overHead" % g)
            if compressed:
                off = v * SECTOR
                if markers:
                    lba, n = struct.unpack_from("<QI", b, off)
                    off += 12
                    if lba != g * gs:
                        problems.append("grain %d LBA %d" % (g, lba))
                else:
                    n = struct.unpack_from("<I", b, off)[0]
                    off += 4
                packed = b[off:off + n]
                if cipher:
                    packed = open_run(cipher, g * gs, b[off:off + n + 48], n,
                                      struct.pack("<I", n))
                    if packed is None:
                        problems.append("grain %d MAC" % g)
                        continue
                data = zlib.decompress(packed)
            else:
                if v % gs:
                    problems.append("grain %d not aligned" % g)
                if (v + gs) * SECTOR > len(b):
                    problems.append("grain %d past the end" % g)
                data = b[v * SECTOR:(v + gs) * SECTOR]
                if cipher:
                    data = open_sectors(cipher, g * gs, data)
            disk.put(g * gs * SECTOR, data)
    canon = all(gd[i] == h["gdOffset"] + gd_sec + i * gt_sec for i in range(n_gt))
    rcanon = None
    if h["rgdOffset"]:
        rgd = struct.unpack_from("<%dI" % n_gt, b, h["rgdOffset"] * SECTOR)
        rcanon = all(rgd[i] == h["rgdOffset"] + gd_sec + i * gt_sec for i in range(n_gt))
    order.sort()
    alloc_order = [g for _, g in order]
    last_end = max([v + gs for v, _ in order], default=h["overHead"])
    disk.save()
    return {"format": "KDMV", "header": hdr, "valid": h, "gd": gd,
            "gdCanonical": canon, "rgdCanonical": rcanon,
            "grains": {str(k): v for k, v in sorted(grains.items())},
            "allocationOrder": alloc_order, "lastGrainEnd": last_end,
            "fileSectors": len(b) // SECTOR, "problems": problems,
            "lastSectorZero": b[-SECTOR:] == bytes(SECTOR)}


def kdmv_map(b):
    """The grain-table entries of an uncompressed "KDMV" file, for readers that
    take only the grains they need: the header, the valid header, {grain:
    entry} (1 the zero-grain marker, else the grain's first sector) and what
    does not hold.  b may be an mmap.  A writer killed between writing a
    redundant table and its primary (uncleanShutdown 1) leaves the two apart:
    the primary ones are read, such differences listed apart ("unsettled")."""
    hdr = unpack_header(b[:SECTOR])
    h = hdr
    if h["flags"] & 0x20000 and h["gdOffset"] == 0xFFFFFFFFFFFFFFFF:
        h = unpack_header(b[len(b) - 2 * SECTOR:len(b) - SECTOR])
    cap, gs, per = h["capacity"], h["grainSize"], h["numGTEsPerGT"]
    problems, unsettled, entries = [], [], {}
    if h["flags"] & 0x10000:
        return {"header": hdr, "valid": h, "entries": entries, "unsettled": unsettled,
                "problems": ["compressed"]}
    n_gt = ceil_div(cap, gs * per)
    gd = struct.unpack_from("<%dI" % n_gt, b, h["gdOffset"] * SECTOR)
    redundant = h["flags"] & 2 and h["rgdOffset"]
    for t, at in enumerate(gd):
        if at == 0:
            continue
        if (at + ceil_div(per * 4, SECTOR)) * SECTOR > len(b):
            problems.append("GT %d past the end" % t)
            continue
        gt = struct.unpack_from("<%dI" % per, b, at * SECTOR)
        if redundant:
            rgt = struct.unpack_from("<%dI" % per, b, (at + h["rgdOffset"] - h["gdOffset"])
                                     * SECTOR)
            if rgt != gt:
                kept = unsettled if hdr["uncleanShutdown"] else problems
                kept.append("RGT %d differs" % t)
        for e, v in enumerate(gt):
            g = t * per + e
            if v == 0 or g * gs >= cap:
                continue
            entries[g] = v
            if v == 1:
                if not h["flags"] & 4:
                    problems.append("grain %d zero marker without flag" % g)
                continue
            if v < h["overHead"]:
                problems.append("grain %d below overHead" % g)
            if v % gs:
                problems.append("grain %d not aligned" % g)
            if (v + gs) * SECTOR > len(b):
                problems.append("grain %d past the end" % g)
    return {"header": hdr, "valid": h, "entries": entries, "unsettled": unsettled,
            "problems": problems}


def read_cowd(b, raw_path, dunfs):
    f = {name: struct.unpack_from("<I", b, off)[0] for name, off in COWD_FIELDS}
    root = bool(f["flags"] & 1)
    if not f["flags"] & 8:
        cap = f["cylinders"] * f["heads"] * f["sectors"] if root else f["numSectors"]
    else:
        total = f["totalCapacity"] if root else max(f["numSectors"], f["totalCapacity"])
        cap = min(f["singleCOWDiskSize"], total)
    per = 4096 if dunfs else 512
    gs = f["grainSize"]
    gd = struct.unpack_from("<%dI" % f["numRootEntries"], b, f["rootOffset"] * SECTOR)
    disk = RawImage(raw_path, cap * SECTOR)
    grains = {}
    for t, at in enumerate(gd):
        if at == 0:
            continue
        gt = struct.unpack_from("<%dI" % per, b, at * SECTOR)
        for e, v in enumerate(gt):
            g = t * per + e
            if v == 0 or g * gs >= cap:
                continue
            grains[g] = "data"
            disk.put(g * gs * SECTOR, b[v * SECTOR:(v + gs) * SECTOR])
    disk.save()
    if not root:
        f["parentFileName"] = b[32:1056].split(b"\0")[0].decode()
    return {"format": "COWD", "header": f, "capacity": cap,
            "grains": {str(k): v for k, v in sorted(grains.items())},
            "fileSectors": len(b) // SECTOR}


def main():
    if sys.argv[1] == "make":
        with open(sys.argv[2]) as f:
            layout = json.load(f)
        body = make_cowd(layout) if layout.get("kind") == "cowd" else make_kdmv(layout)
        with open(sys.argv[3], "wb") as f:
            f.write(body)
    elif sys.argv[1] == "read":
        with open(sys.argv[2], "rb") as f:
            b = f.read()
        dunfs = len(sys.argv) > 4 and sys.argv[4] == "dunfs"
        magic = struct.unpack_from("<I", b, 0)[0]
        cipher = None
        if len(sys.argv) > 5:
            with open(sys.argv[5]) as f:
                cipher = json.load(f)
        if magic == KDMV:
            out = read_kdmv(b, sys.argv[3], cipher)
        elif magic == COWD:
            out = read_cowd(b, sys.argv[3], dunfs)
        else:
            sys.stderr.write("INVALIDDISK\n")
            sys.exit(1)
        print(json.dumps(out, sort_keys=True))
    else:
        sys.exit(2)


if __name__ == "__main__":
    main()
