// Leveled logging and fatal checks.
//
//   LOG(INFO) << "loaded " << n << " nodes";
//   LOG(LEVEL(severity)) << "...";             // a severity chosen at run time
//   VLOG(1) << "routing set-up";               // only when verbose level 1 is on
//   LOG_FIRST_N(WARNING, 3) << "...";          // the first 3 times
//   LOG_EVERY_N(WARNING, 1000) << "...";       // the 1st, 1001st, ... time
//   LOG_EVERY_N_SEC(WARNING, 1.0) << "...";    // at most once a second
//   LOG_EVERY_N_SEC_PER_TEXT(ERROR, 2.0, text) << text << detail;
//                                              // at most once per 2 s per text
//   CHECK(ptr != nullptr) << "context";        // ends the process when false
//   CHECK_EQ(a, b); CHECK_OK(status); p = CHECK_NOTNULL(p);
//   QCHECK(ok) << "bad configuration";         // exits with status 1, no trace
//   LOG(INFO).AtLocation(file, line) << "...";  // another location in the prefix
//
// A line has the form "Lmmdd hh:mm:ss.uuuuuu threadid file:line] message\n"
// with L one of I, W, E, F, the Linux thread id and the base name of the
// source file (see base/log_entry.h). The time is UTC until the logging
// library is initialised (InitializeLogLibrary), local time afterwards.
//
// Where a line goes:
//  - a message below `--minloglevel` is dropped (a FATAL one never is);
//  - standard error gets it while the library is not initialised, and
//    afterwards when its severity is at least the standard-error threshold
//    (`--stderrthreshold`, default ERROR; `--logtostderr` and
//    `--alsologtostderr` lower it to INFO); FATAL lines always;
//  - every registered LogSink gets it (base/log_sink.h); the per-severity
//    log destinations of base/logger.h are such sinks.
//
// FATAL (LOG(FATAL), a failed CHECK): for the first FATAL message of the
// process the fatal-message hook is called; the stack trace is collected
// (base/examine_stack.h: `--symbolize_stacktrace`, `--dump_stack_frames_limit`);
// the line and the trace are written to standard error and sent to the
// sinks; every sink is flushed; the SIGABRT stack-trace mark is set; then
// the process aborts. A quiet fatal (LOG(QFATAL), a failed QCHECK) writes
// its line the same way, without a stack trace, and exits with status 1.
// Either gives back the out-of-memory reserves (base/out_of_memory_reserve.h)
// first; when memory has run out even so, a check's values, the stack's
// names or the message's text may be left out (docs/crash_reports.md).
//
// Check texts: a failed check writes "Check failed: " + condition text
// (+ " (" a " vs. " b ")" for the comparisons) + " " + the streamed message;
// CHECK_NOTNULL writes "Check failed: '" + expression + "' Must be non-null";
// the raw check RAW_CHECK writes "Check %s failed: %s".
//
// Thread-safety: every macro may be used from any thread; a line reaches
// standard error with one write call, so lines of different threads never
// mix. Nothing here may be used in a signal handler except RAW_LOG.
#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <new>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

#include "absl/base/internal/raw_logging.h"
#include "absl/base/log_severity.h"
#include "absl/base/optimization.h"
#include "absl/flags/declare.h"
#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "base/log_entry.h"
#include "base/log_severity.h"
#include "base/log_sink.h"
#include "base/out_of_memory_reserve.h"
#include "base/vlog_is_on.h"

// Flags of the logging library (native flags of the flags library).
ABSL_DECLARE_FLAG(bool, logtostderr);      // standard error instead of log files
ABSL_DECLARE_FLAG(bool, alsologtostderr);  // standard error besides log files
ABSL_DECLARE_FLAG(int, stderrthreshold);   // default 2 (ERROR)
ABSL_DECLARE_FLAG(int, minloglevel);       // messages below are dropped
ABSL_DECLARE_FLAG(int, logbuflevel);       // default 0: above it, flush each line
ABSL_DECLARE_FLAG(int, v);                 // verbose level of files no vmodule matches
ABSL_DECLARE_FLAG(std::string, vmodule);   // per-file verbose levels

