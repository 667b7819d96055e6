#!/usr/bin/env python3
"""A VM process of its own, for tests of the programs that talk to a running
VM: written from the per-VM socket layout and the transport's frame layout
alone, it shares no code with the product's transport or its stand-in.

usage: fakeVm.py <configuration path> <rules file> <record file>

It makes the VM's socket directory and its links under $NORVANE_HOST_ROOT,
answers "tqx-live-fd" with its pid, takes the descriptor a client passes with
the word "local" on "tqx-zestro-fd" and reads transport frames from it.
Prints "ready" once it listens; ends when its standard input closes (or on
SIGTERM) and removes what it made.

The record file gets one line per event, written as it happens:
  attach                       a client handed its connection over
  detach                       that client closed it
  frame op=RPC seq=0 device=ConfigParams command=SetEntry opid=- data=0a0161120162
                               a well-formed frame; "-" is an absent field
                               (length 0), data is hex ("-" when absent)
  malformed <why>              a frame the fake refuses; it closes the client

The rules file says how requests are answered, one rule a line ("#" starts a
comment):
  <OP> <device> <command> <action> [arguments]
OP is RPC, QUERY or NOTIFY (or *), device and command are names, * for any,
or - for an absent field. The first pattern (in file order) that a frame
matches picks its rules: every line with exactly that pattern runs, in file
order. A frame that matches nothing gets no answer (a silent VM).
Actions (the answers carry the request's sequence and device):
  progress <current> <maximum>  STATUS CMD_INPROGRESS with that progress
  done [<id> <text...>]         STATUS CMD_DONE, with one message if given
  error <id> <text...>          STATUS CMD_ERROR with that message
  status <n> [<id> <text...>]   STATUS with cmdStatus n as it stands
  data <hex>|-                  DATA: CMD_DONE carrying those reply bytes
                                ("-": the data field present and empty)
  statusbytes <hex>             STATUS whose payload is these bytes as they stand
  raw <hex>                     these bytes on the stream, as they stand
  publish <device>              PUBLISH of that device
  close                         close the client's connection
"""
import array
import hashlib
import os
import select
import signal
import socket
import struct
import sys
import tempfile

OPS = {"START": 0, "RPC": 1, "STATUS": 2, "QUERY": 3, "DATA": 4, "NOTIFY": 5,
       "PUBLISH": 6, "SETISUI": 7, "HANDOFF": 8}
NAMES = {v: k for k, v in OPS.items()}
HEADER = struct.Struct("<6Q")


# ---- protobuf, the little the answers need ----

def varint(n):
    n &= (1 << 64) - 1
    out = bytearray()
    while True:
        b = n & 0x7f
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field_varint(number, value):
    return varint(number << 3) + varint(value)


def field_bytes(number, value):
    return varint(number << 3 | 2) + varint(len(value)) + value


def status_message(cmd_status, progress=None, msg=None, data=None):
    """A ZestroTransportStatus: 1 cmdStatus, 2 progress, 3 msg, 4 data."""
    out = field_varint(1, cmd_status)
    if progress is not None:
        out += field_bytes(2, field_varint(1, progress[0]) + field_varint(2, progress[1]))
    if msg is not None:
        ident, text = msg
        out += field_bytes(3, field_bytes(1, ident.encode()) + field_bytes(2, text.encode()))
    if data is not None:
        out += field_bytes(4, data)
    return out


def frame(op, seq, device=None, data=b""):
    dev = device.encode() + b"\0" if device is not None else b""
    return HEADER.pack(op, seq, len(dev), 0, 0, len(data)) + dev + data


# ---- the rules ----

def read_rules(path):
    rules = []
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].split()
            if not line:
                continue
            if len(line) < 4:
                raise SystemExit("fakeVm: a rule needs OP device command action: %r" % line)
            rules.append((tuple(line[:3]), line[3], line[4:]))
    return rules


def matches(pattern, op, device, command):
    def one(want, have):
        return want == "*" or (want == "-" and have is None) or want == have
    return one(pattern[0], op) and one(pattern[1], device) and one(pattern[2], command)


def message(args):
    return (args[0], " ".join(args[1:])) if args else None


