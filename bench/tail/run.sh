#!/usr/bin/env bash
# Builds the follower benchmark in Release and runs it a few times on a
# generated file of 1,000,000 access-log lines; prints lines/s and MB/s of
# the follower beside a plain buffered read-and-split of the same file.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORPEL_SANITIZE=OFF \
  -DVORPEL_BENCH=ON -DVORPEL_TESTS=OFF >/dev/null
cmake --build "$build" --target tail_bench -j2 >/dev/null

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorpel-tail-bench-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
for run in 1 2 3; do
  echo "== run $run"
  "$build/bench/tail/tail_bench" "$scratch" "${LINES:-1000000}"
done
