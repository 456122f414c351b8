#!/usr/bin/env bash
# The two jobs end to end against the LiDAR emulator, each answer beside the emulator's ground truth:
# the service in "tcp" mode in the run folder run/demo, with the shipped configuration pointed at the
# emulator on free loopback ports; then the service as it runs by default, one automatic check. The emulator's stack of 14 boxes passes under the sensor 3 to 7 s
# after the data stream starts, and again every 8 s (1600 mm of travel at 20 cm/s); a count takes the
# first pass, a check the second.
#   scripts/demo.sh [build folder, default build/release]
set -euo pipefail
build=${1:-build/release}
root=$(cd "$(dirname "$0")/.." && pwd)
case "$build" in /*) ;; *) build="$root/$build" ;; esac
name=demo
# shellcheck source=demo-common.sh
. "$root/scripts/demo-common.sh"

run="$root/run/demo"
rm -rf "$run"
mkdir -p "$run/config"
sim_log="$run/pavo2-sim.log"
service_log="$run/service.log"

sim_pid=
service_pid=
stop_all() {
  local pid
  for pid in "$service_pid" "$sim_pid"; do
    [ -n "$pid" ] || continue
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap stop_all EXIT

start_emulator "$sim_log" --repeat 1600
truth=$(grep '^\[sim\] ground truth' "$sim_log" | cut -c21-)
echo "demo: LiDAR emulator on 127.0.0.1:$sim_port ($truth)"
port=$(free_port) || { echo "demo: no free loopback port found" >&2; exit 1; }
write_demo_config "$run/config/config" "s/\"port\": 9601/\"port\": $port/" 's/"mode": "exe"/"mode": "tcp"/'
grep -qF '"mode": "tcp"' "$run/config/config" || { echo "demo: could not adapt config/config (mode)" >&2; exit 1; }

cd "$run"
"$service" >"$service_log" 2>&1 &
service_pid=$!
if ! wait_ready "$service_log" "$service_pid"; then
  echo "demo: the service did not come up:" >&2
  cat "$service_log" >&2
  exit 1
fi
echo "demo: service in tcp mode on 127.0.0.1:$port (console in run/demo/service.log)"

# request JSON: sends one command, prints its acknowledgement and the result pushed after scanTime.
request() {
  local ack result
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf '%s>' "$1" >&3
  read -r -t 10 -d '>' ack <&3 || { echo "demo: no acknowledgement to $1" >&2; exit 1; }
  read -r -t 30 -d '>' result <&3 || { echo "demo: no result after $ack" >&2; exit 1; }
  exec 3<&-
  echo "$result"
}
field() { sed -n "s/.*\"$1\":\\([^,}]*\\).*/\\1/p" <<<"$2" | head -n 1; }

echo
echo "== count: the first pass (7 s from now)"
count=$(request '{"function":"count","scan":"start","task_id":"demo-count","scanTime":7,"l":400,"w":300,"h":250,"maxPerLayer":6}')
echo "reply:        $count"
truth_boxes=$(sed -n 's/.*boxes=\([0-9]*\).*/\1/p' <<<"$truth")
echo "answer:       $(field count "$count") boxes   ground truth: $truth_boxes boxes"

echo
echo "== check: the second pass (8 s from now)"
check=$(request '{"function":"check","scan":"start","task_id":"demo-check","scanTime":8}')
echo "reply:        $check"
start=$(sed -n 's/.*"start":{\([^}]*\)}.*/\1/p' <<<"$check")
end=$(sed -n 's/.*"end":{\([^}]*\)}.*/\1/p' <<<"$check")
truth_top=$(sed -n 's/.*top_depth=\([0-9.]*\).*/\1/p' <<<"$truth")
echo "answer:       top at start $(field y_median "{$start}") mm, at end $(field y_median "{$end}") mm below the sensor; filled $(field fill_pct "{$start}") % / $(field fill_pct "{$end}") %"
echo "ground truth: top $truth_top mm below the sensor"

stop_all
service_pid=
sim_pid=

# The service as it runs by default (server.mode exe): one automatic check, then it exits.
echo
echo "== automatic check: the default run mode, one check and exit (about 10 s)"
start_emulator "$run/pavo2-sim-exe.log" --repeat 1600
write_demo_config "$run/config/config"
exe_rc=0
"$service" >"$run/service-exe.log" 2>&1 || exe_rc=$?
sim_pid_exe=$sim_pid
kill -TERM "$sim_pid_exe" 2>/dev/null || true
wait "$sim_pid_exe" 2>/dev/null || true
sim_pid=
echo "result:       $(grep -F '[exe] 检测完成' "$run/service-exe.log" || echo 'no result line (see run/demo/service-exe.log)')"
echo "exit code:    $exe_rc"
echo
echo "== task folders (run/demo/data/)"
for d in data/*/*; do
  echo "$d: $(cd "$d" && ls | tr '\n' ' ')"
done
rc=0
[ "$(field count "$count")" = "$truth_boxes" ] || rc=1
[ "$exe_rc" -eq 0 ] || rc=1
exit $rc
