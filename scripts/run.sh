#!/usr/bin/env bash
# Sets up, builds and runs quillcast-server beside the stand-in translator,
# with a subscriber printing the events it receives. Ctrl-C stops all three.
#
#   QUILLCAST_WS_PORT (default 6008), QUILLCAST_METRICS_PORT (default 9002)
#   QUILLCAST_RATE    events per second from the stand-in translator (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
WS_PORT=${QUILLCAST_WS_PORT:-6008}
METRICS_PORT=${QUILLCAST_METRICS_PORT:-9002}
RATE=${QUILLCAST_RATE:-5}

bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target quillcast-server quillcast-replay quillcast-tail >&2

RUN_DIR=$(mktemp -d /tmp/quillcast-run.XXXXXX)
cat >"$RUN_DIR/config.toml" <<TOML
[server]
ipc_socket_path = "$RUN_DIR/translator.sock"
ws_bind = "127.0.0.1:$WS_PORT"

[server.metrics]
bind = "127.0.0.1:$METRICS_PORT"

[logging]
level = "info"
TOML

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "logs kept in $RUN_DIR" >&2
}
trap cleanup EXIT
trap 'exit 130' INT TERM

build/bin/quillcast-replay --socket "$RUN_DIR/translator.sock" --synthetic --rate "$RATE" \
  >"$RUN_DIR/replay.log" 2>&1 &
pids+=($!)
build/bin/quillcast-server --config "$RUN_DIR/config.toml" >"$RUN_DIR/server.log" 2>&1 &
pids+=($!)

for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$WS_PORT") 2>/dev/null && break
  sleep 0.1
done
cat >&2 <<MSG
quillcast-server is running (config $RUN_DIR/config.toml, log $RUN_DIR/server.log)
  subscribers: ws://127.0.0.1:$WS_PORT/subscribe   health: http://127.0.0.1:$WS_PORT/health
  metrics:     http://127.0.0.1:$METRICS_PORT/metrics
Events received by a subscriber follow, one JSON text per line. Ctrl-C stops everything.
MSG
build/bin/quillcast-tail --url "ws://127.0.0.1:$WS_PORT/subscribe" &
pids+=($!)
wait "${pids[-1]}"
