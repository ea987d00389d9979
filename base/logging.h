// Leveled logging and fatal checks.
//
//   LOG(INFO) << "loaded " << n << " nodes";
//   VLOG(1) << "routing set-up";              // only when --v >= 1
//   LOG_EVERY_N(WARNING, 1000) << "...";       // the 1st, 1001st, ... time
//   LOG_EVERY_N_SEC(WARNING, 1.0) << "...";    // at most once a second
//   CHECK(ptr != nullptr) << "context";        // aborts when false
//   CHECK_EQ(a, b); CHECK_OK(status);
//
// A line has the form "Lmmdd hh:mm:ss.uuuuuu threadid file:line] message"
// with L one of I, W, E, F. Lines go to the logger of their severity (see
// base/logger.h); a FATAL line is flushed and the process aborts.
//
// Thread-safety: every macro may be used from any thread; a line is written
// with one call of the logger, so lines of different threads never mix.
#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

#include <atomic>
#include <cstdint>
#include <sstream>
#include <string>

#include "absl/status/status.h"

namespace base_logging {

enum LogSeverity : int { INFO = 0, WARNING = 1, ERROR = 2, FATAL = 3 };
constexpr int kNumSeverities = 4;

// Returns the verbose level set by --v.
int VerboseLevel();

// Builds one log line and hands it on when destroyed.
class LogMessage {
 public:
  LogMessage(const char* file, int line, int severity);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  // Writes the line; aborts the process for FATAL.
  ~LogMessage();

  std::ostream& stream() { return stream_; }

 protected:
  // Writes the line once; aborts for FATAL.
  void Flush();

  bool flushed_ = false;
  const char* file_;
  int line_;
  int severity_;
  std::ostringstream stream_;
};

// A FATAL message whose destructor never returns, so that the compiler knows
// CHECK failures end the function.
class LogMessageFatal : public LogMessage {
 public:
  LogMessageFatal(const char* file, int line);
  [[noreturn]] ~LogMessageFatal();
};

// Swallows a stream expression; used to make the macros below expressions of
// type void.
struct LogMessageVoidify {
  void operator&(std::ostream&) {}
};

// Counters behind the rate-limited macros, one per call site.
bool ShouldLogEveryN(std::atomic<int64_t>* counter, int64_t n);
bool ShouldLogEveryNSec(std::atomic<int64_t>* next_allowed_micros, double seconds);

// Returns "Check failed: <expr> (<a> vs. <b>) " for the CHECK_op macros.
template <typename A, typename B>
std::string* MakeCheckOpString(const A& a, const B& b, const char* expr) {
  std::ostringstream os;
  os << "Check failed: " << expr << " (" << a << " vs. " << b << ") ";
  return new std::string(os.str());
}

#define BASE_LOGGING_DEFINE_CHECK_OP(name, op)                                 \
  template <typename A, typename B>                                            \
  inline std::string* Check##name##Impl(const A& a, const B& b,                \
                                        const char* expr) {                    \
    if (a op b) return nullptr;                                                \
    return MakeCheckOpString(a, b, expr);                                      \
  }
BASE_LOGGING_DEFINE_CHECK_OP(EQ, ==)
BASE_LOGGING_DEFINE_CHECK_OP(NE, !=)
BASE_LOGGING_DEFINE_CHECK_OP(LT, <)
BASE_LOGGING_DEFINE_CHECK_OP(LE, <=)
BASE_LOGGING_DEFINE_CHECK_OP(GT, >)
BASE_LOGGING_DEFINE_CHECK_OP(GE, >=)
#undef BASE_LOGGING_DEFINE_CHECK_OP

// Holds the failure text of a CHECK_op for the duration of the statement.
class CheckOpMessage {
 public:
  CheckOpMessage(const char* file, int line, std::string* text)
      : message_(file, line) {
    message_.stream() << *text;
    delete text;
  }
  std::ostream& stream() { return message_.stream(); }

 private:
  LogMessageFatal message_;
};

std::string* CheckOkString(const absl::Status& status, const char* expr);

}  // namespace base_logging

