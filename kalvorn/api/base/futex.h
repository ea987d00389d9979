// Futex services of the kernel-interface library. For now: whether the
// cluster manager may migrate this task to another machine.
//
// Thread-safety: any thread.
#ifndef KALVORN_API_BASE_FUTEX_H_
#define KALVORN_API_BASE_FUTEX_H_

namespace kalvorn {

// Whether ZALT_TASK_MIGRATION_ENABLED is exactly "true" (case-sensitive).
// Read once, at static initialisation or by the first caller, whichever
// comes first; a later change of the environment has no effect.
bool TaskMigrationEnabled();

}  // namespace kalvorn

#endif  // KALVORN_API_BASE_FUTEX_H_
