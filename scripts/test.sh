#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs the whole test suite: once as built, then again
# with AddressSanitizer and UndefinedBehaviorSanitizer in a second build tree, then the threaded parts
# under ThreadSanitizer in a third. Each run prints CTest's summary; the script fails on the first red one.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# CI builds must stay warnings-clean.
options=()
if [ "${CI:-}" = true ]; then options=(-DVONELO_WERROR=ON); fi
# Three trees are a lot of compiling for two cores: where ccache is installed it serves every tree and every
# checkout of the same sources (paths taken relative to the checkout).
if command -v ccache >/dev/null 2>&1; then
  options+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}"
cmake --build build -j2
ctest --test-dir build --output-on-failure -j2

# Instrumented runs. Everything in these trees is instrumented, the helper and the stand-in core too, so the
# suite's real child processes are checked as well; a finding ends the process that made it.
# Full stacks for allocations, so a leak inside a library is told apart by its caller (suppressions).
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:fast_unwind_on_malloc=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp"
# Unoptimised: the instrumented trees compile much faster that way, and their tests wait on processes and
# sockets, not on the CPU.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVONELO_SANITIZE=address,undefined \
  "${options[@]}"
cmake --build build-asan -j2
ctest --test-dir build-asan --output-on-failure -j2

# The threaded parts (serial queue, listener and helper daemon, helper client, executors, child processes).
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVONELO_SANITIZE=thread "${options[@]}"
cmake --build build-tsan -j2 --target threads_tests
ctest --test-dir build-tsan --output-on-failure -j2 -L threads