#define BASE_LOG_SEVERITY_INFO ::base_logging::INFO
#define BASE_LOG_SEVERITY_WARNING ::base_logging::WARNING
#define BASE_LOG_SEVERITY_ERROR ::base_logging::ERROR
#define BASE_LOG_SEVERITY_FATAL ::base_logging::FATAL

#define LOG(severity) \
  ::base_logging::LogMessage(__FILE__, __LINE__, BASE_LOG_SEVERITY_##severity).stream()

#define LOG_IF(severity, condition) \
  !(condition) ? (void)0 : ::base_logging::LogMessageVoidify() & LOG(severity)

#define VLOG_IS_ON(level) (::base_logging::VerboseLevel() >= (level))
#define VLOG(level) LOG_IF(INFO, VLOG_IS_ON(level))

#define LOG_EVERY_N(severity, n)                                            \
  static std::atomic<int64_t> BASE_LOGGING_CONCAT(log_every_n_, __LINE__){0}; \
  LOG_IF(severity, ::base_logging::ShouldLogEveryN(                         \
                       &BASE_LOGGING_CONCAT(log_every_n_, __LINE__), (n)))

#define LOG_EVERY_N_SEC(severity, seconds)                                  \
  static std::atomic<int64_t> BASE_LOGGING_CONCAT(log_every_sec_, __LINE__){0}; \
  LOG_IF(severity, ::base_logging::ShouldLogEveryNSec(                      \
                       &BASE_LOGGING_CONCAT(log_every_sec_, __LINE__), (seconds)))

#define BASE_LOGGING_CONCAT_INNER(a, b) a##b
#define BASE_LOGGING_CONCAT(a, b) BASE_LOGGING_CONCAT_INNER(a, b)

#define CHECK(condition)                                              \
  (condition) ? (void)0                                               \
              : ::base_logging::LogMessageVoidify() &                 \
                    ::base_logging::LogMessageFatal(__FILE__, __LINE__) \
                            .stream()                                 \
                        << "Check failed: " #condition " "

#define BASE_CHECK_OP(name, op, a, b)                                        \
  while (std::string* _check_text = ::base_logging::Check##name##Impl(       \
             (a), (b), #a " " #op " " #b))                                   \
  ::base_logging::CheckOpMessage(__FILE__, __LINE__, _check_text).stream()

#define CHECK_EQ(a, b) BASE_CHECK_OP(EQ, ==, a, b)
#define CHECK_NE(a, b) BASE_CHECK_OP(NE, !=, a, b)
#define CHECK_LT(a, b) BASE_CHECK_OP(LT, <, a, b)
#define CHECK_LE(a, b) BASE_CHECK_OP(LE, <=, a, b)
#define CHECK_GT(a, b) BASE_CHECK_OP(GT, >, a, b)
#define CHECK_GE(a, b) BASE_CHECK_OP(GE, >=, a, b)

#define CHECK_OK(status_expr)                                                \
  while (std::string* _check_text =                                          \
             ::base_logging::CheckOkString((status_expr), #status_expr))     \
  ::base_logging::CheckOpMessage(__FILE__, __LINE__, _check_text).stream()

#ifdef NDEBUG
#define DCHECK(condition) \
  while (false) CHECK(condition)
#define DCHECK_EQ(a, b) \
  while (false) CHECK_EQ(a, b)
#define DCHECK_LT(a, b) \
  while (false) CHECK_LT(a, b)
#define DCHECK_LE(a, b) \
  while (false) CHECK_LE(a, b)
#define DCHECK_GE(a, b) \
  while (false) CHECK_GE(a, b)
#else
#define DCHECK(condition) CHECK(condition)
#define DCHECK_EQ(a, b) CHECK_EQ(a, b)
#define DCHECK_LT(a, b) CHECK_LT(a, b)
#define DCHECK_LE(a, b) CHECK_LE(a, b)
#define DCHECK_GE(a, b) CHECK_GE(a, b)
#endif

#endif  // BASE_LOGGING_H_
