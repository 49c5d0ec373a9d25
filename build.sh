#!/bin/sh
# Builds the gauge modules into dist/, and the host tool dist/gauge-host.
# usage: build.sh [SANITIZER]   SANITIZER undefined or address: a checking build of
#        the host and its tests in build-SANITIZER/ (modules in build-SANITIZER/dist)
set -eu
cd "$(dirname "$0")"
tools/install-deps.sh
sanitizer=${1:-}
case "$sanitizer" in
  "") build_dir=build ;;
  undefined | address) build_dir=build-$sanitizer ;;
  *) echo "build.sh: unknown sanitizer '$sanitizer' (undefined or address)" >&2; exit 2 ;;
esac
# The toolchain file counts only when the build folder is first configured; after that
# CMake would warn that it went unused.
configure_options=""
[ -f "$build_dir/CMakeCache.txt" ] ||
  configure_options="-DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux.cmake -DCMAKE_BUILD_TYPE=Release -DSANITIZE=$sanitizer"
cmake -S . -B "$build_dir" -G Ninja $configure_options >/dev/null
cmake --build "$build_dir"
