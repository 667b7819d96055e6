#!/usr/bin/env python3
"""A tree-database peer written from the wire format of vmdbcnx.h alone.

    vmdbcnxPeer.py serve FD     serve mounts on the connected socket FD
    vmdbcnxPeer.py check DIR    decode and re-encode every DIR/*.hex frame

Serving: the peer owns a small tree below "/vm/#_TQX/tqx/" ("state" is
published, "secret" is not), grants every mount below it, answers each
mount with a snapshot and a result, and answers a write of "cfg" by
publishing "state" = "py saw <value>".  It ends when the pipe ends.
"""
import os
import socket
import struct
import sys

HELLO, COMMIT, MOUNT, SNAPSHOT, RESULT, CLOSE = range(1, 7)
MAX_FRAME = 1048576
ROOT = "/vm/#_TQX/tqx/"


class Malformed(Exception):
    pass


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise Malformed("short")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack(">H", self.take(2))[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def path(self):
        n = self.u16()
        if not 1 <= n <= 253:
            raise Malformed("path length")
        p = self.take(n).decode()
        if not (p.startswith("/") and p.endswith("/")):
            raise Malformed("path form")
        return p

    def text(self):
        n = self.u32()
        if n > 262144:
            raise Malformed("text length")
        return self.take(n).decode()

    def value(self):
        p = self.path()
        has = self.u8()
        if has > 1:
            raise Malformed("has")
        return (p, self.text() if has else None)


def w_path(p):
    b = p.encode()
    return struct.pack(">H", len(b)) + b


def w_text(t):
    b = t.encode()
    return struct.pack(">I", len(b)) + b


def w_value(p, v):
    return w_path(p) + (b"\x00" if v is None else b"\x01" + w_text(v))


def frame(ftype, body):
    return struct.pack(">IB", len(body) + 1, ftype) + body


def decode(ftype, body):
    """The frame as a dict; raises Malformed."""
    r = Reader(body)
    f = {"type": ftype}
    if ftype == HELLO:
        f["version"], f["maxFrame"] = r.u16(), r.u32()
        f["tag"] = r.take(r.u8()).decode()
    elif ftype == COMMIT:
        f["updates"] = []
        for _ in range(r.u32()):
            action = r.u8()
            if action == 1:
                f["updates"].append((1,) + r.value())
            elif action == 2:
                f["updates"].append((2, r.path(), None))
            else:
                raise Malformed("action")
    elif ftype == MOUNT:
        f["reqId"] = r.u32()
        f["mounts"] = [(r.path(), r.path(), r.u8()) for _ in range(r.u16())]
        f["values"] = [r.value() for _ in range(r.u32())]
    elif ftype == SNAPSHOT:
        f["reqId"], f["remote"] = r.u32(), r.path()
        f["values"] = [r.value() for _ in range(r.u32())]
    elif ftype == RESULT:
        f["reqId"] = r.u32()
        f["code"] = struct.unpack(">i", r.take(4))[0]
    elif ftype == CLOSE:
        f["code"] = struct.unpack(">i", r.take(4))[0]
    else:
        raise Malformed("type")
    if r.pos != len(body):
        raise Malformed("trailing bytes")
    return f


def encode(f):
    t = f["type"]
    if t == HELLO:
        tag = f["tag"].encode()
        body = struct.pack(">HIB", f["version"], f["maxFrame"], len(tag)) + tag
    elif t == COMMIT:
        body = struct.pack(">I", len(f["updates"]))
        for action, p, v in f["updates"]:
            body += bytes([action]) + (w_value(p, v) if action == 1 else w_path(p))
    elif t == MOUNT:
        body = struct.pack(">IH", f["reqId"], len(f["mounts"]))
        for remote, local, present in f["mounts"]:
            body += w_path(remote) + w_path(local) + bytes([present])
        body += struct.pack(">I", len(f["values"]))
        body += b"".join(w_value(p, v) for p, v in f["values"])
    elif t == SNAPSHOT:
        body = struct.pack(">I", f["reqId"]) + w_path(f["remote"])
        body += struct.pack(">I", len(f["values"]))
        body += b"".join(w_value(p, v) for p, v in f["values"])
    elif t == RESULT:
        body = struct.pack(">Ii", f["reqId"], f["code"])
    else:
        body = struct.pack(">i", f["code"])
    return frame(t, body)


def frames(sock):
    buf = b""
    while True:
        while len(buf) >= 4:
            n = struct.unpack(">I", buf[:4])[0]
            if not 1 <= n <= MAX_FRAME:
                raise Malformed("frame length")
            if len(buf) < 4 + n:
                break
            yield decode(buf[4], buf[5:4 + n])
            buf = buf[4 + n:]
        data = sock.recv(65536)
        if not data:
            return
        buf += data


def serve(fd):
    sock = socket.socket(fileno=fd)
    tree = {ROOT + "state/": "py-state", ROOT + "secret/": "py-secret"}
    published = {ROOT + "state/", ROOT + "cfg/"}
    grants = []
    sock.sendall(encode({"type": HELLO, "version": 1, "maxFrame": MAX_FRAME, "tag": "py"}))
    for f in frames(sock):
        if f["type"] == MOUNT:
            for remote, _local, present in f["mounts"]:
                if present and remote.startswith(ROOT):
                    grants.append(remote)
            for remote in grants:
                values = [(p, v) for p, v in sorted(tree.items())
                          if p.startswith(remote) and p in published]
                sock.sendall(encode({"type": SNAPSHOT, "reqId": f["reqId"], "remote": remote,
                                     "values": values}))
            sock.sendall(encode({"type": RESULT, "reqId": f["reqId"], "code": 0}))
        elif f["type"] == COMMIT:
            for action, p, v in f["updates"]:
                if action == 1 and p == ROOT + "cfg/" and any(p.startswith(g) for g in grants):
                    tree[p] = v
                    tree[ROOT + "state/"] = "py saw " + v
                    sock.sendall(encode({"type": COMMIT,
                                         "updates": [(1, ROOT + "state/", tree[ROOT + "state/"])]}))
        elif f["type"] == CLOSE:
            break
    return 0


def check(directory):
    for name in sorted(os.listdir(directory)):
        if not name.endswith(".hex"):
            continue
        data = bytes.fromhex(open(os.path.join(directory, name)).read())
        n = struct.unpack(">I", data[:4])[0]
        if n + 4 != len(data):
            print("%s: length %d for %d bytes" % (name, n, len(data)))
            return 1
        f = decode(data[4], data[5:])
        if encode(f) != data:
            print("%s: does not encode back" % name)
            return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "serve":
        sys.exit(serve(int(sys.argv[2])))
    if len(sys.argv) == 3 and sys.argv[1] == "check":
        sys.exit(check(sys.argv[2]))
    sys.exit(__doc__)
