#!/usr/bin/env bash
# Installs what is missing, builds the application (only what it needs: no tests, fuzz targets or
# benchmarks), and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
[ -x scripts/install-npm.sh ] && bash scripts/install-npm.sh
# A build folder configured without the window has the headless program only.
program=marlevon
grep -qs '^MARLEVON_SHELL:BOOL=OFF' build/CMakeCache.txt && program=marlevon-headless
bash scripts/build.sh build --target "$program" -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "$program" = marlevon ] && [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x900x24" build/marlevon "$@"
fi
exec "build/$program" "$@"
