#!/usr/bin/env bash
# Runs every benchmark program of a build, each pinned to one core (BENCH_CPU, default 4; cores 0 and
# 1 are left to the rest of the machine) so that figures from different runs compare. Every program
# prints its figures beside their floor or anchor from the same run (the x_... columns are the
# ratios).
set -euo pipefail
build=${1:-build/release}
cpu=${BENCH_CPU:-4}
pin=()
if command -v taskset >/dev/null 2>&1; then pin=(taskset -c "$cpu"); fi
found=0
for b in $(find "$build/bench" -type f -executable -name '*bench*' | sort); do
  found=1
  echo "== $(basename "$b")"
  "${pin[@]}" "$b" --benchmark_counters_tabular=true
done
[ $found -eq 1 ] || echo "bench: no benchmark programs built yet"
