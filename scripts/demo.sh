#!/usr/bin/env bash
# Builds the Linux tool and asks the library a few questions about the
# bundled sample directory (examples/corp.json, the tree CORP).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh linux

echo "demo: building the Linux tool in build/linux"
mkdir -p build/linux
log=build/linux/demo-build.log
if ! { cmake -S . -B build/linux -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build build/linux -j "$(nproc)" --target qmutil_tool; } >"$log" 2>&1; then
  cat "$log"
  echo "demo: the build failed (log in $log)" >&2
  exit 1
fi

qmutil=build/linux/bin/qmutil
show() {
  echo
  printf '$ qmutil'
  printf ' %q' "$@"
  echo
  "$qmutil" "$@"
}

# A user's groups, a container's package reference, a workstation's number.
show attr "CN=Alice.OU=East.OU=Sales.O=Corp" "Group Membership" --all
show attr "OU=Sales.O=Corp" "DM:Policy"
show attr "CN=WS1.OU=Lab.OU=East.OU=Sales.O=Corp" "Asset Tag"
