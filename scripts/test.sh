#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: a normal build, then one with
# the address and undefined-behaviour sanitizers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
[ -x scripts/install-npm.sh ] && bash scripts/install-npm.sh

jobs=$(nproc)
# A test that fails runs once more (under a loaded machine some timing-bound tests flake); the log keeps
# the first failure.
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd build && ctest --output-on-failure -j "$jobs" --timeout 300 --repeat until-pass:2)

bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DMARLEVON_SANITIZE=ON -DMARLEVON_BENCH=OFF
# GTK and WebKit keep memory until exit; leak reports there say nothing about our code.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j "$jobs" --timeout 600 --repeat until-pass:2)

# The libFuzzer targets, 60 s each under ASan+UBSan (their own clang build of the libraries they use).
bash scripts/fuzz.sh 60
