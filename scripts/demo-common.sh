# Pieces shared by the demo scripts; sourced, not run. Callers set `name` (for messages), `root` and
# `build` (absolute) before sourcing.

sim="$build/tools/pavo2-sim/pavo2-sim"
service="$build/app/pavo2-measure"
for b in "$sim" "$service"; do
  [ -x "$b" ] || { echo "$name: $b is not built (run make first)" >&2; exit 1; }
done

# start_emulator LOG [OPTION...]: the emulator with the default box scene and the further options,
# logging to LOG; sets sim_pid and sim_port once it names its bound port.
start_emulator() {
  local log=$1
  shift
  "$sim" --scene "$root/tools/pavo2-sim/scenes/default.scene" "$@" >"$log" 2>&1 &
  sim_pid=$!
  sim_port=
  for _ in $(seq 1 100); do
    sim_port=$(sed -n 's/^\[sim\] ready tcp=127\.0\.0\.1:\([0-9][0-9]*\) .*/\1/p' "$log")
    [ -n "$sim_port" ] && return 0
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$name: the emulator did not start:" >&2
  cat "$log" >&2
  exit 1
}

# write_demo_config OUT [SED-EXPRESSION...]: the shipped configuration pointed at the emulator on
# $sim_port, with an area polygon that covers its load, and the further sed expressions applied.
write_demo_config() {
  local out=$1
  shift
  local extra=()
  local e
  for e in "$@"; do extra+=(-e "$e"); done
  sed -e 's/"ip": "192\.168\.1\.100"/"ip": "127.0.0.1"/' \
      -e "s/\"port\": 2368/\"port\": $sim_port/" \
      -e 's/"polygon": \[\[-650, 0\], \[-650, 670\], \[650, 670\], \[650, 0\]\]/"polygon": [[-700, 0], [-700, 1650], [700, 1650], [700, 0]]/' \
      "${extra[@]}" "$root/config/config" >"$out"
  for want in '"ip": "127.0.0.1"' "\"port\": $sim_port" '[700, 1650]'; do
    grep -qF "$want" "$out" || { echo "$name: could not adapt config/config ($want)" >&2; exit 1; }
  done
}

# A loopback port nobody listens on (a refused connect), for the service's command server.
free_port() {
  local p
  for _ in $(seq 1 100); do
    p=$((30000 + RANDOM % 25000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# wait_ready LOG PID: waits until the service's command server is up; fails when it ends first.
wait_ready() {
  local log=$1 pid=$2
  for _ in $(seq 1 100); do
    grep -q '初始化完成' "$log" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
