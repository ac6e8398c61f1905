#!/usr/bin/env bash
# Builds the discovery benchmark in Release and prints the time of one scan
# for a directory of 100,000 files with 100 matches and for patterns that
# match 10,000 files in 100 directories, each without and with the memory of
# the scan before (as the agent's rescans have). With strace on the machine, it then
# counts the system calls of one scan of the 100,000-file directory: it reads
# the directory and looks at no name that does not match.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${BUILD_DIR:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORPEL_SANITIZE=OFF \
  -DVORPEL_BENCH=ON -DVORPEL_TESTS=OFF >/dev/null
cmake --build "$build" --target discovery_bench -j2 >/dev/null
bench="$build/bench/discovery/discovery_bench"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorpel-discovery-bench-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
for run in 1 2 3; do
  echo "== run $run"
  "$bench" "$scratch"
done
if command -v strace >/dev/null; then
  echo "== system calls of one scan of wide/*.log (100,000 names, 100 matches)"
  strace -f -c -e trace=getdents64,newfstatat,statx,lstat,stat,openat "$bench" "$scratch" once wide 2>&1 |
    grep -E 'calls|getdents64|newfstatat|statx|lstat|stat$|openat|total'
fi
