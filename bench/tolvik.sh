#!/usr/bin/env bash
# Times `tolvik <vm> Chipset query`, `Ethernet query` and `MKS query` as whole processes
# (start-up, preferences, log file, loading the configuration, the query, the
# YAML output) against `cat` of the same configuration file, and prints the
# ratios, `ConfigParams query` of a 10,000-entry configuration against
# `cat` of that file, and `tolvik --version` (start-up and log file alone)
# against `true`.  Goals: Chipset query at most 5x `cat`, the others under 10x.  Not a test: run it by hand on the release
# build (bash scripts/main-job.sh builds it).
#
#   bash bench/tolvik.sh [runs]      (default 300 runs a round, medians of 7 rounds; ROUNDS= changes it)
#
# BASELIB=<directory of another build's libraries> also times, in every
# round, the Chipset query and --version of the same binary over those
# libraries and over its own, both through LD_LIBRARY_PATH (so both pay the
# same search), and prints this build's time against theirs.
set -euo pipefail
cd "$(dirname "$0")/.."

tolvik=${TOLVIK:-build/release/bin/tolvik}
runs=${1:-300}
rounds=${ROUNDS:-7}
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

# Nanoseconds per run of the command over $1 runs.
per_run() {
  local n=$1 i start end
  shift
  start=$(date +%s%N)
  for ((i = 0; i < n; i++)); do
    "$@" >/dev/null
  done
  end=$(date +%s%N)
  echo $(((end - start) / n))
}

# Each round times every command and the cat it is compared with one after
# the other, so that both sides of a ratio see the same load; the figures
# are the medians over the rounds (of each round's ratio, and of the times).
big_runs=$((runs / 10 > 0 ? runs / 10 : 1))
samples=$work/samples
: >"$samples"
for ((round = 0; round < rounds; round++)); do
  c=$(per_run "$runs" cat "$work/vm.tqx")
  t=$(per_run "$runs" "$tolvik" "$work/vm.tqx" Chipset query)
  e=$(per_run "$runs" "$tolvik" "$work/vm.tqx" Ethernet query)
  m=$(per_run "$runs" "$tolvik" "$work/vm.tqx" MKS query)
  bc=$(per_run "$big_runs" cat "$work/big.tqx")
  b=$(per_run "$big_runs" "$tolvik" "$work/big.tqx" ConfigParams query)
  tr=$(per_run "$runs" /bin/true)   # the program, not the shell's builtin
  v=$(per_run "$runs" "$tolvik" --version)
  if [ -n "${BASELIB:-}" ]; then
    own=$(cd "$(dirname "$tolvik")/../lib" && pwd)
    ot=$(export LD_LIBRARY_PATH=$own; per_run "$runs" "$tolvik" "$work/vm.tqx" Chipset query)
    bt=$(export LD_LIBRARY_PATH=$BASELIB; per_run "$runs" "$tolvik" "$work/vm.tqx" Chipset query)
    ov=$(export LD_LIBRARY_PATH=$own; per_run "$runs" "$tolvik" --version)
    bv=$(export LD_LIBRARY_PATH=$BASELIB; per_run "$runs" "$tolvik" --version)
    echo "$c $t $e $m $bc $b $tr $v $ot $bt $ov $bv" >>"$samples"
  else
    echo "$c $t $e $m $bc $b $tr $v" >>"$samples"
  fi
done

awk -v n="$runs" '
function median(column,    i, k, v, tmp, count) {
  count = 0
  for (i = 1; i <= NR; i++) v[++count] = value[i, column]
  for (i = 2; i <= count; i++) {
    tmp = v[i]
    for (k = i - 1; k >= 1 && v[k] > tmp; k--) v[k + 1] = v[k]
    v[k + 1] = tmp
  }
  return count % 2 ? v[(count + 1) / 2] : (v[count / 2] + v[count / 2 + 1]) / 2
}
{
  for (i = 1; i <= 8; i++) value[NR, i] = $i
  value[NR, 9] = $2 / $1; value[NR, 10] = $3 / $1; value[NR, 11] = $4 / $1; value[NR, 12] = $6 / $5
  value[NR, 13] = $8 / $7
  if (NF >= 12) { base = 1; value[NR, 14] = $9 / $10; value[NR, 15] = $11 / $12 }
}
END {
  printf "cat:    %8.1f us per run (%d runs a round, %d rounds)\n", median(1) / 1000, n, NR
  printf "tolvik: %8.1f us per run\n", median(2) / 1000
  printf "Chipset query: %.2f x cat (goal: at most 5)\n", median(9)
  printf "Ethernet query: %.2f x cat, %.1f us per run (goal: under 10)\n", median(10), median(3) / 1000
  printf "MKS query: %.2f x cat, %.1f us per run (goal: under 10)\n", median(11), median(4) / 1000
  printf "ConfigParams query, 10k entries: %.2f x cat of that file, %.1f us per run (goal: <= 10)\n", median(12), median(6) / 1000
  printf "cat of that file: %8.1f us per run\n", median(5) / 1000
  printf "tolvik --version: %.2f x true, %.1f us per run; true %.1f us (reported)\n", median(13), median(8) / 1000, median(7) / 1000
  if (base) {
    printf "over BASELIB: Chipset query this build / that %.3fx, --version %.3fx\n", median(14), median(15)
  }
}' "$samples"
