#!/usr/bin/env bash
# Installs the interface's npm packages from the committed lock file, once per lock file change.
# Safe to run from several builds at once: the install holds a lock.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
ui="$root/ui"
[ -f "$ui/package-lock.json" ] || exit 0
stamp="$ui/node_modules/.marlevon-lock"
current() { [ -f "$stamp" ] && cmp -s "$ui/package-lock.json" "$stamp" && [ -f "$ui/node_modules/vite/bin/vite.js" ]; }
current && exit 0
exec 9>"$ui/.npm-install.lock"
flock 9
current && exit 0
(cd "$ui" && npm ci --no-audit --no-fund --loglevel=error)
cp "$ui/package-lock.json" "$stamp"
