#!/bin/sh
# A gauge that calls the C runtime, which no module links, in a copy of the source
# tree: its link fails, and the build says in one line per routine where it was
# called, that modules link no C runtime and what to write instead. Only the gauge's
# own module is built (no bitmaps: the link fails before they would matter).
# usage: module_link_test.sh SOURCE_DIR
set -eu
source_dir=$1
name=vsi
. "$(dirname "$0")/in_a_copy.sh"
in_a_copy "$source_dir"
"$tree/tools/new-gauge" "$name" >/dev/null || fail "tools/new-gauge $name"
sed -i "s/^set(GAUGES .*)/set(GAUGES $name)/" "$tree/CMakeLists.txt"
printf 'LANGUAGE 0x09, 0x01\n#include "version.rc"\n' >"$tree/gauges/$name/$name.rc"
mkdir -p "$work/bitmaps/$name"
touch "$work/bitmaps/$name/drawn.stamp"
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
if cmake --build "$work/modules" --target "$name" >"$work/build.log" 2>&1; then
  fail "a module calling sprintf and memcpy linked"
fi

expect_line() {
  grep -qxF "$1" "$work/build.log" || { cat "$work/build.log"; fail "no line: $1"; }
}
expect_line "gauges/$name/$name.cpp: undefined reference to memcpy: a gauge module links no C runtime; GCC calls memcpy for a large copy, fill or comparison (__builtin_memcpy too): copy through a loop, or give the record a constexpr initializer"
expect_line "gauges/$name/$name.cpp: undefined reference to __mingw_vsprintf (from sprintf): a gauge module links no C runtime; format with wsprintfA, which a module may import (add IMPORTS user32 to its add_gauge call)"
echo "a module calling the C runtime fails to link with a line saying what to write instead"
