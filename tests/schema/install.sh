#!/usr/bin/env bash
# Installs the configuration checker's npm packages exactly as package-lock.json pins them
# (meta-json-schema's preinstall insists on pnpm; the checker needs no package script).
set -euo pipefail
exec bash "$(dirname "$0")/../../scripts/npm-ci-locked.sh" "$(dirname "$0")" "the config checker's npm packages"
