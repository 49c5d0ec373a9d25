#!/bin/sh
# The command-line tool as a person uses it: inspect and preview a module, and
# refuse a file that is not one with a single line naming the file; writes that
# fail, names that would drive the terminal, and module code that kills or stalls
# its process each end in one line and a plain non-zero exit.
# usage: [TEST_SHARE=I/N] cli_test.sh GAUGE_HOST DIST_DIR FIXTURE_DIR
# Each section_NAME below is a group of cases; TEST_SHARE runs a share of the
# sections (tests/test_share.sh), so that CTest can run the shares side by side.
set -u
# shellcheck source=SCRIPTDIR/test_share.sh
. "$(dirname "$0")/test_share.sh"
gauge_host=$1
dist=$2
fixtures=$3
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

# Runs from inside $work, with core files allowed where the system lets us, so
# that a core file the host failed to prevent would show there.
run() { (cd "$work" && ulimit -c unlimited 2>/dev/null; "$gauge_host" "$@" >"$work/out" 2>"$work/err"); echo $? >"$work/status"; }
run_stdout_full() { (cd "$work" && "$gauge_host" "$@" >/dev/full 2>"$work/err"); echo $? >"$work/status"; }
run_stdout_closed() { (cd "$work" && "$gauge_host" "$@" >&- 2>"$work/err"); echo $? >"$work/status"; }
status_is() { [ "$(cat "$work/status")" = "$1" ]; }
out_has() { grep -qF -- "$1" "$work/out"; }
err_has() { grep -qF -- "$1" "$work/err"; }
one_error_line() { [ "$(wc -l <"$work/err")" = 1 ]; }
one_error_line_naming() {  # exactly one line on stderr, naming the file
  one_error_line && grep -qF -- "gauge-host: $1: " "$work/err"
}
one_error_line_saying() { one_error_line && err_has "$1"; }
no_raw_escape() { ! grep -q "$(printf '\033')" "$work/out" "$work/err"; }
no_core_file() { [ -z "$(find "$work" -maxdepth 1 -name '*core*')" ]; }

# The sections that wait come first (the time limits, a slow reader, bench's
# measuring), so that dealt in turn they fall into different shares.
# Module code that no call gate inside the process can contain: the parent names
# the file, the call and what ended the child in one line, exits 1 and keeps
# stdout clean (the emulator's own messages go into that line, not past it).
# Rows of POINT|WHAT: a click at POINT on the runaway gauge ends its child as WHAT says.
check_runaway_clicks() {
  runaway="$fixtures/runaway_gauge.dll"
  while IFS='|' read -r point what; do
    run preview "$runaway" -o "$work/never.png" --time-limit 1 --click "$point"
    check "click at $point: the host exits 1" status_is 1
    check "click at $point: one line naming the file" one_error_line_naming "$runaway"
    check "click at $point: names what happened" err_has "$what"
    check "click at $point: names the call" err_has " in the mouse callback at runaway_gauge.dll+0x"
    check "click at $point: nothing on stdout" [ ! -s "$work/out" ]
    check "click at $point: no core file" no_core_file
  done
}

# The stalls, which the parent ends after 3 s each.
section_runaway_stalls() {
  check_runaway_clicks <<ROWS
15,5|stopped after 3 s asleep without progress
35,5|stopped after 3 s of processor time without progress
ROWS
}

# The deaths, by a signal or the emulator's own end.
section_runaway_deaths() {
  check_runaway_clicks <<ROWS
5,5|the host's process died by SIGKILL
25,5|the host's process died by SIGSEGV
45,5|the host's process ended with exit status 127 (the emulator stopped: cpu_exec: assertion failed: (cpu == current_cpu))
ROWS
}

# A child blocked writing to a slow reader, outside module code, is waiting, not
# stalled: it is left to finish however long the reader takes.
section_slow_reader() {
  clicks=$(for _ in $(seq 4000); do printf -- '--click 5,5 '; done)
  # shellcheck disable=SC2086
  { "$gauge_host" preview "$dist/mizzel.gau" -o "$work/slow.png" --time-limit 1 $clicks 2>"$work/err"; echo $? >"$work/status"; } |
    { sleep 5; cat >"$work/out"; }
  check "a slow reader: the preview succeeds" status_is 0
  check "... says nothing on stderr" [ ! -s "$work/err" ]
  check "... and its reader gets every event" [ "$(grep -c '^event 0x1019F ' "$work/out")" = 4000 ]
}

