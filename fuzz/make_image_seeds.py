#!/usr/bin/env python3
"""Writes the seeds of the foreign image and policy targets into
corpus/<target>/, each made here from the format's own layout: VHD fixed,
dynamic and differencing images, a small VHDX, Parallels sparse images and
bundle descriptors, a security-policy file and plain policy files."""
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(HERE, 'corpus', target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data if isinstance(data, bytes) else data.encode())


# ---- VHD ----
def vhd_footer(sectors, kind):
    f = bytearray(512)
    f[0:8] = b'conectix'
    struct.pack_into('>II', f, 8, 2, 0x00010000)
    struct.pack_into('>Q', f, 16, 0xffffffffffffffff if kind == 2 else 512)
    f[28:32] = b'tqt '
    f[36:40] = b'Wi2k'
    struct.pack_into('>QQ', f, 40, sectors * 512, sectors * 512)
    struct.pack_into('>I', f, 60, kind)
    struct.pack_into('>I', f, 64, ~sum(f) & 0xffffffff)
    return bytes(f)


def vhd_dynamic(sectors, kind, block=2097152, parent='', locator=None, blocks=()):
    spb = block // 512
    entries = (sectors + spb - 1) // spb
    foot = vhd_footer(sectors, kind)
    h = bytearray(1024)
    h[0:8] = b'cxsparse'
    struct.pack_into('>QQIII', h, 8, 0xffffffffffffffff, 1536, 0x00010000, entries, block)
    name = parent.encode('utf-16-be')
    h[64:64 + len(name)] = name
    bat = bytearray(b'\xff' * (entries * 4))
    bat += b'\0' * (-len(bat) % 512)
    tail = b''
    at = 1536 + len(bat)
    if locator:
        data = locator[1].encode('utf-16-le')
        data += b'\0' * (-len(data) % 512)
        h[576:580] = locator[0].encode()
        struct.pack_into('>IIIQ', h, 580, 1, len(data), 0, at)
        tail += data
    for b, fill in blocks:
        bitmap = bytearray(512)
        bitmap[0] = 0xf0
        data = bytes([fill]) * (4 * 512) + b'\0' * (block - 4 * 512)
        struct.pack_into('>I', bat, 4 * b, (at + len(tail)) // 512)
        tail += bytes(bitmap) + data
    return foot + bytes(h) + bytes(bat) + tail + foot


def vpc():
    data = b''.join(bytes([0x61 + i % 7]) * 512 for i in range(8))
    put('vpc', 'fixed', data + vhd_footer(8, 2))
    put('vpc', 'fixed-short-footer', data + vhd_footer(8, 2)[:511])
    put('vpc', 'dynamic-empty', vhd_dynamic(16384, 3))
    put('vpc', 'differencing', vhd_dynamic(16384, 4, parent='parent.vhd',
                                           locator=('W2ru', '.\\parent.vhd')))
    # Small blocks keep an allocated block inside a small seed.
    put('vpc', 'small-block-refused', vhd_dynamic(64, 3, block=4096, blocks=((1, 0x6b),)))


# ---- VHDX ----
def guid(text):
    b = bytes.fromhex(text.replace('-', ''))
    return b[3::-1] + b[5:3:-1] + b[7:5:-1] + b[8:]


def crc32c(data):
    crc = 0xffffffff
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82f63b78 if crc & 1 else 0)
    return crc ^ 0xffffffff


def seal(b):
    struct.pack_into('<I', b, 4, 0)
    struct.pack_into('<I', b, 4, crc32c(b))


