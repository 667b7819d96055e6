#!/usr/bin/env python3
"""An independent Zestro transport client, written from the frame and message
tables alone: the header is struct "<6Q", the messages are coded by the small
protobuf wire coder below.  It starts the stand-in VM process, drives it over
the start-up socket and over "tqx-zestro-fd", and checks the bytes it gets.

usage: zestroPeer.py <norvane-tqx> <temporary root>
Prints one line per check; exits 0 when all hold.  The stand-in is always
stopped before the script ends.
"""
import array
import hashlib
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import time

HEADER = struct.Struct("<6Q")
START, RPC, STATUS, QUERY, DATA, NOTIFY, PUBLISH, SETISUI, HANDOFF = range(9)
SEQ_NONE = (1 << 64) - 1
SEQ_HANDOFF = (1 << 64) - 2


# ---- protobuf wire coding (varint, length-delimited) ----

def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field_varint(num, value):
    return varint(num << 3) + varint(value)


def field_bytes(num, data):
    return varint((num << 3) | 2) + varint(len(data)) + data


def read_varint(buf, pos):
    shift = value = 0
    while True:
        b = buf[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, pos


def decode(buf):
    """{field number: [values]}; varints as ints, length-delimited as bytes."""
    fields = {}
    pos = 0
    while pos < len(buf):
        key, pos = read_varint(buf, pos)
        num, wire = key >> 3, key & 7
        if wire == 0:
            value, pos = read_varint(buf, pos)
        elif wire == 2:
            length, pos = read_varint(buf, pos)
            value = bytes(buf[pos:pos + length])
            pos += length
        elif wire == 1:
            value = bytes(buf[pos:pos + 8])
            pos += 8
        elif wire == 5:
            value = bytes(buf[pos:pos + 4])
            pos += 4
        else:
            raise ValueError("wire type %d" % wire)
        fields.setdefault(num, []).append(value)
    return fields


def handoff_message(seq, opid, device, partial_header):
    return (field_varint(1, seq) + field_bytes(2, opid.encode()) +
            field_bytes(3, device.encode()) + field_varint(5, int(partial_header)))


# ---- frames ----

def frame(op, seq, device=None, command=None, data=b""):
    dev = device.encode() + b"\0" if device is not None else b""
    cmd = command.encode() + b"\0" if command is not None else b""
    return HEADER.pack(op, seq, len(dev), len(cmd), 0, len(data)) + dev + cmd + data


def recv_exact(sock, n, timeout=5.0):
    out = bytearray()
    deadline = time.monotonic() + timeout
    while len(out) < n:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            raise TimeoutError("waited for %d bytes, got %d" % (n, len(out)))
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise EOFError("peer closed after %d bytes" % len(out))
        out += chunk
    return bytes(out)


def recv_frame(sock):
    header = recv_exact(sock, HEADER.size)
    words = HEADER.unpack(header)
    payload = recv_exact(sock, sum(words[2:])) if sum(words[2:]) else b""
    return words, payload


checks = 0


def check(cond, what):
    global checks
    if not cond:
        raise AssertionError(what)
    checks += 1
    print("ok", what)


def connect_local(root, config):
    link = os.path.join(root, "var/run/norvane",
                        hashlib.sha256(os.path.realpath(config).encode()).hexdigest())
    deadline = time.monotonic() + 5
    while True:
        try:
            path = os.path.join(os.readlink(link), "tqx-zestro-fd")
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(path)
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)
    pid = struct.unpack("<I", recv_exact(s, 4))[0]
    check(pid > 0, "tqx-zestro-fd answers with a pid")
    mine, theirs = socket.socketpair()
    s.sendmsg([b"\x05local"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS,
                                array.array("i", [theirs.fileno()]))])
    theirs.close()
    s.close()
    return mine, link


