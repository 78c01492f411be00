#!/usr/bin/env bash
# Lists the includes inside src/server that run back up a floor, and those between the two wings.
# Floors, low to high: store/ (0) < the shared pieces in src/server itself (1) < runs/ and review/
# (2) < the assembly, project_server and routes (3). Prints nothing else; exits 0.
set -euo pipefail
cd "$(dirname "$0")/../src"
floor() {
  case "$1" in
    server/store/*) echo 0 ;;
    server/runs/* | server/review/*) echo 2 ;;
    server/project_server.* | server/routes.*) echo 3 ;;
    *) echo 1 ;;
  esac
}
wing() { case "$1" in server/runs/*) echo runs ;; server/review/*) echo review ;; *) echo - ;; esac; }
for file in $(find server -name '*.hpp' -o -name '*.cpp' | sort); do
  { grep -o '^#include "server/[^"]*"' "$file" || true; } | cut -d'"' -f2 | while read -r target; do
    from=$(floor "$file") to=$(floor "$target")
    if [ "$to" -gt "$from" ]; then
      echo "up   $file ($from) -> $target ($to)"
    elif [ "$(wing "$file")" != - ] && [ "$(wing "$target")" != - ] && [ "$(wing "$file")" != "$(wing "$target")" ]; then
      echo "wing $file -> $target"
    fi
  done
done
