#!/usr/bin/env bash
# Starts N copies of one test program at once and counts the copies that
# fail: a test that passes alone but loses a race on a busy machine shows
# here as failures out of N.
#
#   bash scripts/stress-test.sh [-n COPIES] [-t SECONDS] [-o DIR] PROGRAM [ARGS...]
#
#   -n  copies started together (default 30)
#   -t  time limit of each copy, in seconds (default 600): a copy still
#       running then is killed and counts as failed
#   -o  keep each copy's output in DIR/copy-<i>.log (default: a temporary
#       folder, removed when every copy passed)
#
# Example:
#   bash scripts/stress-test.sh -n 30 build/dev/lib/vmhostsvcs/vmhostsvcs_tests \
#       --gtest_filter=VmhsStartTest.DiskLibrarySettings
#
# Each copy runs in the program's own folder, as CTest runs it.  Prints one
# line "stress: <passed> of <copies> copies passed (<program> <args>)", the
# end of each failed copy's output, and exits 1 when any copy failed.
set -u

copies=30
limit=600
outDir=""

usage() {
   sed -n '2,/^set -u/p' "$0" | sed -e '/^set -u/d' -e 's/^# \{0,1\}//' >&2
   exit 2
}

while getopts "n:t:o:h" opt; do
   case "$opt" in
   n) copies=$OPTARG ;;
   t) limit=$OPTARG ;;
   o) outDir=$OPTARG ;;
   *) usage ;;
   esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || usage
case "$copies$limit" in
*[!0-9]*) echo "stress-test: -n and -t take whole numbers" >&2; exit 2 ;;
esac
[ "$copies" -ge 1 ] && [ "$limit" -ge 1 ] || { echo "stress-test: -n and -t must be at least 1" >&2; exit 2; }

program=$1
shift
if [ ! -x "$program" ]; then
   echo "stress-test: not an executable program: $program" >&2
   exit 2
fi
program=$(cd "$(dirname "$program")" && pwd)/$(basename "$program")
workDir=$(dirname "$program")

keep=1
if [ -z "$outDir" ]; then
   outDir=$(mktemp -d "${TMPDIR:-/tmp}/stress-test.XXXXXX")
   keep=0
fi
mkdir -p "$outDir"

pids=()
for i in $(seq 1 "$copies"); do
   (cd "$workDir" && exec timeout -k 10 "$limit" "$program" "$@") \
      >"$outDir/copy-$i.log" 2>&1 </dev/null &
   pids+=($!)
done

failed=()
for i in $(seq 1 "$copies"); do
   if ! wait "${pids[$((i - 1))]}"; then
      failed+=("$i")
   fi
done

passed=$((copies - ${#failed[@]}))
for i in "${failed[@]}"; do
   echo "---- copy $i failed; the end of its output ($outDir/copy-$i.log):"
   grep -E '^\[  FAILED  \]|Failure$|^.*: Failure' "$outDir/copy-$i.log" | head -n 20
   tail -n 15 "$outDir/copy-$i.log"
done
echo "stress: $passed of $copies copies passed ($(basename "$program") $*)"

if [ "${#failed[@]}" -eq 0 ]; then
   [ "$keep" -eq 1 ] || rm -rf "$outDir"
   exit 0
fi
exit 1
