#!/usr/bin/env python3
"""A VM process's automation socket of its own, for the tests: written from
the per-VM socket layout and the automation message layout alone, it shares
no code with the product or its stand-in.

usage: automationPeer.py <configuration path> <record file> [options]
  --key HEX        the raw data-file key: every request must be signed with it
  --dir-mode OCT   the socket directory's mode (default 700)
  --dir-owner UID  the socket directory's owner (default ours)
  --as-uid UID     serve clients as this user (after listening)
  --silent OP      never answer this op code
  --unknown OP     answer this op code with 3001 (may repeat)
  --answer OP=ERR:RFLAGS:HEX   answer this op code with that error, response
                   flags and body (repeat for the next requests of the op;
                   the last one stays); ERR may be E/X, X the additional error
  --tools N        the tools state reported (default 2)
  --old-tools 1    the tools report none of the guest capabilities 4540-4568

It makes the socket directory and its links under $NORVANE_HOST_ROOT,
listens on "testAutomation-fd", answers each connection with its pid, takes
the descriptor passed with "local" and answers automation requests on it.
Prints "ready" once it listens; ends when its standard input closes (or on
SIGTERM) and removes what it made.  The record gets one line per request:
  req op=<n> cflags=<common flags> rflags=<request flags> total=<n>
      signed=<0|1> nonce=<trailer nonce> count=<trailer count> mac=<ok|bad|->
      ctype=<credential type> cred=<credential length> body=<hex of the body>
"""
import hashlib
import hmac
import os
import select
import signal
import socket
import struct
import sys
import tempfile

MAGIC = 0xd00d0001


def props(items):
    out = b''
    for pid, kind, value in items:
        if kind == 'i':
            out += struct.pack('<iii', pid, 1, 4) + struct.pack('<i', value)
        elif kind == 's':
            raw = value.encode() + b'\0'
            out += struct.pack('<iii', pid, 2, len(raw)) + raw
        elif kind == 'b':
            out += struct.pack('<iii', pid, 3, 1) + bytes([value])
    return out


def response(reqid, error, body, rflags=0, extra=0):
    head = struct.pack('<IHIIIIB', MAGIC, 5, 51 + len(body), 51, len(body), 0, 0)
    head += struct.pack('<QIIIII', reqid, rflags, 0xffffffff, error, extra, 0)
    return head + body


def with_list(items):
    raw = props(items)
    return struct.pack('<I', len(raw)) + raw


def main():
    config, record = sys.argv[1], sys.argv[2]
    opts = sys.argv[3:]
    key = None
    dir_mode = 0o700
    dir_owner = None
    as_uid = None
    silent = set()
    unknown = set()
    answers = {}
    tools = 2
    old_tools = False
    i = 0
    while i < len(opts):
        name, value = opts[i], opts[i + 1]
        i += 2
        if name == '--key':
            key = bytes.fromhex(value)
        elif name == '--dir-mode':
            dir_mode = int(value, 8)
        elif name == '--dir-owner':
            dir_owner = int(value)
        elif name == '--as-uid':
            as_uid = int(value)
        elif name == '--silent':
            silent.add(int(value))
        elif name == '--unknown':
            unknown.add(int(value))
        elif name == '--answer':
            op, rest = value.split('=', 1)
            err, rflags, body = rest.split(':', 2)
            err, _, extra = err.partition('/')
            answers.setdefault(int(op), []).append(
                (int(err), int(extra or 0), int(rflags), bytes.fromhex(body)))
        elif name == '--tools':
            tools = int(value)
        elif name == '--old-tools':
            old_tools = value == '1'
    root = os.environ.get('NORVANE_HOST_ROOT', '')
    run = root + '/var/run/norvane'
    os.makedirs(run, exist_ok=True)
    real = os.path.realpath(config)
    link = os.path.join(run, hashlib.sha256(real.encode()).hexdigest())
    directory = tempfile.mkdtemp(prefix='tqx-', dir=run)
    os.chmod(directory, dir_mode)
    os.symlink(real, os.path.join(directory, 'configFile'))
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(directory, link)
    path = os.path.join(directory, 'testAutomation-fd')
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    os.chmod(path, 0o666 if as_uid is not None else 0o600)
    out = open(record, 'a', buffering=1)
    if dir_owner is not None:
        os.chown(directory, dir_owner, -1)
    if as_uid is not None:
        # A listener's peer credentials are those it had when it listened.
        os.setresuid(as_uid, as_uid, -1)
    listener.listen(8)

    def cleanup(*_):
        try:
            if as_uid is not None:
                os.setresuid(0, 0, 0)
        except OSError:
            pass
        for p in (path, os.path.join(directory, 'configFile'), link):
            try:
                os.unlink(p)
            except OSError:
                pass
        try:
            os.rmdir(directory)
        except OSError:
            pass
        os._exit(0)

    signal.signal(signal.SIGTERM, cleanup)
    print('ready', flush=True)
    clients = {}
    while True:
        fds = [sys.stdin, listener] + list(clients)
        ready, _, _ = select.select(fds, [], [])
        if sys.stdin in ready and not os.read(sys.stdin.fileno(), 64):
            cleanup()
        if listener in ready:
            conn, _ = listener.accept()
            conn.sendall(struct.pack('<I', os.getpid()))
            msg, fdsr, _, _ = socket.recv_fds(conn, 64, 1)
            conn.close()
            if not fdsr or msg[1:1 + msg[0]] != b'local':
                for f in fdsr:
                    os.close(f)
                continue
            client = socket.socket(fileno=fdsr[0])
            clients[client] = {'buf': b'', 'nonce': 0, 'last': None}
        for client in [c for c in ready if c in clients]:
            state = clients[client]
            data = client.recv(65536)
            if not data:
                del clients[client]
                client.close()
                continue
            state['buf'] += data
            while len(state['buf']) >= 51:
                buf = state['buf']
                total = struct.unpack_from('<I', buf, 6)[0]
                if len(buf) < total:
                    break
                m, state['buf'] = buf[:total], buf[total:]
                serve(client, state, m, key, silent, unknown, out, answers, tools, old_tools)


