#!/usr/bin/env bash
# Runs every benchmark of the release tree (build/release/bench/bench_*, then
# bench/tolvik.sh) and prints one table of their ratios against their goals.
# Each program's own output goes to build/release/bench/logs/<name>.log.
# Build first: the test command builds the release tree with -DNORVANE_BENCH=ON.
#
#   bash scripts/bench.sh [name-regex]      (e.g. 'sparse|flatExtent')
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build/release/bench
filter=${1:-.}
if ! ls "$dir"/bench_* >/dev/null 2>&1; then
  echo "scripts/bench.sh: no benchmarks in $dir (configure the release tree with -DNORVANE_BENCH=ON and build it)" >&2
  exit 1
fi
bash bench/installStandin.sh
logs=$dir/logs
rm -rf "$logs"
mkdir -p "$logs"

for program in "$dir"/bench_*; do
  name=${program##*/bench_}
  [[ -x $program && $name =~ $filter ]] || continue
  echo "running $name" >&2
  if ! "$program" >"$logs/$name.log" 2>&1; then
    echo "  $name failed (see $logs/$name.log)" >&2
  fi
done
if [[ tolvik =~ $filter ]]; then
  echo "running tolvik.sh" >&2
  bash bench/tolvik.sh >"$logs/tolvik.log" 2>&1 || echo "  tolvik.sh failed" >&2
fi
if [[ powerStart =~ $filter ]]; then
  echo "running powerStart.sh" >&2
  bash bench/powerStart.sh >"$logs/powerStart.log" 2>&1 || echo "  powerStart.sh failed" >&2
fi

python3 - "$logs" <<'PY'
import os, re, sys

logs = sys.argv[1]
ansi = re.compile(r'\x1b\[[0-9;]*m')
number = r'([0-9]+(?:\.[0-9]+)?)'
goal_forms = [
    (re.compile(r'goal:?\s*(?:<=|at most|within|under)\s*' + number), 'max'),
    (re.compile(r'goal:?\s*(?:>=|at least)\s*' + number), 'min'),
]
rows = []
for log in sorted(os.listdir(logs)):
    with open(os.path.join(logs, log), errors='replace') as f:
        for line in f:
            line = ansi.sub('', line).strip()
            if 'goal' not in line or ':' not in line:
                continue
            figure, rest = line.split(':', 1)
            measured = re.search(number, rest.split('goal')[0])
            goal = None
            for form, kind in goal_forms:
                m = form.search(rest)
                if m:
                    goal = (kind, float(m.group(1)))
                    break
            if measured is None or goal is None:
                continue
            value = float(measured.group(1))
            met = value <= goal[1] if goal[0] == 'max' else value >= goal[1]
            rows.append((log[:-4], figure.strip(), value,
                         ('<= ' if goal[0] == 'max' else '>= ') + '%g' % goal[1],
                         'OK' if met else 'MISSED'))
w = max([len(r[0]) for r in rows] + [9])
f = max([len(r[1]) for r in rows] + [6])
print('%-*s  %-*s  %9s  %8s  %s' % (w, 'benchmark', f, 'figure', 'measured', 'goal', ''))
for r in rows:
    print('%-*s  %-*s  %9.3f  %8s  %s' % (w, r[0], f, r[1], r[2], r[3], r[4]))
PY
