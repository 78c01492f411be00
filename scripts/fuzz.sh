#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under ASan+UBSan and runs each for a while from its seed
# corpus (fuzz/corpus/<target>). A crash, a sanitizer report or a failed oracle fails the run.
# scripts/fuzz.sh [seconds per target, default 60]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
  -DMARLEVON_FUZZ=ON -DMARLEVON_SHELL=OFF -DMARLEVON_BENCH=OFF >/dev/null
cmake --build "$root/build-fuzz" -j "$(nproc)" -- -l "$(( $(nproc) + 2 ))"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in records http json; do
  work="$root/build-fuzz/corpus-$target"
  mkdir -p "$work"
  echo "fuzz_$target: ${seconds}s"
  "$root/build-fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
    "$work" "$root/fuzz/corpus/$target"
done
