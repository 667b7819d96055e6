#!/usr/bin/env python3
"""An independent reader of NVRAM files: prints one line per block.

Each line is "<name> <offset> <length> <hex of the first 8 data bytes>",
free blocks named FREE; the last line is "end <bytes>".  It fails on a bad
header, and on a block or trailing bytes that do not fit the file.
"""
import struct
import sys

FREE = b'\0FREESPC'


def main():
    data = open(sys.argv[1], 'rb').read()
    if data[:4] != b'MRVN' or struct.unpack_from('<I', data, 4)[0] != 1:
        sys.exit('bad header')
    offset = 8
    while offset < len(data):
        if len(data) - offset < 12:
            sys.exit('trailing bytes at %d' % offset)
        raw = data[offset:offset + 8]
        (length,) = struct.unpack_from('<I', data, offset + 8)
        if offset + 12 + length > len(data):
            sys.exit('block at %d runs past the end' % offset)
        name = 'FREE' if raw == FREE else raw.rstrip(b'\0').decode('ascii')
        body = data[offset + 12:offset + 12 + min(length, 8)]
        print(name, offset, length, body.hex() or '-')
        offset += 12 + length
    print('end', len(data))


if __name__ == '__main__':
    main()
