#!/usr/bin/env bash
# What a followed file costs while a multi-line record waits behind a line
# without its line feed (a writer that ends its messages with the next one's
# line feed, or died in the middle of a line). Builds the agent in Release
# (BUILD_DIR, default build/release; AGENT_BIN runs a given binary instead),
# follows one file with a start-line pattern, leaves a record open behind an
# unfinished line, waits past the quiet period (multiline_timeout, 3 s by
# default), then prints the CPU seconds the agent used over SECONDS_OPEN
# seconds (default 5).
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${SECONDS_OPEN:-5}
build=${BUILD_DIR:-build/release}
if [[ -n ${AGENT_BIN:-} ]]; then
  agent_bin=$(realpath "$AGENT_BIN")
else
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORPEL_SANITIZE=OFF \
    -DVORPEL_BENCH=OFF -DVORPEL_TESTS=OFF >/dev/null
  cmake --build "$build" --target vorpel -j2 >/dev/null
  agent_bin=$(realpath "$build/src/main/vorpel")
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorpel-open-record-XXXXXX")
source bench/common.sh

log="$scratch/app.log"
: >"$log"
# "^\d{4}-" in URL-safe base64: a record starts with a date.
cat >"$scratch/list.json" <<LIST
{"status": 1000, "data": {"list": [{"file_name": "$log", "reporter": "stdout", "type": "bench",
                                    "regex": "XlxkezR9LQ=="}]}}
LIST
cat >"$scratch/vorpel.conf" <<CONF
log_level = info
log_file = $scratch/vorpel.log
data_store_path = $scratch/datas
listen = 127.0.0.1
port = $(free_port)
prod_type = bench
zkhost =
logfiles_config_file = $scratch/list.json
CONF
"$agent_bin" -c "$scratch/vorpel.conf" >"$scratch/agent.out" 2>&1 &
agent=$!
pids+=($agent)
wait_for_text "$scratch/agent.out" "start vorpel." 60
sleep 1
printf '2024-05-01 10:00:00 ERROR request failed\n\tat A.b(A.java:1)\n\tat C.d(C.java:' >>"$log"
sleep 4
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$agent/stat"; }
before=$(cpu)
sleep "$seconds"
after=$(cpu)
echo "agent: $agent_bin"
awk -v b="$before" -v a="$after" -v t="$ticks" -v s="$seconds" \
  'BEGIN {printf "cpu_seconds_over_%ds: %.2f\ncpu_percent_of_one_core: %.1f\n", s, (a - b) / t, 100 * (a - b) / t / s}'
