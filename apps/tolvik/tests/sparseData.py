#!/usr/bin/env python3
"""Gives a VM's sparse disks data and reads it back, without the disk library.

    sparseData.py write DISK GRAIN FILL   writes one whole grain of the byte
                                          FILL (one character) into the link
                                          DISK itself, as the running point
    sparseData.py read DISK GRAIN         prints the one character every byte
                                          of the grain holds, read through the
                                          chain from DISK down ("0" for zeros,
                                          "?" for mixed bytes)

Only hosted sparse links with an embedded descriptor (what "tolvik Disk
Create -t 0" and a snapshot's children are), and as the base of a chain a
flat disk on an object of the test object store (its objects in the
directory NORVANE_TEST_STORE names), and whole grains: a whole grain
needs nothing of the parent, so the link's CID stays valid for its children.
The grain tables are located from the extent header (sparseRef.py).
"""
import os
import re
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "..", "lib", "disklib", "tests"))
import sparseRef  # noqa: E402

SECTOR = sparseRef.SECTOR


def header(b):
    h = sparseRef.unpack_header(b[:SECTOR])
    if h["magicNumber"] != sparseRef.KDMV:
        sys.exit("not a sparse extent")
    return h


def table_at(b, h, grain):
    """The file offsets of the grain's entries in the primary and redundant
    grain tables."""
    per = h["numGTEsPerGT"]
    gt = struct.unpack_from("<I", b, h["gdOffset"] * SECTOR + 4 * (grain // per))[0]
    if gt == 0:
        sys.exit("grain table not allocated")
    at = [gt * SECTOR + 4 * (grain % per)]
    if h["flags"] & 2 and h["rgdOffset"]:
        at.append((gt + h["rgdOffset"] - h["gdOffset"]) * SECTOR + 4 * (grain % per))
    return at


def write(path, grain, fill):
    with open(path, "r+b") as f:
        b = f.read()
        h = header(b)
        gs = h["grainSize"]
        if (grain + 1) * gs > h["capacity"]:
            sys.exit("grain past the capacity")
        at = table_at(b, h, grain)
        sector = struct.unpack_from("<I", b, at[0])[0]
        if sector <= 1:
            sector = -(-len(b) // (gs * SECTOR)) * gs
        f.seek(sector * SECTOR)
        f.write(fill.encode("latin-1") * (gs * SECTOR))
        for offset in at:
            f.seek(offset)
            f.write(struct.pack("<I", sector))
        f.flush()
        os.fsync(f.fileno())


def parent_of(path, b, h):
    text = b[h["descriptorOffset"] * SECTOR:
             (h["descriptorOffset"] + h["descriptorSize"]) * SECTOR].split(b"\0")[0]
    m = re.search(rb'^parentFileNameHint="([^"]*)"', text, re.M)
    if not m:
        return None
    hint = m.group(1).decode()
    return hint if os.path.isabs(hint) else os.path.join(os.path.dirname(path), hint)


def read_object(b, grain, gs):
    """The grain of a flat disk on a store object ("kovas://objN")."""
    m = re.search(rb'^RW \d+ (?:FLAT|DUNFS) "[a-z]+://([^"]+)" (\d+)', b, re.M)
    if not m:
        sys.exit("not a disk on a store object")
    store = os.environ.get("NORVANE_TEST_STORE", "")
    with open(os.path.join(store, m.group(1).decode()), "rb") as f:
        f.seek((int(m.group(2)) + grain * gs) * SECTOR)
        data = f.read(gs * SECTOR)
    if data == bytes(len(data)):
        return "0"
    return chr(data[0]) if data == data[:1] * len(data) else "?"


def read(path, grain):
    gs = 128
    while path is not None:
        with open(path, "rb") as f:
            b = f.read()
        if b.startswith(b"# Disk DescriptorFile"):
            return read_object(b, grain, gs)
        h = header(b)
        gs = h["grainSize"]
        sector = struct.unpack_from("<I", b, table_at(b, h, grain)[0])[0]
        if sector == 1:
            return "0"
        if sector > 1:
            data = b[sector * SECTOR:(sector + gs) * SECTOR]
            if data == bytes(len(data)):
                return "0"
            return chr(data[0]) if data == data[:1] * len(data) else "?"
        path = parent_of(path, b, h)
    return "0"


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "write":
        write(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif len(sys.argv) == 4 and sys.argv[1] == "read":
        print(read(sys.argv[2], int(sys.argv[3])))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
