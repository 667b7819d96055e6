#!/usr/bin/env python3
"""An independent writer of the files a VM's disk tree and state files are
made of, for the tests.

  vmFilesFixture.py link OUT CID PARENTCID [HINT]
        a hosted sparse link (one file, descriptor inside) of 2048 sectors;
        PARENTCID "ffffffff" and no HINT for a base
  vmFilesFixture.py chain DIR PREFIX N
        N links PREFIX0.tqdk (base) .. PREFIX<N-1>.tqdk, each the child of
        the one before by a relative hint
  vmFilesFixture.py checkpoint OUT JSON
        a complete checkpoint (version 8) of the groups JSON lists:
        [[group, [[name, [indices], kind, value], ...]], ...]
        kind "u8" "u16" "u32" "i32" "u64" (value an integer), "block"
        (value "text:..." or "hex:..."), "bigblock" (value N: N bytes 0x5a)

Written from the formats' own rules (the sparse extent through sparseRef.py,
the checkpoint from the layout the library's header states), sharing no code
with the library.
"""
import json
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                '..', '..', 'disklib', 'tests'))
import sparseRef  # noqa: E402

MAGIC_DONE = 0xbed2bed2


def descriptor(cid, parent_cid, name, hint):
    text = ('# Disk DescriptorFile\nversion=1\nCID=%s\nparentCID=%s\n'
            'createType="monolithicSparse"\n' % (cid, parent_cid))
    if hint is not None:
        text += 'parentFileNameHint="%s"\n' % hint
    text += ('\n# Extent description\nRW 2048 SPARSE "%s"\n\n'
             '# The Disk Data Base \n#DDB\n\nddb.encoding = "UTF-8"\n' % name)
    return text


def link(out, cid, parent_cid, hint=None):
    layout = {'capacity': 2048, 'grainSize': 16, 'descriptorSize': 20,
            'descriptor': descriptor(cid, parent_cid, os.path.basename(out), hint),
            'grains': []}
    with open(out, 'wb') as f:
        f.write(sparseRef.make_kdmv(layout))


def chain(directory, prefix, n):
    for i in range(n):
        name = '%s%d.tqdk' % (prefix, i)
        link(os.path.join(directory, name), '%08x' % (i + 1),
             'ffffffff' if i == 0 else '%08x' % i,
             None if i == 0 else '%s%d.tqdk' % (prefix, i - 1))


def item(name, indices, kind, value):
    nb = name.encode()
    idx = b''.join(struct.pack('<i', i) for i in indices)
    if kind in ('block', 'bigblock'):
        if kind == 'bigblock':
            data = b'\x5a' * value
        elif value.startswith('hex:'):
            data = bytes.fromhex(value[4:])
        else:
            data = value[5:].encode()
        tag = 0x3f | (len(indices) << 6) | (len(nb) << 8)
        return (struct.pack('<H', tag) + nb + idx +
                struct.pack('<QQH', len(data), len(data), 0) + data)
    fmt = {'u8': '<B', 'u16': '<H', 'u32': '<I', 'i32': '<i', 'u64': '<Q'}[kind]
    raw = struct.pack(fmt, value)
    tag = len(raw) | (len(indices) << 6) | (len(nb) << 8)
    return struct.pack('<H', tag) + nb + idx + raw


def checkpoint(out, groups):
    header = 12
    table = 80 * len(groups)
    body = b''
    entries = b''
    at = header + table
    for name, items in groups:
        stream = b''.join(item(*i) for i in items) + b'\0\0'
        entries += name.encode().ljust(64, b'\0') + struct.pack('<QQ', at + len(body),
                                                                len(stream))
        body += stream
    data = struct.pack('<III', MAGIC_DONE, 8, len(groups)) + entries + body + b'\0\0'
    with open(out, 'wb') as f:
        f.write(data)


def main():
    cmd = sys.argv[1]
    if cmd == 'link':
        link(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5] if len(sys.argv) > 5 else None)
    elif cmd == 'chain':
        chain(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif cmd == 'checkpoint':
        with open(sys.argv[3]) as f:
            checkpoint(sys.argv[2], json.load(f))
    else:
        sys.exit(2)


if __name__ == '__main__':
    main()