def vhdx(virtual=8 << 20, parent=None):
    meta_at, bat_at, log_at = 256 << 10, 320 << 10, 384 << 10
    f = bytearray(log_at + 4096)
    f[0:8] = b'vhdxfile'
    for i, seq in enumerate((5, 7)):
        h = bytearray(4096)
        h[0:4] = b'head'
        struct.pack_into('<Q', h, 8, seq)
        struct.pack_into('<HHIQ', h, 64, 0, 1, 4096, log_at)
        seal(h)
        f[65536 * (i + 1):65536 * (i + 2) - 61440] = h
    r = bytearray(80)
    r[0:4] = b'regi'
    struct.pack_into('<I', r, 8, 2)
    r[16:32] = guid('2DC27766-F623-4200-9D64-115E9BFD4A08')
    struct.pack_into('<QII', r, 32, bat_at, 65536, 1)
    r[48:64] = guid('8B7CA206-4790-4B9A-B8FE-575F050F886E')
    struct.pack_into('<QII', r, 64, meta_at, 65536, 1)
    r += b'\0' * (65536 - len(r))
    seal(r)
    f[196608:196608 + 65536] = r
    items = [(guid('CAA16737-FA36-4D43-B3B6-33F0AA44E76B'),
              struct.pack('<II', 1 << 20, 2 if parent else 0)),
             (guid('2FA54224-CD1B-4876-B211-5DBED83BF4B8'), struct.pack('<Q', virtual)),
             (guid('8141BF1D-A96F-4709-BA47-F233A8FAAB5F'), struct.pack('<I', 512)),
             (guid('CDA348C7-445D-4471-9CC9-E9885251C556'), struct.pack('<I', 512))]
    if parent:
        loc = bytearray(guid('B04AEFB7-D19E-4A81-B789-25B8E9445913')) + b'\0\0'
        loc += struct.pack('<H', len(parent))
        loc += b'\0' * (12 * len(parent))
        for i, (k, v) in enumerate(parent):
            k, v = k.encode('utf-16-le'), v.encode('utf-16-le')
            ko = len(loc)
            loc += k
            vo = len(loc)
            loc += v
            struct.pack_into('<IIHH', loc, 20 + 12 * i, ko, vo, len(k), len(v))
        items.append((guid('A8D35F2D-B30B-454D-ABF7-D3D84834AB0C'), bytes(loc)))
    table = bytearray(32 + 32 * len(items))
    table[0:8] = b'metadata'
    struct.pack_into('<H', table, 10, len(items))
    at = 4096 * 2
    for i, (g, value) in enumerate(items):
        e = 32 + 32 * i
        table[e:e + 16] = g
        struct.pack_into('<III', table, e + 16, at, len(value), 4)
        f[meta_at + at:meta_at + at + len(value)] = value
        at += 4096
    f[meta_at:meta_at + len(table)] = table
    return bytes(f)


def vhdx_seeds():
    put('vhdx', 'empty-8m', vhdx())
    put('vhdx', 'child', vhdx(parent=[('relative_path', '.\\parent.vhdx'),
                                      ('parent_linkage', '{00000000-0000-0000-0000-000000000000}')]))


def vhd_locators():
    """Differencing images whose parent locators the reader walks: an
    absolute and a relative one, and a relative one that claims 4 GiB."""
    img = bytearray(vhd_dynamic(16384, 4, parent='parent.vhd',
                                locator=('W2ru', '.\\parent.vhd')))
    at = 512 + 576
    code, space, length, _, offset = struct.unpack_from('>4sIIIQ', img, at)
    absolute = 'C:\\vms\\parent.vhd'.encode('utf-16-le')
    absolute += b'\0' * (-len(absolute) % 512)
    footer = img[-512:]
    body = img[:-512]
    struct.pack_into('>4sIIIQ', body, at, b'W2ku', len(absolute), len(absolute), 0, len(body))
    struct.pack_into('>4sIIIQ', body, at + 24, code, space, length, 0, offset)
    put('vpc', 'two-locators', bytes(body) + absolute + bytes(footer))
    struct.pack_into('>I', img, at + 8, 0xfffffff0)
    put('vpc', 'locator-4g', bytes(img))


def vhdx_log(entries, log_bytes=65536):
    """A VHDX whose headers name a log of log_bytes holding the entries
    (position in sectors, bytes) and a log GUID."""
    f = bytearray(vhdx())
    log_at = len(f) - 4096
    f += b'\0' * (log_bytes - 4096)
    lg = guid('6C1B6E1D-2B4A-4C3E-9D1F-0123456789AB')
    for i in range(2):
        h = bytearray(f[65536 * (i + 1):65536 * (i + 1) + 4096])
        h[48:64] = lg
        struct.pack_into('<HHIQ', h, 64, 0, 1, log_bytes, log_at)
        seal(h)
        f[65536 * (i + 1):65536 * (i + 1) + 4096] = h
    for pos, e in entries:
        for k in range(0, len(e), 4096):
            at = log_at + (pos * 4096 + k) % log_bytes
            f[at:at + 4096] = e[k:k + 4096]
    return bytes(f)


