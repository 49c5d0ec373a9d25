#!/bin/sh
# Installs the Debian packages the build and the tests need, and any named as
# arguments, where any is missing: one `apt-get update` and one install for all of
# them, so name everything a run will need in the first call (test.sh does).
# usage: install-deps.sh [fuzz] [PACKAGE...]   (fuzz adds clang for the libFuzzer targets)
set -eu
# The modules' compiler is mingw-w64's win32 flavour (the one i686-w64-mingw32-g++
# names): g++-mingw-w64-i686 would bring the posix flavour too, a third of the
# download, which nothing here uses.
packages="python3 cmake ninja-build g++ g++-multilib lib32asan8 lib32ubsan1 g++-mingw-w64-i686-win32 qemu-user
  googletest libstb-dev fonts-liberation2"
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
echo "(a minute or two on a fresh machine; apt's progress follows)"
apt-get -q update
# Unpacking without a sync after every file: a machine that stops halfway through
# installs again.
# shellcheck disable=SC2086 # one word a package
DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=600 -o DPkg::Options::=--force-unsafe-io \
  install -y --no-install-recommends $missing
