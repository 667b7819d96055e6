#!/usr/bin/env bash
# Times `brennet -T halbr list` as a whole process (the API's start, the
# host services in process, the run-directory search and the shutdown)
# against `true`: 7 rounds that each time both 15 times, one after the
# other so that both see the same load, and the median of the rounds' medians
# and of their ratios.  Goal: at most 10x.  Runs on the real host root with a private HOME and TMPDIR.  Not
# a test: run it by hand on the release build.
#
#   bash bench/brennet.sh            (BUILD=<release tree>, default build/release)
#
# BASELIB=<directory of another build's libraries> also times the same
# binary over those libraries in every round (through LD_LIBRARY_PATH) and
# prints this build's wall and CPU time against theirs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/release}
ninja -C "$build" -j4 brennet >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/tmp"
export HOME="$work/home" TMPDIR="$work/tmp"
python3 - "$PWD/$build/bin/brennet" <<'PY'
import os, statistics, subprocess, sys, time
baselib = os.environ.get("BASELIB")
def median(cmd, runs=15, env=None):
    """Median wall time and median CPU time (user + system) of the runs."""
    times = []
    cpus = []
    for _ in range(runs):
        t = time.perf_counter()
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        _, _, usage = os.wait4(p.pid, 0)
        times.append(time.perf_counter() - t)
        cpus.append(usage.ru_utime + usage.ru_stime)
    return statistics.median(times), statistics.median(cpus)
rounds = []
bases = []
for _ in range(7):
    b, bc = median([sys.argv[1], "-T", "halbr", "list"])
    t, tc = median(["true"])
    rounds.append((b, t, b / t, bc, tc))
    if baselib:
        env = dict(os.environ, LD_LIBRARY_PATH=baselib)
        o, oc = median([sys.argv[1], "-T", "halbr", "list"], env=env)
        bases.append((b / o, bc / oc, o, oc))
brennet = statistics.median(r[0] for r in rounds)
true = statistics.median(r[1] for r in rounds)
ratio = statistics.median(r[2] for r in rounds)
print("brennet -T halbr list: median %.2f ms (CPU %.2f ms)" %
      (brennet * 1000, statistics.median(r[3] for r in rounds) * 1000))
print("true:                  median %.2f ms (CPU %.2f ms)" %
      (true * 1000, statistics.median(r[4] for r in rounds) * 1000))
print("brennet -T halbr list / true: %.1fx (goal: at most 10x)" % ratio)
if bases:
    print("over BASELIB's libraries: median %.2f ms (CPU %.2f ms); this build / that: "
          "wall %.2fx, CPU %.2fx" %
          (statistics.median(r[2] for r in bases) * 1000,
           statistics.median(r[3] for r in bases) * 1000,
           statistics.median(r[0] for r in bases), statistics.median(r[1] for r in bases)))
# On a loaded machine the start of any process slows down, true's most of
# all: brennet's CPU time beside the ratio tells whether brennet itself got
# faster.
PY