# bench measures the gauges the build lists beside the modules, clicking each at
# the centre of its first mouse area; without the list it says so in one line.
section_bench() {
  mkdir "$work/listed" "$work/unlisted"
  cp "$dist/mizzel.gau" "$work/listed/"
  printf 'mizzel\n' >"$work/listed/gauges.txt"
  run bench --modules "$work/listed"
  check "bench of the listed gauges succeeds" status_is 0
  check "... measures mizzel and its click" sh -c "grep -Eq '^mizzel .* [0-9.]+ ms\$' '$work/out'"
  run bench --modules "$work/unlisted"
  check "bench without a gauge list fails" status_is 1
  check "... naming the list" \
    one_error_line_saying "gauge-host: bench: cannot read the build's list of gauges $work/unlisted/gauges.txt (No such file or directory)"
  : >"$work/unlisted/gauges.txt"
  run bench --modules "$work/unlisted"
  check "bench of an empty gauge list fails" status_is 1
  check "... saying it is empty" one_error_line_saying "gauge-host: bench: $work/unlisted/gauges.txt lists no gauge"
  # A panel file is measured as a whole, and alone.
  printf '[window]\nname = main\nsize = 60 40\n[gauge]\nmodule = mizzel.gau\ngauge = mizzel\nposition = 5 5\n' \
    >"$work/listed/one.panel"
  run bench --modules "$work/listed" "$work/listed/one.panel"
  check "bench of a panel succeeds" status_is 0
  check "... measures its one gauge" sh -c "grep -Eq '^one\.panel +1 +[0-9]+ +[0-9]+\$' '$work/out'"
  run bench --modules "$work/listed" "$work/listed/one.panel" mizzel.gau
  check "bench of a panel beside a module is refused" status_is 2
  check "... saying so" one_error_line_saying "is measured alone, not beside other files"
}

section_inspect() {
  run inspect "$dist/mizzel.gau"
  check "inspect succeeds" status_is 0
  check "inspect names the gauge" out_has 'gauge "mizzel": header version 610, nominal width 100'
  check "inspect lists the click area" out_has '  area 0: (0, 0) 24 x 20: click, cursor 5'
  check "inspect shows the icon" out_has 'icon, bitmap 0x2000, at (0, 0), flags 0x7'
  check "inspect reads the version strings" out_has 'FileDescription "Flight Simulator 98 Gauge"'
  check "inspect reads the bitmaps" out_has 'bitmap 0x1000, language 0x0409: 24 x 20, 8 bpp'

  # inspect numbers the mouse areas as validate and the host's messages do: from 0.
  run inspect "$fixtures/careless_area_outside.dll"
  check "inspect numbers the areas from 0" out_has '  area 1: (130, 64) 40 x 16: drag'
  run validate "$fixtures/careless_area_outside.dll" --strictness 3
  check "validate names the same area" out_has ': FAIL mouse: mouse area 1 [130, 64, 40, 16], expected'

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
}

section_usage_errors() {
  for arguments in "frobnicate" "inspect" "preview $dist/mizzel.gau" "preview $dist/mizzel.gau -o x.png --click 1" \
    "preview $dist/mizzel.gau -o x.png --set 12" "preview $dist/mizzel.gau -o x.png --frames 0" \
    "preview $dist/mizzel.gau -o x.png --set 0x=1" "preview $dist/mizzel.gau -o x.png --set 1e2=1" \
    "preview $dist/mizzel.gau -o x.png --set -1=1" "preview $dist/mizzel.gau -o x.png --click 0x,1" \
    "preview $dist/mizzel.gau -o x.png --fpu-control 0x10000" "inspect $dist/mizzel.gau --time-limit 0" \
    "inspect $dist/mizzel.gau --time-limit soon" "inspect $dist/mizzel.gau -o x.png"; do
    # shellcheck disable=SC2086
    run $arguments
    check "usage error for '$arguments'" status_is 2
    check "one line for '$arguments'" one_error_line
  done
  run
  check "no command shows the usage" status_is 2

  # One parser reads every command's options: each takes only its own, and the
  # message names the command and the option. Numbers read as in scripts, so a
  # value that is not finite is no number.
  while IFS='|' read -r arguments message; do
    # shellcheck disable=SC2086
    run $arguments
    check "'$arguments' is a usage error" status_is 2
    check "'$arguments' says: $message" one_error_line_saying "gauge-host: $message (gauge-host --help shows the usage)"
  done <<ROWS
engine --verbose|engine: unknown option '--verbose'
bench --verbose|bench: unknown option '--verbose'
engine extra|engine: unexpected argument 'extra'
run --json a.scenario|run: unknown option '--json'
run|run needs a script
run a.scenario b.scenario|run: unexpected argument 'b.scenario'
run a.scenario --modules|run: --modules wants a directory
bench --fpu-control 0x10000|bench: --fpu-control wants a 16-bit control word, e.g. --fpu-control 0x007F
inspect $dist/mizzel.gau --frames 2|inspect: unknown option '--frames'
preview $dist/mizzel.gau|preview needs -o PICTURE.png
preview $dist/mizzel.gau -o x.png --set 0x56=nan|preview: --set wants TOKEN=VALUE, e.g. --set 0x56=90
preview $dist/mizzel.gau -o x.png --set 0x56=-inf|preview: --set wants TOKEN=VALUE, e.g. --set 0x56=90
inspect $dist/mizzel.gau --time-limit inf|inspect: --time-limit wants seconds from 0.001 to 86400, e.g. --time-limit 2.5
ROWS
}

