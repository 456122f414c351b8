#!/bin/sh
# Packs the Windows build: the service, the emulator and the analysis tool, the configuration folder
# and a short README for Windows users into <build>/pavo2-measure-windows.zip, and the same into the
# installer <build>/pavo2-measure-<version>-setup.exe.
set -eu
build=${1:-build/windows}
root=$(cd "$(dirname "$0")/.." && pwd)
stage="$build/package/pavo2-measure"
rm -rf "$build/package" "$build/pavo2-measure-windows.zip"
mkdir -p "$stage"
cp "$build/app/pavo2-measure.exe" "$build/tools/pavo2-sim/pavo2-sim.exe" "$build/tools/pavo2-analyze/pavo2-analyze.exe" \
  "$stage/"
cp -r "$root/config" "$stage/config"
cp "$root/scripts/README-windows.txt" "$stage/README.txt"
(cd "$build/package" && zip -qr ../pavo2-measure-windows.zip pavo2-measure)
echo "$build/pavo2-measure-windows.zip"

# The installer (NSIS from Debian's nsis package, a 64-bit installer).
version=$(sed -n 's/^project(pavo2_measure VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
placeholder=$(sed -n 's/^ *"ip": "\([0-9.]*\)".*/\1/p' "$root/config/config" | head -n 1)
setup="$build/pavo2-measure-$version-setup.exe"
rm -f "$setup"
makensis -V2 -DVERSION="$version" -DSTAGE="$(cd "$stage" && pwd)" -DOUTFILE="$(cd "$build" && pwd)/$(basename "$setup")" \
  -DPLACEHOLDER_IP="$placeholder" "$root/packaging/windows/installer.nsi"
echo "$setup"
