#!/bin/sh
# Builds everything and runs the tests against the built modules in dist/; then
# builds the host and its tests again with AddressSanitizer and UBSan (against the
# same modules and fixtures), and runs those tests too.
# usage: test.sh [plain]   (plain: the first build and its tests only)
#
# One checking build, not two. UBSan in trap mode (build.sh undefined) finds nothing
# this one misses: the two compile the same UBSan checks into the same host code,
# and here a finding stops the program as a trap would, but with a message
# (-fno-sanitize-recover, cmake/Sanitize.cmake). What the trap build has of its own
# is a static program, as shipped: the plain build already tests that one.
#
# The checking build compiles, then runs its tests, while the plain tests run: a
# test's own processes seldom keep every processor busy, and the compiler takes the
# rest. Its output is kept, and shown once the plain tests are done.
#
# Each run leaves a timed trace in build/trace/ (when each phase began and ended,
# each test run's output with its times); tools/ci-trace summary reads it with the
# builds' own logs.
set -eu
cd "$(dirname "$0")"
jobs=$(nproc)
# A test that hangs fails after this many seconds, with its output, where it has no
# limit of its own: the run ends red with the reason rather than never.
test_timeout=900
rm -rf build/trace
mark() { tools/ci-trace mark "$@"; }
# Every package the run needs in one install: the browser tests' and the package
# test's (lintian) as well, and Debian 12's own kernel, the system emulator and a
# static busybox, with which old_kernel_test boots that kernel.
mark packages start
tools/install-deps.sh chromium chromium-driver python3-selenium lintian linux-image-amd64 qemu-system-x86 \
  busybox-static
mark packages end
mark "plain build" start
./build.sh
mark "plain build" end
plain_tests() {
  mark "plain tests" start
  status=0
  tools/ci-trace run build/trace/plain-tests.log ctest --test-dir build --output-on-failure --timeout "$test_timeout" -j "$jobs" || status=$?
  mark "plain tests" end
  return "$status"
}
if [ "${1:-}" = plain ]; then
  plain_tests
  exit
fi

checking_log=build/checking.log
checking=""
# The checking pass runs in a session of its own, so that an interrupted run stops
# all of it (compilers and tests too), not only the shell that started them.
stop_checking() {
  [ -n "$checking" ] && kill -TERM -- "-$checking" 2>/dev/null
  checking=""
}
trap stop_checking EXIT
trap 'exit 130' INT TERM
# LeakSanitizer hangs under qemu-i386, and the default quarantine of freed memory
# outgrows a 32-bit address space there.
setsid sh -c "tools/ci-trace mark 'checking build' start; ./build.sh --checking-only address || exit
  tools/ci-trace mark 'checking build' end; tools/ci-trace mark 'checking tests' start
  ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=64 tools/ci-trace run build/trace/checking-tests.log \
    ctest --test-dir build-address --output-on-failure --timeout $test_timeout -j $jobs
  status=\$?; tools/ci-trace mark 'checking tests' end; exit \$status" >"$checking_log" 2>&1 &
checking=$!

plain_status=0
plain_tests || plain_status=$?
checking_status=0
wait "$checking" || checking_status=$?
checking=""
echo "== the host and its tests with AddressSanitizer and UBSan"
cat "$checking_log"
echo "== the run's trace (tools/ci-trace summary)"
tools/ci-trace summary || true
[ "$plain_status" -eq 0 ] || echo "test.sh: the plain build's tests failed" >&2
[ "$checking_status" -eq 0 ] || echo "test.sh: the checking build or its tests failed (above)" >&2
[ "$plain_status" -eq 0 ] && [ "$checking_status" -eq 0 ]
