// Log files: one per severity, and the per-severity log destinations.
//
// Once logging is set up (base_logging::Initialize, base/logging.h), every
// severity has a log file, created at its first line in the first usable
// log directory (base/log_file_flags.h) as
//   <dir>/<program>.<host>.<user>.log.<SEVERITY>.<yyyymmdd-hhmmss>.<pid>
// with a six-line header, and a relative symbolic link <dir>/<program>.<SEVERITY>
// to it (also an absolute one under `--log_link`). A line goes to the file
// of its own severity and of every lower one, so the INFO file holds every
// line. Lines are buffered (kLogFileBufferBytes per file, written to the
// file's descriptor; no stdio stream, which the C library would write at
// exit from the main thread) and flushed after `--logbufsecs` seconds or
// 1,000,000 bytes, and at once above `--logbuflevel`. A file of
// `--max_log_size` MiB or more is closed and a new one begun (not within a
// second of its creation). With `--stop_logging_if_full_disk`, lines are
// dropped from a full disk until the next flush time. `--logtostderr`
// switches the files off (and on again when it is cleared).
//
// A severity's destination is a Logger; another one may be installed in
// place of the file (to move the writing to another thread, or to capture
// lines in a test):
//
//   Logger* file = GetLoggerForSeverity(INFO, /*create=*/true);
//   SetLoggerForSeverity(INFO, new QueueingLogger(file));  // owned from now on
//
// Ownership: a Logger installed with SetLoggerForSeverity is owned by the
// logging layer and deleted when it is replaced, unless it was handed out
// by GetLoggerForSeverity (which file destinations always are). A caller
// that keeps ownership of its own Logger calls GetLoggerForSeverity right
// after installing it.
//
// The end of the process. Every wait of the end for the log files (the
// exit's, a fatal message's flush) ends by one deadline on the steady
// clock, taken when the end begins (BeginLogEnd: LogEndWait(), 10 s, from
// then). Once the end has begun, a line or flush that finds its file's lock
// held (a thread stuck in a write to a hung log device) waits for it no
// longer than that deadline, and drops the line. The exit ends with
// EndLogFilesAtExit: the last flush of the files, within the deadline, from
// the exiting thread (a line logged after it is written through at once);
// once the deadline has passed, no log file is written again, by any
// thread; and one line on standard error counts every line not written
// ("Exiting with N log lines not written: ..."). A program with a thread
// that writes the files (thread/logger.h) calls it from that thread's exit
// handler, after its own wait; in any other program the log files' own exit
// handler calls it.
//
// Every line that reaches no file is counted: a line that a destination
// drops for want of room (a bounded queue that is full) or of memory is
// counted by CountDroppedLogLine, whose first call says so at once on
// standard error; a line that a log file could not take (no file could be
// begun, the disk was full, a write failed: "File too large" past the
// file-size limit, say) by CountFailedLogLines, likewise; the exit's line
// adds them up.
//
// Thread-safety: every function may be called from any thread. A Logger's
// Write may be called from several threads at once and must serialise
// itself.
#ifndef BASE_LOGGER_H_
#define BASE_LOGGER_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "base/deadline_worker.h"

namespace base_logging {

// The bytes a log file buffers before it writes them to its descriptor.
// Choice: 4 KiB, the size of the stdio buffer it replaces (a file system
// block), so that lines reach the file as often as before; it is part of
// the file's record, made once, so that no line waits for an allocation.
inline constexpr size_t kLogFileBufferBytes = 4096;

class Logger {
 public:
  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  virtual ~Logger() = default;