namespace base_logging {

namespace internal {
struct LogMessageData;
// How a message ends once written: returning (a FATAL one aborts all the
// same), or as a quiet fatal with exit status 1.
enum class MessageEnding { kNormal, kQuietFatal };
}  // namespace internal

// One log statement: collects the streamed text and hands the finished line
// on when destroyed. Made by the macros; direct use is for code that logs on
// behalf of another location (with AtLocation).
class LogMessage {
 public:
  // `file` must outlive the message (normally __FILE__). `severity` is
  // normalised (below 0 INFO, above 3 ERROR); FATAL ends the process.
  LogMessage(const char* file, int line, int severity);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  // Writes the line; for FATAL, ends the process.
  ~LogMessage();

  // Shows `file` and `line` in the prefix and the entry instead of the
  // statement's own location. `file` must outlive the message.
  LogMessage& AtLocation(absl::string_view file, int line);
  // Sends the line to `sink` as well (ToSinkAlso), or to `sink` instead of
  // standard error and the registered sinks (ToSinkOnly; a FATAL line still
  // reaches standard error). `sink` must outlive the message; null sends
  // nowhere extra.
  LogMessage& ToSinkAlso(LogSink* sink);
  LogMessage& ToSinkOnly(LogSink* sink);
  // Marks the line as written by VLOG(verbosity).
  LogMessage& WithVerbosity(int verbosity);
  // Writes the line even below `minloglevel`, as a FATAL line always is:
  // for the outcome of a check the user asked for (the heap checker's),
  // which the flag that thins out routine lines must not hide.
  LogMessage& IgnoringMinLogLevel();

  std::ostream& stream();

  template <typename T>
  LogMessage& operator<<(const T& value) {
    stream() << value;
    return *this;
  }
  // Text and integers, the bulk of what is logged, skip the stream's sentry
  // and locale while the stream is in its initial state; the bytes are the
  // same as through stream().
  LogMessage& operator<<(const char* text);
  LogMessage& operator<<(const std::string& text);
  LogMessage& operator<<(int value);
  LogMessage& operator<<(long value);
  LogMessage& operator<<(long long value);
  LogMessage& operator<<(unsigned int value);
  LogMessage& operator<<(unsigned long value);
  LogMessage& operator<<(unsigned long long value);
  LogMessage& operator<<(std::ostream& (*manipulator)(std::ostream&));
  LogMessage& operator<<(std::ios_base& (*manipulator)(std::ios_base&));

 protected:
  LogMessage(const char* file, int line, int severity, internal::MessageEnding ending);

  // Writes the line once; for FATAL it does not return.
  void Flush();

 private:
  internal::LogMessageData* data_;
};

// A FATAL message whose destructor never returns, so that the compiler
// knows that a failed CHECK ends the function.
class LogMessageFatal : public LogMessage {
 public:
  LogMessageFatal(const char* file, int line);
  // A failed CHECK_op: streams *failure, then deletes it.
  LogMessageFatal(const char* file, int line, std::string* failure);
  [[noreturn]] ~LogMessageFatal();
};

// A quiet FATAL message: the line without a stack trace, the sinks flushed,
// then exit status 1. No hook but the fatal-message hook runs, no abort.
class LogMessageQuietFatal : public LogMessage {
 public:
  LogMessageQuietFatal(const char* file, int line);
  LogMessageQuietFatal(const char* file, int line, std::string* failure);
  [[noreturn]] ~LogMessageQuietFatal();
};

// ---------------------------------------------------------------------------
// State of the logging library.

// Marks the library initialised: from now on the prefix shows local time and
// standard error receives only lines at or above the threshold. Later calls
// do nothing. Called once by start-up after the flags are parsed.
void InitializeLogLibrary();
bool IsLogLibraryInitialized();

// The standard-error threshold in force (see the top of this file). The
// `stderrthreshold` flag sets it; `logtostderr` and `alsologtostderr` set it
// to INFO while they are on.
int StderrThreshold();
void SetStderrThreshold(int severity);

// Called with the entry of the first FATAL message of the process (quiet
// ones included), in the failing thread, before the entry reaches standard
// error or any sink and before its stack trace is collected (the entry's
// stacktrace() is empty). Null removes the hook. The hook must not log at
// FATAL.
using FatalMessageHook = void (*)(const LogEntry& entry);
void SetFatalMessageHook(FatalMessageHook hook);

// The mark that tells the failure handling that the stack of the dying
// thread has been written already, so that SIGABRT prints no second one.
// A FATAL message sets it just before abort(); so may other code that dumps
// the stack before aborting.
void SuppressSigabrtStackTrace();
// Reads and clears the mark with one atomic exchange (async-signal-safe).
bool TakeSigabrtStackTraceSuppression();

// ---------------------------------------------------------------------------
// Implementation details of the macros.
namespace internal {

// Turns a streamed log expression into void, so that the macros are
// expressions that fit both branches of ?:.
struct Voidify {
  void operator&(const LogMessage&) const {}
  void operator&(std::ostream&) const {}
};

// Per-statement counters of the rate-limited macros; constant-initialised.
class FirstNState {
 public:
  bool ShouldLog(int64_t n);

