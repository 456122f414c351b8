#!/usr/bin/env bash
# Keeps the command blocks of README.md and docs/*.md true to the programs.
#
#   scripts/doc-commands.sh check [PAGE...]
#                                          every fenced block has a known info string, and every
#                                          marker names a test, a make target or a file that exists
#                                          (seconds; part of `make test`)
#   scripts/doc-commands.sh run BUILD [PAGE...]
#                                          runs the `sh` and `console` blocks of every page (or of
#                                          the pages named) and compiles the `cpp` blocks with the
#                                          generated headers of BUILD (about a minute; part of
#                                          `make test-full`). The pages' blocks use the programs of
#                                          build/release, as they tell a reader to.
#
# Info strings:
#   sh       commands. The blocks of one page run in order in one bash (set -euo pipefail), started
#            at the top of the source tree, inside a private network
#            namespace of its own: its loopback is empty, so the ports a page shows (2368, 9601) are
#            free and nothing leaves the machine; the built-in radar.ip has no route there.
#   console  `$ command` lines, each followed by the output it shows: every shown line must come, in
#            that order, in what the command printed (other lines may come between); `...` in a shown
#            line stands for any text. Runs in the same bash as the page's sh blocks.
#   cpp      a whole program against the installed driver headers: compiled (syntax only).
#   text, json, ini, cmake
#            output, drawings, configuration or files: not run.
# A block may carry a marker, an HTML comment on the line just before its fence:
#   <!-- doc-test: NAME -->   what the block shows is run by the test NAME (a ctest name, a Google
#                             Test Suite.Case, or `make TARGET`), because only Windows, systemd or
#                             root can run it; `run` skips it, `check` makes sure NAME exists.
#   <!-- doc-file: PATH -->   the block is the file PATH of the tree, with its CMake placeholders
#                             as the Debian package fills them (under /usr); `check` compares it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

mode=${1:-}
case "$mode" in
  check) shift ;;
  run)
    build=${2:?usage: doc-commands.sh run BUILD_DIR}
    build=$(cd "$build" && pwd)
    shift 2
    ;;
  expect)
    # expect WANT OUT WHERE: every line of WANT, in order, in OUT ('...' stands for any text).
    awk -v where="${4:-}" '
      function fits(want, got,   parts, k, n, at, pos) {
        n = split(want, parts, /\.\.\./)
        pos = 1
        for (k = 1; k <= n; k++) {
          if (parts[k] == "") continue
          at = index(substr(got, pos), parts[k])
          if (at == 0) return 0
          if (k == 1 && substr(want, 1, 3) != "..." && at != 1) return 0
          pos += at - 1 + length(parts[k])
        }
        if (n > 0 && parts[n] != "" && substr(want, length(want) - 2) != "...")
          return substr(got, length(got) - length(parts[n]) + 1) == parts[n]
        return 1
      }
      FNR == NR { want[++nw] = $0; next }
      { got[++ng] = $0 }
      END {
        j = 1
        for (i = 1; i <= nw; i++) {
          while (j <= ng && !fits(want[i], got[j])) j++
          if (j > ng) {
            printf "doc-commands: %s: shown line not in the output: %s\n", where, want[i] > "/dev/stderr"
            printf "the output was:\n" > "/dev/stderr"
            for (k = 1; k <= ng; k++) print got[k] > "/dev/stderr"
            exit 1
          }
          j++
        }
      }' "$2" "$3"
    exit
    ;;
  *)
    echo "usage: doc-commands.sh check | run BUILD_DIR" >&2
    exit 2
    ;;
esac

