#!/usr/bin/env bash
# Installs the interface's npm packages from the committed lock file, once per lock file change.
# Safe to run from several builds at once: the install holds a lock.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The MCP client check's packages (tests/mcp_client), from their own lock file, once per change.
mcp="$root/tests/mcp_client"
mcp_current() { [ -f "$mcp/node_modules/.marlevon-lock" ] && cmp -s "$mcp/package-lock.json" "$mcp/node_modules/.marlevon-lock" && [ -d "$mcp/node_modules/@modelcontextprotocol/sdk" ]; }
if [ -f "$mcp/package-lock.json" ] && ! mcp_current; then
  (
    flock 8
    mcp_current || { (cd "$mcp" && npm ci --no-audit --no-fund --loglevel=error) && cp "$mcp/package-lock.json" "$mcp/node_modules/.marlevon-lock"; }
  ) 8>"$mcp/.npm-install.lock"
fi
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
