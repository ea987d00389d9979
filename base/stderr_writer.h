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
// terminal that takes nothing, not for one that takes a part, nor for a
// file on a hung device. A child made by fork() has no copy of the thread.
//
// Thread-safety: every function may be called from any thread, and
// WriteToStderrBefore from a signal handler.
// Nothing here allocates but StartStderrWriter; nothing throws.
#ifndef BASE_STDERR_WRITER_H_
#define BASE_STDERR_WRITER_H_

#include <cstdint>

#include "absl/strings/string_view.h"

// Makes the writer's thread unless it runs already; returns whether it runs.
bool StartStderrWriter() noexcept;

// Writes all of `text` to file descriptor 2 by `deadline` (steady-clock
// nanoseconds, base::scheduling::SteadyClockNanos), in pieces of 64 KiB at
// most; returns whether all of it was written (false also for a write that
// failed: a closed standard error, a reader that left). errno is kept.
// With `wait_out_overrun`, a write that finds the writer still in a write
// that overran waits for it within `deadline`, instead of being given up at
// once (the exit's last line, which may wait its whole bound).
bool WriteToStderrBefore(absl::string_view text, int64_t deadline,
                         bool wait_out_overrun = false) noexcept;

#endif  // BASE_STDERR_WRITER_H_
