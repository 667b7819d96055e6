#!/usr/bin/env bash
# Installs what is missing, checks the include edges between libraries
# against lib/layers.txt, builds the sanitized test tree and checks the calls
# between its libraries against the same rows, builds the release tree
# (programs, benchmarks and tests), the fuzz tree and the ThreadSanitizer
# tree, runs every test, the threaded libraries' tests under
# ThreadSanitizer and a few seconds of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# The machine's own run folder belongs to the host, not to the tests: every
# test runs under a host root of its own, so the run must leave it as it
# found it (absent, or holding the same entries).
runFolder() {
  if [ -e /var/run/norvane ]; then
    find /var/run/norvane -printf '%p %y %m %u\n' | sort
  else
    echo absent
  fi
}
runBefore=$(runFolder)

# The layering first: an include that points up the order of building fails
# here, before anything is built; so does a README whose folder list is not
# the rows' and the stand-ins' front comments.
python3 scripts/checkLayers.py
python3 scripts/readmeLayout.py --check

jobs=$(nproc)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORVANE_SANITIZE=ON \
      -DNORVANE_TESTS=ON >/dev/null
cmake --build build/test -j "$jobs"

# The calls between libraries, read from the objects just built: a call into
# a library the row does not name fails here, whatever declares it.
python3 scripts/checkLinks.py . build/test

# The release tree builds the tests too: warnings that only an
# optimised build sees fail the run.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVANE_TESTS=ON \
      -DNORVANE_BENCH=ON >/dev/null
cmake --build build/release -j "$jobs"

# The sanitizer trees start programs through fork; an optimised build's spawn
# shares the caller's memory until the exec, as an installed program's does.
# Its spawn tests and the libraries that start processes through it run here.
build/release/system_tests --gtest_filter='PosixSpawn*'
build/release/vtpm_tests
build/release/lib/zestroOnline/zestroOnline_tests

# The fuzz tree (clang, the library instrumented for coverage, only the
# library and the targets built), then a few seconds of each target.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DNORVANE_FUZZ=ON -DNORVANE_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build build/fuzz -j "$jobs" --target fuzz_all

# The smoke run first, so that the test runner's summary closes the output.
bash scripts/fuzz-smoke.sh build/fuzz

# The ThreadSanitizer tree (clang; the library and only the test programs of
# the threaded libraries, NORVANE_TSAN_TESTS), its tests run at once with
# halt_on_error: a data race or a lock-order cycle fails here.  The
# suppressions list only reports shown to be false or outside our code,
# each with its reason.  Every test program of a library that starts
# threads is in it, tolvik's and brennet's too (17 programs).  Left out: the
# VM-process stand-in (peers/norvane-tqx), which starts threads but has no
# test program of its own; the tree builds it instrumented, and the tests
# of the online libraries and of both programs run it.
CC=clang CXX=clang++ cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DNORVANE_TSAN=ON -DNORVANE_TESTS=ON "${launcher[@]}" >/dev/null
cmake --build build/tsan -j "$jobs"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp" \
  ctest --test-dir build/tsan -j "$jobs" --output-on-failure --timeout 300 -E '^layers[.]'

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# A short stress run, before the suite: as many copies as there are cores of
# the log's thread test and of a host-services test that waits for a log
# line, started at once.  A line lost to a race fails here, not at random in
# the suite.  Each copy passes in seconds; the limit only ends a hang.
bash scripts/stress-test.sh -n "$jobs" -t 240 build/test/log_tests --gtest_filter='LogFlow.*'
bash scripts/stress-test.sh -n "$jobs" -t 240 build/test/lib/vmhostsvcs/vmhostsvcs_tests \
  --gtest_filter=VmhsStartTest.DiskLibrarySettings

ctest --test-dir build/test -j "$jobs" --output-on-failure --timeout 300

runAfter=$(runFolder)
if [ "$runBefore" != "$runAfter" ]; then
  echo "test: the run changed /var/run/norvane:"
  diff <(echo "$runBefore") <(echo "$runAfter") || true
  exit 1
fi
