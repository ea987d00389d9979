#include "base/logging.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "absl/flags/flag.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/logger.h"

ABSL_FLAG(int, v, 0, "Show all VLOG(m) messages for m <= this.");

namespace base_logging {
namespace {

// Writes to standard error with one write call per line.
class StderrLogger final : public Logger {
 public:
  void Write(bool /*force_flush*/, absl::string_view line) override {
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
    size_.fetch_add(line.size(), std::memory_order_relaxed);
  }
  void Flush() override {}
  uint64_t LogSize() override { return size_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> size_{0};
};

StderrLogger* DefaultLogger() {
  static StderrLogger* logger = new StderrLogger;
  return logger;
}

std::atomic<Logger*> g_loggers[kNumSeverities];

const char* Basename(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}

int64_t NowMicros() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

}  // namespace

int VerboseLevel() { return absl::GetFlag(FLAGS_v); }

Logger* GetLoggerForSeverity(int severity) {
  if (severity < 0) severity = 0;
  if (severity >= kNumSeverities) severity = kNumSeverities - 1;
  Logger* logger = g_loggers[severity].load(std::memory_order_acquire);
  return logger != nullptr ? logger : DefaultLogger();
}

Logger* SetLoggerForSeverity(int severity, Logger* logger) {
  if (severity < 0 || severity >= kNumSeverities) return nullptr;
  Logger* previous = g_loggers[severity].exchange(logger);
  return previous != nullptr ? previous : DefaultLogger();
}

std::string FormatLogPrefix(int severity, const char* file, int line) {
  static constexpr char kLetters[] = {'I', 'W', 'E', 'F'};
  if (severity < 0) severity = 0;
  if (severity >= kNumSeverities) severity = kNumSeverities - 1;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm_time;
  localtime_r(&tv.tv_sec, &tm_time);
  return absl::StrFormat("%c%02d%02d %02d:%02d:%02d.%06d %d %s:%d] ",
                         kLetters[severity], tm_time.tm_mon + 1,
                         tm_time.tm_mday, tm_time.tm_hour, tm_time.tm_min,
                         tm_time.tm_sec, static_cast<int>(tv.tv_usec),
                         static_cast<int>(::syscall(SYS_gettid)),
                         Basename(file), line);
}

LogMessage::LogMessage(const char* file, int line, int severity)
    : file_(file), line_(line), severity_(severity) {}

LogMessage::~LogMessage() { Flush(); }

void LogMessage::Flush() {
  if (flushed_) return;
  flushed_ = true;
  std::string text = FormatLogPrefix(severity_, file_, line_);
  text += stream_.str();
  if (text.empty() || text.back() != '\n') text += '\n';
  const int top = severity_ < 0 ? 0 : (severity_ >= kNumSeverities ? kNumSeverities - 1 : severity_);
  Logger* last = nullptr;
  for (int s = top; s >= 0; --s) {
    Logger* logger = GetLoggerForSeverity(s);
    if (logger == last) continue;  // one destination gets each line once
    logger->Write(severity_ >= ERROR, text);
    last = logger;
  }
  if (severity_ >= FATAL) {
    for (int s = 0; s < kNumSeverities; ++s) GetLoggerForSeverity(s)->Flush();
    std::abort();
  }
}

LogMessageFatal::LogMessageFatal(const char* file, int line)
    : LogMessage(file, line, FATAL) {}

LogMessageFatal::~LogMessageFatal() {
  Flush();
  std::abort();  // not reached: Flush aborts for FATAL
}

bool ShouldLogEveryN(std::atomic<int64_t>* counter, int64_t n) {
  const int64_t count = counter->fetch_add(1, std::memory_order_relaxed);
  return n <= 1 || count % n == 0;
}

bool ShouldLogEveryNSec(std::atomic<int64_t>* next_allowed_micros,
                        double seconds) {
  const int64_t now = NowMicros();
  int64_t next = next_allowed_micros->load(std::memory_order_relaxed);
  if (now < next) return false;
  const int64_t period = static_cast<int64_t>(seconds * 1e6);
  return next_allowed_micros->compare_exchange_strong(next, now + period);
}

std::string* CheckOkString(const absl::Status& status, const char* expr) {
  if (status.ok()) return nullptr;
  return new std::string(absl::StrCat("Check failed: ", expr, " is OK (",
                                      status.ToString(), ") "));
}

}  // namespace base_logging
