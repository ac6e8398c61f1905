#!/usr/bin/env bash
# What an agent costs with many files to one destination: builds the agent
# in Release, starts a mock Kafka cluster of BROKERS brokers (default 3) when
# REPORTER is kafka (the default; stdout also works), follows FILES files
# (default 1000) to it, and prints after a settling time the agent's threads,
# descriptors, sockets, resident memory and CPU share over SECONDS seconds
# (default 20). With RATE (default 0: idle) each file receives RATE lines per
# second during those seconds, and the lines written and the events the
# agent counts as delivered (from its /metrics) are printed as well.
# AGENT_BIN=PATH runs that agent binary instead of the one built here, to
# compare two builds in turn. PATTERN=1 lists one entry "logs/*.log" that
# finds the FILES files instead of naming each; NOISE=N (default 0) puts N
# more files in the same directory that no entry follows ("other-N.dat").
set -euo pipefail
cd "$(dirname "$0")/../.."

files=${FILES:-1000}
brokers=${BROKERS:-3}
reporter=${REPORTER:-kafka}
seconds=${SECONDS_IDLE:-20}
rate=${RATE:-0}
build=${BUILD_DIR:-build/kafka-bench}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORPEL_SANITIZE=OFF \
  -DVORPEL_BENCH=ON -DVORPEL_TESTS=OFF >/dev/null
cmake --build "$build" --target vorpel vorpel_kafka_mock_server -j2 >/dev/null
agent_bin=$(realpath "${AGENT_BIN:-$build/src/main/vorpel}")
mock_bin=$(realpath "$build/tools/kafka_mock/vorpel_kafka_mock")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorpel-idle-bench-XXXXXX")
source bench/common.sh

bootstraps=""
if [[ $reporter == kafka ]]; then
  mkfifo "$scratch/hold"
  "$mock_bin" --brokers "$brokers" --topic "idle:4" <"$scratch/hold" >"$scratch/mock.out" &
  pids+=($!)
  exec 3>"$scratch/hold"
  wait_for_text "$scratch/mock.out" ":" 10
  bootstraps=$(head -1 "$scratch/mock.out")
fi
mkdir -p "$scratch/logs"
python3 - "$scratch" "$files" "$reporter" "$bootstraps" "${PATTERN:-}" "${NOISE:-0}" <<'PY'
import json, os, sys
scratch, files, reporter, bootstraps = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
pattern, noise = sys.argv[5], int(sys.argv[6])
logs = os.path.join(scratch, "logs")
for i in range(noise):
    open(os.path.join(logs, "other-%06d.dat" % i), "w").close()
paths = [os.path.join(logs, "app-%05d.log" % i) for i in range(files)]
for path in paths:
    open(path, "w").close()
entries = []
for path in [os.path.join(logs, "*.log")] if pattern else paths:
    entry = {"file_name": path, "reporter": reporter, "type": "idle"}
    if reporter == "kafka":
        entry.update({"brokers": bootstraps, "topic": "idle"})
    entries.append(entry)
json.dump({"status": 1000, "data": {"list": entries}}, open(os.path.join(scratch, "list.json"), "w"))
PY
debug_port=$(free_port)
write_agent_conf "$scratch" "$debug_port"
"$agent_bin" -c "$scratch/vorpel.conf" >"$scratch/agent.out" 2>&1 &
agent=$!
pids+=($agent)
wait_for_text "$scratch/agent.out" "start vorpel." 60
sleep 5
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$agent/stat"; }
before=$(cpu)
peak_rss_kb=0
if ((rate > 0)); then
  python3 - "$scratch/logs" "$rate" "$seconds" >"$scratch/written" <<'PY' &
import os, sys, time
logs, rate, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
files = [open(os.path.join(logs, name), "a", buffering=1)
         for name in sorted(os.listdir(logs)) if name.endswith(".log")]
start, written = time.monotonic(), 0
for step in range(seconds * rate):
    delay = start + step / rate - time.monotonic()
    if delay > 0:
        time.sleep(delay)
    for i, out in enumerate(files):
        out.write('10.0.%d.%d - - [12/Mar/2024:10:00:00 +0000] "GET /api/v1/item?id=%d HTTP/1.1" 200 %d "-" "bench-client/1.0"\n'
                  % (i // 256, i % 256, step, 512 + step))
        written += 1
print(written)
PY
  writer=$!
  pids+=($writer)
  while kill -0 "$writer" 2>/dev/null; do
    rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$agent/status")
    ((rss_kb > peak_rss_kb)) && peak_rss_kb=$rss_kb
    sleep 1
  done
else
  sleep "$seconds"
fi
after=$(cpu)
echo "listed as: $([[ -n ${PATTERN:-} ]] && echo "one pattern" || echo "one entry per file"), other files in the directory: ${NOISE:-0}"
echo "reporter: $reporter, files: $files, brokers: $([[ $reporter == kafka ]] && echo "$brokers" || echo -), lines/s per file: $rate"
echo "threads: $(awk '/^Threads:/ {print $2}' "/proc/$agent/status")"
echo "descriptors: $(ls "/proc/$agent/fd" | wc -l)"
echo "sockets: $(ls -l "/proc/$agent/fd" | grep -c 'socket:')"
echo "inotify_watches: $(cat /proc/$agent/fdinfo/* 2>/dev/null | grep -c '^inotify wd:')"
echo "rss_mb: $(awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$agent/status")"
awk -v b="$before" -v a="$after" -v t="$ticks" -v s="$seconds" -v r="$rate" \
  'BEGIN {printf "%s_cpu_percent_of_one_core: %.2f\n", (r > 0 ? "steady" : "idle"), 100 * (a - b) / t / s}'
if ((rate > 0)); then
  echo "peak_rss_mb: $((peak_rss_kb / 1024))"
  echo "lines_written: $(cat "$scratch/written")"
  sleep 3
  delivered() {
    python3 -c 'import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1]).read().decode())' \
      "http://127.0.0.1:$debug_port/metrics" |
      awk '/^vorpel_file_events_delivered_total/ {sum += $NF} END {printf "%d", sum}'
  }
  echo "events_delivered: $(delivered)"
fi
