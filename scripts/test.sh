#!/usr/bin/env bash
# Installs what is needed, builds vorpel and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole suite. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=$(nproc)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORPEL_SANITIZE=ON -DVORPEL_BENCH=OFF
cmake --build build/test -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The shipped alert rules: valid, and firing as their unit tests expect.
promtool check rules packaging/prometheus/vorpel-alerts.yml
(cd packaging/prometheus && promtool test rules vorpel-alerts.test.yml)
cd build/test && ctest --output-on-failure -j "$jobs" --timeout 600
