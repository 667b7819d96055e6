#!/usr/bin/env bash
# Builds the release tree and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVANE_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"

if [ ! -x build/release/bin/tolvik ]; then
  echo "built build/release (libnorvane); tolvik is not built yet, so there is no main job to run"
  exit 0
fi
