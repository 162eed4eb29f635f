#!/usr/bin/env bash
# Installs the configuration checker's npm packages exactly as package-lock.json pins them.
# Idempotent: when node_modules already matches the lock file it does nothing and contacts no registry.
# Package scripts never run (meta-json-schema's preinstall insists on pnpm; the checker needs none).
set -euo pipefail
cd "$(dirname "$0")"

stamp=node_modules/.vonelo-lock.sha256
wanted="$(sha256sum package.json package-lock.json | sha256sum | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
  echo "install-deps: config checker packages present"
  exit 0
fi

echo "install-deps: installing the config checker's npm packages"
npm ci --ignore-scripts --no-audit --no-fund
echo "$wanted" > "$stamp"
