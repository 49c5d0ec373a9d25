#!/bin/sh
# A gauge author's first steps, in a copy of the source tree: tools/new-gauge makes
# a gauge, the copy's build makes its module (only the gauges' modules: the host is
# the real build's, passed in, and the host tests' fixture libraries are not
# needed), and the host inspects it, runs its scenario, which previews it,
# validates it and serves it on the live panel with the copy's other gauges.
# usage: new_gauge_test.sh SOURCE_DIR GAUGE_HOST
set -eu
source_dir=$1
gauge_host=$2
name=kitcheck
. "$(dirname "$0")/in_a_copy.sh"
in_a_copy "$source_dir"
"$tree/tools/new-gauge" "$name" >/dev/null || fail "tools/new-gauge $name"

cmake -S "$tree" -B "$tree/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$tree/cmake/i686-linux.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DGAUGE_MODULES_ONLY=ON >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure"; }
cmake --build "$tree/build" --target modules >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build"; }
module=$tree/dist/$name.gau
[ -f "$module" ] || fail "the build made no dist/$name.gau"

"$gauge_host" inspect "$module" >"$work/inspect.txt" 2>&1 || { cat "$work/inspect.txt"; fail "inspect $name.gau"; }
grep -q "^gauge \"$name\"" "$work/inspect.txt" || { cat "$work/inspect.txt"; fail "inspect names no gauge \"$name\""; }

mkdir "$work/preview"
(cd "$work/preview" && "$gauge_host" run --modules "$tree/dist" --output-dir . "$tree/gauges/$name/$name.scenario") \
  >"$work/run.txt" 2>&1 || { cat "$work/run.txt"; fail "run $name.scenario"; }
for picture in "$name.png" "$name-animated.png"; do
  [ -s "$work/preview/$picture" ] || fail "the scenario wrote no $picture"
done

"$gauge_host" validate "$module" --strictness 5 --seed 1 >"$work/validate.txt" 2>&1 ||
  { cat "$work/validate.txt"; fail "validate $name.gau"; }

# The copy's dist/ as the panel: its gauges.txt lists the new gauge with the others.
# serve takes a free port and says which on its first line; the panel must list
# the gauge, unfaulted, and give its picture at the size the panel gives.
/usr/bin/python3 - "$(dirname "$0")" "$gauge_host" "$tree/dist" "$name" "$work/serve.log" <<'EOF' || fail "serve $name.gau"
import json, struct, sys, urllib.request

tests, gauge_host, dist, name, log_path = sys.argv[1:6]
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, tests)
from served_panel import served

with served([gauge_host, "serve", "--port", "0", "--dist", dist], log_path) as address:
    with urllib.request.urlopen(address + "/api/panel", timeout=600) as response:
        panel = json.load(response)
    gauges = {gauge["name"]: gauge for gauge in panel["gauges"]}
    if name not in gauges or gauges[name]["faulted"]:
        sys.exit(f"the panel lists no working {name}: {panel['gauges']!r}")
    with urllib.request.urlopen(f"{address}/api/gauges/{name}/frame.png", timeout=600) as response:
        png = response.read()
    if png[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"the picture of {name} is no PNG: {png[:16]!r}")
    size = struct.unpack(">II", png[16:24])
    if size != (gauges[name]["width"], gauges[name]["height"]):
        sys.exit(f"the picture of {name} is {size}, the panel says {gauges[name]['width']}x{gauges[name]['height']}")
EOF

echo "tools/new-gauge $name: built, inspected, previewed, validated and served"
