#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz tree (cmake -DNORVANE_FUZZ=ON, built
# with the target fuzz_all) for a few seconds on its seed corpus in
# fuzz/corpus/<name>/, a few targets at a time, and fails when one crashes,
# leaks or hangs: the smoke run CI makes.  New inputs go to a scratch
# directory, never into the seeds.  Prints each target's executions per
# second.
#   scripts/fuzz-smoke.sh [<fuzz tree>]   (FUZZ_SECONDS, FUZZ_JOBS to change)
set -euo pipefail
cd "$(dirname "$0")/.."

root=$(pwd)
tree=$(cd "${1:-build/fuzz}" && pwd)
seconds=${FUZZ_SECONDS:-3}
jobs=${FUZZ_JOBS:-4}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

targets=()
for src in fuzz/*.cc; do
  name=$(basename "$src" .cc)
  [ "$name" = replay_main ] && continue
  if [ ! -x "$tree/fuzz/fuzz_$name" ]; then
    echo "fuzz-smoke: $tree/fuzz/fuzz_$name is not built" >&2
    exit 1
  fi
  targets+=("$name")
done

run_one() {
  local name=$1 tree=$2 seconds=$3 scratch=$4 root=$5
  mkdir -p "$scratch/$name"
  # Crash files land in the scratch directory too (the working directory).
  if ! (cd "$scratch" && "$tree/fuzz/fuzz_$name" -max_total_time="$seconds" \
          -timeout=20 -print_final_stats=1 "$scratch/$name" "$root/fuzz/corpus/$name") \
       >"$scratch/$name.log" 2>&1; then
    echo "fuzz-smoke: fuzz_$name failed:" >&2
    tail -n 40 "$scratch/$name.log" >&2
    return 1
  fi
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/$name.log")
  printf '  %-16s %8d runs  %7d exec/s\n' "$name" "${runs:-0}" "$(( ${runs:-0} / seconds ))"
}
export -f run_one

echo "fuzz smoke run: ${#targets[@]} targets, ${seconds}s each"
printf '%s\n' "${targets[@]}" |
  xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$tree" "$seconds" "$scratch" "$root"
