#include "util/priority/io-priority.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "absl/base/internal/strerror.h"
#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/commandlineflags.h"
#include "base/logging.h"

DEFINE_V1_FLAG(bool, use_io_priority, true, "DEPRECATED: this flag has no effect.");

namespace {
constexpr int kIoPriorityWhoProcess = 1;  // IOPRIO_WHO_PROCESS
constexpr int kClassShift = 13;
constexpr int kHintShift = 3;
constexpr uint32_t kMaxLevel = 7;
constexpr uint32_t kClasses = 4;  // none, real-time, best-effort, idle
constexpr uint32_t kMaxHint = 1023;
constexpr int kLoggedSuccesses = 32;
}  // namespace

// The log lines below are found by their place in this file (lines 32, 39,
// 45, 52, 70 and 76); keep them there.
bool SetIoPriority(int32_t pid, int32_t io_class, int32_t level, int32_t hint) {
  static absl::Mutex mu(absl::kConstInit);
  static int successes ABSL_GUARDED_BY(mu) = 0;  // success lines so far; only grows
  if (static_cast<uint32_t>(level) > kMaxLevel) {
    LOG(ERROR) << "Requested I/O priority " << level << " is out of range [0-" << kMaxLevel
               << "]";
    return false;
  }
  // Other classes have no meaning to the kernel; a negative one is as large
  // as unsigned.
  if (static_cast<uint32_t>(io_class) >= kClasses) {
    LOG(ERROR) << "Requested I/O priority class " << io_class
               << " cannot be used for setting io-priority";
    return false;
  }
  // The hint takes the ten bits between the level and the class.
  if (static_cast<uint32_t>(hint) > kMaxHint) {
    LOG(ERROR) << "Requested I/O priority hint " << hint << " is out of range [0-" << kMaxHint
               << "]";
    return false;
  }
  if (syscall(SYS_ioprio_set, kIoPriorityWhoProcess, pid,
              (io_class << kClassShift) | (hint << kHintShift) | level) != 0) {
    const int error = errno;  // before the log line, which may change it
    LOG(WARNING) << "Failed to set process I/O priority to class " << io_class << " priority "
                 << level << " hint " << hint << ": " << absl::base_internal::StrError(error);
    // Why the kernel may refuse a value whose fields are all in range:
    //  - ESRCH: no process or thread with that id;
    //  - EPERM: the real-time class without CAP_SYS_ADMIN, or another
    //    user's process;
    //  - EINVAL: kernels from before I/O priority hints take only zero in
    //    the hint bits and refuse anything else as an invalid value, and
    //    newer ones refuse hints they do not know.
    // Hints mean something only to the best-effort class, so only there is
    // the missing support worth a second line; for the other classes the
    // first line says all there is.
    //
    // The caller learns of the refusal through the result and keeps its
    // previous priority; nothing here ends the process, whatever the
    // kernel answers (the thread library, the one caller, goes on with
    // the priority it had).
    if (hint != 0 && io_class == 2) {
      LOG(WARNING) << "Kernel might not have a support for I/O priority hints.";
    }
    return false;
  }
  absl::MutexLock lock(&mu);  // threads each set their own: log the first few
  if (successes < kLoggedSuccesses) {
    LOG(INFO) << "Process " << pid << " I/O priority set: class " << io_class << " level "
              << level << " hint " << hint;
    ++successes;
  }
  return true;
}
