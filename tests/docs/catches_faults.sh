#!/usr/bin/env bash
# scripts/doc-commands.sh check on pages with one fault each: every fault is named with its page and
# line, and the check fails; a page without faults passes.
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fence='```'

cat >"$work/good.md" <<EOF
# Good
<!-- doc-test: make test -->
${fence}sh
make test
${fence}

${fence}console
\$ echo hi
hi
${fence}
EOF
"$script" check "$work/good.md" >"$work/good.out" 2>&1 || { cat "$work/good.out"; echo "a page without faults failed"; exit 1; }

cat >"$work/bad.md" <<EOF
# Bad
${fence}
no info string
${fence}

${fence}bash
an unknown one
${fence}

<!-- doc-test: NoSuchSuite.NoSuchCase -->
${fence}sh
wine pavo2-measure.exe
${fence}

<!-- doc-file: packaging/pavo2-measure.service.in -->
${fence}ini
[Service]
User=someone-else
${fence}

${fence}cmake
find_package(pavo2)
${fence}

${fence}sh
pavo2-sim --tcp-port 2368 & nc 192.168.1.100 2368
${fence}

${fence}console
output without a command
${fence}
EOF
if "$script" check "$work/bad.md" >"$work/bad.out" 2>&1; then
  cat "$work/bad.out"
  echo "a page with faults passed"
  exit 1
fi
for want in \
  "bad.md:2: a fenced block without an info string" \
  "bad.md:6: unknown info string 'bash'" \
  "bad.md:11: doc-test names 'NoSuchSuite.NoSuchCase', which no test or make target defines" \
  "bad.md:16: the block differs from packaging/pavo2-measure.service.in" \
  "bad.md:21: a cmake block needs a doc-test or doc-file marker" \
  "bad.md:25: a block that runs names an address off this machine" \
  "bad.md:29: a console block without a '\$ ' command line" \
  "7 fault(s) in 1 pages"; do
  grep -qF "$want" "$work/bad.out" || { cat "$work/bad.out"; echo "missing: $want"; exit 1; }
done
echo "doc-commands check: every fault named"
