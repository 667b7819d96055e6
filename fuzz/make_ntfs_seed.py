#!/usr/bin/env python3
"""Writes a tiny NTFS disk for the ntfs fuzz target: an MBR, one partition at
sector 1 with 512-byte clusters, MFT records 0-7 ($MFT, $Volume, the root
directory holding pagefile.sys, $Bitmap, the page file) and the bitmap.
With --index the root's entry lives in an index block instead."""
import struct
import sys

SECTOR = 512
RECORD = 1024
MFT_LCN, MFT_RECORDS = 2, 8
BITMAP_LCN, INDX_LCN, PAGE_LCN, PAGE_LEN = 20, 21, 24, 4
TOTAL = 40


def attr_resident(atype, value, name_offset=0x18):
    body = struct.pack('<IIBBHHHIHBB', atype, 0, 0, 0, 0, 0, 0, len(value), 0x18, 0, 0)
    body = body[:0x18] + value
    body += b'\0' * (-len(body) % 8)
    return body[:4] + struct.pack('<I', len(body)) + body[8:]


def attr_nonresident(atype, lcn, length):
    pairs = bytes([0x11, length, lcn]) + b'\0'
    head = bytearray(0x40)
    struct.pack_into('<IIB', head, 0, atype, 0, 1)
    struct.pack_into('<qq', head, 0x10, 0, length - 1)
    struct.pack_into('<H', head, 0x20, 0x40)
    struct.pack_into('<qqq', head, 0x28, length * SECTOR, length * SECTOR, length * SECTOR)
    body = bytes(head) + pairs
    body += b'\0' * (-len(body) % 8)
    return body[:4] + struct.pack('<I', len(body)) + body[8:]


def fixup(block, usa_offset, usn=1):
    block = bytearray(block)
    count = len(block) // SECTOR + 1
    struct.pack_into('<HH', block, 4, usa_offset, count)
    struct.pack_into('<H', block, usa_offset, usn)
    for i in range(1, count):
        end = i * SECTOR - 2
        block[usa_offset + 2 * i:usa_offset + 2 * i + 2] = block[end:end + 2]
        struct.pack_into('<H', block, end, usn)
    return bytes(block)


def record(attrs):
    rec = bytearray(RECORD)
    rec[0:4] = b'FILE'
    struct.pack_into('<H', rec, 0x14, 0x38)
    struct.pack_into('<H', rec, 0x16, 1)
    body = b''.join(attrs) + struct.pack('<I', 0xFFFFFFFF)
    rec[0x38:0x38 + len(body)] = body
    return fixup(rec, 0x30)


def index_entry(ref, name):
    utf16 = name.encode('utf-16-le')
    key = bytearray(0x42) + utf16
    key[0x40] = len(name)
    key[0x41] = 1
    key = bytes(key) + b'\0' * (-len(key) % 8)
    return struct.pack('<QHHI', ref, 0x10 + len(key), len(key), 0) + key


def last_entry():
    return struct.pack('<QHHI', 0, 0x10, 0, 2)


def node(entries, allocated):
    body = b''.join(entries)
    return struct.pack('<IIII', 0x10, 0x10 + len(body), allocated, 0) + body


def main():
    in_block = '--index' in sys.argv
    out = [a for a in sys.argv[1:] if not a.startswith('--')][0]
    entries = [index_entry(7, 'pagefile.sys'), last_entry()]
    if in_block:
        root_node = node([last_entry()], 0x10 + 0x10)
    else:
        root_node = node(entries, 0x100)
    root_value = struct.pack('<IIIB3x', 0x30, 1, SECTOR, 1) + root_node
    root_attrs = [attr_resident(0x90, root_value)]
    if in_block:
        root_attrs.append(attr_nonresident(0xA0, INDX_LCN, 1))
    records = [
        record([attr_nonresident(0x80, MFT_LCN, MFT_RECORDS * RECORD // SECTOR)]),
        record([]), record([]),
        record([attr_resident(0x70, struct.pack('<QBBH', 0, 3, 1, 0))]),
        record([]),
        record(root_attrs),
        record([attr_nonresident(0x80, BITMAP_LCN, 1)]),
        record([attr_nonresident(0x80, PAGE_LCN, PAGE_LEN)]),
    ]
    volume = bytearray(TOTAL * SECTOR)
    boot = bytearray(SECTOR)
    boot[3:11] = b'NTFS    '
    struct.pack_into('<HB', boot, 0x0B, SECTOR, 1)
    boot[0x15] = 0xF8
    struct.pack_into('<QQQ', boot, 0x28, TOTAL - 1, MFT_LCN, MFT_LCN)
    boot[0x40] = 0xF6
    struct.pack_into('<Q', boot, 0x48, 0x1234ABCD)
    boot[510:512] = b'\x55\xaa'
    volume[0:SECTOR] = boot
    mft = b''.join(records)
    volume[MFT_LCN * SECTOR:MFT_LCN * SECTOR + len(mft)] = mft
    bitmap = bytearray(SECTOR)
    for c in list(range(0, INDX_LCN + 1)) + list(range(PAGE_LCN, PAGE_LCN + PAGE_LEN)):
        bitmap[c // 8] |= 1 << (c % 8)
    volume[BITMAP_LCN * SECTOR:(BITMAP_LCN + 1) * SECTOR] = bitmap
    if in_block:
        block = bytearray(SECTOR)
        block[0:4] = b'INDX'
        body = b''.join(entries)
        block[0x18:0x28] = struct.pack('<IIII', 0x18, 0x18 + len(body), SECTOR - 0x18, 0)
        block[0x30:0x30 + len(body)] = body
        volume[INDX_LCN * SECTOR:(INDX_LCN + 1) * SECTOR] = fixup(block, 0x28)
    mbr = bytearray(SECTOR)
    mbr[0x1BE + 4] = 7
    struct.pack_into('<II', mbr, 0x1BE + 8, 1, TOTAL)
    mbr[510:512] = b'\x55\xaa'
    with open(out, 'wb') as f:
        f.write(bytes(mbr) + bytes(volume))


if __name__ == '__main__':
    main()
