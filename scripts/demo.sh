#!/usr/bin/env bash
# The main job end to end on the embedded default configuration: the LiDAR emulator passes its stack of
# 14 boxes under the sensor on a free loopback port, and the service runs one automatic check against it
# in the run folder run/demo, with the shipped configuration pointed at the emulator.
#   scripts/demo.sh [build folder, default build/release]
set -euo pipefail
build=${1:-build/release}
root=$(cd "$(dirname "$0")/.." && pwd)
case "$build" in /*) ;; *) build="$root/$build" ;; esac
name=demo
# shellcheck source=demo-common.sh
. "$root/scripts/demo-common.sh"

run="$root/run/demo"
mkdir -p "$run/config"
sim_log="$run/pavo2-sim.log"

# The emulator binds a free port and names it on its ready line.
sim_pid=
trap '[ -z "$sim_pid" ] || { kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; } || true' EXIT
start_emulator "$sim_log"
echo "demo: LiDAR emulator on 127.0.0.1:$sim_port ($(grep '^\[sim\] ground truth' "$sim_log" | cut -c21-))"

write_demo_config "$run/config/config"

cd "$run"
set +e
"$service" | tee service.log
rc=${PIPESTATUS[0]}
set -e

echo
echo "== demo: exit code $rc"
result=$(grep -F '[exe] 检测完成: ' service.log || true)
if [ -n "$result" ]; then
  echo "$result"
  folder=${result##*输出目录=}
  echo "task folder: run/demo/$folder"
  ls -l "$folder"
fi
exit "$rc"
