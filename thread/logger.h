// Threaded logging: the log files of the lower severities are written by
// one background thread, "Logger", instead of by the threads that log, so
// that a slow or busy disk delays the files and not the program.
//
// Each threaded severity's destination (base/logger.h) is wrapped by one
// that only copies the line into an in-memory queue; the "Logger" thread
// drains the queue into the real destinations, at least once a second, at
// once on a flush and once the queue is half full. The queue holds at most
// kQueueBytes (8 MiB, some 25,000 lines of 330 bytes): a line that finds it
// full, or no memory for a block, is dropped and counted
// (base_logging::CountDroppedLogLine: the first drop is said at once on
// standard error), and the thread that logged it goes on at once; nothing
// waits for room. A line longer than kMaxMessageBytes (512 KiB) is cut in
// the files this thread writes, and says so at its end (see below). A
// flush (Flush, or a forced write of an empty line) returns only after
// everything queued before it was written and the destination flushed; on
// the "Logger" thread itself it flushes directly.
// Once the end has begun (the exit, a fatal message: base/logger.h), a
// flush waits no longer than the end's deadline, on the steady clock.
// At exit the queue is drained before the log files are flushed; the exit
// handler needs no memory and throws nothing (a process that used its
// memory up still ends with its own status), and waits at most ten seconds
// in all for the "Logger" thread: every flush of the exit (the log sinks'
// flush among them) ends by one deadline; then the log files end
// (base_logging::EndLogFilesAtExit: nothing writes them again, so that an
// exit on a hung log device is the normal end within the bound), and one
// line on standard error counts every line not written ("Exiting with N
// log lines not written: ..."): those the thread had not written by then,
// those dropped, and those it lost for want of memory. That account closes
// the queue: the thread writes none of the lines it counted, and a line
// logged later (by a later exit handler, a static destructor, a thread
// still at work) goes straight to its log file, which writes it or counts
// it (base/logger.h), instead of waiting in the queue for a thread that
// nothing waits for any more.
//
// No failed allocation ends the "Logger" thread: a line whose writing runs
// out of memory (a log file begun at that line: its name, its header) is
// lost and counted, the first loss is said on standard error at once, and
// the thread goes on; a later line begins the file.
//
//   threadlogger::EnableThreadedLogging(base_logging::WARNING);  // INFO and WARNING
//
// The module initialiser "threadlogger" enables it at start-up when
// --threaded_logging is true (the default), for programs that link this
// library. With --disable_threaded_logging no severity is ever wrapped
// (the thread is still made). Once a severity is wrapped it stays wrapped.
//
// In a failure (base/signal-handler.h: the failing thread), the failing
// thread's lines, the crash report's among them, do not wait for the
// "Logger" thread, which may be the failing thread itself, nor for the
// queue's mutex, which the failing thread may hold: at its first line what
// is queued is written (by the failing thread itself when it is the
// "Logger" thread, else by a flush bounded to two seconds) and from then on
// its lines go straight to the destinations. Only when the "Logger" thread
// does not write the queue in time, and so may be stuck in a destination,
// do they keep going through the queue. A line written straight to a
// destination that reaches no file (the destination the failure
// interrupted the "Logger" thread writing, whose lock that write holds for
// good; a log file that runs out of memory as it is begun) is counted
// dropped, once, and the thread goes on.
//
// A child made by fork() has no "Logger" thread: there the wrappers write
// straight through, and what the parent had queued is left to the parent.
//
// Thread-safety: every function may be called from any thread. The wrapped
// destinations are called from the "Logger" thread and, for their log
// size, from the callers: they must be thread-safe (the log files are).
#ifndef THREAD_LOGGER_H_
#define THREAD_LOGGER_H_

#include <cstddef>
#include <cstdint>

#include "absl/flags/declare.h"
#include "absl/time/time.h"
#include "base/commandlineflags.h"
#include "base/logger.h"

DECLARE_V1_FLAG(bool, disable_threaded_logging);
// Registered with the logging layer's flags (base/logging.cc).
ABSL_DECLARE_FLAG(bool, threaded_logging);

namespace base_logging {
class Logger;
}  // namespace base_logging

namespace threadlogger {

// Threads every severity up to `severity` at least (also up to
// --logbuflevel, at most FATAL): starts the "Logger" thread on the first
// call and, once the module initialiser has run, wraps the severities not
// wrapped yet. Sets --threaded_logging.
void EnableThreadedLogging(int severity);

namespace internal {

// The data bytes of a queue block, and the largest record's message: a
// longer line is cut to it, its first bytes kept, and ends with
// " [line cut: N bytes not logged]" and its line feed (N: the bytes of its
// text not kept), so that the next line begins a line of its own.
inline constexpr size_t kBlockBytes = 32752;
inline constexpr size_t kMaxMessageBytes = base_logging::kMaxLogLineBytes;
// The queue's bound: the heap bytes of its blocks. Choice: 8 MiB, some
// 25,000 lines of 330 bytes, minutes of a busy evaluator's lines and far
// more than a second's: a slow disk loses nothing, a hung one costs 8 MiB
// at most (a flush's record, which holds no line, may pass it by a block
// for each thread that waits for its flush).
inline constexpr size_t kQueueBytes = size_t{8} << 20;

// A wrapper around `logger` (not owned) that queues to the "Logger" thread,
// which this starts when needed. For tests that wrap a recording
// destination of their own; the caller owns the result.
base_logging::Logger* NewThreadLogWrapperForTesting(base_logging::Logger* logger);

// The exit handler's flush of `wrapper`, one made by
// NewThreadLogWrapperForTesting (tests): needs no memory, throws nothing.
void FlushAtExitForTesting(base_logging::Logger* wrapper);

// How many queue blocks exist now (tests).
size_t QueueBlockCountForTesting();

// Sets how long the end waits for the "Logger" thread in all
// (base_logging::SetLogEndWait: 10 s unless set); starts the queue when
// needed. For the tests' evaluator (thread/logger_test_hooks.cc), which
// shortens it.
void SetExitFlushWaitForTesting(absl::Duration wait);

}  // namespace internal
}  // namespace threadlogger

#endif  // THREAD_LOGGER_H_
