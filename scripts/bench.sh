#!/usr/bin/env bash
# Runs every benchmark program of a build, each pinned to one core (BENCH_CPU, default 4; cores 0 and
# 1 are left to the rest of the machine) so that figures from different runs compare. The service's
# own benchmark (servers_bench) gets two cores, BENCH_CPU and the next one, because the service works
# on several threads at once (a check writes its cloud while it analyses it), and its LiDAR emulator a
# third (BENCH_SIM_CPU), because the device it stands in for is not part of the PC. Every program
# prints its figures beside their floor or anchor from the same run (the x_... columns are the
# ratios).
set -euo pipefail
build=${1:-build/release}
cpu=${BENCH_CPU:-4}
cores=$(nproc 2>/dev/null || echo 1)
found=0
for b in $(find "$build/bench" -type f -executable -name '*bench*' | sort); do
  found=1
  echo "== $(basename "$b")"
  pin=()
  if command -v taskset >/dev/null 2>&1; then
    pin=(taskset -c "$cpu")
    if [ "$(basename "$b")" = servers_bench ] && [ "$cores" -gt $((cpu + 2)) ]; then
      pin=(taskset -c "$cpu,$((cpu + 1))")
      export BENCH_SIM_CPU=${BENCH_SIM_CPU:-$((cpu + 2))}
    fi
  fi
  "${pin[@]}" "$b" --benchmark_counters_tabular=true
  unset BENCH_SIM_CPU
done
[ $found -eq 1 ] || echo "bench: no benchmark programs built yet"
