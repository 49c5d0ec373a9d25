#!/bin/sh
# Hostile modules run through the command line, their code and their records (records
# that overlap each other or a field the host writes, a children list without its end,
# a bitmap bomb): each ends the preview
# with one line on stderr naming the file and what its code did and exit status 1,
# the host alive until it exits.
# usage: hostile_modules_test.sh GAUGE_HOST FIXTURE_DIR
set -u
gauge_host=$1
fixtures=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A shorter limit for the endless loop where the tool offers one.
time_limit=
if "$gauge_host" --help 2>/dev/null | grep -q -- --time-limit; then time_limit="--time-limit 1"; fi

address='\.dll\+0x[0-9A-F]+'
# fixture | the problem (extended regular expression, after "gauge-host: FILE: ")
while IFS='|' read -r name problem; do
  file="$fixtures/$name.dll"
  # shellcheck disable=SC2086
  "$gauge_host" preview "$file" -o "$work/$name.png" $time_limit >"$work/out" 2>"$work/err"
  status=$?
  expected="^gauge-host: $(printf '%s' "$file" | sed 's/[].[\*^$+?(){}|]/\\&/g'): $problem\$"
  if [ "$status" != 1 ] || [ -s "$work/out" ] || [ "$(wc -l <"$work/err")" != 1 ] || ! grep -qE -- "$expected" "$work/err"; then
    echo "FAILED: $name (exit $status)"
    echo "  wanted: $expected"
    echo "  stderr: $(head -c 600 "$work/err")"
    failures=$((failures + 1))
  fi
done <<ROWS
hostile_draw_pops_8|gauge_draw at hostile_draw_pops_8$address returned with ESP 8 bytes off \(it must pop 0 bytes of arguments: declare it __attribute__\(\(stdcall\)\), as framework/records\.h does\)
hostile_corrupts_esp|the string callback of the cell at \(0, 0\) at hostile_corrupts_esp$address stopped with an invalid memory access at hostile_corrupts_esp$address
hostile_recurses|the string callback of the cell at \(0, 0\) at hostile_recurses$address stopped with an invalid memory access at hostile_recurses$address: it ran out of stack
hostile_loops|the string callback of the cell at \(0, 0\) at hostile_loops$address did not return within [0-9.]+ s of processor time
hostile_kills_elements|kill_elements called from the string callback of the cell at \(0, 0\) at hostile_kills_elements$address: refused \(only gauge_kill may call it\)
hostile_updates_elements|update_elements called from the string callback of the cell at \(0, 0\) at hostile_updates_elements$address: refused \(only gauge_update may call it\)
overlapping_cell|the string element at 0x[0-9A-F]+ overlaps the slider element at 0x[0-9A-F]+
cell_text_in_list|the text field of the string element at 0x[0-9A-F]+ overlaps the children list of the static image element at 0x[0-9A-F]+
unterminated_children|the cell at \(20, 30\) \(record at 0x[0-9A-F]+\) is reached twice in the element tree, the second time as child 1 \(from 0\) of the static image at \(0, 0\): a children list ends with nullptr, and one without it is read on into whatever follows it; end that list with nullptr after its last child
bitmap_bomb|bitmap 0x1000 \(4096 x 4096\) takes the module's bitmaps to [0-9]+ pixels, over the budget of [0-9]+
ROWS

# The same gauge without hostile code: no problem at all.
"$gauge_host" preview "$fixtures/hostile_gauge.dll" -o "$work/plain.png" >"$work/out" 2>"$work/err"
status=$?
if [ "$status" != 0 ] || [ -s "$work/err" ]; then
  echo "FAILED: hostile_gauge without hostile code (exit $status): $(head -c 600 "$work/err")"
  failures=$((failures + 1))
fi

[ "$failures" = 0 ] && echo "all hostile modules contained"
[ "$failures" = 0 ]
