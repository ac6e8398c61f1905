#!/usr/bin/env bash
# Delivery latency of a trickle of lines: builds the agent in Release, follows
# FILES files (default 100) and, after a settling time of SETTLE_S seconds
# (default 5), appends RATE lines per second (default 1) to each for
# SECONDS_LATENCY seconds (default 30). The writes are spread evenly over each
# second, one file after the other, so that the files do not all write at the
# same instant. Every line is "lat FILE SEQ T_NS", with its write time
# (CLOCK_REALTIME, ns); latency_probe parses the delivered events and prints
# the lines delivered and missing and the latency percentiles in ms.
# REPORTER is stdout (default: delivered = read from the agent's standard
# output) or kafka (a local mock cluster of one broker with a topic of
# PARTITIONS partitions, default 4: delivered = consumed from the cluster,
# within about 10 ms of its acknowledgement). RUNS="stdout kafka" runs both in
# turn. KAFKA_OPTIONS='{"linger.ms": 5}' (for example) is given to every
# file as its "kafka_options". AGENT_BIN=PATH runs that agent binary instead of the one built here,
# to compare two builds. Once the writing ends, the probe is given GRACE_S
# seconds (default 10) for the last lines. Target (reported, not enforced):
# p99 <= 1500 ms for both.
# NEW_FILES=1 measures instead how soon a new file's first line is delivered:
# one list entry "logs/*.log" finds the files, none of which exists at the
# start; FILES files are made evenly over SECONDS_LATENCY seconds, each with
# one line written as it is made, so the latency runs from the file's
# creation to its first line delivered.
# ROTATE=1 rotates every file while it is written, as logrotate's "create"
# with a signal to the application would: every ROTATE_S seconds (default 5;
# the files' turns spread evenly over that period) a file is renamed to its
# ".1" name, replacing the one before, a new file is made in its place and
# the writer goes on in it at once. RATE defaults to 10 there. The first line
# of each new file reads "rot" instead of "lat", and the probe prints the
# percentiles of those first lines apart as well.
set -euo pipefail
cd "$(dirname "$0")/../.."

files=${FILES:-100}
rotate_s=""
if [[ -n ${ROTATE:-} ]]; then rotate_s=${ROTATE_S:-5}; fi
rate=${RATE:-$([[ -n $rotate_s ]] && echo 10 || echo 1)}
seconds=${SECONDS_LATENCY:-30}
settle=${SETTLE_S:-5}
grace=${GRACE_S:-10}
partitions=${PARTITIONS:-4}
target_ms=1500
build=${BUILD_DIR:-build/latency-bench}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORPEL_SANITIZE=OFF \
  -DVORPEL_BENCH=ON -DVORPEL_TESTS=OFF >/dev/null
cmake --build "$build" --target vorpel vorpel_kafka_mock_server latency_probe -j2 >/dev/null
agent_bin=$(realpath "${AGENT_BIN:-$build/src/main/vorpel}")
mock_bin=$(realpath "$build/tools/kafka_mock/vorpel_kafka_mock")
probe_bin=$(realpath "$build/bench/latency/latency_probe")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorpel-latency-bench-XXXXXX")
source bench/common.sh

# run REPORTER
run() {
  local reporter=$1
  local dir="$scratch/$reporter"
  mkdir -p "$dir/logs"
  local brokers=""
  if [[ $reporter == kafka ]]; then
    mkfifo "$dir/hold"
    "$mock_bin" --topic "latency:$partitions" <"$dir/hold" >"$dir/mock.out" &
    pids+=($!)
    exec 3>"$dir/hold"
    wait_for_text "$dir/mock.out" ":" 10
    brokers=$(head -1 "$dir/mock.out")
  fi
  python3 - "$dir" "$files" "$reporter" "$brokers" "${KAFKA_OPTIONS:-}" "${NEW_FILES:-}" <<'PY'
import json, os, sys
dir, files, reporter, brokers, options, new_files = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6]
entries = []
names = [os.path.join(dir, "logs", "*.log")] if new_files else [
    os.path.join(dir, "logs", "app-%05d.log" % i) for i in range(files)]
for path in names:
    if not new_files:
        open(path, "w").close()
    entry = {"file_name": path, "reporter": reporter, "type": "latency"}
    if reporter == "kafka":
        entry.update({"brokers": brokers, "topic": "latency"})
        if options:
            entry["kafka_options"] = json.loads(options)
    entries.append(entry)