# Every write is checked: stdout to a full disk or closed, the picture to a full
# disk or a missing folder; each failure names the reason the system gave.
section_writes() {
  for command in "inspect $dist/mizzel.gau" "preview $dist/mizzel.gau -o $work/switch.png --click 12,10"; do
    # shellcheck disable=SC2086
    run_stdout_full $command
    check "'$command' to a full disk fails" status_is 1
    check "'$command' to a full disk says why" \
      one_error_line_saying "gauge-host: cannot write to standard output (No space left on device)"
    # shellcheck disable=SC2086
    run_stdout_closed $command
    check "'$command' to a closed stdout fails" status_is 1
    check "'$command' to a closed stdout says why" \
      one_error_line_saying "gauge-host: cannot write to standard output (Bad file descriptor)"
  done
  for picture in "/dev/full|No space left on device" "$work/missing/switch.png|No such file or directory"; do
    path=${picture%%|*}
    run preview "$dist/mizzel.gau" -o "$path"
    check "writing $path fails" status_is 1
    check "writing $path says why" one_error_line_saying "gauge-host: cannot write $path (${picture#*|})"
  done
  run preview "$dist/mizzel.gau" -o "$work/plain.png"
  run_stdout_closed preview "$dist/mizzel.gau" -o "$work/quiet.png"
  check "a preview that prints nothing needs no stdout" status_is 0
  check "... and its picture is whole" cmp -s "$work/quiet.png" "$work/plain.png"
}

# Names are printed with control characters escaped: the file's own name, and a
# name read from the file (the DLL name its exports give).
section_names() {
  escape=$(printf '\033')
  strange="$work/a${escape}[31m
b.gau"
  cp "$dist/mizzel.gau" "$strange"
  run inspect "$strange"
  check "inspect of a strangely named file succeeds" status_is 0
  check "its name is printed escaped" out_has "$work/a\x1B[31m\x0Ab.gau"
  check "no escape reaches the terminal" no_raw_escape
  run inspect "$strange.missing"
  check "a missing strangely named file is named escaped" one_error_line_naming "$work/a\x1B[31m\x0Ab.gau.missing"
  check "... and no escape reaches the terminal" no_raw_escape
  LC_ALL=C sed "s/mizzel\.gau/mi${escape}zel.gau/" "$dist/mizzel.gau" >"$work/export.gau"
  run inspect "$work/export.gau"
  check "a DLL name with an escape is printed escaped" out_has 'module: exports mi\x1Bzel.gau'
  check "... and raw nowhere" no_raw_escape
}

# Tokens are decimal or 0x hex, never octal: 0130 is the mixture lever's 130
# (0x82), not 88.
section_tokens() {
  run preview "$dist/tarvek.gau" -o "$work/lever_idle.png"
  run preview "$dist/tarvek.gau" -o "$work/lever_decimal.png" --set 130=16384
  run preview "$dist/tarvek.gau" -o "$work/lever_leading_zero.png" --set 0130=16384
  check "--set 0130 sets token 130" cmp -s "$work/lever_decimal.png" "$work/lever_leading_zero.png"
  check "... which moves the lever" sh -c "! cmp -s '$work/lever_idle.png' '$work/lever_decimal.png'"
}

# Where the kernel cannot confine module code (here a launcher that says so), the
# host refuses in one line and runs none; --no-sandbox runs it unconfined and says so.
section_confinement() {
  cat >"$work/unconfining-launcher" <<'LAUNCHER'
#!/bin/sh
# usage as gauge-host-confine: --report FD ... [--unconfined] ... -- PROGRAM...
report=""
unconfined=""
while [ "$1" != -- ]; do
  case "$1" in
    --report) report=$2; shift ;;
    --unconfined) unconfined=yes ;;
  esac
  shift
done
shift
if [ -z "$unconfined" ]; then
  echo "not confined: Landlock is not available (told so by a test)" >&"$report"
  exit 126
fi
echo unconfined >&"$report"
exec "$@"
LAUNCHER
  chmod +x "$work/unconfining-launcher"
  # shellcheck disable=SC2317  # called by check, by name
  wrote_picture_or_report() { [ -s "$work/unconfined.png" ] || [ -s "$work/out" ]; }
  for command in "preview $dist/mizzel.gau -o $work/unconfined.png" "validate $dist/mizzel.gau --strictness 2"; do
    # shellcheck disable=SC2086
    GAUGE_HOST_CONFINE="$work/unconfining-launcher" run $command
    check "unconfinable, $command: the host exits 1" status_is 1
    check "... in one line saying what is missing" one_error_line
    check "... and what to do" err_has "cannot be confined here (Landlock is not available (told so by a test)), so none ran; --no-sandbox runs it unconfined"
    check "... running nothing" [ ! -e "$work/unconfined.png" ]
    check "... and printing nothing" [ ! -s "$work/out" ]
    # shellcheck disable=SC2086
    GAUGE_HOST_CONFINE="$work/unconfining-launcher" run $command --no-sandbox
    check "--no-sandbox, $command: the host runs it" status_is 0
    check "... and says so" err_has "gauge-host: --no-sandbox: module code runs unconfined"
    check "... writing its output" wrote_picture_or_report
    rm -f "$work/unconfined.png"
  done
}

run_share "$0"
echo "$passes passed, $failures failed"
[ "$failures" = 0 ]
