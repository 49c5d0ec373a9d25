#!/bin/sh
# Runs a gauge module's link command (the build's launcher for module links: see
# add_gauge in cmake/GaugeKit.cmake) and passes its output on. When the link fails for
# want of a C runtime routine, which GCC may call on its own for a large copy and
# the C headers call for formatting, it adds one line per routine: where it was
# called from, that a module links no C runtime, and what to write instead.
# usage: explain-module-link.sh LINK-COMMAND...
output=$(mktemp)
trap 'rm -f "$output"' EXIT
"$@" >"$output" 2>&1
status=$?
cat "$output" >&2
[ "$status" -eq 0 ] && exit 0

# ld: OBJECT:SOURCE:(SECTION+OFFSET): undefined reference to `SYMBOL'. An object
# CMake built, DIR/CMakeFiles/TARGET.dir/PATH.obj, names its source DIR/PATH
# (with __ for ..); one linked from an archive, ARCHIVE(SOURCE.obj), its file name.
awk '
  function advice(symbol) {
    if (symbol ~ /^(memcpy|memmove|memset|memcmp|bcmp)$/)
      return "GCC calls " symbol " for a large copy, fill or comparison (__builtin_" symbol " too): copy through a loop, or give the record a constexpr initializer"
    if (symbol ~ /printf|^__mingw_/)
      return "format with wsprintfA, which a module may import (add IMPORTS user32 to its add_gauge call)"
    if (symbol ~ /^(malloc|calloc|realloc|free|_Znwj|_Znaj|_ZdlPv|_ZdaPv|_ZdlPvj)$/)
      return "keep what you need in records of fixed size, as constinit data"
    if (symbol ~ /^(str|wcs|mem)/)
      return "write the loop over the characters yourself"
    return "write it yourself, or use what the framework offers (framework/arithmetic.h, x87.h)"
  }
  function crt(symbol) {
    return symbol ~ /^(mem|str|wcs|bcmp|__mingw_|_?v?s?n?printf|s?scanf|puts|putchar|fputs|fwrite|malloc|calloc|realloc|free|abort|exit|atexit|ato[fil]|strto|_Zn[wa]j|_Zd[la]Pv|__chkstk|_alloca|__cxa_|_Unwind|floor|ceil|sqrt|sin|cos|tan|atan|pow|exp|log|fmod|round|trunc|lround|abs|labs)/
  }
  /undefined reference to / {
    symbol = $0
    sub(/.*undefined reference to [`\047]/, "", symbol)
    sub(/\047.*/, "", symbol)
    if (symbol ~ /^_?_imp__wsprintfA/ && !seen[symbol]++) {
      print "wsprintfA comes from USER32: add IMPORTS user32 to the module\047s add_gauge call" > "/dev/stderr"
      next
    }
    if (!crt(symbol) || seen[symbol]++) next
    where = "module link"
    # An inline function of the C headers (sprintf) keeps a section of its own,
    # .text$MANGLED: name it, as the author wrote it.
    caller = ""
    if (match($0, /\.text\$_Z[0-9]+/)) {
      length_digits = substr($0, RSTART + 8, RLENGTH - 8)
      caller = substr($0, RSTART + RLENGTH, length_digits + 0)
    }
    if (match($0, /[^ :]+\.obj:/)) {
      object = substr($0, RSTART, RLENGTH - 1)
      if (sub(/(^|\/)CMakeFiles\/[^\/]+\.dir\//, "/", object)) {
        sub(/\.obj$/, "", object)
        while (sub(/(^|\/)[^\/]+\/__\//, "/", object)) {}
        sub(/^\//, "", object)
        where = object
      }
    } else if (match($0, /\([^()]+\.obj\):/)) {
      # A Makefile build links the objects from an archive, ARCHIVE(NAME.obj), which
      # keeps only the source file name.
      where = substr($0, RSTART + 1, RLENGTH - 7)
    }
    from = caller != "" && caller != symbol ? " (from " caller ")" : ""
    print where ": undefined reference to " symbol from ": a gauge module links no C runtime; " advice(symbol) > "/dev/stderr"
  }
' "$output"
exit "$status"
