#!/usr/bin/env bash
# Checks with nm that every program listed in $1 (one path a line) defines
# and exports each of absl's blocking hook points itself, so that the
# runtime's hooks (base/synch_hooks.h) take the place of absl's own in the
# shared absl libraries too and serve every mutex of the process.
set -euo pipefail
list=$1

check_program() {
  local program=$1
  if [ ! -x "$program" ]; then
    echo "MISSING: $program (not built)"
    return 1
  fi
  local defined status=0
  # The dynamic symbol table: what the shared libraries resolve against.
  defined=$(nm -D --defined-only "$program" | awk '$2 == "T" {print $3}')
  for hook in PerThreadSemPost PerThreadSemWait MutexYield SleepFor SpinLockDelay SpinLockWake; do
    # ABSL_INTERNAL_C_SYMBOL appends absl's inline namespace to the name.
    if ! grep -Eq "^AbslInternal${hook}(_[A-Za-z0-9]+)?\$" <<<"$defined"; then
      echo "NO HOOK: $program lacks AbslInternal${hook}"
      status=1
    fi
  done
  return $status
}
export -f check_program

count=$(grep -c . "$list" || true)
[ "$count" -gt 0 ] || { echo "no program listed in $list"; exit 1; }
if grep . "$list" | xargs -P "$(nproc)" -I{} bash -c 'check_program "$@"' _ {}; then
  echo "all $count programs define the hooks"
else
  exit 1
fi
