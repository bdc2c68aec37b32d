#!/usr/bin/env bash
# Builds the Linux tool and asks the library a few questions about the
# bundled sample directory (examples/corp.json, the tree CORP).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh linux
cmake -S . -B build/linux -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/linux -j "$(nproc)" --target qmutil_tool

qmutil=build/linux/bin/qmutil
show() {
  echo
  echo "\$ qmutil $*"
  "$qmutil" "$@"
}

show attr "CN=Alice.OU=East.OU=Sales.O=Corp" "Group Membership" --all
show attr "OU=Sales.O=Corp" "DM:Policy"
show attr "CN=WS1.OU=Lab.OU=East.OU=Sales.O=Corp" "Asset Tag"
