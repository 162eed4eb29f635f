#!/usr/bin/env bash
# Fails when a C or C++ source of the repository is not formatted as .clang-format says, by the pinned
# clang-format (tools/format): the releases' own versions disagree on the same style.
set -euo pipefail
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.c' '*.h' '*.cpp' '*.hpp' |
    grep -v '^build')
else
  mapfile -t files < <(find . -path './build*' -prune -o -type f \( -name '*.c' -o -name '*.h' -o -name '*.cpp' -o -name '*.hpp' \) -print)
fi
existing=()
for f in "${files[@]}"; do [ -f "$f" ] && existing+=("$f"); done
tools/format/clang-format --dry-run --Werror "${existing[@]}"
echo "clang-format: ${#existing[@]} files clean"
