#!/bin/sh
# Installs the Debian packages the build and the tests need, and any named as
# arguments, where any is missing.
# usage: install-deps.sh [fuzz] [PACKAGE...]   (fuzz adds clang for the libFuzzer targets)
set -eu
packages="python3 cmake ninja-build g++ g++-multilib lib32asan8 lib32ubsan1 g++-mingw-w64-i686 qemu-user googletest
  libstb-dev fonts-liberation2"
if [ "${1:-}" = fuzz ]; then
  packages="$packages clang-19 libclang-rt-19-dev"
  shift
fi
missing=""
# Serving the live panel (gauge-host serve) needs aiohttp; callers may name more.
packages="$packages python3-aiohttp $*"
for package in $packages; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing="$missing $package"
done
[ -z "$missing" ] && exit 0

echo "Installing the Debian packages the build needs:$missing"
echo "(about a minute and a half on a fresh machine; apt's progress follows)"
apt-get -q update
DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=600 install -y --no-install-recommends $missing
