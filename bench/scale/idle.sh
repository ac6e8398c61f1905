#!/usr/bin/env bash
# What an idle agent costs with many files to one destination: builds the
# agent in Release, starts a mock Kafka cluster of BROKERS brokers (default 3)
# when REPORTER is kafka (the default; stdout also works), follows FILES files
# (default 1000) to it with no line written, and prints after a settling time
# the agent's threads, descriptors, sockets, resident memory and CPU share
# over SECONDS seconds (default 20).
set -euo pipefail
cd "$(dirname "$0")/../.."

files=${FILES:-1000}
brokers=${BROKERS:-3}
reporter=${REPORTER:-kafka}
seconds=${SECONDS_IDLE:-20}
build=${BUILD_DIR:-build/kafka-bench}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORPEL_SANITIZE=OFF \
  -DVORPEL_BENCH=ON -DVORPEL_TESTS=OFF >/dev/null
cmake --build "$build" --target vorpel vorpel_kafka_mock -j2 >/dev/null
agent_bin=$(realpath "$build/src/main/vorpel")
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
python3 - "$scratch" "$files" "$reporter" "$bootstraps" <<'PY'
import json, os, sys
scratch, files, reporter, bootstraps = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
entries = []
for i in range(files):
    path = os.path.join(scratch, "logs", "app-%05d.log" % i)
    open(path, "w").close()
    entry = {"file_name": path, "reporter": reporter, "type": "idle"}
    if reporter == "kafka":
        entry.update({"brokers": bootstraps, "topic": "idle"})
    entries.append(entry)
json.dump({"status": 1000, "data": {"list": entries}}, open(os.path.join(scratch, "list.json"), "w"))
PY
cat >"$scratch/vorpel.conf" <<CONF
log_level = info
log_file = $scratch/vorpel.log
data_store_path = $scratch/datas
listen = 127.0.0.1
port = $(free_port)
debug_listen = 127.0.0.1:$(free_port)
prod_type = bench
zkhost =
logfiles_config_file = $scratch/list.json
CONF
"$agent_bin" -c "$scratch/vorpel.conf" >"$scratch/agent.out" 2>&1 &
agent=$!
pids+=($agent)
wait_for_text "$scratch/agent.out" "start vorpel." 60
sleep 5
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$agent/stat"; }
before=$(cpu)
sleep "$seconds"
after=$(cpu)
echo "reporter: $reporter, files: $files, brokers: $([[ $reporter == kafka ]] && echo "$brokers" || echo -)"
echo "threads: $(awk '/^Threads:/ {print $2}' "/proc/$agent/status")"
echo "descriptors: $(ls "/proc/$agent/fd" | wc -l)"
echo "sockets: $(ls -l "/proc/$agent/fd" | grep -c 'socket:')"
echo "rss_mb: $(awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$agent/status")"
awk -v b="$before" -v a="$after" -v t="$ticks" -v s="$seconds" \
  'BEGIN {printf "idle_cpu_percent_of_one_core: %.2f\n", 100 * (a - b) / t / s}'
