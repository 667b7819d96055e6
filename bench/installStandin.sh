#!/usr/bin/env bash
# Makes this host find the release tree's VM-process stand-in as an
# installation would: "/etc/norvane/config" names the tree as "libdir" and the
# run directory exists.  The benchmarks then run on the real host root, as a
# user's run does.  A config that names another libdir is left as it is.
#
#   bash bench/installStandin.sh            (as root)
set -euo pipefail
cd "$(dirname "$0")/.."
libdir=$(cd build/release && pwd)
config=/etc/norvane/config
if [ ! -e "$config" ]; then
  mkdir -p /etc/norvane
  echo "libdir = \"$libdir\"" >"$config"
elif ! grep -qxF "libdir = \"$libdir\"" "$config"; then
  echo "bench/installStandin.sh: $config names another libdir; left as it is" >&2
fi
mkdir -p /var/run/norvane
