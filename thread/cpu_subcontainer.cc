/*
 * Defines the flags for CPU subcontainers and moves the calling thread into its subcontainer
 * directory. It does this by writing the kernel thread id into that directory's tasks file.
 */
#include "thread/cpu_subcontainer.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "base/log_escape.h"
#include "base/logging.h"
#include "thread/cgroup.h"

DEFINE_V1_FLAG(bool, use_thread_subcontainers, false,
               "Enable CPU subcontainers. Each threadpool will create a CPU subcontainer, so that "
               "threadspools have roughly the same CPU shares, regardless of the number of "
               "threads in each. For more details, see quorix3/thread/cpu_subcontainer.");
DEFINE_V1_FLAG(int32, default_besteffort_thread_shares, 16,
               "Number of CPU shares given to SCHED_BESTEFFORT threads by default");
DEFINE_V1_FLAG(int32, default_normal_thread_shares, 1024,
               "Number of CPU shares given to SCHED_NORMAL threads by default");
DEFINE_V1_FLAG(int32, default_urgent_thread_shares, 1024,
               "Number of CPU shares given to SCHED_URGENT threads by default");

namespace thread::internal {

bool CpuSubcontainer::MoveThread() {
  CgroupError error;
  // SYS_gettid gives the kernel thread id, which is what the tasks file takes.
  if (MoveThreadToCgroup(directory_, static_cast<pid_t>(syscall(SYS_gettid)), &error)) return true;
  // One flag for the whole process: exchange returns the old value, so only the first failing call
  // of any subcontainer logs.
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) {
    // The message is escaped because it holds a path.
    LOG(WARNING) << "MoveThread: " << strerror(error.error) << ": "
                 << base_logging::LogEscaped(error.message);
  }
  return false;
}

}  // namespace thread::internal
