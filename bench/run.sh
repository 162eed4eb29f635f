#!/usr/bin/env bash
# Builds and runs every measurement; each prints its own ratio.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target benchmarks
for b in build/bench/bench_*; do
  [ -x "$b" ] && "$b"
done