  // Appends one formatted line (`length` bytes, ending in "\n") of a message
  // made at `timestamp` (seconds since the epoch). `force_flush` asks that
  // the line reach its destination before the call returns; it is set for
  // lines above `--logbuflevel`.
  virtual void Write(bool force_flush, int64_t timestamp, const char* message,
                     uint32_t length) = 0;
  virtual void Flush() = 0;
  // Bytes written to the current destination (a log file: since it was
  // begun, header included).
  virtual uint32_t LogSize() = 0;
  // A further operation that wrappers inherit; it does nothing here.
  virtual void Reserved() {}
};

// The destination of `severity` (below 0 INFO, above 3 ERROR), or null.
// With `create`, the severity's log file destination is made when there is
// none and log files are on. The Logger returned is handed out: it stays
// valid until the process ends and is never deleted by this layer.
Logger* GetLoggerForSeverity(int severity, bool create);

// Installs `logger` as the destination of `severity` (null removes it). A
// Logger earlier returned by GetLoggerForSeverity goes back in as it was;
// any other is owned from now on (see the top of this file).
void SetLoggerForSeverity(int severity, Logger* logger);

// The log-files switch (on at first), which `--logtostderr` sets. Once
// logging is set up, turning it on registers the four destinations and
// turning it off unregisters them.
void SetLogFilesEnabled(bool enabled);
bool LogFilesEnabled();

// Makes and registers the four severities' destinations, unless log files
// are off. Called once, by base_logging::Initialize.
void RegisterLogFileSinks();

// Flushes the buffered lines of the four log files: for a dying process,
// in which another thread may hold a file's lock. A file whose lock is free
// is flushed under it; one whose lock is held (by the dying thread itself,
// or by a thread in a write) is flushed without it, and what it had
// buffered is claimed first, so that the holder does not write the same
// bytes again. Does nothing while log files are off, or once the exit has
// ended them (EndLogFilesAtExit past the end's deadline).
void FlushAllLogFiles();

// ---------------------------------------------------------------------------
// The end (see the top of this file). None of these allocates or throws.

// The steady clock (CLOCK_MONOTONIC) in nanoseconds: the clock of every
// deadline of the end.
int64_t SteadyNowNanos() noexcept;
// No deadline: the end has not begun.
inline constexpr int64_t kNoLogEndDeadline = INT64_MAX;

// How long the end waits for the log files in all: 10 s unless set (tests
// shorten it). Long enough for a slow disk, short of the exit watcher's
// 30 s (thread/watchdog.h), which would end the process by SIGTRAP.
absl::Duration LogEndWait() noexcept;
void SetLogEndWait(absl::Duration wait) noexcept;

// Begins the end, once: its deadline is LogEndWait() from the first call.
// Returns the deadline (steady-clock nanoseconds).
int64_t BeginLogEnd() noexcept;
// The end's deadline, kNoLogEndDeadline before the end began.
int64_t LogEndDeadline() noexcept;

// The end of the process begins: the exit watcher's count
// (SetProcessExiting, base/signal-handler.h, thread/watchdog.h) and the
// end (BeginLogEnd), so that what follows with the log files, standard
// error and other files ends by the end's deadline, and the process by the
// watcher's. Called first by every path that ends the process: a fatal
// message, a raw fatal message (its prefix hook, before its line), a fatal
// message with no memory left, an exception nobody catches, the CPU-time
// limit's handler, the heap check at exit, a start-up refusal of the
// evaluator. Returns the end's deadline. Async-signal-safe.
int64_t BeginTheEnd() noexcept;

// Counts a line that a destination dropped: no room (a full queue) or no
// memory was left for it. The first drop of the process is said at once on
// standard error. Async-signal-safe.
void CountDroppedLogLine() noexcept;
// The lines dropped so far.
int64_t DroppedLogLines() noexcept;

// Counts `lines` lines that a log file could not take: no file could be
// begun for them (`error` 0: "Could not open any log file." says why), the
// disk was full, or a write of their bytes failed with `error` (a line
// written in part counts: it is not whole in the file). The first such
// failure of the process with an error says so at once on standard error.
// Allocates nothing; async-signal-safe.
void CountFailedLogLines(int64_t lines, int error) noexcept;
// The lines counted by CountFailedLogLines so far.
int64_t FailedLogLines() noexcept;

// ---------------------------------------------------------------------------
// Copies of log lines on standard error (--stderrthreshold, a fatal
// message's line and stack) and cut lines.

// How long a copy on standard error may hold the thread that logs it, until
// the end begins (from then on, the end's deadline bounds it).
// Choice: 100 ms: a terminal or a pipe whose reader reads takes a line in
// well under a millisecond, and a request is not held noticeably longer;
// a reader that has stopped (a full pipe, a terminal on hold) costs each
// copy nothing more once one copy has waited this long (see below).
inline constexpr absl::Duration kStderrCopyWait = absl::Milliseconds(100);

// The deadline (steady-clock nanoseconds) of a copy on standard error that
// begins now: kStderrCopyWait from now, and once the end has begun a share
// of the end's bound of its own (kShareOfTheEnd: 1 s of the default 10 s),
// whatever is left of that bound. A line goes to its log files first, and
// its copy after: a standard error that takes nothing costs the end that
// share, never the log files' bound, and log files that use up their bound
// (a hung log device) still leave the copy its share, so that a fatal
// error still says why on standard error. Async-signal-safe.
int64_t StderrCopyDeadline() noexcept;

// Copies `text` (a log line, or a fatal message's stack trace) to standard
// error through the standard-error writer (base/stderr_writer.h), whose
// thread the caller waits for until StderrCopyDeadline(): standard error
// as a pipe or a terminal
// that nobody reads, or a file on a device that hangs, holds that thread,
// not the caller; while it is held, later copies are not made, and do not
// wait. A copy that was not made whole in time (or whose write failed) is
// counted, the first one said at once on standard error when it takes it,
// and the count said by the exit's line; its line stays whole in its log
// files. Returns whether the copy was made. Allocates nothing.
bool CopyLogLineToStderr(absl::string_view text) noexcept;

// The same for a piece of a text written as it is made (a stack trace as
// it is walked: a StackTraceWriter of base/examine_stack.h): not counted.
// Each piece is written whole or not at all: a piece is to be whole lines.
void CopyTextToStderr(const char* text, void* argument) noexcept;

// The same for one line made of `pieces` (the last ends it with its line
// feed), put together in a buffer of the stack of kJoinedCopyBytes and
// written as one text, so that nothing is glued to a part of it: a longer
// line is cut, and ends with the note a cut log line ends with
// (CutLogLine). Not counted. Allocates nothing.
inline constexpr size_t kJoinedCopyBytes = 4096;
void CopyLineToStderr(std::initializer_list<absl::string_view> pieces) noexcept;

// The longest line given to the log files whole where a line must fit a
// buffer (the "Logger" thread's queue, the end's worker): a longer one is
// cut to it (CutLogLine). Choice: 512 KiB, far more than any line the
// evaluator logs but one naming a huge outside text.
inline constexpr size_t kMaxLogLineBytes = size_t{512} << 10;
// The bytes a cut line's note takes at most.
inline constexpr size_t kCutLogLineNoteBytes = 64;
// The line of `length` bytes at `line` (ending in its line feed) cut to fit
// in `limit` bytes (REQUIRES: limit >= kCutLogLineNoteBytes): *kept gets
// the bytes kept from its start, never a part of a UTF-8 character (the cut
// comes up to three bytes earlier, at the character's first byte), and
// `note` (kCutLogLineNoteBytes of room) the note that follows them and ends
// the line, " [line cut: N bytes not logged]\n", N the bytes of the line
// left out (its line feed aside). Returns the note's length, 0 when the
// whole line fits (*kept = length); *kept plus it is at most `limit`.
// Reads no byte of `line` at or past `limit`. Allocates nothing.
size_t CutLogLine(const char* line, size_t length, size_t limit, char* note,
                  size_t* kept) noexcept;

// Makes the threads that keep the end within its bound on a hung log
// device or standard error (base/deadline_worker.h): the end's worker,
// which does the log files' work once the end has begun, the worker of
// other work of the end (StartWorkerForTheEnd, below) and the
// standard-error writer (base/stderr_writer.h). Returns whether all run.
// Made where a thread may be made, before the end: by the "Logger"
// thread's start (thread/logger.h) and by programs that want the bound
// without it (the evaluator). Choice: not by start-up for every program:
// a program without them keeps the thread count it had (a test process
// that forks, a program that reloads its data into huge pages only while
// it has one thread, a core's list of threads); its end writes the log
// files, its other files and standard error itself, as before there were
// workers. When one cannot be made, *not_made (when not null) names the
// first that could not, with the system's reason (a process limit, ulimit
// -u: EAGAIN); a program whose promises rest on them refuses to start
// (RefuseToStartWithoutThread, below).
struct ThreadNotMade {
  const char* name = nullptr;  // the thread's name
  int error = 0;               // pthread_create's error
};
bool StartEndWriters(ThreadNotMade* not_made = nullptr) noexcept;

// Ends the process at its start, because the thread `name` (a thread of
// the runtime, or one that keeps a bound the program promises) could not
// be made for the errno `error`: the end begins, and one quiet fatal line,
// "Cannot start the runtime's <name> thread: <the system's text>", with a
// hint at the process limit for EAGAIN, goes to the log files and standard
// error; exit status 1, no crash report (LOG(QFATAL)).
//
// The line is short (under 300 bytes with its prefix, less than a pipe's
// atomic write, PIPE_BUF): without the standard-error writer its copy is
// written only once standard error takes bytes, within the end's deadline
// (base/stderr_writer.h), and a pipe that takes bytes then takes all of
// it, so that even a pipe its reader left nearly full holds it no longer.
// Without the end's worker, a log device that hangs holds the line until
// the exit watcher ends the process (docs/protocol.md).
[[noreturn]] void RefuseToStartWithoutThread(const char* name, int error);

// Other work of the end on a device that may hang (the task status file,
// a leak report's files) is done by a worker of its own ("EndFiles"; not
// the log files' worker: a device that holds the one must not hold the
// other's lines or files). Each call waits for it no longer than a tenth
// of the end's bound (LogEndWait), nor past the end's deadline.
// Choice: a tenth (1 s of the default 10 s): a file on a device that
// stopped answering holds the worker, and every later call fails at once,
// so that it costs the end one tenth of its bound, and a fatal message's
// own line, its copy on standard error and the log files keep the rest; a
// file on a device that answers takes a few milliseconds.
inline constexpr int kShareOfTheEnd = 10;
// The bytes a call hands the worker at most.
inline constexpr size_t kBytesForTheEnd = size_t{64} << 10;

// Makes that worker's thread unless it runs already; returns whether it
// runs. StartEndWriters calls it, and so does the heap check when it is
// on: RunForTheEnd makes no thread.
bool StartWorkerForTheEnd() noexcept;

// Runs `job` with `arguments` and a copy of the `length` bytes at `bytes`,
// followed by the `tail_length` bytes at `tail`, on that worker, waiting
// for it as said above; with kDone, *result (when not null) is what the job
// returned. Returns the outcome (base/deadline_worker.h): kNoWorker when
// the end has not begun, or there is no worker, or the caller is the
// worker, or the bytes are more than kBytesForTheEnd (the caller then does
// the work itself, or not); kNotRun when the wait ended first or the worker
// is held in work that overran; kOverran when the job began but had not
// ended (it goes on, with its own copy of the bytes: a pointer among its
// arguments must stay valid). Allocates nothing; may be called from a
// signal handler.
DeadlineWorker::Outcome RunForTheEnd(DeadlineWorker::Job job,
                                     const DeadlineWorker::Arguments& arguments,
                                     const char* bytes, size_t length, const char* tail,
                                     size_t tail_length, int* result) noexcept;
inline DeadlineWorker::Outcome RunForTheEnd(DeadlineWorker::Job job,
                                            const DeadlineWorker::Arguments& arguments,
                                            const char* bytes, size_t length,
                                            int* result = nullptr) noexcept {
  return RunForTheEnd(job, arguments, bytes, length, nullptr, 0, result);
}

// What a thread that writes the log files for others (thread/logger.h)
// could not do by the end's deadline, for the exit's account.
struct LogWriterAccount {
  // Whether such a thread exists: EndLogFilesAtExit is then left to its
  // exit handler.
  bool present = false;
  // Lines it had not handed to their files when its wait ended (0 when it
  // wrote everything in time). Lines in a write that had not returned are
  // its destination's to count (a log file counts them).
  int64_t not_written = 0;
  // Lines it lost for want of memory while writing them.
  int64_t lost = 0;
};

// Says that a thread writes the log files and will call EndLogFilesAtExit
// from its exit handler: the log files' own exit handler then does not.
void LeaveLogFilesExitToWriter() noexcept;

// The exit's last step for the log files, once (later calls do nothing):
// begins the end (BeginLogEnd) when it has not begun; before the end's
// deadline, flushes from the calling thread each file whose lock it gets by
// the deadline, and from then on writes each later line through at once;
// once the deadline has passed, flushes nothing and ends the files (no line
// is written to them again, by any thread: the device a writer hangs on may
// be theirs); says on standard error how many lines reached no file: those of `writer`,
// those left in the files' buffers or in a write that did not return (a
// hung log device), and those dropped.
void EndLogFilesAtExit(const LogWriterAccount& writer) noexcept;

}  // namespace base_logging

#endif  // BASE_LOGGER_H_
