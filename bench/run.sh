#!/usr/bin/env bash
# Builds and runs every measurement; each prints its own ratio. BUILD names the build tree (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD:-build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target benchmarks vonelo_sockopt_shim
for b in "$build"/bench/bench_*; do
  case "$b" in
    */bench_app_window | */bench_page_interactive | */bench_page_connections | */bench_page_soak)
      continue ;; # need a display: below
  esac
  [ -x "$b" ] && "$b"
done
# The window and its WebKit processes against a minimal WebKitGTK program, on a virtual display.
if [ -x "$build/bench/bench_app_window" ]; then
  xvfb-run -a dbus-run-session -- "$build/bench/bench_app_window"
fi
# The page with a large profile against an empty one, on a virtual display.
if [ -x "$build/bench/bench_page_interactive" ]; then
  xvfb-run -a dbus-run-session -- "$build/bench/bench_page_interactive"
fi
# The Connections tab with 2,000 connections against an empty profile, on a virtual display.
if [ -x "$build/bench/bench_page_connections" ]; then
  xvfb-run -a dbus-run-session -- "$build/bench/bench_page_connections"
fi
# The web process over a long session of page activity (SOAK_MINUTES, thirty unless given).
if [ -x "$build/bench/bench_page_soak" ]; then
  xvfb-run -a dbus-run-session -- "$build/bench/bench_page_soak" "${SOAK_MINUTES:-30}"
fi
# Again with the helper as it runs on a kernel before 6.5, where SO_PASSPIDFD (76) does not exist: it
# inherits the preloaded shim that refuses that option and falls back to credentials plus pidfd_open.
echo "bench_helper_roundtrip, helper in old-kernel mode (setsockopt SO_PASSPIDFD refused):"
LD_PRELOAD="$PWD/$build/helper/daemon/libvonelo_sockopt_shim.so" VONELO_FAIL_SOCKOPTS=76 \
  "$build/bench/bench_helper_roundtrip"
