#include "base/init_quorix_flags.h"

#include "absl/flags/flag.h"

ABSL_FLAG(bool, silent_init, false, "No log message on initialization");
ABSL_FLAG(bool, syslog_on_start, true,
          "syslog() on program start-up.  We collect these logs to identify used (vs obsolete) "
          "binaries");
