#!/bin/sh
# The installed kit as a gauge author meets it, away from this source tree: the
# build is installed into a temporary prefix, `gauge-host new` makes a project in a
# temporary folder, and that project configures natively (no toolchain named),
# builds its module and preview, and passes its CTest: the scenario with its
# `expect picture`, and validate; `serve --watch` rebuilds and reloads it after an
# edit, keeping the page's variables; its version and description reach the
# version resource, and wsprintfA links once USER32 is named. The reference's
# examples, as installed, build and draw their pages' pictures. Nothing the
# project holds, and nothing its configure, build or tests print, names this
# source tree or this build. Around that: the Debian package holds the same files
# and lintian passes it, and what an author gets wrong (a name, a folder, a call
# of the kit's functions, a C library call, a missing import, a changed picture)
# fails saying what is wrong.
# usage: kit_test.sh SOURCE_DIR BUILD_DIR VERSION
set -eu
source_dir=$(cd "$1" && pwd -P)
build_dir=$(cd "$2" && pwd -P)
version=$3
name=dial
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Folders with a space in their names, as an author's often are.
prefix="$work/kit prefix"
project="$work/my gauge"
logs=$work/logs
mkdir "$logs"

fail() {
  echo "FAILED: $*"
  exit 1
}

# step NAME COMMAND...: runs COMMAND with its output in logs/NAME.log, shown when it fails.
step() {
  log=$logs/$1.log
  shift
  "$@" >"$log" 2>&1 || { cat "$log"; fail "$*"; }
}

cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install $build_dir --prefix $prefix"; }
# The Debian package holds what the install holds, under /usr, at the kit's version.
cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack -G DEB"; }
package=$(ls "$work/package"/*.deb)
[ "$(dpkg-deb -f "$package" Version)" = "$version" ] || fail "the package's version is not $version"
dpkg-deb -c "$package" | awk '$6 !~ /\/$/ { sub("^\\./usr/", "", $6); print $6 }' | sort >"$work/packaged.txt"
(cd "$prefix" && find . ! -type d | sed 's|^\./||' | sort) >"$work/installed.txt"
diff "$work/installed.txt" "$work/packaged.txt" >"$work/layouts.diff" ||
  { cat "$work/layouts.diff"; fail "the package's files (>) differ from the install's (<)"; }
# lintian finds no error and no warning in the package (what it would flag by
# design is overridden, with the reason, in packaging/lintian-overrides). test.sh
# installs lintian; a bare build may not have it.
if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$package" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log"; fail "lintian $package"; }
else
  echo "lintian is not installed: the package's tags are not checked"
fi

# What an author does after installing: the kit's bin/ on PATH, which is also where
# find_package(GaugeKit) looks.
PATH=$prefix/bin:$PATH
export PATH
cd "$work"

step version gauge-host --version
[ "$(cat "$logs/version.log")" = "gauge-host $version" ] ||
  fail "gauge-host --version says '$(cat "$logs/version.log")', the kit is $version"

# Names and folders new refuses, each with a line saying why.
mkdir "$work/taken" && touch "$work/taken/notes"
while IFS='|' read -r arguments expected; do
  # shellcheck disable=SC2086
  if gauge-host new $arguments >"$logs/refused.log" 2>&1; then
    fail "gauge-host new $arguments made a project"
  fi
  grep -qF "$expected" "$logs/refused.log" || { cat "$logs/refused.log"; fail "gauge-host new $arguments: no '$expected'"; }
done <<'TABLE'
Dial project|"Dial" is not a gauge name
dial taken|taken already exists and is not an empty folder
dial|usage: gauge-host new NAME DIR
TABLE

step new gauge-host new "$name" "$project"
for file in CMakeLists.txt "$name.cpp" "$name.rc" bitmaps.cpp "$name.scenario" "$name-east.png" .gitignore README.md; do
  [ -s "$project/$file" ] || fail "gauge-host new made no $file"
done

cd "$project"
# A version and a description of the author's own (with quotes, which the resource
# script doubles).
sed -i 's/^project(\([a-z0-9]*\) VERSION 1.0.0 DESCRIPTION "[^"]*"/project(\1 VERSION 2.3.1 DESCRIPTION "a \\"quoted\\" dial"/' CMakeLists.txt
grep -q 'VERSION 2.3.1' CMakeLists.txt || fail "the project's CMakeLists.txt has no project(... VERSION 1.0.0 DESCRIPTION ...) to change"
step configure cmake -B build
step build cmake --build build
for made in "build/$name.gau" "build/preview/$name.png"; do
  [ -s "$made" ] || fail "the build made no $made"
done
step ctest ctest --test-dir build --output-on-failure
for test in "${name}_scenario" "${name}_validate"; do
  grep -q "Test.*$test .*Passed" "$logs/ctest.log" || { cat "$logs/ctest.log"; fail "CTest ran no passing $test"; }
done

# The watch loop in the author's own project: serve --watch on the module the build
# made rebuilds the project with its own build after an edit (here the needle turned
# the other way), reloads the gauge on the page, and keeps the variables the page set.
cp "$name.cpp" "$work/$name.cpp.kept"
/usr/bin/python3 - "$source_dir/tests" "$name" "$logs/watch.log" <<'EOF' || { cat "$logs/watch.log"; fail "serve --watch build/$name.gau"; }
import json, sys, time, urllib.request

tests, name, log_path = sys.argv[1:4]
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, tests)
from served_panel import served

GIVE_UP_SECONDS = 900  # only ends a hang: the build runs under a busy machine's emulator


def call(address, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(address + path, data=data, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=600) as response:
        data = response.read()
        return json.loads(data) if response.headers.get_content_type() == "application/json" else data


def settled(address):
    """The panel once a build has finished and none runs or waits."""
    give_up = time.monotonic() + GIVE_UP_SECONDS
    while True:
        panel = call(address, "/api/panel")
        build = panel["build"]
        if build["status"].startswith(("built and reloaded", "the build failed")) and \
                not build["running"] and not build["queued"]:
            return panel
        if time.monotonic() > give_up:
            sys.exit(f"no build finished: {build}")
        time.sleep(0.2)


command = ["gauge-host", "serve", "--port", "0", "--watch", "--watch-interval", "0.2", f"build/{name}.gau"]
with served(command, log_path) as address:
    call(address, "/api/variables", {"0x56": 90})
    before = call(address, f"/api/gauges/{name}/frame.png")
    with open(f"{name}.cpp", encoding="utf-8") as source:
        text = source.read()
    if ".rotation_scale = -1.0," not in text:
        sys.exit(f"{name}.cpp has no rotation_scale -1.0 to change")
    with open(f"{name}.cpp", "w", encoding="utf-8") as source:
        source.write(text.replace(".rotation_scale = -1.0,", ".rotation_scale = 1.0,"))
    panel = settled(address)
    if panel["build"]["status"] != f"built and reloaded {name}" or panel["build"]["errors"]:
        sys.exit(f"the rebuild did not reload {name}: {panel['build']}")
    if panel["variables"].get("0x56") != 90:
        sys.exit(f"the reload lost the heading the page set: {panel['variables']}")
    if call(address, f"/api/gauges/{name}/frame.png") == before:
        sys.exit("the page shows the gauge as it was before the edit")
EOF
cp "$work/$name.cpp.kept" "$name.cpp"
step rebuild cmake --build build

# The project's version and description are the module's version resource, and
# each test the kit adds has a time limit of its own.
step inspect gauge-host inspect "build/$name.gau"
for expected in 'file version 2.3.1.0, product version 2.3.1.0' 'FileVersion "2.3.1"' "FileDescription \"a \"quoted\" dial\""; do
  grep -qF "$expected" "$logs/inspect.log" || { cat "$logs/inspect.log"; fail "inspect shows no $expected"; }
done
step tests ctest --test-dir build --show-only=json-v1
/usr/bin/python3 - "$logs/tests.log" <<'EOF' || fail "the kit's tests have no TIMEOUT of their own"
import json, sys
tests = json.load(open(sys.argv[1]))["tests"]
timeouts = {test["name"]: {p["name"]: p["value"] for p in test.get("properties", [])}.get("TIMEOUT") for test in tests}
sys.exit(None if timeouts and all(timeouts.values()) else f"time limits: {timeouts}")
EOF

# wsprintfA comes declared in the kit's user32.h: a module that calls it and does
# not name USER32 fails its link saying what to add, and links once it does.
cp "$name.cpp" CMakeLists.txt "$work"
cat >>"$name.cpp" <<'CODE'
#include "user32.h"
char rate_text[16];
int32_t __attribute__((stdcall)) show_rate_text(PixelPoint*, uint32_t) { return wsprintfA(rate_text, "%d", 500); }
CODE
if cmake --build build >"$logs/import.log" 2>&1; then
  fail "a module calling wsprintfA linked without IMPORTS user32"
fi
grep -q "wsprintfA comes from USER32: add IMPORTS user32" "$logs/import.log" ||
  { cat "$logs/import.log"; fail "the failed link does not say to add IMPORTS user32"; }
sed -i "s/^add_gauge($name SOURCES $name.cpp BITMAPS bitmaps.cpp)/add_gauge($name SOURCES $name.cpp BITMAPS bitmaps.cpp IMPORTS user32)/" CMakeLists.txt
step imported cmake --build build
step inspect-imports gauge-host inspect "build/$name.gau"
grep -q "wsprintfA" "$logs/inspect-imports.log" || { cat "$logs/inspect-imports.log"; fail "the module imports no wsprintfA"; }
cp "$work/$name.cpp" "$work/CMakeLists.txt" .

# Calls of the kit's functions that cannot work stop the configure, naming the call
# and what is wrong.
misuse=$work/misuse
while IFS='|' read -r call expected; do
  rm -rf "$misuse" && mkdir "$misuse" && cp "$name.cpp" "$name.rc" bitmaps.cpp "$name.scenario" "$misuse"
  printf 'cmake_minimum_required(VERSION 3.20)\nproject(misuse LANGUAGES CXX)\nfind_package(GaugeKit REQUIRED)\n%s\n' \
    "$call" >"$misuse/CMakeLists.txt"
  if cmake -S "$misuse" -B "$misuse/build" >"$logs/misuse.log" 2>&1; then
    fail "$call configured"
  fi
  # CMake wraps a message's long lines.
  tr -s ' \n' '  ' <"$logs/misuse.log" | grep -qF "$expected" || { cat "$logs/misuse.log"; fail "$call: no '$expected'"; }
done <<TABLE
add_gauge($name SOURCES missing.cpp)|add_gauge($name): SOURCES $misuse/missing.cpp does not exist
add_gauge($name SOURCE $name.cpp)|add_gauge($name): unknown arguments SOURCE
add_gauge(Dial)|add_gauge(Dial): a gauge's name is a lowercase letter
add_gauge_tests($name)|add_gauge_tests($name): expected SCENARIO FILE
add_gauge_tests($name SCENARIO other.scenario)|add_gauge_tests($name): SCENARIO $misuse/other.scenario does not exist
add_gauge($name VERSION 1.x)|add_gauge($name): VERSION 1.x is not 1 to 4 numbers joined by dots
add_gauge($name VERSION 1.70000)|add_gauge($name): VERSION 1.70000: each number is at most 65535
add_gauge_tests($name SCENARIO $name.scenario TIMEOUT soon)|add_gauge_tests($name): TIMEOUT soon is not a whole number of seconds
TABLE

# The stored picture is compared: a picture of another heading fails the scenario,
# and what the failure writes beside it is ignored by the project's .gitignore.
cp "build/preview/$name.png" "$name-east.png"
if ctest --test-dir build -R "${name}_scenario" --output-on-failure >"$logs/mismatch.log" 2>&1; then
  fail "the scenario passed with a stored picture of another heading"
fi
grep -q "differing" "$logs/mismatch.log" || { cat "$logs/mismatch.log"; fail "the scenario failed, but not on the picture"; }
git init -q . && git add -A
for ignored in "$name-east.png.actual.png" "$name-east.png.diff.png" build/CMakeCache.txt; do
  [ -e "$ignored" ] || fail "no $ignored"
  git check-ignore -q "$ignored" || fail "the project's .gitignore does not cover $ignored"
done

# A C library call fails the module's link with a line naming the author's source
# and what to write instead.
cat >>"$name.cpp" <<'CODE'
#include <stdio.h>
char readout[16];
int32_t __attribute__((stdcall)) show_rate(PixelPoint*, uint32_t) {
  sprintf(readout, "%d", 500);
  return 1;
}
CODE
if cmake --build build >"$logs/link.log" 2>&1; then
  fail "a module calling sprintf linked"
fi
grep -q "^$name.cpp: undefined reference to __mingw_vsprintf (from sprintf): a gauge module links no C runtime; format with wsprintfA" \
  "$logs/link.log" || { cat "$logs/link.log"; fail "the failed link does not say what to write instead of sprintf"; }

# The reference's examples, as the kit installs them beside the reference, build
# as a project of their own, and each draws the picture its page shows. They build
# with Ninja, the project above with CMake's default generator (make), so that the
# kit meets both; and Ninja runs the examples' steps side by side, without make's
# own work around each of them (a third of the processor time make took here).
cp -R "$prefix/share/doc/gauge-kit/reference" "$work/reference"
step examples-configure cmake -G Ninja -S "$work/reference/examples" -B "$work/reference/examples/build"
step examples-build cmake --build "$work/reference/examples/build"
step examples-ctest ctest --test-dir "$work/reference/examples/build" --output-on-failure
grep -q "100% tests passed" "$logs/examples-ctest.log" && grep -q "reference_refstring_scenario .*Passed" "$logs/examples-ctest.log" ||
  { cat "$logs/examples-ctest.log"; fail "the reference's examples did not pass their tests"; }

# Nothing points into the source tree or this build: not the project's files, not
# the text the kit installed, not what any step printed.
for place in "$source_dir" "$build_dir"; do
  found=$(grep -rIl -F "$place" "$project" "$prefix" "$logs" 2>/dev/null || true)
  [ -z "$found" ] || fail "these name $place: $found"
done
echo "the installed kit made, built and tested $name outside the source tree"
