#!/bin/sh
# Builds everything and runs the tests against the built modules in dist/; then
# builds the host and its tests twice more, with UBSan and with AddressSanitizer
# (against the same modules and fixtures), and runs those tests too.
# usage: test.sh [plain]   (plain: the first build and its tests only)
set -eu
cd "$(dirname "$0")"
jobs=$(nproc)
./build.sh
# Only the browser test of the live panel needs these.
tools/install-deps.sh chromium chromium-driver python3-selenium
ctest --test-dir build --output-on-failure -j "$jobs"
[ "${1:-}" = plain ] && exit 0
for sanitizer in undefined address; do
  echo "== the host and its tests with sanitizer: $sanitizer"
  ./build.sh $sanitizer
  # LeakSanitizer hangs under qemu-i386, and the default quarantine of freed
  # memory outgrows a 32-bit address space there.
  ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=64 ctest --test-dir build-$sanitizer --output-on-failure -j "$jobs"
done
