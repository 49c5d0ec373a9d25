#!/bin/sh
# The command-line tool as a person uses it: inspect and preview a module, and
# refuse a file that is not one with a single line naming the file.
# usage: cli_test.sh GAUGE_HOST DIST_DIR
set -u
gauge_host=$1
dist=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
passes=0

check() {  # check NAME CONDITION...
  name=$1
  shift
  if "$@"; then
    passes=$((passes + 1))
  else
    echo "FAILED: $name"
    echo "  stdout: $(head -c 600 "$work/out")"
    echo "  stderr: $(head -c 600 "$work/err")"
    failures=$((failures + 1))
  fi
}

run() { "$gauge_host" "$@" >"$work/out" 2>"$work/err"; echo $? >"$work/status"; }
status_is() { [ "$(cat "$work/status")" = "$1" ]; }
out_has() { grep -qF -- "$1" "$work/out"; }
one_error_line_naming() {  # exactly one line on stderr, naming the file
  [ "$(wc -l <"$work/err")" = 1 ] && grep -qF -- "gauge-host: $1: " "$work/err"
}

run inspect "$dist/mizzel.gau"
check "inspect succeeds" status_is 0
check "inspect names the gauge" out_has 'gauge "mizzel": header version 610, nominal width 100'
check "inspect lists the click area" out_has '(0, 0) 24 x 20: click, cursor 5'
check "inspect shows the icon" out_has 'icon, bitmap 0x2000, at (0, 0), flags 0x7'
check "inspect reads the version strings" out_has 'FileDescription "Flight Simulator 98 Gauge"'
check "inspect reads the bitmaps" out_has 'bitmap 0x1000, language 0x0409: 24 x 20, 8 bpp'

printf 'This is a text file, not a module.\n' >"$work/notes.gau"
head -c 700 "$dist/mizzel.gau" >"$work/truncated.gau"
for bad in "$work/notes.gau" "$work/truncated.gau" "$work/missing.gau"; do
  run inspect "$bad"
  check "$(basename "$bad") is refused" status_is 1
  check "$(basename "$bad") is named on one line" one_error_line_naming "$bad"
  run preview "$bad" -o "$work/never.png"
  check "$(basename "$bad") is refused by preview" one_error_line_naming "$bad"
done

run preview "$dist/mizzel.gau" -o "$work/switch.png" --click 12,10
check "preview succeeds" status_is 0
check "preview reports the event" out_has 'event 0x1019F value 0'
check "preview writes the picture" test -s "$work/switch.png"

for arguments in "" "frobnicate" "inspect" "preview $dist/mizzel.gau" "preview $dist/mizzel.gau -o x.png --click 1" \
  "preview $dist/mizzel.gau -o x.png --set 12" "preview $dist/mizzel.gau -o x.png --frames 0"; do
  # shellcheck disable=SC2086
  run $arguments
  check "usage error for '$arguments'" status_is 2
done

echo "$passes passed, $failures failed"
[ "$failures" = 0 ]