def answer(rules, op, seq, device, command):
    """The bytes that answer a request and whether the connection closes after them."""
    picked = next((p for p, _, _ in rules if matches(p, op, device, command)), None)
    out, close = b"", False
    for pattern, action, args in rules:
        if pattern != picked:
            continue
        if action == "progress":
            body = status_message(1, progress=(int(args[0]), int(args[1])))
        elif action == "done":
            body = status_message(0, msg=message(args))
        elif action == "error":
            body = status_message(2, msg=message(args))
        elif action == "status":
            body = status_message(int(args[0]), msg=message(args[1:]))
        elif action == "statusbytes":
            body = bytes.fromhex(args[0])
        elif action == "data":
            out += frame(OPS["DATA"], seq, device,
                         status_message(0, data=b"" if args[0] == "-" else bytes.fromhex(args[0])))
            continue
        elif action == "raw":
            out += bytes.fromhex(args[0])
            continue
        elif action == "publish":
            out += frame(OPS["PUBLISH"], 0, args[0])
            continue
        elif action == "close":
            close = True
            break
        else:
            raise SystemExit("fakeVm: unknown action %r" % action)
        out += frame(OPS["STATUS"], seq, device, body)
    return out, close


# ---- the sockets ----

class Client:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""


def take(conn):
    """The socket a client passes with the word "local", or None."""
    fds = array.array("i")
    conn.settimeout(5)
    msg, anc, _, _ = conn.recvmsg(64, socket.CMSG_LEN(fds.itemsize))
    for level, kind, data in anc:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            fds.frombytes(data[:len(data) - len(data) % fds.itemsize])
    if msg and msg[1:1 + msg[0]] == b"local" and len(fds) == 1:
        return socket.socket(fileno=fds[0])
    for fd in fds:
        os.close(fd)
    return None


def text_field(raw):
    """A text field's value, None when absent; False when it lacks its NUL."""
    if not raw:
        return None
    if raw[-1:] != b"\0":
        return False
    return raw[:-1].decode("utf-8", "replace")


def frames(client, note):
    """The complete frames in the client's buffer; None after a malformed one."""
    out = []
    while len(client.buffer) >= HEADER.size:
        op, seq, dl, cl, ol, datal = HEADER.unpack_from(client.buffer)
        why = None
        if op > 8:
            why = "opcode %d" % op
        elif dl > 32 or cl > 64 or ol > 129:
            why = "field lengths %d %d %d" % (dl, cl, ol)
        elif dl + cl + ol + datal > 2147483647:
            why = "payload length %d" % (dl + cl + ol + datal)
        if why is not None:
            note("malformed " + why)
            return None
        end = HEADER.size + dl + cl + ol + datal
        if len(client.buffer) < end:
            break
        at = HEADER.size
        fields = []
        for n in (dl, cl, ol):
            fields.append(client.buffer[at:at + n])
            at += n
        data = client.buffer[at:end]
        client.buffer = client.buffer[end:]
        texts = [text_field(f) for f in fields]
        if False in texts:
            note("malformed text field without its NUL")
            return None
        note("frame op=%s seq=%d device=%s command=%s opid=%s data=%s" % (
            NAMES[op], seq, *[t if t is not None else "-" for t in texts],
            data.hex() if data else "-"))
        out.append((NAMES[op], seq, texts[0], texts[1]))
    return out


def main():
    config, rules_path, record_path = sys.argv[1], sys.argv[2], sys.argv[3]
    rules = read_rules(rules_path)
    record = open(record_path, "a")

    def note(line):
        record.write(line + "\n")
        record.flush()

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
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    pid = struct.pack("<I", os.getpid())
    clients = {}
    print("ready", flush=True)
    try:
        while True:
            ready, _, _ = select.select([sys.stdin] + list(listeners) + list(clients), [], [])
            for r in ready:
                if r is sys.stdin:
                    if not os.read(sys.stdin.fileno(), 64):
                        return
                elif r in listeners:
                    conn, _ = r.accept()
                    try:
                        conn.sendall(pid)
                        if listeners[r] == "tqx-zestro":
                            passed = take(conn)
                            if passed is not None:
                                clients[passed] = Client(passed)
                                note("attach")
                    except OSError:
                        pass   # a client that only checks liveness closes at once
                    conn.close()
                else:
                    client = clients[r]
                    try:
                        data = r.recv(65536)
                    except OSError:
                        data = b""
                    client.buffer += data
                    got = frames(client, note) if data else None
                    close = got is None
                    for op, seq, device, command in got or []:
                        out, close = answer(rules, op, seq, device, command)
                        try:
                            r.sendall(out)
                        except OSError:
                            close = True
                        if close:
                            break
                    if close:
                        note("detach")
                        del clients[r]
                        r.close()
    finally:
        for c in list(clients):
            c.close()
        record.close()
        os.unlink(link)
        for name in os.listdir(sockdir):
            os.unlink(os.path.join(sockdir, name))
        os.rmdir(sockdir)


if __name__ == "__main__":
    main()