def serve(client, state, m, key, silent, unknown, out, answers, tools, old_tools):
    cflags = m[22]
    op, rflags = struct.unpack_from('<II', m, 23)
    reqid = struct.unpack_from('<Q', m, 35)[0]
    is_signed = 1 if rflags & 0x10 else 0
    nonce = count = '-'
    mac = '-'
    ok = True
    if is_signed and len(m) >= 95:
        n, c = struct.unpack_from('<QI', m, len(m) - 44)
        nonce, count = n, c
        if key is not None:
            want = hmac.new(key, m[:-32], hashlib.sha256).digest()
            mac = 'ok' if hmac.compare_digest(want, m[-32:]) else 'bad'
    if key is not None:
        ok = (is_signed and mac == 'ok' and nonce == state['nonce'] and
              (state['last'] is None or count > state['last']))
        if ok:
            state['last'] = count
    body_length, cred_length = struct.unpack_from('<II', m, 14)
    ctype = struct.unpack_from('<I', m, 47)[0]
    out.write('req op=%d cflags=%d rflags=%d total=%d signed=%d nonce=%s count=%s mac=%s '
              'ctype=%d cred=%d body=%s\n' %
              (op, cflags, rflags, len(m), is_signed, nonce, count, mac, ctype, cred_length,
               m[51:51 + body_length].hex()))
    if op in silent:
        return
    if not ok:
        client.sendall(response(reqid, 35, b''))
        return
    if op in unknown:
        client.sendall(response(reqid, 3001, b''))
        return
    if op in answers:
        queue = answers[op]
        err, extra, resp_flags, body = queue.pop(0) if len(queue) > 1 else queue[0]
        client.sendall(response(reqid, err, body, resp_flags, extra))
        return
    if op == 174:
        state['nonce'] = 0x1122334455667788
        body = struct.pack('<Q', state['nonce'])
    elif op == 50:
        body = with_list([(129, 'i', 8), (152, 'i', tools), (4502, 'i', 1)])
    elif op == 83:
        text = b'type=key;cipher=AES-256;key=' + __import__('base64').b64encode(os.urandom(32))
        body = bytes(8) + struct.pack('<II', len(text), 1) + text
    elif op == 151:
        body = with_list([])
    elif op == 62:
        body = with_list([(152, 'i', tools), (4500, 's', '12.1.0')] +
                         ([] if old_tools else [(i, 'b', 1) for i in range(4540, 4569)]))
    else:
        client.sendall(response(reqid, 3001, b''))
        return
    client.sendall(response(reqid, 0, body))


if __name__ == '__main__':
    main()
