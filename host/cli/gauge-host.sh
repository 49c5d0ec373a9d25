#!/bin/sh
# Runs the stand-in panel host, a static 32-bit Linux program: directly where this
# kernel runs 32-bit programs, else under qemu-i386. `serve` starts the live panel's
# front end, which runs this launcher again as its engine. `new` makes a gauge
# project of its own from the installed kit's template.
#
# In a build, the program and the front end sit beside this script (dist/);
# installed, this script is PREFIX/bin/gauge-host and they are in PREFIX/lib/gauge-host/.
here="$(cd "$(dirname "$0")" && pwd)"
launcher="$here/$(basename "$0")"
if [ -e "$here/gauge-host-i386" ]; then
  dist=$here
elif ! dist="$(cd "$here/../lib/gauge-host" 2>/dev/null && pwd)"; then
  echo "gauge-host: found neither $here/gauge-host-i386 nor $here/../lib/gauge-host/: is the kit installed whole?" >&2
  exit 1
fi
case "${1:-}" in
  serve)
    shift
    exec /usr/bin/python3 "$dist/serve/server.py" --engine "$launcher" --dist "$dist" "$@" ;;
  new)
    # Its usage is the program's, from the command table with every other command's.
    case "${2:-}" in
      -h | --help) ;;
      *)
        shift
        maker="$here/../share/gauge-kit/new-gauge"
        if [ ! -e "$maker" ]; then
          echo "gauge-host: new comes with the installed kit (cmake --install); in the source tree run tools/new-gauge --standalone NAME DIR" >&2
          exit 2
        fi
        exec /usr/bin/python3 "$maker" --standalone "$@" ;;
    esac ;;
esac
program="$dist/gauge-host-i386"
# The host starts its confined children through gauge-host-confine, which runs the
# emulator (named here, if one is needed) and the program again.
# A checking build's program is dynamic (a marker beside it says so): it runs under
# qemu-i386 even where the kernel runs 32-bit programs, as it is confined there: its
# children may read the loader and the libraries only when they run emulated.
if [ ! -e "$program.dynamic" ] && "$program" --version >/dev/null 2>&1; then
  export GAUGE_HOST_EMULATOR=""
  exec "$program" "$@"
fi
if emulator=$(command -v qemu-i386); then
  # A checking build (AddressSanitizer) is a dynamic program: qemu finds its loader
  # and libraries under /; its leak check never ends under qemu, and its default
  # quarantine of freed memory outgrows a 32-bit address space under qemu. The
  # program gets the 3 GB a 32-bit kernel gives it (-R): AddressSanitizer lays out
  # its shadow for those, and memory qemu mapped above them would be outside it.
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:quarantine_size_mb=64}"
  export GAUGE_HOST_EMULATOR="$emulator -L / -R 0xc0000000"
  # shellcheck disable=SC2086  # the emulator's words, split as the host splits them
  exec $GAUGE_HOST_EMULATOR "$program" "$@"
fi
echo "gauge-host: this kernel runs no 32-bit program and qemu-i386 is not installed (apt-get install qemu-user)" >&2
exit 1
