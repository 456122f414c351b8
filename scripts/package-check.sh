#!/usr/bin/env bash
# The Debian packages under a real systemd: a minimal Debian tree (debootstrap from the archive apt is
# configured with, cached under build/; a second run reuses it) boots with systemd-nspawn --boot as a
# throw-away copy, sharing this machine's network (everything below talks over loopback only). In it:
#   1. pavo2-measure is installed: lintian-clean packages, unit verified, security exposure at most
#      2.0, not enabled while the configuration names the shipped placeholder LiDAR;
#   2. configured against a LiDAR that is not up yet (radar.wait_at_start): the journal files the
#      connect error at "err" and the wait at "warning"; the emulator starts, the link comes up;
#   3. a count and a check over TCP, their replies and task folders complete;
#   4. an orderly stop (its lines in the journal, exit 0), an upgrade that restarts the running
#      service and keeps the administrator's configuration, a purge that keeps the results;
#   5. libpavo2-dev installed, examples/read_scans built against it and run against the emulator.
# Needs root. Usage: scripts/package-check.sh BUILD_DIR   (the `package` preset's build: its .debs)
set -euo pipefail
build=$(realpath "${1:?build directory of the package preset}")
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "package-check: needs root (debootstrap, systemd-nspawn)" >&2; exit 1; }
fail() { echo "package-check: FAIL: $*" >&2; exit 1; }
step() { echo "package-check: $*"; }