if [ $# -gt 0 ]; then
  pages=("$@")
else
  pages=(README.md docs/*.md)
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# extract PAGE OUT: writes each fenced block of PAGE to OUT/NNN and one index line per block to
# OUT/index: number, first line, info string, marker kind, marker value (tab-separated).
extract() {
  local page=$1 out=$2
  mkdir -p "$out"
  awk -v out="$out" -v page="$page" '
    function flush_marker() { mkind = ""; mval = "" }
    BEGIN { n = 0; inside = 0; flush_marker() }
    {
      if (!inside && match($0, /^```/)) {
        info = substr($0, 4); gsub(/[ \t]+$/, "", info)
        n++; inside = 1; start = NR
        file = sprintf("%s/%03d", out, n)
        printf "" > file
        printf "%03d\t%d\t%s\t%s\t%s\n", n, NR, info, mkind, mval >> (out "/index")
        flush_marker()
        next
      }
      if (inside && $0 ~ /^```[ \t]*$/) { inside = 0; close(file); next }
      if (inside) { print >> file; next }
      if (match($0, /^<!-- doc-(test|file): .* -->[ \t]*$/)) {
        line = $0
        sub(/^<!-- doc-/, "", line); sub(/[ \t]*-->[ \t]*$/, "", line)
        mkind = substr(line, 1, index(line, ":") - 1)
        mval = substr(line, index(line, ":") + 2)
        next
      }
      if ($0 !~ /^[ \t]*$/) flush_marker()
    }
    END {
      if (inside) { printf "%s:%d: fenced block not closed\n", page, start > "/dev/stderr"; exit 1 }
    }' "$page"
  touch "$out/index"
}

# test_exists NAME: a ctest name, a Google Test Suite.Case or `make TARGET` that the tree defines.
test_exists() {
  local name=$1
  if [[ $name == make\ * ]]; then
    grep -qE "^${name#make }:" Makefile
    return
  fi
  if grep -rqF --include=CMakeLists.txt --include='*.cmake' "NAME $name" tests cmake; then
    return 0
  fi
  if [[ $name == *.* ]]; then
    local suite=${name%%.*} case=${name#*.}
    grep -rqE --include='*.cpp' "TEST(_F|_P)?\(${suite}, *${case}\)" tests
    return
  fi
  return 1
}

# shipped_file PATH: the file as the Debian package installs it.
shipped_file() {
  sed -e 's|@CMAKE_INSTALL_FULL_BINDIR@|/usr/bin|g' \
      -e 's|@CMAKE_INSTALL_FULL_DOCDIR@|/usr/share/doc/pavo2-measure|g' "$1"
}

faults=0
fault() {
  echo "doc-commands: $*" >&2
  faults=$((faults + 1))
}

check_page() {
  local page=$1 dir=$2
  local n line info kind value
  while IFS=$'\t' read -r n line info kind value; do
    case "$info" in
      sh | console | cpp | text | json | ini | cmake) ;;
      '') fault "$page:$line: a fenced block without an info string (sh, console, cpp, text, json, ini, cmake)" ;;
      *) fault "$page:$line: unknown info string '$info'" ;;
    esac
    case "$kind" in
      test) test_exists "$value" || fault "$page:$line: doc-test names '$value', which no test or make target defines" ;;
      file)
        if [ ! -f "$value" ]; then
          fault "$page:$line: doc-file names '$value', which does not exist"
        elif ! diff -u <(shipped_file "$value") "$dir/$n" >"$work/diff"; then
          fault "$page:$line: the block differs from $value:"
          cat "$work/diff" >&2
        fi
        ;;
    esac
    if [ "$info" = cmake ] || [ "$info" = ini ]; then
      [ -n "$kind" ] || fault "$page:$line: a $info block needs a doc-test or doc-file marker"
    fi
    # A block that runs reaches loopback only: the built-in radar.ip and the other private ranges
    # stay out of the pages' commands (the namespace has no route to them anyway).
    if [ "$info" = sh ] || [ "$info" = console ] && [ "$kind" != test ]; then
      if grep -qE '(^|[^0-9.])(10|192\.168|172\.(1[6-9]|2[0-9]|3[01]))\.[0-9]{1,3}\.[0-9]{1,3}' "$dir/$n"; then
        fault "$page:$line: a block that runs names an address off this machine; use 127.0.0.1"
      fi
    fi
    if [ "$info" = console ] && ! grep -q '^\$ ' "$dir/$n"; then
      fault "$page:$line: a console block without a '\$ ' command line"
    fi
  done <"$dir/index"
}

# The bash that runs a page's blocks: each sh block as it is; each console command with its output
# kept, then compared with the lines the block shows.
write_runner() {
  local page=$1 dir=$2 out=$3
  local n line info kind value
  {
    echo 'set -euo pipefail'
    echo "cd '$root'"
    # The folders the blocks make with mktemp go with the page's work folder.
    echo "mkdir -p '$dir/tmp' && export TMPDIR='$dir/tmp'"
    echo "doc_expect() { '$root/scripts/doc-commands.sh' expect \"\$@\"; }"
    while IFS=$'\t' read -r n line info kind value; do
      [ "$kind" = test ] && continue
      case "$info" in
        sh)
          echo "echo '--- $page:$line' >&2"
          cat "$dir/$n"
          ;;
        console)
          local cmd_no=0 cmd='' l
          while IFS= read -r l || [ -n "$l" ]; do
            if [[ $l == '$ '* ]]; then
              if [ -n "$cmd" ]; then
                echo "echo '--- $page:$line \$ ${cmd//\'/}' >&2"
                echo "{ $cmd ; } >'$dir/$n.out$cmd_no' 2>&1 || { cat '$dir/$n.out$cmd_no' >&2; exit 1; }"
                echo "doc_expect '$dir/$n.want$cmd_no' '$dir/$n.out$cmd_no' '$page:$line'"
              fi
              cmd_no=$((cmd_no + 1))
              cmd=${l#\$ }
              : >"$dir/$n.want$cmd_no"
            elif [ -n "$cmd" ]; then
              printf '%s\n' "$l" >>"$dir/$n.want$cmd_no"
            fi
          done <"$dir/$n"
          if [ -n "$cmd" ]; then
            echo "echo '--- $page:$line \$ ${cmd//\'/}' >&2"
            echo "{ $cmd ; } >'$dir/$n.out$cmd_no' 2>&1 || { cat '$dir/$n.out$cmd_no' >&2; exit 1; }"
            echo "doc_expect '$dir/$n.want$cmd_no' '$dir/$n.out$cmd_no' '$page:$line'"
          fi
          ;;
      esac
    done <"$dir/index"
  } >"$out"
}

# A page's blocks in a private network namespace and process namespace: whatever a block leaves
# running ends with the page.
run_page() {
  local page=$1 dir=$2
  local runner="$dir/runner.sh"
  write_runner "$page" "$dir" "$runner"
  grep -qvE '^(set -euo|cd |mkdir -p |doc_expect\(\))' "$runner" || return 0
  local ns=(unshare --net --pid --fork --mount-proc)
  [ "$(id -u)" -eq 0 ] || ns=(unshare --user --map-root-user --net --pid --fork --mount-proc)
  echo "doc-commands: $page"
  if ! timeout 600 "${ns[@]}" bash -c 'ip link set lo up && exec bash "$1"' _ "$runner"; then
    fault "$page: its commands failed (the block named last above)"
  fi
}

compile_cpp() {
  local page=$1 dir=$2
  local n line info kind value
  while IFS=$'\t' read -r n line info kind value; do
    [ "$info" = cpp ] || continue
    cp "$dir/$n" "$dir/$n.cpp"
    if ! g++ -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I pavo2/include -I "$build/pavo2/include" \
        -I platform/include "$dir/$n.cpp"; then
      fault "$page:$line: the C++ block does not compile"
    fi
  done <"$dir/index"
}

if [ "$mode" = check ] || [ "$mode" = run ]; then
  i=0
  for page in "${pages[@]}"; do
    i=$((i + 1))
    dir="$work/$i"
    extract "$page" "$dir"
    check_page "$page" "$dir"
    if [ "$mode" = run ]; then
      compile_cpp "$page" "$dir"
      run_page "$page" "$dir"
    fi
  done
  # Every page is reachable from the front door.
  if [ "$mode" = check ] && [ $# -eq 0 ]; then
    for page in docs/*.md; do
      grep -qF "]($page)" README.md || fault "$page: not linked from README.md's table of pages"
    done
  fi
  blocks=$(cat "$work"/*/index | wc -l)
  if [ "$faults" -ne 0 ]; then
    echo "doc-commands: $faults fault(s) in ${#pages[@]} pages, $blocks blocks" >&2
    exit 1
  fi
  echo "doc-commands: ${#pages[@]} pages, $blocks blocks: $mode ok"
fi
