#!/usr/bin/env bash
# One end-to-end count of the arm64 build under qemu-user: the arm64 emulator and the arm64 service
# (tcp mode) in a scratch working directory, talking over loopback; the count must equal the
# emulator's ground truth. Emulated, both run several times slower, so the stream-gap bound is 2 s.
#   scripts/arm64-e2e.sh build/arm64
set -euo pipefail
build=$(realpath "${1:?arm64 build directory}")
qemu=$(command -v qemu-aarch64-static || command -v qemu-aarch64) || { echo "arm64-e2e: no qemu-user" >&2; exit 1; }
fail() { echo "arm64-e2e: FAIL: $*" >&2; exit 1; }
work=$(mktemp -d -t pavo2-arm64-e2e.XXXXXX)
sim_pid= svc_pid=
cleanup() {
  [ -n "$svc_pid" ] && kill "$svc_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to $2 seconds until file $1 holds the text $3.
wait_text() {
  local i
  for i in $(seq $(($2 * 10))); do
    grep -qF -- "$3" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

"$qemu" "$build/tools/pavo2-sim/pavo2-sim" >"$work/sim.log" 2>&1 &
sim_pid=$!
wait_text "$work/sim.log" 30 "[sim] ready tcp=" || { cat "$work/sim.log" >&2; fail "emulator not ready"; }
lidar_port=$(sed -n 's/^\[sim\] ready tcp=127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/sim.log")
boxes=$(sed -n 's/^\[sim\] ground truth: boxes=\([0-9]*\).*/\1/p' "$work/sim.log")

for attempt in 1 2 3; do  # a port picked free may be taken before the service binds it
  server_port=$((20000 + RANDOM % 40000))
  ss -Htln "sport = :$server_port" | grep -q . && continue
  mkdir -p "$work/svc/config"
  cat >"$work/svc/config/config" <<CONFIG
{"radar": {"ip": "127.0.0.1", "port": $lidar_port},
 "server": {"mode": "tcp", "port": $server_port},
 "scan": {"max_line_gap_ms": 2000},
 "filter": {"polygon": [[-700, 0], [-700, 1650], [700, 1650], [700, 0]]},
 "ui": {"port": 0}}
CONFIG
  (cd "$work/svc" && exec "$qemu" "$build/app/pavo2-measure" >"$work/svc.out" 2>"$work/svc.err") &
  svc_pid=$!
  wait_text "$work/svc.out" 60 "[TCP] 初始化完成" && break
  kill "$svc_pid" 2>/dev/null || true
  wait "$svc_pid" 2>/dev/null || true
  svc_pid=
done
[ -n "$svc_pid" ] || { cat "$work/svc.out" "$work/svc.err" >&2; fail "the arm64 service did not get ready"; }

exec 3<>"/dev/tcp/127.0.0.1/$server_port"
printf '%s>' '{"function":"count","scan":"start","task_id":"arm64","scanTime":8,"l":400,"w":300,"h":250,"maxPerLayer":6}' >&3
IFS= read -r -d '>' -t 30 start <&3 || fail "no start reply"
IFS= read -r -d '>' -t 60 result <&3 || fail "no count reply"
exec 3<&-
[ "$result" = "{\"code\":200,\"message\":\"count done\",\"count\":$boxes,\"task_id\":\"arm64\"}" ] ||
  { cat "$work/svc.out" "$work/svc.err" >&2; fail "count: '$result' (ground truth $boxes; start: '$start')"; }
kill -TERM "$svc_pid"
wait "$svc_pid" && svc_pid= || fail "the arm64 service did not stop with exit 0"
echo "arm64-e2e: the arm64 service under qemu-user counted $boxes boxes, the emulator's ground truth"
