#!/usr/bin/env bash
# Holds the C and C++ lines a change touched to .clang-format; lines nobody touched stay as they
# are (the tree is not reformatted wholesale).
#
#   scripts/check-format.sh [BASE]
#
# BASE defaults to HEAD~1, so on a clean clone (CI) the last commit's lines are checked; with
# uncommitted changes those are checked too. Skipped, with a note, when clang-format is missing,
# outside a git checkout, or when BASE does not exist (a one-commit or shallow clone).
set -euo pipefail
cd "$(dirname "$0")/.."
base=${1:-HEAD~1}

skip() {
  echo "check-format: $1; skipped"
  exit 0
}
command -v clang-format >/dev/null 2>&1 || skip "clang-format is not installed"
git rev-parse --git-dir >/dev/null 2>&1 || skip "not a git checkout"
git rev-parse --verify --quiet "$base^{commit}" >/dev/null || skip "no commit $base to compare with"

# The lines each file gained since BASE, as clang-format's --lines ranges; a moved file counts
# only the lines that changed in the move (renames are followed).
declare -A ranges=()
current=""
while IFS= read -r line; do
  case "$line" in
    "+++ b/"*) current=${line#+++ b/} ;;
    "@@ "*)
      added=$(sed -E 's/^@@ -[0-9,]+ \+([0-9]+)(,([0-9]+))? @@.*/\1 \3/' <<<"$line")
      read -r start count <<<"$added"
      count=${count:-1}
      [ "$count" -gt 0 ] || continue
      ranges[$current]+=" --lines=$start:$((start + count - 1))"
      ;;
  esac
done < <(git diff -U0 -M --no-color --diff-filter=ACMR "$base" -- '*.c' '*.cpp' '*.h')

if [ ${#ranges[@]} -eq 0 ]; then
  echo "check-format: no C or C++ line changed since $base"
  exit 0
fi
failed=0
formatted=$(mktemp)
trap 'rm -f "$formatted"' EXIT
for file in $(printf '%s\n' "${!ranges[@]}" | sort); do
  # shellcheck disable=SC2086  # the ranges are separate arguments
  if ! clang-format --style=file ${ranges[$file]} "$file" >"$formatted"; then
    echo "check-format: clang-format failed on $file"
    failed=1
    continue
  fi
  if ! diff -u --label "$file" --label "$file (formatted)" "$file" "$formatted"; then failed=1; fi
done
if [ "$failed" -ne 0 ]; then
  echo "check-format: lines changed since $base differ from .clang-format; above is what it would make of them"
  exit 1
fi
echo "check-format: the lines changed since $base keep .clang-format (${#ranges[@]} files)"
