#!/bin/sh
# Prepares what `make test-windows` runs in: a private wine prefix and a Chinese UTF-8 locale of the
# build machine, generated into the build folder (no system change). Under it wine gives programs
# the ANSI code page 936 (GBK), as on a Chinese Windows, and still stores file names as UTF-8.
set -eu
build=${1:-build/windows}
mkdir -p "$build/locale"
[ -d "$build/locale/zh_CN.UTF-8" ] || localedef -i zh_CN -f UTF-8 "$build/locale/zh_CN.UTF-8"
export WINEPREFIX="$(cd "$build" && pwd)/wineprefix" WINEDEBUG=-all
[ -f "$WINEPREFIX/system.reg" ] || /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
