#!/usr/bin/env bash
# Builds the release tree and runs the main job: tolvik on a copy of the
# bundled sample VM, first powered off, then running under the VM-process
# stand-in (the online road).
#
# NORVANE_BUILD_DIR puts the tree elsewhere; NORVANE_MAIN_JOB_BUILT=1 runs the
# job on a tree already built there (CI's tests do), installing and building
# nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

# The release tree.
build=${NORVANE_BUILD_DIR:-build/release}
if [ "${NORVANE_MAIN_JOB_BUILT:-0}" != 1 ]; then
  bash scripts/install-deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVANE_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)"
fi
build=$(cd "$build" && pwd)

# tolvik on the bundled sample VM: always on a copy in a temporary
# directory, so the sample itself never changes.
work=$(mktemp -d)
# The VM process this job started (its record names it), once it has.
vmProcess() {
  if [ -f "$work/norvane-tqx.record" ]; then
    sed -n 's/.*"pid": *\([0-9][0-9]*\).*/\1/p' "$work/norvane-tqx.record" | head -n 1
  fi
}
cleanup() {
  # A VM process a failed step left running is this job's: end it.
  pid=$(vmProcess)
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
cp samples/basic/* "$work/"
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

# The online road.  The VM process is "<libdir>/bin/norvane-tqx", libdir
# being the host setting of "/etc/norvane/config" read under the host root
# NORVANE_HOST_ROOT; a host root inside the build tree points it at the
# stand-in built there, and leaves the machine's /etc alone.
host=$build/host-root
mkdir -p "$host/etc/norvane" "$host/var/run/norvane"
printf 'libdir = "%s"\n' "$build" >"$host/etc/norvane/config"
export NORVANE_HOST_ROOT=$host
echo "Host root $host: its etc/norvane/config sets libdir = \"$build\" (the VM process $build/bin/norvane-tqx)."
echo

# The simulated guest: its file system, one account and running tools, from
# the stand-in's settings beside the configuration.
mkdir -p "$work/guest"
cat >"$work/norvane-tqx.settings" <<SETTINGS
guest.root = $work/guest
guest.account.guest = sample
guest.tools = running
idleExitMs = 5000
SETTINGS
echo "A file from the host" >"$work/to-guest.txt"

run Power Start
run Power query
run Chipset query
run Guest copyTo -u guest -p sample "$work/to-guest.txt" /from-host.txt
run Guest ls -u guest -p sample /
run Guest copyFrom -u guest -p sample /from-host.txt "$work/from-guest.txt"
cmp "$work/to-guest.txt" "$work/from-guest.txt"
echo "The file came back from the guest as it went in."
echo
# The guest's address, as tolvik's guest query and brennet read it.
run Guest query
echo "\$ brennet getGuestIPAddress basic.tqx"
"$build/bin/brennet" getGuestIPAddress "$vm"
echo
run Snapshot Take running
run Snapshot query
run Power Stop -o trySoft
# Powered off, the VM process ends; the next command finds the VM offline
# once it has.
pid=$(vmProcess)
for _ in $(seq 100); do
  if [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null; then
    break
  fi
  sleep 0.1
done
run Power query
