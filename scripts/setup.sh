#!/usr/bin/env bash
# Installs every Debian package that building, running and testing vorpel needs.
# Safe to run again: apt skips what is already there.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config ccache
  libleveldb-dev libsnappy-dev
  librdkafka-dev kcat
  libzookeeper-mt-dev zookeeper
  libre2-dev libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev
  zlib1g-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev libgoogle-perftools-dev
  iproute2 procps python3
  clang-16 libclang-rt-16-dev libfuzzer-16-dev llvm-16
  python3-prometheus-client
  prometheus tmux logrotate util-linux
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
