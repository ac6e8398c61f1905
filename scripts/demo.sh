#!/usr/bin/env bash
# Installs what is needed, builds vorpel in Release mode and runs it on a demo
# in a scratch directory: a standalone file list with two files shipped to
# standard output (an application log whose stack traces are joined into one
# event each, and an access log), and a small writer that appends realistic
# lines to both. Batches of JSON events appear within a second. Ctrl-C stops
# the agent in order (last batches flushed, offsets saved) and the writer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORPEL_TESTS=OFF -DVORPEL_BENCH=OFF
cmake --build build/release -j "$(nproc)" --target vorpel

demo=$PWD/scratch/demo
mkdir -p "$demo/logs"
rm -f "$demo/vorpel.log"
cat > "$demo/vorpel.conf" <<CONF
# demo settings: no configuration service, no ZooKeeper
log_level = info
log_file = $demo/vorpel.log
data_store_path = $demo/datas
listen = 127.0.0.1
port = 10193
prod_type = demo
zkhost =
logfiles_config_file = $demo/logfiles.json
CONF
# "regex" is ^\d{4}-\d\d-\d\d.?\d\d: in URL-safe base64: a record starts
# with a date and time, and the lines up to the next one belong to it.
cat > "$demo/logfiles.json" <<LIST
{"status": 1000, "msg": "ok", "data": {"flag": "demo", "list": [
  {"file_name": "$demo/logs/app.log", "reporter": "stdout", "type": "app_log",
   "regex": "XlxkezR9LVxkXGQtXGRcZC4_XGRcZDo="},
  {"file_name": "$demo/logs/access.log", "reporter": "stdout", "type": "access_log"}
]}}
LIST

write_lines() {
  # Lines written before the agent follows a new file would count as old
  # content and be skipped: start once the agent has started.
  until grep -qs "start vorpel." "$demo/vorpel.log"; do sleep 0.2; done
  sleep 1
  local i=0
  while true; do
    i=$((i + 1))
    local now
    now=$(date -u '+%Y-%m-%d %H:%M:%S')
    printf '10.1.%d.%d - - [%s +0000] "GET /api/v1/orders?id=%d HTTP/1.1" 200 %d "-" "curl/7.88.1"\n' \
      $((i % 7)) $((i % 250)) "$(date -u '+%d/%b/%Y:%H:%M:%S')" "$i" $((300 + i % 900)) >> "$demo/logs/access.log"
    if ((i % 5 == 0)); then
      printf '%s ERROR [worker-%d] order %d failed\njava.lang.IllegalStateException: stock is "negative"\n\tat shop.Orders.reserve(Orders.java:42)\n\tat shop.Api.handle(Api.java:17)\n' \
        "$now" $((i % 4)) "$i" >> "$demo/logs/app.log"
    else
      printf '%s INFO  [worker-%d] order %d accepted <ok>\n' "$now" $((i % 4)) "$i" >> "$demo/logs/app.log"
    fi
    sleep 0.3
  done
}

write_lines &
writer=$!
trap 'kill "$writer" 2>/dev/null || true' EXIT
echo "demo: following $demo/logs/app.log and $demo/logs/access.log; Ctrl-C to stop"
build/release/src/main/vorpel -c "$demo/vorpel.conf"
