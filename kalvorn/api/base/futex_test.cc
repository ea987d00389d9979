#include "kalvorn/api/base/futex.h"

#include <cstdlib>

#include "base/fresh_process_test_util.h"
#include "gtest/gtest.h"

namespace kalvorn {
namespace {

// Read at start-up: the fresh process inherits the variable set here.
TEST(TaskMigrationTest, OnlyExactlyTrueEnables) {
  struct Case {
    const char* value;  // null: unset
    bool enabled;
  };
  for (const Case& c : {Case{"true", true}, Case{"True", false}, Case{"TRUE", false},
                        Case{"true ", false}, Case{"1", false}, Case{"", false},
                        Case{nullptr, false}}) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    if (c.value == nullptr) {
      unsetenv("ZALT_TASK_MIGRATION_ENABLED");
    } else {
      setenv("ZALT_TASK_MIGRATION_ENABLED", c.value, 1);
    }
    EXPECT_PASSES_IN_FRESH_PROCESS({
      EXPECT_EQ(TaskMigrationEnabled(), c.enabled);
      // A later change has no effect.
      setenv("ZALT_TASK_MIGRATION_ENABLED", c.enabled ? "false" : "true", 1);
      EXPECT_EQ(TaskMigrationEnabled(), c.enabled);
    });
  }
  unsetenv("ZALT_TASK_MIGRATION_ENABLED");
}

}  // namespace
}  // namespace kalvorn
