#include "base/stderr_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/deadline_worker.h"
#include "base/examine_stack.h"
#include "base/scheduling/kernel_timeout.h"

namespace {

using base_logging::DeadlineWorker;

// Choice: 64 KiB, the size of a pipe's buffer: a log line fits whole (a
// longer one is handed over in pieces).
char g_buffer[size_t{64} << 10];
constinit DeadlineWorker g_writer("StderrWriter", g_buffer, sizeof(g_buffer));

}  // namespace

bool StartStderrWriter() noexcept { return g_writer.Start(); }

bool WriteToStderrBefore(absl::string_view text, int64_t deadline,
                         bool wait_out_overrun) noexcept {
  const int saved_errno = errno;
  bool written = false;
  int error = 0;
  switch (g_writer.WriteBefore(STDERR_FILENO, text.data(), text.size(), deadline, &error,
                               wait_out_overrun ? DeadlineWorker::Overran::kWaitItOut
                                                : DeadlineWorker::Overran::kTurnAway)) {
    case DeadlineWorker::Outcome::kDone:
      written = error == 0;
      break;
    case DeadlineWorker::Outcome::kNoWorker: {
      // (Nothing was written: without a thread no piece is.)
      const int64_t left_ms = (deadline - base::scheduling::SteadyClockNanos() + 999999) / 1000000;
      written = StderrWritableWithin(static_cast<int>(std::clamp<int64_t>(left_ms, 0, 1 << 30)));
      if (written) WriteToStderr(text);
      break;
    }
    case DeadlineWorker::Outcome::kNotRun:
    case DeadlineWorker::Outcome::kOverran:
      break;
  }
  errno = saved_errno;
  return written;
}
