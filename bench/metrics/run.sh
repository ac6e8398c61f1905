#!/usr/bin/env bash
# Builds the metrics benchmark in Release and prints the processor time and
# size of one /metrics scrape for 10,000 files (FILES to change it).
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORPEL_SANITIZE=OFF \
  -DVORPEL_BENCH=ON -DVORPEL_TESTS=OFF >/dev/null
cmake --build "$build" --target metrics_bench -j2 >/dev/null
for run in 1 2 3; do
  "$build/bench/metrics/metrics_bench" "${FILES:-10000}" 20
done
