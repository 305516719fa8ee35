#!/usr/bin/env bash
# Runs ravo-driver for real on this machine: a local Mosquitto as the platform bus and another as
# the gateways' broker, the driver-manager simulator handing the driver examples/start.json, and
# the gateway simulator reporting two rooms. Data and driver log messages are shown as they reach
# the bus; after a few seconds one command is sent and the gateway prints the write request it
# receives. The driver's metrics are served on a port of their own: the gateway's counters are
# shown twice, rising between the two. Everything started here is stopped on exit, also on Ctrl-C.
#   BUILD_DIR=build      build folder (default build)
#   DEMO_SECONDS=8       how long to watch the data before the command
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash scripts/setup-deps.sh

BUILD_DIR=${BUILD_DIR:-build}
DEMO_SECONDS=${DEMO_SECONDS:-8}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target ravo-driver gateway-sim drivermgr-sim

DRIVER=$BUILD_DIR/ravo-driver
GATEWAY_SIM=$BUILD_DIR/tools/gateway-sim/gateway-sim
DM_SIM=$BUILD_DIR/tools/drivermgr-sim/drivermgr-sim

WORK=$(mktemp -d -t ravo-demo-XXXXXX)
PIDS=()
cleanup() {
  trap - EXIT INT TERM
  exec 3>&- 2>/dev/null || true
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill "${PIDS[i]}" 2>/dev/null || true; done
  sleep 0.5
  for pid in "${PIDS[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'echo; echo "demo: interrupted"; exit 130' INT TERM

# A TCP port of 127.0.0.1 that nothing listens on.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 9<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
}

start_broker() {  # name port
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$2" >"$WORK/$1.conf"
  if [[ $(id -u) -eq 0 ]]; then echo "user root" >>"$WORK/$1.conf"; fi
  mosquitto -c "$WORK/$1.conf" >"$WORK/$1.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 50); do
    if (exec 9<>"/dev/tcp/127.0.0.1/$2") 2>/dev/null; then return; fi
    sleep 0.1
  done
  echo "demo: mosquitto did not start on port $2:" >&2
  cat "$WORK/$1.log" >&2
  exit 1
}

BUS_PORT=$(free_port)
start_broker bus "$BUS_PORT"
GW_PORT=$(free_port)
start_broker gateways "$GW_PORT"
DM_PORT=$(free_port)
METRICS_PORT=$(free_port)
echo "demo: bus broker 127.0.0.1:$BUS_PORT, gateway broker 127.0.0.1:$GW_PORT, driver manager 127.0.0.1:$DM_PORT"
echo "demo: metrics at http://127.0.0.1:$METRICS_PORT/metrics (curl it while the demo runs)"

# The example start configuration, pointed at this demo's gateway broker.
sed "s/\"port\": 1884/\"port\": $GW_PORT/" examples/start.json >"$WORK/start.json"

# Everything that reaches the platform bus.
stdbuf -oL mosquitto_sub -h 127.0.0.1 -p "$BUS_PORT" -t 'data/#' -t 'logs/#' -v \
  > >(sed -u 's/^/[bus]     /') &
PIDS+=($!)

# The driver manager takes request lines on its standard input (here: a named pipe).
mkfifo "$WORK/dm.in"
"$DM_SIM" --listen "127.0.0.1:$DM_PORT" --config "$WORK/start.json" <"$WORK/dm.in" \
  > >(grep --line-buffered -v '^health ' | sed -u 's/^/[manager] /') &
PIDS+=($!)
exec 3>"$WORK/dm.in"

# The driver reads etc/config.yaml; the environment points it at this demo's servers.
env "DRIVERGRPC.HOST=127.0.0.1" "DRIVERGRPC.PORT=$DM_PORT" "DRIVERGRPC.WAITTIME=1s" \
  "MQ.TYPE=mqtt" "MQ.MQTT.HOST=127.0.0.1" "MQ.MQTT.PORT=$BUS_PORT" "MQ.MQTT.PASSWORD=demo" \
  "METRICS.ENABLE=true" "METRICS.PORT=$METRICS_PORT" \
  "$DRIVER" --serviceId demo --project demo --config "$ROOT/etc/" >"$WORK/driver.log" 2>&1 &
PIDS+=($!)

# Two rooms behind gateway GW01: temperature, humidity and dew point as random walks, one report
# a second.
"$GATEWAY_SIM" --broker "tcp://127.0.0.1:$GW_PORT" --sn GW01 --dev 7 --dev 8 \
  --var 1=walk:21.5:0.3 --var 2=walk:45:2 --var 4=walk:9:0.2 --rate 1 --quiet \
  > >(sed -u 's/^/[gateway] /') &
PIDS+=($!)

# The gateway's lines of the metrics.
gateway_metrics() {
  curl -s "http://127.0.0.1:$METRICS_PORT/metrics" | grep '^ravo_gateway_' | grep -v ' 0$' |
    sed 's/^/[metrics] /' || echo "[metrics] (no answer yet)"
}

echo "demo: watching the bus for $DEMO_SECONDS s (driver log: $WORK/driver.log)"
sleep $((DEMO_SECONDS / 2))
echo "demo: curl http://127.0.0.1:$METRICS_PORT/metrics, the gateway's series:"
gateway_metrics
sleep $((DEMO_SECONDS - DEMO_SECONDS / 2))

echo "demo: sending command setpoint v=22.5 to room-1"
echo 'run climate room-1 {"id":"setpoint","ops":[{"id":3,"param":"v"}],"params":{"v":22.5}}' >&3
sleep 5

echo "demo: the same series again, a few seconds later:"
gateway_metrics

echo "demo: driver log (last lines):"
tail -n 5 "$WORK/driver.log" | cut -c1-200
echo "demo: done"
