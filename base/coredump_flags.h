// The time allowed for writing a core dump, shared by the core-dump step
// and the failure handler (a second failing thread sleeps at least this
// long while the first one reports).
//
// A legacy flag: its value is a plain int32 that a signal handler may read.
#ifndef BASE_COREDUMP_FLAGS_H_
#define BASE_COREDUMP_FLAGS_H_

#include "base/commandlineflags.h"

DECLARE_V1_FLAG(int32, coredump_timeout);

#endif  // BASE_COREDUMP_FLAGS_H_