 private:
  std::atomic<int64_t> count_{0};
};
class EveryNState {
 public:
  bool ShouldLog(int64_t n);

 private:
  std::atomic<int64_t> count_{0};
};
class EveryNSecState {
 public:
  bool ShouldLog(double seconds);

 private:
  std::atomic<int64_t> next_allowed_micros_{0};
};
// One EveryNSecState per distinct text: a table from text to the next time
// a line with that text may pass, made on the statement's first run and
// kept (like the statement's state) until the process ends. Lookups of a
// known text allocate nothing; a new text is copied once.
class EveryNSecPerTextState {
 public:
  bool ShouldLog(absl::string_view text, double seconds);

 private:
  struct Table;
  std::atomic<Table*> table_{nullptr};
};

// The failure text of the check `expr` when no memory was left to make it:
// a mark that the fatal message's constructor recognises, which then writes
// "Check failed: " + expr + " (its values could not be written: no memory
// was left for them) " (nothing is allocated, nothing is to be deleted).
std::string* CheckTextLost(const char* expr);

// "Check failed: <expr> (<a> vs. <b>) ", only ever built for a failure. The
// process ends with it: the text is made in the memory set aside for running
// out, given back first (base/out_of_memory_reserve.h), or else goes
// without the values (CheckTextLost).
template <typename A, typename B>
std::string* MakeCheckOpString(const A& a, const B& b, const char* expr) {
  ReleaseOutOfMemoryReserves();
  try {
    std::ostringstream os;
    os << "Check failed: " << expr << " (" << a << " vs. " << b << ") ";
    return new std::string(os.str());
  } catch (const std::bad_alloc&) {
    return CheckTextLost(expr);
  }
}

#define BASE_LOGGING_DEFINE_CHECK_OP(name, op)                                      \
  template <typename A, typename B>                                                 \
  inline std::string* Check##name##Impl(const A& a, const B& b, const char* expr) { \
    if (ABSL_PREDICT_TRUE(a op b)) return nullptr;                                  \
    return MakeCheckOpString(a, b, expr);                                           \
  }
BASE_LOGGING_DEFINE_CHECK_OP(EQ, ==)
BASE_LOGGING_DEFINE_CHECK_OP(NE, !=)
BASE_LOGGING_DEFINE_CHECK_OP(LT, <)
BASE_LOGGING_DEFINE_CHECK_OP(LE, <=)
BASE_LOGGING_DEFINE_CHECK_OP(GT, >)
BASE_LOGGING_DEFINE_CHECK_OP(GE, >=)
#undef BASE_LOGGING_DEFINE_CHECK_OP

// "Check failed: <expr> is OK (<status>) " for a failed status, else null.
std::string* CheckOkString(const absl::Status& status, const char* expr);

// The value of `logbuflevel`, kept by the flag's update callback: the log
// destinations read it for every line, without the flags library.
int LogBufLevel();

}  // namespace internal

// The text a failed CHECK_OK shows of its status: absl::Status::ToString()
// until the status layer installs its own (which leaves out what that layer
// keeps in private payloads). May be called from any thread.
using StatusTextFunction = std::string (*)(const absl::Status& status);
void SetStatusTextFunction(StatusTextFunction function);

namespace internal {

// CHECK_NOTNULL: `value` itself, or the process ends.
template <typename T>
T CheckNotNull(const char* file, int line, const char* failure, T&& value) {
  if (ABSL_PREDICT_FALSE(value == nullptr)) LogMessageFatal(file, line) << failure;
  return std::forward<T>(value);
}

}  // namespace internal
}  // namespace base_logging

