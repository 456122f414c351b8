#!/usr/bin/env bash
# The main job on the embedded default configuration, in the run folder run/demo.
set -euo pipefail
build=${1:-build/release}
root=$(cd "$(dirname "$0")/.." && pwd)
run="$root/run/demo"
mkdir -p "$run/config"
# The shipped configuration, pointed at this machine instead of the plant network's LiDAR address.
sed 's/"ip": "192.168.1.100"/"ip": "127.0.0.1"/' "$root/config/config" > "$run/config/config"
cd "$run"
"$root/$build/app/pavo2-measure"
