#!/usr/bin/env bash
# Configures and builds one build folder: scripts/build.sh <folder> [--target NAME]... [cmake options...]
# Without a target everything is built (tests, fuzz targets and benchmarks included).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
options=()
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --target) targets+=(--target "$2"); shift 2 ;;
    *) options+=("$1"); shift ;;
  esac
done
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$root/$dir" -G Ninja "${options[@]}" >/dev/null
# -l keeps a busy machine from being swamped when several builds run at once.
cmake --build "$root/$dir" "${targets[@]}" -j "$(nproc)" -- -l "$(( $(nproc) + 2 ))"
