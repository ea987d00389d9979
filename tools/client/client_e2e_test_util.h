// Helpers of the client's end-to-end tests, which run the real client and
// its evaluators as child processes and watch them from outside.
//
// For tests only; the waits look every 20 ms.
#ifndef TOOLS_CLIENT_CLIENT_E2E_TEST_UTIL_H_
#define TOOLS_CLIENT_CLIENT_E2E_TEST_UTIL_H_

#include <signal.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/child_process_test_util.h"

namespace client_testing {

// The source tree's root, where testdata/ is ($TEST_SRCDIR, else ".").
inline std::string SourceRoot() {
  return getenv("TEST_SRCDIR") != nullptr ? getenv("TEST_SRCDIR") : ".";
}

// Waits up to `timeout` for `done`; returns whether it came.
template <typename Done>
bool WaitFor(absl::Duration timeout, Done done) {
  const absl::Time deadline = absl::Now() + timeout;
  while (!done()) {
    if (absl::Now() >= deadline) return false;
    absl::SleepFor(absl::Milliseconds(20));
  }
  return true;
}

// A wait status in words, for failure messages.
inline std::string DescribeStatus(int wait_status) {
  if (WIFSIGNALED(wait_status)) return absl::StrCat("killed by ", strsignal(WTERMSIG(wait_status)));
  if (WIFEXITED(wait_status)) return absl::StrCat("exit status ", WEXITSTATUS(wait_status));
  return absl::StrCat("wait status ", wait_status);
}

// Waits up to `timeout` for the child `pid` to end and returns whether it
// did, with its wait status in `*wait_status`; one that has not ended is
// killed and reaped, so that a hang fails the test and leaves nothing.
inline bool WaitForChild(pid_t pid, absl::Duration timeout, int* wait_status) {
  if (pid <= 0) return false;
  const bool ended =
      WaitFor(timeout, [&] { return waitpid(pid, wait_status, WNOHANG) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, wait_status, 0);
  }
  return ended;
}

// Whether process `pid` holds a socket among its open descriptors.
inline bool HoldsSocket(pid_t pid) {
  const std::string fds = absl::StrCat("/proc/", pid, "/fd");
  for (const std::string& name : base_testing::DirectoryNames(fds)) {
    char target[256];
    const ssize_t n = readlink((fds + "/" + name).c_str(), target, sizeof(target) - 1);
    if (n > 0 && absl::StartsWith(absl::string_view(target, static_cast<size_t>(n)), "socket:")) {
      return true;
    }
  }
  return false;
}

}  // namespace client_testing

#endif  // TOOLS_CLIENT_CLIENT_E2E_TEST_UTIL_H_
