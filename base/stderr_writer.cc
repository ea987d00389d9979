#include "base/stderr_writer.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/deadline_worker.h"
#include "base/examine_stack.h"
#include "base/logger.h"
#include "base/scheduling/kernel_timeout.h"

namespace {

using base_logging::DeadlineWorker;

// Choice: the longest line a log file is given whole (kMaxLogLineBytes,
// 512 KiB): a line's copy is the line, or cut with the same note as the
// log files' (a longer line is cut there too). The buffer is touched only
// as far as the longest text written: a page or two in practice.
char g_buffer[base_logging::kMaxLogLineBytes];
constinit DeadlineWorker g_writer("StderrWriter", g_buffer, sizeof(g_buffer));

// Without the thread: whether the last wait for standard error found it
// taking nothing (the next waits do not wait until a write gets through).
std::atomic<bool> g_unthreaded_stuck{false};

// Writes all of `text` to standard error from the calling thread, with raw
// system calls (a write a signal cuts short goes on); stops at a failure.
void WriteHere(absl::string_view text) noexcept {
  while (!text.empty()) {
    const long written = ::syscall(SYS_write, STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    text.remove_prefix(static_cast<size_t>(written));
  }
}

// Without the thread: polls standard error within the bound (not at all
// while it was last found stuck), then writes.
bool WriteWithoutThread(absl::string_view text, int64_t deadline) noexcept {
  const bool stuck = g_unthreaded_stuck.load(std::memory_order_relaxed);
  const int64_t left_ms =
      stuck ? 0 : (deadline - base::scheduling::SteadyClockNanos() + 999999) / 1000000;
  if (!StderrWritableWithin(static_cast<int>(std::clamp<int64_t>(left_ms, 0, 1 << 30)))) {
    g_unthreaded_stuck.store(true, std::memory_order_relaxed);
    return false;
  }
  if (stuck) g_unthreaded_stuck.store(false, std::memory_order_relaxed);
  WriteHere(text);
  return true;
}

}  // namespace

bool StartStderrWriter() noexcept { return g_writer.Start(); }

bool WriteToStderrBefore(absl::string_view text, int64_t deadline, bool wait_out_overrun,
                         DeadlineWorker::LateEnd late_end, bool* still_writing) noexcept {
  const int saved_errno = errno;
  if (still_writing != nullptr) *still_writing = false;
  DeadlineWorker::Arguments arguments;
  arguments.words[0] = STDERR_FILENO;
  arguments.late_end = late_end;
  // One job, whole or cut to the buffer with its note (which ends the line).
  size_t kept = text.size();
  char note[base_logging::kCutLogLineNoteBytes];
  const size_t note_length =
      base_logging::CutLogLine(text.data(), text.size(), g_writer.buffer_bytes(), note, &kept);
  bool written = false;
  int error = 0;
  switch (g_writer.Run(&DeadlineWorker::WriteAll, arguments, text.data(), kept, note,
                       note_length, deadline, &error,
                       wait_out_overrun ? DeadlineWorker::Overran::kWaitItOut
                                        : DeadlineWorker::Overran::kTurnAway)) {
    case DeadlineWorker::Outcome::kDone:
      written = error == 0;
      break;
    case DeadlineWorker::Outcome::kNoWorker:
      // (Nothing was written: without a thread no piece is.)
      written = WriteWithoutThread(text, deadline);
      break;
    case DeadlineWorker::Outcome::kOverran:
      if (still_writing != nullptr) *still_writing = true;
      break;
    case DeadlineWorker::Outcome::kNotRun:
      break;
  }
  errno = saved_errno;
  return written;
}

void OnceOnStderr::Say(absl::string_view text) noexcept {
  int state = kNotSaid;
  if (!state_.compare_exchange_strong(state, kSaying, std::memory_order_acquire)) return;
  // Choice: the least wait (100 ms): a notice is said by whichever thread
  // meets the loss (a request's, the "Logger" thread), and a standard error
  // that takes bytes takes it well within that.
  constexpr int64_t kNoticeWaitNanos = int64_t{100} * 1000 * 1000;
  bool still_writing = false;
  const bool written =
      WriteToStderrBefore(text, base::scheduling::SteadyClockNanos() + kNoticeWaitNanos,
                          /*wait_out_overrun=*/false, nullptr, &still_writing);
  state_.store(written || still_writing ? kSaid : kNotSaid, std::memory_order_release);
}

bool WaitForStderrWriter(int64_t deadline, DeadlineWorker::LateEnd* late_end) noexcept {
  return g_writer.WaitOutOverrun(deadline, late_end);
}
