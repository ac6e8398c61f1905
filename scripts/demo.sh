#!/usr/bin/env bash
# Installs what is needed, builds vorpel in Release mode and runs it on a demo
# configuration in a scratch directory. Ctrl-C stops it in order.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORPEL_TESTS=OFF -DVORPEL_BENCH=OFF
cmake --build build/release -j "$(nproc)" --target vorpel

demo=scratch/demo
mkdir -p "$demo"
cat > "$demo/vorpel.conf" <<CONF
# demo settings: no configuration service, no ZooKeeper
log_level = info
log_file = $PWD/$demo/vorpel.log
data_store_path = $PWD/$demo/datas
listen = 127.0.0.1
port = 10193
prod_type = demo
zkhost =
CONF
exec build/release/src/main/vorpel -c "$demo/vorpel.conf"
