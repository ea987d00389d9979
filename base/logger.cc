#include "base/logger.h"

#include <atomic>

#include "absl/base/thread_annotations.h"
#include "absl/flags/flag.h"
#include "absl/synchronization/mutex.h"
#include "base/log_sink.h"
#include "base/logging.h"

namespace base_logging {
namespace {

// Hands the entries of one severity and above to an installed Logger.
class LoggerBridge final : public LogSink {
 public:
  LoggerBridge(int severity, Logger* logger) : severity_(severity), logger_(logger) {}

  void Send(const LogEntry& entry) override {
    if (entry.severity() < severity_) return;
    logger_->Write(entry.severity() > absl::GetFlag(FLAGS_logbuflevel),
                   entry.text_message_with_prefix_and_newline());
  }
  void Flush() override { logger_->Flush(); }

  Logger* logger() const { return logger_; }

 private:
  const int severity_;
  Logger* const logger_;
};

ABSL_CONST_INIT absl::Mutex g_bridges_mu(absl::kConstInit);
LoggerBridge* g_bridges[kNumSeverities] ABSL_GUARDED_BY(g_bridges_mu) = {};

std::atomic<bool> g_log_files_enabled{true};

}  // namespace

Logger* GetLoggerForSeverity(int severity) {
  if (severity < 0 || severity >= kNumSeverities) return nullptr;
  absl::MutexLock lock(&g_bridges_mu);
  return g_bridges[severity] != nullptr ? g_bridges[severity]->logger() : nullptr;
}

Logger* SetLoggerForSeverity(int severity, Logger* logger) {
  if (severity < 0 || severity >= kNumSeverities) return nullptr;
  absl::MutexLock lock(&g_bridges_mu);
  LoggerBridge* const old = g_bridges[severity];
  Logger* const previous = old != nullptr ? old->logger() : nullptr;
  if (old != nullptr) {
    RemoveLogSink(old);  // waits for sends in flight
    delete old;
  }
  g_bridges[severity] = logger != nullptr ? new LoggerBridge(severity, logger) : nullptr;
  if (g_bridges[severity] != nullptr) AddLogSink(g_bridges[severity]);
  return previous;
}

void SetLogFilesEnabled(bool enabled) { g_log_files_enabled.store(enabled); }

bool LogFilesEnabled() { return g_log_files_enabled.load(); }

}  // namespace base_logging
