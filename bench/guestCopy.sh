#!/usr/bin/env bash
# Times the host-guest file copy through tolvik and a powered-on stand-in VM
# process against cp (see bench/guestCopy.cc): `Guest copyTo` then
# `copyFrom` of 64 MiB against `cp` of the same file twice, and prints the
# ratio.  Goal: at least 0.5x cp's throughput.  Not a test: run it by hand on
# the release build.
#
#   bash bench/guestCopy.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ninja -C build/release -j8 -l 24 bench_guestCopy tolvik norvane-tqx >/dev/null
bash bench/installStandin.sh
build/release/bench/bench_guestCopy
