#!/bin/sh
# Builds everything and runs the tests against the built modules in dist/.
set -eu
cd "$(dirname "$0")"
./build.sh
# Only the browser test of the live panel needs these.
tools/install-deps.sh chromium chromium-driver python3-selenium
ctest --test-dir build --output-on-failure -j "$(nproc)"
