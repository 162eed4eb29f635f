#!/usr/bin/env bash
# Installs the page's npm packages exactly as package-lock.json pins them; the build copies their
# ES module builds into the page's resources (web/CMakeLists.txt).
set -euo pipefail
exec bash "$(dirname "$0")/../scripts/npm-ci-locked.sh" "$(dirname "$0")" "the page's npm packages"
