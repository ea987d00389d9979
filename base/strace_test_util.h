// Test helper: strace holding the system calls of a running process, as a
// device that stopped answering holds them (a hard network mount holds a
// writer until SIGKILL).
//
//   HeldWrites held = HoldWrites(pid, {"-f", "-p", std::to_string(pid), "-P", log_file},
//                                {pid}, std::chrono::seconds(120));
//   if (!held.skip.empty()) GTEST_SKIP() << held.skip;
//   ASSERT_GT(held.pid, 0) << held.error;
//   ...                       // every write to log_file now waits 100 s
//   kill(held.pid, SIGKILL);  // lets the writes go on
//
// For tests only; strace must be on PATH and allowed to trace (CI runs as
// root).
#ifndef BASE_STRACE_TEST_UTIL_H_
#define BASE_STRACE_TEST_UTIL_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace base_testing {

struct HeldWrites {
  pid_t pid = -1;     // the strace process, which the caller kills and reaps
  std::string skip;   // why it cannot run here (no strace, no tracing allowed)
  std::string error;  // why it failed
  std::string output;  // the path of what strace says (its standard error)
};

// Starts strace with `args` (which name what it traces: "-p" a thread; "-f",
// "-p" the process; "-P" a path), holding each write system call it traces
// for 100 s, and waits, at most `bound`, until it traces every thread of
// `tids` of process `pid`.
HeldWrites HoldWrites(pid_t pid, const std::vector<std::string>& args,
                      const std::vector<pid_t>& tids, std::chrono::milliseconds bound);

// Whether strace `held` holds a write within `bound`: it says each write
// it traces as the write begins, before holding it.
bool HoldsAWrite(const HeldWrites& held, std::chrono::milliseconds bound);

// The process tracing thread `tid` of `pid` (its TracerPid), 0 when none.
pid_t TracerOf(pid_t pid, pid_t tid);

// The kernel id of the thread of process `pid` named `name`; -1 when none
// is seen within `bound` (a thread names itself once it runs).
pid_t ThreadNamed(pid_t pid, const std::string& name, std::chrono::milliseconds bound);

}  // namespace base_testing

#endif  // BASE_STRACE_TEST_UTIL_H_
