#!/usr/bin/env bash
# Remakes docs/report.png, the README's picture of the report page: builds
# the Linux tool, writes the report of the sample's workstation as an HTML
# page (the search-policy cache empty at first, in a store of its own) and
# lets headless chromium take its picture.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh all

mkdir -p build/linux
log=build/linux/report-screenshot.log
if ! { cmake -S . -B build/linux -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build build/linux -j "$(nproc)" --target qmutil_tool; } >"$log" 2>&1; then
  cat "$log"
  echo "report-screenshot: the build failed (log in $log)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QM_REGISTRY=$work/registry.sqlite
# The time and host the page gives, fixed, so that the picture changes
# only when the page does.
export SOURCE_DATE_EPOCH=1767225600 QM_REPORT_HOST=example-host
build/linux/bin/qmutil report "CN=WS1.OU=Lab.OU=East.OU=Sales.O=Corp" --html "$work/report.html" >/dev/null
timeout -k 5 120 chromium --headless --no-sandbox --disable-gpu --no-first-run --hide-scrollbars \
  --user-data-dir="$work/chromium" --window-size=1280,2200 --screenshot="$work/report.png" \
  "file://$work/report.html" 2>"$work/chromium.log" || { cat "$work/chromium.log" >&2; exit 1; }
cp "$work/report.png" docs/report.png
echo "report-screenshot: docs/report.png written"
