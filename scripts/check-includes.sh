#!/usr/bin/env bash
# The include rules of src/ (README, Layout):
#  - floors: a file includes only from its own floor or those below it, top first
#      interface > burn = dvdcopy > image > disc > scsi > runtime > platform
#    (burn and dvdcopy stand side by side: neither includes the other);
#  - no circle between two files of one folder: A's unit includes B's header and B's unit A's (a
#    .cpp and its .h are one unit);
#  - the program (tools/kvxdisc) includes only interface/ headers that keep to interface/ (its
#    host files may add platform/).
# Prints every breach and fails; silent and 0 when there is none.
set -euo pipefail
cd "$(dirname "$0")/.."

rank() {
  case "$1" in
    interface) echo 6 ;; burn | dvdcopy) echo 5 ;; image) echo 4 ;; disc) echo 3 ;;
    scsi) echo 2 ;; runtime) echo 1 ;; platform) echo 0 ;; *) echo -1 ;;
  esac
}

# Circles that are known and being taken apart; each line goes once its pair is fixed.
allowed_circles=""

failed=0
# One line per project include: <file> <included path>.
includes=$(grep -rHoE --include='*.cpp' --include='*.h' --include='*.c' '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"]+"' src |
  sed -E 's/^([^:]+):.*"([^"]+)"$/\1 \2/')

while read -r file included; do
  [ -n "$file" ] || continue
  own=$(echo "$file" | cut -d/ -f2)
  target=$(echo "$included" | cut -d/ -f1)
  [ "$included" != "$target" ] || continue  # a header beside the file, named without its folder
  own_rank=$(rank "$own")
  target_rank=$(rank "$target")
  [ "$target_rank" -ge 0 ] && [ "$own_rank" -ge 0 ] || continue
  if [ "$target_rank" -gt "$own_rank" ] || { [ "$target_rank" -eq "$own_rank" ] && [ "$target" != "$own" ]; }; then
    echo "floors: $file ($own) includes $included ($target)"
    failed=1
  fi
done <<<"$includes"

# Circles: edges between units of one folder, then every pair that points both ways.
edges=$(while read -r file included; do
  [ -n "$file" ] || continue
  dir=$(dirname "$file")
  header="src/$included"
  [ "$(dirname "$header")" = "$dir" ] && [ -f "$header" ] || continue
  from="${file%.*}"
  to="${header%.*}"
  [ "$from" != "$to" ] && echo "$from $to"
done <<<"$includes" | sort -u)
while read -r from to; do
  [ -n "$from" ] || continue
  if grep -qxF "$to $from" <<<"$edges" && [[ "$from" < "$to" ]]; then
    if grep -qxF "$from $to" <<<"$allowed_circles"; then continue; fi
    echo "circle: $from and $to include each other's headers"
    failed=1
  fi
done <<<"$edges"

# The program (tools/kvxdisc) reaches the library through interface/ alone; only its host files
# (Host*.cpp, the operating system's side of the program) may use platform/.
tool_includes=$(grep -rHoE --include='*.cpp' --include='*.h' '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"]+"' tools/kvxdisc |
  sed -E 's/^([^:]+):.*"([^"]+)"$/\1 \2/')
while read -r file included; do
  [ -n "$file" ] || continue
  target=$(echo "$included" | cut -d/ -f1)
  [ "$included" != "$target" ] || continue
  [ "$(rank "$target")" -ge 0 ] || continue
  [ "$target" = interface ] && continue
  case "$(basename "$file")" in Host*.cpp) [ "$target" = platform ] && continue ;; esac
  echo "program: $file includes $included (the program sees interface/ only)"
  failed=1
done <<<"$tool_includes"
# ... and the interface headers it names keep to interface/ themselves, so nothing below comes in
# through them.
for header in $(awk '$2 ~ /^interface\// { print $2 }' <<<"$tool_includes" | sort -u); do
  [ -f "src/$header" ] || continue
  for below in $(grep -oE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"]+"' "src/$header" | sed -E 's/.*"([^"]+)"/\1/'); do
    target=$(echo "$below" | cut -d/ -f1)
    [ "$below" != "$target" ] && [ "$(rank "$target")" -ge 0 ] && [ "$target" != interface ] || continue
    echo "program: src/$header, which the program includes, includes $below"
    failed=1
  done
done

exit "$failed"
