#!/usr/bin/env python3
"""The far end of a socket for the asynchronous socket tests.

The socket is descriptor 3.  Each argument is one step, run in order; every
step prints one line when done, so the test knows where the peer is.
  write:TEXT     send TEXT
  wait           read a line from standard input first
  expect:N       read exactly N bytes; print their length and first bytes
  recvfd:N       recvmsg N bytes with descriptors; print "ino=<inode of the first>"
  sendfd:K:PATH  send one byte with K descriptors of PATH
  close          close the socket
"""
import array
import os
import socket
import sys

sock = socket.socket(fileno=3)


def out(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


for step in sys.argv[1:]:
    verb, _, arg = step.partition(":")
    if verb == "write":
        sock.sendall(arg.encode())
        out("wrote " + arg)
    elif verb == "wait":
        sys.stdin.readline()
        out("go")
    elif verb == "expect":
        data = read_exact(int(arg))
        out("got %d %s" % (len(data), data[:16].decode(errors="replace")))
    elif verb == "recvfd":
        n = int(arg)
        fds = array.array("i")
        data, anc, flags, _ = sock.recvmsg(n, socket.CMSG_SPACE(16 * fds.itemsize))
        for level, kind, payload in anc:
            if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                fds.frombytes(payload[: len(payload) - (len(payload) % fds.itemsize)])
        ino = os.fstat(fds[0]).st_ino if fds else -1
        out("ino=%d count=%d bytes=%d" % (ino, len(fds), len(data)))
        for fd in fds:
            os.close(fd)
    elif verb == "sendfd":
        count, _, path = arg.partition(":")
        fds = [os.open(path, os.O_RDONLY) for _ in range(int(count))]
        sock.sendmsg([b"y"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))])
        for fd in fds:
            os.close(fd)
        out("sent %s" % count)
    elif verb == "close":
        sock.close()
        out("closed")
    else:
        out("unknown step " + step)
        sys.exit(2)
