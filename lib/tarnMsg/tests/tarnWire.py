#!/usr/bin/python3
"""An independent encoder and decoder of the automation messages, for the tests.

Every output is one line: hex bytes, or for decode a line of fields.
  request SIZE OPCODE REQID CREDTYPE [CRED]   a request header and SIZE-51 zero body
                                              bytes, then the credential (and its
                                              NUL) for the credential types; no CRED
                                              is a null credential
  generic OPCODE REQID CREDTYPE OPTIONS CRED PROP...
                                              a generic request (CRED "-" is null)
  response REQID ERROR EXTRA BODYHEX          a response (REQID "-": no request)
  twostring REQID FIRST SECOND                a two-string request
  props PROP...                               serialised property records
  decode HEX                                  the fields of a message
PROP is TYPE:ID:VALUE with TYPE i (int32), s (string), b (bool 0/1), l (int64)
or x (blob, VALUE in hex).
"""
import struct
import sys

MAGIC = 0xd00d0001
CREDENTIAL_TYPES = {1, 6, 7, 9, 10, 11, 12}


def common(total, body, cred, flags):
    return struct.pack('<IHIIIIB', MAGIC, 5, total, 51, body, cred, flags)


def request(size, opcode, reqid, credtype, cred, body=b''):
    credential = b''
    if credtype in CREDENTIAL_TYPES:
        credential = (cred.encode() if cred is not None else b'') + b'\0'
    total = size + len(credential)
    head = common(total, size - 51, len(credential), 1)
    head += struct.pack('<IIIQII', opcode & 0xffffffff, 0, 0xffffffff, reqid, 0, credtype)
    body = body + bytes(size - 51 - len(body))
    return head + body + credential


def prop(text):
    kind, pid, value = text.split(':', 2)
    pid = int(pid)
    if kind == 'i':
        return struct.pack('<iii', pid, 1, 4) + struct.pack('<i', int(value))
    if kind == 's':
        raw = value.encode() + b'\0'
        return struct.pack('<iii', pid, 2, len(raw)) + raw
    if kind == 'b':
        return struct.pack('<iii', pid, 3, 1) + bytes([int(value)])
    if kind == 'l':
        return struct.pack('<iii', pid, 5, 8) + struct.pack('<q', int(value))
    if kind == 'x':
        raw = bytes.fromhex(value)
        return struct.pack('<iii', pid, 6, len(raw)) + raw
    raise SystemExit('bad property ' + text)


def props(texts):
    return b''.join(prop(t) for t in texts)


def generic(opcode, reqid, credtype, options, cred, texts):
    plist = props(texts)
    body = struct.pack('<II', options, len(plist)) + plist
    return request(59 + len(plist), opcode, reqid, credtype, cred, body)


def response(reqid, error, extra, body):
    head = common(51 + len(body), len(body), 0, 0)
    head += struct.pack('<QIIIII', reqid, 0, 0xffffffff, error, extra, 0)
    return head + body


def twostring(reqid, first, second):
    one = first.encode()
    two = second.encode()
    body = bytes(8) + struct.pack('<II', len(one), len(two)) + one + b'\0' + two + b'\0'
    return request(51 + len(body), 0, reqid, 0, None, body)


def decode_props(raw):
    out = []
    at = 0
    while at + 12 < len(raw):
        pid, ptype, length = struct.unpack_from('<iii', raw, at)
        value = raw[at + 12:at + 12 + length]
        if ptype == 1:
            out.append('i:%d:%d' % (pid, struct.unpack('<i', value)[0]))
        elif ptype == 2:
            out.append('s:%d:%s' % (pid, value[:-1].decode()))
        elif ptype == 3:
            out.append('b:%d:%d' % (pid, value[0]))
        elif ptype == 5:
            out.append('l:%d:%d' % (pid, struct.unpack('<q', value)[0]))
        elif ptype == 6:
            out.append('x:%d:%s' % (pid, value.hex()))
        at += 12 + length
    return out


def decode(raw):
    magic, version, total, hlen, blen, clen, flags = struct.unpack_from('<IHIIIIB', raw)
    fields = ['magic=%x' % magic, 'version=%d' % version, 'total=%d' % total,
              'header=%d' % hlen, 'body=%d' % blen, 'cred=%d' % clen, 'flags=%d' % flags]
    if flags & 1:
        op, rflags, timeout, reqid, reserved, ctype = struct.unpack_from('<IIIQII', raw, 23)
        fields += ['op=%d' % op, 'rflags=%d' % rflags, 'timeout=%x' % timeout,
                   'id=%d' % reqid, 'reserved=%d' % reserved, 'ctype=%d' % ctype]
        if blen >= 8:
            options, plen = struct.unpack_from('<II', raw, 51)
            fields += ['options=%d' % options, 'plen=%d' % plen]
            fields += decode_props(raw[59:59 + plen])
        if clen:
            fields.append('credential=%s' % raw[51 + blen:51 + blen + clen].hex())
    else:
        reqid, rflags, duration, err, extra, edl = struct.unpack_from('<QIIIII', raw, 23)
        fields += ['id=%d' % reqid, 'rflags=%d' % rflags, 'duration=%x' % duration,
                   'error=%d' % err, 'extra=%d' % extra, 'edl=%d' % edl,
                   'bodyhex=%s' % raw[51:51 + blen].hex()]
    return ' '.join(fields)


def main(args):
    cmd = args[0]
    if cmd == 'request':
        cred = args[5] if len(args) > 5 else None
        out = request(int(args[1]), int(args[2]), int(args[3]), int(args[4]), cred)
    elif cmd == 'generic':
        cred = None if args[5] == '-' else args[5]
        out = generic(int(args[1]), int(args[2]), int(args[3]), int(args[4]), cred, args[6:])
    elif cmd == 'response':
        reqid = 0 if args[1] == '-' else int(args[1])
        out = response(reqid, int(args[2]), int(args[3]), bytes.fromhex(args[4]))
    elif cmd == 'twostring':
        out = twostring(int(args[1]), args[2], args[3])
    elif cmd == 'props':
        out = props(args[1:])
    elif cmd == 'decode':
        print(decode(bytes.fromhex(args[1])))
        return
    else:
        raise SystemExit(__doc__)
    print(out.hex())


if __name__ == '__main__':
    main(sys.argv[1:])
