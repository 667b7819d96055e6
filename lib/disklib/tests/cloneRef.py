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
    cloneRef.py chain LEAF RAW [N]  read the chain under LEAF (each link's
                                  parent through its descriptor's hint), print
                                  a JSON summary: each link's IDs, whether each
                                  child names its parent (parentCID or
                                  alternateParentCID), and the chain's first N
                                  sectors (all when absent) compared with RAW
    cloneRef.py serve             the same, once per line "chain LEAF RAW N" of
                                  standard input, one JSON line answered each

Written from the file formats' tables (sparseRef.py, descriptorRef.py).
"""
import json
import mmap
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
    layout = {"capacity": capacity, "grainSize": GRAIN, "grains": grains, "magicGTE": magic}
    if desc:
        layout["descriptor"] = desc
        layout["descriptorSize"] = 20
    return sparseRef.make_kdmv(layout)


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


def open_map(path):
    """The file's bytes, mapped (a chain's links can be large and a judge
    may need only some of their grains)."""
    with open(path, "rb") as f:
        if os.fstat(f.fileno()).st_size == 0:
            return b""
        return mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)


def read_link(path):
    """One link: its descriptor (embedded or in its own file) and extents,
    each ["sparse", sectors, bytes, grain map] / ["flat", sectors, bytes,
    start sector] / ["zero", sectors]."""
    b = open_map(path)
    embedded = b[:4] == b"KDMV"
    if embedded:
        h = sparseRef.unpack_header(b[:SECTOR])
        text = b[h["descriptorOffset"] * SECTOR:(h["descriptorOffset"] + h["descriptorSize"])
                 * SECTOR]
    else:
        text = b[:]
    d = descriptorRef.parse(text, path)
    link = {"path": path, "desc": d, "extents": [], "problems": [], "unsettled": [],
            "unclean": False}
    here = os.path.dirname(path)
    for kind, _, size, name in d["extents"]:
        words = (name or "").split('"')
        fname = os.path.join(here, words[1]) if len(words) > 1 else None
        if kind == 0:  # SPARSE
            data = b if embedded and os.path.basename(fname) == os.path.basename(path) \
                else open_map(fname)
            if data[:4] != b"KDMV":
                link["problems"].append("%s: not a sparse extent" % fname)
                link["extents"].append(["zero", size])
                continue
            m = sparseRef.kdmv_map(data)
            link["problems"] += ["%s: %s" % (fname, p) for p in m["problems"]]
            link["unsettled"] += ["%s: %s" % (fname, p) for p in m["unsettled"]]
            link["unclean"] |= bool(m["header"]["uncleanShutdown"])
            if m["valid"]["capacity"] != size:
                link["problems"].append("%s: capacity %d, extent %d"
                                        % (fname, m["valid"]["capacity"], size))
            link["extents"].append(["sparse", size, data, m])
        elif kind == 1:  # FLAT
            offset = int(words[2]) if len(words) > 2 and words[2].strip() else 0
            link["extents"].append(["flat", size, open_map(fname), offset])
        elif kind == 2:  # ZERO
            link["extents"].append(["zero", size])
        else:
            link["problems"].append("extent kind %d" % kind)
            link["extents"].append(["zero", size])
    return link


def read_chain(leaf):
    """The links under leaf, leaf first, each parent found through its
    child's hint (relative to the child's directory)."""
    links = [read_link(leaf)]
    while links[-1]["desc"]["hint"] and len(links) < 64:
        hint = links[-1]["desc"]["hint"]
        links.append(read_link(os.path.join(os.path.dirname(links[-1]["path"]), hint)))
    return links


def flatten(links, sectors):
    """The chain's first sectors as a reader sees them: each sector from the
    nearest link that holds it, zeros where none does."""
    out = bytearray(sectors * SECTOR)
    for link in reversed(links):
        at = 0
        for e in link["extents"]:
            size = e[1]
            end = min(at + size, sectors)
            if at >= sectors:
                break
            if e[0] == "flat":
                piece = e[2][(e[3]) * SECTOR:(e[3] + end - at) * SECTOR]
                out[at * SECTOR:end * SECTOR] = piece + bytes((end - at) * SECTOR - len(piece))
            elif e[0] == "zero":
                out[at * SECTOR:end * SECTOR] = bytes((end - at) * SECTOR)
            else:
                data, gs = e[2], e[3]["valid"]["grainSize"]
                for g, v in e[3]["entries"].items():
                    lo = at + g * gs
                    if lo >= end:
                        continue
                    n = min(gs, end - lo)
                    if v == 1:
                        out[lo * SECTOR:(lo + n) * SECTOR] = bytes(n * SECTOR)
                    else:
                        piece = data[v * SECTOR:(v + n) * SECTOR]
                        out[lo * SECTOR:(lo + n) * SECTOR] = \
                            piece + bytes(n * SECTOR - len(piece))
            at += size
    return out


def judge_chain(leaf, raw_path, sectors=None):
    links = read_chain(leaf)
    capacity = sum(e[1] for e in links[0]["extents"])
    sectors = capacity if sectors is None else min(sectors, capacity)
    got = flatten(links, sectors)
    with open(raw_path, "rb") as f:
        want = f.read(sectors * SECTOR)
    different, first = 0, None
    step = 128 * SECTOR
    if got != want:
        for lo in range(0, max(len(got), len(want)), step):
            if got[lo:lo + step] == want[lo:lo + step]:
                continue
            for s in range(lo // SECTOR, (lo + step) // SECTOR):
                if got[s * SECTOR:(s + 1) * SECTOR] != want[s * SECTOR:(s + 1) * SECTOR]:
                    different += 1
                    first = s if first is None else first
    out = {"links": [], "linked": [], "sectors": sectors, "capacity": capacity,
           "differentSectors": different, "firstDifferent": first}
    for link in links:
        d = link["desc"]
        alt = d["ddb"].get(b"alternateParentCID")
        out["links"].append({"path": os.path.basename(link["path"]), "cid": d["cid"],
                             "parentCid": d["parentCid"],
                             "alternateParentCid": int(alt[:8], 16) if alt else None,
                             "unclean": link["unclean"], "problems": link["problems"],
                             "unsettled": link["unsettled"]})
    for child, parent in zip(out["links"], out["links"][1:]):
        out["linked"].append(parent["cid"] in (child["parentCid"], child["alternateParentCid"]))
    out["allProblems"] = [p for link in out["links"] for p in link["problems"]]
    out["uncleanLinks"] = [link["unclean"] for link in out["links"]]
    return out


def serve():
    for line in sys.stdin:
        words = line.split()
        try:
            if len(words) != 4 or words[0] != "chain":
                raise ValueError("want: chain LEAF RAW N")
            out = judge_chain(words[1], words[2], int(words[3]))
        except Exception as e:  # answered, so that the asking test fails plainly
            out = {"error": "%s: %s" % (type(e).__name__, e)}
        sys.stdout.write(json.dumps(out, sort_keys=True) + "\n")
        sys.stdout.flush()


def main():
    if sys.argv[1] == "make":
        make(sys.argv[2])
    elif sys.argv[1] == "chain":
        n = int(sys.argv[4]) if len(sys.argv) > 4 else None
        print(json.dumps(judge_chain(sys.argv[2], sys.argv[3], n), sort_keys=True))
    elif sys.argv[1] == "serve":
        serve()
    else:
        judge(sys.argv[2], sys.argv[3])
    return 0


if __name__ == "__main__":
    sys.exit(main())
