#!/usr/bin/env bash
# Times `tolvik <vm> Chipset query`, `Ethernet query` and `MKS query` as whole processes
# (start-up, preferences, log file, loading the configuration, the query, the
# YAML output) against `cat` of the same configuration file, and prints the
# ratios, and `ConfigParams query` of a 10,000-entry configuration against
# `cat` of that file.  Goal: under 10x `cat`.  Not a test: run it by hand on the release
# build (bash scripts/main-job.sh builds it).
#
#   bash bench/tolvik.sh [runs]      (default 300 runs a round, best of 5 rounds)
set -euo pipefail
cd "$(dirname "$0")/.."

tolvik=${TOLVIK:-build/release/bin/tolvik}
runs=${1:-300}
rounds=5
if [ ! -x "$tolvik" ]; then
  echo "bench/tolvik.sh: $tolvik is not built (bash scripts/main-job.sh builds it)" >&2
  exit 1
fi

# A copy of the sample VM, and a home and temporary directory (for the log
# files) of its own.  The host is the real one: the start-up reads what a
# user's run reads (os-release and the rest), so its cost shows.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/tmp"
cp samples/basic/basic.tqx "$work/vm.tqx"
export HOME="$work/home" TMPDIR="$work/tmp"

# A configuration of 10,000 entries for ConfigParams query.
{
  cat samples/basic/basic.tqx
  for ((i = 0; i < 10000; i++)); do
    echo "bench.device$((i / 10)).setting$((i % 10)) = \"value $i with some text\""
  done
} >"$work/big.tqx"

"$tolvik" "$work/vm.tqx" Chipset query >/dev/null   # warm the caches
"$tolvik" "$work/big.tqx" ConfigParams query >/dev/null

# Nanoseconds per run of the command, the best round of $rounds.
per_run() {
  local best=0 round i start end took
  for ((round = 0; round < rounds; round++)); do
    start=$(date +%s%N)
    for ((i = 0; i < runs; i++)); do
      "$@" >/dev/null
    done
    end=$(date +%s%N)
    took=$(((end - start) / runs))
    if [ "$best" -eq 0 ] || [ "$took" -lt "$best" ]; then
      best=$took
    fi
  done
  echo "$best"
}

cat_ns=$(per_run cat "$work/vm.tqx")
tolvik_ns=$(per_run "$tolvik" "$work/vm.tqx" Chipset query)
ethernet_ns=$(per_run "$tolvik" "$work/vm.tqx" Ethernet query)
mks_ns=$(per_run "$tolvik" "$work/vm.tqx" MKS query)
big_runs=$((runs / 10 > 0 ? runs / 10 : 1))
big_cat_ns=$(runs=$big_runs per_run cat "$work/big.tqx")
big_ns=$(runs=$big_runs per_run "$tolvik" "$work/big.tqx" ConfigParams query)

awk -v t="$tolvik_ns" -v e="$ethernet_ns" -v m="$mks_ns" -v c="$cat_ns" -v n="$runs" \
    -v b="$big_ns" -v bc="$big_cat_ns" 'BEGIN {
  printf "cat:    %8.1f us per run (%d runs a round)\n", c / 1000, n
  printf "tolvik: %8.1f us per run\n", t / 1000
  printf "Chipset query: %.2f x cat (goal: under 10)\n", t / c
  printf "Ethernet query: %.2f x cat, %.1f us per run (goal: under 10)\n", e / c, e / 1000
  printf "MKS query: %.2f x cat, %.1f us per run (goal: under 10)\n", m / c, m / 1000
  printf "ConfigParams query, 10k entries: %.2f x cat of that file, %.1f us per run (goal: <= 10)\n", b / bc, b / 1000
  printf "cat of that file: %8.1f us per run\n", bc / 1000
}'
