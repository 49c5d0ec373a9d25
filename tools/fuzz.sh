#!/bin/sh
# Fuzzes the parsers that read module files (the PE reader, the bitmap decoder, the
# version parser) with libFuzzer: native clang builds with AddressSanitizer and
# UBSan, in build-fuzz/. Each target starts from its saved corpus (tests/fuzz/corpus)
# and from the built modules in dist/ and their resources, and runs SECONDS (default
# 300). New inputs collect in build-fuzz/corpus/; a finding stops its target, is
# saved in build-fuzz/findings/ and makes the script fail.
# usage: tools/fuzz.sh [SECONDS [TARGET...]]   TARGET: pe_image, bitmap, version_info
#
# To keep what a run found for the tests, merge it into the saved corpus (only
# inputs that reach new code are added):
#   build-fuzz/TARGET_fuzz -merge=1 tests/fuzz/corpus/TARGET build-fuzz/corpus/TARGET
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-300}
[ $# -gt 0 ] && shift
targets=${*:-pe_image bitmap version_info}
out=build-fuzz

tools/install-deps.sh fuzz
ls dist/*.gau >/dev/null 2>&1 || ./build.sh
[ -f $out/CMakeCache.txt ] ||
  cmake -S tests/fuzz -B $out -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build $out
rm -rf $out/seeds
$out/extract_seeds $out/seeds dist/*.gau

# The targets run side by side, each logging to build-fuzz/TARGET.log.
for target in $targets; do
  mkdir -p $out/corpus/$target $out/findings/$target
  echo "fuzzing $target for $seconds s (log: $out/$target.log)"
  # Module files: the two small modules are whole inside 16 KiB; the big ones, cut
  # there, still reach the reader's refusals, and the runs stay fast.
  max_len=""
  [ $target = pe_image ] && max_len=-max_len=16384
  $out/${target}_fuzz -max_total_time="$seconds" $max_len -print_final_stats=1 -artifact_prefix=$out/findings/$target/ \
    $out/corpus/$target tests/fuzz/corpus/$target $out/seeds/$target >$out/$target.log 2>&1 &
  echo $! >$out/$target.pid
done
status=0
for target in $targets; do
  if wait "$(cat $out/$target.pid)"; then
    echo "$target: $(grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' $out/$target.log | tr -s ' \n' ' ')"
  else
    echo "$target: FOUND A FAULT, see $out/$target.log and $out/findings/$target/" >&2
    status=1
  fi
done
exit $status
