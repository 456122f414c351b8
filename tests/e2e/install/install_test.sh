#!/usr/bin/env bash
# Installs a build tree into a scratch prefix, checks what a user finds there, and builds and runs a
# small project against it with find_package(pavo2).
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
  include/pavo2/pavo2_driver.h include/pavo2/pavo2_version.h include/platform/net.h \
  lib/systemd/system/pavo2-measure.service etc/pavo2-measure/config; do
  [ -e "$prefix/$f" ] || fail "$f not installed"
done
cmp -s "$prefix/etc/pavo2-measure/config" "$here/../../../config/config" || fail "etc/pavo2-measure/config differs from config/config"
[ "$("$prefix/bin/pavo2-measure" --version)" = "pavo2-measure $version" ] || fail "pavo2-measure --version"
[ "$("$prefix/bin/pavo2-sim" --version)" = "pavo2-sim $version" ] || fail "pavo2-sim --version"

cmake -S "$here/consumer" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxx_flags" -DCMAKE_EXE_LINKER_FLAGS="$ld_flags" \
  >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log" >&2; fail "find_package(pavo2) failed"; }
cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log" >&2; fail "consumer build failed"; }
out=$("$work/consumer/pavo2_consumer")
[ "$out" = "pavo2 $version open=refused" ] || fail "consumer printed '$out'"
echo "install test: installed tree complete, find_package(pavo2) consumer printed '$out'"
