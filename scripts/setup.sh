#!/usr/bin/env bash
# Installs every package that building, testing and benchmarking quillcast needs,
# from Debian 12's own archive. Safe to run again: when everything is already
# installed it only checks and returns.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential g++ cmake make pkg-config git
  # libraries the server links
  libboost1.81-dev libzstd-dev libtomlplusplus-dev libcli11-dev libfmt-dev
  # unit tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libsimdjson-dev
  # fuzzing (libFuzzer ships with clang's runtime)
  clang-14 libclang-rt-14-dev
  # dictionary training and the end-to-end tests' real clients
  zstd python3 python3-websockets python3-prometheus-client python3-zstandard
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
