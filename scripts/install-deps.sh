#!/usr/bin/env bash
# Installs, only where missing, every Debian package the build and the tests need.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang pkg-config python3 python3-yaml python3-cryptography
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl zlib1g-dev libxml2-dev libicu-dev
  libprotobuf-c-dev protobuf-c-compiler protobuf-compiler python3-protobuf libtomlplusplus-dev
  locales
  ntfs-3g fdisk gdisk
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root to install ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