namespace base_logging {

// Makes the calling thread's message data (what each of its log
// statements builds its line in, kept for the thread's life) unless it has
// it already, so that its log statements later need no memory of their
// own to begin: a thread that has it logs without throwing whatever memory
// is left (a line that finds no room is dropped and counted). Called by
// the runtime's threads as they start (thread/thread.h), before their
// creator goes on. Running out of memory here leaves the thread without
// it (its first log statement then tries again); throws nothing.
void PrepareThreadForLogging() noexcept;

}  // namespace base_logging

// Writes `message` to the task status file (base/auxiliary/task_status.h).
// A failure is logged at WARNING ("Couldn't write status file, msg: ...")
// and never reaches the caller.
void WriteStatusFileMessage(absl::string_view message);

// ---------------------------------------------------------------------------
// Start-up of logging and raw logging.
//
// Start-up runs, right after the command line is parsed:
//   logging_internal::SetLoggingFlagsParsed();
//   base_logging::InstallRawLogHooks();
//   std::function<void()> done = base_logging::Initialize();
// and runs `done`, when not empty, as its very last act.

namespace logging_internal {
// The flags-parsed mark: false until start-up has parsed the command line.
bool LoggingFlagsParsed();
void SetLoggingFlagsParsed();
}  // namespace logging_internal

namespace base_logging {

// Sets logging up once the flags are parsed: an explicit `stderrthreshold`
// wins over the one `logtostderr`/`alsologtostderr` imply, and the library
// counts as initialised from now on (local time in the prefix, standard error
// only at or above the threshold). Without the flags-parsed mark the process
// ends with the raw fatal "Check logging_internal::LoggingFlagsParsed()
// failed: base_logging::Initialize() must be called after flag parsing".
// Returns a completion callback to run when not empty; it is always empty.
// Call once, from start-up.
std::function<void()> Initialize();

// Installs the raw-logging hooks, once per process (later calls do nothing;
// a static initialiser makes the first). From then on a RAW_LOG line carries
// the standard prefix followed by "RAW: " (before, "[file : line] RAW: "). A
// raw line is suppressed when it is INFO or WARNING below the standard-error
// threshold after Initialize, or below `minloglevel`. A FATAL raw message,
// written or not, records the crash reason, writes the stack to standard
// error, sets the SIGABRT stack-trace mark and aborts.
void InstallRawLogHooks();

// Why the process is dying, as the first fatal message recorded it (a
// FATAL log message or a fatal raw message). It lives in static memory, so
// a core file holds it. The texts stay valid until the process ends.
struct CrashReason {
  static constexpr int kMaxDepth = 128;
  static constexpr int kMaxTracingContext = 511;
  const char* filename = nullptr;
  int32_t filename_len = 0;
  int32_t line = 0;
  const char* message = nullptr;  // without the line's prefix
  int32_t message_len = 0;
  void* stack[kMaxDepth] = {};
  int32_t depth = 0;
  // The description of the failing thread's tracing context, NUL-terminated;
  // empty when it has none.
  char tracing_context[kMaxTracingContext + 1] = {};
};
// Publishes `reason` (which must live until the process ends) unless one was
// published before; returns whether it was. Async-signal-safe.
bool PublishCrashReason(const CrashReason* reason);
// The published reason, or null.
const CrashReason* GetCrashReason();

// Fills the process's one crash record and publishes it, unless a fatal
// message filled it before (then returns false and touches nothing): the
// location, the message, the tracing-context text (cut to 511 bytes) and
// the calling thread's stack, leaving out this function's frame and `skip`
// more. The file name and the message are copied into the record (cut to
// 1,023 and 4,095 bytes), since what they point to is gone by the time a
// core file is read. Async-signal-safe.
bool RecordCrashReason(absl::string_view file, int line, absl::string_view message,
                       absl::string_view tracing_context, int skip);

// Receives the absl libraries' own diagnostics and logs them as ordinary
// lines at `severity` (4 and above as ERROR, below 0 as INFO), showing `file`
// and `line` in the prefix. FATAL ends the process. Installed before main.
void LogInternalMessage(absl::LogSeverity severity, const char* file, int line,
                        const std::string& message);

}  // namespace base_logging

// ---------------------------------------------------------------------------
// The macros.

#define BASE_LOGGING_MESSAGE_INFO \
  ::base_logging::LogMessage(__FILE__, __LINE__, ::base_logging::INFO)
