#!/usr/bin/env bash
# End-to-end benchmark of the Kafka reporter: builds the agent in Release,
# appends a generated file of LINES access-log lines (default 1,000,000) to a
# followed file and measures until every event has been delivered, for the
# stdout reporter (read from the agent's standard output) and for the Kafka
# reporter in asynchronous mode against a local mock cluster, uncompressed and
# with gzip, lz4 and zstd at level 1 (runs kafka, kafka-gzip, kafka-lz4 and
# kafka-zstd; stdout-alo and kafka-alo are the stdout and uncompressed Kafka
# runs with "delivery" at_least_once, run only when named in RUNS). A Kafka
# run ends when the cluster has acknowledged as many messages as the agent
# wrote batches after reading every line (see event_counter.cc).
# Prints, per run: lines/s, the agent's CPU seconds per GB of input and per
# million lines, its peak RSS, the rate as a share of the stdout run's, and
# the Kafka reporter's own account from the agent's log. First, the reporter
# alone (reporter_bench) is measured against the same kind of cluster.
# RUNS="stdout kafka" (for example) runs only those; ROUNDS (default 3) is how
# many times, with medians at the end. PERF_DIR=DIR records a CPU profile of
# the agent in each run (perf record -g) into DIR. AGENT_BIN=PATH runs that
# agent binary instead of the one built here, to compare two builds in turn.
set -euo pipefail
cd "$(dirname "$0")/../.."

lines=${LINES:-1000000}
partitions=${PARTITIONS:-4}
# Events per batch. 125 divides 1,000,000: with the pipeline's default of 128
# the last batch is always a partial one that waits for the pipeline's
# 1-second tick (and, sent to Kafka, possibly for linger.ms as well), which
# adds 0 to 2 s of latency at random to a run of about one second and hides
# the rate. A tick that falls mid-stream can still leave a partial last batch
# (the run then shows one batch more than LINES / QUEUE_SIZE).
queue_size=${QUEUE_SIZE:-125}
timeout_s=${TIMEOUT_S:-120}
build=${BUILD_DIR:-build/kafka-bench}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORPEL_SANITIZE=OFF \
  -DVORPEL_BENCH=ON -DVORPEL_TESTS=OFF >/dev/null
cmake --build "$build" --target vorpel vorpel_kafka_mock_server event_counter kafka_reporter_bench -j2 >/dev/null
agent_bin=$(realpath "${AGENT_BIN:-$build/src/main/vorpel}")
mock_bin=$(realpath "$build/tools/kafka_mock/vorpel_kafka_mock")
counter_bin=$(realpath "$build/bench/kafka/event_counter")
reporter_bench_bin=$(realpath "$build/bench/kafka/kafka_reporter_bench")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorpel-kafka-bench-XXXXXX")
source bench/common.sh
generate_access_log "$scratch/input.log" "$lines"
input_bytes=$(stat -c %s "$scratch/input.log")
echo "input: $lines lines, $input_bytes bytes; $queue_size events per batch;" \
  "kafka topic partitions: $partitions"

