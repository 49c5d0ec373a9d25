#!/bin/sh
# A gauge's module build that fails says why, in a copy of the source tree. A
# resource script naming a picture nothing drew stops the build with its line and
# the pictures the bitmaps program draws. A gauge that calls the C runtime, which no
# module links, fails its link, and the build says in one line per routine where it
# was called, that modules link no C runtime and what to write instead. Only the
# gauge's own module is built (its bitmaps stand in drawn already).
# usage: module_link_test.sh SOURCE_DIR
set -eu
source_dir=$1
name=vsi
. "$(dirname "$0")/in_a_copy.sh"
in_a_copy "$source_dir"
"$tree/tools/new-gauge" "$name" >/dev/null || fail "tools/new-gauge $name"
sed -i "s/^set(GAUGES .*)/set(GAUGES $name)/" "$tree/CMakeLists.txt"
mkdir -p "$work/bitmaps/$name"
for picture in dial needle; do cp "$tree/tests/fixtures/hostile_background.bmp" "$work/bitmaps/$name/$picture.bmp"; done
touch "$work/bitmaps/$name/drawn.stamp"
sed -i 's/"needle.bmp"/"needel.bmp"/' "$tree/gauges/$name/$name.rc"
cat >>"$tree/gauges/$name/$name.cpp" <<'CODE'

// A readout formatted with the C library, and a record copied whole.
#include <stdio.h>
char readout[16];
int32_t __attribute__((stdcall)) show_rate(PixelPoint*, uint32_t) {
  sprintf(readout, "%d", 500);
  return 1;
}
struct Table {
  char bytes[1024];
};
Table shown, drawn;
int32_t __attribute__((stdcall)) copy_table(PixelPoint*, uint32_t) {
  drawn = shown;
  return 1;
}
CODE

cmake -S "$tree" -B "$work/modules" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$tree/cmake/i686-mingw.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DGAUGE_BITMAP_DIR="$work/bitmaps" -DGAUGE_MODULE_DIR="$work/dist" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "configure"; }
expect_line() {
  grep -qxF "$1" "$work/build.log" || { cat "$work/build.log"; fail "no line: $1"; }
}

if cmake --build "$work/modules" --target "$name" >"$work/build.log" 2>&1; then
  fail "a module whose resource script names a picture nothing drew was built"
fi
expect_line "gauges/$name/$name.rc:3: the bitmap file \"needel.bmp\" is not there: $name's bitmaps program (bitmaps.cpp) draws dial.bmp and needle.bmp; name one of those, or have bitmaps.cpp draw one named \"needel\""
echo "a resource script naming a picture nothing drew fails with its line and the pictures drawn"

sed -i 's/"needel.bmp"/"needle.bmp"/' "$tree/gauges/$name/$name.rc"
if cmake --build "$work/modules" --target "$name" >"$work/build.log" 2>&1; then
  fail "a module calling sprintf and memcpy linked"
fi
expect_line "gauges/$name/$name.cpp: undefined reference to memcpy: a gauge module links no C runtime; GCC calls memcpy for a large copy, fill or comparison (__builtin_memcpy too): copy through a loop, or give the record a constexpr initializer"
expect_line "gauges/$name/$name.cpp: undefined reference to __mingw_vsprintf (from sprintf): a gauge module links no C runtime; format with wsprintfA, which a module may import (add IMPORTS user32 to its add_gauge call)"
echo "a module calling the C runtime fails to link with a line saying what to write instead"