#define BASE_LOGGING_MESSAGE_WARNING \
  ::base_logging::LogMessage(__FILE__, __LINE__, ::base_logging::WARNING)
#define BASE_LOGGING_MESSAGE_ERROR \
  ::base_logging::LogMessage(__FILE__, __LINE__, ::base_logging::ERROR)
#define BASE_LOGGING_MESSAGE_FATAL ::base_logging::LogMessageFatal(__FILE__, __LINE__)
#define BASE_LOGGING_MESSAGE_QFATAL ::base_logging::LogMessageQuietFatal(__FILE__, __LINE__)
#define BASE_LOGGING_MESSAGE_LEVEL(severity) \
  ::base_logging::LogMessage(__FILE__, __LINE__, (severity))

// LOG(INFO), LOG(WARNING), LOG(ERROR), LOG(FATAL), LOG(QFATAL), LOG(LEVEL(n)).
#define LOG(severity) BASE_LOGGING_MESSAGE_##severity

#define LOG_IF(severity, condition) \
  !(condition) ? (void)0 : ::base_logging::internal::Voidify() & LOG(severity)

// The state of one statement, shared by every thread that runs it.
#define BASE_LOGGING_STATEMENT_STATE(Type) \
  ([]() -> Type& {                          \
    static constinit Type state;            \
    return state;                           \
  }())

// The first `n` times the statement runs.
#define LOG_FIRST_N(severity, n)                                                       \
  LOG_IF(severity,                                                                     \
         BASE_LOGGING_STATEMENT_STATE(::base_logging::internal::FirstNState).ShouldLog(n))
// The 1st, (n+1)th, (2n+1)th, ... time; every time for n <= 1.
#define LOG_EVERY_N(severity, n)                                                       \
  LOG_IF(severity,                                                                     \
         BASE_LOGGING_STATEMENT_STATE(::base_logging::internal::EveryNState).ShouldLog(n))
// The first time, then at most once per `seconds` (a double); every time for
// seconds <= 0.
#define LOG_EVERY_N_SEC(severity, seconds)                                           \
  LOG_IF(severity, BASE_LOGGING_STATEMENT_STATE(::base_logging::internal::EveryNSecState) \
                       .ShouldLog(seconds))
// LOG_EVERY_N_SEC with one limit per value of `text` (a string_view, read
// once per run): the first line with a given text passes, then at most one
// per `seconds` with that text, while lines with other texts keep their own
// limits. Suppressed lines are dropped. The statement writes only what is
// streamed, so callers stream the text themselves, normally first:
//   LOG_EVERY_N_SEC_PER_TEXT(ERROR, 2.0, text) << text << proto.ShortDebugString();
// The texts are meant to be a small fixed set (the constant texts of one
// call site's callers): every distinct text keeps an entry for good.
#define LOG_EVERY_N_SEC_PER_TEXT(severity, seconds, text)                                \
  LOG_IF(severity,                                                                      \
         BASE_LOGGING_STATEMENT_STATE(::base_logging::internal::EveryNSecPerTextState)   \
             .ShouldLog((text), (seconds)))

#define VLOG(level)                                                         \
  !VLOG_IS_ON(level) ? (void)0                                              \
                     : ::base_logging::internal::Voidify() &                \
                           ::base_logging::LogMessage(__FILE__, __LINE__,   \
                                                      ::base_logging::INFO) \
                               .WithVerbosity(level)

// Checks. The condition is evaluated once; the streamed message only on
// failure.
#define BASE_LOGGING_CHECK(condition, Message)                               \
  ABSL_PREDICT_TRUE(condition)                                               \
  ? (void)0                                                                  \
  : ::base_logging::internal::Voidify() & Message(__FILE__, __LINE__)        \
                                              << "Check failed: " #condition " "

