#!/usr/bin/env bash
# The main job end to end on the embedded default configuration: the LiDAR emulator passes its stack of
# 14 boxes under the sensor on a free loopback port, and the service runs one automatic check against it
# in the run folder run/demo, with the shipped configuration pointed at the emulator.
#   scripts/demo.sh [build folder, default build/release]
set -euo pipefail
build=${1:-build/release}
root=$(cd "$(dirname "$0")/.." && pwd)
case "$build" in /*) ;; *) build="$root/$build" ;; esac
sim="$build/tools/pavo2-sim/pavo2-sim"
service="$build/app/pavo2-measure"
for b in "$sim" "$service"; do
  [ -x "$b" ] || { echo "demo: $b is not built (run make first)" >&2; exit 1; }
done

run="$root/run/demo"
mkdir -p "$run/config"
sim_log="$run/pavo2-sim.log"

# The emulator binds a free port and names it on its ready line.
"$sim" --scene "$root/tools/pavo2-sim/scenes/default.scene" >"$sim_log" 2>&1 &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true' EXIT
port=
for _ in $(seq 1 100); do
  port=$(sed -n 's/^\[sim\] ready tcp=127\.0\.0\.1:\([0-9][0-9]*\) .*/\1/p' "$sim_log")
  [ -n "$port" ] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || { echo "demo: the emulator did not start:" >&2; cat "$sim_log" >&2; exit 1; }
echo "demo: LiDAR emulator on 127.0.0.1:$port ($(grep '^\[sim\] ground truth' "$sim_log" | cut -c21-))"

# The shipped configuration, pointed at the emulator, with an area polygon that covers its load.
sed -e 's/"ip": "192\.168\.1\.100"/"ip": "127.0.0.1"/' \
    -e "s/\"port\": 2368/\"port\": $port/" \
    -e 's/"polygon": \[\[-650, 0\], \[-650, 670\], \[650, 670\], \[650, 0\]\]/"polygon": [[-700, 0], [-700, 1650], [700, 1650], [700, 0]]/' \
    "$root/config/config" >"$run/config/config"
for want in '"ip": "127.0.0.1"' "\"port\": $port" '[700, 1650]'; do
  grep -qF "$want" "$run/config/config" || { echo "demo: could not adapt config/config ($want)" >&2; exit 1; }
done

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
