#include "base/auxiliary/task_status.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "absl/debugging/internal/examine_stack.h"
#include "absl/strings/numbers.h"
#include "base/examine_stack.h"
#include "base/logging.h"
#include "base/new_file.h"
#include "base/raw_syscall.h"
#include "base/thread_lister.h"

namespace {

// Held by the writer that uses STATUS.new. A signal handler that interrupts
// a writer only tries it, so it can never wait for the thread it
// interrupted.
std::atomic_flag g_status_new_in_use = ATOMIC_FLAG_INIT;

void WriteDebugInfo(const char* text, void* argument) {
  const int fd = *static_cast<int*>(argument);
  if (!RawWriteAll(fd, text, std::strlen(text))) {
    RAW_LOG(ERROR, "Failed to write debug info: %s", std::strerror(errno));
  }
}

// The link to a symbolized trace of the current stack. Its failures are
// reported but do not fail the status: the message before it is whole.
void WriteStackLink(int fd) {
  absl::debugging_internal::SymbolizeUrlEmitter hook =
      absl::debugging_internal::GetDebugStackTraceHook();
  if (hook == nullptr) return;
  static constexpr char kOpen[] = " <a href=\"";
  static constexpr char kClose[] = "\"><b>stack trace</b></a>";
  if (!RawWriteAll(fd, kOpen, sizeof(kOpen) - 1)) {
    RAW_LOG(ERROR, "Failed to write symbolize header: %s", std::strerror(errno));
  }
  StackTraceRecord record;
  CaptureStackTrace(&record, 1);
  hook(record.pcs, record.depth, WriteDebugInfo, &fd);
  if (!RawWriteAll(fd, kClose, sizeof(kClose) - 1)) {
    RAW_LOG(ERROR, "Failed to write symbolize footer: %s", std::strerror(errno));
  }
}

bool WriteAndRename(const char* status_path, const char* temp_path, const char* data,
                    size_t length, bool with_stack_link) {
  // The status goes only into a file created here: a link or another
  // user's file planted at STATUS.new stays as it is, and the status is
  // written beside it ("STATUS.new.<pid>") and renamed over STATUS from
  // there. An own STATUS.new left by an earlier failed write is replaced.
  quorix::NewFile file;
  const long opened = quorix::OpenNewFile(temp_path, 0644, quorix::TakenName::kFreshName,
                                          static_cast<unsigned long>(::getpid()), &file);
  if (quorix_raw::RawFailed(opened)) return false;
  const int fd = file.fd;
  if (quorix_raw::RawFailed(quorix::FinishNewFile(&file))) {
    ::close(fd);
    ::unlink(file.path);
    return false;
  }
  if (!RawWriteAll(fd, data, length)) {
    RAW_LOG(ERROR, "Failed to write status: %s", std::strerror(errno));
    ::close(fd);
    return false;
  }
  if (with_stack_link) WriteStackLink(fd);
  // A failing close can mean the bytes never reached the disk (NFS, quota).
  if (::close(fd) != 0) return false;
  return ::rename(file.path, status_path) == 0;
}

}  // namespace

bool WriteTaskStatus(const char* data, size_t length, bool with_stack_link) {
  const int saved_errno = errno;
  // Set but empty counts as unset, as for the other variables of the
  // runtime: an empty directory would name "/STATUS" in the root.
  const char* dir = std::getenv("QUORIX_STATUS_DIR");
  if (dir == nullptr || *dir == '\0') {
    errno = saved_errno;
    return true;
  }
  // Paths on the stack: this may run in a signal handler. A directory whose
  // paths do not fit cannot be written.
  char status_path[4096];
  char temp_path[4096 + 32];
  const int status_length = std::snprintf(status_path, sizeof(status_path), "%s/STATUS", dir);
  if (status_length < 0 || static_cast<size_t>(status_length) >= sizeof(status_path)) {
    errno = saved_errno;
    return false;
  }
  char* end = temp_path + std::snprintf(temp_path, sizeof(temp_path), "%s.new", status_path);
  const bool own_temp = !g_status_new_in_use.test_and_set(std::memory_order_acquire);
  if (!own_temp) {
    // Another writer of this process has STATUS.new: a name of our own.
    *end++ = '.';
    absl::numbers_internal::FastIntToBuffer(static_cast<int64_t>(::syscall(SYS_gettid)), end);
  }
  const bool ok = WriteAndRename(status_path, temp_path, data, length, with_stack_link);
  if (own_temp) g_status_new_in_use.clear(std::memory_order_release);
  errno = saved_errno;
  return ok;
}
