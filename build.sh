#!/bin/sh
# Builds the gauge modules into dist/, and the host tool dist/gauge-host.
# usage: build.sh [kit | [--checking-only] SANITIZER]
#   kit: only what the installed kit holds (the host, its confinement launcher, the
#   manual page), in build/; then cmake --install build --prefix PREFIX installs it
#   SANITIZER undefined or address: a checking build of the host and its tests in
#   build-SANITIZER/, against the modules, previews, fixture libraries and
#   GoogleTest of the plain build (made or brought up to date first);
#   --checking-only: the checking build alone, the plain build left as it is (test.sh
#   builds the plain tree first, then this while the plain tests run in it)
set -eu
cd "$(dirname "$0")"
plain_build=yes
if [ "${1:-}" = --checking-only ]; then
  plain_build=no
  shift
  [ $# -gt 0 ] || { echo "build.sh: --checking-only needs a sanitizer (undefined or address)" >&2; exit 2; }
fi
sanitizer=${1:-}
case "$sanitizer" in
  "" | undefined | address) ;;
  kit) [ "$plain_build" = yes ] || { echo "build.sh: --checking-only goes with a sanitizer, not kit" >&2; exit 2; } ;;
  *) echo "build.sh: unknown sanitizer '$sanitizer' (undefined or address), or kit" >&2; exit 2 ;;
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

if [ -z "$sanitizer" ] || [ "$sanitizer" = kit ]; then
  configure build ""
  if [ "$sanitizer" = kit ]; then
    cmake --build build --target kit
  else
    cmake --build build
  fi
  exit 0
fi
# The modules, previews and fixtures don't depend on the sanitizer: the checking
# build takes the plain build's and compiles only the host and its tests.
if [ "$plain_build" = yes ]; then
  configure build ""
  cmake --build build --target modules previews gtest gtest_main
fi
configure "build-$sanitizer" "$sanitizer" \
  -DPREBUILT_MODULES_DIR="$(pwd)/dist" -DPREBUILT_FIXTURES_DIR="$(pwd)/build/modules/fixtures" \
  -DPREBUILT_GTEST_DIR="$(pwd)/build/tests"
cmake --build "build-$sanitizer"
