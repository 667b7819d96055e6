#!/usr/bin/env python3
"""An independent reader of a new disk's files: its text descriptor (own
file or embedded in a sparse extent), every extent it lists, and whether the
files are what a fresh create leaves (canonical sparse metadata without a
grain, flat files of zero bytes).

Usage: diskFilesRef.py [--json] <descriptor path>
Prints "name=value" lines (header.*, ddb.*, extent.N, error), or with --json
one object: {"descriptor": {...}, "extents": [...], "errors": [...]}.
"""
import json
import os
import struct
import sys

SECTOR = 512
MAGIC = 0x564D444B
ZERO_CHUNK = 1 << 20


def ceil_div(a, b):
    return (a + b - 1) // b


def parse_descriptor(text):
    header, extents, ddb, order = {}, [], {}, []
    for raw in text.split("\n"):
        line = raw.strip().rstrip("\x00")
        if not line or line.startswith("#"):
            continue
        words = line.split()
        if words[0] in ("RW", "RDONLY", "NOACCESS") and len(words) >= 4:
            start = line.index('"')
            end = line.index('"', start + 1)
            rest = line[end + 1:].split()
            extents.append({"access": words[0], "sectors": int(words[1]),
                            "kind": words[2], "file": line[start + 1:end],
                            "offset": int(rest[0]) if rest else None})
            continue
        if "=" not in line:
            continue
        key, value = [p.strip() for p in line.split("=", 1)]
        if value.startswith('"') and value.endswith('"') and len(value) >= 2:
            value = value[1:-1]
        if key.startswith("ddb."):
            ddb[key[4:]] = value
            order.append(key[4:])
        else:
            header[key] = value
    return {"header": header, "extents": extents, "ddb": ddb, "ddbOrder": order}


def read_sparse(path, sectors, errors, want_descriptor=False):
    with open(path, "rb") as f:
        head = f.read(SECTOR)
        (magic, version, flags, capacity, grain, doff, dsize, ngte, rgd, gd,
         over) = struct.unpack_from("<IIIQQQQIQQQ", head, 0)
        unclean = head[72]
        newline = head[73:77]
        compress = struct.unpack_from("<H", head, 77)[0]
        info = {"magic": magic, "version": version, "flags": flags, "capacity": capacity,
                "grainSize": grain, "descriptorOffset": doff, "descriptorSize": dsize,
                "numGTEsPerGT": ngte, "rgdOffset": rgd, "gdOffset": gd, "overHead": over,
                "compressAlgorithm": compress, "fileBytes": os.path.getsize(path),
                "grainsAllocated": 0}
        if magic != MAGIC:
            errors.append("%s: bad magic" % path)
            return info, None
        want = 3 if flags >> 16 else 2 if flags & 0x4 else 1
        if version != want:
            errors.append("%s: version %d, flags ask %d" % (path, version, want))
        if newline != b"\n \r\n" or unclean != 0 or any(head[79:]):
            errors.append("%s: header bytes" % path)
        if sectors is not None and capacity != sectors:
            errors.append("%s: capacity %d, descriptor says %d" % (path, capacity, sectors))
        if ngte != 512 or grain < 8 or grain & (grain - 1):
            errors.append("%s: table shape" % path)
            return info, None
        tables = ceil_div(capacity, grain * ngte)
        dir_sectors = ceil_div(tables * 4, SECTOR)
        gt_sectors = ceil_div(ngte * 4, SECTOR)
        first = 1 + dsize
        second = first + dir_sectors + tables * gt_sectors
        stream = bool(flags & 0x20000)
        if stream:
            if rgd != 0 or gd != first:
                errors.append("%s: stream directory places" % path)
        elif rgd != first or gd != second:
            errors.append("%s: directory places" % path)
        meta = 1 + dsize + 2 * (dir_sectors + tables * gt_sectors)
        if over != ceil_div(meta, grain) * grain:
            errors.append("%s: overHead %d" % (path, over))
        size = os.path.getsize(path)
        expected = (over + 1) * SECTOR if stream else over * SECTOR
        if size != expected:
            errors.append("%s: %d bytes, %d expected" % (path, size, expected))
        for area in ([first] if stream else [first, second]):
            f.seek(area * SECTOR)
            gdir = struct.unpack("<%dI" % tables, f.read(tables * 4))
            for i, entry in enumerate(gdir):
                if entry != area + dir_sectors + i * gt_sectors:
                    errors.append("%s: directory entry %d" % (path, i))
                    break
                f.seek(entry * SECTOR)
                table = f.read(ngte * 4)
                info["grainsAllocated"] += sum(1 for v in struct.unpack("<%dI" % ngte, table)
                                               if v)
        if stream:
            f.seek(size - SECTOR)
            if any(f.read(SECTOR)):
                errors.append("%s: end-of-stream sector" % path)
        text = None
        if want_descriptor and doff:
            f.seek(doff * SECTOR)
            text = f.read(dsize * SECTOR).split(b"\x00", 1)[0].decode("utf-8")
        return info, text


def read_flat(path, sectors, errors):
    size = os.path.getsize(path)
    info = {"fileBytes": size, "allZero": True}
    if size != sectors * SECTOR:
        errors.append("%s: %d bytes, %d expected" % (path, size, sectors * SECTOR))
    zero = bytes(ZERO_CHUNK)
    with open(path, "rb") as f:
        while True:
            chunk = f.read(ZERO_CHUNK)
            if not chunk:
                break
            if chunk != zero[:len(chunk)]:
                info["allZero"] = False
                errors.append("%s: a byte is not zero" % path)
                break
    return info


def main():
    as_json = sys.argv[1] == "--json"
    path = sys.argv[-1]
    errors = []
    with open(path, "rb") as f:
        start = f.read(4)
    embedded = len(start) == 4 and struct.unpack("<I", start)[0] == MAGIC
    if embedded:
        _, text = read_sparse(path, None, [], want_descriptor=True)
    else:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8")
    desc = parse_descriptor(text or "")
    base = os.path.dirname(path)
    out = []
    for e in desc["extents"]:
        file = e["file"] if e["file"].startswith("/") else os.path.join(base, e["file"])
        if not os.path.exists(file):
            errors.append("%s: missing" % file)
            continue
        if e["kind"] == "SPARSE":
            info, _ = read_sparse(file, e["sectors"], errors)
        elif e["kind"] == "FLAT":
            info = read_flat(file, e["sectors"], errors)
        else:
            info = {}
        info.update(e)
        out.append(info)
    if desc["ddbOrder"] != sorted(desc["ddbOrder"]):
        errors.append("ddb keys out of byte order")
    if as_json:
        print(json.dumps({"descriptor": desc, "embedded": embedded, "extents": out,
                          "errors": errors}, sort_keys=True))
        return
    print("embedded=%d" % embedded)
    for key, value in sorted(desc["header"].items()):
        print("header.%s=%s" % (key, value))
    for key in desc["ddbOrder"]:
        print("ddb.%s=%s" % (key, desc["ddb"][key]))
    for i, e in enumerate(out):
        facts = "%s %d %s %s" % (e["access"], e["sectors"], e["kind"], e["file"])
        if e["offset"] is not None:
            facts += " %d" % e["offset"]
        if "grainsAllocated" in e:
            facts += " version=%d flags=0x%x grains=%d" % (e["version"], e["flags"],
                                                            e["grainsAllocated"])
        if "allZero" in e:
            facts += " zero=%d" % e["allZero"]
        print("extent.%d=%s bytes=%d" % (i, facts, e["fileBytes"]))
    for err in errors:
        print("error=%s" % err)


if __name__ == "__main__":
    main()