version=$(sed -n 's/^project(pavo2_measure VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
arch=$(dpkg --print-architecture)
svc_deb=$build/pavo2-measure_${version}_${arch}.deb
dev_deb=$build/libpavo2-dev_${version}_${arch}.deb
[ -f "$svc_deb" ] && [ -f "$dev_deb" ] || fail "no packages in $build (make package)"

# Lintian: no error and no warning (the remaining informational tags are listed in docs/linux.md).
lintian_out=$(lintian --fail-on error,warning "$svc_deb" "$dev_deb" 2>&1 | grep -v '^running with root' || true)
if ! lintian --fail-on error,warning "$svc_deb" "$dev_deb" >/dev/null 2>&1; then
  echo "$lintian_out" >&2
  fail "lintian"
fi
step "lintian: no errors, no warnings"

# ---- The cached tree: Debian's minbase with systemd and the packages' dependencies ----
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)
[ -n "$mirror" ] || mirror=$(sed -n 's/^deb \(\[[^]]*\] \)\?\([^ ]*\) .*/\2/p' /etc/apt/sources.list 2>/dev/null | head -1)
[ -n "$mirror" ] || fail "no Debian archive in apt's sources"
deps=$(dpkg-deb -f "$svc_deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/ //g' | grep -v '^$' | sort -u)
tree=$src/build/nspawn/$suite
if [ ! -x "$tree/usr/lib/systemd/systemd" ]; then
  step "building the minimal $suite tree in $tree (once; about a minute)"
  rm -rf "$tree"
  mkdir -p "$(dirname "$tree")"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,iproute2,g++,cmake,ninja-build \
    "$suite" "$tree" "$mirror" >"$build/debootstrap.log" 2>&1 || { tail -20 "$build/debootstrap.log" >&2; fail "debootstrap"; }
fi
# man-db: systemd-analyze verify runs `man` for the unit's Documentation=man:pavo2-measure(1).
missing=()
for d in $deps man-db; do
  chroot "$tree" dpkg-query -W -f='${Status}' "$d" 2>/dev/null | grep -q "install ok installed" || missing+=("$d")
done
if [ ${#missing[@]} -gt 0 ]; then
  step "adding ${missing[*]} to the tree"
  cp /etc/resolv.conf "$tree/etc/resolv.conf" 2>/dev/null || true
  chroot "$tree" apt-get update >"$build/tree-apt.log" 2>&1 &&
    DEBIAN_FRONTEND=noninteractive chroot "$tree" apt-get install -y --no-install-recommends "${missing[@]}" \
      >>"$build/tree-apt.log" 2>&1 || { tail -20 "$build/tree-apt.log" >&2; fail "dependencies in the tree"; }
fi

# An upgrade needs a later version of the same package: the same files, the version raised.
work=$(mktemp -d -t pavo2-package-check.XXXXXX)
nspawn_pid=
cleanup() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/pkg" "$work/repack"
cp "$svc_deb" "$dev_deb" "$work/pkg/"
cp -r "$src/examples" "$work/pkg/examples"
dpkg-deb -R "$svc_deb" "$work/repack/x"
sed -i "s/^Version: .*/Version: ${version}+check1/" "$work/repack/x/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/repack/x" "$work/pkg/pavo2-measure_upgrade.deb" >/dev/null

# ---- Boot ----
step "booting the tree with systemd-nspawn"
systemd-nspawn --boot --register=no --keep-unit --console=pipe --ephemeral -D "$tree" \
  --bind-ro="$work/pkg:/pkg" >"$work/boot.log" 2>&1 </dev/null &
nspawn_pid=$!
# The container's systemd, process 1 inside: the descendant of nspawn whose name is systemd.
init_pid=
for _ in $(seq 300); do
  for p in $(pgrep -P "$nspawn_pid" 2>/dev/null) $(for c in $(pgrep -P "$nspawn_pid" 2>/dev/null); do pgrep -P "$c"; done); do
    [ "$(cat /proc/"$p"/comm 2>/dev/null)" = systemd ] && init_pid=$p
  done
  [ -n "$init_pid" ] && break
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$init_pid" ] || { cat "$work/boot.log" >&2; fail "the container's systemd did not start"; }
inside() { nsenter --target "$init_pid" --mount --uts --ipc --pid --cgroup -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
# Until systemd has opened its control socket, systemctl gets no answer and says nothing.
state=
for _ in $(seq 600); do
  state=$(inside timeout 120 systemctl is-system-running --wait 2>/dev/null || true)
  [ -n "$state" ] && [ "$state" != starting ] && [ "$state" != initializing ] && break
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.1
done
case "$state" in running | degraded) ;; *) cat "$work/boot.log" >&2; fail "boot: system state '$state'" ;; esac
step "booted: systemd as process 1, system $state"

# A loopback port that nothing listens on now.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    ss -Htln "sport = :$p" | grep -q . || { echo "$p"; return; }
  done
}
# Waits up to $2 seconds until the journal of unit $1 (-o cat) holds the text $3.
wait_journal() {
  local i
  for i in $(seq $(($2 * 10))); do
    inside journalctl -q -u "$1" -o cat 2>/dev/null | grep -qF -- "$3" && return 0
    sleep 0.1
  done
  return 1
}
service_journal() { inside journalctl -q -u pavo2-measure -o cat "$@"; }

# ---- 1. Install with the shipped configuration ----
inside env DEBIAN_FRONTEND=noninteractive dpkg -i /pkg/pavo2-measure_${version}_${arch}.deb >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg -i"; }
grep -q "not enabled: /etc/pavo2-measure/config still names the placeholder LiDAR" "$work/dpkg.log" ||
  { cat "$work/dpkg.log" >&2; fail "no placeholder notice at install"; }
[ "$(inside systemctl is-enabled pavo2-measure.service 2>/dev/null || true)" = disabled ] ||
  fail "enabled with the placeholder LiDAR address"
[ "$(inside systemctl is-active pavo2-measure.service 2>/dev/null || true)" = inactive ] || fail "started at install"
inside getent passwd pavo2-measure >/dev/null || fail "no user pavo2-measure"
verify=$(inside systemd-analyze verify pavo2-measure.service 2>&1 || true)
[ -z "$verify" ] || { echo "$verify" >&2; fail "systemd-analyze verify"; }
exposure=$(inside systemd-analyze security pavo2-measure.service 2>&1 | sed -n 's/.*Overall exposure level for pavo2-measure.service: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] && awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "security exposure '$exposure' above 2.0"
limits=$(inside systemctl show -p StartLimitBurst -p StartLimitIntervalUSec -p Restart --value pavo2-measure.service | tr '\n' ' ')
[ "$limits" = "on-failure 10min 5 " ] || [ "$limits" = "5 10min on-failure " ] || fail "restart limits: '$limits'"
step "installed: not enabled (placeholder LiDAR), verify clean, exposure $exposure, restarts limited to 5 in 10 min"

# ---- 2. Configured against a LiDAR that is not up yet ----
lidar_port=$(free_port)
server_port=$(free_port)
# As an administrator edits it: the LiDAR on loopback, the command server, an area over the load.
inside sed -i -e 's/"ip": "192.168.1.100"/"ip": "127.0.0.1"/' -e "s/\"port\": 2368/\"port\": $lidar_port/" \
  -e 's/"mode": "exe"/"mode": "tcp"/' -e "s/\"port\": 9601/\"port\": $server_port/" -e 's/"port": 9602/"port": 0/' \
  -e 's/"polygon": \[\[-650, 0\], \[-650, 670\], \[650, 670\], \[650, 0\]\]/"polygon": [[-700, 0], [-700, 1650], [700, 1650], [700, 0]]/' \
  /etc/pavo2-measure/config
inside grep -q '"wait_at_start": true' /etc/pavo2-measure/config || fail "the packaged configuration does not wait for the LiDAR"
inside grep -q '"polygon": \[\[-700, 0\]' /etc/pavo2-measure/config || fail "configuration edit"
inside systemctl enable --now pavo2-measure.service >/dev/null 2>&1 || fail "systemctl enable --now"
wait_journal pavo2-measure 30 "[TCP] 初始化完成" || { service_journal >&2; fail "the service did not serve without its LiDAR"; }
service_journal -p err | grep -qF "[错误] 连接雷达失败" || { service_journal -o verbose >&2; fail "journalctl -p err lacks the connect error"; }
service_journal -p warning | grep -qF "[WARN] 雷达未就绪" || fail "journalctl -p warning lacks the wait warning"
! service_journal -p warning | grep -qF "[TCP]" || fail "an information line is filed as a warning"
! service_journal | grep -q '^<[0-9]>' || fail "a priority prefix reached the journal's text"
step "waiting for the LiDAR: journal err and warning lines as filed"

# The emulator comes up on the LiDAR's address, in the container, repeating its load every 10 s.
inside systemd-run --quiet --unit=lidar-sim /usr/bin/pavo2-sim --tcp-port "$lidar_port" --repeat 2000 ||
  fail "emulator unit"
wait_journal lidar-sim 15 "[sim] ready tcp=" || fail "the emulator did not get ready"
boxes=$(inside journalctl -q -u lidar-sim -o cat | sed -n 's/^\[sim\] ground truth: boxes=\([0-9]*\).*/\1/p' | head -1)
wait_journal pavo2-measure 40 "[lidar] 雷达连接已恢复: 127.0.0.1:$lidar_port" || { service_journal >&2; fail "the link did not come up"; }
step "the LiDAR came up; the link recovered by itself"

# ---- 3. A count and a check over TCP, each stopped by its own scan time ----
# Sends a command and prints the first $2 replies (">"-terminated), waiting at most 40 s.
request() {
  local json=$1 n=$2 reply i
  exec 3<>"/dev/tcp/127.0.0.1/$server_port"
  printf '%s>' "$json" >&3
  for i in $(seq "$n"); do
    IFS= read -r -d '>' -t 40 reply <&3 || { exec 3<&-; return 1; }
    echo "$reply"
  done
  exec 3<&-
}
count=$(request '{"function":"count","scan":"start","task_id":"pkgcount","scanTime":8,"l":400,"w":300,"h":250,"maxPerLayer":6}' 2) ||
  fail "count: no reply"
echo "$count" | grep -qF '{"code":200,"message":"scan start","function":"count","task_id":"pkgcount","scanTime":8}' || fail "count start: $count"
echo "$count" | grep -qF "{\"code\":200,\"message\":\"count done\",\"count\":$boxes,\"task_id\":\"pkgcount\"}" ||
  fail "count result (ground truth $boxes): $count"
check=$(request '{"function":"check","scan":"start","task_id":"pkgcheck","scanTime":9}' 2) || fail "check: no reply"
echo "$check" | grep -q '^{"code":200,"message":"detect done","start":{"fill_pct":' || fail "check result: $check"
step "count $boxes (the emulator's ground truth) and check answered 200"

# ---- 4. Orderly stop, upgrade, purge ----
inside systemctl stop pavo2-measure.service
service_journal | grep -qF "[关闭] 正在断开雷达连接..." && service_journal | grep -qF "[完成] 程序运行结束。" ||
  { service_journal | tail -20 >&2; fail "no orderly stop lines in the journal"; }
[ "$(inside systemctl show -p Result --value pavo2-measure.service)" = success ] || fail "the stop did not end with exit 0"
data=/var/lib/pavo2-measure/data
cdir=$(inside sh -c "ls -d $data/*/*_pkgcount" 2>/dev/null | head -1)
kdir=$(inside sh -c "ls -d $data/*/*_pkgcheck" 2>/dev/null | head -1)
[ -n "$cdir" ] && [ -n "$kdir" ] || fail "no task folders under $data"
for f in count_data.pcd count_points.jpg count_layer.jpg log.txt; do
  inside test -s "$cdir/$f" || fail "count folder lacks $f"
done
for f in lidar_data.pcd log.txt; do inside test -s "$kdir/$f" || fail "check folder lacks $f"; done
[ -z "$(inside find $data -name '*.tmp*')" ] || fail "temporary files left under $data"
[ "$(inside stat -c %U "$cdir/log.txt")" = pavo2-measure ] || fail "results not owned by the service's user"
step "stopped in order (exit 0); count and check folders complete"

inside systemctl start pavo2-measure.service
pid_before=$(inside systemctl show -p MainPID --value pavo2-measure.service)
inside env DEBIAN_FRONTEND=noninteractive dpkg -i --force-confold /pkg/pavo2-measure_upgrade.deb >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "upgrade"; }
pid_after=$(inside systemctl show -p MainPID --value pavo2-measure.service)
[ "$(inside systemctl is-active pavo2-measure.service)" = active ] && [ "$pid_after" != "$pid_before" ] ||
  fail "the upgrade did not restart the running service"
[ "$(inside systemctl is-enabled pavo2-measure.service)" = enabled ] || fail "the upgrade disabled the service"
inside grep -q "\"port\": $lidar_port" /etc/pavo2-measure/config || fail "the upgrade replaced the administrator's configuration"
step "upgraded to ${version}+check1: restarted, still enabled, configuration kept"

inside env DEBIAN_FRONTEND=noninteractive dpkg --purge pavo2-measure >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "purge"; }
[ "$(inside systemctl is-active pavo2-measure.service 2>/dev/null || true)" != active ] || fail "running after the purge"
inside test ! -e /etc/pavo2-measure/config || fail "purge left /etc/pavo2-measure/config"
inside test ! -e /var/lib/pavo2-measure/config || fail "purge left the configuration link"
inside test -s "$cdir/log.txt" || fail "purge removed the results"
step "purged: unit and configuration gone, results kept"

# ---- 5. The driver package and the example consumer ----
inside env DEBIAN_FRONTEND=noninteractive dpkg -i /pkg/libpavo2-dev_${version}_${arch}.deb >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg -i libpavo2-dev"; }
inside sh -c "cmake -S /pkg/examples/read_scans -B /tmp/read_scans -G Ninja >/tmp/read_scans.log 2>&1 &&
  cmake --build /tmp/read_scans >>/tmp/read_scans.log 2>&1" || { inside cat /tmp/read_scans.log >&2; fail "example build"; }
out=$(inside /tmp/read_scans/pavo2_read_scans 127.0.0.1 "$lidar_port" 3) || fail "example run: $out"
[ "$(echo "$out" | grep -c '^line [0-9]*: [0-9]* samples')" -eq 3 ] || fail "example printed: $out"
step "libpavo2-dev: examples/read_scans built with find_package(pavo2) and read 3 lines"

inside systemctl stop lidar-sim.service || true
inside systemctl poweroff >/dev/null 2>&1 || true
for _ in $(seq 300); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
echo "package-check: passed"
