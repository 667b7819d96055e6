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
# The timed scripts, but for the stand-in installer and the wrappers of a
# program that already ran above.
for script in bench/*.sh; do
  name=${script##*/}
  name=${name%.sh}
  [[ $name != installStandin && ! -x $dir/bench_$name && $name =~ $filter ]] || continue
  echo "running $name.sh" >&2
  if ! bash "$script" >"$logs/$name.log" 2>&1; then
    echo "  $name.sh failed (see $logs/$name.log)" >&2
  fi
done

python3 - "$logs" <<'PY'
import os, re, sys

# Every line that states a goal gives a row.  The figure is the text before
# the first ": "; the measured value is the number the line calls its ratio
# ("ratio 1.29x"), else the first number after that ": ".  A goal reads
# "(goal: <= 3)", "(goal at most 12x)", "(goal >= 0.9)", ... ; one without a
# comparison ("(goal 1.5x, OK)") is an upper bound.  A heading such as
# "X / Y (CPU time; goal <= 1.5):" gives its goal to the indented
# "  <name> <ratio>" lines under it.  Side goals, "(goal -)" and "(no goal)"
# give no row.
logs = sys.argv[1]
ansi = re.compile(r'\x1b\[[0-9;]*m')
number = r'([0-9]+(?:\.[0-9]+)?)'
goal_form = re.compile(r'(?:\(|;\s*)goal:?\s*(<=|>=|at most|at least|within|under)?\s*' + number)
minimum = {'>=', 'at least'}
named_ratio = re.compile(r'\bratio\s+' + number)
heading_row = re.compile(r'^\s+(\S+)\s+' + number)


def bound(m):
    kind = 'min' if m.group(1) in minimum else 'max'
    return kind, float(m.group(2))


rows = []
for log in sorted(os.listdir(logs)):
    heading = None
    with open(os.path.join(logs, log), errors='replace') as f:
        for raw in f:
            line = ansi.sub('', raw).rstrip()
            if heading is not None:
                m = heading_row.match(line)
                if m:
                    rows.append((log[:-4], heading[0] + ', ' + m.group(1), float(m.group(2)),
                                 heading[1]))
                    continue
                heading = None
            line = line.strip()
            goal = goal_form.search(line)
            if goal is None:
                continue
            before = line[:goal.start()]
            if ': ' not in before:
                if line.endswith(':'):
                    heading = (re.sub(r'\s*\([^)]*$', '', before).strip(), bound(goal))
                continue
            figure, rest = before.split(': ', 1)
            measured = named_ratio.search(rest) or re.search(number, rest)
            if measured is None:
                continue
            rows.append((log[:-4], figure.strip(), float(measured.group(1)), bound(goal)))

w = max([len(r[0]) for r in rows] + [9])
f = max([len(r[1]) for r in rows] + [6])
print('%-*s  %-*s  %9s  %8s  %s' % (w, 'benchmark', f, 'figure', 'measured', 'goal', ''))
for name, figure, value, (kind, limit) in rows:
    met = value <= limit if kind == 'max' else value >= limit
    print('%-*s  %-*s  %9.3f  %8s  %s' % (w, name, f, figure, value,
                                         ('<= ' if kind == 'max' else '>= ') + '%g' % limit,
                                         'OK' if met else 'MISSED'))
PY
