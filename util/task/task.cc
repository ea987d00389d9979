// Flags of tasks.
#include "absl/flags/flag.h"

// Registered only: nothing in this process reads it.
ABSL_FLAG(bool, task_legacy_capture_context, true,
          "Whether to capture the ambient Context for invocables added to Task");
