#!/bin/sh
# Builds everything and runs the tests against the built modules in dist/.
set -eu
cd "$(dirname "$0")"
./build.sh
ctest --test-dir build --output-on-failure -j "$(nproc)"
