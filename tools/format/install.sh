#!/usr/bin/env bash
# Installs the pinned clang-format (an npm package that carries the binary) exactly as package-lock.json says.
# Idempotent: when node_modules already matches the lock file it does nothing and contacts no registry.
set -euo pipefail
cd "$(dirname "$0")"

stamp=node_modules/.vonelo-lock.sha256
wanted="$(sha256sum package.json package-lock.json | sha256sum | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
  echo "install-deps: pinned clang-format present"
  exit 0
fi

echo "install-deps: installing the pinned clang-format"
npm ci --ignore-scripts --no-audit --no-fund
echo "$wanted" > "$stamp"