#define BASE_LOGGING_CHECK_OP(name, op, a, b, Message)                              \
  while (std::string* base_logging_check_failure =                                   \
             ::base_logging::internal::Check##name##Impl((a), (b), #a " " #op " " #b)) \
  Message(__FILE__, __LINE__, base_logging_check_failure)

#define BASE_LOGGING_CHECK_OK(status_expr, Message)                                   \
  while (std::string* base_logging_check_failure =                                     \
             ::base_logging::internal::CheckOkString((status_expr), #status_expr))     \
  Message(__FILE__, __LINE__, base_logging_check_failure)

#define CHECK(condition) BASE_LOGGING_CHECK(condition, ::base_logging::LogMessageFatal)
#define CHECK_EQ(a, b) BASE_LOGGING_CHECK_OP(EQ, ==, a, b, ::base_logging::LogMessageFatal)
#define CHECK_NE(a, b) BASE_LOGGING_CHECK_OP(NE, !=, a, b, ::base_logging::LogMessageFatal)
#define CHECK_LT(a, b) BASE_LOGGING_CHECK_OP(LT, <, a, b, ::base_logging::LogMessageFatal)
#define CHECK_LE(a, b) BASE_LOGGING_CHECK_OP(LE, <=, a, b, ::base_logging::LogMessageFatal)
#define CHECK_GT(a, b) BASE_LOGGING_CHECK_OP(GT, >, a, b, ::base_logging::LogMessageFatal)
#define CHECK_GE(a, b) BASE_LOGGING_CHECK_OP(GE, >=, a, b, ::base_logging::LogMessageFatal)
#define CHECK_OK(status_expr) BASE_LOGGING_CHECK_OK(status_expr, ::base_logging::LogMessageFatal)
#define CHECK_NOTNULL(value)                                          \
  ::base_logging::internal::CheckNotNull(__FILE__, __LINE__,          \
                                         "Check failed: '" #value "' Must be non-null", \
                                         (value))

// Quiet checks: the same texts, then exit status 1 without a stack trace.
#define QCHECK(condition) BASE_LOGGING_CHECK(condition, ::base_logging::LogMessageQuietFatal)
#define QCHECK_EQ(a, b) BASE_LOGGING_CHECK_OP(EQ, ==, a, b, ::base_logging::LogMessageQuietFatal)
#define QCHECK_NE(a, b) BASE_LOGGING_CHECK_OP(NE, !=, a, b, ::base_logging::LogMessageQuietFatal)
#define QCHECK_LT(a, b) BASE_LOGGING_CHECK_OP(LT, <, a, b, ::base_logging::LogMessageQuietFatal)
#define QCHECK_LE(a, b) BASE_LOGGING_CHECK_OP(LE, <=, a, b, ::base_logging::LogMessageQuietFatal)
#define QCHECK_GT(a, b) BASE_LOGGING_CHECK_OP(GT, >, a, b, ::base_logging::LogMessageQuietFatal)
#define QCHECK_GE(a, b) BASE_LOGGING_CHECK_OP(GE, >=, a, b, ::base_logging::LogMessageQuietFatal)
#define QCHECK_OK(status_expr) \
  BASE_LOGGING_CHECK_OK(status_expr, ::base_logging::LogMessageQuietFatal)

// Debug checks: compiled, but never evaluated, under NDEBUG.
#ifdef NDEBUG
#define DCHECK(condition) \
  while (false) CHECK(condition)
#define DCHECK_EQ(a, b) \
  while (false) CHECK_EQ(a, b)
#define DCHECK_NE(a, b) \
  while (false) CHECK_NE(a, b)
#define DCHECK_LT(a, b) \
  while (false) CHECK_LT(a, b)
#define DCHECK_LE(a, b) \
  while (false) CHECK_LE(a, b)
#define DCHECK_GT(a, b) \
  while (false) CHECK_GT(a, b)
#define DCHECK_GE(a, b) \
  while (false) CHECK_GE(a, b)
#else
#define DCHECK(condition) CHECK(condition)
#define DCHECK_EQ(a, b) CHECK_EQ(a, b)
#define DCHECK_NE(a, b) CHECK_NE(a, b)
#define DCHECK_LT(a, b) CHECK_LT(a, b)
#define DCHECK_LE(a, b) CHECK_LE(a, b)
#define DCHECK_GT(a, b) CHECK_GT(a, b)
#define DCHECK_GE(a, b) CHECK_GE(a, b)
#endif

// Raw logging, for code that cannot allocate or lock (signal handlers,
// low-level start-up): printf-style, straight to standard error with one
// write, the prefix "[file : line] RAW: " until start-up installs its hooks.
// A FATAL raw message aborts.
#define RAW_LOG(severity, ...) ABSL_RAW_LOG(severity, __VA_ARGS__)
// Writes "Check <condition> failed: <message>" at FATAL when false.
#define RAW_CHECK(condition, message) ABSL_RAW_CHECK(condition, message)

#endif  // BASE_LOGGING_H_
