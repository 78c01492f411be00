#!/usr/bin/env bash
# Configures and builds one build folder: scripts/build.sh <folder> [cmake options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$root/$dir" -G Ninja "$@" >/dev/null
# -l keeps a busy machine from being swamped when several builds run at once.
cmake --build "$root/$dir" -j "$(nproc)" -- -l "$(( $(nproc) + 2 ))"
