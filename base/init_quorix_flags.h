// Flags of process start-up that other files read.
#ifndef BASE_INIT_QUORIX_FLAGS_H_
#define BASE_INIT_QUORIX_FLAGS_H_

#include "absl/flags/declare.h"

// No log message on initialization; start-up resets it to false when it ends.
ABSL_DECLARE_FLAG(bool, silent_init);
// Whether start-up builds its usage record (which this program sends nowhere).
ABSL_DECLARE_FLAG(bool, syslog_on_start);

#endif  // BASE_INIT_QUORIX_FLAGS_H_
