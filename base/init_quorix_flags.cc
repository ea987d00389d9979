#include "base/init_quorix_flags.h"

#include "absl/flags/flag.h"

ABSL_FLAG(bool, silent_init, false, "No log message on initialization");
