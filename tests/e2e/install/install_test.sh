#!/usr/bin/env bash
# Installs a build tree into a scratch prefix, checks what a user finds there, and builds the example
# consumer examples/read_scans against it with find_package(pavo2), as C++17 (the imported target
# must raise it to the C++20 its headers need), and runs it against the installed emulator.
#   install_test.sh BUILD_DIR WORK_DIR VERSION CXX CXX_FLAGS LINKER_FLAGS
set -euo pipefail
build=$1 work=$2 version=$3 cxx=$4 cxx_flags=$5 ld_flags=$6
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "install test: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log" >&2; fail "install failed"; }
for f in bin/pavo2-measure bin/pavo2-sim share/pavo2-measure/config/config \
  share/pavo2-measure/config/speed.txt.example share/pavo2-measure/scenes/default.scene \
  share/pavo2-measure/scenes/accelerating.speed.txt share/doc/pavo2-measure/README.md \
  share/doc/pavo2-measure/docs/commissioning.md share/doc/pavo2-measure/docs/status-page.png \
  include/pavo2/pavo2_driver.h include/pavo2/pavo2_version.h include/pavo2/platform/net.h \
  share/doc/pavo2-measure/copyright share/doc/pavo2-measure/changelog.gz share/doc/libpavo2-dev/copyright \
  lib/systemd/system/pavo2-measure.service etc/pavo2-measure/config; do
  [ -e "$prefix/$f" ] || fail "$f not installed"
done
[ ! -e "$prefix/include/platform" ] || fail "include/platform installed: the driver's headers belong under include/pavo2"
# The service's configuration is config/config waiting for a LiDAR powered after the PC.
sed 's/"wait_at_start": false/"wait_at_start": true/' "$here/../../../config/config" | cmp -s - "$prefix/etc/pavo2-measure/config" ||
  fail "etc/pavo2-measure/config is not config/config with radar.wait_at_start true"
[ "$("$prefix/bin/pavo2-measure" --version)" = "pavo2-measure $version" ] || fail "pavo2-measure --version"
[ "$("$prefix/bin/pavo2-sim" --version)" = "pavo2-sim $version" ] || fail "pavo2-sim --version"
[ "$("$prefix/bin/pavo2-analyze" --version)" = "pavo2-analyze $version" ] || fail "pavo2-analyze --version"

example="$here/../../../examples/read_scans"
cmake -S "$example" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_STANDARD=17 \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxx_flags" -DCMAKE_EXE_LINKER_FLAGS="$ld_flags" \
  >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log" >&2; fail "find_package(pavo2) failed"; }
cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log" >&2; fail "consumer build failed"; }

# The installed emulator on a free loopback port; the example reads three lines from it.
"$prefix/bin/pavo2-sim" >"$work/sim.log" 2>&1 &
sim=$!
trap 'kill $sim 2>/dev/null || true' EXIT
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^\[sim\] ready tcp=127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/sim.log")
  [ -n "$port" ] && break
  kill -0 $sim 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/sim.log" >&2; fail "the installed emulator did not get ready"; }
out=$("$work/consumer/pavo2_read_scans" 127.0.0.1 "$port" 3) || fail "the example failed: $out"
[ "$(echo "$out" | head -1)" = "driver $version, LiDAR 127.0.0.1:$port" ] || fail "example printed '$out'"
[ "$(echo "$out" | grep -Ec '^line [0-9]+: [0-9]+ samples, [0-9]+ returns, nearest [0-9.]+ mm$')" -eq 3 ] ||
  fail "example printed '$out'"
echo "install test: installed tree complete; examples/read_scans (built as C++17 against find_package(pavo2)) read:"
echo "$out"
