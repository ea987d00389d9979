#include "kalvorn/api/base/futex.h"

#include <cstdlib>
#include <cstring>

namespace kalvorn {

bool TaskMigrationEnabled() {
  static const bool enabled = [] {
    const char* value = getenv("ZALT_TASK_MIGRATION_ENABLED");
    return value != nullptr && strcmp(value, "true") == 0;
  }();
  return enabled;
}

namespace {
// Fixes the answer at start-up, before anything could change the environment.
const bool g_task_migration_read_at_start = TaskMigrationEnabled();
}  // namespace

}  // namespace kalvorn
