#!/bin/sh
# A gauge author's first steps, in a copy of the source tree: tools/new-gauge makes
# a gauge, the copy's build makes its module (only the modules: the host is the real
# build's, passed in), and the host inspects it and runs its scenario, which
# previews it.
# usage: new_gauge_test.sh SOURCE_DIR GAUGE_HOST
set -eu
source_dir=$1
gauge_host=$2
name=kitcheck
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree

fail() {
  echo "FAILED: $*"
  exit 1
}

# The sources as a checkout holds them, with files not yet committed but not the
# ignored ones (build folders, dist/).
copy_sources() {
  mkdir "$tree"
  if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
      tar -cf - --null --no-recursion --ignore-failed-read -T - 2>/dev/null) | tar -xf - -C "$tree"
  else
    (cd "$source_dir" && tar -cf - --exclude='./build*' --exclude=./dist .) | tar -xf - -C "$tree"
  fi
}

copy_sources
"$tree/tools/new-gauge" "$name" >/dev/null || fail "tools/new-gauge $name"

cmake -S "$tree" -B "$tree/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$tree/cmake/i686-linux.cmake" \
  -DCMAKE_BUILD_TYPE=Release >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure"; }
cmake --build "$tree/build" --target modules >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build"; }
module=$tree/dist/$name.gau
[ -f "$module" ] || fail "the build made no dist/$name.gau"

"$gauge_host" inspect "$module" >"$work/inspect.txt" 2>&1 || { cat "$work/inspect.txt"; fail "inspect $name.gau"; }
grep -q "^gauge \"$name\"" "$work/inspect.txt" || { cat "$work/inspect.txt"; fail "inspect names no gauge \"$name\""; }

mkdir "$work/preview"
(cd "$work/preview" && "$gauge_host" run --modules "$tree/dist" "$tree/gauges/$name/$name.scenario") \
  >"$work/run.txt" 2>&1 || { cat "$work/run.txt"; fail "run $name.scenario"; }
for picture in "$name.png" "$name-animated.png"; do
  [ -s "$work/preview/$picture" ] || fail "the scenario wrote no $picture"
done

# Further checks of the new module (validate, serve) follow here, against $module.

echo "tools/new-gauge $name: built, inspected and previewed"
