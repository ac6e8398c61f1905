# Shared by the end-to-end benchmark scripts (sourced, not run): the generated
# access-log input, a free loopback port, the agent's configuration, waiting
# for a text in a file, and stopping every process a script started when it
# exits. Expects $scratch.

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

generate_access_log() {  # file lines
  python3 - "$1" "$2" <<'PY'
import random, sys
random.seed(7)
paths = ["/api/v1/orders", "/api/v1/users/profile", "/static/app.js", "/healthz", "/search"]
with open(sys.argv[1], "w") as out:
    for i in range(int(sys.argv[2])):
        out.write('10.%d.%d.%d - - [12/Mar/2024:10:%02d:%02d +0000] "GET %s?id=%d HTTP/1.1" %d %d "-" "bench-client/1.0"\n'
                  % (random.randrange(256), random.randrange(256), random.randrange(256),
                     i // 60 % 60, i % 60, random.choice(paths), i, random.choice([200, 200, 304, 404]),
                     random.randrange(100, 50000)))
PY
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The agent's vorpel.conf in DIR, following DIR/list.json, with its log,
# store and listeners there and on loopback; each further argument is one
# more "key = value" line.
write_agent_conf() {  # dir debug_port [line...]
  local dir=$1 debug_port=$2
  shift 2
  {
    cat <<CONF
log_level = info
log_file = $dir/vorpel.log
data_store_path = $dir/datas
listen = 127.0.0.1
port = $(free_port)
debug_listen = 127.0.0.1:$debug_port
prod_type = bench
zkhost =
logfiles_config_file = $dir/list.json
CONF
    if (($# > 0)); then printf '%s\n' "$@"; fi
  } >"$dir/vorpel.conf"
}

wait_for_text() {  # file text seconds
  local end=$((SECONDS + $3))
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    if ((SECONDS >= end)); then echo "timed out waiting for '$2' in $1" >&2; return 1; fi
    sleep 0.1
  done
}
