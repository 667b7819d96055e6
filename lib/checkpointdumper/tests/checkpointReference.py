#!/usr/bin/python3
"""An independent reader of checkpoint files, written from the layout tables
in dumper.h.  Prints one line per fact:

  header MAGIC VERSION COUNT [FLAG METHOD]
  entry NAME OFFSET SIZE                       (one per table entry)
  group NAME                                   then its items:
  value NAME [I1,I2] SIZE HEX
  block NAME [I1,I2] KIND stored S logical L pad P start D [records R] data DATA
  end AT                                       the group's end marker
  trailer AT
  filesize N

The groups of a file whose magic is not a complete one are not read.

KIND is "stored", "compressed" or (version 7) "v7"; R the page records
("10", "11:n", "21:n"); DATA the expanded bytes as hex up to 32 bytes, else
"sha256:" and the digest.  Exit 4 when the file is malformed.
"""
import hashlib
import struct
import sys


class Malformed(Exception):
    pass


def fastlz_decompress(data, maxout):
    """The FastLZ block format as fastlz.h describes it."""
    out = bytearray()
    if not data:
        raise Malformed("empty fastlz")
    level = (data[0] >> 5) + 1
    if level not in (1, 2):
        raise Malformed("fastlz level")
    i = 0
    first = True
    while i < len(data):
        c = data[i]
        i += 1
        if first:
            c &= 31
            first = False
        if c < 32:
            n = c + 1
            if i + n > len(data):
                raise Malformed("literal run cut")
            out += data[i:i + n]
            i += n
        else:
            l = c >> 5
            if l < 7:
                length = l + 2
            elif level == 1:
                length = 9 + data[i]
                i += 1
            else:
                extra = 0
                while True:
                    b = data[i]
                    i += 1
                    extra += b
                    if b != 255:
                        break
                length = 9 + extra
            d = data[i]
            i += 1
            dist = ((c & 31) << 8) + d + 1
            if level == 2 and (c & 31) == 31 and d == 255:
                dist = 8192 + (data[i] << 8) + data[i + 1]
                i += 2
            if dist > len(out):
                raise Malformed("fastlz distance")
            for _ in range(length):
                out.append(out[-dist])
        if len(out) > maxout:
            raise Malformed("fastlz too long")
    return bytes(out)


def data_text(b):
    if len(b) <= 32:
        return b.hex() if b else "-"
    return "sha256:" + hashlib.sha256(b).hexdigest()


def decode_records(stored):
    out = bytearray()
    recs = []
    i = 0
    while i < len(stored):
        t = stored[i]
        if t == 0x10:
            out += bytes(4096)
            recs.append("10")
            i += 1
            continue
        if t not in (0x11, 0x21) or i + 3 > len(stored):
            raise Malformed("record %#x at %d" % (t, i))
        (n,) = struct.unpack_from("<H", stored, i + 1)
        body = stored[i + 3:i + 3 + n]
        if len(body) != n:
            raise Malformed("record cut")
        if t == 0x11:
            if not 1 <= n <= 4096:
                raise Malformed("raw length")
            out += body
        else:
            if not 1 <= n <= 4095:
                raise Malformed("fastlz length")
            page = fastlz_decompress(body, 4096)
            if len(page) != 4096:
                raise Malformed("fastlz page of %d" % len(page))
            out += page
        recs.append("%x:%d" % (t, n))
        i += 3 + n
    return bytes(out), recs


def main(path):
    f = open(path, "rb").read()
    lines = []
    if len(f) < 12:
        raise Malformed("short header")
    magic, version, count = struct.unpack_from("<III", f, 0)
    hsize = 20 if version == 11 else 12
    esize = 72 if version == 7 else 80
    flag = method = 0
    if version == 11:
        flag, method = struct.unpack_from("<II", f, 12)
        lines.append("header %#x %d %d %d %d" % (magic, version, count, flag, method))
    else:
        lines.append("header %#x %d %d" % (magic, version, count))
    entries = []
    for k in range(count):
        e = hsize + k * esize
        name = f[e:e + 64].split(b"\0", 1)[0].decode()
        if version == 7:
            off, size = struct.unpack_from("<II", f, e + 64)
        else:
            off, size = struct.unpack_from("<QQ", f, e + 64)
        entries.append((name, off, size))
        lines.append("entry %s %d %d" % (name, off, size))
    last_end = None
    if magic not in (0xbed2bed2, 0xbed0bed0):
        entries = []
        lines.append("filesize %d" % len(f))
        print("\n".join(lines))
        return
    for name, off, size in entries:
        lines.append("group %s" % name)
        p = off
        end = off + size
        while True:
            (tag,) = struct.unpack_from("<H", f, p)
            if tag == 0:
                lines.append("end %d" % p)
                p += 2
                break
            kind = tag & 0x3f
            nidx = (tag >> 6) & 3
            nlen = tag >> 8
            if nlen == 0 or nlen > 63 or nidx == 3:
                raise Malformed("tag %#x" % tag)
            iname = f[p + 2:p + 2 + nlen].decode()
            p += 2 + nlen
            idx = list(struct.unpack_from("<%di" % nidx, f, p))
            p += 4 * nidx
            idxs = "[" + ",".join(str(x) for x in idx) + "]"
            if kind in (0x3e, 0x3f):
                if version == 7:
                    length, start = struct.unpack_from("<II", f, p)
                    p += 8
                    data = f[start:start + length]
                    lines.append("block %s %s v7 stored %d logical %d pad %d start %d data %s"
                                 % (iname, idxs, length, length, start - p, start,
                                    data_text(data)))
                    p = start + length
                    continue
                stored, logical, pad = struct.unpack_from("<QQH", f, p)
                p += 18
                start = p + pad
                raw = f[start:start + stored]
                if len(raw) != stored:
                    raise Malformed("block cut")
                rec = ""
                if kind == 0x3e and flag == 1:
                    data, recs = decode_records(raw)
                    if len(data) != logical:
                        raise Malformed("expands to %d, not %d" % (len(data), logical))
                    rec = " records " + ",".join(recs)
                else:
                    data = raw
                lines.append("block %s %s %s stored %d logical %d pad %d start %d%s data %s"
                             % (iname, idxs, "compressed" if kind == 0x3e else "stored",
                                stored, logical, pad, start, rec, data_text(data)))
                p = start + stored
                continue
            if kind == 0 or kind > 8:
                raise Malformed("value size %d" % kind)
            lines.append("value %s %s %d %s" % (iname, idxs, kind, f[p:p + kind].hex()))
            p += kind
        if p != end:
            raise Malformed("group %s ends at %d, table says %d" % (name, p, end))
        last_end = end
    tpos = last_end if last_end is not None else hsize + count * esize
    if f[tpos:tpos + 2] == b"\0\0":
        lines.append("trailer %d" % tpos)
    lines.append("filesize %d" % len(f))
    print("\n".join(lines))


if __name__ == "__main__":
    try:
        main(sys.argv[1])
    except (Malformed, struct.error, UnicodeDecodeError, IndexError) as e:
        print("malformed: %s" % e)
        sys.exit(4)
