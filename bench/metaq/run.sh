#!/usr/bin/env bash
# Benchmark of the MetaQ reporter in asynchronous mode against the test broker
# (a separate process, so its work is not counted): builds in Release, sends
# LINES events (default 1,000,000) in batches of 128 and waits until every
# request is acknowledged. Prints lines/s, CPU seconds per GB of batch bodies
# and per million lines, peak RSS, and the broker's count of what arrived.
# The agent with a "metaq" file, beside the stdout reporter: bench/metaq/e2e.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."

lines=${LINES:-1000000}
build=${BUILD_DIR:-build/metaq-bench}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORPEL_SANITIZE=OFF \
  -DVORPEL_BENCH=ON -DVORPEL_TESTS=OFF >/dev/null
cmake --build "$build" --target metaq_broker metaq_reporter_bench -j2 >/dev/null

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorpel-metaq-bench-XXXXXX")
broker_pid=""
cleanup() {
  if [[ -n "$broker_pid" ]]; then kill -TERM "$broker_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

"$build/tools/metaq_broker/metaq_broker" >"$scratch/broker.out" &
broker_pid=$!
for _ in $(seq 100); do
  grep -q '^listening ' "$scratch/broker.out" && break
  sleep 0.1
done
address=$(awk '/^listening / {print $2}' "$scratch/broker.out")
[[ -n "$address" ]] || { echo "test broker did not start" >&2; exit 1; }

"$build/bench/metaq/metaq_reporter_bench" "$address" "$lines"
kill -TERM "$broker_pid"
wait "$broker_pid" || true
broker_pid=""
echo "broker: $(tail -1 "$scratch/broker.out")"
