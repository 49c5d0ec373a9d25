#!/bin/sh
# Builds the four gauge modules into dist/, and the host tool dist/gauge-host.
set -eu
cd "$(dirname "$0")"
tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build
