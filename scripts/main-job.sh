#!/usr/bin/env bash
# Builds the release tree and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# The release tree; NORVANE_BUILD_DIR puts it elsewhere.
build=${NORVANE_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVANE_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

# tolvik on the bundled sample VM, powered off: always on a copy in a
# temporary directory, so the sample itself never changes.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp samples/basic/basic.tqx "$work/basic.tqx"
vm="$work/basic.tqx"
tolvik=$build/bin/tolvik

run() {
  echo "\$ tolvik basic.tqx $*"
  "$tolvik" "$vm" "$@"
  echo
}

run Chipset query
run ConfigParams query
run Chipset SetMemSize 4096
run Chipset query --format json
run Disk query