def log_entry(seq, tail, descs):
    """A log entry: descs are ('zero', offset, length) or ('desc', offset,
    fill byte), each data descriptor with its data sector."""
    lg = guid('6C1B6E1D-2B4A-4C3E-9D1F-0123456789AB')
    dsect = (64 + 32 * len(descs) + 4095) // 4096
    data = [d for d in descs if d[0] == 'desc']
    e = bytearray(4096 * (dsect + len(data)))
    e[0:4] = b'loge'
    struct.pack_into('<IIQI', e, 8, len(e), tail, seq, len(descs))
    e[32:48] = lg
    struct.pack_into('<QQ', e, 48, 0, 0)
    n = 0
    for i, d in enumerate(descs):
        at = 64 + 32 * i
        if d[0] == 'zero':
            e[at:at + 4] = b'zero'
            struct.pack_into('<QQQ', e, at + 8, d[2], d[1], seq)
        else:
            e[at:at + 4] = b'desc'
            e[at + 4:at + 16] = bytes([d[2]]) * 12
            struct.pack_into('<QQ', e, at + 16, d[1], seq)
            s = 4096 * (dsect + n)
            e[s:s + 4] = b'data'
            struct.pack_into('<I', e, s + 4, seq >> 32)
            e[s + 8:s + 4092] = bytes([d[2]]) * 4084
            struct.pack_into('<I', e, s + 4092, seq & 0xffffffff)
            n += 1
    seal(e)
    return bytes(e)


