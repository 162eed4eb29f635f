#!/usr/bin/env bash
# npm-ci-locked.sh DIR WHAT: installs DIR's npm packages exactly as its package-lock.json pins them.
# Idempotent: when node_modules already matches the lock file it does nothing and contacts no registry.
# Package scripts never run: what we use of these packages is their files.
set -euo pipefail
cd "$1"

stamp=node_modules/.vonelo-lock.sha256
wanted="$(sha256sum package.json package-lock.json | sha256sum | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
  echo "install-deps: $2 present"
  exit 0
fi

echo "install-deps: installing $2"
npm ci --ignore-scripts --no-audit --no-fund
echo "$wanted" > "$stamp"
