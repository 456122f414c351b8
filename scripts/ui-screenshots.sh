#!/bin/sh
# Regenerates the status page's screenshots in docs/ (status-page.png: a count's result, its cloud in
# the side and top views with its level bands, the settings and the suggestions; status-page-stale.png:
# the emulator stopped, the data marked stale). They are taken by the browser test from its own
# emulator scenes, so they show what the test checks. Needs a release build and Debian's chromium.
#   scripts/ui-screenshots.sh [BUILD_DIR]     (default build/release)
set -eu
cd "$(dirname "$0")/.."
build=${1:-build/release}
test_bin="$build/tests/e2e/ui/e2e_ui_browser_test"
if [ ! -x "$test_bin" ]; then
  echo "no $test_bin: build first (cmake --preset release && cmake --build --preset release)" >&2
  exit 1
fi
UI_SCREENSHOT_DIR="$PWD/docs" "$test_bin"
ls -l docs/status-page.png docs/status-page-stale.png
