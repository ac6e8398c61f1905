#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build/fuzz, and runs each one for a bounded
# time from its seed corpus. Exits non-zero when a target finds a fault; the
# input that caused it is kept in build/fuzz/artifacts.
#   FUZZ_SECONDS  time per target (default 20)
#   FUZZ_TARGETS  the targets to run (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
seconds=${FUZZ_SECONDS:-20}
targets=${FUZZ_TARGETS:-"config_reader_fuzz file_list_fuzz metaq_reply_fuzz http_form_fuzz kafka_options_fuzz"}
jobs=$(nproc)
build=build/fuzz

CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORPEL_FUZZ=ON -DVORPEL_SANITIZE=OFF -DVORPEL_TESTS=OFF -DVORPEL_BENCH=OFF
# shellcheck disable=SC2086
cmake --build "$build" -j "$jobs" --target $targets

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
for target in $targets; do
  # New inputs go to a working corpus, so the seeds in the tree stay as they are.
  work="$build/corpus/$target"
  mkdir -p "$work" "$build/artifacts"
  echo "== $target: ${seconds}s"
  if ! "$build/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
      -max_len=1048576 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
      "$work" "tests/fuzz/corpus/$target"; then
    failed+=("$target")
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs in $build/artifacts)" >&2
  exit 1
fi
echo "fuzzing: no faults found"