# run NAME REPORTER COMPRESSION [LEVEL] [DELIVERY]
run() {
  local name=$1 reporter=$2 compression=$3 level=${4:-} delivery=${5:-best_effort}
  local dir="$scratch/$name-$round"
  mkdir -p "$dir"
  : >"$dir/app.log"
  local brokers="" mock_pid=""
  if [[ $reporter == kafka ]]; then
    mkfifo "$dir/hold"
    "$mock_bin" --topic "bench:$partitions" <"$dir/hold" >"$dir/mock.out" &
    mock_pid=$!
    pids+=($!)
    exec 3>"$dir/hold"
    wait_for_text "$dir/mock.out" ":" 10
    brokers=$(head -1 "$dir/mock.out")
  fi
  python3 - "$dir/list.json" "$dir/app.log" "$reporter" "$brokers" "$compression" "$queue_size" \
    "$level" "$delivery" <<'EOF'
import json, sys
entry = {"file_name": sys.argv[2], "reporter": sys.argv[3], "type": "access",
         "queue_size": int(sys.argv[6]), "delivery": sys.argv[8]}
if sys.argv[3] == "kafka":
    entry.update({"brokers": sys.argv[4], "topic": "bench", "compression": sys.argv[5]})
    if sys.argv[7]:
        entry["compression_level"] = int(sys.argv[7])
json.dump({"status": 1000, "data": {"list": [entry]}}, open(sys.argv[1], "w"))
EOF
  local debug_address="127.0.0.1:$(free_port)"
  cat >"$dir/vorpel.conf" <<EOF
log_level = info
log_file = $dir/vorpel.log
data_store_path = $dir/datas
listen = 127.0.0.1
port = $(free_port)
debug_listen = $debug_address
prod_type = bench
zkhost = 127.0.0.1:2181
logfiles_config_file = $dir/list.json
EOF

  local counter_pid agent_pid
  if [[ $reporter == stdout ]]; then
    mkfifo "$dir/out"
    "$counter_bin" stdin "$lines" "$timeout_s" <"$dir/out" >"$dir/count.out" &
    counter_pid=$!
    (cd "$dir" && exec "$agent_bin" -c "$dir/vorpel.conf" >"$dir/out") &
    agent_pid=$!
  else
    (cd "$dir" && exec "$agent_bin" -c "$dir/vorpel.conf" >"$dir/agent.out") &
    agent_pid=$!
    "$counter_bin" kafka "$brokers" bench "$partitions" "$debug_address" "$lines" "$timeout_s" \
      >"$dir/count.out" &
    counter_pid=$!
  fi
  pids+=("$agent_pid" "$counter_pid")
  wait_for_text "$dir/vorpel.log" "start vorpel." 30
  sleep 1  # the tailer opens the followed file at its end once started
  local perf_pid=""
  if [[ -n ${PERF_DIR:-} ]]; then
    perf record -g -o "$PERF_DIR/$name-$round.data" -p "$agent_pid" 2>/dev/null &
    perf_pid=$!
    sleep 1
  fi

  local start
  start=$(date +%s.%N)
  cat "$scratch/input.log" >>"$dir/app.log"
  local status=0
  wait "$counter_pid" || status=$?
  if [[ -n $perf_pid ]]; then kill -INT "$perf_pid"; wait "$perf_pid" || true; fi

  local ticks hwm mock_ticks=0
  ticks=$(awk '{print $14 + $15}' "/proc/$agent_pid/stat")
  if [[ $reporter == kafka ]]; then mock_ticks=$(awk '{print $14 + $15}' "/proc/$mock_pid/stat"); fi
  hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$agent_pid/status")
  kill -TERM "$agent_pid"
  wait "$agent_pid" || true
  if [[ $reporter == kafka ]]; then exec 3>&-; fi
  wait 2>/dev/null || true

  local account=""
  if [[ $reporter == kafka ]]; then
    account=$(grep -o 'kafka reporter for file.*' "$dir/vorpel.log" | tail -1 || true)
  fi

  python3 - "$name" "$lines" "$input_bytes" "$start" "$ticks" "$(getconf CLK_TCK)" "$hwm" \
    "$(cat "$dir/count.out")" "$status" "$scratch/stdout.rate" "$account" "$mock_ticks" "$scratch/results.jsonl" <<'EOF'
import json, os, sys
name, lines, size, start, ticks, hz, hwm, counted, status, rate_file, account, mock_ticks, \
    results_file = sys.argv[1:]
end = float(counted.split()[3])
rate = int(lines) / (end - float(start)) if end > 0 else float("nan")
cpu = int(ticks) / int(hz)
if name == "stdout":
    open(rate_file, "w").write(str(rate))
ratio = rate / float(open(rate_file).read()) if os.path.exists(rate_file) else float("nan")
result = {"name": name, "rate": rate, "ratio": ratio, "cpu_gb": cpu / (int(size) / 1e9),
          "cpu_m": cpu / (int(lines) / 1e6), "rss_mb": int(hwm) / 1024, "complete": status == "0"}
print(f"{name:12s} {rate:12,.0f} lines/s  {result['cpu_gb']:6.2f} CPU s/GB"
      f"  {result['cpu_m']:5.2f} CPU s/M lines  peak RSS {result['rss_mb']:6.1f} MB"
      f"  {ratio:4.0%} of stdout  ({counted}{'' if status == '0' else ', INCOMPLETE'})")
if account:
    print(f"{'':12s} {account}; the mock cluster used {int(mock_ticks) / int(hz):.2f} CPU s")
with open(results_file, "a") as out:
    out.write(json.dumps(result) + "\n")
EOF
}

# The reporter alone, one fresh cluster per run.
reporter_alone() {
  for codec in none gzip lz4 "zstd 1"; do
    local dir="$scratch/reporter-${codec// /-}-$round"
    mkdir -p "$dir"
    mkfifo "$dir/hold"
    "$mock_bin" --topic "bench:$partitions" <"$dir/hold" >"$dir/mock.out" &
    pids+=($!)
    exec 3>"$dir/hold"
    wait_for_text "$dir/mock.out" ":" 10
    # shellcheck disable=SC2086 # "zstd 1" is the codec and its level
    "$reporter_bench_bin" "$(head -1 "$dir/mock.out")" bench "$lines" $codec
    exec 3>&-
  done
}

# RUNS picks a subset; the Kafka runs' share of stdout needs the stdout run
# of the same round. On a shared machine one round says little, so ROUNDS
# rounds run one after the other and the medians are printed at the end.
for ((round = 1; round <= ${ROUNDS:-3}; round++)); do
  echo "round $round"
  for which in ${RUNS:-reporter stdout kafka kafka-gzip kafka-lz4 kafka-zstd}; do
    case $which in
      reporter) reporter_alone ;;
      stdout) run stdout stdout none ;;
      kafka) run kafka kafka none ;;
      kafka-gzip) run kafka-gzip kafka gzip ;;
      kafka-lz4) run kafka-lz4 kafka lz4 ;;
      kafka-zstd) run kafka-zstd kafka zstd 1 ;;
      stdout-alo) run stdout-alo stdout none "" at_least_once ;;
      kafka-alo) run kafka-alo kafka none "" at_least_once ;;
      *) echo "unknown run: $which" >&2; exit 2 ;;
    esac
  done
done

[[ -f $scratch/results.jsonl ]] && python3 - "$scratch/results.jsonl" <<'EOF'
import json, statistics, sys
runs = {}
for line in open(sys.argv[1]):
    result = json.loads(line)
    runs.setdefault(result["name"], []).append(result)
print("medians over the rounds (peak RSS: the largest):")
for name, results in runs.items():
    median = lambda key: statistics.median(r[key] for r in results)
    print(f"{name:12s} {median('rate'):12,.0f} lines/s  {median('cpu_gb'):6.2f} CPU s/GB"
          f"  {median('cpu_m'):5.2f} CPU s/M lines  peak RSS {max(r['rss_mb'] for r in results):6.1f} MB"
          f"  {median('ratio'):4.0%} of stdout  ({sum(r['complete'] for r in results)} of"
          f" {len(results)} runs complete)")
EOF
