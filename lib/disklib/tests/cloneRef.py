#!/usr/bin/env python3
"""A three-link chain made without the library, and an independent judge of
one-link disks made from it, for the clone tests.

    cloneRef.py make DIR          base.tqdk (monolithicSparse), child.tqdk
                                  (twoGbMaxExtentSparse, two extents) and
                                  leaf.tqdk (monolithicSparse, zero grains over
                                  parent data); DIR/flat.raw is the flattening
    cloneRef.py judge DISK RAW    read DISK (descriptor and extents) with the
                                  reference readers, print a JSON summary
                                  compared with RAW

Written from the file formats' tables (sparseRef.py, descriptorRef.py).
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import descriptorRef  # noqa: E402
import sparseRef  # noqa: E402

SECTOR = 512
CAP = 8192
GRAIN = 128
NGRAINS = CAP // GRAIN
CIDS = {"base": 0x1a2b3c4d, "child": 0x22334455, "leaf": 0x5e6f7081}


def descriptor(cid, parent_cid, kind, hint, extents):
    t = "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\n"
    t += "CID=%08x\nparentCID=%08x\ncreateType=\"%s\"\n" % (cid, parent_cid, kind)
    if hint:
        t += "parentFileNameHint=\"%s\"\n" % hint
    t += "\n# Extent description\n"
    for size, name in extents:
        t += "RW %d SPARSE \"%s\"\n" % (size, name)
    t += "\n# The Disk Data Base \n#DDB\n\n"
    t += "ddb.adapterType = \"lsilogic\"\nddb.geometry.cylinders = \"8\"\n"
    t += "ddb.geometry.heads = \"16\"\nddb.geometry.sectors = \"63\"\n"
    t += "ddb.virtualHWVersion = \"14\"\n"
    return t


def sparse(capacity, grains, desc="", magic=False):
    spec = {"capacity": capacity, "grainSize": GRAIN, "grains": grains, "magicGTE": magic}
    if desc:
        spec["descriptor"] = desc
        spec["descriptorSize"] = 20
    return sparseRef.make_kdmv(spec)


def make(d):
    flat = bytearray(CAP * SECTOR)
    seen = [None] * NGRAINS

    def lay(g, data):
        if seen[g] is None:
            seen[g] = True
            flat[g * GRAIN * SECTOR:(g + 1) * GRAIN * SECTOR] = data

    # The leaf first: what it holds hides what lies below.
    leaf_grains = [[g, 3] for g in range(25, 41) if g != 29]
    leaf_grains += [[g, "zero"] for g in (5, 6, 7, 8, 29, 60)]
    for g, fill in leaf_grains:
        lay(g, bytes(GRAIN * SECTOR) if fill == "zero" else
            sparseRef.pattern(fill, g, GRAIN))
    half = CAP // 2
    child_parts = [[], []]
    for g in range(10, 45):
        part, local = divmod(g, NGRAINS // 2)
        child_parts[part].append([local, 2])
        lay(g, sparseRef.pattern(2, local, GRAIN))
    base_grains = [[g, 1] for g in range(0, 21)] + [[50, 1]]
    for g, _ in base_grains:
        lay(g, sparseRef.pattern(1, g, GRAIN))

    with open(os.path.join(d, "base.tqdk"), "wb") as f:
        f.write(sparse(CAP, base_grains,
                       descriptor(CIDS["base"], 0xffffffff, "monolithicSparse", None,
                                  [(CAP, "base.tqdk")])))
    with open(os.path.join(d, "child.tqdk"), "w") as f:
        f.write(descriptor(CIDS["child"], CIDS["base"], "twoGbMaxExtentSparse", "base.tqdk",
                           [(half, "child-s001.tqdk"), (half, "child-s002.tqdk")]))
    for i, grains in enumerate(child_parts):
        with open(os.path.join(d, "child-s%03d.tqdk" % (i + 1)), "wb") as f:
            f.write(sparse(half, grains))
    with open(os.path.join(d, "leaf.tqdk"), "wb") as f:
        f.write(sparse(CAP, leaf_grains,
                       descriptor(CIDS["leaf"], CIDS["child"], "monolithicSparse", "child.tqdk",
                                  [(CAP, "leaf.tqdk")]), magic=True))
    with open(os.path.join(d, "flat.raw"), "wb") as f:
        f.write(flat)
    print(json.dumps({"leafCID": CIDS["leaf"]}))


def judge(path, raw_path):
    with open(path, "rb") as f:
        b = f.read()
    if b[:4] == b"KDMV":
        h = sparseRef.unpack_header(b[:SECTOR])
        text = b[h["descriptorOffset"] * SECTOR:(h["descriptorOffset"] + h["descriptorSize"])
                 * SECTOR]
    else:
        text = b
    d = descriptorRef.parse(text, path)
    out = {"cid": d["cid"], "parentCid": d["parentCid"], "hint": d["hint"],
           "createType": descriptorRef.CREATE_TYPES[d["createType"]],
           "deletable": d["ddb"].get(b"deletable", b"").decode(), "problems": [],
           "dataGrains": 0, "zeroDataGrains": 0, "missingGrains": 0}
    disk = bytearray()
    here = os.path.dirname(path)
    for kind, _, size, name in d["extents"]:
        words = name.split('"')
        fname = os.path.join(here, words[1])
        if kind == 0:  # SPARSE
            summary = sparseRef.read_kdmv(open(fname, "rb").read(), fname + ".judge")
            part = open(fname + ".judge", "rb").read()
            os.unlink(fname + ".judge")
            out["problems"] += summary["problems"]
            gs = summary["valid"]["grainSize"]
            for g, state in summary["grains"].items():
                g = int(g)
                if state != "data":
                    continue
                out["dataGrains"] += 1
                if part[g * gs * SECTOR:(g + 1) * gs * SECTOR].count(0) == gs * SECTOR:
                    out["zeroDataGrains"] += 1
            for g in range(len(part) // (gs * SECTOR)):
                piece = part[g * gs * SECTOR:(g + 1) * gs * SECTOR]
                if piece.count(0) != len(piece) and summary["grains"].get(str(g)) != "data":
                    out["missingGrains"] += 1
        elif kind == 1:  # FLAT
            offset = int(words[2]) if len(words) > 2 and words[2].strip() else 0
            with open(fname, "rb") as f:
                f.seek(offset * SECTOR)
                part = f.read(size * SECTOR)
            part += bytes(size * SECTOR - len(part))
        else:
            out["problems"].append("extent kind %d" % kind)
            part = bytes(size * SECTOR)
        disk += part[:size * SECTOR]
    with open(raw_path, "rb") as f:
        want = f.read()
    out["sectors"] = len(disk) // SECTOR
    out["equal"] = bytes(disk) == want
    out["differentSectors"] = sum(
        1 for s in range(min(len(disk), len(want)) // SECTOR)
        if disk[s * SECTOR:(s + 1) * SECTOR] != want[s * SECTOR:(s + 1) * SECTOR])
    print(json.dumps(out, sort_keys=True))


def main():
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        judge(sys.argv[2], sys.argv[3])
    return 0


if __name__ == "__main__":
    sys.exit(main())
