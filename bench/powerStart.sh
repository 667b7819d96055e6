#!/usr/bin/env bash
# Times `tolvik vm.tqx Power Start` until it exits (the VM process launched,
# connected, powered on, and tolvik gone) against starting the VM-process
# stand-in directly: spawned on a socket pair, its START read, a
# Bootstrap.PowerOn request sent and its done read.  20 runs of each,
# alternating; every VM process is ended by its pid outside the timing.
# On the real host root: the host finds the stand-in where its
# "/etc/norvane/config" says (bench/installStandin.sh names this build).
# Goal: at most 1.3x.  Not a test: run it by hand on the release build.
#
#   bash bench/powerStart.sh [runs]      (default 20 of each)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD:-build/release}
runs=${1:-20}
for program in "$build/bin/tolvik" "$build/bin/norvane-tqx"; do
  if [ ! -x "$program" ]; then
    echo "bench/powerStart.sh: $program is not built" >&2
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/tmp"
if ! grep -qxF "libdir = \"$(cd "$build" && pwd)\"" /etc/norvane/config 2>/dev/null; then
  echo "bench/powerStart.sh: /etc/norvane/config does not name $build: run bash bench/installStandin.sh first" >&2
  exit 1
fi
export HOME="$work/home" TMPDIR="$work/tmp"

python3 - "$build" "$work" "$runs" <<'PY'
import os, signal, socket, struct, subprocess, sys, time

build, work, runs = os.path.abspath(sys.argv[1]), sys.argv[2], int(sys.argv[3])
tolvik = os.path.join(build, "bin", "tolvik")
tqx = os.path.join(build, "bin", "norvane-tqx")
HEADER = struct.Struct("<6Q")
RPC, STATUS, START = 1, 2, 0
vmText = ('.encoding = "UTF-8"\nconfig.version = "8"\nvirtualHW.version = "19"\n'
          'memsize = "1024"\n')


def new_vm(name):
    d = os.path.join(work, name)
    os.makedirs(d, exist_ok=True)
    path = os.path.join(d, "vm.tqx")
    with open(path, "w") as f:
        f.write(vmText)
    return d, path


def read_frame(sock):
    def exact(n):
        out = b""
        while len(out) < n:
            chunk = sock.recv(n - len(out))
            if not chunk:
                raise SystemExit("powerStart: the stand-in closed its socket")
            out += chunk
        return out
    op, seq, dl, cl, ol, datal = HEADER.unpack(exact(HEADER.size))
    exact(dl + cl + ol + datal)
    return op, seq


def end(pid):
    """Ends the VM process by its pid and waits until it is gone."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            if os.waitpid(pid, os.WNOHANG)[0] == pid:
                return
        except ChildProcessError:
            pass
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        with open("/proc/%d/stat" % pid) as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                return
        time.sleep(0.002)
    os.kill(pid, signal.SIGKILL)


def record_pid(d):
    import json
    with open(os.path.join(d, "norvane-tqx.record")) as f:
        return json.load(f)["pid"]


def run_tolvik(i):
    d, path = new_vm("tolvik%d" % i)
    start = time.perf_counter()
    r = subprocess.run([tolvik, path, "Power", "Start"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    took = time.perf_counter() - start
    if r.returncode != 0:
        raise SystemExit("powerStart: tolvik failed: %s" % r.stderr.decode())
    end(record_pid(d))
    return took


def power_on_request():
    # Bootstrap_PowerOn: 1 paused, 2 soft, both false.
    data = b"\x08\x00\x10\x00"
    device, command = b"Bootstrap\0", b"PowerOn\0"
    return HEADER.pack(RPC, 0, len(device), len(command), 0, len(data)) + device + command + data


def run_direct(i):
    d, path = new_vm("direct%d" % i)
    start = time.perf_counter()
    ours, theirs = socket.socketpair()
    fd = theirs.fileno()
    proc = subprocess.Popen([tqx, "-@", "transport=%d;msgs=ui" % fd, path], pass_fds=(fd,),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    theirs.close()
    op, _ = read_frame(ours)
    if op != START:
        raise SystemExit("powerStart: expected START, got op %d" % op)
    ours.sendall(power_on_request())
    while True:
        op, seq = read_frame(ours)
        if op == STATUS and seq == 0:
            break
    took = time.perf_counter() - start
    ours.close()
    end(proc.pid)
    return took


run_tolvik(-1)   # warm the caches
run_direct(-1)
tolvik_times, direct_times = [], []
for i in range(runs):
    tolvik_times.append(run_tolvik(i))
    direct_times.append(run_direct(i))


def median(xs):
    xs = sorted(xs)
    n = len(xs)
    return xs[n // 2] if n % 2 else (xs[n // 2 - 1] + xs[n // 2]) / 2


t, b = median(tolvik_times), median(direct_times)
print("tolvik Power Start: median %.1f ms (%d runs)" % (t * 1000, runs))
print("stand-in started directly: median %.1f ms (%d runs)" % (b * 1000, runs))
print("Power Start: %.2f x starting the stand-in directly (goal: at most 1.3)" % (t / b))
PY
