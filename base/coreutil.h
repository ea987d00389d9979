// The core-dump policy of the process: what the kernel may dump, and the
// core-dump step of the failure handler.
//
//   ApplyKernelCoreDumpPolicy();  // start-up, after the flags are parsed
//   ...
//   MaybeWriteCoreDump(signal, info, context, tid, alarm_seconds);  // handler
//
// --allow_kernel_coredumps (default from QUORIX_ALLOW_KERNEL_COREDUMPS, true
// when unset) decides whether the kernel may still write a core when the
// failure handler re-raises the fatal signal: when false, start-up lowers
// the soft core-file limit to 0 and keeps the hard one.
//
// The process's own core writer is not part of this program yet:
// MaybeWriteCoreDump is its entry point and writes nothing; the kernel's core
// at the re-raise is the only one.
//
// Thread-safety: ApplyKernelCoreDumpPolicy is for start-up; GetSavedCoreLimit
// may be called from any thread after it; MaybeWriteCoreDump runs in the
// failure handler and is async-signal-safe.
#ifndef BASE_COREUTIL_H_
#define BASE_COREUTIL_H_

#include <signal.h>
#include <sys/resource.h>

#include "base/commandlineflags.h"

DECLARE_V1_FLAG(bool, allow_kernel_coredumps);

// The default of an environment-backed bool flag: true when `variable` is
// unset; else its value in the flags library's bool syntax ("true", "0",
// "no", ...). A value that does not parse is reported on standard error and
// gives true.
bool BoolFromEnvironment(const char* variable);

// Saves RLIMIT_CORE; when --allow_kernel_coredumps is false, sets its soft
// limit to 0, keeping the hard limit. A failing system call is fatal.
void ApplyKernelCoreDumpPolicy();

// The limits saved by ApplyKernelCoreDumpPolicy; false before it ran.
bool GetSavedCoreLimit(struct rlimit* out);

// The failure handler's core-dump step for the fatal `signal` taken by the
// thread `thread_id` (info and context may be null); `alarm_seconds` is the
// watchdog period the handler armed. Writes no core in this program: the
// process has no core writer of its own yet.
void MaybeWriteCoreDump(int signal, const siginfo_t* info, void* context, int thread_id,
                        unsigned alarm_seconds);

#endif  // BASE_COREUTIL_H_
