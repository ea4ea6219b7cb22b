#!/usr/bin/env bash
# Checks that every C/C++ file changed on this branch is laid out as .clang-format says (clang-format
# 14); with --fix, reformats those files instead. Files nobody touched are left as they are.
#
# Changed means: differing from the base, committed or not, and new files not yet added. The base is
# OXA_FORMAT_BASE if set, else where this branch left main (origin/main or main), else, on main
# itself or in a checkout without main, the commit before HEAD. Outside a git checkout nothing is
# checked.
# Usage: scripts/check-format.sh [--fix]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
fix=false
[ "${1:-}" = --fix ] && fix=true
clang_format=$(command -v clang-format-14 || true)
if [ -z "$clang_format" ]; then
  echo "check-format: clang-format-14 missing (scripts/setup.sh installs it)" >&2
  exit 1
fi
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "check-format: not a git checkout, nothing to compare with"
  exit 0
fi

base=${OXA_FORMAT_BASE:-}
if [ -z "$base" ]; then
  for main in origin/main main; do
    if git rev-parse -q --verify "$main^{commit}" >/dev/null; then
      base=$(git merge-base HEAD "$main" || true)
      break
    fi
  done
  if [ -z "$base" ] || [ "$base" = "$(git rev-parse HEAD)" ]; then
    base=$(git rev-parse -q --verify 'HEAD~1^{commit}' || true)
  fi
fi
if [ -z "$base" ]; then
  echo "check-format: a single commit and no main, nothing to compare with"
  exit 0
fi

mapfile -t files < <({
  git diff --name-only --diff-filter=ACMR "$base" -- '*.c' '*.cc' '*.cpp' '*.h'
  git ls-files --others --exclude-standard -- '*.c' '*.cc' '*.cpp' '*.h'
} | sort -u)

bad=()
for f in "${files[@]}"; do
  if $fix; then
    "$clang_format" -i --style=file "$f"
  elif ! "$clang_format" --style=file --dry-run --Werror "$f" >/dev/null 2>&1; then
    bad+=("$f")
  fi
done
if [ ${#bad[@]} -gt 0 ]; then
  echo "check-format: not laid out as .clang-format says (scripts/check-format.sh --fix reformats them):"
  printf '  %s\n' "${bad[@]}"
  exit 1
fi
echo "check-format: ${#files[@]} changed C/C++ files since $(git rev-parse --short "$base"), all formatted"
