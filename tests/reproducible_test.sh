#!/bin/sh
# Builds the modules a second time, in another folder, and compares them byte for
# byte with the ones in dist/.
# usage: reproducible_test.sh SOURCE_DIR BITMAP_DIR DIST_DIR MODULE...
set -eu
source_dir=$1
bitmap_dir=$2
dist=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake -S "$source_dir" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/i686-mingw.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DGAUGE_BITMAP_DIR="$bitmap_dir" -DGAUGE_MODULE_DIR="$work/dist" >/dev/null
# The modules only: the folder's other targets (the host's fixture libraries) are
# not what this compares.
cmake --build "$work/build" --target "$@" >/dev/null

passed=0
failed=0
for module in "$@"; do
  if cmp "$dist/$module.gau" "$work/dist/$module.gau"; then
    passed=$((passed + 1))
  else
    echo "FAILED: $module.gau differs between two builds"
    failed=$((failed + 1))
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
