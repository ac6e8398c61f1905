#!/usr/bin/env bash
# The memory that /metrics answers nobody reads leave behind: builds the
# agent in Release, follows FILES files (default 10000, stdout reporter, all
# empty), and prints its resident memory before and after each of WAVES waves
# (default 8) of REQUESTS connections (default 512) that ask for /metrics and
# read nothing until the agent gives up writing the answer; then closes them.
# AGENT_BIN=PATH runs that agent binary instead (nothing is built), to compare
# two builds.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${BUILD_DIR:-build/bench}
if [[ -z ${AGENT_BIN:-} ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORPEL_SANITIZE=OFF \
    -DVORPEL_BENCH=ON -DVORPEL_TESTS=OFF >/dev/null
  cmake --build "$build" --target vorpel -j2 >/dev/null
fi
agent_bin=$(realpath "${AGENT_BIN:-$build/src/main/vorpel}")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorpel-unread-bench-XXXXXX")
source bench/common.sh

mkdir "$scratch/logs"
python3 - "$scratch" "${FILES:-10000}" <<'PY'
import json, os, sys
scratch, files = sys.argv[1], int(sys.argv[2])
entries = []
for i in range(files):
    path = os.path.join(scratch, "logs", f"service-{i:05d}-application.log")
    open(path, "w").close()
    entries.append({"file_name": path, "reporter": "stdout", "type": "app"})
with open(os.path.join(scratch, "list.json"), "w") as out:
    json.dump({"status": 1000, "data": {"list": entries}}, out)
PY
write_agent_conf "$scratch" "$(free_port)"
port=$(sed -n 's/^port = //p' "$scratch/vorpel.conf")
"$agent_bin" -c "$scratch/vorpel.conf" >/dev/null 2>&1 &
agent=$!
pids+=("$agent")

python3 - "$agent" "$port" "${WAVES:-8}" "${REQUESTS:-512}" <<'PY'
import socket, sys, time, urllib.request
pid, port, waves, requests = (int(a) for a in sys.argv[1:])

def rss_mib():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024

for _ in range(600):
    try:
        page = urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=30).read()
        break
    except OSError:
        time.sleep(0.1)
time.sleep(3)
print(f"/metrics: {len(page)} bytes; resident before: {rss_mib():.1f} MiB")
for wave in range(waves):
    clients = []
    for _ in range(requests):
        client = socket.socket()
        # A small window, so that the agent's writes stall at once.
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        client.connect(("127.0.0.1", port))
        client.sendall(b"GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n")
        clients.append(client)
    peak = 0.0
    # The agent gives up writing an answer after 5 s.
    for _ in range(24):
        time.sleep(0.25)
        peak = max(peak, rss_mib())
    for client in clients:
        client.close()
    time.sleep(2)
    print(f"wave {wave + 1}: {requests} unread answers, resident peak {peak:.1f} MiB, "
          f"after {rss_mib():.1f} MiB")
PY