def vhdx_logs():
    """VHDX images whose logs are replayed: a sequence of two entries, one
    that wraps around the log's end, and descriptors that overlap."""
    meta = 256 << 10
    # The unused end of the metadata region and the (empty) block table.
    first = log_entry(10, 0, [('desc', meta + 32768, 0x41), ('zero', meta + 65536, 8192)])
    second = log_entry(11, 0, [('desc', meta + 36864, 0x42)])
    put('vhdx', 'log-sequence', vhdx_log([(0, first), (len(first) // 4096, second)]))
    wrap = log_entry(21, 15 * 4096, [('desc', meta + 40960, 0x43)])
    put('vhdx', 'log-wrapped', vhdx_log([(15, wrap)]))
    put('vhdx', 'log-overlap', vhdx_log([(0, log_entry(
        5, 0, [('zero', meta + 32768, 16384), ('desc', meta + 36864, 0x44),
               ('zero', meta + 45056, 8192)]))]))


# ---- digest headers ----
def digest_header(block=4096, coverage=8 << 20, journal_sectors=1, capacity=2048):
    """The digest header the library writes for the fuzz target's 2048-sector
    disk (version 1, SHA-1), its journal with chunk 0 marked and its hash
    bitmap with every block valid.  Content ID 0 stands for the data disk's."""
    h = bytearray(4096)
    blocks = -(-capacity // max(1, block // 512))
    bits = -(-capacity * 512 // max(1, coverage))
    struct.pack_into('<IIIII', h, 0, 0xdcc0dedc, block, blocks, capacity, 0)
    h[20:26] = bytes([1, 1, 20, 1, 0, 0])
    struct.pack_into('<IIQQQQQQII', h, 28, bits, coverage, 0, 8, 9, 128, 1, journal_sectors,
                     (blocks + 7) // 8, (bits + 7) // 8)
    struct.pack_into('<QQ', h, 92, 1280, 80)
    struct.pack_into('<I', h, 638, 512)
    journal = bytearray(512)
    journal[0] = 1
    hashes = b'\xff' * ((blocks + 7) // 8) + b'\0' * (512 - (blocks + 7) // 8)
    return bytes(h) + bytes(journal) + hashes


def digests():
    put('digestFile', 'header-journal', digest_header())
    put('digestFile', 'header-block-size-0', digest_header(block=0))
    put('digestFile', 'header-journal-2t', digest_header(journal_sectors=1 << 40))


# ---- Parallels ----
def par_sparse(heads, cylinders, entries, total, blocks):
    f = bytearray(512)
    f[0:16] = b'WithoutFreeSpace'
    struct.pack_into('<IIIIII', f, 16, 2, heads, cylinders, 16, entries, total)
    out = bytes(f)
    sector = 1
    table = bytearray(f)
    for b, fill in blocks:
        struct.pack_into('<I', table, 64 + 4 * b, sector)
        sector += 16
    return bytes(table) + b''.join(bytes([fill]) * (16 * 512) for _, fill in blocks)


def parallels():
    put('parallels', 'sparse-2x', par_sparse(4, 2, 8, 128, ((0, 0x63), (5, 0x65))))
    put('parallels', 'sparse-empty', par_sparse(16, 1, 16, 256, ()))
    put('parallels', 'plain', b'f' * (16 * 512))
    zero = '{00000000-0000-0000-0000-000000000000}'
    storage = ('  <Storage><Start>{s}</Start><End>{e}</End><Blocksize>16</Blocksize>'
               '<Image><GUID>{{a}}</GUID><Type>Plain</Type><File>base-{i}.hds</File></Image>'
               '<Image><GUID>{{b}}</GUID><Type>Compressed</Type><File>snap-{i}.hds</File>'
               '</Image></Storage>\n')
    xml = ("<?xml version='1.0' encoding='UTF-8'?>\n"
           '<Parallels_disk_image Version="1.0">\n'
           ' <Disk_Parameters><Disk_size>128</Disk_size><Cylinders>2</Cylinders>'
           '<Heads>4</Heads><Sectors>16</Sectors></Disk_Parameters>\n <StorageData>\n' +
           storage.format(s=64, e=128, i=1) + storage.format(s=0, e=64, i=0) +
           ' </StorageData>\n <Snapshots><Shot><GUID>{a}</GUID><ParentGUID>' + zero +
           '</ParentGUID></Shot><Shot><GUID>{b}</GUID><ParentGUID>{a}</ParentGUID>'
           '</Shot></Snapshots>\n</Parallels_disk_image>\n')
    put('parallelsBundle', 'two-storages', xml)
    one = xml.replace(storage.format(s=64, e=128, i=1), '').replace('>128<', '>64<', 1)
    put('parallelsBundle', 'one-storage', one)
    put('parallelsBundle', 'truncated', '<Parallels_disk_image>')


# ---- policy files ----
def policies():
    put('secPolicy', 'groups-and-rules',
        '# groups, then the access cells\nadmins = "admin"\nusers = bob\n'
        'vms = "/vm/#/"\nnamed = "/vm/#a/"\nallow = "users vms R"\n'
        'allow = "users,named W"\nallow = "admins vms W"\nallow = "users admins"\n'
        'allow = "admins named RW"\n')
    put('secPolicy', 'empty', '')
    put('secPolicy', 'bad-lines', 'allow = "nobody / X"\n= "x"\nusers\nallow = users\n')
    head = '.encoding = "UTF-8"\n'
    put('policyFile', 'restricted',
        head + 'header.support.zuvavi = "AbC-1"\nheader.support.version = "11"\n'
        'header.support.restrictedVM = "TRUE"\nmetadata.instanceid = "inst-7"\n'
        'policySet.policyServer.useServer = "TRUE"\n'
        'policySet.policyServer.serverAddress = "https://policy.example"\n'
        'policySet.ghi.allowCopyPaste = "TRUE"\npolicySet.ghi.allowDragDrop = "FALSE"\n'
        'metadata.unlock.username = "alice"\nmetadata.unlock.type = "activeDirectory"\n'
        'metadata.unlock.serverURL = "https://policy.example"\n'
        'metadata.unlock.instanceID = "inst-7"\nmetadata.unlock.triedInfo = "tried-1"\n')
    put('policyFile', 'other-vm', head + 'header.support.zuvavi = "XyZ-9"\n'
        'header.support.version = "99"\n')
    # A key safe in this system's own form: a list holding one pair that
    # seals the data for a pass phrase (lib/keyLocator/keyLocator.h).
    put('policyFile', 'sealed-looking', head + 'encryption.keySafe = "type=list;count=1;m0='
        'type=pair%3Blocator=type=passphrase%253Bderivation=PBKDF2-HMAC-SHA-1%253Brounds=10000'
        '%253Bsalt=AAAAAAAAAAAAAAAAAAAAAA==%253Bcipher=AES-256%3Bmac=HMAC-SHA-256%3Bdata=AAAA"\n'
        'encryption.data = "AAAA"\n')


vpc()
vhd_locators()
vhdx_seeds()
vhdx_logs()
digests()
parallels()
policies()
