#!/usr/bin/env bash
# Installs the Debian packages that the builds and tests need, when they are
# missing. Safe to run again: with everything in place it only checks.
#   bash scripts/setup.sh          everything: Linux, sanitizer, fuzz and Windows
#                                  builds, the tests over LDAP
#   bash scripts/setup.sh linux    only what the Linux build needs
set -euo pipefail

what=${1:-all}

linux_packages=(
  cmake make g++ binutils pkg-config
  libgtest-dev googletest libbenchmark-dev
  libsqlite3-dev nlohmann-json3-dev libssl-dev libldap-dev
)
# The tool's HTML report is rendered by a real browser in its test (and for
# docs/report.png): headless chromium and a font.
browser_test_packages=(chromium fonts-dejavu-core)
# The tests over LDAP: a private slapd, its tools and a test CA; a private
# 389 Directory Server (scripts/ds389.sh: ns-slapd, NSS's certutil and
# pk12util for its certificate database); a private Samba AD DC
# (scripts/samba-ad.sh: provisioned with Python's samba module, run in a
# network namespace made with unshare and ip), and Kerberos' client tools.
ldap_test_packages=(slapd ldap-utils openssl
  389-ds-base python3-lib389 libnss3-tools
  samba samba-ad-dc samba-ad-provision python3-samba iproute2 util-linux krb5-user)
# clang with its sanitizer and libFuzzer run-times, for the fuzz targets.
sanitizer_packages=(clang libclang-rt-14-dev)
# The Windows build: the cross compiler (dlltool comes with
# binutils-mingw-w64-i686) and 32-bit Wine to run its tests.
windows_packages=(
  g++-mingw-w64-i686 binutils-mingw-w64-i686 mingw-w64-tools
  wine wine32:i386
)

case "$what" in
  linux) wanted=("${linux_packages[@]}") ;;
  all) wanted=("${linux_packages[@]}" "${ldap_test_packages[@]}" "${sanitizer_packages[@]}"
                "${browser_test_packages[@]}" "${windows_packages[@]}") ;;
  *) echo "usage: $0 [linux|all]" >&2; exit 2 ;;
esac

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

missing=()
for package in "${wanted[@]}"; do
  installed "$package" || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#wanted[@]} packages are installed"
  exit 0
fi
echo "setup: installing ${missing[*]}"

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup: run as root or install sudo" >&2; exit 1; }
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive

# wine32 is an i386 package: the architecture must be known to dpkg first.
for package in "${missing[@]}"; do
  if [[ "$package" == *:i386 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${as_root[@]}" dpkg --add-architecture i386
  fi
done

# slapd's and samba's packages would set up and start system servers; the
# tests run private ones (scripts/slapd.sh, ds389.sh, samba-ad.sh).
# policy-rc.d keeps them from starting while the packages install, and they
# stay disabled afterwards.
policy=/usr/sbin/policy-rc.d
made_policy=""
if [[ " ${missing[*]} " == *" slapd "* || " ${missing[*]} " == *" samba"* ]] && [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${as_root[@]}" tee "$policy" >/dev/null
  "${as_root[@]}" chmod 755 "$policy"
  made_policy=yes
  trap '"${as_root[@]}" rm -f "$policy"' EXIT
fi

"${as_root[@]}" apt-get update -q </dev/null
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null

services=()
[[ " ${missing[*]} " != *" slapd "* ]] || services+=(slapd)
[[ " ${missing[*]} " != *" samba"* ]] || services+=(samba-ad-dc smbd nmbd winbind)
for service in "${services[@]}"; do
  "${as_root[@]}" update-rc.d "$service" disable >/dev/null 2>&1 || true
  if [ -d /run/systemd/system ]; then
    "${as_root[@]}" systemctl disable --now "$service" >/dev/null 2>&1 || true
  fi
done
if [ -n "$made_policy" ]; then
  "${as_root[@]}" rm -f "$policy"
  trap - EXIT
fi
