#!/usr/bin/env bash
# Fails, naming the program, when one the test suite runs is missing (tests/required-programs.txt).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
list="$repo/tests/required-programs.txt"
found() {
  case "$1" in
  /*) [ -x "$1" ] ;;
  */*) [ -x "$repo/$1" ] ;;
  *) PATH="$PATH:/usr/sbin:/sbin" command -v "$1" >/dev/null 2>&1 ;;
  esac
}
missing=()
count=0
while IFS= read -r line; do
  line="${line%%#*}"
  line="${line//[[:space:]]/}"
  [ -n "$line" ] || continue
  count=$((count + 1))
  IFS='|' read -r -a choices <<<"$line"
  ok=false
  for program in "${choices[@]}"; do
    if found "$program"; then ok=true && break; fi
  done
  $ok || missing+=("${choices[0]}")
done <"$list"
if [ ${#missing[@]} -gt 0 ]; then
  echo "check-programs: the test suite needs ${missing[*]}, which scripts/install-deps.sh should have installed" >&2
  exit 1
fi
echo "check-programs: all $count programs the suite runs are here"