json.dump({"status": 1000, "data": {"list": entries}}, open(os.path.join(dir, "list.json"), "w"))
PY
  write_agent_conf "$dir" "$(free_port)"

  local lines_per_file=$((rate * seconds)) agent_pid probe_pid
  if [[ -n ${NEW_FILES:-} ]]; then lines_per_file=1; fi
  if [[ $reporter == stdout ]]; then
    mkfifo "$dir/out"
    "$probe_bin" stdin "$files" "$lines_per_file" <"$dir/out" >"$dir/probe.out" &
    probe_pid=$!
    "$agent_bin" -c "$dir/vorpel.conf" >"$dir/out" 2>"$dir/agent.err" &
    agent_pid=$!
  else
    "$agent_bin" -c "$dir/vorpel.conf" >"$dir/agent.out" 2>&1 &
    agent_pid=$!
    "$probe_bin" kafka "$brokers" latency "$partitions" "$files" "$lines_per_file" \
      >"$dir/probe.out" &
    probe_pid=$!
  fi
  pids+=("$agent_pid" "$probe_pid")
  wait_for_text "$dir/vorpel.log" "start vorpel." 60
  sleep "$settle"

  local ticks cpu_before cpu_after
  ticks=$(getconf CLK_TCK)
  cpu_before=$(awk '{print $14 + $15}' "/proc/$agent_pid/stat")
  python3 - "$dir/logs" "$files" "$rate" "$seconds" "${NEW_FILES:-}" "$rotate_s" >"$dir/writer.out" <<'PY'
import os, sys, time
logs, files, rate, seconds, new_files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
rotate_s = float(sys.argv[6]) if sys.argv[6] else 0.0
if new_files:
    # File k is made k * seconds / files seconds after the start; the time
    # in its one line is taken just before it is made.
    start, late = time.monotonic(), 0.0
    for k in range(files):
        due = start + k * seconds / files
        delay = due - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        late = max(late, time.monotonic() - due)
        made = time.time_ns()
        fd = os.open(os.path.join(logs, "app-%05d.log" % k), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        os.write(fd, b"lat %d 0 %d\n" % (k, made))
        os.close(fd)
    print("files_made: %d" % files)
    print("writer_late_max_ms: %.1f" % (late * 1e3))
    sys.exit(0)
paths = [os.path.join(logs, "app-%05d.log" % i) for i in range(files)]
fds = [os.open(path, os.O_WRONLY | os.O_APPEND) for path in paths]
# Write k (file k % files, line k // files of that file) is due k / (files *
# rate) seconds after the start: each file every 1 / rate seconds, the files
# evenly apart within that period.
start, late = time.monotonic(), 0.0
# File i is rotated every rotate_s seconds, the first time (i + 0.5) / files
# of a period after the start; its next line is the new file's first.
next_rotation = [start + (i + 0.5) / files * rotate_s for i in range(files)]
rotations = 0
for k in range(files * rate * seconds):
    due = start + k / (files * rate)
    delay = due - time.monotonic()
    if delay > 0:
        time.sleep(delay)
    late = max(late, time.monotonic() - due)
    f = k % files
    tag = b"lat"
    if rotate_s and time.monotonic() >= next_rotation[f]:
        os.rename(paths[f], paths[f] + ".1")
        fd = os.open(paths[f], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        os.close(fds[f])
        fds[f] = fd
        next_rotation[f] += rotate_s
        rotations += 1
        tag = b"rot"
    os.write(fds[f], b"%s %d %d %d\n" % (tag, f, k // files, time.time_ns()))
print("lines_written: %d" % (files * rate * seconds))
if rotate_s:
    print("rotations: %d" % rotations)
print("writer_late_max_ms: %.1f" % (late * 1e3))
PY
  cpu_after=$(awk '{print $14 + $15}' "/proc/$agent_pid/stat")

  local end=$((SECONDS + grace))
  while kill -0 "$probe_pid" 2>/dev/null && ((SECONDS < end)); do sleep 0.1; done
  kill -TERM "$probe_pid" 2>/dev/null || true
  wait "$probe_pid" || true
  kill -TERM "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" || true
  if [[ $reporter == kafka ]]; then exec 3>&-; fi
  wait 2>/dev/null || true

  echo "reporter: $reporter"
  echo "agent: $agent_bin"
  if [[ -n ${NEW_FILES:-} ]]; then
    echo "new files: $files made over $seconds seconds, one line each, found by one pattern"
  else
    echo "files: $files, lines/s per file: $rate, seconds: $seconds"
  fi
  if [[ -n $rotate_s ]]; then echo "each file rotated every $rotate_s s (rename to .1, new file, writer reopens)"; fi
  if [[ $reporter == kafka && -n ${KAFKA_OPTIONS:-} ]]; then echo "kafka_options: $KAFKA_OPTIONS"; fi
  cat "$dir/writer.out" "$dir/probe.out"
  local p99
  p99=$(awk '/^latency_p99_ms:/ {print $2}' "$dir/probe.out")
  awk -v p="${p99:-nan}" -v t="$target_ms" \
    'BEGIN {printf "target_p99_ms: %d (%s)\n", t, (p != "nan" && p <= t) ? "met" : "not met"}'
  awk -v b="$cpu_before" -v a="$cpu_after" -v t="$ticks" -v s="$seconds" \
    'BEGIN {printf "agent_cpu_percent_of_one_core: %.2f\n", 100 * (a - b) / t / s}'
}

for reporter in ${RUNS:-${REPORTER:-stdout}}; do
  case $reporter in
    stdout | kafka) run "$reporter" ;;
    *) echo "unknown reporter: $reporter" >&2; exit 2 ;;
  esac
done
