# shellcheck shell=sh
# One share of a shell test's sections, so that CTest can spread a long script over
# several entries that run side by side, as tests/test_share.py does for Python
# files: a section is a function named section_NAME, defined at the start of a
# line; TEST_SHARE=I/N in the environment (I from 1 to N) runs the Ith of N shares
# of them, dealt in turn in the order the script defines them; without it, every
# section. The sections are read from the script itself, so that each one it
# defines runs in exactly one share, whatever N is.
#
#     . "$(dirname "$0")/test_share.sh"
#     section_inspect() { ...; }
#     ...
#     run_share "$0"

# A whole number from 1, as TEST_SHARE writes I and N.
share_number() {
  case "$1" in
    "" | 0* | *[!0-9]*) return 1 ;;
  esac
}

# run_share SCRIPT: runs this share's sections of SCRIPT; exits 2 on a malformed
# TEST_SHARE, and fails a share that gets no section (a fault of the split).
run_share() {
  share=${TEST_SHARE:-1/1}
  share_index=${share%/*}
  share_count=${share#*/}
  if ! share_number "$share_index" || ! share_number "$share_count" || [ "$share_index" -gt "$share_count" ]; then
    echo "TEST_SHARE='$share': expected I/N with 1 <= I <= N" >&2
    exit 2
  fi
  position=0
  chosen=""
  # shellcheck disable=SC2013  # a section's name is one word
  for section in $(sed -n 's/^section_\([a-z0-9_]*\)() *{.*$/\1/p' "$1"); do
    [ $((position % share_count + 1)) = "$share_index" ] && chosen="$chosen $section"
    position=$((position + 1))
  done
  if [ -z "$chosen" ]; then
    echo "TEST_SHARE=$share: $1 has fewer than $share_count sections" >&2
    exit 1
  fi
  [ "$share_count" = 1 ] || echo "share $share:$chosen"
  for section in $chosen; do
    "section_$section"
  done
}
