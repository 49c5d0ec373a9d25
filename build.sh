#!/bin/sh
# Builds the gauge modules into dist/, and the host tool dist/gauge-host.
# usage: build.sh [SANITIZER]   SANITIZER undefined or address: a checking build of
#        the host and its tests in build-SANITIZER/, against the modules, previews
#        and fixture libraries of the plain build (made or brought up to date first)
set -eu
cd "$(dirname "$0")"
sanitizer=${1:-}
case "$sanitizer" in
  "" | undefined | address) ;;
  *) echo "build.sh: unknown sanitizer '$sanitizer' (undefined or address)" >&2; exit 2 ;;
esac
tools/install-deps.sh

# configure BUILD_DIR SANITIZER [OPTION...]: the toolchain file counts only when the
# build folder is first configured; after that CMake would warn that it went unused.
configure() {
  build_dir=$1
  sanitize=$2
  shift 2
  [ -f "$build_dir/CMakeCache.txt" ] ||
    set -- "$@" -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux.cmake -DCMAKE_BUILD_TYPE=Release -DSANITIZE="$sanitize"
  cmake -S . -B "$build_dir" -G Ninja "$@" >/dev/null
}

configure build ""
if [ -z "$sanitizer" ]; then
  cmake --build build
  exit 0
fi
# The modules, previews and fixtures don't depend on the sanitizer: the checking
# build takes the plain build's and compiles only the host and its tests.
cmake --build build --target modules previews
configure "build-$sanitizer" "$sanitizer" \
  -DPREBUILT_MODULES_DIR="$(pwd)/dist" -DPREBUILT_FIXTURES_DIR="$(pwd)/build/modules/fixtures"
cmake --build "build-$sanitizer"
