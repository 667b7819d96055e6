#!/usr/bin/env python3
"""A VM process of its own, written from the per-VM socket layout alone: it
makes the socket directory and its links under $NORVANE_HOST_ROOT, answers
"tqx-live-fd" with its pid, takes the descriptor a client passes on
"tqx-zestro-fd" and records every byte that arrives on it.

usage: fakeVm.py <configuration path> <record file>
Prints "ready" once it listens; ends when its standard input closes, then
writes how many clients attached and how many bytes they sent to the record
file and removes what it made.
"""
import array
import hashlib
import os
import select
import socket
import struct
import sys
import tempfile


def take(conn, clients):
    """Keeps the socket a client passes with the word "local"."""
    fds = array.array("i")
    conn.settimeout(5)
    msg, anc, _, _ = conn.recvmsg(64, socket.CMSG_LEN(fds.itemsize))
    for level, kind, data in anc:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            fds.frombytes(data[:fds.itemsize])
    if msg and msg[1:1 + msg[0]] == b"local" and len(fds) == 1:
        clients.append(socket.socket(fileno=fds[0]))
        return 1
    else:
        for fd in fds:
            os.close(fd)
    return 0


def main():
    config, record = sys.argv[1], sys.argv[2]
    real = os.path.realpath(config)
    run = os.environ.get("NORVANE_HOST_ROOT", "") + "/var/run/norvane"
    os.makedirs(run, mode=0o755, exist_ok=True)
    link = os.path.join(run, hashlib.sha256(real.encode()).hexdigest())
    sockdir = tempfile.mkdtemp(prefix="tqx-", dir=run)
    os.chmod(sockdir, 0o700)
    os.symlink(real, os.path.join(sockdir, "configFile"))
    os.symlink(sockdir, link)
    listeners = {}
    for name in ("tqx-live", "tqx-zestro"):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        path = os.path.join(sockdir, name + "-fd")
        s.bind(path)
        os.chmod(path, 0o600)
        s.listen(8)
        listeners[s] = name
    pid = struct.pack("<I", os.getpid())
    clients = []
    received = 0
    attached = 0
    print("ready", flush=True)
    try:
        while True:
            ready, _, _ = select.select([sys.stdin] + list(listeners) + clients, [], [])
            for r in ready:
                if r is sys.stdin:
                    if not os.read(sys.stdin.fileno(), 64):
                        return
                elif r in listeners:
                    conn, _ = r.accept()
                    try:
                        conn.sendall(pid)
                        if listeners[r] == "tqx-zestro":
                            attached += take(conn, clients)
                    except OSError:
                        pass   # a client that only checks liveness closes at once
                    conn.close()
                else:
                    data = r.recv(65536)
                    received += len(data)
                    if not data:
                        clients.remove(r)
                        r.close()
    finally:
        with open(record, "w") as f:
            f.write("attached %d, received %d\n" % (attached, received))
        os.unlink(link)
        for name in os.listdir(sockdir):
            os.unlink(os.path.join(sockdir, name))
        os.rmdir(sockdir)


if __name__ == "__main__":
    main()
