#!/usr/bin/env bash
# The service as a command server against the LiDAR emulator, both on free loopback ports, in the run
# folder run/demo-server. Prints how to send it commands; Ctrl+C stops both.
#   MODE=tcp|http scripts/demo-server.sh [build folder, default build/release]
set -euo pipefail
build=${1:-build/release}
mode=${MODE:-tcp}
case "$mode" in tcp | http) ;; *) echo "demo-server: MODE must be tcp or http, not '$mode'" >&2; exit 2 ;; esac
root=$(cd "$(dirname "$0")/.." && pwd)
case "$build" in /*) ;; *) build="$root/$build" ;; esac
name=demo-server
# shellcheck source=demo-common.sh
. "$root/scripts/demo-common.sh"

run="$root/run/demo-server"
mkdir -p "$run/config"
sim_log="$run/pavo2-sim.log"
service_log="$run/service.log"
: >"$service_log"

sim_pid=
service_pid=
tail_pid=
stop_all() {
  trap - INT TERM EXIT
  # The service shuts down in order on SIGTERM; the emulator ends on it too.
  local pid
  for pid in "$service_pid" "$sim_pid"; do
    [ -n "$pid" ] || continue
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "$tail_pid" ]; then
    kill "$tail_pid" 2>/dev/null || true
    wait "$tail_pid" 2>/dev/null || true
  fi
  echo
  echo "demo-server: stopped (logs in run/demo-server)"
  exit 0
}
trap stop_all INT TERM EXIT

# The stack passes under the sensor again and again (every 1600 mm of travel, 8 s at 20 cm/s).
start_emulator "$sim_log" --repeat 1600
port=$(free_port) || { echo "demo-server: no free loopback port found" >&2; exit 1; }

write_demo_config "$run/config/config" "s/\"port\": 9601/\"port\": $port/" "s/\"mode\": \"exe\"/\"mode\": \"$mode\"/"
for want in "\"port\": $port" "\"mode\": \"$mode\""; do
  grep -qF "$want" "$run/config/config" || { echo "demo-server: could not adapt config/config ($want)" >&2; exit 1; }
done

cd "$run"
"$service" >"$service_log" 2>&1 &
service_pid=$!
tail -n +1 -f "$service_log" &
tail_pid=$!
if ! wait_ready "$service_log" "$service_pid"; then
  echo "demo-server: the service did not come up (see run/demo-server/service.log)" >&2
  exit 1
fi

count='{"function":"count","scan":"start","task_id":"demo1","scanTime":8,"l":400,"w":300,"h":250,"maxPerLayer":6}'
echo
echo "==================== demo-server: $mode on 127.0.0.1:$port (LiDAR emulator on 127.0.0.1:$sim_port) ===================="
if [ "$mode" = tcp ]; then
  cat <<HOWTO
In another terminal (bash), count the boxes of the next 8 seconds; the result comes on the same connection:
  exec 3<>/dev/tcp/127.0.0.1/$port
  printf '%s>' '$count' >&3
  read -r -d '>' ack <&3; echo "\$ack"
  read -r -d '>' result <&3; echo "\$result"
  exec 3<&-
A check instead: '{"function":"check","scan":"start","task_id":"demo2"}', later '{"function":"check","scan":"stop"}'.
HOWTO
else
  cat <<HOWTO
In another terminal, start a count and stop it a few seconds later; the stop's reply holds the result:
  curl -s -X POST -d '{"function":"count","scan":"start","task_id":"demo1","l":400,"w":300,"h":250,"maxPerLayer":6}' http://127.0.0.1:$port/
  sleep 8
  curl -s -X POST -d '{"function":"count","scan":"stop"}' http://127.0.0.1:$port/
A check instead: '{"function":"check","scan":"start","task_id":"demo2"}', later '{"function":"check","scan":"stop"}'.
HOWTO
fi
echo "Results go to run/demo-server/data/. Ctrl+C stops the service and the emulator."
wait "$service_pid" || true
