// Writes to standard error that hold their writer no longer than a bound,
// whatever standard error is: a pipe or a terminal that nobody reads, a
// file on a device that stopped answering, a socket.
//
// The bytes are written by a thread of the writer's own (a DeadlineWorker,
// base/deadline_worker.h, "StderrWriter"), which the caller waits for, on
// the steady clock, until its deadline. What that thread has not written by
// then is given up by the caller (the thread may still write it later);
// while it is held in a write that overran, later writes are not made and
// do not wait. Every notice of the runtime that must not hold its writer
// (WriteToStderrWithin in base/examine_stack.h: the logging layer's
// notices, the exit's line, the exit watcher's) and every copy of a log
// line (base/logger.h, CopyLogLineToStderr) goes through it.
//
//   StartStderrWriter();  // before serving: where a thread may be made
//   if (!WriteToStderrBefore(text, SteadyClockNanos() + 100'000'000)) ...;
//
// The thread is made by StartStderrWriter (base_logging::StartEndWriters,
// base/logger.h, calls it: the "Logger" thread's start, the evaluator and
// the client before they serve). Without it a write waits for standard
// error to take bytes (poll, within the bound) and then writes, as the
// runtime did before it had one: bounded for a pipe, a socket or a
// terminal that takes nothing, and for a pipe with room for one page when
// the text fits in it (a raw log line does), not for a longer text into a
// pipe that takes a part, nor for a file on a hung device. Once such a
// wait has found standard error taking nothing, later ones do not wait
// until a write gets through: a start that says many raw lines into a full
// pipe costs one bound, not one a line. A child made by fork() has no copy
// of the thread.
//
// Thread-safety: every function may be called from any thread, and
// WriteToStderrBefore from a signal handler.
// Nothing here allocates but StartStderrWriter; nothing throws.
#ifndef BASE_STDERR_WRITER_H_
#define BASE_STDERR_WRITER_H_

#include <atomic>
#include <cstdint>

#include "absl/strings/string_view.h"
#include "base/deadline_worker.h"

// Makes the writer's thread ("StderrWriter") unless it runs already;
// returns whether it runs. On failure errno is the system's reason, as
// DeadlineWorker::Start leaves it.
bool StartStderrWriter() noexcept;

// Writes all of `text` to file descriptor 2 by `deadline` (steady-clock
// nanoseconds, base::scheduling::SteadyClockNanos), as one job of the
// writer's: a text the writer has begun is written whole, or not at all past
// a write that failed, whatever its caller does meanwhile. A text longer
// than the writer's buffer (base_logging::kMaxLogLineBytes, the longest line
// a log file is given whole) is cut to it, and ends with the note and line
// feed a cut log line ends with (base_logging::CutLogLine): what standard
// error shows of a line always ends that line, and nothing is glued to it.
// Returns whether all of it was written (false also for a write that
// failed: a closed standard error, a reader that left). errno is kept.
//
// A text the writer was still writing at the deadline goes on being
// written: `*still_writing` (when not null) is then set, and `late_end`
// (when not null) is called on the writer's thread when its write ends,
// with 0 (written whole) or the errno of the write that failed (see
// base/deadline_worker.h, LateEnd), so that a caller that counts what
// standard error did not take counts only what it did not.
// With `wait_out_overrun`, a write that finds the writer still in a write
// that overran waits for it within `deadline`, instead of being given up at
// once.
bool WriteToStderrBefore(absl::string_view text, int64_t deadline, bool wait_out_overrun = false,
                         base_logging::DeadlineWorker::LateEnd late_end = nullptr,
                         bool* still_writing = nullptr) noexcept;

// Waits at most until `deadline` while the writer is still in a write that
// its caller gave up on. Returns true once it is not (or there is no
// writer); false when it still is, with that write's `late_end` in
// *late_end when not null.
bool WaitForStderrWriter(int64_t deadline,
                         base_logging::DeadlineWorker::LateEnd* late_end = nullptr) noexcept;

// A notice on standard error said once: at the first of the events it
// reports when standard error takes it, else at the next such event, and so
// on until it has been said (a notice the writer was still writing at its
// deadline counts as said: it is written whole unless standard error
// fails). The counts such notices announce are said at exit whatever
// becomes of them.
//
//   constinit OnceOnStderr g_dropped_notice;
//   g_dropped_notice.Say("A log line was dropped: ...\n");  // at each drop
//
// Thread-safety: Say may be called from any thread, and from a signal
// handler; while one thread says it, another's call does nothing.
// Allocates nothing.
class OnceOnStderr {
 public:
  constexpr OnceOnStderr() = default;
  OnceOnStderr(const OnceOnStderr&) = delete;
  OnceOnStderr& operator=(const OnceOnStderr&) = delete;

  // Writes `text` within standard error's shortest bound
  // (WriteToStderrWithin, base/examine_stack.h) unless it was said
  // already.
  void Say(absl::string_view text) noexcept;
  bool said() const noexcept { return state_.load(std::memory_order_relaxed) == kSaid; }

 private:
  enum : int { kNotSaid, kSaying, kSaid };
  std::atomic<int> state_{kNotSaid};
};

#endif  // BASE_STDERR_WRITER_H_
