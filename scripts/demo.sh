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
       cmake --build build/linux -j "$(nproc)" --target qmutil_tool qmutil_installable; } >"$log" 2>&1; then
  cat "$log"
  echo "demo: the build failed (log in $log)" >&2
  exit 1
fi

qmutil=build/linux/bin/qmutil
# The Win32 stand-in keeps the search-policy cache in a store of the demo's
# own, emptied first so that the first lookup discovers the search policy.
export QM_REGISTRY=$PWD/build/linux/demo-registry.sqlite
rm -f "$QM_REGISTRY"

show() {
  echo
  printf '$ qmutil'
  printf ' %q' "$@"
  echo
  "$qmutil" "$@"
}

workstation="CN=WS1.OU=Lab.OU=East.OU=Sales.O=Corp"
user="CN=Alice.OU=East.OU=Sales.O=Corp"

# The library's main question: which policy applies to a workstation (with
# how the library searched for it), then every policy and every scheduled
# action that reaches it.
show resolve "$workstation" --package-class "Workstation Package" --policy-class "Workstation Policy" --explain
show resolve "$workstation" --package-class "Workstation Package" --policy-class "Workstation Policy" --all
show schedule "$workstation" --package-class "Workstation Package"
# The search policy that the first lookup discovered and cached.
show show-cache --scope workstation
# Everything that applies to the workstation and its user, and why.
show report "$workstation" --user "$user"
# A user's policies, in the user scope.
show resolve "$user" --scope user --package-class "User Package" --policy-class "User Policy" --all
# Attributes: a user's groups, a container's package reference, a number.
show attr "$user" "Group Membership" --all
show attr "OU=Sales.O=Corp" "DM:Policy"
show attr "$workstation" "Asset Tag"
# The temporary hash of a name.
show hash "$workstation"
