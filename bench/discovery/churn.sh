#!/usr/bin/env bash
# Memory of an agent whose files come and go, as daily or per-process names
# do: builds the agent in Release and follows one list entry "logs/*.log"
# (clean_removed 1) with the stdout reporter. It then runs ROUNDS rounds
# (default 10) of BATCH files (default 50), every file with a name of its
# own: each is made, written LINES lines (default 100) and deleted. After each
# round it waits until the agent follows no file any more (its
# /debug/pipelines is empty) and prints the agent's resident memory, with
# the figure before the first round to compare. At the end it prints the
# lines written and the events that came out, which must be equal.
# The store's write buffer (LevelDB's, 4 MB) holds every offset saved and
# every key removed until it is written out, so memory creeps up by a few
# hundred bytes a file until then; nothing else should grow with the files.
# AGENT_BIN=PATH runs that agent binary instead of the one built here.
set -euo pipefail
cd "$(dirname "$0")/../.."

rounds=${ROUNDS:-10}
batch=${BATCH:-50}
lines=${LINES:-100}
build=${BUILD_DIR:-build/bench}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORPEL_SANITIZE=OFF \
  -DVORPEL_BENCH=ON -DVORPEL_TESTS=OFF >/dev/null
cmake --build "$build" --target vorpel -j2 >/dev/null
agent_bin=$(realpath "${AGENT_BIN:-$build/src/main/vorpel}")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorpel-churn-bench-XXXXXX")
source bench/common.sh

mkdir -p "$scratch/logs"
cat >"$scratch/list.json" <<LIST
{"status":1000,"data":{"list":[{"file_name":"$scratch/logs/*.log","reporter":"stdout","type":"churn","clean_removed":1}]}}
LIST
debug_port=$(free_port)
write_agent_conf "$scratch" "$debug_port" "console_log = stderr"
"$agent_bin" -c "$scratch/vorpel.conf" >"$scratch/out" 2>"$scratch/agent.err" &
agent=$!
pids+=($agent)
wait_for_text "$scratch/vorpel.log" "start vorpel." 60

rss_mb() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$agent/status"; }
followed() {
  python3 -c 'import json, sys, urllib.request
print(len(json.load(urllib.request.urlopen(sys.argv[1]))))' "http://127.0.0.1:$debug_port/debug/pipelines"
}
wait_until_none_followed() {
  local end=$((SECONDS + 60))
  until [[ $(followed) == 0 ]]; do
    if ((SECONDS >= end)); then echo "files still followed after 60 s: $(followed)" >&2; exit 1; fi
    sleep 0.2
  done
}

sleep 2
echo "rss_mb_before: $(rss_mb)"
for ((round = 0; round < rounds; round++)); do
  python3 - "$scratch/logs" "$round" "$batch" "$lines" <<'PY'
import os, sys, time
logs, round_, batch, lines = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
names = [os.path.join(logs, "app-%04d-%03d.log" % (round_, i)) for i in range(batch)]
for name in names:
    with open(name, "w") as out:
        for n in range(lines):
            out.write("churn %s line %d\n" % (os.path.basename(name), n))
# The agent finds a file as it is made; one moment later it may be gone
# already, which the agent must handle too, but then it may find nothing to
# read. Each file is left for a second, so that its lines are the agent's.
time.sleep(1)
for name in names:
    os.unlink(name)
PY
  wait_until_none_followed
  echo "round $((round + 1)): files made $(((round + 1) * batch)), rss_mb: $(rss_mb)"
done
sleep 2
echo "rss_mb_after: $(rss_mb)"
echo "lines_written: $((rounds * batch * lines))"
kill -TERM "$agent"
wait "$agent" || true
echo "events_out: $(grep -o '"message":"churn ' "$scratch/out" | wc -l)"
