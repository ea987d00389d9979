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

int WriteJob(const DeadlineWorker::Arguments& /*arguments*/, const char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t written = ::write(STDERR_FILENO, bytes, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return written < 0 ? errno : EIO;
    bytes += written;
    length -= static_cast<size_t>(written);
  }
  return 0;
}

}  // namespace

bool StartStderrWriter() noexcept { return g_writer.Start(); }

bool WriteToStderrBefore(absl::string_view text, int64_t deadline) noexcept {
  const int saved_errno = errno;
  bool written = true;
  while (written && !text.empty()) {
    const size_t piece = std::min(text.size(), g_writer.buffer_bytes());
    int result = 0;
    switch (g_writer.Run(&WriteJob, {}, text.data(), piece, deadline, &result)) {
      case DeadlineWorker::Outcome::kDone:
        written = result == 0;
        text.remove_prefix(piece);
        break;
      case DeadlineWorker::Outcome::kNoWorker: {
        const int64_t left_ms =
            (deadline - base::scheduling::SteadyClockNanos() + 999999) / 1000000;
        written = StderrWritableWithin(static_cast<int>(std::clamp<int64_t>(left_ms, 0, 1 << 30)));
        if (written) WriteToStderr(text);
        text = {};
        break;
      }
      case DeadlineWorker::Outcome::kNotRun:
      case DeadlineWorker::Outcome::kOverran:
        written = false;
        break;
    }
  }
  errno = saved_errno;
  return written;
}
