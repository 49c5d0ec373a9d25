#!/bin/sh
# Runs before the resource compiler reads a gauge's resource script (see add_gauge
# in cmake/GaugeKit.cmake): every file a BITMAP line names must lie beside the
# script or in a folder the build hands the compiler. For one that does not, one
# line naming the script's line, the pictures the gauge's bitmaps program drew and
# what to do, instead of the compiler's bare "can't open bitmap file". Then touches
# STAMP.
# usage: check-resource-pictures.sh STAMP SCRIPT SHOWN_AS GAUGE DRAWN_FOLDER BITMAPS_PROGRAM [FOLDER...]
#   SHOWN_AS is how the message names the script; DRAWN_FOLDER (where the bitmaps
#   program writes NAME.bmp) and BITMAPS_PROGRAM (its sources) are empty for a
#   gauge without one; the FOLDERs are the compiler's include folders.
set -u
stamp=$1 script=$2 shown_as=$3 gauge=$4 drawn=$5 program=$6
shift 6
script_folder=$(dirname "$script")

# "a.bmp, b.bmp and c.bmp": the pictures the bitmaps program drew.
drawn_pictures() {
  [ -n "$drawn" ] && [ -d "$drawn" ] || return 0
  (cd "$drawn" && ls -1 -- *.bmp 2>/dev/null) | awk '
    { names[NR] = $0 }
    END {
      for (i = 1; i <= NR; i++) printf "%s%s", (i == 1 ? "" : (i == NR ? " and " : ", ")), names[i]
    }'
}

found() {
  case "$1" in /*) [ -f "$1" ]; return ;; esac
  for folder in "$script_folder" "$@"; do
    [ -f "$folder/$1" ] && return 0
  done
  return 1
}

# LINE FILE for each BITMAP line: `ID BITMAP "FILE"` or `ID BITMAP FILE`.
bitmap_lines=$(awk '
  toupper($2) == "BITMAP" && NF >= 3 {
    file = $3
    if (file ~ /^"/) { sub(/^"/, "", file); sub(/".*$/, "", file) }
    print NR " " file
  }' "$script") || exit 1

missing=0
while read -r line file; do
  [ -n "$line" ] || continue
  if found "$file" "$@"; then continue; fi
  pictures=$(drawn_pictures)
  if [ -z "$program" ]; then
    echo "$shown_as:$line: the bitmap file \"$file\" is not there: no such file lies beside the script, and $gauge has no bitmaps program (bitmaps.cpp) to draw it" >&2
  elif [ -z "$pictures" ]; then
    echo "$shown_as:$line: the bitmap file \"$file\" is not there: $gauge's bitmaps program ($program) drew no picture; have it draw one named \"${file%.bmp}\", or correct the name" >&2
  else
    echo "$shown_as:$line: the bitmap file \"$file\" is not there: $gauge's bitmaps program ($program) draws $pictures; name one of those, or have $program draw one named \"${file%.bmp}\"" >&2
  fi
  missing=1
done <<LINES
$bitmap_lines
LINES
[ "$missing" = 0 ] || exit 1
touch "$stamp"
