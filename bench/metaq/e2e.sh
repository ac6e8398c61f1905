#!/usr/bin/env bash
# End-to-end benchmark of the MetaQ reporter: builds the agent in Release and
# lets it follow a generated access log of LINES lines (default 1,000,000)
# from offset 0, once with the stdout reporter (its standard output counted
# by bench/kafka's event counter) and once with a "metaq" file in
# asynchronous mode, delivering to the test broker in a process of its own,
# found through a real ZooKeeper server. Each run is timed from the moment
# the file appears until every event has arrived. Prints, per run: lines/s,
# the agent's CPU seconds per GB of input and per million lines, its peak RSS;
# then the MetaQ run's ratio to the stdout run.
set -euo pipefail
cd "$(dirname "$0")/../.."

lines=${LINES:-1000000}
partitions=${PARTITIONS:-4}
timeout_s=${TIMEOUT_S:-300}
build=${BUILD_DIR:-build/metaq-bench}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORPEL_SANITIZE=OFF \
  -DVORPEL_BENCH=ON -DVORPEL_TESTS=OFF >/dev/null
cmake --build "$build" --target vorpel metaq_broker zookeeper_server event_counter -j2 >/dev/null
agent_bin=$(realpath "$build/src/main/vorpel")
broker_bin=$(realpath "$build/tools/metaq_broker/metaq_broker")
zookeeper_bin=$(realpath "$build/tools/zookeeper/zookeeper_server")
counter_bin=$(realpath "$build/bench/kafka/event_counter")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorpel-metaq-e2e-XXXXXX")
source bench/common.sh
generate_access_log "$scratch/input.log" "$lines"
input_bytes=$(stat -c %s "$scratch/input.log")
echo "input: $lines lines, $input_bytes bytes; metaq partitions: $partitions"

# The test broker and a ZooKeeper server that names it as the master of
# topic "bench" under /bench.
"$broker_bin" --expect-events "$lines" >"$scratch/broker.out" &
broker_pid=$!
pids+=("$broker_pid")
wait_for_text "$scratch/broker.out" "listening " 10
broker_address=$(awk '/^listening / {print $2}' "$scratch/broker.out")
"$zookeeper_bin" \
  "/bench/brokers/topics-pub/bench/1-m={\"broker\":\"1-m\",\"numParts\":$partitions}" \
  "/bench/brokers/ids/1/master=meta://$broker_address" >"$scratch/zookeeper.out" &
zookeeper_pid=$!
pids+=("$zookeeper_pid")
wait_for_text "$scratch/zookeeper.out" "hosts " 90
zk_hosts=$(awk '/^hosts / {print $2}' "$scratch/zookeeper.out")

results=()
# run NAME REPORTER
run() {
  local name=$1 reporter=$2
  local dir="$scratch/$name"
  mkdir -p "$dir"
  python3 - "$dir/list.json" "$dir/app.log" "$reporter" <<'PY'
import json, sys
entry = {"file_name": sys.argv[2], "reporter": sys.argv[3], "type": "access"}
if sys.argv[3] == "metaq":
    entry.update({"topic": "bench", "zk_root": "/bench"})
json.dump({"status": 1000, "data": {"list": [entry]}}, open(sys.argv[1], "w"))
PY
  cat >"$dir/vorpel.conf" <<CONF
log_level = info
log_file = $dir/vorpel.log
data_store_path = $dir/datas
listen = 127.0.0.1
port = $(free_port)
debug_listen = 127.0.0.1:$(free_port)
prod_type = bench
zkhost = $zk_hosts
logfiles_config_file = $dir/list.json
CONF

  local counter_pid="" agent_pid
  if [[ $reporter == stdout ]]; then
    mkfifo "$dir/out"
    "$counter_bin" stdin "$lines" "$timeout_s" <"$dir/out" >"$dir/count.out" &
    counter_pid=$!
    pids+=("$counter_pid")
    (cd "$dir" && exec "$agent_bin" -c "$dir/vorpel.conf" >"$dir/out" 2>"$dir/agent.err") &
  else
    (cd "$dir" && exec "$agent_bin" -c "$dir/vorpel.conf" >"$dir/agent.out" 2>"$dir/agent.err") &
  fi
  agent_pid=$!
  pids+=("$agent_pid")
  # The followed file does not exist yet; once it appears the agent reads it
  # from its first byte.
  wait_for_text "$dir/agent.err" "to appear" 30

  local start end status=0
  start=$(date +%s.%N)
  ln "$scratch/input.log" "$dir/app.log"
  if [[ $reporter == stdout ]]; then
    wait "$counter_pid" || status=$?
  else
    wait_for_text "$scratch/broker.out" "events " "$timeout_s" || status=$?
  fi
  end=$(date +%s.%N)

  local ticks hwm
  ticks=$(awk '{print $14 + $15}' "/proc/$agent_pid/stat")
  hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$agent_pid/status")
  kill -TERM "$agent_pid"
  wait "$agent_pid" || status=$?

  local figures
  figures=$(python3 - "$lines" "$input_bytes" "$start" "$end" "$ticks" "$(getconf CLK_TCK)" "$hwm" <<'PY'
import sys
lines, size, start, end, ticks, hz, hwm = sys.argv[1:]
seconds = float(end) - float(start)
cpu = int(ticks) / int(hz)
print(f"{int(lines) / seconds:.0f} {cpu / (int(size) / 1e9):.2f} {cpu / (int(lines) / 1e6):.2f} {int(hwm) / 1024:.1f}")
PY
)
  read -r rate cpu_gb cpu_m rss <<<"$figures"
  printf '%-8s %12s lines/s  %6s CPU s/GB  %5s CPU s/M lines  peak RSS %6s MB%s\n' \
    "$name" "$rate" "$cpu_gb" "$cpu_m" "$rss" "$([[ $status == 0 ]] || echo '  INCOMPLETE')"
  results+=("$rate $cpu_gb $rss")
}

run stdout stdout
run metaq metaq

kill -TERM "$broker_pid"
wait "$broker_pid" || true
echo "broker: $(tail -1 "$scratch/broker.out")"
read -r stdout_rate stdout_cpu stdout_rss <<<"${results[0]}"
read -r metaq_rate metaq_cpu metaq_rss <<<"${results[1]}"
awk -v mr="$metaq_rate" -v sr="$stdout_rate" -v mc="$metaq_cpu" -v sc="$stdout_cpu" \
  -v mm="$metaq_rss" -v sm="$stdout_rss" \
  'BEGIN {printf "metaq/stdout: lines/s %.2f  CPU s/GB %.2f  peak RSS %.2f\n", mr / sr, mc / sc, mm / sm}'
