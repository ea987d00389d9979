#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are left as they are.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-dev lld
  libabsl-dev libprotobuf-dev protobuf-compiler
  libjsoncpp-dev libre2-dev zlib1g-dev libzstd-dev libicu-dev
  libgoogle-perftools-dev libunwind-dev nlohmann-json3-dev
  libcurl4-openssl-dev libnghttp2-dev libssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libnss-wrapper python3 python3-idna socat inotify-tools strace pv
  procps util-linux mount e2fsprogs valgrind gdb elfutils gzip zstd
  tzdata libc-bin
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
