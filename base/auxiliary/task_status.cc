#include "base/auxiliary/task_status.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "absl/debugging/internal/examine_stack.h"
#include "absl/strings/numbers.h"
#include "base/examine_stack.h"
#include "base/logger.h"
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

// The link to a symbolized trace of `stack` (the writer's, taken where the
// status was asked for). Its failures are reported but do not fail the
// status: the message before it is whole.
void WriteStackLink(int fd, const StackTraceRecord& stack) {
  absl::debugging_internal::SymbolizeUrlEmitter hook =
      absl::debugging_internal::GetDebugStackTraceHook();
  if (hook == nullptr) return;
  static constexpr char kOpen[] = " <a href=\"";
  static constexpr char kClose[] = "\"><b>stack trace</b></a>";
  if (!RawWriteAll(fd, kOpen, sizeof(kOpen) - 1)) {
    RAW_LOG(ERROR, "Failed to write symbolize header: %s", std::strerror(errno));
  }
  hook(stack.pcs, stack.depth, WriteDebugInfo, &fd);
  if (!RawWriteAll(fd, kClose, sizeof(kClose) - 1)) {
    RAW_LOG(ERROR, "Failed to write symbolize footer: %s", std::strerror(errno));
  }
}

bool WriteAndRename(const char* status_path, const char* temp_path, const char* data,
                    size_t length, const StackTraceRecord* stack) {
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
  if (stack != nullptr) WriteStackLink(fd, *stack);
  // A failing close can mean the bytes never reached the disk (NFS, quota).
  if (::close(fd) != 0) return false;
  return ::rename(file.path, status_path) == 0;
}

// Writes the status here, in the calling thread: `data` (`length` bytes),
// with the link to `stack` when not null.
bool WriteTaskStatusHere(const char* data, size_t length, const StackTraceRecord* stack) {
  // Set but empty counts as unset, as for the other variables of the
  // runtime: an empty directory would name "/STATUS" in the root.
  const char* dir = std::getenv("QUORIX_STATUS_DIR");
  if (dir == nullptr || *dir == '\0') return true;
  // Paths on the stack: this may run in a signal handler. A directory whose
  // paths do not fit cannot be written.
  char status_path[4096];
  char temp_path[4096 + 32];
  const int status_length = std::snprintf(status_path, sizeof(status_path), "%s/STATUS", dir);
  if (status_length < 0 || static_cast<size_t>(status_length) >= sizeof(status_path)) {
    return false;
  }
  char* end = temp_path + std::snprintf(temp_path, sizeof(temp_path), "%s.new", status_path);
  const bool own_temp = !g_status_new_in_use.test_and_set(std::memory_order_acquire);
  if (!own_temp) {
    // Another writer of this process has STATUS.new: a name of our own.
    *end++ = '.';
    absl::numbers_internal::FastIntToBuffer(static_cast<int64_t>(::syscall(SYS_gettid)), end);
  }
  const bool ok = WriteAndRename(status_path, temp_path, data, length, stack);
  if (own_temp) g_status_new_in_use.clear(std::memory_order_release);
  return ok;
}

// The status as a job of the end's worker (base/logger.h, RunForTheEnd):
// the message's `words[0]` bytes, then, when `words[1]` is not negative,
// that many addresses of the stack of its link. Returns 1 when written.
int WriteTaskStatusJob(const base_logging::DeadlineWorker::Arguments& arguments,
                       const char* bytes, size_t /*length*/) {
  const size_t message_length = static_cast<size_t>(arguments.words[0]);
  StackTraceRecord stack;
  const StackTraceRecord* link = nullptr;
  if (arguments.words[1] >= 0) {
    stack.depth = static_cast<int32_t>(arguments.words[1]);
    std::memcpy(stack.pcs, bytes + message_length, sizeof(void*) * stack.depth);
    link = &stack;
  }
  return WriteTaskStatusHere(bytes, message_length, link) ? 1 : 0;
}

}  // namespace

bool WriteTaskStatus(const char* data, size_t length, bool with_stack_link) {
  const int saved_errno = errno;
  const char* dir = std::getenv("QUORIX_STATUS_DIR");
  if (dir == nullptr || *dir == '\0') {
    errno = saved_errno;
    return true;
  }
  // The stack of the link is this thread's, wherever the file is written.
  StackTraceRecord stack;
  const bool link =
      with_stack_link && absl::debugging_internal::GetDebugStackTraceHook() != nullptr;
  if (link) CaptureStackTrace(&stack, 0);
  // Once the end has begun (a fatal message, the exit), by the end's worker
  // for other files, waited for no longer than the end's deadline: the
  // status directory may be on a device that stopped answering (a hard
  // network mount holds a writer until SIGKILL).
  // Choice: a message longer than the worker takes with the link's
  // addresses is cut to fit (64 KiB: the status is a summary; the log
  // files keep the whole message).
  const size_t tail_length = link ? sizeof(void*) * static_cast<size_t>(stack.depth) : 0;
  const size_t kept = std::min(length, base_logging::kBytesForTheEnd - tail_length);
  base_logging::DeadlineWorker::Arguments arguments;
  arguments.words[0] = static_cast<int64_t>(kept);
  arguments.words[1] = link ? stack.depth : -1;
  int written = 0;
  bool ok = false;
  switch (base_logging::RunForTheEnd(&WriteTaskStatusJob, arguments, data, kept,
                                     reinterpret_cast<const char*>(stack.pcs), tail_length,
                                     &written)) {
    case base_logging::DeadlineWorker::Outcome::kDone:
      ok = written == 1;
      break;
    case base_logging::DeadlineWorker::Outcome::kNotRun:
    case base_logging::DeadlineWorker::Outcome::kOverran:
      ok = false;
      break;
    case base_logging::DeadlineWorker::Outcome::kNoWorker:
      ok = WriteTaskStatusHere(data, length, link ? &stack : nullptr);
      break;
  }
  errno = saved_errno;
  return ok;
}
