#!/usr/bin/env bash
# End-to-end benchmark of the agent: builds it in Release, generates an
# access log of LINES lines (default 1,000,000; about 200 bytes each, with
# quotes and some backslashes) and prints, from one run:
#   - the floor: a single-threaded loop that reads the file line by line and
#     writes each line JSON-escaped inside a fixed object to /dev/null;
#   - the agent following that file from offset 0 with the stdout reporter,
#     timed until the last event is out (its standard output is a pipe that
#     the driver drains and discards, so that the end can be seen);
#   - the scale case: FILES files (default 1000) receiving RATE lines/s each
#     (default 10) for SECONDS seconds (default 20). With PATTERN=1 the
#     files are found by one list entry "logs/*.log" instead of being named
#     one by one. SCALE_ONLY=1 skips the throughput part.
# Targets: agent >= 50% of the floor, <= 1.0 CPU s per million lines, peak RSS
# < 30 MB; scale < 10% of one core, < 150 MB RSS, all pipelines up within 2 s.
set -euo pipefail
cd "$(dirname "$0")/../.."

lines=${LINES:-1000000}
files=${FILES:-1000}
rate=${RATE:-10}
seconds=${SECONDS_STEADY:-20}
build=${BUILD_DIR:-build/e2e-bench}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORPEL_SANITIZE=OFF \
  -DVORPEL_BENCH=ON -DVORPEL_TESTS=OFF >/dev/null
cmake --build "$build" --target vorpel e2e_bench -j2 >/dev/null
agent=$(realpath "$build/src/main/vorpel")
driver=$(realpath "$build/bench/e2e/e2e_bench")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorpel-e2e-bench-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

mkdir -p "$scratch/throughput" "$scratch/scale"
if [[ -z ${SCALE_ONLY:-} ]]; then
python3 - "$scratch/input.log" "$lines" <<'PY'
import random, sys
random.seed(11)
paths = ["/api/v1/orders", "/api/v1/users/profile", "/static/app.js", "/search", "/img/logo.png"]
agents = ['"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)"',
          '"curl/7.88.1"', '"bench-client/1.0 (\\"quoted\\")"']
with open(sys.argv[1], "w") as out:
    count = int(sys.argv[2])
    for i in range(count - 1):
        q = "q=C:\\\\tmp\\\\%d" % i if i % 10 == 0 else "id=%d" % i
        out.write('10.%d.%d.%d - - [12/Mar/2024:10:%02d:%02d +0000] "GET %s?%s HTTP/1.1" %d %d "https://shop.example.com/cart" %s\n'
                  % (random.randrange(256), random.randrange(256), random.randrange(256),
                     i // 60 % 60, i % 60, random.choice(paths), q,
                     random.choice([200, 200, 200, 304, 404]), random.randrange(100, 50000),
                     random.choice(agents)))
    out.write("bench-end-marker-%d\n" % count)
PY
bytes=$(stat -c %s "$scratch/input.log")
echo "input_lines: $lines"
echo "input_bytes: $bytes"
echo "input_mean_line_bytes: $((bytes / lines))"

floor_out=$("$driver" floor "$scratch/input.log")
agent_out=$("$driver" throughput "$agent" "$scratch/throughput" "$scratch/input.log")
echo "$floor_out"
echo "$agent_out"
floor_rate=$(awk '/^floor_lines_per_s:/ {print $2}' <<<"$floor_out")
agent_rate=$(awk '/^agent_lines_per_s:/ {print $2}' <<<"$agent_out")
awk -v a="$agent_rate" -v f="$floor_rate" 'BEGIN {printf "agent_to_floor_ratio: %.2f\n", a / f}'

rm -f "$scratch/input.log"
fi
"$driver" scale "$agent" "$scratch/scale" "$files" "$rate" "$seconds" ${PATTERN:+pattern}
