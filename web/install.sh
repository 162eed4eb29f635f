#!/usr/bin/env bash
# Installs the page's npm packages exactly as package-lock.json pins them; the build copies their
# ES module builds into the page's resources (web/CMakeLists.txt).
# Idempotent: when node_modules already matches the lock file it does nothing and contacts no registry.
# Package scripts never run: the page only needs the packages' files.
set -euo pipefail
cd "$(dirname "$0")"

stamp=node_modules/.vonelo-lock.sha256
wanted="$(sha256sum package.json package-lock.json | sha256sum | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
  echo "install-deps: page packages present"
  exit 0
fi

echo "install-deps: installing the page's npm packages"
npm ci --ignore-scripts --no-audit --no-fund
echo "$wanted" > "$stamp"