def main():
    binary, root = sys.argv[1], sys.argv[2]
    os.makedirs(os.path.join(root, "var/run/norvane"), exist_ok=True)
    vmdir = os.path.join(root, "vmPeer")
    os.makedirs(vmdir, exist_ok=True)
    config = os.path.join(vmdir, "peer.tqx")
    with open(config, "w") as f:
        f.write('config.version = "8"\nvirtualHW.version = "19"\n')
    with open(os.path.join(vmdir, "norvane-tqx.settings"), "w") as f:
        f.write("reply.ZestroSample.Progress = progress 50/200; progress 300/200; done\n"
                "reply.ZestroSample.Messages = msg A.first one; msg B.second two;"
                " msg C.third three; error\n"
                "reply.ZestroSample.Publish = publish ZestroSample; done\n")
    ours, child = socket.socketpair()
    env = dict(os.environ, NORVANE_HOST_ROOT=root)
    proc = subprocess.Popen(
        [binary, "-#", "product=norvane", "-@", "transport=%d;msgs=ui" % child.fileno(), config],
        pass_fds=[child.fileno()], env=env, stderr=subprocess.PIPE)
    child.close()
    try:
        run(proc, ours, root, config)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    print("checks", checks)


def run(proc, s, root, config):
    start = recv_exact(s, 48)
    check(start == bytes(48), "START is 48 zero bytes")

    s.sendall(frame(RPC, 7, "ZestroSample", "IncCounter"))
    words, payload = recv_frame(s)
    check(words[:2] == (STATUS, 7), "RPC seq 7 is answered by STATUS seq 7 (nothing after START)")
    check(words[2:] == (13, 0, 0, 2), "the answer carries the device and two data bytes")
    check(payload == b"ZestroSample\0\x08\x00", "device 'ZestroSample\\0', data 08 00")

    s.sendall(frame(RPC, 8, "ZestroSample", "Progress"))
    got = [recv_frame(s)[1][13:] for _ in range(3)]
    check(got == [bytes.fromhex("0801120508321 0c801".replace(" ", "")),
                  bytes.fromhex("08011206 08ac02 10c801".replace(" ", "")),
                  bytes.fromhex("0800")], "progress 50/200, 300/200, done")

    s.sendall(frame(RPC, 9, "ZestroSample", "Messages"))
    words, payload = recv_frame(s)
    status = decode(payload[13:])
    check(status[1] == [2], "the messages come with CMD_ERROR")
    ids = [decode(m)[1][0] for m in status[3]]
    check(ids == [b"C.third", b"B.second", b"A.first"], "messages A, B, C go out as [C, B, A]")

    other, link = connect_local(root, config)
    other.sendall(frame(RPC, 1, "ZestroSample", "IncCounter"))
    words, _ = recv_frame(other)
    check(words[:2] == (STATUS, 1), "a tqx-zestro connection gets no START")

    s.sendall(frame(RPC, 10, "ZestroSample", "Publish"))
    for sock in (s, other):
        words, payload = recv_frame(sock)
        check(words == (PUBLISH, 0, 13, 0, 0, 0) and payload == b"ZestroSample\0",
              "PUBLISH has sequence 0 and the device only, to every client")
    check(recv_frame(s)[0][:2] == (STATUS, 10), "the publishing request completes")

    body = handoff_message(3, "op", "ZestroSample", True)
    other.sendall(frame(HANDOFF, SEQ_HANDOFF, data=body) + b"\0")
    words, payload = recv_frame(other)
    status = decode(payload)
    check(words[:2] == (STATUS, SEQ_HANDOFF) and status[1] == [2],
          "a HANDOFF without a descriptor is CMD_ERROR")
    check(decode(status[3][0])[1] == [b"msg.zestro.transport.response.invalid"],
          "... 'Received an invalid response from remote side.'")
    r, w = os.pipe()
    other.sendmsg([frame(HANDOFF, SEQ_HANDOFF, data=body) + b"\0"],
                  [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [r]))])
    os.close(r)
    os.close(w)
    words, payload = recv_frame(other)
    check(words[:2] == (STATUS, SEQ_HANDOFF) and decode(payload)[1] == [2],
          "a HANDOFF whose descriptor is no socket is CMD_ERROR")

    directory = os.readlink(link)
    began = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=2)
    check(time.monotonic() - began < 2, "SIGTERM ends the stand-in within 2 s")
    check(not os.path.lexists(link) and not os.path.exists(directory),
          "socket directory and link are gone")


if __name__ == "__main__":
    main()
