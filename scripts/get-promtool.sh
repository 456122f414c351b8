#!/usr/bin/env bash
# Puts Prometheus' promtool (from Debian's prometheus package, without installing the server) at
# build/tools/promtool, where the metrics test finds it. Idempotent: does nothing when it is there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dest="$root/build/tools/promtool"
[ -x "$dest" ] && exit 0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download prometheus >/dev/null)
dpkg-deb --fsys-tarfile "$work"/prometheus_*.deb | tar -x -C "$work" ./usr/bin/promtool
mkdir -p "$(dirname "$dest")"
install -m 0755 "$work/usr/bin/promtool" "$dest"
echo "promtool: $dest"
