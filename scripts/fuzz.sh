#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a fixed time each, two at a time.
# Usage: scripts/fuzz.sh <fuzz build dir> <seconds per target> [target ...]
# New inputs go to a scratch folder; the committed seeds in tests/fuzz/corpus/<target> are only read.
# A crash, leak or time-out fails the run and leaves its input in build/fuzz-artifacts/<target>/.
set -uo pipefail
build=${1:?fuzz build dir}
seconds=${2:?seconds per target}
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
mapfile -t targets < <(if [ $# -gt 0 ]; then printf '%s\n' "$@"; else
  find "$build/tests/fuzz" -type f -name 'fuzz_*' -executable -printf '%f\n' | sed 's/^fuzz_//' | sort; fi)
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets in $build"; exit 1; }

run_one() {
  local t=$1
  local bin
  bin=$(find "$build/tests/fuzz" -type f -name "fuzz_$t" | head -n 1)
  local scratch="$build/fuzz-work/$t" artifacts="$root/build/fuzz-artifacts/$t"
  mkdir -p "$scratch" "$artifacts"
  local start=$SECONDS
  ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1 \
    "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$scratch" "$root/tests/fuzz/corpus/$t" >"$scratch.log" 2>&1
  local rc=$?
  local runs
  runs=$(grep -E '^stat::number_of_executed_units' "$scratch.log" | awk '{print $2}')
  printf 'fuzz %-20s %4ss  %10s runs  %s\n' "$t" "$((SECONDS - start))" "${runs:-?}" \
    "$([ $rc -eq 0 ] && echo clean || echo "FAILED (see $scratch.log)")"
  return $rc
}

failed=0
pids=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  if [ ${#pids[@]} -ge 2 ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || failed=1; done
exit $failed
