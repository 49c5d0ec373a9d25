#!/bin/sh
# Installs the Debian packages the build needs, and any named as arguments, where
# any is missing.
set -eu
packages="python3 cmake ninja-build g++ g++-multilib g++-mingw-w64-i686 qemu-user googletest libstb-dev fonts-liberation2"
missing=""
# Serving the live panel (gauge-host serve) needs aiohttp; callers may name more.
packages="$packages python3-aiohttp $*"
for package in $packages; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing="$missing $package"
done
if [ -n "$missing" ]; then
  echo "Installing:$missing"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi
