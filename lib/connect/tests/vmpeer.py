#!/usr/bin/env python3
"""Plays the VM process (serve) or a local client (client) for the local
connection tests, following the layout and wire written down in
lib/connect/connect.h.

  vmpeer.py serve RUNDIR CONFIG NAME ANSWER
      makes the socket directory and links, listens on NAME, accepts one
      connection, answers with ANSWER ("pid", "none" or "wrong"), takes the
      passed descriptor and its word, then answers "ping" with "pong" on it.
  vmpeer.py client RUNDIR CONFIG NAME
      finds the socket through the links, connects, prints the pid answer.
  vmpeer.py ended RUNDIR CONFIG NAME [locked]
      leaves what a VM process that ended leaves: the socket directory and
      links, and NAME bound without a listener; with "locked" it holds the
      directory's lock as a serving process does and waits for a line.

A socket whose path is too long for an address is reached through a handle
of its directory, as the library does.
"""
import array
import fcntl
import hashlib
import os
import socket
import struct
import sys
import tempfile


def out(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def link_of(rundir, config):
    real = os.path.realpath(config)
    return os.path.join(rundir, hashlib.sha256(real.encode()).hexdigest())


def address(d, dfd, name):
    path = os.path.join(d, name)
    return path if len(path.encode()) < 108 else "/proc/self/fd/%d/%s" % (dfd, name)


def make_directory(rundir, config):
    d = tempfile.mkdtemp(prefix="tqx-", dir=rundir)
    os.chmod(d, 0o700)
    os.symlink(os.path.realpath(config), os.path.join(d, "configFile"))
    os.symlink(d, link_of(rundir, config))
    return d, os.open(d, os.O_RDONLY | os.O_DIRECTORY)


def ended(rundir, config, name, locked):
    d, dfd = make_directory(rundir, config)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(address(d, dfd, name))
    s.close()
    if locked:
        fcntl.flock(dfd, fcntl.LOCK_EX)
    out("ready " + d)
    if locked:
        sys.stdin.readline()


def serve(rundir, config, name, answer):
    d, dfd = make_directory(rundir, config)
    path = os.path.join(d, name)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(address(d, dfd, name))
    os.chmod(path, 0o600)
    listener.listen(4)
    out("ready")
    conn, _ = listener.accept()
    if answer == "pid":
        conn.sendall(struct.pack("<I", os.getpid()))
    elif answer == "wrong":
        conn.sendall(struct.pack("<I", os.getpid() + 1))
    else:
        sys.stdin.readline()   # hold the connection without answering
        return
    fds = array.array("i")
    data, anc, flags, _ = conn.recvmsg(1, socket.CMSG_SPACE(4 * fds.itemsize))
    for level, kind, payload in anc:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            fds.frombytes(payload[: len(payload) - (len(payload) % fds.itemsize)])
    n = data[0] if data else 0
    word = b""
    while len(word) < n:
        word += conn.recv(n - len(word))
    out("word=%s fds=%d" % (word.decode(), len(fds)))
    if fds:
        passed = socket.socket(fileno=fds[0])
        passed.setblocking(True)   # the pair is made non-blocking
        got = passed.recv(4)
        passed.sendall(b"pong" if got == b"ping" else b"what")
        out("done")
        passed.close()
    conn.close()


def client(rundir, config, name):
    d = os.readlink(link_of(rundir, config))
    target = os.readlink(os.path.join(d, "configFile"))
    out("config=" + target)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    dfd = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
    s.connect(address(d, dfd, name))
    os.close(dfd)
    data = b""
    while len(data) < 4:
        chunk = s.recv(4 - len(data))
        if not chunk:
            break
        data += chunk
    out("pid=%d" % struct.unpack("<I", data)[0] if len(data) == 4 else "pid=none")
    s.close()


if sys.argv[1] == "serve":
    serve(*sys.argv[2:6])
elif sys.argv[1] == "ended":
    ended(*sys.argv[2:5], locked=sys.argv[5:6] == ["locked"])
else:
    client(*sys.argv[2:5])
