/*
 * Defines the core-dump time allowance, in seconds, that the header declares.
 */
#include "base/coredump_flags.h"

// The default is 300 seconds; with 0 or less, the write has no time limit of its own and only the
// handler's alarm bounds it.
DEFINE_V1_FLAG(int32, coredump_timeout, 300,
               "Max number of secs we expect to take while writing a core dump");
