#!/usr/bin/env bash
# Checks with nm that every program listed in $1 (one path a line) defines
# and exports each of absl's blocking hook points itself, so that the
# runtime's hooks (base/synch_hooks.h) take the place of absl's own in the
# shared absl libraries too and serve every mutex of the process.
set -euo pipefail
list=$1
hooks=(PerThreadSemPost PerThreadSemWait MutexYield SleepFor SpinLockDelay SpinLockWake)

mapfile -t programs < <(grep . "$list" || true)
count=${#programs[@]}
[ "$count" -gt 0 ] || { echo "no program listed in $list"; exit 1; }

status=0
present=()
for program in "${programs[@]}"; do
  if [ -x "$program" ]; then
    present+=("$program")
  else
    echo "MISSING: $program (not built)"
    status=1
  fi
done

# One nm run over many programs (xargs batches them) rather than a few
# processes per program: with a few hundred sanitized programs the start-up
# of those processes was most of the test's time. The dynamic symbol table
# is what the shared libraries resolve against; -A puts the program's path
# before each symbol, and the path is what precedes the last ":<address>".
# ABSL_INTERNAL_C_SYMBOL appends absl's inline namespace to the name.
declare -A found=()
if [ "${#present[@]}" -gt 0 ]; then
  defined=$(printf '%s\n' "${present[@]}" | xargs -d '\n' nm -D --defined-only -A --) || {
    echo "nm failed on the listed programs"
    exit 1
  }
  hook_pattern=$(IFS='|'; echo "${hooks[*]}")
  while IFS=$'\t' read -r program hook; do
    found["$program|$hook"]=1
  done < <(awk -v pattern="^AbslInternal(${hook_pattern})(_[A-Za-z0-9]+)?\$" '
    $(NF - 1) == "T" && $NF ~ pattern {
      hook = $NF
      sub(/^AbslInternal/, "", hook)
      sub(/_[A-Za-z0-9]+$/, "", hook)
      program = $0
      sub(/:[0-9a-fA-F]+ [^ ]+ [^ ]+$/, "", program)
      print program "\t" hook
    }' <<<"$defined")
fi

for program in "${present[@]}"; do
  for hook in "${hooks[@]}"; do
    if [ -z "${found["$program|$hook"]+set}" ]; then
      echo "NO HOOK: $program lacks AbslInternal${hook}"
      status=1
    fi
  done
done

if [ "$status" -eq 0 ]; then
  echo "all $count programs define the hooks"
fi
exit $status
